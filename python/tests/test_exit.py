"""Scripts that end, raise or exit while capture runs, never closing their
capture: the package closes it at interpreter exit, and the process ends
with the script's own status. Each case runs several times, since a fault
on the way out shows in some runs only."""
import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import os, sys, time
from cffi import FFI
import dunvarre

mode, ending, rate = sys.argv[1:]
dunvarre._library.load()  # first, so that the control binds to the service it loaded
control = FFI()
control.cdef("int controlSetFrameRate(double framesPerSecond);")
control.dlopen(os.environ["DUNVARRE_SERVICE_CONTROL"]).controlSetFrameRate(float(rate))

capture = dunvarre.Capture(on_frame=(lambda frame: frame.array().sum()) if mode == "push" else None)
capture.start()
time.sleep(0.2)
if ending == "raise":
    raise RuntimeError("raised mid-capture")
if ending == "exit":
    sys.exit(5)
"""

CASES = [
    # mode, ending, frames per second (0: unpaced), exit status
    ("push", "end", 30, 0),
    ("push", "end", 0, 0),
    ("pull", "end", 0, 0),
    ("push", "raise", 0, 1),
    ("pull", "exit", 30, 5),
]


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("mode, ending, rate, status", CASES)
def test_script_leaving_mid_capture_ends_with_its_own_status(control, mode, ending, rate, status, run):
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT, mode, ending, str(rate)],
        capture_output=True, text=True, timeout=60, env=os.environ,
    )
    assert (result.returncode, "FATAL" in result.stderr) == (status, False), result.stderr
    assert ("RuntimeError: raised mid-capture" in result.stderr) == (ending == "raise")
