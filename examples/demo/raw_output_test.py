#!/usr/bin/env python3
"""dunvarre-demo --raw - against two sinks:

    raw_output_test.py DEMO ffmpeg FFMPEG FFPROBE OUT.mkv
    raw_output_test.py DEMO stalled

ffmpeg: the README's pipeline into a video; ffprobe finds as many 640x480
frames as the summary says were written, and written + dropped = frames.
stalled: a pipe that nobody reads for most of the run; the capture thread
keeps its pace all the same (a thread writing inline would be held at the
first frame), the frames the queue could not hold are counted as dropped,
and what arrives is exactly the written frames' bytes.
"""
import re
import subprocess
import sys
import time

WIDTH, HEIGHT, DEPTH = 640, 480, 3
FRAME = WIDTH * HEIGHT * DEPTH
RATE = 30  # the native service's default pace


def summary(stderr):
    frames = int(re.search(r"^  frames +(\d+)$", stderr, re.M).group(1))
    written, dropped = map(int, re.search(r"^  raw frames +(\d+) written, (\d+) dropped$", stderr, re.M).groups())
    assert written + dropped == frames, stderr
    return frames, written, dropped


def into_ffmpeg(demo, ffmpeg, ffprobe, video):
    capture = subprocess.Popen([demo, "--raw", "-", "--seconds", "2"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=False)
    encoder = subprocess.run([ffmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
                              "-s", f"{WIDTH}x{HEIGHT}", "-r", str(RATE), "-i", "-", video],
                             stdin=capture.stdout, timeout=90)
    capture.stdout.close()
    stderr = capture.stderr.read().decode()
    assert capture.wait(timeout=30) == 0 and encoder.returncode == 0, stderr
    frames, written, dropped = summary(stderr)
    probed = subprocess.run([ffprobe, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                             "stream=width,height,nb_read_frames", "-of", "csv=p=0", video],
                            check=True, capture_output=True, text=True).stdout.strip()
    assert probed == f"{WIDTH},{HEIGHT},{written}", (probed, stderr)
    assert written > 0
    print(f"ffmpeg: {frames} frames delivered, {written} written, {dropped} dropped; ffprobe: {probed}")


def into_stalled_pipe(demo):
    seconds, stall = 3.0, 2.5
    capture = subprocess.Popen([demo, "--raw", "-", "--seconds", str(seconds)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    time.sleep(stall)  # the pipe holds far less than one frame: the writer is stuck in its first write
    received = len(capture.stdout.read())
    stderr = capture.stderr.read().decode()
    assert capture.wait(timeout=30) == 0, stderr
    frames, written, dropped = summary(stderr)
    assert received == written * FRAME, (received, stderr)
    # Held by the sink, the capture thread would have delivered about one
    # frame during the stall and the rest after it: well under half.
    assert frames >= RATE * seconds / 2, stderr
    assert dropped > 0, stderr
    print(f"stalled: {frames} frames delivered, {written} written, {dropped} dropped, {received} bytes read")


if __name__ == "__main__":
    demo, mode = sys.argv[1:3]
    if mode == "ffmpeg":
        into_ffmpeg(demo, *sys.argv[3:6])
    else:
        into_stalled_pipe(demo)
