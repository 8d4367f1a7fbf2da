"""Capture and Frame: the library's five calls, one callback slot and the
capture service's thread, as Python objects.

Frames arrive on the capture service's own thread. cffi keeps that thread's
interpreter state from one frame to the next, so a frame costs one
acquisition of the interpreter lock and the Python call, and
threading.local() values survive between frames. While a callback runs it
holds the interpreter lock: the service delivers the next frame only after
it returns, so a slow on_frame slows capture down.
"""
import atexit
import collections
import logging
import sys
import threading

from ._library import ffi, load

logger = logging.getLogger("dunvarre")

_EXPIRED = (
    "the frame's bytes belong to the capture service and were valid only during "
    "on_frame: copy them there (bytes(frame.data)), or take owned frames from frames()"
)


class InitError(RuntimeError):
    """init() returned 0: the capture service did not accept the frame relay."""


class Frame:
    """One delivered frame: its bytes and geometry as the service reported them.

    A frame handed to on_frame borrows the service's buffer: `data` and
    `array()` are views of it, valid only until on_frame returns (afterwards
    `data` raises ValueError and a view taken from it is released). A frame
    from Capture.frames() owns a copy and keeps it.
    """

    # _pointer: the service's buffer while a borrowed frame is valid, else None.
    # _view: the memoryview handed out (owned frames: over their own copy).
    __slots__ = ("length", "width", "height", "bits", "_pointer", "_view")

    @property
    def data(self):
        """The frame's bytes as a memoryview, `length` bytes long."""
        view = self._view
        if view is None:
            view = self._view = memoryview(self._borrowed())
        return view

    def array(self):
        """The frame as a numpy array of shape (height, width, bits // 8),
        dtype uint8, viewing the same bytes as `data` (no copy)."""
        import numpy

        depth, partial = divmod(self.bits, 8)
        count = self.height * self.width * depth
        if partial or min(depth, self.width, self.height) <= 0 or count > self.length:
            raise ValueError(f"{self!r} has no (height, width, bits // 8) byte layout")
        owned = self._pointer is None and self._view is not None
        source = self._view if owned else self._borrowed()
        return numpy.frombuffer(source, dtype=numpy.uint8, count=count).reshape(
            self.height, self.width, depth
        )

    def _borrowed(self):
        pointer = self._pointer
        if pointer is None:
            raise ValueError(_EXPIRED)
        if not pointer or self.length <= 0:  # a NULL pointer is false
            return b""
        return ffi.buffer(pointer, self.length)

    def __repr__(self):
        return f"Frame({self.width}x{self.height}, {self.bits} bits, {self.length} bytes)"


def _owned_frame(data, length, width, height, bits):
    frame = Frame()
    copy = bytearray(ffi.buffer(data, length)) if data and length > 0 else bytearray()
    frame.length, frame.width, frame.height, frame.bits = length, width, height, bits
    frame._pointer = None
    frame._view = memoryview(copy)
    return frame


def _report_callback_error():
    logger.exception("exception in a frame callback on the capture thread; capture goes on")


def _push_relay(on_frame):
    """The callback the library calls for push captures: a borrowed Frame per
    call, handed to on_frame, then cut off from the service's buffer.

    It runs once per frame with the interpreter lock held, so it keeps to the
    few steps a frame needs. Allocating a Frame would cost about as much as
    the rest, so the last one is used again when no one else holds it (a
    list, a traceback or another delivery under way): its reference count
    then is the one measured at the same place, on a frame no one else had
    seen, before the relay is handed out. Where the count cannot be read, or
    threads run without the interpreter lock, each frame is a new one.
    """
    spare = Frame()
    spare._view = None
    unshared = None  # the reference count of a frame no one else holds
    deliver = _ignore  # on_frame once the count has been measured

    def relay(data, length, width, height, bits):
        nonlocal spare, unshared
        frame = spare
        references = _references(frame)
        if references != unshared:
            if unshared is None and deliver is _ignore:
                unshared = references
            else:
                frame = spare = Frame()
                frame._view = None
        frame._pointer = data
        frame.length = length
        frame.width = width
        frame.height = height
        frame.bits = bits
        try:
            deliver(frame)
        except BaseException:
            _report_callback_error()
        frame._pointer = None
        view = frame._view
        if view is not None:
            frame._view = None
            try:
                view.release()
            except BufferError:
                pass  # on_frame exported it further (numpy.frombuffer): kept at its own risk

    if _frames_reusable:
        relay(ffi.NULL, 0, 0, 0, 0)
    deliver = on_frame
    return relay


def _ignore(frame):
    pass


_frames_reusable = hasattr(sys, "getrefcount") and getattr(sys, "_is_gil_enabled", lambda: True)()
_references = sys.getrefcount if _frames_reusable else id  # id: never the count measured


# Every capture not yet closed, held here so that no registered callback is
# collected while the library's slot holds it; closed at interpreter exit.
_open = set()
_open_lock = threading.Lock()
# Callbacks of captures closed from inside their own delivery, which is still
# running on the capture thread: freed after the next stop made from a
# thread of this interpreter, which waits for any delivery under way.
_retired = []


def _on_capture_thread():
    # Threads Python did not start (the capture service's) are represented by
    # dummy thread objects.
    return isinstance(threading.current_thread(), threading._DummyThread)


class Capture:
    """A capture through the Dunvarre library.

    Capture(library=None, *, on_frame=None, queue=4) loads the library (the
    path given, else $DUNVARRE_LIBRARY, else the loader's search), sets the
    callback and calls init(). With on_frame, each frame is handed to
    on_frame(frame) on the capture thread; without it, frames() yields owned
    copies from a queue of `queue` frames, dropping the oldest when full.

    One capture may be open at a time: the library has one callback slot.
    As a context manager it starts on entry and closes on exit; a capture
    left open is closed when the interpreter exits.
    """

    def __init__(self, library=None, *, on_frame=None, queue=4):
        if isinstance(queue, bool) or not isinstance(queue, int) or queue < 1:
            raise ValueError(f"queue must be a whole number of frames, 1 or more, not {queue!r}")
        if on_frame is not None and not callable(on_frame):
            raise TypeError(f"on_frame must be callable, not {on_frame!r}")
        self._lib = load(library)
        self._on_frame = on_frame
        self._frames = collections.deque(maxlen=queue)
        self._ready = threading.Condition()
        self._running = False
        self._closed = False
        self._dropped = 0
        relay = _push_relay(on_frame) if on_frame is not None else self._pull_relay()
        self._callback = ffi.callback("FrameArrivedCallback", relay)
        with _open_lock:
            if _open:
                raise RuntimeError(
                    "another Capture is open: the library has one callback slot, close that one first"
                )
            _open.add(self)
        try:
            self._lib.setFrameArrivedCallback(self._callback)
            if self._lib.init() != 1:
                raise InitError("init failed: the capture service did not accept the frame relay")
        except BaseException:
            self._lib.setFrameArrivedCallback(ffi.NULL)
            self._forget()
            raise

    def _pull_relay(self):
        frames, ready = self._frames, self._ready

        def relay(data, length, width, height, bits):
            try:
                frame = _owned_frame(data, length, width, height, bits)
                with ready:
                    if len(frames) == frames.maxlen:
                        self._dropped += 1  # the deque drops the oldest
                    frames.append(frame)
                    ready.notify()
            except BaseException:
                _report_callback_error()

        return relay

    @property
    def dropped(self):
        """Frames dropped from the full queue of frames() so far."""
        return self._dropped

    def start(self):
        if self._closed:
            raise RuntimeError("the capture is closed")
        with self._ready:
            self._running = True
        self._lib.startCapture()

    def stop(self):
        """Stops capture. Outside on_frame it returns once no delivery is running."""
        if self._closed:
            return
        self._lib.stopCapture()
        self._stopped()

    def close(self):
        """Stops capture, empties the library's slot, shuts the service down
        and releases the callback. Closing again does nothing."""
        with _open_lock:
            if self._closed:
                return
            self._closed = True
        lib = self._lib
        lib.stopCapture()
        lib.setFrameArrivedCallback(ffi.NULL)
        lib.shutdown()
        self._stopped()
        if _on_capture_thread():
            # Inside on_frame: this very callback is still running.
            _retired.append(self._callback)
        else:
            _retired.clear()
        self._forget()

    def _stopped(self):
        with self._ready:
            self._running = False
            self._ready.notify_all()

    def _forget(self):
        self._closed = True
        self._callback = None
        with _open_lock:
            _open.discard(self)

    def frames(self, timeout=None):
        """Iterates over owned frames, oldest first. Waits for each frame up to
        `timeout` seconds (None: no limit); ends when none came in time, or
        when the capture is stopped and the queue is empty."""
        if self._on_frame is not None:
            raise RuntimeError("this capture hands its frames to on_frame")
        return self._queued(timeout)

    def _queued(self, timeout):
        frames, ready = self._frames, self._ready
        while True:
            with ready:
                if not frames and self._running:
                    ready.wait_for(lambda: frames or not self._running, timeout)
                if not frames:
                    return
                frame = frames.popleft()
            yield frame

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.close()


@atexit.register
def _close_open_captures():
    for capture in list(_open):
        capture.close()
