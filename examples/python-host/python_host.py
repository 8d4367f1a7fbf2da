#!/usr/bin/env python3
"""A host in Python that uses only ctypes: loads Dunvarre, counts the frames
the capture service delivers, and prints a summary when the time is up or on
Ctrl-C.

    python_host.py [--library PATH] [--seconds S]

Without --library it looks for the library in the build tree beside this
checkout (build/native/lib), then leaves the search to the system loader
(LD_LIBRARY_PATH, installed library directories).
"""
import argparse
import ctypes
import pathlib
import signal
import sys
import time

# void (*)(char *data, int32_t length, int32_t width, int32_t height, int32_t bits)
# `data` as POINTER(c_uint8): numpy views it as uint8 without a copy
# (np.ctypeslib.as_array(data, (length,))), where POINTER(c_char) gives dtype
# S1, and c_char_p would copy the frame into a bytes object on every call, up
# to its first zero byte.
FrameArrivedCallback = ctypes.CFUNCTYPE(
    None, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32
)

LIBRARY_NAMES = {"win32": "Dunvarre.dll", "darwin": "libDunvarre.1.dylib"}
LIBRARY_NAME = LIBRARY_NAMES.get(sys.platform, "libDunvarre.so.1")


def find_library(explicit):
    if explicit:
        return explicit
    checkout = pathlib.Path(__file__).resolve().parent.parent.parent  # examples/python-host/..
    built = checkout / "build" / "native" / "lib" / LIBRARY_NAME
    return str(built) if built.exists() else LIBRARY_NAME  # else the loader's own search


def load(path):
    library = ctypes.CDLL(path)
    library.init.restype = ctypes.c_int32
    library.init.argtypes = []
    library.setFrameArrivedCallback.restype = None
    library.setFrameArrivedCallback.argtypes = [FrameArrivedCallback]
    # Attribute look-up on a CDLL goes through dlsym on the library's own
    # handle, so `library.shutdown` is Dunvarre's, never the socket one.
    for name in ("startCapture", "stopCapture", "shutdown"):
        function = getattr(library, name)
        function.restype = None
        function.argtypes = []
    return library


class FrameCounter:
    """Called on the capture service's thread (ctypes takes the GIL for each
    call); read by the main thread once capture has stopped. `data` is valid
    only during the call: ctypes.string_at(data, length) copies it out."""

    def __init__(self):
        self.frames = 0
        self.last = None

    def __call__(self, data, length, width, height, bits):
        self.frames += 1
        self.last = (width, height, bits, length)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of the Dunvarre shared library")
    parser.add_argument("--seconds", type=float, default=None, help="stop after S seconds (default: at Ctrl-C)")
    arguments = parser.parse_args()

    try:
        library = load(find_library(arguments.library))
    except OSError as error:
        print(f"python-host: cannot load Dunvarre ({error}); give its path with --library", file=sys.stderr)
        return 1
    if library.init() != 1:
        print("python-host: init failed: the capture service is not available", file=sys.stderr)
        return 1

    counter = FrameCounter()
    # The library keeps only the C function pointer: this object must stay
    # referenced for as long as the slot holds it, or the pointer dangles.
    callback = FrameArrivedCallback(counter)
    started = time.monotonic()
    try:
        library.setFrameArrivedCallback(callback)
        library.startCapture()
        print("python-host: capturing; Ctrl-C stops", flush=True)
        if arguments.seconds is None:
            while True:
                time.sleep(3600)
        time.sleep(arguments.seconds)
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the stop short
        library.stopCapture()  # once it returns, no delivery is running
        library.shutdown()
        library.setFrameArrivedCallback(FrameArrivedCallback())  # NULL: now `callback` may go
    elapsed = time.monotonic() - started

    summary = f"python-host: {counter.frames} frames in {elapsed:.1f} s"
    if counter.last:
        summary += ", last {}x{}, {} bits, {} bytes".format(*counter.last)
    print(summary)
    return 0 if counter.frames > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
