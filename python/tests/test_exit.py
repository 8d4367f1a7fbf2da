"""Scripts that end, raise, exit or fork while capture runs, never closing
their capture, scripts that fork while their first call sets up, and scripts
whose on_frame raises: the package closes what is
left open at interpreter exit, and the process ends promptly with the status
the script asked for. Each case that depends on timing runs several times,
since a fault on the way out shows in some runs only."""
import ast
import os
import signal
import subprocess
import sys

import pytest

from conftest import MANAGED

PRELUDE = r"""
import os, sys, threading, time
from cffi import FFI
import dunvarre

dunvarre._library.load()  # first, so that the control binds to the service it loaded
control = FFI()
control.cdef("int controlSetFrameRate(double framesPerSecond);")
control = control.dlopen(os.environ["DUNVARRE_SERVICE_CONTROL"])
"""

LEAVING = PRELUDE + r"""
mode, ending, rate = sys.argv[1:]
control.controlSetFrameRate(float(rate))
capture = dunvarre.Capture(on_frame=(lambda frame: frame.array().sum()) if mode == "push" else None)
capture.start()
if mode == "worker":  # a thread reading frames() with no time limit
    threading.Thread(target=lambda: [frame.array().sum() for frame in capture.frames()]).start()
time.sleep(0.2)
if ending == "raise":
    raise RuntimeError("raised mid-capture")
if ending == "exit":
    sys.exit(5)
"""

LEAVING_CASES = [
    # mode, ending, frames per second (0: unpaced), exit status
    ("push", "end", 30, 0),
    ("push", "end", 0, 0),
    ("pull", "end", 0, 0),
    ("push", "raise", 0, 1),
    ("pull", "exit", 30, 5),
    ("worker", "end", 30, 0),
    ("worker", "exit", 0, 5),
]


def run(script, *arguments, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, arguments)],
                          capture_output=True, text=True, timeout=timeout, env=os.environ)


@pytest.mark.parametrize("attempt", range(5))
@pytest.mark.parametrize("mode, ending, rate, status", LEAVING_CASES)
def test_script_leaving_mid_capture_ends_with_its_own_status(control, mode, ending, rate, status, attempt):
    result = run(LEAVING, mode, ending, rate, timeout=30)
    assert (result.returncode, "FATAL" in result.stderr) == (status, False), result.stderr
    assert ("RuntimeError: raised mid-capture" in result.stderr) == (ending == "raise")


FORKING = PRELUDE + r"""
control.controlSetFrameRate(200.0)
capture = dunvarre.Capture(on_frame=lambda frame: None)
capture.start()
time.sleep(0.1)
child = os.fork()
if child == 0:  # a capture of its own, closed; then it ends as a script does: the exit handlers run
    try:
        own = dunvarre.Capture(queue=1)  # no "another Capture is open"
    except dunvarre.InitError as error:  # the managed service does not survive a fork
        print(error)
        sys.exit(9)
    with own:
        lengths = [frame.length for frame, _ in zip(own.frames(timeout=5), range(3))]
    sys.exit(7 if lengths == [640 * 480 * 3] * 3 and own.closed else 8)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.01)
else:
    os.kill(child, 9)
    print("child hung")
capture.close()
"""


@pytest.mark.parametrize("attempt", range(5))
def test_a_forked_child_forgets_its_parents_captures_and_captures_on_its_own(control, attempt):
    # A forked child of a process running the managed service cannot use it:
    # there the child's Capture() says so and names the way out.
    result = run(FORKING, timeout=30)
    *said, status = result.stdout.strip().splitlines()
    assert (result.returncode, status) == (0, "child 9" if MANAGED else "child 7"), result.stderr
    if MANAGED:
        assert "forked child" in said[0] and "'spawn'" in said[0]


FORKING_IN_FIRST_CALL = PRELUDE + r"""
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork with a thread running is the case
managed, trials = sys.argv[1] == "managed", int(sys.argv[2])

def child():
    try:
        with dunvarre.Capture(queue=1) as capture:
            if not managed:
                return 0
            # The fork came before the first call had begun (its thread put
            # aside between the event and the call, on a busy machine): this
            # is a process that has made no call, and it captures as one.
            next(capture.frames(timeout=5))
            return 4
    except dunvarre.InitError:  # the managed service does not survive a fork
        return 0 if managed else 1

def trial(delay):  # in a fresh process: the first call runs on a thread, and it forks meanwhile
    opened, began = [], threading.Event()
    def first():
        began.set()
        opened.append(dunvarre.Capture())
    thread = threading.Thread(target=first)
    thread.start()
    began.wait()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        os._exit(child())
    deadline = time.monotonic() + 30
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            return 3  # hung
        time.sleep(0.01)
    thread.join()
    opened[0].close()
    return os.waitstatus_to_exitcode(ended[1])

outcomes = {}
for number in range(trials):
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(trial(0.030 * number / max(trials - 1, 1)))
        finally:
            os._exit(2)
    outcome = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(sorted(outcomes.items()))
"""


def test_a_child_forked_during_the_first_call_returns(control):
    # Forks 0-30 ms into fresh processes' first Capture(), made on a thread:
    # every child ends (status 3: it hung), raising InitError on the managed
    # service and capturing on the native one; on the managed service a child
    # forked before the first call had begun captures (status 4).
    trials = 40
    result = run(FORKING_IN_FIRST_CALL, "managed" if MANAGED else "native", trials, timeout=600)
    assert result.returncode == 0, result.stderr
    outcomes = dict(ast.literal_eval(result.stdout.strip()))
    assert set(outcomes) <= ({0, 4} if MANAGED else {0}) and sum(outcomes.values()) == trials, \
        (outcomes, result.stderr)


RAISING = PRELUDE + r"""
import logging
logging.basicConfig()
raised, options = sys.argv[1], {"stop_on_error": True} if sys.argv[2] == "stop" else {}
calls = []

def on_frame(frame):
    calls.append(frame.length)
    raise {"error": ValueError("from on_frame"), "exit": SystemExit(3),
           "interrupt": KeyboardInterrupt()}[raised]

control.controlSetFrameRate(200.0)
started = time.monotonic()
try:
    with dunvarre.Capture(on_frame=on_frame, **options) as capture:
        if options:
            capture.wait(10)
        elif raised == "error":  # capture goes on: more than ten frames, however busy the machine
            while len(calls) <= 10 and time.monotonic() - started < 10:
                time.sleep(0.01)
        else:
            time.sleep(10)
finally:
    print("summary", len(calls), f"{time.monotonic() - started:.1f}", file=sys.stderr)
print("ended")
"""

# what on_frame raises, stop_on_error, exit status, (traceback lines, log
# lines) in stderr, what stderr says, whether every frame reached on_frame
RAISING_CASES = [
    ("error", "log", 0, (1, 2), "on_frame raised", True),
    ("error", "stop", 1, (1, 0), "ValueError: from on_frame", False),
    ("exit", "log", 3, (0, 0), "", False),
    ("interrupt", "log", -signal.SIGINT, (1, 0), "KeyboardInterrupt", False),
]


@pytest.mark.parametrize("attempt", range(5))
@pytest.mark.parametrize("raised, stop, status, counts, says, goes_on", RAISING_CASES)
def test_what_on_frame_raises(control, raised, stop, status, counts, says, goes_on, attempt):
    result = run(RAISING, raised, stop, timeout=30)
    [summary] = [line for line in result.stderr.splitlines() if line.startswith("summary ")]
    _, calls, seconds = summary.split()
    assert result.returncode == status, result.stderr
    assert (result.stderr.count("Traceback"), result.stderr.count("ERROR:dunvarre")) == counts, result.stderr
    assert says in result.stderr
    assert float(seconds) < 5
    assert (int(calls) > 10) == goes_on, result.stderr
    assert ("ended" in result.stdout) == (status == 0)


STRICT = PRELUDE + r"""
import logging
logging.basicConfig()
kept = []
control.controlSetFrameRate(200.0)
try:
    with dunvarre.Capture(on_frame=lambda frame: kept.append(frame.array()),
                          stop_on_error=sys.argv[1] == "stop") as capture:
        capture.wait(0.5)
except dunvarre.FrameViewWarning:
    print("raised")
print(len(kept), capture.errors)
"""


@pytest.mark.parametrize("stop", ["stop", "log"])
def test_a_kept_view_under_w_error_is_the_captures_error(control, stop):
    # A warning filter of "error" makes the kept view's warning an exception
    # in the relay: it counts as on_frame's, and stop_on_error stops on it.
    result = subprocess.run([sys.executable, "-W", "error", "-c", STRICT, stop], capture_output=True,
                            text=True, timeout=60, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert "Exception ignored" not in result.stderr, result.stderr
    *said, counts = result.stdout.split("\n")[:-1]
    frames, errors = map(int, counts.split())
    if stop == "stop":
        assert (said, frames, errors) == (["raised"], 1, 1), result.stdout
    else:
        assert said == [] and frames == errors > 1, result.stdout
        assert result.stderr.count("FrameViewWarning: a view of a frame") == 1, result.stderr


NUMPY = PRELUDE + r"""
if sys.argv[1] == "missing":
    sys.modules["numpy"] = None  # an import of numpy now fails
seen = []
capture = dunvarre.Capture(on_frame=lambda frame: seen.append("numpy" in sys.modules))
print("numpy" in sys.modules and sys.modules["numpy"] is not None)
with capture:
    while not seen:
        time.sleep(0.01)
with dunvarre.Capture(queue=1) as pull:
    frame = next(pull.frames(timeout=5))
try:
    frame.array()
except ImportError as error:
    print(error)
"""


@pytest.mark.parametrize("numpy, output", [
    ("installed", "True"),
    ("missing", "False\nFrame.array() needs numpy, which is not installed: install the package with "
                "its numpy extra (pip install 'dunvarre[numpy]'), or Debian's python3-numpy"),
])
def test_numpy_is_imported_before_the_first_frame_or_named_as_missing(control, numpy, output):
    result = run(NUMPY, numpy, timeout=30)
    assert (result.returncode, result.stdout.strip()) == (0, output), result.stderr


def test_python_m_dunvarre_prints_a_live_summary(control):
    result = subprocess.run([sys.executable, "-m", "dunvarre", "--seconds", "1.2"],
                            capture_output=True, text=True, timeout=30, env=os.environ)
    assert result.returncode == 0, result.stderr
    first, *progress, summary = result.stdout.strip().splitlines()
    assert first.startswith("dunvarre 1.") and progress and "640x480, 24 bits" in summary
    missing = subprocess.run([sys.executable, "-m", "dunvarre", "--library", "/nonexistent/lib.so"],
                             capture_output=True, text=True, timeout=30, env=os.environ)
    assert missing.returncode == 1 and "Traceback" not in missing.stderr
    assert "'/nonexistent/lib.so' from the path given" in missing.stderr
