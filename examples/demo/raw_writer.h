/* --raw: every frame's bytes, as delivered, back to back into a file or
 * standard output, written by a thread of its own.
 *
 * The capture thread only copies each frame into a free slot of a bounded
 * queue and goes on; when the sink is slow and the queue is full, the frame
 * is dropped and counted. So a stalled pipe costs frames, never the capture
 * thread's pace. */
#ifndef DUNVARRE_DEMO_RAW_WRITER_H
#define DUNVARRE_DEMO_RAW_WRITER_H

#include <stdint.h>

/* Frames the queue holds: about half a second at 30 frames per second. */
#define RAW_QUEUE_FRAMES 16

struct raw_counts {
    uint64_t written; /* frames whose bytes reached the sink */
    uint64_t dropped; /* frames not written: the queue was full, or the sink failed */
};

/* Opens `path` ("-": standard output) and starts the writer thread. Returns 1,
 * or 0 after saying why on stderr. */
int raw_writer_start(const char *path);

/* On the capture thread: queues a copy of the frame, or drops it. Never waits. */
void raw_writer_offer(const char *data, int32_t length);

/* Once no delivery can run any more (stopCapture has returned): writes what
 * is queued, ends the writer thread and closes the sink. Returns 1 when every
 * write succeeded, or 0 after saying why on stderr; `counts` is filled in
 * either way. */
int raw_writer_finish(struct raw_counts *counts);

#endif
