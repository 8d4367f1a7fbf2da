"""dunvarre-serve against its clients: the page in headless Chromium, RTSP
clients through GStreamer, raw HTTP viewers, and the ways it must refuse to
start.

    serve_test.py <case> --serve PROGRAM --work DIR --plugins NAME;NAME;... ...

Each case runs the server with GStreamer's registry in `--work` and only
the plugins named by `--plugins` (files libgst<NAME>.so of GStreamer's
plugin folder), and exits 0 when it passed, 77 when it cannot run here (the
reason on standard output). The server's ports are chosen by the system
(port 0) and read from the lines it prints.
"""

import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import cv2
import numpy

SKIP = 77
STARTUP_SECONDS = 60  # generous: the machine may be loaded
BACKGROUND = (0x20, 0x20, 0x20)  # the page's, behind and beside the frame


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def plugin_environment(args, plugins):
    """The environment of a process that sees only `plugins`, in a registry
    of this case's own."""
    folder = os.path.join(args.work, "plugins-" + "-".join(sorted(plugins)))
    if not os.path.isdir(folder):
        os.makedirs(folder)
        for name in plugins:
            os.symlink(os.path.join(args.plugin_root, f"libgst{name}.so"),
                       os.path.join(folder, f"libgst{name}.so"))
    env = dict(os.environ)
    for name in ("GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0",
                 "GST_REGISTRY_1_0"):
        env.pop(name, None)
    env["GST_PLUGIN_SYSTEM_PATH"] = folder
    env["GST_REGISTRY"] = folder + ".registry.bin"
    env.pop("LD_LIBRARY_PATH", None)  # the program finds libDunvarre by its RPATH
    return env


def require_plugins(args, *names):
    missing = [name for name in names
               if not os.path.exists(os.path.join(args.plugin_root, f"libgst{name}.so"))]
    if missing:
        raise Skip(f"GStreamer plugins not installed: {', '.join(missing)} "
                   "(tools/install-deps.sh gstreamer)")


class Server:
    """dunvarre-serve running, with its URLs once it printed them."""

    def __init__(self, args, emulator=None, extra=(), plugins=None):
        env = plugin_environment(args, plugins or args.plugins)
        if emulator is not None:
            env["OSKELIN_EMULATOR"] = emulator
        command = [args.serve, "--http-port", "0", "--rtsp-port", "0", *extra]
        print("$ " + (f"OSKELIN_EMULATOR={emulator} " if emulator else "") + " ".join(command),
              flush=True)
        self.errors = open(os.path.join(args.work, "serve.stderr"), "w+")
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True)
        self.http = self.rtsp = None

    def wait_ready(self):
        ready = threading.Event()

        def read_urls():
            for line in self.process.stdout:
                found = re.search(r"(http|rtsp)://\S+$", line.strip())
                if found:
                    setattr(self, found.group(1), found.group(0))
                if self.http and self.rtsp:
                    ready.set()
            ready.set()  # ended

        threading.Thread(target=read_urls, daemon=True).start()
        if not ready.wait(STARTUP_SECONDS):
            raise Failure("dunvarre-serve printed no URLs in time")
        if not (self.http and self.rtsp):
            raise Failure(f"dunvarre-serve ended before serving: {self.stderr()}")
        return self

    def stats(self):
        with urllib.request.urlopen(self.http + "stats", timeout=30) as response:
            return json.load(response)

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"dunvarre-serve did not stop within {timeout} s of {sig.name}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.errors.close()


def wait_for(what, condition, timeout=STARTUP_SECONDS, step=0.2, clients=()):
    """`condition()` once it holds within `timeout`; a Failure naming `what`,
    and the state of each of `clients`, when it does not."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            states = "; ".join(f"client {n}: {client}" for n, client in enumerate(clients, 1))
            raise Failure(f"timed out waiting for {what}" + (f" ({states})" if states else ""))
        time.sleep(step)


# ---- Chromium through the DevTools protocol over a pipe ------------------

class Browser:
    """Headless Chromium showing one page, driven through
    --remote-debugging-pipe (commands on its fd 3, answers on its fd 4)."""

    def __init__(self, args, url):
        chromium = shutil.which("chromium")
        if not chromium:
            raise Skip("chromium is not installed (tools/install-deps.sh gstreamer)")
        profile = os.path.join(args.work, "chromium-profile")
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(profile)
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()

        def as_fds_3_and_4():
            commands_fd, answers_fd = os.dup(commands_read), os.dup(answers_write)
            os.dup2(commands_fd, 3)
            os.dup2(answers_fd, 4)

        options = ["--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}", "--remote-debugging-pipe",
                   "--window-size=1024,768", "--force-device-scale-factor=1",
                   "--hide-scrollbars"]
        if os.geteuid() == 0:
            options.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.process = subprocess.Popen([chromium, *options, url], preexec_fn=as_fds_3_and_4,
                                        pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(args.work, "chromium.log"), "w"))
        os.close(commands_read)
        os.close(answers_write)
        self.next_id = 0
        self.pending = b""
        try:
            targets = self.call("Target.getTargets")["targetInfos"]
            page = next(target for target in targets if target["type"] == "page")
            self.session = self.call("Target.attachToTarget",
                                     {"targetId": page["targetId"], "flatten": True})["sessionId"]
        except BaseException:
            self.close()  # no browser left behind
            raise

    def call(self, method, params=None, session=True, timeout=STARTUP_SECONDS):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and hasattr(self, "session"):
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.pending:
                text, self.pending = self.pending.split(b"\0", 1)
                answer = json.loads(text)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise Failure(f"{method}: {answer['error']}")
                    return answer["result"]
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.answers], [], [], remaining)[0]:
                raise Failure(f"Chromium did not answer {method}")
            chunk = os.read(self.answers, 1 << 20)
            if not chunk:
                raise Failure(f"Chromium closed its pipe during {method}")
            self.pending += chunk

    def evaluate(self, expression):
        return self.call("Runtime.evaluate",
                         {"expression": expression, "returnByValue": True})["result"].get("value")

    def text(self, element_id):
        return self.evaluate(f"document.getElementById('{element_id}').textContent")

    def screenshot(self, path):
        data = base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])
        with open(path, "wb") as file:
            file.write(data)
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            raise Failure(f"{path}: not an image")
        return cv2.cvtColor(image, cv2.COLOR_BGR2RGB)

    def wait_for_frame(self, width):
        """Until the page shows a frame `width` wide and the figures."""
        wait_for(f"the page to show a frame {width} wide", lambda: self.evaluate(
            "document.getElementById('frame').naturalWidth") == width)
        wait_for("the page's figures", lambda: self.text("geometry") not in ("-", "no frame yet"))

    def close(self):
        os.close(self.commands)
        os.close(self.answers)
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def gradient(width, height, bits):
    """The emulator's gradient (docs/services.md) as the page shows it, RGB:
    16-bit grey is shown scaled to 8 bits."""
    x = numpy.arange(width, dtype=numpy.int64)[None, :].repeat(height, 0)
    y = numpy.arange(height, dtype=numpy.int64)[:, None].repeat(width, 1)
    red = 255 * x // max(width - 1, 1)
    if bits == 8:
        return numpy.dstack([red] * 3)
    if bits == 16:
        grey = (65535 * x // max(width - 1, 1)) / 257.0
        return numpy.dstack([grey] * 3)
    green = 255 * y // max(height - 1, 1)
    return numpy.dstack([red, green, 255 - red])


def solid(width, height, bits, colour):
    red, green, blue = (int(colour[i:i + 2], 16) for i in (0, 2, 4))
    if bits in (8, 16):
        grey = (77 * red + 150 * green + 29 * blue) // 256
        red = green = blue = grey
    return numpy.full((height, width, 3), (red, green, blue))


# The page against the emulator's frame for the same settings: the frame at
# its own size in the page's top left corner, through JPEG.
PAGE_FRAMES = {
    "gradient-24": ("pattern=gradient,width=320,height=240", 320, 240, 24),
    "gradient-16": ("pattern=gradient,width=320,height=240,bits=16", 320, 240, 16),
    "gradient-8": ("pattern=gradient,width=321,height=101,bits=8", 321, 101, 8),
    "solid-32": ("pattern=solid,color=3080c0,width=200,height=150,bits=32", 200, 150, 32),
}


def case_page_frame(args, name):
    settings, width, height, bits = PAGE_FRAMES[name]
    colour = re.search(r"color=(\w+)", settings)
    expected = (solid(width, height, bits, colour.group(1)) if colour
                else gradient(width, height, bits))
    with Server(args, emulator=settings).wait_ready() as server:
        browser = Browser(args, server.http)
        try:
            browser.wait_for_frame(width)
            shot = browser.screenshot(os.path.join(args.work, f"{name}.png")).astype(numpy.int64)
            geometry, shown_bits = browser.text("geometry"), browser.text("bits")
        finally:
            browser.close()
    difference = numpy.abs(shot[:height, :width] - expected)
    print(f"{name}: mean difference {difference.mean():.2f}, largest {difference.max()}; "
          f"geometry {geometry!r}, bits {shown_bits!r}")
    if difference.mean() > 3 or difference.max() > 40:
        raise Failure(f"the page's frame is not the emulator's (mean difference "
                      f"{difference.mean():.2f}, largest {difference.max()})")
    # Beside and below the frame, the page: the frame is shown at its size.
    if (tuple(shot[height // 2, width + 2]) != BACKGROUND
            or tuple(shot[height + 2, width // 2]) != BACKGROUND):
        raise Failure("the frame is not shown at its own size in the top left corner")
    if geometry != f"{width} \u00d7 {height}" or not shown_bits.startswith(str(bits)):
        raise Failure(f"the page shows geometry {geometry!r} and bits {shown_bits!r}")


def case_page_live(args):
    """Under the moving bars the page changes by itself; its figures count."""
    with Server(args).wait_ready() as server:
        browser = Browser(args, server.http)
        try:
            browser.wait_for_frame(640)
            first = browser.screenshot(os.path.join(args.work, "live-1.png"))
            time.sleep(1.0)
            second = browser.screenshot(os.path.join(args.work, "live-2.png"))
            fps = wait_for("a frame rate on the page", lambda: float(browser.text("fps")) > 0)
            received = int(browser.text("received"))
        finally:
            browser.close()
    changed = numpy.abs(first[:480, :640].astype(int) - second[:480, :640]).mean()
    print(f"live: screenshots 1 s apart differ by {changed:.1f} on average; received {received}")
    if changed < 5:
        raise Failure("two screenshots 1 s apart show the same frame")
    if not fps or received <= 0:
        raise Failure("the page shows no frames received")


def case_page_resize(args):
    """A geometry change mid-stream reaches the page's figures and frame."""
    settings = "pattern=gradient,width=320,height=240,resize-every=15"
    seen = set()
    with Server(args, emulator=settings).wait_ready() as server:
        browser = Browser(args, server.http)
        try:
            def both_seen():
                seen.add((browser.text("geometry"),
                          browser.evaluate("document.getElementById('frame').naturalWidth")))
                return {("320 \u00d7 240", 320), ("160 \u00d7 120", 160)} <= seen
            wait_for("both geometries on the page", both_seen, step=0.1)
        finally:
            browser.close()


# ---- HTTP viewers --------------------------------------------------------

# Each part's header that says when its frame reached the server, in
# microseconds of CLOCK_MONOTONIC (time.monotonic_ns's clock on Linux).
ARRIVAL = re.compile(rb"X-Arrival-Monotonic-Us: (\d+)\r\n")


class Viewer:
    """A raw client of /stream.mjpg that counts the JPEG parts it reads and
    the age of each frame as its part's header arrives; one made `stalled`
    reads the response's headers and then nothing."""

    def __init__(self, url, stalled=False):
        host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()
        self.socket = socket.socket()
        if stalled:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.connect((host, int(port)))
        self.socket.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")
        self.parts = 0
        self.ages_ms = []
        self.first_arrival_us = None
        self.ended = threading.Event()
        if not stalled:
            threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        data = b""
        while True:
            try:
                chunk = self.socket.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended.set()
                return
            now_us = time.monotonic_ns() // 1000
            data += chunk
            end = 0
            for found in ARRIVAL.finditer(data):
                arrival_us = int(found.group(1))
                if self.first_arrival_us is None:
                    self.first_arrival_us = arrival_us
                self.ages_ms.append((now_us - arrival_us) / 1000)
                self.parts += 1
                end = found.end()
            data = data[end:][-64:]  # what may be the start of a split header

    def close(self):
        self.socket.close()


def case_slow_viewer(args):
    """A viewer that stops reading costs another viewer nothing: that one
    gets every frame made for the viewers, and the capture goes on. Once it
    closes, the server forgets it. When no one is left, a viewer that comes
    gets a frame that arrived after they left, not the last one shown."""
    with Server(args).wait_ready() as server:
        reading = Viewer(server.http)
        stalled = Viewer(server.http, stalled=True)
        wait_for("frames dropped for the stalled viewer",
                 lambda: server.stats()["dropped_for_viewers"] > 0)
        before, parts_before = server.stats(), reading.parts
        time.sleep(3.0)
        after, parts_after = server.stats(), reading.parts
        made = after["jpeg_frames"] - before["jpeg_frames"]
        received = after["received"] - before["received"]
        got = parts_after - parts_before
        print(f"slow viewer: in 3 s the source received {received} frames (dropped "
              f"{after['dropped_by_source'] - before['dropped_by_source']}), {made} were made "
              f"for the viewers, the reading viewer got {got}; dropped for viewers "
              f"{after['dropped_for_viewers']}")
        # Made and got are read a moment apart: a frame or two either way.
        if received <= 0 or made <= 0 or got < 0.9 * made - 2:
            raise Failure(f"the reading viewer got {got} of the {made} frames made")
        stalled.close()
        wait_for("the closed viewer to be forgotten", lambda: server.stats()["viewers"] == 1)
        reading.close()
        wait_for("no viewer left", lambda: server.stats()["viewers"] == 0)
        left_us = time.monotonic_ns() // 1000
        time.sleep(0.5)
        joining = Viewer(server.http)
        wait_for("a frame for the viewer that joins", lambda: joining.first_arrival_us)
        joining.close()
        if joining.first_arrival_us < left_us:
            raise Failure(f"a viewer that joined got a frame {(left_us - joining.first_arrival_us) / 1e6:.1f} s "
                          "older than its coming")


# ---- RTSP clients ---------------------------------------------------------

def gst():
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    return Gst


NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900 to 1970


class RtspClient:
    """rtspsrc ! rtph264depay ! avdec_h264, counting decoded frames."""

    def __init__(self, Gst, url):
        self.frames = 0
        self.ages_ms = []
        # The reference timestamps are the server's time of each frame,
        # mapped to the wall clock by its RTCP sender reports.
        self.pipeline = Gst.parse_launch(
            f"rtspsrc location={url} latency=0 protocols=tcp add-reference-timestamp-meta=true ! "
            "rtph264depay ! avdec_h264 ! appsink name=sink emit-signals=true sync=false")
        self.ntp = Gst.Caps.from_string("timestamp/x-ntp")
        self.pipeline.get_by_name("sink").connect("new-sample", self.on_sample)
        self.Gst = Gst
        self.pipeline.set_state(Gst.State.PLAYING)

    def on_sample(self, sink):
        meta = sink.emit("pull-sample").get_buffer().get_reference_timestamp_meta(self.ntp)
        if meta:
            now_ntp_ns = (time.time() + NTP_EPOCH_OFFSET) * 1e9
            self.ages_ms.append((now_ntp_ns - meta.timestamp) / 1e6)
        self.frames += 1
        return self.Gst.FlowReturn.OK

    def __str__(self):
        """Its frames so far, and what its pipeline last reported amiss."""
        message = self.pipeline.get_bus().pop_filtered(
            self.Gst.MessageType.ERROR | self.Gst.MessageType.WARNING)
        said = ""
        if message is not None:
            problem, debug = (message.parse_error() if message.type == self.Gst.MessageType.ERROR
                              else message.parse_warning())
            said = f", {message.src.get_name()}: {problem.message} ({debug})"
        return f"{self.frames} frames{said}"

    def ended(self):
        """Whether the stream ended (EOS or an error): the server went."""
        message = self.pipeline.get_bus().pop_filtered(
            self.Gst.MessageType.EOS | self.Gst.MessageType.ERROR)
        return message is not None

    def close(self):
        self.pipeline.set_state(self.Gst.State.NULL)


def case_rtsp_two_clients(args):
    """Two clients of the one shared media, each with 95 % of the frames the
    media was given over 3 s."""
    os.environ.update(plugin_environment(args, args.plugins))
    Gst = gst()
    with Server(args).wait_ready() as server:
        clients = [RtspClient(Gst, server.rtsp) for _ in range(2)]
        try:
            wait_for("frames at both clients", lambda: all(c.frames >= 10 for c in clients),
                     clients=clients)
            before, counts_before = server.stats(), [c.frames for c in clients]
            time.sleep(3.0)
            after, counts_after = server.stats(), [c.frames for c in clients]
        finally:
            for client in clients:
                client.close()
    offered = after["rtsp_frames"] - before["rtsp_frames"]
    got = [a - b for a, b in zip(counts_after, counts_before)]
    print(f"rtsp: {after['rtsp_clients']} clients; the media was given {offered} frames in 3 s; "
          f"the clients decoded {got[0]} and {got[1]}")
    if after["rtsp_clients"] != 2:
        raise Failure(f"the server counts {after['rtsp_clients']} RTSP clients, not 2")
    if offered <= 0 or any(count < 0.95 * offered for count in got):
        raise Failure(f"the clients decoded {got} of {offered} frames")


# ---- stop and refusals ----------------------------------------------------

def case_stop(args):
    """SIGINT and SIGTERM: exit 0, the service stopped, a viewer and an RTSP
    client told that the stream ended."""
    os.environ.update(plugin_environment(args, args.plugins))
    Gst = gst()
    for sig in (signal.SIGINT, signal.SIGTERM):
        with Server(args).wait_ready() as server:
            viewer = Viewer(server.http)
            client = RtspClient(Gst, server.rtsp)
            try:
                wait_for("frames at both clients", lambda: viewer.parts > 0 and client.frames > 0)
                status = server.stop(sig)
                if status != 0:
                    raise Failure(f"{sig.name}: exit status {status}: {server.stderr()}")
                if not viewer.ended.wait(30):
                    raise Failure(f"{sig.name}: the viewer's stream did not end")
                wait_for(f"{sig.name}: the RTSP client to see the end", client.ended)
                if "stopped" not in server.stderr():
                    raise Failure(f"{sig.name}: no stop reported: {server.stderr()}")
            finally:
                client.close()
                viewer.close()
        print(f"stop: {sig.name} passed")


def listening_socket():
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    return taken


def case_errors(args):
    """Each refusal: its status and a message that names the cause."""
    taken = listening_socket()
    port = str(taken.getsockname()[1])
    without_encoder = [name for name in args.plugins if name != args.encoder_plugin]
    cases = [
        # name, options, emulator settings, plugins, status, message
        ("HTTP port in use", ["--http-port", port], None, None, 1,
         rf"cannot serve the live view on 127\.0\.0\.1 port {port}: .*in use"),
        ("RTSP port in use", ["--rtsp-port", port], None, None, 1,
         rf"cannot serve RTSP on 127\.0\.0\.1 port {port}"),
        ("not an address", ["--address", "camera.example"], None, None, 2,
         r'--address "camera\.example" is not an IP address'),
        ("an address not here", ["--address", "192.0.2.1"], None, None, 1,
         r"cannot serve the live view on 192\.0\.2\.1 port 0: .*assign"),
        ("init returns 0", [], "fail=instance", None, 1, r"init\(\) returned 0"),
        ("no encoder plugin", [], None, without_encoder, 1,
         r'the encoder "x264enc[^"]*" cannot be made: .*x264enc.*gstreamer1\.0-plugins-ugly'),
        ("a port out of range", ["--http-port", "65536"], None, None, 2, r"from 0 to 65535"),
    ]
    failures = []
    for name, options, emulator, plugins, status, message in cases:
        with Server(args, emulator=emulator, extra=options, plugins=plugins) as server:
            try:
                code = server.process.wait(timeout=STARTUP_SECONDS)
            except subprocess.TimeoutExpired:
                failures.append(f"{name}: still running")
                continue
            errors = server.stderr()
            if code != status or not re.search(message, errors):
                failures.append(f"{name}: status {code}, wanted {status}; stderr:\n{errors}")
            else:
                print(f"errors: {name}: {errors.strip()}")
    taken.close()
    if failures:
        raise Failure("\n".join(failures))


CASES = {
    **{f"page-{name}": (lambda args, name=name: case_page_frame(args, name)) for name in PAGE_FRAMES},
    "page-live": case_page_live,
    "page-resize": case_page_resize,
    "slow-viewer": case_slow_viewer,
    "rtsp-two-clients": case_rtsp_two_clients,
    "stop": case_stop,
    "errors": case_errors,
}
# What each case needs beyond the server's own plugins.
NEEDS = {"rtsp-two-clients": ("rtsp", "libav"), "stop": ("rtsp", "libav")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--serve", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--plugin-root", required=True, help="GStreamer's plugin folder")
    parser.add_argument("--plugins", required=True, help="the plugins the cases may load, ;-separated")
    parser.add_argument("--encoder-plugin", required=True, help="the plugin of the default encoder")
    args = parser.parse_args()
    args.plugins = [name for name in args.plugins.split(";") if name]
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    try:
        require_plugins(args, args.encoder_plugin, *NEEDS.get(args.case, ()))
        CASES[args.case](args)
    except Skip as reason:
        print(f"serve_test: {args.case} skipped: {reason}")
        sys.exit(SKIP)
    except Failure as failure:
        print(f"serve_test: {args.case} failed: {failure}", file=sys.stderr)
        sys.exit(1)
    print(f"serve_test: {args.case} passed")


if __name__ == "__main__":
    main()
