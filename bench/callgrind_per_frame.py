#!/usr/bin/env python3
"""Instructions per frame on the frame path, counted by callgrind.

    bench/callgrind_per_frame.py build/native/bin/dunvarre-bench

Runs BM_DirectCall and BM_Relay under valgrind --tool=callgrind and prints,
for each function of the path, the instructions executed per call: its own
(self) and with everything it calls (inclusive). Instruction counts do not
depend on the machine's load, so they back up the timings.
"""
import re
import subprocess
import sys
import tempfile

FUNCTIONS = ["standinDeliver", "vantel::control::deliverFrame", "processFrame", "hostCallback"]


def main():
    bench = sys.argv[1]
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name, bench,
                        "--benchmark_filter=BM_DirectCall|BM_Relay", "--benchmark_min_time=0.05"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tree = subprocess.run(["callgrind_annotate", "--tree=calling", "--threshold=100", out.name],
                              check=True, capture_output=True, text=True).stdout
    # "  5,166,570 (25.77%)  >   file:function (344,438x) [object]": inclusive
    # cost and number of calls of a callee, one line per caller.
    call = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+>\s+\S+?:(.+?)(?:\(char\*.*?\))? \(([\d,]+)x\)")
    # "  876,705 ( 4.37%)  *  file:function": self cost of a function.
    own = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\*\s+\S+?:(.+?)(?:\(char\*.*?\))?(?: \[.*\])?$")
    inclusive, calls, self_cost = {}, {}, {}
    number = lambda text: int(text.replace(",", ""))
    for line in tree.splitlines():
        if m := call.match(line):
            inclusive[m[2]] = inclusive.get(m[2], 0) + number(m[1])
            calls[m[2]] = calls.get(m[2], 0) + number(m[3])
        elif m := own.match(line):
            self_cost[m[2]] = self_cost.get(m[2], 0) + number(m[1])
    print(f"{'function':32} {'calls':>10} {'self/call':>10} {'inclusive/call':>15}")
    for name in FUNCTIONS:
        if calls.get(name):
            n = calls[name]
            print(f"{name:32} {n:>10} {self_cost.get(name, 0) / n:>10.1f} {inclusive[name] / n:>15.1f}")


if __name__ == "__main__":
    main()
