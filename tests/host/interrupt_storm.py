#!/usr/bin/env python3
"""A Ctrl-C storm on the Python package: each run is a script that opens,
iterates and closes captures (push and pull, as `with` blocks, each held by
a variable past its block, as a notebook's variable is) for a while,
with an interval timer raising KeyboardInterrupt every 0.2 to 10 ms, at
random, wherever the script is. Once the storm is over the script must find
no capture left open (a new Capture opens, starts and delivers), and then
end cleanly: status 0, no fatal error, no hang.

    interrupt_storm.py LIBRARY CONTROL-LIBRARY PACKAGE-FOLDER [RUNS [SECONDS]]

Run it with an interpreter that has cffi; every run uses that interpreter,
the package from PACKAGE-FOLDER and the library named.
"""
import concurrent.futures
import os
import subprocess
import sys

STORM = r"""
import atexit, os, random, signal, sys, time
from cffi import FFI
import dunvarre

dunvarre._library.load(sys.argv[1])
control = FFI()
control.cdef("int controlSetFrameRate(double framesPerSecond);")
control = control.dlopen(sys.argv[2])
control.controlSetFrameRate(500.0)
seconds = float(sys.argv[3])
quiet_from = time.monotonic() + seconds

def interrupt(signum, frame):
    if time.monotonic() < quiet_from:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0002, 0.010))
        raise KeyboardInterrupt

def one_cycle(turn):
    global capture  # held on, as a notebook's variable holds it past its cell
    if turn % 2:
        with dunvarre.Capture(sys.argv[1], on_frame=lambda frame: frame.length) as capture:
            time.sleep(0.002)
    else:
        with dunvarre.Capture(sys.argv[1], queue=2) as capture:
            for number, frame in enumerate(capture.frames(timeout=1.0)):
                if number == 2:
                    break

signal.signal(signal.SIGALRM, interrupt)
atexit.register(signal.setitimer, signal.ITIMER_REAL, 0)  # a script that fails ends with its own status
signal.setitimer(signal.ITIMER_REAL, 0.001)
interrupted = turn = 0
while time.monotonic() < quiet_from + 0.05:  # the storm, and a little after it
    try:
        while time.monotonic() < quiet_from + 0.05:
            try:
                turn += 1
                one_cycle(turn)
            except KeyboardInterrupt:
                interrupted += 1
    except KeyboardInterrupt:  # one that landed outside the inner try
        interrupted += 1
signal.setitimer(signal.ITIMER_REAL, 0)
try:
    with dunvarre.Capture(sys.argv[1], queue=1) as capture:
        next(capture.frames(timeout=5))
except RuntimeError as error:
    print("left open:", error)
    sys.exit(3)
print("cycles", turn, "interrupted", interrupted)
"""


def run(library, control, package, seconds):
    environment = dict(os.environ, PYTHONPATH=package)
    try:
        result = subprocess.run([sys.executable, "-c", STORM, library, control, seconds],
                                capture_output=True, text=True, timeout=60, env=environment)
    except subprocess.TimeoutExpired:
        return "hang", ""
    fatal = "Fatal Python error" in result.stderr or "FATAL" in result.stderr
    if result.returncode == 3:
        return "left open", result.stdout
    if result.returncode < 0 or fatal:
        return "crash", f"status {result.returncode}\n{result.stderr[-2000:]}"
    if result.returncode != 0 or "cycles" not in result.stdout:
        return "failed", f"status {result.returncode}\n{result.stderr[-2000:]}"
    return "clean", result.stdout


def main(library, control, package, runs="20", seconds="1.0"):
    outcomes = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for outcome, detail in pool.map(lambda _: run(library, control, package, seconds), range(int(runs))):
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if outcome != "clean":
                print(f"{outcome}: {detail.strip()}\n")
    print("interrupt_storm:", ", ".join(f"{count} {outcome}" for outcome, count in sorted(outcomes.items())),
          f"of {runs} runs")
    return 0 if outcomes.get("clean", 0) == int(runs) else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
