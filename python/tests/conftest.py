"""Fixtures for the package's tests, run against a build of the library bound
to the native capture service.

$DUNVARRE_LIBRARY names the library (as the package itself reads it);
$DUNVARRE_SERVICE_CONTROL the build's libdunvarre-service-control-c.so,
the service's control surface as C functions (tests/support/service_control_c.cpp);
$DUNVARRE_TEST_SERVICE the service the library is bound to: native (the
default) or managed (the managed stand-in, hosted by Mono in-process).
"""
import os
import time

import pytest
from cffi import FFI

import dunvarre

CONTROL_DECLARATIONS = """
int controlSetFrameRate(double framesPerSecond);
int controlSetFrameFormat(int32_t width, int32_t height, int32_t bits);
void controlFailNextRegistration(void);
int controlDeliverFrame(char *data, int32_t length, int32_t width, int32_t height, int32_t bits);
uint64_t controlFramesDelivered(void);
void controlReset(void);
"""

MANAGED = os.environ.get("DUNVARRE_TEST_SERVICE", "native") == "managed"

control_ffi = FFI()
control_ffi.cdef(CONTROL_DECLARATIONS)


def load_control():
    path = os.environ.get("DUNVARRE_SERVICE_CONTROL")
    if not path:
        pytest.skip("$DUNVARRE_SERVICE_CONTROL (the service's control library) is not set")
    # Dunvarre first, so that the control library binds to the service
    # instance that Dunvarre loaded.
    dunvarre._library.load()
    return control_ffi.dlopen(path)


@pytest.fixture(scope="session")
def control():
    return load_control()


@pytest.fixture(autouse=True)
def fresh_service(request):
    """Every test starts and ends with no capture open and a fresh service."""
    yield
    leftover = dunvarre.open_capture()
    if leftover is not None:
        leftover.close()
    if "control" in request.fixturenames:
        request.getfixturevalue("control").controlReset()
    assert leftover is None, "a test left a capture open"


class Delivery:
    """Frames handed to the relay on the test's own thread, from buffers the
    test owns, so that values and addresses are known."""

    def __init__(self, control):
        self.control = control

    def __call__(self, buffer, width, height, bits, length=None):
        data = control_ffi.NULL if buffer is None else control_ffi.from_buffer(buffer)
        if length is None:
            length = len(buffer)
        assert self.control.controlDeliverFrame(data, length, width, height, bits) == 1


@pytest.fixture
def deliver(control):
    return Delivery(control)


def address(buffer):
    """The address of a buffer's first byte."""
    return int(control_ffi.cast("uintptr_t", control_ffi.from_buffer(buffer)))


def wait_for(condition, seconds=5.0):
    """Whether `condition()` holds within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()
