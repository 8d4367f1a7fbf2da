"""Frames through the package: the push path's borrowed views and their
lifetime, the pull path's owned copies and its bounded queue (frames handed
over on the test's thread, capture not started), and frames from the
service's own capture thread."""
import itertools
import logging
import pickle
import threading
import time
import warnings
import weakref
from contextlib import closing

import numpy
import pytest

import dunvarre
from conftest import address, wait_for
from dunvarre import _capture


def numbered_bytes(length, first=0):
    """`length` bytes counting up from `first`, so that every frame differs."""
    return bytearray((first + index) % 251 for index in range(length))


def test_push_frame_views_the_service_buffer_without_copying(deliver):
    buffer = numbered_bytes(4 * 3 * 3)
    seen = []

    def on_frame(frame):
        array = frame.array()
        seen.append(
            (frame.width, frame.height, frame.bits, frame.length, bytes(frame.data),
             address(frame.data), array.shape, array.dtype, array.ctypes.data, array.tobytes())
        )

    with closing(dunvarre.Capture(on_frame=on_frame)):
        deliver(buffer, 4, 3, 24)
    assert seen == [
        (4, 3, 24, 36, bytes(buffer), address(buffer), (3, 4, 3), numpy.uint8, address(buffer), bytes(buffer))
    ]


@pytest.mark.parametrize(
    "buffer, length, width, height, bits, shape",
    [
        (numbered_bytes(2 * 2), None, 2, 2, 8, (2, 2, 1)),
        (numbered_bytes(2 * 2 * 4), None, 2, 2, 32, (2, 2, 4)),
        (numbered_bytes(2 * 2 * 3 + 5), None, 2, 2, 24, (2, 2, 3)),  # bytes beyond the pixels
        (numbered_bytes(2 * 2 * 3), 11, 2, 2, 24, ValueError),  # shorter than its geometry
        (numbered_bytes(8), None, 2, 2, 12, ValueError),  # no whole bytes per pixel
        (numbered_bytes(8), None, 0, 2, 8, ValueError),
        (None, 0, 640, 480, 24, ValueError),  # no bytes at all
        (None, -1, 640, 480, 24, ValueError),
    ],
)
def test_push_frame_passes_values_on_as_reported(deliver, buffer, length, width, height, bits, shape):
    seen = []

    def on_frame(frame):
        try:
            result = frame.array().shape
        except ValueError:
            result = ValueError
        seen.append((frame.length, frame.width, frame.height, frame.bits, len(frame.data), result))

    reported = len(buffer) if length is None else length
    with closing(dunvarre.Capture(on_frame=on_frame)):
        deliver(buffer, width, height, bits, length=reported)
    assert seen == [(reported, width, height, bits, max(reported, 0), shape)]


@pytest.mark.parametrize("reuse", [True, False], ids=["frames used again", "a new frame per call"])
def test_push_frames_kept_past_on_frame_are_cut_off_and_keep_their_values(deliver, monkeypatch, reuse):
    monkeypatch.setattr(_capture, "_REUSE_FRAMES", reuse and _capture._REUSE_FRAMES)
    kept = []
    with closing(dunvarre.Capture(on_frame=lambda frame: kept.append((frame, frame.data)))):
        for width in (1, 2, 3):
            deliver(numbered_bytes(width * 2 * 3), width, 2, 24)
    assert [(frame.width, frame.height, frame.bits, frame.length) for frame, _ in kept] == [
        (width, 2, 24, width * 6) for width in (1, 2, 3)
    ]
    for frame, view in kept:
        for use in (lambda: frame.data, frame.array, lambda: view[0], lambda: bytes(view)):
            with pytest.raises(ValueError):
                use()


# What on_frame keeps past its return: (what it keeps, whether it is a view
# exported further, which the package cannot take back and so reports).
KEPT = [
    ("nothing", lambda frame: None, False),
    ("bytes", lambda frame: bytes(frame.data), False),
    ("a copy", lambda frame: frame.copy(), False),
    ("an array's copy", lambda frame: frame.array().copy(), False),
    ("data", lambda frame: frame.data, False),  # released, so its use raises
    ("an array", lambda frame: frame.array(), True),
    ("a slice", lambda frame: frame.data[:16], True),
    ("a cast", lambda frame: frame.data.cast("B", (4, 9)), True),
    ("numpy.frombuffer", lambda frame: numpy.frombuffer(frame.data, numpy.uint8), True),
]


@pytest.mark.parametrize("name, keep, exported", KEPT, ids=[name for name, _, _ in KEPT])
def test_views_kept_past_on_frame_are_released_or_reported_at_once(deliver, name, keep, exported):
    kept, warned = [], []

    def on_frame(frame):
        with warnings.catch_warnings(record=True) as earlier:
            kept.append(keep(frame))
        assert not earlier

    with closing(dunvarre.Capture(on_frame=on_frame)), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for delivery in range(3):
            deliver(numbered_bytes(36), 4, 3, 24)
            warned.append(sum(issubclass(warning.category, dunvarre.FrameViewWarning) for warning in caught))
    assert warned == ([1, 2, 3] if exported else [0, 0, 0])
    if exported:
        assert all(fragment in str(caught[0].message) for fragment in ("Copy inside on_frame", "frames()"))
    if name == "data":
        for view in kept:
            with pytest.raises(ValueError):
                view[0]


def test_push_views_are_read_only(deliver):
    buffer = numbered_bytes(36)
    seen = []

    def on_frame(frame):
        array = frame.array()
        seen.append((frame.data.readonly, array.flags.writeable))
        for write in (lambda: frame.data.__setitem__(0, 0), lambda: array.__setitem__(Ellipsis, 0),
                      lambda: numpy.frombuffer(frame.data, numpy.uint8).__setitem__(0, 0)):
            with pytest.raises((TypeError, ValueError)):
                write()

    with closing(dunvarre.Capture(on_frame=on_frame)):
        deliver(buffer, 4, 3, 24)
    assert seen == [(True, False)]
    assert buffer == numbered_bytes(36)


def test_exception_in_on_frame_is_logged_and_capture_goes_on(deliver, caplog):
    calls = []

    def on_frame(frame):
        calls.append(frame.width)
        if len(calls) == 1:
            raise ZeroDivisionError("first frame")

    with caplog.at_level(logging.ERROR, logger="dunvarre"), closing(dunvarre.Capture(on_frame=on_frame)):
        for width in (1, 2, 3):
            deliver(numbered_bytes(width * 3), width, 1, 24)
    assert calls == [1, 2, 3]
    [record] = caplog.records
    assert record.name == "dunvarre" and record.exc_info[0] is ZeroDivisionError


def test_pull_keeps_the_newest_frames_as_owned_copies_and_counts_drops(deliver):
    buffer = bytearray(6)
    with closing(dunvarre.Capture(queue=4)) as capture:
        for first in range(10):
            buffer[:] = numbered_bytes(6, first)
            deliver(buffer, 1, 2, 24)
        buffer[:] = bytes(6)  # the service reuses its buffer
        frames = list(capture.frames())
        assert capture.dropped == 6
    assert [bytes(frame.data) for frame in frames] == [bytes(numbered_bytes(6, first)) for first in range(6, 10)]
    assert all(address(frame.data) != address(buffer) for frame in frames)
    assert frames[-1].array().tolist() == [[[9, 10, 11]], [[12, 13, 14]]]
    assert [frame.sequence for frame in frames] == [6, 7, 8, 9]  # 0 to 5 dropped
    stamps = [frame.timestamp for frame in frames]
    assert stamps == sorted(stamps) and time.monotonic_ns() - stamps[0] < 60e9


def test_owned_frames_work_as_python_objects(deliver):
    with closing(dunvarre.Capture(queue=1)) as capture:
        deliver(numbered_bytes(6), 1, 2, 24)
        [frame] = capture.frames()
    again = pickle.loads(pickle.dumps(frame))
    for each in (frame, again):
        assert (bytes(each), len(each), numpy.asarray(each).shape) == (bytes(numbered_bytes(6)), 6, (2, 1, 3))
        assert (each.width, each.height, each.bits, each.sequence, each.timestamp) == (
            1, 2, 24, 0, frame.timestamp)
    numpy.asarray(frame)[0, 0, 0] = 99  # its own copy
    assert bytes(frame)[0] == 99 and bytes(again)[0] == 0


def test_frames_tells_a_timeout_from_the_end_of_capture(control):
    control.controlSetFrameRate(0.1)
    with dunvarre.Capture(queue=1) as capture:
        assert capture.running and not capture.closed
        next(iter(capture))  # the first frame comes at once, the next 10 s later
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            next(capture.frames(timeout=0.2))
        assert 0.2 <= time.monotonic() - started < 5  # the timeout's, not the next frame's
        capture.stop()
        assert list(capture.frames(timeout=0.2)) == [] and not capture.running
    assert capture.closed


def test_frames_is_only_for_captures_without_on_frame():
    with closing(dunvarre.Capture(on_frame=lambda frame: None)) as capture:
        with pytest.raises(RuntimeError, match="on_frame"):
            capture.frames()


def test_frames_from_the_capture_thread(control):
    control.controlSetFrameRate(200.0)
    with dunvarre.Capture(queue=2) as capture:
        frames = list(itertools.islice(capture.frames(timeout=5), 3))
        threading.Timer(0.2, capture.stop).start()
        started = time.monotonic()
        rest = list(capture.frames())  # no timeout: ends once stopped and drained
        assert time.monotonic() - started < 5
    assert len(frames) == 3
    for frame in frames:
        assert (frame.width, frame.height, frame.bits, frame.length) == (640, 480, 24, 640 * 480 * 3)
        assert frame.array().shape == (480, 640, 3)
    assert len({bytes(frame.data) for frame in frames}) == 3  # a moving pattern


def test_on_frame_runs_on_one_capture_thread_that_keeps_its_state(control):
    main = threading.get_ident()
    local = threading.local()
    seen = []
    enough = threading.Event()

    def on_frame(frame):
        local.count = getattr(local, "count", 0) + 1
        seen.append((threading.get_ident(), local.count, frame.array().shape))
        if len(seen) == 5:
            enough.set()

    control.controlSetFrameRate(200.0)
    with dunvarre.Capture(on_frame=on_frame):
        assert enough.wait(5)
    threads = {thread for thread, _, _ in seen}
    assert len(threads) == 1 and main not in threads
    assert [count for _, count, _ in seen] == list(range(1, len(seen) + 1))
    assert {shape for _, _, shape in seen} == {(480, 640, 3)}


@pytest.mark.parametrize("call", ["stop", "close"])
def test_stop_or_close_inside_on_frame_ends_capture(control, call):
    frames = []
    capture = None

    def on_frame(frame):
        frames.append(frame.length)
        getattr(capture, call)()

    control.controlSetFrameRate(500.0)
    capture = dunvarre.Capture(on_frame=on_frame)
    capture.start()
    deadline = time.monotonic() + 5
    while not frames and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # at 500 fps, 50 more frames if capture went on
    assert frames == [640 * 480 * 3]
    capture.close()
    with dunvarre.Capture(on_frame=frames.append):  # the slot is free again
        pass


def closing_at_its_first_frame():
    """A started capture whose on_frame holds a megabyte and closes the
    capture at its first frame; with a weak reference to what it holds."""
    class Held:
        data = None

    held = Held()
    held.data = bytearray(1 << 20)
    capture = None

    def on_frame(frame):
        held.data[0] += 1
        capture.close()

    capture = dunvarre.Capture(on_frame=on_frame)
    capture.start()
    return capture, weakref.ref(held)


def test_captures_closed_inside_on_frame_let_go_of_what_on_frame_holds(control):
    # No close from outside ever comes: each capture is let go of once its
    # one delivery has returned.
    control.controlSetFrameRate(500.0)
    held = []
    for _ in range(100):
        capture, reference = closing_at_its_first_frame()
        held.append(reference)
        assert wait_for(lambda: capture.closed)
    assert wait_for(lambda: all(reference() is None for reference in held)), \
        f"{sum(reference() is not None for reference in held)} of 100 held"
    assert len(_capture._retired) <= 1


def hold_the_interpreter(seconds):
    """Python work of `seconds`, holding the interpreter lock all along."""
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


@pytest.mark.parametrize("queue", [1, 4])
def test_a_consumer_slower_than_the_capture_gets_the_newest_frames_at_its_own_pace(control, queue):
    # Unpaced at 1920x1080: the service hands over frames as fast as the
    # relay takes them, and the consumer spends 2 ms of interpreter time on
    # each, holding its lock.
    assert control.controlSetFrameRate(0.0) == 1 and control.controlSetFrameFormat(1920, 1080, 24) == 1
    received, ages = [], []
    with dunvarre.Capture(queue=queue) as capture:
        started, before = time.monotonic(), control.controlFramesDelivered()
        for frame in capture.frames(timeout=5):
            ages.append(time.monotonic_ns() - frame.timestamp)
            received.append(frame.sequence)
            frame.array().sum()
            hold_the_interpreter(0.002)
            # A second of it and 20 frames at least, or 30 s however busy the machine is.
            elapsed = time.monotonic() - started
            if (elapsed > 1.0 and len(received) >= 20) or elapsed > 30:
                break
        delivered = control.controlFramesDelivered() - before
        dropped = capture.dropped
    assert len(received) >= 20, f"{len(received)} frames in {elapsed:.1f} s: the consumer was starved"
    assert received == sorted(received) and dropped > 0 and received[-1] > len(received)
    # The newest: a median age of a few milliseconds on an idle machine; a queue that kept the
    # oldest frames would age them by seconds.
    assert sorted(ages)[len(ages) // 2] < 500e6
    # The capture thread never waited for the consumer's lock: the service
    # ran on at its own pace meanwhile.
    assert delivered > 100 * len(received), f"the service delivered {delivered} frames, {len(received)} received"
