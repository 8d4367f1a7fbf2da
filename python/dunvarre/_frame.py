"""Frame: one delivered frame, borrowed (handed to on_frame, viewing the
capture service's buffer) or owned (a copy, from Capture.frames() or
Frame.copy()).

A borrowed frame's views are read-only and are cut off when on_frame
returns. CPython cannot take back memory once it has been exported further
(a slice or cast of `data`, numpy.frombuffer, an array() kept): such a view
keeps reading the service's buffer after the service has reused or freed
it, so the package warns with FrameViewWarning as soon as on_frame returns.
"""
import sys
import warnings
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple, Union

from ._library import copy_without_the_lock, ffi

if TYPE_CHECKING:  # numpy is optional: needed for array() only
    import numpy
    import numpy.typing

_EXPIRED = (
    "the frame's bytes belong to the capture service and were valid only during "
    "on_frame: copy them there (frame.copy(), bytes(frame.data)), or take owned "
    "frames from frames()"
)
_OUTLIVED = (
    "a view of a frame's bytes outlived on_frame (an array() kept, a slice or cast of "
    "frame.data, numpy.frombuffer): it reads the capture service's buffer, which the "
    "service reuses or frees. Copy inside on_frame (frame.copy(), bytes(frame.data), "
    "frame.array().copy()), or take owned frames from Capture.frames()"
)
_NO_NUMPY = (
    "Frame.array() needs numpy, which is not installed: install the package with its "
    "numpy extra (pip install 'dunvarre[numpy]'), or Debian's python3-numpy"
)


_buffer = ffi.buffer  # looked up once: `data` is on the push path


class FrameViewWarning(RuntimeWarning):
    """A view of a borrowed frame's bytes was still referenced when on_frame
    returned, so it may read memory the capture service has reused or freed."""


_numpy: Any = None


def import_numpy() -> Any:
    """Imports numpy if it is installed, on the calling thread, so that the
    capture thread never waits for the import; returns the module or None."""
    global _numpy
    if _numpy is None:
        try:
            import numpy
        except ImportError:
            return None
        _numpy = numpy
    return _numpy


class Frame:
    """One delivered frame: its bytes and geometry as the service reported
    them.

    The bytes are in the service's layout: rows of `width` pixels of
    `bits // 8` bytes; the native service writes R, G, B (24 bits),
    R, G, B, 255 (32) or grey (8).

    A frame handed to on_frame borrows the service's buffer: `data` and
    `array()` are read-only views of it, valid only until on_frame returns
    (afterwards `data` raises ValueError and the views taken are released).
    on_frame runs as the frame arrives, so time.monotonic_ns() there is its
    arrival time.

    A frame from Capture.frames() or copy() owns a writable copy and keeps
    it. It carries `sequence`, the frame's number among those its capture's
    queue took, counted from 0 (frames dropped from the queue leave gaps),
    and `timestamp`,
    time.monotonic_ns() when it arrived (both None for a borrowed frame and
    its copy). It works with numpy directly (numpy.asarray(frame)),
    bytes(frame), len(frame) (its bytes) and pickle.
    """

    __slots__ = {
        "length": "The frame's length in bytes, as the service reported it.",
        "width": "Pixels per row, as the service reported them.",
        "height": "Rows, as the service reported them.",
        "bits": "Bits per pixel, as the service reported them (24: R, G, B from the native service).",
        "sequence": "The frame's number among those its capture's queue took, from 0 (frames(); else None).",
        "timestamp": "time.monotonic_ns() when the frame arrived (owned frames of frames(); else None).",
        "_pointer": "The service's buffer while a borrowed frame is valid, else None.",
        "_view": "The memoryview handed out (owned frames: over their own copy).",
        "_source": "The cffi buffer under a borrowed frame's view.",
    }

    length: int
    width: int
    height: int
    bits: int
    sequence: Optional[int]
    timestamp: Optional[int]
    _pointer: Any
    _view: Optional[memoryview]
    _source: Any

    @property
    def data(self) -> memoryview:
        """The frame's bytes as a memoryview, `length` bytes long (read-only
        for a borrowed frame)."""
        view = self._view
        if view is None:
            pointer = self._pointer
            if pointer is None:
                raise ValueError(_EXPIRED)
            if not pointer or self.length <= 0:  # a NULL pointer is false
                view = memoryview(b"")
            else:
                self._source = source = _buffer(pointer, self.length)
                view = memoryview(source).toreadonly()  # type: ignore[arg-type]
            self._view = view
        return view

    def array(self) -> "numpy.typing.NDArray[numpy.uint8]":
        """The frame as a numpy array of shape (height, width, bits // 8),
        dtype uint8, viewing the same bytes as `data` (no copy; read-only
        for a borrowed frame), channels in the service's order."""
        np = _numpy or import_numpy()
        if np is None:
            raise ImportError(_NO_NUMPY)
        depth, partial = divmod(self.bits, 8)
        count = self.height * self.width * depth
        if partial or min(depth, self.width, self.height) <= 0 or count > self.length:
            raise ValueError(f"{self!r} has no (height, width, bits // 8) byte layout")
        array: "numpy.typing.NDArray[numpy.uint8]" = np.frombuffer(
            self.data, dtype=np.uint8, count=count).reshape(self.height, self.width, depth)
        return array

    def copy(self) -> "Frame":
        """An owned frame with a copy of the bytes and the same values: inside
        on_frame, the way to keep a frame."""
        return owned(bytearray(self.data), self.length, self.width, self.height, self.bits,
                     self.sequence, self.timestamp)

    def __array__(self, dtype: Optional[Any] = None, copy: Optional[bool] = None) -> Any:
        array = self.array()
        if dtype is not None and dtype != array.dtype:
            return array.astype(dtype)
        return array.copy() if copy else array

    def __buffer__(self, flags: int) -> memoryview:  # the buffer protocol from Python 3.12
        return memoryview(self.data)

    def __bytes__(self) -> bytes:
        return bytes(self.data)

    def __len__(self) -> int:
        return max(self.length, 0)

    def __bool__(self) -> bool:
        return True

    def __reduce__(self) -> Tuple[Callable[..., "Frame"], Tuple[Any, ...]]:
        return owned, (bytes(self.data), self.length, self.width, self.height, self.bits,
                       self.sequence, self.timestamp)

    def __repr__(self) -> str:
        number = "" if self.sequence is None else f", #{self.sequence}"
        return f"Frame({self.width}x{self.height}, {self.bits} bits, {self.length} bytes{number})"


def owned(data: Union[bytes, bytearray], length: int, width: int, height: int, bits: int,
          sequence: Optional[int] = None, timestamp: Optional[int] = None) -> Frame:
    """An owned frame over `data`, a bytearray (or bytes, copied)."""
    frame = Frame()
    frame.length, frame.width, frame.height, frame.bits = length, width, height, bits
    frame.sequence, frame.timestamp = sequence, timestamp
    frame._pointer = frame._source = None
    frame._view = memoryview(data if isinstance(data, bytearray) else bytearray(data))
    return frame


def owned_copy(data: Any, length: int, width: int, height: int, bits: int, sequence: Optional[int],
               timestamp: Optional[int], spare: Optional[Frame] = None) -> Frame:
    """An owned frame with a copy of the `length` bytes at `data`, copied with
    the interpreter lock released. `spare`, an owned frame no one else has
    seen (one dropped from a queue), takes the copy when it has that length."""
    size = length if data and length > 0 else 0
    view = None if spare is None else spare._view
    if spare is not None and view is not None and view.nbytes == size and isinstance(view.obj, bytearray):
        frame = spare
        frame.length, frame.width, frame.height, frame.bits = length, width, height, bits
        frame.sequence, frame.timestamp = sequence, timestamp
        copy = view.obj
    else:
        copy = bytearray(size)
        frame = owned(copy, length, width, height, bits, sequence, timestamp)
    if size:
        copy_without_the_lock(copy, data, size)
    return frame


def _references_of_a_local() -> int:
    source = object()
    return sys.getrefcount(source)


# Counting references, where the interpreter offers it: a cffi buffer that a
# local variable holds is counted higher than LOCAL_ONLY after its view's
# release while a view exported from it (a slice, a cast) lives on.
COUNTS_REFERENCES = hasattr(sys, "getrefcount")
LOCAL_ONLY = _references_of_a_local() if COUNTS_REFERENCES else None


def warn_outlived() -> None:
    """Says that a view of a borrowed frame outlived on_frame, with the fix."""
    warnings.warn(_OUTLIVED, FrameViewWarning, stacklevel=2)
