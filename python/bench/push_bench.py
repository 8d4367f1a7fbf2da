#!/usr/bin/env python3
"""The push path's cost per frame beside a bare cffi callback, in one run.

    push_bench.py [--seconds S] [--repetitions N] [--library PATH] [--control PATH]

The native service delivers unpaced (one frame straight after the other)
in one capture, while the library's slot is switched from variant to
variant, S seconds each, in a shuffled order in every repetition: all of
them run on the same capture thread in the same state of the machine. The
cost per frame is the time over the frames the service handed over in that
slice. The medians and their ratios are printed.

  bare        ffi.callback with an empty body: the floor
  push        the relay a Capture(on_frame=...) registers, with an empty on_frame
  bare-data   the floor reading one byte through a memoryview of the buffer
  push-data   on_frame reading frame.data[0]
  ctypes      a ctypes CFUNCTYPE callback with an empty body, for scale (a
              capture of its own each time: ctypes' cost is the thread state
              it makes per frame, which cffi's callbacks would otherwise keep)

$DUNVARRE_LIBRARY and $DUNVARRE_SERVICE_CONTROL stand in for --library and
--control (the build's libdunvarre-service-control-c.so).
"""
import argparse
import contextlib
import ctypes
import os
import platform
import random
import statistics
import time

import cffi

import dunvarre
from dunvarre import _capture, _library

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
        self.seconds = seconds
        self.lib = _library.load(library)  # before the control, which binds to its service
        control = cffi.FFI()
        control.cdef("int controlSetFrameRate(double framesPerSecond); uint64_t controlFramesDelivered(void);")
        self.control = control.dlopen(control_path)
        self.control.controlSetFrameRate(0.0)

    def slice(self, callback):
        """ns per frame while `callback` holds the slot for one slice."""
        self.lib.setFrameArrivedCallback(callback)
        before = self.control.controlFramesDelivered()
        started = time.perf_counter()
        time.sleep(self.seconds)
        elapsed = time.perf_counter() - started
        frames = self.control.controlFramesDelivered() - before
        return elapsed / frames * 1e9 if frames else float("nan")

    @contextlib.contextmanager
    def capture(self):
        """A capture with an empty slot, for the slices inside it."""
        lib = self.lib
        lib.setFrameArrivedCallback(ffi.NULL)
        if lib.init() != 1:
            raise dunvarre.InitError("init failed")
        lib.startCapture()
        try:
            yield
        finally:
            lib.stopCapture()
            lib.setFrameArrivedCallback(ffi.NULL)
            lib.shutdown()

    def ctypes_slice(self):
        prototype = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint8), *[ctypes.c_int32] * 4)
        callback = prototype(empty_callback)
        with self.capture():
            return self.slice(ffi.cast("FrameArrivedCallback", ctypes.cast(callback, ctypes.c_void_p).value))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.2, help="time per variant and repetition")
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--library", default=os.environ.get(_library.ENVIRONMENT_VARIABLE))
    parser.add_argument("--control", default=os.environ.get("DUNVARRE_SERVICE_CONTROL"))
    arguments = parser.parse_args()
    if not arguments.control:
        parser.error("give the service control library with --control or $DUNVARRE_SERVICE_CONTROL")

    bench = Bench(arguments.library, arguments.control, arguments.seconds)
    callbacks = {
        "bare": ffi.callback("FrameArrivedCallback", empty_callback),
        "push": ffi.callback("FrameArrivedCallback", _capture._push_relay(empty_on_frame, print)[0]),
        "bare-data": ffi.callback("FrameArrivedCallback", data_callback),
        "push-data": ffi.callback("FrameArrivedCallback", _capture._push_relay(data_on_frame, print)[0]),
    }
    results = {name: [] for name in [*callbacks, "ctypes"]}
    with bench.capture():
        for _ in range(arguments.repetitions):
            order = list(callbacks)
            random.shuffle(order)
            for name in order:
                results[name].append(bench.slice(callbacks[name]))
    for _ in range(arguments.repetitions):
        results["ctypes"].append(bench.ctypes_slice())

    medians = {name: statistics.median(values) for name, values in results.items()}
    print(f"Python {platform.python_version()}, cffi {cffi.__version__}, {os.cpu_count()} CPUs; "
          f"{arguments.repetitions} repetitions of {arguments.seconds} s per variant, unpaced")
    print(f"{'variant':<10} {'median ns/frame':>16} {'min':>10} {'max':>10}")
    for name, values in results.items():
        print(f"{name:<10} {medians[name]:>16.1f} {min(values):>10.1f} {max(values):>10.1f}")
    # The machine drifts between faster and slower spells lasting seconds;
    # the ratio within each repetition (about a second) is steadier than
    # the ratio of the medians, so both are printed.
    print(f"{'ratio':<22} {'of medians':>10} {'median per repetition':>22}")
    for top, bottom in (("push", "bare"), ("push-data", "bare-data")):
        paired = statistics.median(t / b for t, b in zip(results[top], results[bottom]))
        print(f"{top + ' / ' + bottom:<22} {medians[top] / medians[bottom]:>10.2f} {paired:>22.2f}")
    print(f"{'ctypes / bare':<22} {medians['ctypes'] / medians['bare']:>10.1f}")


if __name__ == "__main__":
    main()
