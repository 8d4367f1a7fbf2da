"""Opening, driving and closing a capture: finding the library, init's
failure, the one callback slot, the context manager, argument checks."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import dunvarre
from conftest import MANAGED, wait_for
from dunvarre import _library

MISSING = "/nonexistent/libDunvarre.so.1"


def built_library():
    path = os.environ.get(_library.ENVIRONMENT_VARIABLE)
    if not path:
        pytest.skip("$DUNVARRE_LIBRARY does not name a built library")
    return path


@pytest.mark.parametrize(
    "library, environment, error",
    [
        ("built", MISSING, None),  # the path given wins
        (None, "built", None),
        (MISSING, "built", [MISSING, "from the path given", "cannot open shared object"]),
        (None, MISSING, [MISSING, "from $DUNVARRE_LIBRARY"]),
    ],
)
def test_library_lookup(monkeypatch, library, environment, error):
    built = built_library()
    monkeypatch.setenv(_library.ENVIRONMENT_VARIABLE, built if environment == "built" else environment)
    library = built if library == "built" else library
    if error is None:
        dunvarre.Capture(library).close()
        return
    with pytest.raises(dunvarre.LibraryNotFoundError) as raised:
        dunvarre.Capture(library)
    for fragment in error:
        assert fragment in str(raised.value)


def test_loader_search_failure_names_what_was_tried():
    # In a process of its own: here the library is loaded already, and the
    # loader answers a search for its name with it.
    script = (
        "import ctypes, dunvarre\n"
        "try:\n"
        "    ctypes.CDLL(dunvarre._library.LIBRARY_NAME)\n"
        "    print('installed')\n"
        "except OSError:\n"
        "    dunvarre.Capture()\n"
    )
    environment = {name: value for name, value in os.environ.items()
                   if name not in (_library.ENVIRONMENT_VARIABLE, "LD_LIBRARY_PATH")}
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment)
    if result.stdout.strip() == "installed":
        pytest.skip("the loader finds an installed library")
    assert "LibraryNotFoundError: " in result.stderr
    for fragment in (repr(_library.LIBRARY_NAME), "the loader's search", "library=PATH", "$DUNVARRE_LIBRARY"):
        assert fragment in result.stderr


PLANTED = ("gcc", "cc", "ld", "ldconfig", "objdump")


@pytest.mark.parametrize("library", ["missing", "not a library", "the installed name"])
def test_a_library_that_cannot_be_loaded_runs_no_program(tmp_path, library):
    # Programs planted where a search would find them: a folder on PATH,
    # and the current directory through PATH's empty entry.
    ran = tmp_path / "ran"
    for folder in (tmp_path / "on-path", tmp_path / "current"):
        folder.mkdir()
        for name in PLANTED:
            program = folder / name
            program.write_text(f"#!/bin/sh\necho {name} >> '{ran}'\nexit 1\n")
            program.chmod(0o755)
    (tmp_path / "garbage.so").write_text("not a shared object\n")
    environment = {name: value for name, value in os.environ.items()
                   if name not in (_library.ENVIRONMENT_VARIABLE, "LD_LIBRARY_PATH")}
    environment["PATH"] = f"{tmp_path / 'on-path'}:"
    tried = {"missing": MISSING, "not a library": str(tmp_path / "garbage.so"), "the installed name": None}[library]
    if tried is not None:
        environment[_library.ENVIRONMENT_VARIABLE] = tried
    script = ("import dunvarre\n"
              "try:\n"
              "    dunvarre.Capture().close()\n"
              "except dunvarre.LibraryNotFoundError as error:\n"
              "    print(error)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=environment, cwd=tmp_path / "current")
    assert result.returncode == 0, result.stderr
    assert not ran.exists(), f"ran {ran.read_text().split()}"
    if tried is not None:
        assert f"tried {tried!r} from $DUNVARRE_LIBRARY" in result.stdout


# Both lack four of the five; the C library's shutdown is the sockets', and
# the service's library finds it there too.
@pytest.mark.parametrize("name, missing", [
    pytest.param("libOskelinNative.so.1", ["init", "setFrameArrivedCallback", "startCapture", "stopCapture"],
                 marks=pytest.mark.skipif(MANAGED, reason="the managed build has no native service library")),
    ("libc.so.6", ["init", "setFrameArrivedCallback", "startCapture", "stopCapture"]),
])
def test_a_library_that_is_not_dunvarre_is_named_and_leaves_nothing_open(name, missing):
    library = os.path.join(os.path.dirname(built_library()), name) if name.startswith("libOskelin") else name
    for _ in range(2):
        with pytest.raises(dunvarre.LibraryNotFoundError) as raised:
            dunvarre.Capture(library)
        assert isinstance(raised.value, dunvarre.NotDunvarreError)
        assert f"{library!r}" in str(raised.value) and f"lacks {', '.join(missing)};" in str(raised.value)
    dunvarre.Capture().close()  # the slot is free


def test_each_library_is_opened_once():
    captures = []
    for _ in range(3):
        captures.append(dunvarre.Capture())
        captures[-1].close()
    assert len({id(capture._session.lib) for capture in captures}) == 1


def test_init_failure_raises_and_leaves_the_slot_free(control):
    control.controlFailNextRegistration()
    with pytest.raises(dunvarre.InitError):
        dunvarre.Capture(on_frame=lambda frame: None)
    frames = []
    with dunvarre.Capture(on_frame=frames.append):
        assert wait_for(lambda: frames)


def test_one_capture_is_open_at_a_time():
    first = dunvarre.Capture()
    with pytest.raises(RuntimeError, match="one callback slot"):
        dunvarre.Capture()
    first.close()
    dunvarre.Capture().close()


def test_context_manager_starts_and_closes_for_good(control):
    control.controlSetFrameRate(200.0)
    frames = []
    with dunvarre.Capture(on_frame=lambda frame: frames.append(threading.get_ident())) as capture:
        assert wait_for(lambda: len(frames) >= 3)
    after_close = len(frames)
    time.sleep(0.1)
    assert len(frames) == after_close
    capture.close()
    capture.stop()
    with pytest.raises(RuntimeError, match="closed"):
        capture.start()


def test_stop_and_start_again(control):
    control.controlSetFrameRate(200.0)
    frames = []
    capture = dunvarre.Capture(on_frame=frames.append)
    for _ in range(2):
        capture.start()
        count = len(frames)
        assert wait_for(lambda: len(frames) > count)
        capture.stop()  # returns once no delivery is running
        count = len(frames)
        time.sleep(0.05)
        assert len(frames) == count
    capture.close()


class StartingOnWake:
    """The stop signal, with capture started again just as a waiter wakes
    for the stop, before it passes the signal on; counts the waits."""

    def __init__(self, capture, halted):
        self.capture, self.halted, self.waits, self.started = capture, halted, 0, False
        self.waiting = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if not blocking:
            return self.halted.acquire(False)
        self.waits += 1
        self.waiting.set()
        woke = self.halted.acquire(blocking, timeout)
        if woke and not self.started:
            self.started = True
            self.capture.start()
        return woke

    def release(self):
        self.halted.release()


def test_a_wait_that_wakes_as_capture_starts_again_still_blocks(control):
    capture = dunvarre.Capture(on_frame=lambda frame: None)
    capture.start()
    session = capture._session
    session.halted = StartingOnWake(capture, session.halted)
    stopper = threading.Thread(target=lambda: session.halted.waiting.wait(5) and capture.stop())
    stopper.start()
    assert not capture.wait(3.0)  # woke for the stop, then capture ran on (the stop may come late)
    stopper.join()
    assert session.halted.started
    assert session.halted.waits < 100  # a poll every 0.1 s (about 30), not a spin
    capture.close()


def waits_in_close(thread):
    """Whether `thread` is blocked in close()'s wait for the call it runs on the calls thread."""
    frame = sys._current_frames().get(thread)
    return frame is not None and frame.f_code.co_name == "_shielded"


@pytest.mark.parametrize("run", range(5))
def test_a_second_ctrl_c_while_close_waits_for_on_frame_lets_close_finish(control, run):
    in_on_frame = threading.Event()
    main = threading.main_thread().ident

    def slow_on_frame(frame):
        if in_on_frame.is_set():
            return
        in_on_frame.set()
        # Ctrl-C once close() waits for this delivery, however long a busy machine takes the
        # main thread to get there, and a while before the delivery ends.
        if wait_for(lambda: waits_in_close(main), 30):
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.2)

    control.controlSetFrameRate(200.0)
    capture = dunvarre.Capture(on_frame=slow_on_frame)
    capture.start()
    assert in_on_frame.wait(5)
    with pytest.raises(KeyboardInterrupt):
        capture.close()
    dunvarre.Capture().close()  # the slot is free: the interrupted close finished
    assert capture.closed and not capture.running


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"on_frame": print, "queue": 4}, ValueError),  # queue= is for frames()
        ({"queue": 0}, ValueError),
        ({"queue": 2.0}, ValueError),
        ({"queue": True}, ValueError),
        ({"on_frame": "not callable"}, TypeError),
    ],
)
def test_bad_arguments(arguments, error):
    with pytest.raises(error):
        dunvarre.Capture(MISSING, **arguments)  # checked before the library is loaded
