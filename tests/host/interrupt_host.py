#!/usr/bin/env python3
"""Runs a host that captures until Ctrl-C, interrupts it once frames flow,
and checks that it stopped cleanly: exit status 0 and a summary that counts
frames.

    interrupt_host.py HOST-COMMAND...
"""
import re
import signal
import subprocess
import sys
import time


def main(command):
    host = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        started = host.stdout.readline()
        if "capturing" not in started:
            raise AssertionError(f"host did not report capturing: {started!r}")
        time.sleep(0.5)
        host.send_signal(signal.SIGINT)
        rest, _ = host.communicate(timeout=10)
    finally:
        if host.poll() is None:
            host.kill()
    print(started + rest, end="")
    if host.returncode != 0:
        raise AssertionError(f"host exited with {host.returncode} after Ctrl-C")
    summary = re.search(r"(\d+) frames", rest)
    if not summary or int(summary.group(1)) == 0:
        raise AssertionError("no summary with frames after Ctrl-C")


if __name__ == "__main__":
    main(sys.argv[1:])
