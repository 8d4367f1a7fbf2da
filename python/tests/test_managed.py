"""The package on the managed build, where the Mono runtime shares the
process: Python's faulthandler and the runtime's own fault handlers.

The runtime turns a null reference (SIGSEGV) or a division by zero (SIGFPE)
in managed code into a managed exception through handlers of its own,
installed at the first Capture(). faulthandler.enable() after that replaces
them, and faulthandler cannot pass such a fault on to the runtime in the
state the runtime needs: the process aborts. Enabled before (python -X
faulthandler, PYTHONFAULTHANDLER=1, or faulthandler.enable() first), it
stays beneath the runtime's handlers, which hand it every fault outside
managed code. That limit is the runtime's and faulthandler's, stated in
docs/hosts.md; these cases show it."""
import os
import subprocess
import sys

import pytest

from conftest import MANAGED

pytestmark = pytest.mark.skipif(not MANAGED, reason="the Mono runtime runs in the managed build only")

FAULTS = r"""
import ctypes, faulthandler, os, sys
from ctypes import POINTER, byref, c_char_p, c_int, c_void_p
import dunvarre

if sys.argv[1] == "before":
    faulthandler.enable()
capture = dunvarre.Capture()  # the runtime is started here
if sys.argv[1] == "after":
    faulthandler.enable()
mono = ctypes.CDLL("libmonosgen-2.0.so.1")  # the runtime the library loaded
for name, result, arguments in [
        ("mono_get_root_domain", c_void_p, []), ("mono_thread_attach", c_void_p, [c_void_p]),
        ("mono_domain_assembly_open", c_void_p, [c_void_p, c_char_p]),
        ("mono_assembly_get_image", c_void_p, [c_void_p]),
        ("mono_class_from_name", c_void_p, [c_void_p, c_char_p, c_char_p]),
        ("mono_class_get_method_from_name", c_void_p, [c_void_p, c_char_p, c_int]),
        ("mono_runtime_invoke", c_void_p, [c_void_p, c_void_p, POINTER(c_void_p), POINTER(c_void_p)])]:
    function = getattr(mono, name)
    function.restype, function.argtypes = result, arguments
domain = mono.mono_get_root_domain()
mono.mono_thread_attach(domain)
assembly = mono.mono_domain_assembly_open(domain, os.environ["DUNVARRE_MANAGED_FAULTS"].encode())
faults = mono.mono_class_from_name(mono.mono_assembly_get_image(assembly), b"", b"ManagedFaults")
dividend, divisor = c_int(1), c_int(0)
calls = [(b"Length", 1, (c_void_p * 1)(None)),
         (b"Divide", 2, (c_void_p * 2)(ctypes.addressof(dividend), ctypes.addressof(divisor)))]
for name, count, arguments in calls * 2:
    exception = c_void_p()
    mono.mono_runtime_invoke(mono.mono_class_get_method_from_name(faults, name, count), None, arguments,
                             byref(exception))
    print(name.decode(), "raised" if exception.value else "returned", flush=True)
capture.close()
"""


@pytest.mark.parametrize("order, survives", [
    ("not enabled", True),
    ("before", True),  # before the first Capture(): beneath the runtime's handlers
    ("after", False),  # the limit: it takes the runtime's handlers over
])
def test_faulthandler_enabled_before_the_first_capture_leaves_managed_faults_to_the_runtime(order, survives):
    if not os.environ.get("DUNVARRE_MANAGED_FAULTS"):
        pytest.skip("$DUNVARRE_MANAGED_FAULTS (the build's ManagedFaults.dll) is not set")
    result = subprocess.run([sys.executable, "-c", FAULTS, order], capture_output=True, text=True,
                            timeout=60, env=os.environ)
    if survives:
        assert (result.returncode, result.stdout.split()) == (0, ["Length", "raised", "Divide", "raised"] * 2), \
            result.stderr
    else:
        assert result.returncode < 0 and "raised" not in result.stdout, (result.returncode, result.stdout)
