#!/usr/bin/env python3
"""The push path's cost per frame beside a bare cffi callback, in one run.

    push_bench.py [--seconds S] [--repetitions N] [--library PATH] [--control PATH]

The native service delivers unpaced (one frame straight after the other) to
each variant in turn for S seconds; the cost per frame is the time from
startCapture to the return of stopCapture over the frames the service
handed over. Variants run interleaved in a shuffled order in every
repetition; the medians and their ratios are printed.

  bare        ffi.callback with an empty body: the floor
  push        Capture(on_frame=...) with an empty on_frame
  bare-data   the floor reading one byte through a memoryview of the buffer
  push-data   on_frame reading frame.data[0]
  ctypes      a ctypes CFUNCTYPE callback with an empty body, for scale

$DUNVARRE_LIBRARY and $DUNVARRE_SERVICE_CONTROL stand in for --library and
--control (the build's libdunvarre-python-service-control.so).
"""
import argparse
import ctypes
import os
import platform
import random
import statistics
import time

import cffi

import dunvarre
from dunvarre import _library

ffi = _library.ffi


def empty_callback(data, length, width, height, bits):
    pass


def data_callback(data, length, width, height, bits):
    memoryview(ffi.buffer(data, length))[0]


def empty_on_frame(frame):
    pass


def data_on_frame(frame):
    frame.data[0]


class Bench:
    def __init__(self, library, control_path, seconds):
        self.library = library
        self.seconds = seconds
        self.lib = _library.load(library)  # before the control, which binds to its service
        control = cffi.FFI()
        control.cdef("int controlSetFrameRate(double framesPerSecond); uint64_t controlFramesDelivered(void);")
        self.control = control.dlopen(control_path)
        self.control.controlSetFrameRate(0.0)

    def timed(self, start, stop):
        before = self.control.controlFramesDelivered()
        started = time.perf_counter()
        start()
        time.sleep(self.seconds)
        stop()
        elapsed = time.perf_counter() - started
        frames = self.control.controlFramesDelivered() - before
        return elapsed / frames * 1e9 if frames else float("nan")

    def raw(self, callback):
        lib = self.lib
        lib.setFrameArrivedCallback(callback)
        if lib.init() != 1:
            raise dunvarre.InitError("init failed")
        try:
            return self.timed(lib.startCapture, lib.stopCapture)
        finally:
            lib.setFrameArrivedCallback(ffi.NULL)
            lib.shutdown()

    def cffi_callback(self, function):
        return self.raw(ffi.callback("FrameArrivedCallback", function))

    def push(self, on_frame):
        capture = dunvarre.Capture(self.library, on_frame=on_frame)
        try:
            return self.timed(capture.start, capture.stop)
        finally:
            capture.close()

    def ctypes_callback(self):
        prototype = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint8), *[ctypes.c_int32] * 4)
        callback = prototype(empty_callback)
        return self.raw(ffi.cast("FrameArrivedCallback", ctypes.cast(callback, ctypes.c_void_p).value))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.5, help="capture time per variant and repetition")
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--library", default=os.environ.get(_library.ENVIRONMENT_VARIABLE))
    parser.add_argument("--control", default=os.environ.get("DUNVARRE_SERVICE_CONTROL"))
    arguments = parser.parse_args()
    if not arguments.control:
        parser.error("give the service control library with --control or $DUNVARRE_SERVICE_CONTROL")

    bench = Bench(arguments.library, arguments.control, arguments.seconds)
    variants = {
        "bare": lambda: bench.cffi_callback(empty_callback),
        "push": lambda: bench.push(empty_on_frame),
        "bare-data": lambda: bench.cffi_callback(data_callback),
        "push-data": lambda: bench.push(data_on_frame),
        "ctypes": bench.ctypes_callback,
    }
    results = {name: [] for name in variants}
    for _ in range(arguments.repetitions):
        order = list(variants)
        random.shuffle(order)
        for name in order:
            results[name].append(variants[name]())

    medians = {name: statistics.median(values) for name, values in results.items()}
    print(f"Python {platform.python_version()}, cffi {cffi.__version__}, {os.cpu_count()} CPUs; "
          f"{arguments.repetitions} repetitions of {arguments.seconds} s per variant, unpaced")
    print(f"{'variant':<10} {'median ns/frame':>16} {'min':>10} {'max':>10}")
    for name, values in results.items():
        print(f"{name:<10} {medians[name]:>16.1f} {min(values):>10.1f} {max(values):>10.1f}")
    print(f"push / bare            {medians['push'] / medians['bare']:.2f}")
    print(f"push-data / bare-data  {medians['push-data'] / medians['bare-data']:.2f}")
    print(f"ctypes / bare          {medians['ctypes'] / medians['bare']:.1f}")


if __name__ == "__main__":
    main()
