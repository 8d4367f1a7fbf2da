"""What a capture's life survives: an interrupt at any step of opening,
starting and closing, a close from two threads, a Capture no one references
any more, and a capture never started."""
import asyncio
import gc
import os
import signal
import subprocess
import sys
import threading
import time
from contextlib import closing

import pytest

import dunvarre
from conftest import wait_for
from dunvarre import _capture, _library


class Interrupting:
    """The library, with a Ctrl-C sent to the process while one of its
    functions runs, the first time it is called once armed."""

    def __init__(self, lib, name):
        self._lib, self._name, self.armed, self.sent = lib, name, False, False

    def __getattr__(self, name):
        function = getattr(self._lib, name)
        if name != self._name:
            return function

        def interrupted(*arguments):
            result = function(*arguments)
            if self.armed and not self.sent:
                self.sent = True
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.05)  # the interrupt lands now, wherever the caller is
            return result

        return interrupted


# The function interrupted, the step of the script it runs in, and whether
# capture runs once the interrupt has been raised (the step finished first);
# None where the script holds no capture afterwards.
INTERRUPTED = [
    ("init", "Capture()", None),
    ("startCapture", "with", None),  # in __enter__, before `as` takes the capture
    ("startCapture", "start", True),
    ("stopCapture", "stop", False),
    ("stopCapture", "close", False),
    ("setFrameArrivedCallback", "close", False),
    ("shutdown", "close", False),
]


@pytest.mark.parametrize("function, step, running", INTERRUPTED)
def test_an_interrupt_in_any_step_leaves_the_capture_open_and_closable_or_closed(
        control, monkeypatch, function, step, running):
    lib = Interrupting(_library.load(), function)
    monkeypatch.setattr(_capture, "load", lambda library: lib)
    control.controlSetFrameRate(200.0)
    held = []
    try:
        if step == "Capture()":
            lib.armed = True
            dunvarre.Capture()
        elif step == "with":
            lib.armed = True
            with dunvarre.Capture(queue=1):
                pass
        else:
            held.append(dunvarre.Capture(queue=1))
            if step != "start":
                held[0].start()
            lib.armed = True
            getattr(held[0], step)()
    except KeyboardInterrupt:
        pass
    assert lib.sent
    monkeypatch.undo()
    if held:
        [capture] = held
        assert (capture.running, capture.closed) == (running, step == "close")
        if running:
            count = control.controlFramesDelivered()
            assert wait_for(lambda: control.controlFramesDelivered() > count)
        capture.close()
        held = capture = None
    assert dunvarre.open_capture() is None
    with dunvarre.Capture(queue=1) as capture:  # the slot is free
        next(capture.frames(timeout=5))


def interrupt_at_the_next_call(frame, event, argument):
    """A trace function raising KeyboardInterrupt as the next Python function
    begins, before its first line: where the interpreter raises a Ctrl-C."""
    sys.settrace(None)
    raise KeyboardInterrupt


@pytest.mark.parametrize("mode", ["push", "pull"])
def test_an_interrupt_as_exit_begins_closes_the_capture_a_variable_still_holds(control, mode):
    control.controlSetFrameRate(200.0)
    with pytest.raises(KeyboardInterrupt):
        with dunvarre.Capture(**({"on_frame": len} if mode == "push" else {"queue": 1})) as capture:
            if mode == "pull":
                frames = capture.frames(timeout=5)
                next(frames)
                frames.close()
            sys.settrace(interrupt_at_the_next_call)  # the next call is the with block's __exit__
    # The close the interrupt left under way ends on its own: closed at once,
    # no longer running once it has ended.
    assert wait_for(lambda: capture.closed and not capture.running)
    with dunvarre.Capture(queue=1) as capture:  # the slot is free
        next(capture.frames(timeout=5))


def test_a_close_while_another_thread_closes_waits_for_that_close(control):
    delivering = threading.Event()
    calls = []

    def slow_on_frame(frame):
        calls.append(time.monotonic())
        delivering.set()
        time.sleep(0.3)
        calls.append(time.monotonic())

    control.controlSetFrameRate(200.0)
    capture = dunvarre.Capture(on_frame=slow_on_frame)
    capture.start()
    assert delivering.wait(5)
    first = threading.Thread(target=capture.close)
    first.start()
    time.sleep(0.05)  # the first close waits for on_frame
    capture.close()
    assert len(calls) % 2 == 0  # no on_frame runs once close() has returned
    assert dunvarre.open_capture() is None
    dunvarre.Capture().close()
    first.join()


def test_a_capture_no_one_references_is_closed(control):
    control.controlSetFrameRate(200.0)
    frames = []
    capture = dunvarre.Capture(on_frame=frames.append)
    assert dunvarre.open_capture() is capture
    capture.start()
    del capture
    dunvarre.Capture().close()  # the slot is free: the capture was closed first
    count = len(frames)
    time.sleep(0.05)
    assert len(frames) == count


def test_a_capture_in_a_reference_cycle_is_closed_when_another_is_opened():
    capture = dunvarre.Capture()
    capture.itself = capture
    del capture
    gc.disable()  # the cycle is still there when the next Capture() looks
    try:
        dunvarre.Capture().close()
    finally:
        gc.enable()


def test_an_error_before_the_with_block_leaks_no_capture():
    async def script():
        async with dunvarre.Capture():  # TypeError: not an asynchronous context manager
            pass

    try:
        asyncio.run(script())
    except TypeError:
        pass
    else:
        raise AssertionError("async with accepted a Capture")
    dunvarre.Capture().close()


def test_a_capture_that_is_referenced_stays_open_and_is_found():
    capture = dunvarre.Capture()
    with pytest.raises(RuntimeError, match=r"open_capture\(\)"):
        dunvarre.Capture()
    assert dunvarre.open_capture() is capture and not capture.closed
    dunvarre.open_capture().close()
    assert dunvarre.open_capture() is None and capture.closed


def test_frames_of_a_capture_never_started_raises():
    with closing(dunvarre.Capture(queue=1)) as capture:
        with pytest.raises(RuntimeError, match="never started"):
            next(capture.frames(timeout=1.0))


PARSED = r"""
import dunvarre
from dunvarre import _library
parsed = set(_library.ffi._parsed_types)
with dunvarre.Capture(on_frame=lambda frame: None):
    pass
with dunvarre.Capture(queue=1) as capture:
    next(capture.frames(timeout=5))
print(sorted(set(_library.ffi._parsed_types) - parsed))
"""


def test_the_package_parses_no_c_type_after_its_import(control):
    # In a process of its own: cffi parses a type given by name at its first
    # use, where an interrupt corrupts its parser.
    result = subprocess.run([sys.executable, "-c", PARSED], capture_output=True, text=True, timeout=60,
                            env=os.environ)
    assert (result.returncode, result.stdout.strip()) == (0, "[]"), result.stderr


def test_a_second_ctrl_c_breaks_a_close_held_up_by_a_lock_on_frame_waits_for(control):
    # The fault the docs warn of: a lock on_frame takes, held around close().
    # The first Ctrl-C waits for the close; the second is raised at once,
    # the lock is let go on the way out, and the close finishes on its own.
    lock = threading.Lock()

    def on_frame(frame):
        with lock:
            pass

    control.controlSetFrameRate(200.0)
    capture = dunvarre.Capture(on_frame=on_frame)
    capture.start()
    for delay in (0.2, 0.5):
        threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        with lock:
            time.sleep(0.05)  # a frame comes and waits for the lock
            capture.close()
    assert wait_for(lambda: dunvarre.open_capture() is None) and capture.closed
