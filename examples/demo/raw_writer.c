#include "raw_writer.h"

#include "platform.h"
#include "program_name.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A single-producer, single-consumer ring: the capture thread fills the slot
 * at `head` and publishes it by advancing `head`; the writer empties the slot
 * at `tail` and hands it back by advancing `tail`. Each side writes only its
 * own index, so neither ever waits for the other; the semaphore counts the
 * frames queued (and, once, the end) to wake the writer. */
static struct {
    FILE *sink;
    const char *name;
    struct {
        unsigned char *data; /* grown on the capture thread, to the largest frame seen in it */
        size_t capacity;
        size_t length;
    } slots[RAW_QUEUE_FRAMES];
    atomic_size_t head; /* frames queued so far */
    atomic_size_t tail; /* frames taken by the writer so far */
    atomic_uint_fast64_t dropped;
    atomic_int done;
    /* The writer's own; read by the main thread after joining it. */
    uint64_t written;
    int write_error; /* errno of the first failed write, 0 while none failed */
    struct semaphore *ready;
    struct thread *writer;
} raw;

/* fwrite that goes on after a write a signal interrupted. */
static int write_all(const unsigned char *data, size_t length)
{
    while (length > 0) {
        size_t done = fwrite(data, 1, length, raw.sink);
        data += done;
        length -= done;
        if (length > 0) {
            if (!ferror(raw.sink) || errno != EINTR)
                return 0;
            clearerr(raw.sink);
        }
    }
    return 1;
}

static void write_frames(void)
{
    for (;;) {
        size_t tail, head;
        semaphore_wait(raw.ready);
        tail = atomic_load_explicit(&raw.tail, memory_order_relaxed);
        head = atomic_load_explicit(&raw.head, memory_order_acquire);
        if (tail == head) {
            if (atomic_load_explicit(&raw.done, memory_order_acquire))
                return;
            continue;
        }
        if (raw.write_error == 0) {
            errno = 0;
            if (write_all(raw.slots[tail % RAW_QUEUE_FRAMES].data,
                          raw.slots[tail % RAW_QUEUE_FRAMES].length))
                raw.written++;
            else
                raw.write_error = errno != 0 ? errno : EIO;
        }
        if (raw.write_error != 0) /* a failed sink drops the rest */
            atomic_fetch_add_explicit(&raw.dropped, 1, memory_order_relaxed);
        atomic_store_explicit(&raw.tail, tail + 1, memory_order_release);
    }
}

int raw_writer_start(const char *path)
{
    if (strcmp(path, "-") == 0) {
        raw.sink = stdout;
        raw.name = "standard output";
    } else {
        raw.sink = open_file_utf8(path, "wb");
        raw.name = path;
        if (!raw.sink) {
            fprintf(stderr, PROG ": --raw: cannot open %s: %s\n", path, strerror(errno));
            return 0;
        }
    }
    /* Unbuffered: a frame counted as written has reached the sink. */
    setvbuf(raw.sink, NULL, _IONBF, 0);
    use_as_byte_sink(raw.sink);
    raw.ready = semaphore_create();
    if (!raw.ready) {
        fprintf(stderr, PROG ": --raw: cannot create the writer's semaphore\n");
        return 0;
    }
    raw.writer = thread_start(write_frames);
    if (!raw.writer) {
        fprintf(stderr, PROG ": --raw: cannot start the writer thread\n");
        semaphore_destroy(raw.ready);
        return 0;
    }
    return 1;
}

void raw_writer_offer(const char *data, int32_t length)
{
    const size_t head = atomic_load_explicit(&raw.head, memory_order_relaxed);
    const size_t tail = atomic_load_explicit(&raw.tail, memory_order_acquire);
    const size_t size = data != NULL && length > 0 ? (size_t)length : 0;
    unsigned char *copy;

    if (head - tail == RAW_QUEUE_FRAMES) {
        atomic_fetch_add_explicit(&raw.dropped, 1, memory_order_relaxed);
        return;
    }
    copy = raw.slots[head % RAW_QUEUE_FRAMES].data;
    if (size > raw.slots[head % RAW_QUEUE_FRAMES].capacity) {
        copy = realloc(copy, size);
        if (!copy) {
            atomic_fetch_add_explicit(&raw.dropped, 1, memory_order_relaxed);
            return;
        }
        raw.slots[head % RAW_QUEUE_FRAMES].data = copy;
        raw.slots[head % RAW_QUEUE_FRAMES].capacity = size;
    }
    if (size > 0)
        memcpy(copy, data, size);
    raw.slots[head % RAW_QUEUE_FRAMES].length = size;
    atomic_store_explicit(&raw.head, head + 1, memory_order_release);
    semaphore_post(raw.ready);
}

int raw_writer_finish(struct raw_counts *counts)
{
    int ok;
    atomic_store_explicit(&raw.done, 1, memory_order_release);
    semaphore_post(raw.ready);
    thread_join(raw.writer);
    semaphore_destroy(raw.ready);

    if (raw.sink != stdout && fclose(raw.sink) != 0 && raw.write_error == 0)
        raw.write_error = errno;
    ok = raw.write_error == 0;
    if (!ok)
        fprintf(stderr, PROG ": --raw: writing to %s failed: %s\n", raw.name,
                strerror(raw.write_error));
    for (size_t i = 0; i < RAW_QUEUE_FRAMES; ++i)
        free(raw.slots[i].data);
    counts->written = raw.written;
    counts->dropped = atomic_load_explicit(&raw.dropped, memory_order_relaxed);
    return ok;
}
