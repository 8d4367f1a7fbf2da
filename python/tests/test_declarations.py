"""The package's cffi declarations against the C header, as the C compiler
reads it: every declaration the package makes is the header's, word for
word once parsed, and no function of the header is missing."""
import os
import pathlib
import shutil
import subprocess

import pytest
from pycparser import c_ast, c_generator, c_parser

from dunvarre import _library

HEADER = pathlib.Path(
    os.environ.get("DUNVARRE_HEADER", pathlib.Path(__file__).resolve().parents[2] / "include" / "dunvarre.h")
)
# The one type the declarations take from <stdint.h>, for a parser that
# reads no headers.
STDINT = "typedef int int32_t;\n"


def preprocessed_header(tmp_path):
    compiler = os.environ.get("CC") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler to preprocess the header ($CC or cc)")
    (tmp_path / "stdint.h").write_text(STDINT)
    return subprocess.run(
        [compiler, "-E", "-P", "-nostdinc", "-I", str(tmp_path), "-D__attribute__(x)=", str(HEADER)],
        check=True, capture_output=True, text=True,
    ).stdout


def parsed(text):
    generator = c_generator.CGenerator()
    return {node.name: (generator.visit(node), isinstance(node.type, c_ast.FuncDecl))
            for node in c_parser.CParser().parse(text).ext}


def test_declarations_are_the_headers(tmp_path):
    header = parsed(preprocessed_header(tmp_path))
    ours = parsed(STDINT + _library.DECLARATIONS)
    assert {name: header.get(name) for name in ours} == ours
    assert {name for name, (_, function) in header.items() if function} == {
        name for name, (_, function) in ours.items() if function
    }


def test_the_package_has_the_headers_version_and_is_typed():
    import importlib.metadata
    import re

    import dunvarre

    parts = dict(re.findall(r"^#define DUNVARRE_VERSION_(MAJOR|MINOR|PATCH) (\d+)$",
                            HEADER.read_text(), re.MULTILINE))
    header_version = f"{parts['MAJOR']}.{parts['MINOR']}.{parts['PATCH']}"
    assert importlib.metadata.version("dunvarre") == dunvarre.__version__ == header_version
    assert (pathlib.Path(dunvarre.__file__).parent / "py.typed").is_file()


def test_every_public_name_has_a_docstring():
    import inspect

    import dunvarre

    undocumented = []
    for name in dunvarre.__all__:
        value = getattr(dunvarre, name)
        if not inspect.isclass(value):
            continue
        members = [(name, value)] + [
            (f"{name}.{member}", attribute) for member, attribute in vars(value).items()
            if not member.startswith("_") and (callable(attribute) or inspect.isdatadescriptor(attribute))
        ]
        undocumented += [label for label, member in members if not inspect.getdoc(member)]
    assert undocumented == []
