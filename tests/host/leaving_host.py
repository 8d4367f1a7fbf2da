"""A Python host that leaves while capture runs.

    leaving_host.py LIBRARY CONTROL-LIBRARY ctypes|cffi FRAMES-PER-SECOND end|raise stop-at-exit|leave

It sets a callback through ctypes or cffi, starts capture at the given rate
(0: unpaced), waits until frames arrive and then, still capturing, ends the
script (end) or raises an uncaught exception (raise): 0 after `end`, 1
after `raise` is the script's own status.

stop-at-exit registers stopCapture with atexit, as the docs tell a ctypes or
cffi host to do: no frame then enters Python once the interpreter begins to
finalise. leave does not: the capture thread goes on calling into Python
while the interpreter finalises, and the interpreter ends that thread
inside the callback (pthread_exit, a forced unwind through the library and
the service). A frame that enters through PyGILState_Ensure late in the
finalisation can crash the interpreter itself (leave_mid_capture.py says
how).
"""
import atexit
import sys
import time


def ctypes_host(path):
    import ctypes

    library = ctypes.CDLL(path)
    callback_type = ctypes.CFUNCTYPE(
        None, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
        ctypes.c_int32)
    library.init.restype = ctypes.c_int32
    for name in ("startCapture", "stopCapture", "shutdown"):
        getattr(library, name).restype = None
    return library, lambda function: callback_type(function)


def cffi_host(path):
    import cffi

    ffi = cffi.FFI()
    ffi.cdef("""
        typedef void (*FrameArrivedCallback)(char *data, int32_t length, int32_t width,
                                             int32_t height, int32_t bits);
        int32_t init(void);
        void setFrameArrivedCallback(FrameArrivedCallback callback);
        void startCapture(void);
        void stopCapture(void);
    """)
    library = ffi.dlopen(path)
    return library, lambda function: ffi.callback("FrameArrivedCallback", function)


def main(path, control_library, ffi, rate, ending, leaving):
    import ctypes

    ctypes.CDLL(control_library).controlSetFrameRate(ctypes.c_double(float(rate)))
    library, make_callback = {"ctypes": ctypes_host, "cffi": cffi_host}[ffi](path)
    frames = [0]

    def on_frame(data, length, width, height, bits):
        frames[0] += 1

    # The callback must outlive the interpreter: the capture thread may enter
    # it while the interpreter finalises, and a callback object freed then
    # (a local at return, a global when modules are cleared) takes its
    # machine code with it. One reference that is never dropped keeps it.
    callback = make_callback(on_frame)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(callback))
    library.setFrameArrivedCallback(callback)
    if library.init() != 1:
        print("leaving_host: init returned 0", file=sys.stderr)
        return 3
    library.startCapture()
    if leaving == "stop-at-exit":
        atexit.register(library.stopCapture)
    deadline = time.monotonic() + 10
    while frames[0] < 3 and time.monotonic() < deadline:
        time.sleep(0.005)
    if frames[0] < 3:
        print("leaving_host: no frames", file=sys.stderr)
        return 4
    if ending == "raise":
        raise RuntimeError("leaving_host: raised while capturing")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
