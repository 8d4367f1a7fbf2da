#!/usr/bin/env python3
"""Instructions per frame on the frame path, counted by callgrind.

    bench/callgrind_per_frame.py build/native/bin/dunvarre-bench

Runs BM_DirectCall and BM_Relay under valgrind --tool=callgrind and prints,
for each function of the path, the instructions executed per call: its own
(self) and with everything it calls (inclusive). Then runs one size of
BM_EndToEnd and prints where the native service's capture thread spends its
instructions per frame received: its own loop, picking the frame, and the
relay with the host's callback. Instruction counts do not depend on the
machine's load, so they back up the timings. Fails, naming it, when a
function it counts is not in the profile.
"""
import re
import subprocess
import sys
import tempfile

FUNCTIONS = ["standinDeliver", "vantel::control::deliverFrame", "processFrame", "hostCallback"]
# The native service's capture loop, whatever its parameters, and what it
# calls to pick a frame: the emulator's pattern (around the test pattern's
# own), or the test pattern alone.
CAPTURE_LOOP = "vantel::(anonymous namespace)::Service::capture("
FRAME_CHOICES = ["vantel::emulator::(anonymous namespace)::Bars::frame(unsigned long)",
                 "vantel::TestPattern::frame(unsigned long)"]

# "  5,166,570 (25.77%)  >   file:function (344,438x) [object]": inclusive
# cost and number of calls of a callee, one line per caller.
CALL = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+>\s+\S+?:(.+?)(?:\(char\*.*?\))? \(([\d,]+)x\)")
# "  876,705 ( 4.37%)  *  file:function": self cost of a function (one line
# per source file its code comes from, inlined headers included).
OWN = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\*\s+\S+?:(.+?)(?:\(char\*.*?\))?(?: \[.*\])?$")


def costs(bench, benchmark_filter):
    """Inclusive cost, calls and self cost per function, for one run."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name, bench,
                        "--benchmark_filter=" + benchmark_filter, "--benchmark_min_time=0.05"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tree = subprocess.run(["callgrind_annotate", "--tree=calling", "--threshold=100", out.name],
                              check=True, capture_output=True, text=True).stdout
    inclusive, calls, self_cost = {}, {}, {}
    number = lambda text: int(text.replace(",", ""))
    for line in tree.splitlines():
        if m := CALL.match(line):
            inclusive[m[2]] = inclusive.get(m[2], 0) + number(m[1])
            calls[m[2]] = calls.get(m[2], 0) + number(m[3])
        elif m := OWN.match(line):
            self_cost[m[2]] = self_cost.get(m[2], 0) + number(m[1])
    return inclusive, calls, self_cost


def missing(what):
    """A count that finds nothing to measure is a failure, not an empty table."""
    sys.exit(f"callgrind_per_frame: {what} not found in the profile: the benchmark or the "
             "function names have changed")


def main():
    bench = sys.argv[1]
    inclusive, calls, self_cost = costs(bench, "BM_DirectCall|BM_Relay")
    print(f"{'function':32} {'calls':>10} {'self/call':>10} {'inclusive/call':>15}")
    for name in FUNCTIONS:
        if not calls.get(name):
            missing(name)
        n = calls[name]
        print(f"{name:32} {n:>10} {self_cost.get(name, 0) / n:>10.1f} {inclusive[name] / n:>15.1f}")

    inclusive, calls, self_cost = costs(bench, "BM_EndToEnd/width:640/height:480")
    frames = calls.get("processFrame")
    loop = next((name for name in inclusive if name.startswith(CAPTURE_LOOP)), None)
    choice = next((name for name in FRAME_CHOICES if name in inclusive), None)
    if not frames:
        missing("BM_EndToEnd's processFrame")
    if loop is None:
        missing(CAPTURE_LOOP + "...)")
    if choice is None:
        missing(" or ".join(FRAME_CHOICES))
    relay_and_host = inclusive["processFrame"] / frames
    frame_choice = inclusive[choice] / frames
    whole = inclusive[loop] / frames
    print(f"\nBM_EndToEnd 640x480, the capture thread per frame ({frames} frames):")
    print(f"{'the service loop of its own':32} {whole - relay_and_host - frame_choice:>10.1f}")
    print(f"{'the service picking the frame':32} {frame_choice:>10.1f}")
    print(f"{'the relay and the host callback':32} {relay_and_host:>10.1f}")
    print(f"{'all':32} {whole:>10.1f}")


if __name__ == "__main__":
    main()
