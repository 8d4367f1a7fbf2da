"""The library's C declarations for cffi, and loading the library.

DECLARATIONS is the one description of the C interface this package uses;
cffi reads plain declarations only (no preprocessor lines, no calling
convention macros), so they are written out here, and a test holds them
against include/dunvarre.h.
"""
import ctypes
import os
import re
import sys
import threading
from typing import Any, Dict, List, Optional, Union

from cffi import FFI

DECLARATIONS = """
typedef void (*FrameArrivedCallback)(char *data, int32_t length,
                                     int32_t width, int32_t height, int32_t bits);
int32_t init(void);
void setFrameArrivedCallback(FrameArrivedCallback callback);
void startCapture(void);
void stopCapture(void);
void shutdown(void);
"""
# The functions a library must have to be this one: every function declared
# above, so a new entry point is declared once.
FUNCTIONS = tuple(re.findall(r"^\w[\w\s*]*?\b(\w+)\((?!\*)", DECLARATIONS, re.MULTILINE))

ENVIRONMENT_VARIABLE = "DUNVARRE_LIBRARY"
LIBRARY_NAME = "Dunvarre.dll" if sys.platform == "win32" else "libDunvarre.so.1"

ffi = FFI()
ffi.cdef(DECLARATIONS)
# Every type the package names, parsed here once: cffi parses a type given by
# name at its first use, and an interrupt in that parse corrupts the parser
# for the rest of the process.
CALLBACK_TYPE = ffi.typeof("FrameArrivedCallback")
HANDLE_TYPE = ffi.typeof("void *")

# A loaded library: cffi's object with the five functions as attributes.
Library = Any
# What library= takes: a path, as a string or a path-like object.
LibraryPath = Union[str, "os.PathLike[str]"]


def _memcpy() -> Any:
    """The C library's memcpy, which cffi calls with the interpreter lock
    released; None where the C library cannot be opened by name (Windows)."""
    libc = FFI()
    libc.cdef("void *memcpy(void *destination, const void *source, size_t length);")
    try:
        return libc.dlopen(None).memcpy  # type: ignore[arg-type, attr-defined]
    except (OSError, TypeError, AttributeError):
        return None


_copy = _memcpy()


def copy_without_the_lock(destination: bytearray, source: Any, length: int) -> None:
    """Copies `length` bytes from the pointer `source` into `destination`, with
    the interpreter lock released where the C library's memcpy is at hand."""
    if _copy is not None:
        _copy(ffi.from_buffer(destination), source, length)
    else:
        ffi.memmove(destination, source, length)


# cffi keeps every library it has opened for the life of the process, so each
# path is opened once and its handle shared by every capture.
_loaded: Dict[str, Library] = {}
_loaded_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """The Dunvarre library could not be loaded; the message names what was tried."""


class NotDunvarreError(LibraryNotFoundError):
    """The file loaded but is not the Dunvarre library: the message names the
    file and the functions it lacks."""


def load(library: Optional[LibraryPath] = None) -> Library:
    """Loads the library: `library` when given, else $DUNVARRE_LIBRARY, else
    the loader's search for the installed name. A path loaded before is not
    opened again.

    Functions are looked up on the library's own handle, so `shutdown` is the
    capture service's and never the C library's socket shutdown.
    """
    if library is not None:
        path, origin = os.fspath(library), "the path given"
    elif os.environ.get(ENVIRONMENT_VARIABLE):
        path, origin = os.environ[ENVIRONMENT_VARIABLE], "$" + ENVIRONMENT_VARIABLE
    else:
        path, origin = LIBRARY_NAME, (
            "the loader's search (LD_LIBRARY_PATH, the system library directories); "
            "pass library=PATH or set $" + ENVIRONMENT_VARIABLE + " to name the file"
        )
    with _loaded_lock:
        lib = _loaded.get(path)
        if lib is None:
            lib = _loaded[path] = _checked(_opened(path, origin), path, origin)
    return lib


def _opened(path: str, origin: str) -> Library:
    """Opens `path` with the loader alone and gives cffi the handle: cffi's
    own dlopen, on failure, asks ctypes.util.find_library, which runs gcc,
    ld and objdump as PATH (or the current directory) finds them."""
    try:
        handle = ctypes.CDLL(path)._handle
    except OSError as error:
        raise LibraryNotFoundError(
            f"cannot load the Dunvarre library: tried {path!r} from {origin}: {error}"
        ) from None
    return ffi.dlopen(ffi.cast(HANDLE_TYPE, handle))  # type: ignore[arg-type]


def _checked(lib: Library, path: str, origin: str) -> Library:
    missing: List[str] = []
    for name in FUNCTIONS:
        try:
            getattr(lib, name)
        except AttributeError:
            missing.append(name)
    if missing:
        raise NotDunvarreError(
            f"{path!r} (from {origin}) loaded but is not the Dunvarre library: it lacks "
            f"{', '.join(missing)}; name libDunvarre.so.1 (Dunvarre.dll on Windows), "
            "not the capture service's library"
        )
    return lib
