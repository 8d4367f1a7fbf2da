"""Capture: the library's five calls, one callback slot and the capture
service's thread, as a Python object.

Frames arrive on the capture service's own thread. cffi keeps that thread's
interpreter state from one frame to the next, so a frame costs one
acquisition of the interpreter lock and the Python call, and
threading.local() values survive between frames. While a callback runs it
holds the interpreter lock: the service delivers the next frame only after
it returns, so a slow on_frame slows capture down.

Opening, starting, stopping and closing run as sequences that no
KeyboardInterrupt may split: CPython runs Python-level signal handlers on
the main thread only, so the main thread hands each sequence to a thread of
the package's own (the "calls" thread) and waits for it there. The first
interrupt that lands in the wait is raised once the sequence has finished,
a second one at once, while the sequence finishes on its own. Other threads
run the sequences themselves: no handler runs on them.
"""
import _thread
import atexit
import collections
import gc
import itertools
import logging
import os
import queue as _queue
import signal
import sys
import sysconfig
import threading
import time
import types
import weakref
from typing import Any, Callable, Deque, Iterator, List, Optional, Set, Tuple, Type, TypeVar, Union, overload

from . import _frame
from ._frame import Frame, owned_copy, warn_outlived
from ._library import CALLBACK_TYPE, Library, LibraryPath, copy_without_the_lock, ffi, load

logger = logging.getLogger("dunvarre")

# How often a frames() that waits without a time limit looks whether the
# main thread has finished (the interpreter joins the other threads before
# it runs its exit handlers, so a worker left waiting would hold exit up).
_EXIT_POLL_SECONDS = 0.1

_Result = TypeVar("_Result")
Relay = Callable[[Any, int, int, int, int], None]

class InitError(RuntimeError):
    """init() returned 0: the capture service did not accept the frame relay."""


def _push_relay(on_frame: Callable[[Frame], None],
                failed: Callable[[BaseException], None]) -> Tuple[Relay, Callable[[], None]]:
    """The callback the library calls for push captures: a borrowed Frame per
    call, handed to on_frame, then cut off from the service's buffer, with a
    warning where a view of it outlives the call. `failed` receives what
    on_frame raised. Returned with `cut`, which lets go of on_frame and
    `failed` (a delivery under way finishes with them), so that a relay kept
    after its capture has closed keeps nothing of the capture's.

    It runs once per frame with the interpreter lock held, so it keeps to the
    few steps a frame needs. Making a Frame costs about as much as the rest:
    where the interpreter counts references and holds its lock, the last
    frame is used again when no one else holds it (a list, a traceback, a
    delivery under way). The count of a frame no one else holds is taken at
    the first delivery, on the frame made here, which no one has seen.
    """
    references: Callable[[Frame], int] = (
        sys.getrefcount if _REUSE_FRAMES else _never_the_same)  # type: ignore[assignment]
    counts_views, local_only = _frame.COUNTS_REFERENCES, _frame.LOCAL_ONLY or 0
    count: Callable[[Any], int] = sys.getrefcount if counts_views else len  # called only where references are counted
    spare = _borrowed_frame()
    unshared: Optional[int] = None

    def relay(data: Any, length: int, width: int, height: int, bits: int) -> None:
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
                outlived = True
            else:  # a slice or cast of the view lives on
                outlived = counts_views and source is not None and count(source) > local_only
            if outlived:
                try:
                    warn_outlived()
                except BaseException as error:  # a filter made the warning an error (python -W error)
                    failed(error)

    def cut() -> None:
        nonlocal on_frame, failed
        on_frame = failed = _ignored

    return relay, cut


def _ignored(what: Any) -> None:
    return None


def _borrowed_frame() -> Frame:
    frame = Frame()
    frame.sequence = frame.timestamp = None  # counted for the frames of the queue only
    frame._view = frame._source = None
    return frame


# Frames are used again only where reference counts are exact and frames are
# handed over under the interpreter lock. A new Frame per call costs the push
# path about 0.3 times a bare callback more (python/bench/push_bench.py).
_REUSE_FRAMES = _frame.COUNTS_REFERENCES and not sysconfig.get_config_var("Py_GIL_DISABLED")


def _never_the_same(frame: Frame, _calls: Iterator[int] = itertools.count()) -> int:
    """A stand-in for the reference count that differs at every call: each
    delivery but the first then makes a new Frame."""
    return next(_calls)


# --- Sequences that no interrupt splits -------------------------------------


class _Job:
    """One sequence handed to the calls thread, and its outcome."""

    __slots__ = ("call", "done", "finished", "result", "error")

    def __init__(self, call: Callable[[], Any]) -> None:
        self.call = call
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.finished = False  # set before `done` is released: the waiter's test
        self.result: Any = None
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        try:
            self.result = self.call()
        except BaseException as error:
            self.error = error
        finally:
            self.call = _nothing  # what the sequence referred to is let go now
            self.finished = True
            self.done.release()


def _nothing() -> None:
    return None


class _SessionReference(weakref.ref):  # type: ignore[type-arg]
    """A weak reference its session holds, whose callback, when what it refers
    to is collected, is the queue's own put: the reference reaches the calls
    thread without a line of Python on the way, where an interrupt could drop
    it, and the calls thread closes the session if `closes` is set."""

    __slots__ = ("session", "closes")
    session: "_Session"
    closes: bool


_Item = Union[_Job, _SessionReference]
_jobs: "_queue.SimpleQueue[_Item]" = _queue.SimpleQueue()
# Held by the calls thread while it takes and runs a job: should a second
# calls thread start, the two run the jobs one at a time, in order.
_sequence = _thread.allocate_lock()
_calls_thread_started = False


def _run_jobs(jobs: "_queue.SimpleQueue[_Item]", sequence: Any) -> None:
    while True:
        with sequence:
            item = jobs.get()
            if isinstance(item, _Job):
                item.run()
            elif item.closes:
                try:
                    session = item.session
                    session.operate(session.close)
                except BaseException:
                    logger.exception("exception closing a Capture no one referenced or whose with block ended")


def _start_calls_thread() -> None:
    """Starts the calls thread once per process. It is a bare thread
    (_thread), as a daemon: threading.Thread.start() waits on a condition
    that an interrupt can leave locked, and a daemon is still there for the
    exit handlers. The flag and the start cannot be split by an interrupt:
    the interpreter looks for signals after a call has returned, not between
    the flag's store and the call."""
    global _calls_thread_started
    if not _calls_thread_started:
        _calls_thread_started = True
        _thread.start_new_thread(_run_jobs, (_jobs, _sequence))


def _submit(call: Callable[[], Any]) -> _Job:
    """Queues `call` for the calls thread."""
    job = _Job(call)
    _start_calls_thread()
    _jobs.put(job)
    return job


def _on_main_thread() -> bool:
    return _thread.get_ident() == threading.main_thread().ident


def _shielded(call: Callable[[], _Result]) -> _Result:
    """Runs `call` where no Python-level signal handler can interrupt it, and
    returns its result or raises what it raised. On the main thread it runs
    on the calls thread: the first exception a signal handler raises in the
    wait (KeyboardInterrupt) is raised once `call` has finished, a second one
    at once while `call` finishes on its own."""
    if not _on_main_thread():
        return call()
    job: Optional[_Job] = _submit(call)
    first: Optional[BaseException] = None
    try:
        assert job is not None
        while not job.finished:  # an interrupt may land just after the lock was taken
            try:
                job.done.acquire()
            except BaseException as error:
                if first is not None:
                    raise
                first = error
        if first is not None:
            raise first
        if job.error is not None:
            raise job.error
        result: _Result = job.result
        return result
    finally:
        first = job = None  # no cycle through this frame's traceback


def _in_delivery() -> bool:
    """Whether the calling thread is inside a delivery of the relay (called
    from on_frame): there a sequence that waits for deliveries to end would
    wait for itself."""
    frame: Optional[types.FrameType] = sys._getframe(1)
    while frame is not None:
        if frame.f_code in _RELAY_CODES:
            return True
        frame = frame.f_back
    return False


# --- The capture's state, apart from the object the caller holds ------------

_OPENING, _OPEN, _CLOSING, _CLOSED = "opening", "open", "closing", "closed"

# The session holding the library's one callback slot, from its open to the
# end of its close; and the condition its changes of state are announced on.
_current: Optional["_Session"] = None
_changed = threading.Condition(threading.Lock())
# Callbacks of captures closed from inside their own delivery, which may
# still be running on the capture thread, each cut off from its on_frame:
# kept until a stop from outside a delivery (which waits for every delivery
# to end) has returned (the next capture's open, or a close), and for the
# life of the process when none came.
_retired: List[Any] = []
# Whether init has succeeded in this process; in a forked child, whether
# it had in the parent.
_service_used = False
_forked_from_a_capture = False


class _Session:
    """What a Capture holds open: the library, the callback in its slot and the
    frames' queue. It refers to its Capture only weakly, so that a Capture no
    one references is collected and its finalizer closes the session."""

    def __init__(self, lib: Library, on_frame: Optional[Callable[[Frame], None]], queue: int,
                 stop_on_error: bool) -> None:
        self.lib = lib
        self.on_frame = on_frame  # let go once closed
        self.pushes = on_frame is not None
        self.stop_on_error = stop_on_error
        self.frames: Deque[Frame] = collections.deque(maxlen=queue)
        # Signals, as bare locks, released to wake a waiter: a frame queued
        # (frames()), capture stopped (wait()). The main thread waits on them
        # with no lock of its own held, so that an interrupt there leaves
        # nothing locked that another thread takes.
        self.arrived = _locked()
        self.halted = _locked()
        self.running = False
        self.started = False
        self.state = _OPENING
        self.operation = threading.Lock()  # one start, stop or close at a time, outside deliveries
        self.dropped = 0
        # The pull relay's state: whether it is in the slot (`armed`, changed
        # under `slot`, and not once closing has begun: `armable`); whether a
        # consumer waits in frames(); whether frames are copied ahead while the
        # consumer works on one (until it proves slower than the capture);
        # a dropped frame's memory for the next copy.
        self.slot = threading.Lock()
        self.armed = self.armable = self.ahead = True
        self.waiting = False
        self.spare: Optional[Frame] = None
        self.arrival: Optional[int] = None  # the last frame's time.monotonic_ns(), or the last arm's
        self.interval: Optional[int] = None  # the capture's frame interval in ns, about
        self.learnt = 0  # when it was last learnt
        self.armed_last = False  # whether `arrival` is an arm's
        self.errors = 0
        self.failure: Optional[BaseException] = None
        self.capture: Callable[[], Optional["Capture"]] = _nothing
        self.callback: Any = None
        self.cut: Callable[[], None] = _nothing  # the push relay's
        self.block: Optional[_SessionReference] = None  # to the exit of the with block entered

    def open(self) -> None:
        """Takes the slot, makes the callback, sets it and calls init; a
        sequence (see _shielded)."""
        global _current, _service_used
        collected = False
        while True:
            with _changed:
                while _current is not None and _current.state == _CLOSING:
                    _changed.wait()  # a close in progress on another thread
                other = _current
                if other is None:
                    _current = self
                    break
            if other.capture() is None:  # collected, its finalizer's close still queued
                with other.operation:
                    other.close()
            elif not collected:  # one in an unreachable cycle is closed by its finalizer
                gc.collect()
                collected = True
            else:
                raise RuntimeError("another Capture is open: the library has one callback slot, close that "
                                   "one first (dunvarre.open_capture() returns it)")
        try:
            if self.on_frame is not None:
                _frame.import_numpy()  # here, not at the first array() on the capture thread
                relay, self.cut = _push_relay(self.on_frame, self.on_frame_failed)
            else:
                relay = self.pull_relay()
            self.callback = ffi.callback(CALLBACK_TYPE, relay)
            self.lib.setFrameArrivedCallback(self.callback)
            if _retired and not _in_delivery():
                self.lib.stopCapture()  # returns once no delivery is in a retired callback
                with _changed:
                    del _retired[:]
            if self.lib.init() != 1:
                hint = ""
                if _forked_from_a_capture:
                    hint = ("; this process is a forked child of one that ran the capture service, which a "
                            "managed service does not survive: start child processes with the 'spawn' or "
                            "'forkserver' method (multiprocessing.get_context('spawn'))")
                raise InitError("init failed: the capture service did not accept the frame relay" + hint)
        except BaseException:
            self.lib.setFrameArrivedCallback(ffi.NULL)
            self.finish(_nothing)  # never started: nothing calls the callback
            raise
        with _changed:
            self.state = _OPEN
            _service_used = True

    def start(self) -> None:
        with _changed:
            if self.state != _OPEN:
                raise RuntimeError("the capture is closed")
        # Running first, then the signal taken back: a wait() that woke for
        # the stop before sees the start and leaves the signal taken.
        self.running = self.started = True
        self.halted.acquire(False)
        self.lib.startCapture()

    def stop(self) -> None:
        if self.state == _OPEN:
            self.lib.stopCapture()
            self.stopped()

    def close(self) -> None:
        """Stops capture, empties the slot, shuts the service down and lets
        the callback go. Inside a delivery it returns at once when a close is
        under way (that close waits for the delivery); outside, it waits for
        the close under way."""
        inside = _in_delivery()
        with _changed:
            if self.state == _CLOSING and not inside:
                _changed.wait_for(lambda: self.state != _CLOSING)
            if self.state in (_CLOSING, _CLOSED):
                return
            self.state = _CLOSING
        self.lib.stopCapture()  # outside a delivery: returns once none is running
        with self.slot:
            self.armable = self.armed = False
            self.lib.setFrameArrivedCallback(ffi.NULL)
        self.lib.shutdown()
        callback = self.callback
        if inside:
            self.cut()  # what on_frame holds goes as this delivery returns
        self.finish(lambda: _retired.append(callback) if inside else _retired.clear())

    def finish(self, retire: Callable[[], None]) -> None:
        global _current
        self.stopped()
        with _changed:
            retire()
            self.callback = self.on_frame = None
            self.cut = _nothing
            self.state = _CLOSED
            if _current is self:
                _current = None
            _changed.notify_all()

    def operate(self, step: Callable[[], None]) -> None:
        """Runs start, stop or close as one sequence: inside a delivery on the
        calling thread (a stop or close there must not wait for it to end),
        else one at a time, and on the calls thread when called on the main
        thread."""
        if _in_delivery():
            step()
            return

        def serialised() -> None:
            with self.operation:
                step()

        _shielded(serialised)

    def stopped(self) -> None:
        self.running = False
        _signal(self.halted)
        _signal(self.arrived)

    def pull_relay(self) -> Relay:
        """The callback for frames(): each frame copied into an owned Frame with
        the interpreter lock released for the copy, then queued, the oldest
        dropped from a full queue in the same step (so the queue never lacks
        a whole frame, also with queue=1). The memory of a dropped frame no
        one else holds takes a later copy. While capture runs with frames
        more frequent than the switch interval, it leaves the slot empty once
        no consumer waits and the queue is full, or once a frame is queued for
        a consumer slower than the capture (see _queued): frames then cost the
        capture thread nothing, nor the interpreter lock."""
        frames, arrived, clock = self.frames, self.arrived, time.monotonic_ns
        capacity = frames.maxlen or 1
        references: Optional[Callable[[Frame], int]] = sys.getrefcount if _REUSE_FRAMES else None
        unshared = _frame.LOCAL_ONLY
        # Frames rarer than the interpreter's switch interval are all copied,
        # the newest replacing the oldest: waiting for the interpreter lock,
        # at most that interval, does not hold the capture back from its pace.
        # The interval is learnt while a consumer waits (no wait for the lock
        # then), and learnt again at least once a second.
        rare, relearn = int(sys.getswitchinterval() * 1e9), 1_000_000_000
        sequence = -1

        def relay(data: Any, length: int, width: int, height: int, bits: int) -> None:
            nonlocal sequence
            sequence += 1
            try:
                arrival = clock()
                if self.waiting and self.arrival is not None:
                    # From the frame before, or twice the wait from an arm,
                    # which lands half an interval before the next frame on
                    # average.
                    gap, interval = (arrival - self.arrival) * (2 if self.armed_last else 1), self.interval
                    self.interval = gap if interval is None else interval + (gap - interval) // 4
                    self.learnt = arrival
                self.arrival, self.armed_last = arrival, False
                frame = owned_copy(data, length, width, height, bits, sequence, arrival, self.spare)
                self.spare = None
                oldest = frames[0] if len(frames) == capacity else None
                frames.append(frame)  # each deque operation is atomic; the oldest goes as this one comes
                if oldest is not None:
                    self.dropped += 1
                    if references is not None and references(oldest) == unshared:
                        self.spare = oldest
                oldest = None
                if arrived.locked():
                    _signal(arrived)
                if not self.waiting and self.running and (len(frames) == capacity or not self.ahead) and not (
                        self.interval is not None and self.interval >= rare and arrival - self.learnt < relearn):
                    self.disarm()
            except BaseException:
                logger.exception("exception in the frame queue on the capture thread; capture goes on")

        return relay

    def arm(self) -> None:
        """Puts the pull relay back in the slot (not once closing has begun)."""
        with self.slot:
            if not self.armed and self.armable:
                self.arrival, self.armed_last = time.monotonic_ns(), True  # the consumer waits from here
                self.lib.setFrameArrivedCallback(self.callback)
                self.armed = True  # after the call: an interrupt before it leaves the flag unset

    def disarm(self) -> None:
        """Empties the slot, unless an arm or the close holds the slot's lock
        (the next frame tries again): the capture thread never waits here."""
        if self.slot.acquire(False):
            try:
                if self.armed:
                    self.armed = False
                    self.lib.setFrameArrivedCallback(ffi.NULL)
            finally:
                self.slot.release()

    def drop_stale(self) -> None:
        """Once frames were skipped, drops what the queue holds but its newest
        frame, and that one too unless it is younger than the capture's frame
        interval (no newer frame can have come since)."""
        frames, now = self.frames, time.monotonic_ns()
        while frames:
            try:
                frame = frames.popleft()
            except IndexError:
                return
            if not frames and self.interval is not None and now - (frame.timestamp or 0) < self.interval:
                frames.appendleft(frame)  # the newest still
                return
            self.dropped += 1
            if self.spare is None:
                self.spare = frame

    def on_frame_failed(self, error: BaseException) -> None:
        self.errors += 1
        fatal = not isinstance(error, Exception)  # SystemExit, KeyboardInterrupt
        if fatal or self.stop_on_error:
            if self.failure is None:
                self.failure = error
                self.lib.stopCapture()  # inside the delivery: capture ends once it returns
                if fatal:
                    _interrupt_main()
                self.stopped()
        elif self.errors == 1:
            logger.error("exception in on_frame on the capture thread; capture goes on, and later "
                         "ones are counted (Capture.errors; stop_on_error=True stops instead)",
                         exc_info=error)

    def raise_failure(self) -> None:
        failure, self.failure = self.failure, None
        if failure is not None:
            raise failure


def _locked() -> Any:
    lock = _thread.allocate_lock()
    lock.acquire()
    return lock


def _signal(lock: Any) -> None:
    """Releases a signal lock unless it is released already."""
    try:
        lock.release()
    except RuntimeError:
        pass


# The relays' code, by which _in_delivery() knows a delivery.
_RELAY_CODES: Set[types.CodeType] = {
    constant for function in (_push_relay, _Session.pull_relay) for constant in function.__code__.co_consts
    if isinstance(constant, types.CodeType) and constant.co_name == "relay"
}


def _leave(capture: "Capture", kind: Optional[Type[BaseException]], error: Optional[BaseException],
           traceback: Optional[types.TracebackType]) -> None:
    """Capture.__exit__: closes the capture; raises what on_frame raised in
    place of the interrupt it sent."""
    session = capture._session
    failure = session.failure
    if isinstance(error, KeyboardInterrupt) and failure is not None:
        # The interrupt on_frame sent: what on_frame raised replaces it.
        session.failure = None
        capture.close()
        raise failure from None
    capture.close()


_ExitFunction = Callable[["Capture", Optional[Type[BaseException]], Optional[BaseException],
                          Optional[types.TracebackType]], None]


class _BlockExit:
    """The __exit__ one `with` statement holds: _leave for its capture. The
    statement holds it from its start to the end of the call, so it is
    collected once the statement is over, also when an interrupt landed as
    the call began, before a line of _leave ran."""

    __slots__ = ("capture", "__weakref__")

    def __init__(self, capture: "Capture") -> None:
        self.capture = capture

    def __call__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[types.TracebackType]) -> None:
        _leave(self.capture, kind, error, traceback)


class _Exit:
    """Capture.__exit__. On a Capture it is a _BlockExit of its own, to which
    the session holds a weak reference that __enter__ arms: once the with
    statement is over, the reference reaches the calls thread, which closes
    the capture if it is still open. A Ctrl-C can land as __exit__ begins
    (the interpreter looks for signals before the first line of a function):
    the capture closes all the same, also while a variable still holds it.
    On the class it is _leave itself (contextlib.ExitStack calls that)."""

    @overload
    def __get__(self, capture: None, owner: Any = None) -> _ExitFunction: ...

    @overload
    def __get__(self, capture: "Capture", owner: Any = None) -> _BlockExit: ...

    def __get__(self, capture: Optional["Capture"], owner: Any = None) -> Union[_ExitFunction, _BlockExit]:
        if capture is None:
            return _leave
        session, exit = capture._session, _BlockExit(capture)
        if session.block is None or not session.block.closes:  # an armed one stays
            reference = _SessionReference(exit, _jobs.put)  # type: ignore[arg-type]
            reference.session, reference.closes = session, False
            session.block = reference
        return exit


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
    there ends a script waiting in a `with` block with its status. Never
    hold a lock that on_frame takes while calling stop() or close() (or
    leaving the `with` block): they wait for on_frame to return.

    Without on_frame, frames() (or iterating over the capture) yields owned
    copies from a queue of the newest `queue` frames (4 unless given); older
    ones are dropped and counted (`dropped`). A consumer slower than the
    capture gets the newest frame each time it asks, and frames that come
    meanwhile, faster than the switch interval, cost the capture thread
    nothing (the library's slot is left empty; they are not counted).

    One capture may be open at a time: the library has one callback slot
    (open_capture() returns it). As a context manager it starts on entry and
    closes on exit; a capture no one references any more is closed, one left
    open is closed when the interpreter exits, and a forked child forgets
    the captures of its parent. A KeyboardInterrupt anywhere leaves a capture
    open and closable, or closed; one landing as its `with` block ends
    closes it.
    """

    def __init__(self, library: Optional[LibraryPath] = None, *,
                 on_frame: Optional[Callable[[Frame], None]] = None,
                 queue: Optional[int] = None, stop_on_error: bool = False) -> None:
        if on_frame is not None and not callable(on_frame):
            raise TypeError(f"on_frame must be callable, not {on_frame!r}")
        if on_frame is not None and queue is not None:
            raise ValueError("queue= is for frames(); a capture with on_frame hands every frame to it")
        if queue is None:
            queue = 4
        if isinstance(queue, bool) or not isinstance(queue, int) or queue < 1:
            raise ValueError(f"queue must be a whole number of frames, 1 or more, not {queue!r}")
        session = _Session(load(library), on_frame, queue, bool(stop_on_error))
        _start_calls_thread()  # it closes the session should this Capture be collected
        reference = _SessionReference(self, _jobs.put)  # type: ignore[arg-type]
        reference.session, reference.closes = session, True
        session.capture = reference
        self._session = session
        _shielded(session.open)

    @property
    def dropped(self) -> int:
        """Frames the queue of frames() took and dropped so far, as newer ones
        came."""
        return self._session.dropped

    @property
    def errors(self) -> int:
        """Exceptions raised by on_frame so far."""
        return self._session.errors

    @property
    def running(self) -> bool:
        """True from start() until stop(), close() or an exception that stopped capture."""
        return self._session.running

    @property
    def closed(self) -> bool:
        """True once close() has begun (a close under way finishes on its own)."""
        return self._session.state in (_CLOSING, _CLOSED)

    def start(self) -> None:
        """Starts capture (again after stop())."""
        if self.closed:
            raise RuntimeError("the capture is closed")
        self._session.operate(self._session.start)

    def stop(self) -> None:
        """Stops capture. Outside on_frame it returns once no delivery is
        running. Raises the exception that stopped capture, if one did."""
        session = self._session
        session.operate(session.stop)
        session.raise_failure()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until capture stops (stop(), close(), or an exception in
        on_frame that stopped it) or `timeout` seconds pass: True if it
        stopped. Raises the exception that stopped capture (SystemExit and
        KeyboardInterrupt come as an interrupt of the main thread, and from
        close())."""
        session = self._session
        deadline = None if timeout is None else time.monotonic() + timeout
        while session.running:
            left = _EXIT_POLL_SECONDS if deadline is None else deadline - time.monotonic()
            if left <= 0:
                break
            if session.halted.acquire(True, min(left, _EXIT_POLL_SECONDS)) and not session.running:
                _signal(session.halted)  # for any other waiter
        stopped = not session.running
        if isinstance(session.failure, Exception):  # the others reach the main thread as an interrupt
            session.raise_failure()
        return stopped

    def close(self) -> None:
        """Stops capture, empties the library's slot, shuts the service down
        and releases the callback; raises the exception that stopped capture,
        if one did. Closing again does nothing; a close while another thread
        closes waits for that close. A KeyboardInterrupt while close() waits
        for a slow on_frame is raised once close() has finished (a second one
        at once, the close finishing on its own)."""
        session = self._session
        session.operate(session.close)
        if session.errors > 1 and session.failure is None:
            logger.error("on_frame raised %d times in this capture; the first is shown above", session.errors)
        session.raise_failure()

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Iterates over owned frames, oldest first, of the newest the queue
        holds. Waits for each frame up to `timeout` seconds (None: no limit)
        and raises TimeoutError when none came in time while capture runs;
        ends when capture has stopped and the queue is empty, and once the
        main thread has finished, so that a worker thread reading frames
        lets the script end. On a capture never started with nothing queued
        it raises RuntimeError: no frame would come."""
        if self._session.pushes:
            raise RuntimeError("this capture hands its frames to on_frame")
        return self._queued(timeout)

    def __iter__(self) -> Iterator[Frame]:
        """frames() without a time limit."""
        return self.frames()

    def _queued(self, timeout: Optional[float]) -> Iterator[Frame]:
        session = self._session
        frames, arrived, main = session.frames, session.arrived, threading.main_thread()
        # Whether the main thread has finished, asked only on other threads:
        # on the main thread an interrupt inside is_alive() can mark it ended.
        watch_main = not _on_main_thread()
        if not session.started and not frames:
            raise RuntimeError("frames() on a capture never started: start() it, or use it as a "
                               "context manager (with dunvarre.Capture() as capture:)")
        # A consumer slower than the capture gets, each time it asks, the
        # newest frame: once the relay has left the slot empty (frames
        # skipped), what the queue holds is dropped unless no newer frame can
        # have come since, and the consumer waits for the next. One that
        # keeps up gets every frame, the queue taking up bursts.
        deadline = None if timeout is None else time.monotonic() + timeout
        asked = time.monotonic()
        busy, waited = 0.0, False  # how long the consumer worked on the frame before; whether it waited
        try:
            while True:
                if session.running and not session.armed:
                    session.drop_stale()
                    session.ahead = False  # the consumer is the slower: copy only while it waits
                    session.arm()
                try:
                    frame = frames.popleft()
                except IndexError:
                    if not session.running or (watch_main and not main.is_alive()):
                        if frames:
                            continue  # one came in just before capture stopped
                        return
                    left = _EXIT_POLL_SECONDS if deadline is None else deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError(f"no frame came within {timeout} s while capture runs") from None
                    session.waiting = waited = True
                    arrived.acquire(True, min(left, _EXIT_POLL_SECONDS))
                    continue
                session.waiting = False
                if waited and time.monotonic() - asked > busy:
                    session.ahead = True  # the capture is the slower: copying ahead loses nothing
                if watch_main and not main.is_alive():
                    return
                handed = time.monotonic()
                yield frame
                asked = time.monotonic()
                busy, waited = asked - handed, False
                deadline = None if timeout is None else asked + timeout
        finally:
            session.waiting = False

    def __enter__(self) -> "Capture":
        block = self._session.block
        if block is not None and block() is not None:
            block.closes = True  # the with block's exit: should it end uncalled, the capture closes
        self.start()
        return self

    __exit__ = _Exit()  # closes the capture, also after an interrupt as it begins


def open_capture() -> Optional[Capture]:
    """The process's open Capture (opening or open), or None: the way to reach
    and close a capture that no variable of the script holds."""
    session = _current
    if session is None or session.state not in (_OPENING, _OPEN):
        return None
    return session.capture()


def _interrupt_main() -> None:
    """Interrupts the main thread as Ctrl-C does, also out of a sleep or a wait."""
    main = threading.main_thread().ident
    if hasattr(signal, "pthread_kill") and main is not None:
        signal.pthread_kill(main, signal.SIGINT)
    else:
        _thread.interrupt_main()


@atexit.register
def _close_open_captures() -> None:
    """At interpreter exit: the open capture is closed, after what was queued
    before; a callback that a delivery may still be running in is kept for
    the life of the process (the interpreter frees its objects at the end)."""
    if not _calls_thread_started:
        return  # no capture was made in this process
    session = _current
    if session is not None:
        session.operate(session.close)
    _shielded(_nothing)  # the closes of unreferenced captures queued before
    if _retired:
        try:
            import ctypes

            for callback in _retired:
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(callback))
        except (ImportError, AttributeError):  # no ctypes, or not CPython: kept by the list
            pass


def _forget_parents_captures() -> None:
    """In a forked child: the parent's capture belongs to the parent's
    service and capture thread, which the child does not have, and so do its
    calls thread and the locks that thread held. The capture is marked
    closed without a call into the library, so that the child exits without
    waiting for it and may open a capture of its own."""
    global _current, _changed, _calls_thread_started, _jobs, _sequence, _forked_from_a_capture
    _changed = threading.Condition(threading.Lock())
    _calls_thread_started, _jobs, _sequence = False, _queue.SimpleQueue(), _thread.allocate_lock()
    _forked_from_a_capture = _service_used
    session = _current
    if session is not None:
        _retired.append(session.callback)  # the child's slot may still point at it
        session.operation = threading.Lock()
        session.running = False
        session.state = _CLOSED
    _current = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parents_captures)
