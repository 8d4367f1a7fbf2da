"""The pipelines of docs/gstreamer.md, run through gst-launch-1.0 (and
OpenCV) against the built plugin and the service this build binds to.

    pipelines.py <case> --work DIR --demo PROGRAM ...

Cases: inspect, png, mp4, mp4-interrupted, rtp, opencv, tee, moved-prefix. Each exits 0 when
its pipeline ran and its output holds what it should, and 77 (skipped) when an optional
element it needs is not installed. GStreamer's plugins and registry come from the
environment, which the build sets for each case (dunvarre_gst_test in
cmake/DunvarreGstTests.cmake): the built plugin and only the system's plugins the case
takes.

The stand-in's default frames are 640x480 RGB colour bars that move down by
4 rows per frame: every frame is the same picture with its rows rotated. So
a frame of a pipeline is "the demo's frame" when it equals the demo's PNG
rotated by some number of rows, which also holds the byte order (RGB, not
BGR) and the rows' layout to the stand-in's own.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy

WIDTH, HEIGHT = 640, 480
SKIPPED = 77

# The elements a machine may lack, and the package that brings them (the build's own
# elements, GStreamer's core and its base plugins are not optional).
OPTIONAL = {
    "pngenc": "gstreamer1.0-plugins-good", "multifilesink": "gstreamer1.0-plugins-good",
    "mp4mux": "gstreamer1.0-plugins-good", "rtpvrawpay": "gstreamer1.0-plugins-good",
    "rtpvrawdepay": "gstreamer1.0-plugins-good", "udpsrc": "gstreamer1.0-plugins-good",
    "udpsink": "gstreamer1.0-plugins-good", "x264enc": "gstreamer1.0-plugins-ugly",
}


def fail(message):
    print(f"pipelines: {message}", file=sys.stderr)
    sys.exit(1)


def skip(message):
    print(f"pipelines: skipped: {message}", flush=True)
    sys.exit(SKIPPED)


def environment(plugin_dir=None):
    """The environment's plugins and registry; `plugin_dir` in place of the built plugin."""
    env = dict(os.environ)
    if plugin_dir:
        env["GST_PLUGIN_PATH_1_0"] = env["GST_PLUGIN_PATH"] = plugin_dir
    env.pop("LD_LIBRARY_PATH", None)  # the plugin finds libDunvarre by its RPATH
    return env


def need(args, *elements):
    """Skips the case unless every one of the optional `elements` is installed."""
    missing = [element for element in elements
               if subprocess.run([args.gst_inspect, "--exists", element], env=environment(),
                                 timeout=60).returncode != 0]
    if missing:
        skip("not installed: " + ", ".join(f"{element} ({OPTIONAL[element]})"
                                           for element in missing))


def launch(args, pipeline, timeout=120, plugin_dir=None):
    command = [args.gst_launch, "-q"] + pipeline.split()
    print("$ gst-launch-1.0 " + pipeline, flush=True)
    done = subprocess.run(command, env=environment(plugin_dir), timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        fail(f"gst-launch-1.0 exited with {done.returncode}:\n{done.stdout}")
    return done.stdout


def demo_frame(args):
    """The demo's PNG of the stand-in's frame, as OpenCV reads it (BGR)."""
    path = os.path.join(args.work, "demo.png")
    subprocess.run([args.demo, "--seconds", "0.3", "--png", path], check=True, timeout=60,
                   stdout=subprocess.DEVNULL)
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None or image.shape != (HEIGHT, WIDTH, 3):
        fail(f"the demo's PNG is {None if image is None else image.shape}")
    return image


def same_picture(frame, reference):
    """Whether `frame` is `reference` with its rows rotated."""
    if frame.shape != reference.shape:
        return False
    first = frame[0].tobytes()
    for shift in range(reference.shape[0]):
        if reference[shift].tobytes() == first and numpy.array_equal(
                frame, numpy.roll(reference, -shift, axis=0)):
            return True
    return False


def case_inspect(args):
    done = subprocess.run([args.gst_inspect, "dunvarresrc"], env=environment(), timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0 or "queue-size" not in done.stdout:
        fail(f"gst-inspect-1.0 dunvarresrc: {done.returncode}\n{done.stdout}")


def case_png(args):
    need(args, "pngenc", "multifilesink")
    reference = demo_frame(args)
    pattern = os.path.join(args.work, "frame-%03d.png")
    launch(args, f"dunvarresrc num-buffers=10 ! videoconvert ! pngenc ! "
                 f"multifilesink location={pattern}")
    for index in range(10):
        frame = cv2.imread(pattern % index, cv2.IMREAD_UNCHANGED)
        if frame is None:
            fail(f"no {pattern % index}")
        if not same_picture(frame, reference):
            fail(f"{pattern % index} is not the demo's frame")


def probe(args, path):
    """ffprobe's video stream of `path` (every frame decoded), its duration, and the duration
    of its last packet."""
    done = subprocess.run([args.ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries",
                           "stream=codec_name,profile,pix_fmt,nb_read_frames:format=duration:"
                           "packet=duration_time",
                           "-of", "json", path],
                          check=True, timeout=60, stdout=subprocess.PIPE, text=True)
    found = json.loads(done.stdout)
    stream = found["streams"][0]
    duration = float(found["format"]["duration"])
    last = float(found["packets"][-1].get("duration_time", 0)) if found.get("packets") else 0
    print(f"ffprobe: {stream}, duration {duration}, last packet {last}")
    return stream, duration, last


def case_mp4(args):
    need(args, "x264enc", "mp4mux")
    path = os.path.join(args.work, "capture.mp4")
    launch(args, "dunvarresrc num-buffers=90 framerate=30/1 ! videoconvert ! "
                 "video/x-raw,format=I420 ! x264enc tune=zerolatency ! mp4mux ! "
                 f"filesink location={path}")
    stream, duration, last = probe(args, path)
    # The timestamps are arrival times on the pipeline clock, so the file's length is 3 s only
    # within the service's pacing, which a busy machine stretches; the last frame's duration
    # comes from the frame rate alone: a frame's, not none.
    if (stream["codec_name"] != "h264" or stream["pix_fmt"] != "yuv420p"
            or int(stream["nb_read_frames"]) != 90 or abs(last - 1 / 30) > 1 / 60
            or abs(duration - 3.0) > 0.5):
        fail(f"{path}: {stream}, {duration} s, the last frame {last} s; wanted h264 yuv420p, "
             "90 frames, about 3 s, the last frame 1/30 s")


class Running:
    """gst-launch-1.0 -e <words> in the background, its output read as it comes, so that a
    test waits for the pipeline to play rather than for a time a busy machine may exceed."""

    def __init__(self, args, words):
        print("$ gst-launch-1.0 -e " + " ".join(words), flush=True)
        self.process = subprocess.Popen([args.gst_launch, "-e"] + words, env=environment(),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = []
        self.playing = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("Setting pipeline to PLAYING"):
                self.playing.set()
        self.playing.set()  # the process has ended: wait_playing says so

    def output(self):
        return "".join(self.lines)

    def wait_playing(self, timeout=120):
        if not self.playing.wait(timeout) or not self.reader.is_alive():
            self.interrupt()
            fail(f"gst-launch-1.0 did not get to play:\n{self.output()}")

    def interrupt(self, timeout=60):
        """Ctrl-C (-e: an EOS first, and the pipeline's files closed); its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.reader.join(10)
        return self.process.returncode


def case_mp4_interrupted(args):
    """No num-buffers: gst-launch-1.0 -e, stopped by Ctrl-C, still closes the
    file properly (the EOS reaches the muxer)."""
    need(args, "x264enc", "mp4mux")
    path = os.path.join(args.work, "capture.mp4")
    running = Running(args, ["dunvarresrc", "framerate=30/1", "!", "videoconvert", "!",
                             "video/x-raw,format=I420", "!", "x264enc", "tune=zerolatency", "!",
                             "mp4mux", "!", "filesink", f"location={path}"])
    running.wait_playing()
    time.sleep(2.0)  # capturing: Ctrl-C after 2 s
    status = running.interrupt()
    if status != 0:
        fail(f"gst-launch-1.0 -e, interrupted, exited with {status}:\n{running.output()}")
    stream, duration, _ = probe(args, path)
    if stream["codec_name"] != "h264" or int(stream["nb_read_frames"]) < 15 or duration <= 0.5:
        fail(f"{path}: {stream}, {duration} s; wanted h264 with the frames of about 2 s")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def case_rtp(args):
    """RTP over loopback only: the receiver gets every frame whole."""
    need(args, "rtpvrawpay", "rtpvrawdepay", "udpsrc", "udpsink")
    frames = 90
    frame = WIDTH * HEIGHT * 3
    port = free_udp_port()
    received = os.path.join(args.work, "received.rgb")
    caps = ("application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=RGB,"
            f"depth=(string)8,width=(string){WIDTH},height=(string){HEIGHT},"
            "colorimetry=SMPTE240M")
    receiver = Running(args, ["udpsrc", "address=127.0.0.1", f"port={port}",
                              "buffer-size=16777216", f"caps={caps}", "!", "rtpvrawdepay", "!",
                              "filesink", f"location={received}"])
    try:
        receiver.wait_playing()  # listening before the sender starts
        launch(args, f"dunvarresrc num-buffers={frames} framerate=30/1 ! rtpvrawpay ! "
                     f"udpsink host=127.0.0.1 port={port}")
        # Every frame received, but what filesink still holds (less than its 64 KB buffer),
        # which the EOS writes out.
        wait_until(lambda: os.path.exists(received)
                   and os.path.getsize(received) > frames * frame - 65536, 60)
    finally:
        receiver.interrupt()
    size = os.path.getsize(received) if os.path.exists(received) else 0
    print(f"received {size / frame:g} frames of {frames}")
    if size != frames * frame:
        fail(f"received {size} bytes, not {frames} frames of {frame}:\n{receiver.output()}")


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)


def case_opencv(args):
    """OpenCV's GStreamer capture: frames that are the demo's picture."""
    if not re.search(r"GStreamer:\s*YES", cv2.getBuildInformation()):
        skip("this OpenCV was built without GStreamer (python3-opencv has it)")
    os.environ.update(environment())
    reference = demo_frame(args)
    capture = cv2.VideoCapture(
        "dunvarresrc num-buffers=30 framerate=30/1 ! videoconvert ! appsink", cv2.CAP_GSTREAMER)
    if not capture.isOpened():
        fail("cv2.VideoCapture did not open the pipeline")
    fps = capture.get(cv2.CAP_PROP_FPS)
    frames = 0
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        if not same_picture(frame, reference):
            fail(f"frame {frames} from OpenCV is not the demo's frame")
        frames += 1
    capture.release()
    print(f"OpenCV: {frames} frames of {WIDTH}x{HEIGHT}, CAP_PROP_FPS {fps}")
    if frames != 30 or fps != 30:
        fail(f"OpenCV read {frames} frames at {fps} fps, not 30 at 30")


def case_tee(args):
    """One source shared by two branches, as the busy error advises."""
    need(args, "pngenc", "multifilesink")
    first = os.path.join(args.work, "a-%02d.png")
    second = os.path.join(args.work, "b-%02d.png")
    launch(args, "dunvarresrc num-buffers=5 ! tee name=t "
                 f"t. ! queue ! videoconvert ! pngenc ! multifilesink location={first} "
                 f"t. ! queue ! videoconvert ! pngenc ! multifilesink location={second}")
    for index in range(5):
        a = cv2.imread(first % index, cv2.IMREAD_UNCHANGED)
        b = cv2.imread(second % index, cv2.IMREAD_UNCHANGED)
        if a is None or b is None or not numpy.array_equal(a, b):
            fail(f"frame {index} differs between the two branches")


def case_moved_prefix(args):
    """The installed prefix, moved elsewhere: the plugin still finds
    libDunvarre (and the service) through its relative RPATH."""
    root = tempfile.mkdtemp(dir=args.work)
    installed = os.path.join(root, "installed")
    subprocess.run([args.cmake, "--install", args.build, "--prefix", installed], check=True,
                   timeout=120, stdout=subprocess.DEVNULL)
    moved = os.path.join(root, "moved")
    os.rename(installed, moved)
    plugins = [os.path.join(dirpath) for dirpath, _, files in os.walk(moved)
               if "libgstdunvarre.so" in files]
    if len(plugins) != 1 or not plugins[0].endswith(os.path.join("lib", "gstreamer-1.0")):
        fail(f"installed plugin: {plugins}")
    launch(args, "dunvarresrc num-buffers=3 ! fakesink", plugin_dir=plugins[0])
    shutil.rmtree(root)


CASES = {
    "inspect": case_inspect, "png": case_png, "mp4": case_mp4,
    "mp4-interrupted": case_mp4_interrupted, "rtp": case_rtp,
    "opencv": case_opencv, "tee": case_tee, "moved-prefix": case_moved_prefix,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    for option in ("work", "demo", "build", "gst-launch", "gst-inspect", "ffprobe",
                   "cmake"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    CASES[args.case](args)
    print(f"pipelines: {args.case} passed")


if __name__ == "__main__":
    main()
