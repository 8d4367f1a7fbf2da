#!/usr/bin/env python3
"""Runs leaving_host.py in every combination of binding (ctypes, cffi),
pacing (30 frames per second, unpaced), ending (end, raise) and leaving
(stop-at-exit, leave), each many times, since a host that aborts at exit may
do so only in some runs.

    leave_mid_capture.py LIBRARY CONTROL-LIBRARY [RUNS]

A host that stops capture at exit, as the docs ask, must end with the
script's own status (0 or 1) in every run, and print no fatal error.

A host that leaves capture running is checked for what the library
controls. The interpreter ends the capture thread inside the callback, and
that forced unwind must pass the library and the service: a catch-all that
swallows it aborts the process with "FATAL: exception not rethrown", which
fails the run, as does any status other than the script's own or a signal.
A signal alone does not: CPython 3.11 lets a thread that has no thread
state enter through PyGILState_Ensure, which creates one with
PyThreadState_New before it looks whether the interpreter is finalising,
and once Py_FinalizeEx has torn down the thread-state key and the
interpreter's pointer (_PyGILState_Fini) that crashes in the interpreter
(SIGSEGV in PyThreadState_New, or the abort "Couldn't create autoTSSkey
mapping"): 1 run in 200 to 400 under heavy load here, for any library. A
library fault on that path shows in most runs, so at least half the runs of
each such case must end with their own status.

Run it with an interpreter that has cffi (Debian's python3-cffi); every case
runs in that interpreter.
"""
import concurrent.futures
import itertools
import pathlib
import subprocess
import sys

HOST = pathlib.Path(__file__).with_name("leaving_host.py")
EXPECTED_STATUS = {"end": 0, "raise": 1}
# What the C++ runtime prints when a handler swallowed a forced unwind, and
# when an exception escaped a thread.
UNWIND_FAULTS = ("exception not rethrown", "terminate called")


def run(case, library, control_library):
    ffi, rate, ending, leaving = case
    result = subprocess.run(
        [sys.executable, str(HOST), library, control_library, ffi, str(rate), ending, leaving],
        capture_output=True, text=True, timeout=60)
    own_status = result.returncode == EXPECTED_STATUS[ending]
    stopped = leaving == "stop-at-exit"
    fault = None
    if any(message in result.stderr for message in UNWIND_FAULTS):
        fault = "the capture thread's forced unwind was not let through"
    elif not own_status and (stopped or result.returncode >= 0):
        fault = f"exit status {result.returncode}, expected {EXPECTED_STATUS[ending]}"
    elif stopped and ("FATAL" in result.stderr or "Fatal Python error" in result.stderr):
        fault = "a fatal error was printed"
    return case, own_status, fault, result.stderr.strip()


def main(library, control_library, runs="10"):
    cases = list(itertools.product(("ctypes", "cffi"), (30, 0), ("end", "raise"),
                                   ("stop-at-exit", "leave")))
    faults = 0
    own = dict.fromkeys(cases, 0)
    signalled = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs_of = [pool.submit(run, case, library, control_library)
                   for case in cases for _ in range(int(runs))]
        for outcome in runs_of:
            case, own_status, fault, stderr = outcome.result()
            own[case] += own_status
            signalled += not own_status and not fault
            if fault:
                faults += 1
                print(f"{'/'.join(map(str, case))}: {fault}\n{stderr}\n")
    for case, count in own.items():
        if case[3] == "leave" and count < int(runs) / 2:
            faults += 1
            print(f"{'/'.join(map(str, case))}: only {count} of {runs} runs ended with their own status")
    total = len(cases) * int(runs)
    print(f"leave_mid_capture: {sum(own.values())} of {total} runs ended with their own status, "
          f"{signalled} by a signal while leaving capture running (not the library's), "
          f"{faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
