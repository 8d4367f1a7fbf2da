"""Dunvarre for Python: frames from the vantel::Oskelin capture service,
through the Dunvarre library, with cffi.

    import dunvarre

    def on_frame(frame):             # on the capture thread
        pixels = frame.array()       # (height, width, bits // 8) uint8, no copy
        ...

    with dunvarre.Capture(on_frame=on_frame):
        time.sleep(2)

    with dunvarre.Capture(queue=4) as capture:
        for frame in capture.frames(timeout=1.0):   # owned copies
            ...
"""
from ._capture import Capture, Frame, InitError
from ._library import LibraryNotFoundError

__all__ = ["Capture", "Frame", "InitError", "LibraryNotFoundError"]
