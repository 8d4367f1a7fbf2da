"""Opening, driving and closing a capture: finding the library, init's
failure, the one callback slot, the context manager, argument checks."""
import os
import subprocess
import sys
import threading
import time

import pytest

import dunvarre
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


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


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


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"queue": 0}, ValueError),
        ({"queue": 2.0}, ValueError),
        ({"queue": True}, ValueError),
        ({"on_frame": "not callable"}, TypeError),
    ],
)
def test_bad_arguments(arguments, error):
    with pytest.raises(error):
        dunvarre.Capture(MISSING, **arguments)  # checked before the library is loaded
