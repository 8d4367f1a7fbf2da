"""Dunvarre for Python: frames from the vantel::Oskelin capture service,
through the Dunvarre library, with cffi.

    import dunvarre

    def on_frame(frame):             # on the capture thread
        pixels = frame.array()       # (height, width, bits // 8) uint8, read-only, no copy
        ...                          # valid during the call: frame.copy() keeps one

    with dunvarre.Capture(on_frame=on_frame):
        time.sleep(2)

    with dunvarre.Capture(queue=4) as capture:
        for frame in capture.frames(timeout=1.0):   # owned copies of the newest frames
            ...                                     # runs while capture does: break to leave

`python -m dunvarre` prints a short live summary: the quickest check that the
library and the service work.
"""
from ._capture import Capture, InitError, open_capture
from ._frame import Frame, FrameViewWarning
from ._library import LibraryNotFoundError, NotDunvarreError

__version__ = "1.0.0"  # the library's version, as include/dunvarre.h states it

__all__ = ["Capture", "Frame", "FrameViewWarning", "InitError", "LibraryNotFoundError",
           "NotDunvarreError", "__version__", "open_capture"]
