#!/usr/bin/env python3
"""Checks the C and Python snippets of the given Markdown files (README.md,
docs/*.md), so that a change to the library cannot leave them false.

    check_doc_snippets.py --cc CC --include DIR --library FILE --work-dir DIR
                          [--python-path DIR] FILE.md...

A fenced block of language `c` or `python` is a whole program unless the line
just before its opening fence says otherwise:

    <!-- snippet: fragment -->
        part of a larger program. C: its `#` and `static` lines at file scope
        (after `#include <dunvarre.h>` unless it includes the header itself),
        the rest as the body of a function; compiled, not linked, with
        errors and undeclared functions failing it. Python: compiled, and
        its imports found; names it does not define may come from the
        program around it.
    <!-- snippet: fragment; given: int socket_fd; -->
        the same, with the C declarations after `given:` put at file scope:
        what the program around the fragment declares.
    <!-- snippet: unchecked: <why> -->
        not checked here (a Windows-only snippet, say).

A whole C program is compiled with warnings as errors, linked to the library
and run; it must exit with status 0. A whole Python program is compiled, its
imports are found (not run: they need no module to be executed), and every
name it uses is defined in it or built in. Other languages are not checked.
"""
import argparse
import ast
import builtins
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\s*$")
DIRECTIVE = re.compile(r"^<!-- snippet: (.*) -->$")
CHECKED = {"c", "python"}


class Snippet:
    def __init__(self, path, line, language, text, directive):
        self.path, self.line, self.language, self.text = path, line, language, text
        self.kind, self.given, self.why = "whole", "", ""
        if directive is None:
            return
        if directive.startswith("unchecked:"):
            self.kind, self.why = "unchecked", directive[len("unchecked:"):].strip()
        elif directive == "fragment":
            self.kind = "fragment"
        elif directive.startswith("fragment; given:"):
            self.kind, self.given = "fragment", directive[len("fragment; given:"):].strip()
        else:
            raise ValueError(f"{self.where}: unknown snippet directive '{directive}'")

    @property
    def where(self):
        return f"{self.path}:{self.line}"


def snippets(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    found, index = [], 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        start = index
        index += 1
        while index < len(lines) and lines[index] != "```":
            index += 1
        if index == len(lines):
            raise ValueError(f"{path}:{start + 1}: code block never closed")
        directive = DIRECTIVE.match(lines[start - 1]) if start > 0 else None
        text = "\n".join(lines[start + 1:index]) + "\n"
        found.append(Snippet(path, start + 1, opening.group(1), text,
                             directive.group(1) if directive else None))
        index += 1
    return found


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    return result.returncode, result.stdout + result.stderr


def check_c(snippet, arguments, number):
    work = pathlib.Path(arguments.work_dir)
    source = work / f"snippet{number}.c"
    flags = ["-I", arguments.include, "-Wall", "-Wextra"]
    if snippet.kind == "fragment":
        lines = snippet.text.splitlines()
        outside = [line for line in lines if line.startswith(("#", "static"))]
        if "#include <dunvarre.h>" not in outside:
            outside.insert(0, "#include <dunvarre.h>")
        inside = [line for line in lines if not line.startswith(("#", "static"))]
        source.write_text("\n".join(outside) + "\n" + snippet.given + "\n\nint snippet(void)\n{\n" +
                          "\n".join(inside) + "\n    return 0;\n}\n")
        status, output = run([arguments.cc, *flags, "-Werror=implicit-function-declaration",
                              "-c", str(source), "-o", str(source.with_suffix(".o"))])
        return [] if status == 0 else [f"does not compile as a fragment ({source}):\n{output}"]
    if not re.search(r"\bmain\s*\(", snippet.text):
        return ["a whole C program without main(): mark it <!-- snippet: fragment -->"]
    source.write_text(snippet.text)
    program = source.with_suffix("")
    library = pathlib.Path(arguments.library)
    status, output = run([arguments.cc, *flags, "-Werror", str(source), str(library),
                          f"-Wl,-rpath,{library.parent}", "-o", str(program)])
    if status != 0:
        return [f"does not compile and link ({source}):\n{output}"]
    try:
        status, output = run([str(program)], timeout=60)
    except subprocess.TimeoutExpired:
        return [f"{program} did not end within 60 s"]
    return [] if status == 0 else [f"{program} ended with status {status}:\n{output}"]


def imported_modules(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            yield node.module


def undefined_names(tree):
    bound = set(dir(builtins))
    used = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            if isinstance(node.ctx, ast.Load):
                used.append(node)
            else:
                bound.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            bound.add(node.name)
    return sorted({node.id for node in used if node.id not in bound})


def check_python(snippet):
    try:
        tree = ast.parse(snippet.text, filename=snippet.where)
        compile(tree, snippet.where, "exec")
    except SyntaxError as error:
        return [f"not valid Python: {error}"]
    faults = [f"imports {name}, which this interpreter cannot find"
              for name in imported_modules(tree)
              if importlib.util.find_spec(name.split(".")[0]) is None]
    if snippet.kind == "whole":
        faults += [f"uses {name}, which it neither defines nor imports"
                   for name in undefined_names(tree)]
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--python-path", action="append", default=[])
    parser.add_argument("files", nargs="+", type=pathlib.Path)
    arguments = parser.parse_args()
    sys.path[:0] = arguments.python_path
    os.makedirs(arguments.work_dir, exist_ok=True)

    failures, checked = 0, 0
    for path in arguments.files:
        for snippet in snippets(path):
            if snippet.language not in CHECKED:
                continue
            checked += 1
            if snippet.kind == "unchecked":
                print(f"{snippet.where}: {snippet.language}, not checked here: {snippet.why}")
                continue
            if snippet.language == "c":
                faults = check_c(snippet, arguments, checked)
            else:
                faults = check_python(snippet)
            verdict = "fails" if faults else "good"
            print(f"{snippet.where}: {snippet.language} {snippet.kind}: {verdict}")
            for fault in faults:
                print(f"  {fault}")
            failures += bool(faults)
    print(f"{checked} C and Python snippets, {failures} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
