/*
 * dunvarre-demo: a small host for Dunvarre.
 *
 * It loads the library by name through the platform loader, as real hosts
 * do, runs the capture service for a while, shows a live frame rate, and can
 * save the last frame it received as a PNG, or write every frame's bytes to a
 * file or a pipe (ffmpeg).
 *
 *   dunvarre-demo [--seconds N] [--png FILE] [--raw FILE]
 *
 * Threads: the frame callback runs on the capture service's delivery thread.
 * It only touches C11 atomics, with --png a host-owned copy buffer that the
 * main thread reads after stopCapture() has returned, when no delivery can
 * still be running, and with --raw the writer's queue, which never makes it
 * wait (raw_writer.h). No lock is needed for any of them.
 */
#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#  define __USE_MINGW_ANSI_STDIO 1 /* %llu with mingw's printf */
#endif

#include "dunvarre_loader.h"
#include "options.h"
#include "platform.h"
#include "png_writer.h"
#include "program_name.h"
#include "raw_writer.h"

#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Written on the capture thread, read live by the main thread. Relaxed
 * order is enough: each value is a statistic on its own. The three geometry
 * values may briefly come from different frames in a live read, which only
 * affects one progress line. */
static atomic_uint_fast64_t frames_seen;
static atomic_uint_fast64_t bytes_seen;
static atomic_int last_width, last_height, last_bits;

/* The copy of the last frame for --png. Written only on the capture thread;
 * read only by the main thread after stopCapture() has returned. */
static struct {
    int wanted;
    unsigned char *data; /* host-owned, grown with realloc */
    size_t capacity;
    size_t length;
    int32_t width, height, bits;
    int valid;         /* data/length/geometry describe one whole frame */
    int out_of_memory; /* the latest frame could not be copied */
} last_frame;

/* With --raw: every frame goes to the writer's queue. Set before the callback
 * is registered. */
static int raw_wanted;

/* Where the progress and the summary go: stdout, unless the frames do. */
static FILE *report;

static void DUNVARRE_CALL on_frame(char *data, int32_t length, int32_t width, int32_t height,
                                   int32_t bits)
{
    atomic_fetch_add_explicit(&frames_seen, 1, memory_order_relaxed);
    if (length > 0)
        atomic_fetch_add_explicit(&bytes_seen, (uint_fast64_t)length, memory_order_relaxed);
    atomic_store_explicit(&last_width, width, memory_order_relaxed);
    atomic_store_explicit(&last_height, height, memory_order_relaxed);
    atomic_store_explicit(&last_bits, bits, memory_order_relaxed);
    if (raw_wanted)
        raw_writer_offer(data, length);

    /* `data` is only valid during this call, so the PNG needs a copy. A frame
     * without bytes leaves the previous copy in place. */
    if (!last_frame.wanted || data == NULL || length <= 0)
        return;
    if ((size_t)length > last_frame.capacity) {
        unsigned char *grown = realloc(last_frame.data, (size_t)length);
        if (!grown) {
            last_frame.valid = 0;
            last_frame.out_of_memory = 1;
            return;
        }
        last_frame.data = grown;
        last_frame.capacity = (size_t)length;
    }
    memcpy(last_frame.data, data, (size_t)length);
    last_frame.length = (size_t)length;
    last_frame.width = width;
    last_frame.height = height;
    last_frame.bits = bits;
    last_frame.valid = 1;
    last_frame.out_of_memory = 0;
}

static int save_last_frame(const char *path)
{
    if (!last_frame.valid) {
        fprintf(stderr, PROG ": no PNG written: %s\n",
                last_frame.out_of_memory ? "out of memory copying the last frame"
                                         : "no frame with data was received");
        return 0;
    }
    return write_frame_png(path, last_frame.data, last_frame.length, last_frame.width,
                           last_frame.height, last_frame.bits);
}

/* The live rates cover about the last second: over a single 250 ms step a
 * steady 30 fps would read as 28 or 32, depending on where the frames fall. */
#define RATE_HISTORY 4

struct progress {
    int terminal;
    unsigned window; /* lines back the rates are measured over */
    unsigned count;  /* samples taken so far, the start included */
    struct {
        double time;
        uint_fast64_t frames, bytes;
    } history[RATE_HISTORY]; /* ring of the latest samples */
    int drawn_length;        /* width of the line currently on the terminal */
};

static void start_progress(struct progress *progress, int terminal, double now)
{
    memset(progress, 0, sizeof *progress);
    progress->terminal = terminal;
    progress->window = terminal ? RATE_HISTORY : 1;
    progress->history[0].time = now;
    progress->count = 1;
}

static void show_progress(struct progress *progress, double now)
{
    char geometry[64], line[160];
    const uint_fast64_t frames = atomic_load_explicit(&frames_seen, memory_order_relaxed);
    const uint_fast64_t bytes = atomic_load_explicit(&bytes_seen, memory_order_relaxed);
    /* Until the ring has filled up, the oldest sample is the start. */
    const unsigned back = progress->count >= progress->window
                              ? (progress->count - progress->window) % RATE_HISTORY
                              : 0;
    const double span = now - progress->history[back].time;
    const double fps = span > 0 ? (double)(frames - progress->history[back].frames) / span : 0;
    const double mbps = span > 0 ? (double)(bytes - progress->history[back].bytes) / span / 1e6 : 0;
    const unsigned next = progress->count % RATE_HISTORY;
    int length;

    if (frames == 0)
        snprintf(geometry, sizeof geometry, "no frame yet");
    else
        snprintf(geometry, sizeof geometry, "%dx%d %d bits",
                 atomic_load_explicit(&last_width, memory_order_relaxed),
                 atomic_load_explicit(&last_height, memory_order_relaxed),
                 atomic_load_explicit(&last_bits, memory_order_relaxed));
    length = snprintf(line, sizeof line, "frames %llu  %.1f fps  %.2f MB/s  %s",
                      (unsigned long long)frames, fps, mbps, geometry);
    if (length < 0)
        return;
    if (length >= (int)sizeof line)
        length = (int)sizeof line - 1;

    if (progress->terminal) {
        /* Redraw in place; spaces over whatever a longer earlier line left,
         * which needs no terminal escape codes. */
        int pad = progress->drawn_length > length ? progress->drawn_length - length : 0;
        fprintf(report, "\r%s%*s", line, pad, "");
        if (pad > 0)
            fprintf(report, "\r%s", line);
        progress->drawn_length = length;
    } else {
        fprintf(report, "%s\n", line);
    }
    fflush(report);
    progress->history[next].time = now;
    progress->history[next].frames = frames;
    progress->history[next].bytes = bytes;
    progress->count++;
}

/* `raw`: what --raw wrote, or NULL without it. */
static void print_summary(double seconds, int signal_number, const struct raw_counts *raw)
{
    const uint_fast64_t frames = atomic_load_explicit(&frames_seen, memory_order_relaxed);
    const uint_fast64_t bytes = atomic_load_explicit(&bytes_seen, memory_order_relaxed);

    if (signal_number == SIGINT)
        fprintf(report, "capture stopped by Ctrl-C\n");
    else if (signal_number == SIGTERM)
        fprintf(report, "capture stopped by SIGTERM\n");
    else if (signal_number != 0)
        fprintf(report, "capture stopped by signal %d\n", signal_number);
    else
        fprintf(report, "capture stopped after the requested time\n");
    fprintf(report, "  frames       %llu\n", (unsigned long long)frames);
    fprintf(report, "  seconds      %.3f\n", seconds);
    fprintf(report, "  average fps  %.2f\n", seconds > 0 ? (double)frames / seconds : 0.0);
    fprintf(report, "  MB/s         %.2f\n", seconds > 0 ? (double)bytes / seconds / 1e6 : 0.0);
    if (frames == 0) {
        fprintf(report, "  geometry     none\n");
        fprintf(report, "  bits         none\n");
    } else {
        fprintf(report, "  geometry     %dx%d\n",
                atomic_load_explicit(&last_width, memory_order_relaxed),
                atomic_load_explicit(&last_height, memory_order_relaxed));
        fprintf(report, "  bits         %d\n",
                atomic_load_explicit(&last_bits, memory_order_relaxed));
    }
    if (raw)
        fprintf(report, "  raw frames   %llu written, %llu dropped\n",
                (unsigned long long)raw->written, (unsigned long long)raw->dropped);
    fflush(report);
}

int main(int argc, char **argv)
{
    struct options options;
    struct dunvarre_api api;
    struct progress progress;
    struct raw_counts raw_counts;
    double started, deadline, interval, next_line, stopped;
    int status;
    /* File names as the user typed them, also where the ANSI code page
     * cannot spell them (Windows). */
    argv = command_line_utf8(&argc, argv);
    if (!argv) {
        fprintf(stderr, PROG ": out of memory reading the command line\n");
        return EXIT_FAILURE;
    }
    status = parse_options(argc, argv, &options);
    if (status >= 0)
        return status;

    if (options.png_path && !png_writer_built()) {
        fprintf(stderr, PROG ": --png: PNG output not built into this demo (it was built "
                             "without libpng)\n");
        return EXIT_FAILURE;
    }
    if (!load_dunvarre(&api))
        return EXIT_FAILURE;
    report = options.raw_path && strcmp(options.raw_path, "-") == 0 ? stderr : stdout;
    raw_wanted = options.raw_path != NULL;
    if (raw_wanted && !raw_writer_start(options.raw_path))
        return EXIT_FAILURE;
    install_stop_handlers();

    /* Set before the callback is registered, which publishes it to the
     * capture thread along with the callback itself. */
    last_frame.wanted = options.png_path != NULL;
    api.setFrameArrivedCallback(on_frame);
    if (!api.init()) {
        fprintf(stderr, PROG ": init failed: the capture service did not accept the "
                             "frame relay\n");
        api.shutdown();
        if (raw_wanted)
            raw_writer_finish(&raw_counts);
        return EXIT_FAILURE;
    }

    interval = stream_is_terminal(report) ? 0.25 : 1.0;
    started = monotonic_seconds();
    api.startCapture();
    start_progress(&progress, interval < 1.0, started);
    deadline = started + options.seconds;
    next_line = started + interval;

    /* Each pass sleeps to the next progress line or the end, whichever is
     * first; the stop flag is checked after every wake-up. */
    while (!stop_signal()) {
        double now = monotonic_seconds();
        if (now >= deadline)
            break;
        if (now >= next_line) {
            show_progress(&progress, now);
            while (next_line <= now)
                next_line += interval;
            continue;
        }
        sleep_briefly_until(next_line < deadline ? next_line : deadline);
    }

    api.stopCapture();
    stopped = monotonic_seconds();
    /* From here on no delivery runs: the frame copy belongs to this thread. */
    api.shutdown();
    status = EXIT_SUCCESS;
    if (raw_wanted && !raw_writer_finish(&raw_counts))
        status = EXIT_FAILURE;

    if (progress.terminal && progress.drawn_length > 0)
        fprintf(report, "\n");
    print_summary(stopped - started, stop_signal(), raw_wanted ? &raw_counts : NULL);

    if (options.png_path) {
        if (save_last_frame(options.png_path))
            fprintf(report, "saved last frame to %s\n", options.png_path);
        else
            status = EXIT_FAILURE;
    }
    free(last_frame.data);
    return status;
}
