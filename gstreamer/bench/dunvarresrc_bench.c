/* dunvarresrc's cost and losses, at the stand-in's pace of 30 frames per
 * second, in one run:
 *
 *   dunvarresrc-bench [--brief]
 *
 * Cost in the process: process CPU time per frame (every thread: the
 * service's, the element's copy, GStreamer's streaming thread) of
 * "dunvarresrc ! fakesink" against a bare library callback doing one memcpy
 * of the same frame, at 640x480 and 3840x2160, 24 bits; the median of a few
 * runs each. Cost as whole processes: this program run once per case as a
 * child (--process CASE WxH FRAMES), its CPU time from start to exit, for
 * the bare callback, the element, an appsrc host written by hand and
 * videotestsrc. Losses: frames the service delivered that did not reach the
 * sink, into fakesink, into x264enc, and with a sink that takes 100 ms per
 * frame. --brief runs a few frames of each, for the test that the program
 * works. Every wait blocks (a condition, the bus): the program's own
 * waiting costs no CPU in what it measures. */
#include "gstdunvarresrc.h"

#include "dunvarre.h"

#include <gst/gst.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The service's control, as plain C functions. */
int controlSetFrameRate(double framesPerSecond);
int controlSetFrameFormat(int32_t width, int32_t height, int32_t bits);
uint64_t controlFramesDelivered(void);
void controlReset(void);

static double now_seconds(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Frames seen where they end (the bare callback, the sink's pad), and a
 * wait for a number of them that sleeps until the frame that makes it. */
static struct {
    GMutex lock;
    GCond reached;
    guint64 seen;
    guint64 wanted;
} arrived;

static void count_frame(void)
{
    g_mutex_lock(&arrived.lock);
    if (++arrived.seen == arrived.wanted)
        g_cond_signal(&arrived.reached);
    g_mutex_unlock(&arrived.lock);
}

static void wait_for_frames(guint64 count)
{
    g_mutex_lock(&arrived.lock);
    arrived.wanted = count;
    while (arrived.seen < count)
        g_cond_wait(&arrived.reached, &arrived.lock);
    g_mutex_unlock(&arrived.lock);
}

static void reset_frames(void)
{
    g_mutex_lock(&arrived.lock);
    arrived.seen = 0;
    arrived.wanted = 0;
    g_mutex_unlock(&arrived.lock);
}

static char *copy_target;
static volatile double callback_seconds;

static void DUNVARRE_CALL copy_frame(char *data, int32_t length, int32_t width, int32_t height,
                                     int32_t bits)
{
    const double start = now_seconds(CLOCK_THREAD_CPUTIME_ID);
    (void)width;
    (void)height;
    (void)bits;
    memcpy(copy_target, data, (size_t)length);
    callback_seconds += now_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    count_frame();
}

typedef struct {
    double cpu_us; /* process CPU per frame */
    double callback_us;
    guint64 delivered; /* by the service while the run lasted */
    guint64 dropped;   /* the element's frames-dropped */
} Run;

static void use_format(int width, int height)
{
    controlReset();
    if (!controlSetFrameFormat(width, height, 24) || !controlSetFrameRate(30.0)) {
        fprintf(stderr, "dunvarresrc-bench: the service refused %dx%d at 30 fps\n", width, height);
        exit(1);
    }
}

/* Frames the service delivers before a cost is measured: the service
 * paints its pattern at startCapture, and downstream sets itself up. */
#define WARM_UP 10

static void start_bare(void)
{
    setFrameArrivedCallback(copy_frame);
    if (init() == 0) {
        fprintf(stderr, "dunvarresrc-bench: init() returned 0\n");
        exit(1);
    }
    startCapture();
}

/* The bare library: one memcpy per frame in the callback. */
static Run run_bare(int width, int height, guint frames)
{
    Run run = {0};
    double cpu;
    guint64 first;
    use_format(width, height);
    copy_target = g_malloc((gsize)width * (gsize)height * 3);
    reset_frames();
    start_bare();
    wait_for_frames(WARM_UP);
    callback_seconds = 0;
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
    first = controlFramesDelivered();
    wait_for_frames(WARM_UP + frames);
    run.delivered = controlFramesDelivered() - first;
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    run.callback_us = callback_seconds * 1e6 / (double)run.delivered;
    stopCapture();
    setFrameArrivedCallback(NULL);
    shutdown();
    run.cpu_us = cpu * 1e6 / (double)run.delivered;
    g_free(copy_target);
    return run;
}

static GstElement *launch(const char *description)
{
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    /* A missing element comes back as a partial pipeline with the error set:
       measuring it would wait for frames that never come. */
    if (pipeline == NULL || error != NULL) {
        fprintf(stderr, "dunvarresrc-bench: %s: %s\n", description,
                error ? error->message : "no pipeline");
        exit(1);
    }
    return pipeline;
}

static void fail_on_error(GstElement *pipeline, GstMessage *message)
{
    GError *error = NULL;
    if (message == NULL || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return;
    gst_message_parse_error(message, &error, NULL);
    fprintf(stderr, "dunvarresrc-bench: %s: %s\n", GST_ELEMENT_NAME(pipeline), error->message);
    exit(1);
}

static GstPadProbeReturn on_sink_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    (void)info;
    (void)data;
    count_frame();
    return GST_PAD_PROBE_OK;
}

/* Frames counted as they reach the element named "sink". */
static void count_at_sink(GstElement *pipeline)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_buffer, NULL, NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
}

static guint64 source_counter(GstElement *pipeline, const char *name)
{
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    guint64 value = 0;
    g_object_get(source, name, &value, NULL);
    gst_object_unref(source);
    return value;
}

/* "dunvarresrc ! fakesink": process CPU per frame over `frames` frames
 * once it runs. */
static Run run_element_cost(int width, int height, guint frames)
{
    Run run = {0};
    GstElement *pipeline;
    guint64 first, dropped;
    double cpu;

    use_format(width, height);
    pipeline = launch("dunvarresrc name=source framerate=30/1 ! fakesink name=sink");
    reset_frames();
    count_at_sink(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    wait_for_frames(WARM_UP);
    dropped = source_counter(pipeline, "frames-dropped");
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
    first = controlFramesDelivered();
    wait_for_frames(WARM_UP + frames);
    run.delivered = controlFramesDelivered() - first;
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    run.dropped = source_counter(pipeline, "frames-dropped") - dropped;
    fail_on_error(pipeline, gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    run.cpu_us = cpu * 1e6 / (double)run.delivered;
    return run;
}

/* "dunvarresrc num-buffers=<frames> ! <downstream>", from its start to its
 * EOS, as a user runs it: the frames it dropped. */
static Run run_element_losses(guint frames, const char *downstream, guint queue)
{
    Run run = {0};
    gchar *description = g_strdup_printf("dunvarresrc name=source framerate=30/1 num-buffers=%u "
                                         "queue-size=%u ! %s",
                                         frames, queue, downstream);
    GstElement *pipeline;
    guint64 first;

    use_format(640, 480);
    pipeline = launch(description);
    first = controlFramesDelivered();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    fail_on_error(pipeline,
                  gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_CLOCK_TIME_NONE,
                                             GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    run.dropped = source_counter(pipeline, "frames-dropped");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    run.delivered = controlFramesDelivered() - first;
    gst_object_unref(pipeline);
    g_free(description);
    return run;
}

/* The whole-process cases: each the only thing its process does. */
static GstElement *appsrc;
static guint appsrc_frames;

/* What a host writes by hand: a new buffer per frame, filled and pushed. */
static void DUNVARRE_CALL push_to_appsrc(char *data, int32_t length, int32_t width, int32_t height,
                                         int32_t bits)
{
    GstBuffer *buffer = gst_buffer_new_allocate(NULL, (gsize)length, NULL);
    GstFlowReturn flow;
    (void)width;
    (void)height;
    (void)bits;
    gst_buffer_fill(buffer, 0, data, (gsize)length);
    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    g_mutex_lock(&arrived.lock);
    if (++arrived.seen == appsrc_frames)
        g_signal_emit_by_name(appsrc, "end-of-stream", &flow);
    g_mutex_unlock(&arrived.lock);
}

/* A pipeline played to its end of stream. */
static void play_to_end(GstElement *pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    fail_on_error(pipeline,
                  gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_CLOCK_TIME_NONE,
                                             GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

static const char *const process_cases[] = {"bare", "dunvarresrc", "appsrc", "videotestsrc"};

static int run_process_case(const char *name, int width, int height, guint count)
{
    gchar *description = NULL;
    use_format(width, height);
    if (strcmp(name, "bare") == 0) {
        copy_target = g_malloc((gsize)width * (gsize)height * 3);
        start_bare();
        wait_for_frames(count);
        stopCapture();
        setFrameArrivedCallback(NULL);
        shutdown();
    } else if (strcmp(name, "dunvarresrc") == 0) {
        description =
            g_strdup_printf("dunvarresrc num-buffers=%u framerate=30/1 ! fakesink", count);
        play_to_end(launch(description));
    } else if (strcmp(name, "appsrc") == 0) {
        GstElement *pipeline;
        description = g_strdup_printf(
            "appsrc name=source is-live=true do-timestamp=true format=time "
            "caps=video/x-raw,format=RGB,width=%d,height=%d,framerate=30/1 ! fakesink",
            width, height);
        pipeline = launch(description);
        appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "source");
        appsrc_frames = count;
        setFrameArrivedCallback(push_to_appsrc);
        if (init() == 0)
            return 1;
        startCapture();
        play_to_end(pipeline);
        stopCapture();
        setFrameArrivedCallback(NULL);
        shutdown();
        gst_object_unref(appsrc);
    } else if (strcmp(name, "videotestsrc") == 0) {
        description = g_strdup_printf("videotestsrc is-live=true num-buffers=%u ! "
                                      "video/x-raw,format=RGB,width=%d,height=%d,framerate=30/1 "
                                      "! fakesink",
                                      count, width, height);
        play_to_end(launch(description));
    } else {
        fprintf(stderr, "dunvarresrc-bench: no case %s\n", name);
        return 2;
    }
    g_free(description);
    return 0;
}

/* CPU seconds of this program run as a child for one case, start to exit. */
static double process_cpu(const char *name, int width, int height, guint count)
{
    gchar *size = g_strdup_printf("%dx%d", width, height);
    gchar *frames_text = g_strdup_printf("%u", count);
    struct rusage usage;
    int status = 0;
    pid_t child;
    fflush(stdout); /* not written twice by a child that fails to start */
    child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "dunvarresrc-bench", "--process", name, size, frames_text,
              (char *)NULL);
        _exit(127);
    }
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "dunvarresrc-bench: --process %s %s %s failed (status %d)\n", name, size,
                frames_text, status);
        exit(1);
    }
    g_free(frames_text);
    g_free(size);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

#define PROCESS_RUNS 5

/* Each case as a whole process, per frame: the range over the runs, and
 * the element against each by the medians. */
static void print_process_costs(const int sizes[][2], size_t size_count, guint count, int runs)
{
    printf("\nWhole processes, %u frames at 30 fps, 24 bits: CPU time from start to exit per "
           "frame, %d runs\n",
           count, runs);
    printf("| Frame | Case | CPU per frame (range) | median | dunvarresrc against it |\n"
           "|---|---|---|---|---|\n");
    for (size_t s = 0; s < size_count; ++s) {
        double median[G_N_ELEMENTS(process_cases)];
        double low[G_N_ELEMENTS(process_cases)], high[G_N_ELEMENTS(process_cases)];
        for (size_t c = 0; c < G_N_ELEMENTS(process_cases); ++c) {
            double per_frame[PROCESS_RUNS];
            for (int r = 0; r < runs; ++r)
                per_frame[r] = process_cpu(process_cases[c], sizes[s][0], sizes[s][1], count) *
                               1e6 / (double)count;
            qsort(per_frame, (size_t)runs, sizeof per_frame[0], by_value);
            median[c] = per_frame[runs / 2];
            low[c] = per_frame[0];
            high[c] = per_frame[runs - 1];
        }
        for (size_t c = 0; c < G_N_ELEMENTS(process_cases); ++c)
            printf("| %dx%d | %s | %.0f-%.0f us | %.0f us | %.2f |\n", sizes[s][0], sizes[s][1],
                   process_cases[c], low[c], high[c], median[c], median[1] / median[c]);
    }
}

static int by_cpu(const void *a, const void *b)
{
    const double x = ((const Run *)a)->cpu_us, y = ((const Run *)b)->cpu_us;
    return (x > y) - (x < y);
}

#define REPEATS 5

static void init_gstreamer(int *argc, char ***argv)
{
    gst_init(argc, argv);
    gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "dunvarre", "dunvarresrc, linked into the benchmark",
        gst_dunvarre_src_plugin_init, "0", "Proprietary", "dunvarre", "Dunvarre", "dunvarre");
}

int main(int argc, char **argv)
{
    const gboolean brief = argc > 1 && strcmp(argv[1], "--brief") == 0;
    const guint frames = brief ? 5 : 90;
    const int sizes[][2] = {{640, 480}, {3840, 2160}};
    const int repeats = brief ? 1 : REPEATS;

    g_mutex_init(&arrived.lock);
    g_cond_init(&arrived.reached);
    if (argc == 5 && strcmp(argv[1], "--process") == 0) {
        int width = 0, height = 0;
        guint count = 0;
        if (sscanf(argv[3], "%dx%d", &width, &height) != 2 || sscanf(argv[4], "%u", &count) != 1) {
            fprintf(stderr, "usage: dunvarresrc-bench --process CASE WIDTHxHEIGHT FRAMES\n");
            return 2;
        }
        if (strcmp(argv[2], "bare") != 0) /* a bare host has no GStreamer to set up */
            init_gstreamer(&argc, &argv);
        return run_process_case(argv[2], width, height, count);
    }
    init_gstreamer(&argc, &argv);

    printf("Per frame at 30 fps, 24 bits, median of %d runs of %u frames (process CPU time)\n",
           repeats, frames);
    printf(
        "| Frame | bare callback + memcpy: CPU | of it in the callback | dunvarresrc ! fakesink: "
        "CPU | ratio | lost |\n|---|---|---|---|---|---|\n");
    for (size_t s = 0; s < G_N_ELEMENTS(sizes); ++s) {
        Run bare[REPEATS], element[REPEATS];
        for (int r = 0; r < repeats; ++r) {
            bare[r] = run_bare(sizes[s][0], sizes[s][1], frames);
            element[r] = run_element_cost(sizes[s][0], sizes[s][1], frames);
        }
        qsort(bare, (size_t)repeats, sizeof bare[0], by_cpu);
        qsort(element, (size_t)repeats, sizeof element[0], by_cpu);
        {
            const Run *b = &bare[repeats / 2], *e = &element[repeats / 2];
            printf("| %dx%d | %.0f us | %.0f us | %.0f us | %.2f | %" G_GUINT64_FORMAT
                   " of %" G_GUINT64_FORMAT " |\n",
                   sizes[s][0], sizes[s][1], b->cpu_us, b->callback_us, e->cpu_us,
                   e->cpu_us / b->cpu_us, e->dropped, e->delivered);
        }
    }

    print_process_costs(sizes, G_N_ELEMENTS(sizes), brief ? 3 : 150, brief ? 1 : PROCESS_RUNS);

    printf("\nFrames lost at 30 fps, 640x480x24, %u frames pushed\n", frames);
    printf("| Downstream | queue-size | delivered | dropped |\n|---|---|---|---|\n");
    {
        static const struct {
            const char *name;
            const char *downstream;
            guint queue;
        } sinks[] = {
            {"fakesink", "fakesink", 4},
            {"x264enc",
             "videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency ! fakesink", 4},
            {"x264enc",
             "videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency ! fakesink", 8},
            {"slow sink (100 ms per frame)", "identity sleep-time=100000 ! fakesink", 2},
            {"slow sink (100 ms per frame)", "identity sleep-time=100000 ! fakesink", 8},
        };
        for (size_t i = 0; i < G_N_ELEMENTS(sinks); ++i) {
            GstElementFactory *encoder = NULL;
            Run run;
            /* x264enc is optional (gstreamer1.0-plugins-ugly): its rows say so where it is
             * missing. */
            if (strcmp(sinks[i].name, "x264enc") == 0 &&
                (encoder = gst_element_factory_find("x264enc")) == NULL) {
                printf("| %s | %u | not installed | |\n", sinks[i].name, sinks[i].queue);
                continue;
            }
            if (encoder != NULL)
                gst_object_unref(encoder);
            run = run_element_losses(frames, sinks[i].downstream, sinks[i].queue);
            printf("| %s | %u | %" G_GUINT64_FORMAT " | %" G_GUINT64_FORMAT " |\n", sinks[i].name,
                   sinks[i].queue, run.delivered, run.dropped);
        }
    }
    return 0;
}
