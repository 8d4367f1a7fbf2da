#!/usr/bin/env python3
"""Runs leaving_host.py in every combination of binding (ctypes, cffi),
pacing (30 frames per second, unpaced) and ending (end, raise), each many
times, since a host that aborts at exit may do so only in some runs. Fails
on any run that does not end with the script's own status (0 or 1), that
ends by a signal, or that prints a fatal error.

    leave_mid_capture.py LIBRARY CONTROL-LIBRARY [RUNS]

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


def run(case, library, control_library):
    ffi, rate, ending = case
    result = subprocess.run(
        [sys.executable, str(HOST), library, control_library, ffi, str(rate), ending],
        capture_output=True, text=True, timeout=60)
    fault = None
    if result.returncode != EXPECTED_STATUS[ending]:
        fault = f"exit status {result.returncode}, expected {EXPECTED_STATUS[ending]}"
    elif "FATAL" in result.stderr:
        fault = "a fatal error was printed"
    return case, fault, result.stderr.strip()


def main(library, control_library, runs="10"):
    cases = list(itertools.product(("ctypes", "cffi"), (30, 0), ("end", "raise")))
    faults = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs_of = [pool.submit(run, case, library, control_library)
                   for case in cases for _ in range(int(runs))]
        for outcome in runs_of:
            case, fault, stderr = outcome.result()
            if fault:
                faults += 1
                print(f"{'/'.join(map(str, case))}: {fault}\n{stderr}\n")
    total = len(cases) * int(runs)
    print(f"leave_mid_capture: {total - faults} of {total} runs ended with their own status")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
