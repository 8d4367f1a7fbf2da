"""Capture: the library's five calls, one callback slot and the capture
service's thread, as a Python object.

Frames arrive on the capture service's own thread. cffi keeps that thread's
interpreter state from one frame to the next, so a frame costs one
acquisition of the interpreter lock and the Python call, and
threading.local() values survive between frames. While a callback runs it
holds the interpreter lock: the service delivers the next frame only after
it returns, so a slow on_frame slows capture down.
"""
import _thread
import atexit
import collections
import itertools
import logging
import os
import signal
import sys
import sysconfig
import threading
import time
from typing import Callable, Iterator, Optional

from . import _frame
from ._frame import Frame, owned_copy, warn_outlived
from ._library import ffi, load

logger = logging.getLogger("dunvarre")

# How often a frames() that waits without a time limit looks whether the
# main thread has finished (the interpreter joins the other threads before
# it runs its exit handlers, so a worker left waiting would hold exit up).
_EXIT_POLL_SECONDS = 0.1


class InitError(RuntimeError):
    """init() returned 0: the capture service did not accept the frame relay."""


def _push_relay(on_frame: Callable[[Frame], None], failed: Callable[[BaseException], None]):
    """The callback the library calls for push captures: a borrowed Frame per
    call, handed to on_frame, then cut off from the service's buffer, with a
    warning where a view of it outlives the call. `failed` receives what
    on_frame raised.

    It runs once per frame with the interpreter lock held, so it keeps to the
    few steps a frame needs. Making a Frame costs about as much as the rest:
    where the interpreter counts references and holds its lock, the last
    frame is used again when no one else holds it (a list, a traceback, a
    delivery under way). The count of a frame no one else holds is taken at
    the first delivery, on the frame made here, which no one has seen.
    """
    references = sys.getrefcount if _REUSE_FRAMES else _never_the_same
    counts_views, local_only = _frame.COUNTS_REFERENCES, _frame.LOCAL_ONLY
    count = sys.getrefcount if counts_views else None  # called only where references are counted
    spare, unshared = _borrowed_frame(), None

    def relay(data, length, width, height, bits):
        nonlocal spare, unshared
        frame = spare
        held = references(frame)
        if held != unshared:
            if unshared is None:
                unshared = held
            else:
                frame = spare = _borrowed_frame()
        frame._pointer = data
        frame.length = length
        frame.width = width
        frame.height = height
        frame.bits = bits  # _view and _source are None between deliveries
        try:
            on_frame(frame)
        except BaseException as error:
            failed(error)
        frame._pointer = None
        view = frame._view
        if view is not None:
            source = frame._source
            frame._view = frame._source = None
            try:
                view.release()
            except BufferError:  # exported from the view itself: numpy.frombuffer, array()
                warn_outlived()
            else:
                if counts_views and source is not None and count(source) > local_only:
                    warn_outlived()  # a slice or cast of the view lives on

    return relay


def _borrowed_frame():
    frame = Frame()
    frame.sequence = frame.timestamp = None  # counted for the frames of the queue only
    frame._view = frame._source = None
    return frame


# Frames are used again only where reference counts are exact and frames are
# handed over under the interpreter lock. A new Frame per call costs the push
# path about 0.3 times a bare callback more (python/bench/push_bench.py).
_REUSE_FRAMES = _frame.COUNTS_REFERENCES and not sysconfig.get_config_var("Py_GIL_DISABLED")


def _never_the_same(frame, _calls=itertools.count()):
    """A stand-in for the reference count that differs at every call: each
    delivery but the first then makes a new Frame."""
    return next(_calls)


# Every capture not yet closed, held here so that no registered callback is
# collected while the library's slot holds it; closed at interpreter exit.
_open = set()
_open_lock = threading.Lock()
# The callback of the capture closed last. Closed from inside its own
# delivery, it is still running on the capture thread; it is let go at the
# next close, whose stop waits for any delivery under way.
_retired = []


class Capture:
    """A capture through the Dunvarre library.

    Capture(library=None, *, on_frame=None, queue=None, stop_on_error=False)
    loads the library (the path given, else $DUNVARRE_LIBRARY, else the
    loader's search), sets the callback and calls init().

    With on_frame, each frame is handed to on_frame(frame) on the capture
    thread as a borrowed Frame. An exception there is logged in full the
    first time and counted after (`errors`); with stop_on_error=True the
    first one stops capture and is raised again by stop(), close() or wait().
    SystemExit and KeyboardInterrupt from on_frame always stop capture,
    interrupt the main thread and are raised again by close(), so sys.exit()
    there ends a script waiting in a `with` block with its status.

    Without on_frame, frames() (or iterating over the capture) yields owned
    copies from a queue of `queue` frames (4 unless given), dropping the
    oldest when full (`dropped`).

    One capture may be open at a time: the library has one callback slot.
    As a context manager it starts on entry and closes on exit; a capture
    left open is closed when the interpreter exits, and a forked child
    forgets the captures of its parent.
    """

    def __init__(self, library=None, *, on_frame: Optional[Callable[[Frame], None]] = None,
                 queue: Optional[int] = None, stop_on_error: bool = False):
        if on_frame is not None and not callable(on_frame):
            raise TypeError(f"on_frame must be callable, not {on_frame!r}")
        if on_frame is not None and queue is not None:
            raise ValueError("queue= is for frames(); a capture with on_frame hands every frame to it")
        if queue is None:
            queue = 4
        if isinstance(queue, bool) or not isinstance(queue, int) or queue < 1:
            raise ValueError(f"queue must be a whole number of frames, 1 or more, not {queue!r}")
        self._lib = load(library)
        self._on_frame = on_frame
        self._stop_on_error = bool(stop_on_error)
        self._frames = collections.deque(maxlen=queue)
        self._ready = threading.Condition()
        self._running = False
        self._closed = False
        self._closing = False
        self._close_steps = []
        self._dropped = 0
        self._errors = 0
        self._failure = None
        if on_frame is not None:
            _frame.import_numpy()  # here, not at the first array() on the capture thread
            relay = _push_relay(on_frame, self._on_frame_failed)
        else:
            relay = self._pull_relay()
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
        lib = self._lib
        self._close_steps = [lib.stopCapture, lambda: lib.setFrameArrivedCallback(ffi.NULL),
                             lib.shutdown, self._stopped, self._retire, self._forget]

    def _pull_relay(self):
        frames, clock = self._frames, time.monotonic_ns
        sequence = -1

        def relay(data, length, width, height, bits):
            nonlocal sequence
            sequence += 1
            try:
                frame = owned_copy(data, length, width, height, bits, sequence, clock())
                with self._ready:
                    if len(frames) == frames.maxlen:
                        self._dropped += 1  # the deque drops the oldest
                    frames.append(frame)
                    self._ready.notify()
            except BaseException:
                logger.exception("exception in the frame queue on the capture thread; capture goes on")

        return relay

    def _on_frame_failed(self, error):
        self._errors += 1
        fatal = not isinstance(error, Exception)  # SystemExit, KeyboardInterrupt
        if fatal or self._stop_on_error:
            if self._failure is None:
                self._failure = error
                self._lib.stopCapture()  # inside the delivery: capture ends once it returns
                if fatal:
                    _interrupt_main()
                self._stopped()
        elif self._errors == 1:
            logger.error("exception in on_frame on the capture thread; capture goes on, and later "
                         "ones are counted (Capture.errors; stop_on_error=True stops instead)",
                         exc_info=error)

    @property
    def dropped(self) -> int:
        """Frames dropped from the full queue of frames() so far."""
        return self._dropped

    @property
    def errors(self) -> int:
        """Exceptions raised by on_frame so far."""
        return self._errors

    @property
    def running(self) -> bool:
        """True from start() until stop(), close() or an exception that stopped capture."""
        return self._running

    @property
    def closed(self) -> bool:
        """True once close() has been called (it may have been interrupted: call it again)."""
        return self._closed

    def start(self) -> None:
        """Starts capture (again after stop())."""
        if self._closed:
            raise RuntimeError("the capture is closed")
        with self._ready:
            self._running = True
        self._lib.startCapture()

    def stop(self) -> None:
        """Stops capture. Outside on_frame it returns once no delivery is
        running. Raises the exception that stopped capture, if one did."""
        if self._closed:
            return
        self._lib.stopCapture()
        self._stopped()
        self._raise_failure()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until capture stops (stop(), close(), or an exception in
        on_frame that stopped it) or `timeout` seconds pass: True if it
        stopped. Raises the exception that stopped capture (SystemExit and
        KeyboardInterrupt come as an interrupt of the main thread, and from
        close())."""
        with self._ready:
            stopped = self._ready.wait_for(lambda: not self._running, timeout)
        if isinstance(self._failure, Exception):  # the others reach the main thread as an interrupt
            self._raise_failure()
        return stopped

    def close(self) -> None:
        """Stops capture, empties the library's slot, shuts the service down
        and releases the callback; raises the exception that stopped capture,
        if one did. Closing again does nothing, unless a close was
        interrupted: then it finishes it. A KeyboardInterrupt while close()
        waits for a slow on_frame is raised once close() has finished."""
        with _open_lock:
            if self._closing or not self._close_steps:
                return  # closed, or being closed (from on_frame inside the close of another thread)
            self._closing = self._closed = True
        interrupted = None
        try:
            steps = self._close_steps
            while steps:
                try:
                    steps[0]()
                    del steps[0]
                except KeyboardInterrupt as error:  # each step may run again
                    interrupted = error
        finally:
            self._closing = False
        if self._errors > 1 and self._failure is None:
            logger.error("on_frame raised %d times in this capture; the first is shown above", self._errors)
        self._raise_failure()
        if interrupted is not None:
            raise interrupted

    def _raise_failure(self):
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    def _stopped(self):
        with self._ready:
            self._running = False
            self._ready.notify_all()

    def _retire(self):
        _retired[:] = [self._callback]

    def _forget(self):
        self._closed = True
        self._callback = None
        with _open_lock:
            _open.discard(self)

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Iterates over owned frames, oldest first. Waits for each frame up to
        `timeout` seconds (None: no limit) and raises TimeoutError when none
        came in time while capture runs; ends when capture has stopped and
        the queue is empty, and once the main thread has finished, so that a
        worker thread reading frames lets the script end."""
        if self._on_frame is not None:
            raise RuntimeError("this capture hands its frames to on_frame")
        return self._queued(timeout)

    def __iter__(self) -> Iterator[Frame]:
        """frames() without a time limit."""
        return self.frames()

    def _queued(self, timeout):
        frames, main = self._frames, threading.main_thread()
        while True:
            with self._ready:
                deadline = None if timeout is None else time.monotonic() + timeout
                while not frames and self._running and main.is_alive():
                    left = _EXIT_POLL_SECONDS if deadline is None else deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError(f"no frame came within {timeout} s while capture runs")
                    self._ready.wait(min(left, _EXIT_POLL_SECONDS))
                if not frames or not main.is_alive():
                    return
                frame = frames.popleft()
            yield frame

    def __enter__(self) -> "Capture":
        self.start()
        return self

    def __exit__(self, kind, error, traceback) -> None:
        if isinstance(error, KeyboardInterrupt) and self._failure is not None:
            # The interrupt on_frame sent: what on_frame raised replaces it.
            failure, self._failure = self._failure, None
            self.close()
            raise failure from None
        self.close()


def _interrupt_main():
    """Interrupts the main thread as Ctrl-C does, also out of a sleep or a wait."""
    if hasattr(signal, "pthread_kill"):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    else:
        _thread.interrupt_main()


@atexit.register
def _close_open_captures():
    for capture in list(_open):
        capture.close()


def _forget_parents_captures():
    """In a forked child: the parent's captures belong to the parent's
    service and capture thread, which the child does not have. They are
    marked closed without a call into the library, so that the child exits
    without waiting for them and may open a capture of its own."""
    global _open_lock
    _open_lock = threading.Lock()  # another thread of the parent may have held it
    for capture in _open:
        _retired.append(capture._callback)  # the child's slot may still point at it
        capture._close_steps = []
        capture._closed = True
        capture._running = False
        capture._ready = threading.Condition()
    _open.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parents_captures)
