"""dunvarre-serve's figures (docs/serving.md): the server's CPU per frame,
the latency from a frame's arrival at dunvarresrc to each kind of client,
and the frames each client gets, in three phases of one run:

  idle     no client
  viewer   one live viewer (MJPEG over HTTP)
  all      the viewer and two RTSP clients (H.264, decoded)

    serve_bench.py --serve PROGRAM --work DIR --plugin-root DIR --plugins A;B;...
                   [--framerate N/D] [--seconds N] [--brief]

It runs the server and its clients as serve_test.py does (the same
classes), on 127.0.0.1, with the stand-in's frames (640x480 RGB at 30 fps
unless OSKELIN_EMULATOR says otherwise). Nothing is asserted: --brief runs
each phase for a second, as a test that the benchmark still runs.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import serve_test  # noqa: E402  (the server and the clients, written once)

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time of `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def median_and_p95(ages):
    if not ages:
        return "-"
    ordered = sorted(ages)
    return f"{statistics.median(ordered):.1f} / {ordered[int(0.95 * (len(ordered) - 1))]:.1f}"


def measure(server, seconds, viewers=(), clients=()):
    """One phase: the server's CPU per frame received, and per client its
    frames and their latency, over `seconds`."""
    for counter in (*viewers, *clients):
        counter.ages_ms.clear()
    before = server.stats()
    cpu_before = cpu_seconds(server.process.pid)
    counts_before = [v.parts for v in viewers] + [c.frames for c in clients]
    time.sleep(seconds)
    after = server.stats()
    cpu = cpu_seconds(server.process.pid) - cpu_before
    counts = [now - then for now, then in zip(
        [v.parts for v in viewers] + [c.frames for c in clients], counts_before)]
    frames = after["received"] - before["received"]
    return {
        "frames": frames,
        "cpu_ms_per_frame": 1000 * cpu / frames if frames else float("nan"),
        "cpu_share": cpu / seconds,
        "clients": [(kind, count, median_and_p95(counter.ages_ms)) for kind, count, counter in zip(
            ["viewer"] * len(viewers) + ["rtsp"] * len(clients), counts, (*viewers, *clients))],
        "rtsp_frames": after["rtsp_frames"] - before["rtsp_frames"],
    }


def report(name, figures):
    print(f"{name:7} {figures['frames']:4d} frames received, server CPU "
          f"{figures['cpu_ms_per_frame']:.2f} ms per frame ({100 * figures['cpu_share']:.1f} % of a core)")
    for kind, count, latency in figures["clients"]:
        offered = figures["rtsp_frames"] if kind == "rtsp" else figures["frames"]
        print(f"        {kind:6} {count:4d} of {offered:4d} frames, latency median / 95th "
              f"percentile {latency} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--plugin-root", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--brief", action="store_true")
    parser.add_argument("--framerate", help="dunvarre-serve's --framerate (none by default)")
    args = parser.parse_args()
    args.plugins = [name for name in args.plugins.split(";") if name]
    seconds = 1.0 if args.brief else args.seconds
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    os.environ.update(serve_test.plugin_environment(args, args.plugins))
    Gst = serve_test.gst()
    extra = ["--framerate", args.framerate] if args.framerate else []
    with serve_test.Server(args, extra=extra).wait_ready() as server:
        time.sleep(seconds / 2)  # past the start
        report("idle", measure(server, seconds))
        viewer = serve_test.Viewer(server.http)
        serve_test.wait_for("the viewer's first frames", lambda: viewer.parts > 5)
        report("viewer", measure(server, seconds, viewers=[viewer]))
        clients = [serve_test.RtspClient(Gst, server.rtsp) for _ in range(2)]
        try:
            serve_test.wait_for("the RTSP clients' first frames",
                                lambda: all(c.frames > 5 for c in clients), clients=clients)
            # The RTCP sender report that dates the frames comes within seconds.
            serve_test.wait_for("the RTSP clients' frame times", lambda: all(c.ages_ms for c in clients),
                                clients=clients)
            report("all", measure(server, seconds, viewers=[viewer], clients=clients))
        finally:
            for client in clients:
                client.close()
            viewer.close()
        server.stop()


if __name__ == "__main__":
    main()
