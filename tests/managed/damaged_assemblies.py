"""Damaged assemblies beside the library: the host goes on, and nothing but
the host prints.

    damaged_assemblies.py --probe <dunvarre-init-probe> --library <the built library>
                          --built <folder of the built assemblies> --work <scratch folder>
                          --status <exit status> --service-cases <count> [--seed <seed>]
                          [--windows] [-- <emulator command>...]

Each case runs dunvarre-init-probe against a copy of the library with the
two assemblies beside it, one of them changed:

- the bridge, changed in any way (six bytes of its metadata tables, one bit,
  one byte more): refused before any runtime starts (mode unavailable, which
  checks that the process is as it was);
- Oskelin.dll with random bytes changed in its structure (headers, metadata
  root, streams, tables; seeded, so that a failing case can be made again):
  init returns 1 or 0, and the host goes on (mode either). The code and the
  heaps' contents are the runtime's to judge (docs/services.md says what it
  does with them).

A case fails when the probe does not end with its status (an abort, a crash)
or anything but the probe prints. --windows: the probe gets Windows paths
(Wine's drive Z: is the root) and only its standard output is read, since
the emulator writes to the error stream.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys

BRIDGE = "Dunvarre.Bridge.dll"
SERVICE = "Oskelin.dll"


def layout(image):
    """Where the parts of an assembly lie (ECMA-335 II.24-25), as file
    offsets: the first section's data, the CLI header, the metadata root,
    its first stream header, the stream "#~" and the first row of its
    tables."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    directories = optional + (96 if struct.unpack_from("<H", image, optional)[0] == 0x10B else 112)
    table = optional + optional_size
    headers = [struct.unpack_from("<4I", image, table + 40 * index + 8) for index in range(sections)]

    def at(rva):
        for _virtual_size, virtual, raw_size, raw in headers:
            if virtual <= rva < virtual + raw_size:
                return raw + rva - virtual
        raise ValueError("no section holds RVA %#x" % rva)

    cli = at(struct.unpack_from("<I", image, directories + 14 * 8)[0])
    metadata = at(struct.unpack_from("<I", image, cli + 8)[0])
    version_length = struct.unpack_from("<I", image, metadata + 12)[0]
    first_stream = metadata + 16 + version_length + 4
    streams = struct.unpack_from("<H", image, first_stream - 2)[0]
    header = first_stream
    for _ in range(streams):
        offset = struct.unpack_from("<I", image, header)[0]
        name = image[header + 8:image.index(b"\0", header + 8)]
        header += 8 + (len(name) + 4) // 4 * 4
        if name == b"#~":
            tables = metadata + offset
            valid = struct.unpack_from("<Q", image, tables + 8)[0]
            return {"sections": min(raw for *_, raw in headers), "cli": cli, "metadata": metadata,
                    "first_stream": first_stream, "tables": tables,
                    "rows": tables + 24 + 4 * bin(valid).count("1")}
    raise ValueError("no stream #~")


def changed(image, offset, new):
    content = bytearray(image)
    content[offset:offset + len(new)] = new
    return content


def bridge_cases(image):
    rows = layout(image)["rows"]
    bit = bytearray(image)
    bit[-1] ^= 1
    return [
        ("bridge.six-table-bytes", changed(image, rows, b"\xff" * 6)),
        ("bridge.last-bit", bit),
        ("bridge.one-byte-more", image + b"\0"),
    ]


def refused_service_cases(image):
    """Structure the library judges, broken as a runtime would trust it."""
    parts = layout(image)
    return [
        # The module's name (its first row's second cell) past the strings heap.
        ("service.name-past-strings-heap", changed(image, parts["rows"] + 2, b"\xff\xff")),
        # The module table of 2**20 rows: the tables run past their stream.
        ("service.rows-past-stream", changed(image, parts["tables"] + 24, struct.pack("<I", 1 << 20))),
        # The first stream reaching past the metadata.
        ("service.stream-past-metadata", changed(image, parts["first_stream"] + 4, b"\xff\xff\xff\x7f")),
        # A table ECMA-335 does not have.
        ("service.unknown-table", changed(image, parts["tables"] + 15, b"\x80")),
    ]


def random_service_cases(image, count, seed):
    """Random bytes changed in the headers: the PE headers, the CLI header,
    the metadata root, the stream headers and the tables' header."""
    parts = layout(image)
    checked = [range(0, parts["sections"]), range(parts["cli"], parts["cli"] + 72),
               range(parts["metadata"], parts["first_stream"] + 64), range(parts["tables"], parts["rows"])]
    offsets = [offset for part in checked for offset in part]
    rng = random.Random(seed)
    for number in range(count):
        content = bytearray(image)
        chosen = sorted(rng.choice(offsets) for _ in range(rng.choice([1, 2, 6])))
        for offset in chosen:
            content[offset] = rng.randrange(256)
        yield ("service.random-%d (seed %d, offsets %s)" % (number, seed, chosen), content)


def native_path(path, windows):
    return "Z:" + path.replace("/", "\\") if windows else path


def run_case(arguments, name, replaced, content, mode):
    work = os.path.join(arguments.work, "case")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    library = os.path.join(work, os.path.basename(arguments.library))
    shutil.copyfile(arguments.library, library)
    for assembly in (BRIDGE, SERVICE):
        shutil.copyfile(os.path.join(arguments.built, assembly), os.path.join(work, assembly))
    with open(os.path.join(work, replaced), "wb") as out:
        out.write(content)
    command = arguments.emulator + [arguments.probe, mode, native_path(library, arguments.windows),
                                    str(arguments.status)]
    environment = dict(os.environ, MONO_DEBUG="no-gdb-backtrace")
    done = subprocess.run(command, cwd=work, env=environment, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    printed = done.stdout if arguments.windows else done.stdout + done.stderr
    lines = printed.decode(errors="replace").splitlines()
    others = [line for line in lines if not line.startswith("probe: ")]
    outcome = next((line for line in reversed(lines) if line.startswith("probe: init returned")), "")
    if done.returncode != arguments.status or others:
        return "%s: status %d, printed %r" % (name, done.returncode, (others or lines)[:3])
    print("%s: %s" % (name, outcome[len("probe: "):]))
    return None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--probe", "--library", "--built", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--service-cases", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("emulator", nargs="*")
    arguments = parser.parse_args()

    def read(name):
        with open(os.path.join(arguments.built, name), "rb") as file:
            return file.read()

    failures = []
    for name, content in bridge_cases(read(BRIDGE)):
        failures.append(run_case(arguments, name, BRIDGE, content, "unavailable"))
    for name, content in refused_service_cases(read(SERVICE)):
        failures.append(run_case(arguments, name, SERVICE, content, "unavailable"))
    for name, content in random_service_cases(read(SERVICE), arguments.service_cases, arguments.seed):
        failures.append(run_case(arguments, name, SERVICE, content, "either"))
    cases = len(failures)
    failures = [failure for failure in failures if failure]
    for failure in failures:
        print("FAILED " + failure)
    print("damaged assemblies: %d cases, %d failed" % (cases, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
