/* dunvarresrc's cost and losses, at the stand-in's pace of 30 frames per
 * second, in one run:
 *
 *   dunvarresrc-bench [--brief]
 *
 * Cost: process CPU time per frame (every thread: the service's, the
 * element's copy, GStreamer's streaming thread) of "dunvarresrc ! fakesink"
 * against a bare library callback doing one memcpy of the same frame, at
 * 640x480 and 3840x2160, 24 bits; the median of a few runs each. Losses:
 * frames the service delivered that did not reach the sink, into fakesink,
 * into x264enc, and with a sink that takes 100 ms per frame. --brief runs
 * a few frames of each, for the test that the program works. */
#include "gstdunvarresrc.h"

#include "dunvarre.h"

#include <gst/gst.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

static void wait_for_frames(guint64 from, guint64 frames)
{
    while (controlFramesDelivered() - from < frames)
        g_usleep(2000);
}

/* The bare library: one memcpy per frame in the callback. */
static Run run_bare(int width, int height, guint frames)
{
    Run run = {0};
    double cpu;
    guint64 first;
    use_format(width, height);
    copy_target = g_malloc((gsize)width * (gsize)height * 3);
    setFrameArrivedCallback(copy_frame);
    if (init() == 0) {
        fprintf(stderr, "dunvarresrc-bench: init() returned 0\n");
        exit(1);
    }
    first = controlFramesDelivered();
    startCapture();
    wait_for_frames(first, WARM_UP);
    callback_seconds = 0;
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
    first = controlFramesDelivered();
    wait_for_frames(first, frames);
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
    if (pipeline == NULL) {
        fprintf(stderr, "dunvarresrc-bench: %s: %s\n", description, error->message);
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
    pipeline = launch("dunvarresrc name=source framerate=30/1 ! fakesink");
    first = controlFramesDelivered();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    wait_for_frames(first, WARM_UP);
    dropped = source_counter(pipeline, "frames-dropped");
    cpu = now_seconds(CLOCK_PROCESS_CPUTIME_ID);
    first = controlFramesDelivered();
    wait_for_frames(first, frames);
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

static int by_cpu(const void *a, const void *b)
{
    const double x = ((const Run *)a)->cpu_us, y = ((const Run *)b)->cpu_us;
    return (x > y) - (x < y);
}

#define REPEATS 5

int main(int argc, char **argv)
{
    const gboolean brief = argc > 1 && strcmp(argv[1], "--brief") == 0;
    const guint frames = brief ? 5 : 90;
    const int sizes[][2] = {{640, 480}, {3840, 2160}};
    const int repeats = brief ? 1 : REPEATS;

    gst_init(&argc, &argv);
    gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "dunvarre", "dunvarresrc, linked into the benchmark",
        gst_dunvarre_src_plugin_init, "0", "Proprietary", "dunvarre", "Dunvarre", "dunvarre");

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
