"""Damaged assemblies beside the library: the host goes on, and nothing but
the host prints.

    damaged_assemblies.py --probe <dunvarre-init-probe> --library <the built library>
                          --built <folder of the built assemblies> --work <scratch folder>
                          --status <exit status> --service-cases <count> [--random-run <number>]
                          [--windows] [-- <emulator command>...]

Each case runs dunvarre-init-probe against a copy of the library with the
two assemblies beside it, one of them changed:

- the bridge, changed in any way (six bytes of its metadata tables, one bit,
  one byte more): refused before any runtime starts (mode unavailable, which
  checks that the process is as it was);
- Oskelin.dll with its structure broken (a reference past its heap or
  table, tables past their stream, a stream past the metadata, a table
  ECMA-335 does not have, an instruction that does not exist): refused
  before any runtime starts;
- Oskelin.dll with a name misspelt, which its structure does not show: the
  runtime runs and cannot resolve it, and prints nothing (mode either; on
  Mono, whose log the library takes);
- Oskelin.dll with random bytes changed in its headers (the same bytes for
  the same --random-run, so that a failing case can be made again): init
  returns 1 or 0, and the host goes on (mode either). docs/services.md says what the runtime can still do
  with damage the library does not judge.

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
    tables, the blobs, and the first method's body."""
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
    found = {}
    for _ in range(streams):
        offset, size = struct.unpack_from("<2I", image, header)
        name = image[header + 8:image.index(b"\0", header + 8)]
        header += 8 + (len(name) + 4) // 4 * 4
        found[name] = range(metadata + offset, metadata + offset + size)
    tables = found[b"#~"].start
    heap_sizes = image[tables + 6]
    valid = struct.unpack_from("<Q", image, tables + 8)[0]
    present = [table for table in range(64) if valid >> table & 1]
    counts = dict(zip(present, struct.unpack_from("<%dI" % len(present), image, tables + 24)))
    rows = tables + 24 + 4 * len(present)
    # The first method's body: past the tables before MethodDef (0x06),
    # whose rows, with 2-byte heap and row indices (a small assembly), are
    # 10, 6, 14, 2, 6 and 2 bytes wide.
    if heap_sizes != 0 or max(counts.values()) >= 1 << 11:
        raise ValueError("an assembly too large for this layout")
    widths = {0x00: 10, 0x01: 6, 0x02: 14, 0x03: 2, 0x04: 6, 0x05: 2}
    method = rows + sum(counts.get(table, 0) * width for table, width in widths.items())
    body = next(at(rva) for rva in (struct.unpack_from("<I", image, method + 14 * index)[0]
                                    for index in range(counts[0x06])) if rva)
    return {"sections": min(raw for *_, raw in headers), "cli": cli, "metadata": metadata,
            "first_stream": first_stream, "tables": tables, "rows": rows,
            "blobs": found[b"#Blob"], "body": body}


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
        # A method's first instruction one that does not exist.
        ("service.unknown-opcode", changed(image, parts["body"] + code_start(image, parts["body"]),
                                            b"\xa6")),
    ]


def code_start(image, body):
    """Where a method body's code starts: after a tiny header's byte, or a
    fat header's twelve."""
    return 1 if image[body] & 0x3 == 0x2 else 12


def runnable_service_cases(image):
    """Damage the structure does not show, which the runtime meets and warns
    of: it must not print."""
    name = b"AssemblyTitleAttribute\0"
    at = image.find(name)
    if at < 0:
        raise ValueError("Oskelin.dll names no AssemblyTitleAttribute")
    return [
        # A type the assembly's attribute names, misspelt: the runtime cannot
        # resolve it when it reads the assembly's attributes.
        ("service.attribute-type-misspelt", changed(image, at + len(name) - 2, b"f")),
    ]


def random_service_cases(image, count, run):
    """Random bytes (1, 2, 6 or 16) changed in the headers: the PE headers,
    the CLI header, the metadata root, the stream headers and the tables'
    header."""
    parts = layout(image)
    checked = [range(0, parts["sections"]), range(parts["cli"], parts["cli"] + 72),
               range(parts["metadata"], parts["first_stream"] + 64), range(parts["tables"], parts["rows"])]
    offsets = [offset for part in checked for offset in part]
    rng = random.Random(run)
    for number in range(count):
        content = bytearray(image)
        chosen = sorted(rng.choice(offsets) for _ in range(rng.choice([1, 2, 6, 16])))
        for offset in chosen:
            content[offset] = rng.randrange(256)
        yield ("service.random-%d (random run %d, offsets %s)" % (number, run, chosen), content)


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
    parser.add_argument("--random-run", type=int, default=1)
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
    # Only the Mono build hands the runtime's log to the library: Wine's
    # runtime prints such warnings itself, where the .NET Framework has none.
    for name, content in [] if arguments.windows else runnable_service_cases(read(SERVICE)):
        failures.append(run_case(arguments, name, SERVICE, content, "either"))
    for name, content in random_service_cases(read(SERVICE), arguments.service_cases, arguments.random_run):
        failures.append(run_case(arguments, name, SERVICE, content, "either"))
    cases = len(failures)
    failures = [failure for failure in failures if failure]
    for failure in failures:
        print("FAILED " + failure)
    print("damaged assemblies: %d cases, %d failed" % (cases, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
