"""python -m dunvarre: a short live summary of a capture (frames, rate,
geometry), the quickest check that the library and the service work.

    python -m dunvarre [--seconds S] [--library PATH]
"""
import argparse
import sys
import threading
import time
from typing import List, Optional, Tuple

from . import Capture, Frame, InitError, LibraryNotFoundError, __version__

Geometry = Tuple[int, int, int]  # width, height, bits


class Tally:
    """What on_frame has seen so far, read by the main thread once a second."""

    def __init__(self) -> None:
        self.frames = 0
        self.bytes = 0
        self.geometry: Optional[Geometry] = None
        self.lock = threading.Lock()

    def __call__(self, frame: Frame) -> None:
        with self.lock:
            self.frames += 1
            self.bytes += max(frame.length, 0)
            self.geometry = (frame.width, frame.height, frame.bits)

    def read(self) -> Tuple[int, int, Optional[Geometry]]:
        with self.lock:
            return self.frames, self.bytes, self.geometry


def describe(geometry: Optional[Geometry]) -> str:
    return "no frame yet" if geometry is None else "{}x{}, {} bits".format(*geometry)


def main(arguments: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m dunvarre", description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to capture (default 3)")
    parser.add_argument("--library",
                        help="the library's path (default: $DUNVARRE_LIBRARY, else the loader's search)")
    options = parser.parse_args(arguments)

    tally = Tally()
    try:
        capture = Capture(options.library, on_frame=tally)
    except (LibraryNotFoundError, InitError) as error:
        print(f"dunvarre {__version__}: {error}", file=sys.stderr)
        return 1
    print(f"dunvarre {__version__}: capturing for {options.seconds:g} s")
    started = time.monotonic()
    with capture:
        last_frames, last_time = 0, started
        while (left := started + options.seconds - time.monotonic()) > 0:
            time.sleep(min(1.0, left))
            frames, _, geometry = tally.read()
            now = time.monotonic()
            rate = (frames - last_frames) / (now - last_time)
            print(f"  {now - started:5.1f} s  {frames:6d} frames  {rate:7.1f} per second  "
                  f"{describe(geometry)}")
            last_frames, last_time = frames, now
    frames, size, geometry = tally.read()
    elapsed = time.monotonic() - started
    print(f"{frames} frames in {elapsed:.1f} s ({frames / elapsed:.1f} per second, "
          f"{size / elapsed / 1e6:.1f} MB/s), {describe(geometry)}")
    return 0 if frames else 1


if __name__ == "__main__":
    sys.exit(main())
