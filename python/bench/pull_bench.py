#!/usr/bin/env python3
"""frames() against the native service, unpaced: how fast the service runs
while a consumer reads frames at its own pace, and how many it receives.

    pull_bench.py [--seconds S] [--repetitions N] [--size WxH] [--library PATH] [--control PATH]

For each queue length (1 and 4) and each consumer, one capture of S
seconds per repetition, in a shuffled order; the medians are printed:

  taker     takes each frame and does nothing with it
  sleeper   sleeps 10 ms per frame (the interpreter lock released, as a
            consumer waiting on I/O or a GPU does)
  spinner   runs Python for 10 ms per frame (holding the interpreter lock)

`service` is the service's own rate (frames it handed over per second, to
the relay or to an empty slot), `received` the consumer's, `age` the median
time from a frame's arrival to the consumer taking it. `on_frame`, printed
first, is the service's rate with an empty on_frame for scale: a consumer
that does not hold the capture thread back leaves `service` at least there.

$DUNVARRE_LIBRARY and $DUNVARRE_SERVICE_CONTROL stand in for --library and
--control (the build's libdunvarre-service-control-c.so).
"""
import argparse
import os
import platform
import random
import statistics
import time

import cffi

import dunvarre
from dunvarre import _library

ffi = _library.ffi


def taker(frame):
    pass


def sleeper(frame):
    time.sleep(0.010)


def spinner(frame):
    until = time.perf_counter() + 0.010
    while time.perf_counter() < until:
        pass


CONSUMERS = {"taker": taker, "sleeper": sleeper, "spinner": spinner}


class Bench:
    def __init__(self, library, control_path, seconds, width, height):
        self.library, self.seconds = library, seconds
        _library.load(library)  # before the control, which binds to its service
        control = cffi.FFI()
        control.cdef("int controlSetFrameRate(double framesPerSecond);"
                     "int controlSetFrameFormat(int32_t width, int32_t height, int32_t bits);"
                     "uint64_t controlFramesDelivered(void);")
        self.control = control.dlopen(control_path)
        if self.control.controlSetFrameRate(0.0) != 1 or self.control.controlSetFrameFormat(width, height, 24) != 1:
            raise SystemExit("the service control refused the rate or the format")

    def on_frame(self):
        """The service's rate with an empty on_frame: (service, received, age)."""
        with dunvarre.Capture(self.library, on_frame=taker):
            before, started = self.control.controlFramesDelivered(), time.perf_counter()
            time.sleep(self.seconds)
            frames = self.control.controlFramesDelivered() - before
            return frames / (time.perf_counter() - started), float("nan"), float("nan")

    def pull(self, queue, consume):
        """(service frames/s, received frames/s, median age in ms) for one capture."""
        ages = []
        with dunvarre.Capture(self.library, queue=queue) as capture:
            before, started = self.control.controlFramesDelivered(), time.perf_counter()
            for frame in capture.frames(timeout=5):
                ages.append(time.monotonic_ns() - frame.timestamp)
                consume(frame)
                if time.perf_counter() - started >= self.seconds:
                    break
            elapsed = time.perf_counter() - started
            frames = self.control.controlFramesDelivered() - before
        return frames / elapsed, len(ages) / elapsed, statistics.median(ages) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per capture")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--size", default="1920x1080", help="the frames' width x height, 24 bits")
    parser.add_argument("--library", default=os.environ.get(_library.ENVIRONMENT_VARIABLE))
    parser.add_argument("--control", default=os.environ.get("DUNVARRE_SERVICE_CONTROL"))
    arguments = parser.parse_args()
    if not arguments.control:
        parser.error("give the service control library with --control or $DUNVARRE_SERVICE_CONTROL")
    width, height = map(int, arguments.size.split("x"))

    bench = Bench(arguments.library, arguments.control, arguments.seconds, width, height)
    cases = [("on_frame", None, None)] + [
        (f"queue={queue} {name}", queue, consume) for queue in (1, 4) for name, consume in CONSUMERS.items()]
    results = {name: [] for name, _, _ in cases}
    for _ in range(arguments.repetitions):
        order = list(cases)
        random.shuffle(order)
        for name, queue, consume in order:
            results[name].append(bench.on_frame() if queue is None else bench.pull(queue, consume))

    print(f"Python {platform.python_version()}, cffi {cffi.__version__}, {os.cpu_count()} CPUs; "
          f"{width}x{height} 24 bits, unpaced; medians of {arguments.repetitions} captures of "
          f"{arguments.seconds} s")
    print(f"{'case':<18} {'service/s':>10} {'received/s':>11} {'age ms':>8}")
    for name, values in results.items():
        service, received, age = (statistics.median(column) for column in zip(*values))
        print(f"{name:<18} {service:>10.0f} {received:>11.1f} {age:>8.2f}")


if __name__ == "__main__":
    main()
