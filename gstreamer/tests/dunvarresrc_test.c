/* dunvarresrc in GstHarness, registered statically, against the service
 * this build binds to. The service's own capture thread is kept silent (a
 * frame every 1000 s) and the tests hand it exact frames through its control
 * (tests/support/service_control_c.cpp), which delivers them to the relay on
 * the test's thread as the capture thread would. */
#include "gstdunvarresrc.h"

#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <stdint.h>
#include <string.h>

/* The service's control, as plain C functions. */
int controlSetFrameRate(double framesPerSecond);
int controlDeliverFrame(char *data, int32_t length, int32_t width, int32_t height, int32_t bits);
void controlFailNextRegistration(void);
void controlReset(void);

/* A frame's bytes, different for every `variant`. */
static guint8 *make_frame(gsize length, guint variant)
{
    guint8 *bytes = g_malloc(length > 0 ? length : 1);
    for (gsize i = 0; i < length; ++i)
        bytes[i] = (guint8)((i * 31u + variant * 7u + 1u) & 0xffu);
    return bytes;
}

static gsize length_of(gint width, gint height, gint bits)
{
    return (gsize)width * (gsize)height * (gsize)((bits + 7) / 8);
}

/* One frame of `variant` handed to the library's relay. */
static void deliver(gint width, gint height, gint bits, guint variant)
{
    const gsize length = length_of(width, height, bits);
    guint8 *bytes = make_frame(length, variant);
    fail_unless(controlDeliverFrame((char *)bytes, (int32_t)length, width, height, bits));
    g_free(bytes);
}

/* A harness over a fresh dunvarresrc, its service silent. */
static GstHarness *new_source(gboolean offer_meta)
{
    GstHarness *h;
    controlReset();
    fail_unless(controlSetFrameRate(0.001));
    h = gst_harness_new("dunvarresrc");
    if (offer_meta)
        gst_harness_add_propose_allocation_meta(h, GST_VIDEO_META_API_TYPE, NULL);
    return h;
}

static GstBus *watch(GstElement *element)
{
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(element, bus);
    return bus;
}

static void unwatch(GstElement *element, GstBus *bus)
{
    gst_element_set_bus(element, NULL);
    gst_object_unref(bus);
}

/* Every row of `buffer`, laid out as `caps` and its meta say, against the
 * packed rows of the frame of `variant`. */
static void expect_rows(GstBuffer *buffer, GstCaps *caps, gint width, gint height, gint bits,
                        guint variant)
{
    const gsize row = (gsize)width * (gsize)(bits / 8);
    guint8 *expected = make_frame(row * (gsize)height, variant);
    GstVideoInfo info;
    GstVideoFrame frame;
    fail_unless(gst_video_info_from_caps(&info, caps));
    fail_unless(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    for (gint y = 0; y < height; ++y) {
        const guint8 *got = (const guint8 *)GST_VIDEO_FRAME_PLANE_DATA(&frame, 0) +
                            (gsize)y * (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        fail_unless(memcmp(got, expected + (gsize)y * row, row) == 0, "row %d differs", y);
    }
    gst_video_frame_unmap(&frame);
    g_free(expected);
}

static void expect_caps(GstHarness *h, const char *format, gint width, gint height)
{
    GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
    GstStructure *s;
    gint w = 0, ht = 0;
    fail_unless(caps != NULL);
    s = gst_caps_get_structure(caps, 0);
    fail_unless_equals_string(gst_structure_get_string(s, "format"), format);
    fail_unless(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &ht));
    fail_unless_equals_int(w, width);
    fail_unless_equals_int(ht, height);
    gst_caps_unref(caps);
}

static guint64 counter(GstHarness *h, const char *name)
{
    guint64 value = 0;
    g_object_get(h->element, name, &value, NULL);
    return value;
}

/* Each bits value, with rows that are and are not a multiple of 4 bytes,
 * once with the GstVideoMeta offered downstream and once without. */
static const struct {
    gint width, height, bits;
    const char *format;
} formats[] = {
    {6, 3, 8, "GRAY8"},                         /* 6-byte rows: padded to 8 without the meta */
    {8, 2, 8, "GRAY8"},                         /* rows already a multiple of 4 */
    {5, 3, 16, "GRAY16_LE"},                    /* 10-byte rows */
    {4, 2, 16, "GRAY16_LE"}, {5, 3, 24, "RGB"}, /* 15-byte rows */
    {4, 3, 24, "RGB"},       {3, 2, 32, "RGBx"},
};

GST_START_TEST(caps_and_rows_per_format)
{
    const guint row_index = (guint)__i__ / 2;
    const gboolean offer_meta = __i__ % 2 == 1;
    const gint width = formats[row_index].width, height = formats[row_index].height;
    const gint bits = formats[row_index].bits;
    GstHarness *h = new_source(offer_meta);
    GstBuffer *buffer;
    GstCaps *caps;
    GstVideoMeta *meta;
    GstVideoInfo info;

    gst_harness_play(h);
    deliver(width, height, bits, row_index);
    buffer = gst_harness_pull(h);
    fail_unless(buffer != NULL);
    expect_caps(h, formats[row_index].format, width, height);
    caps = gst_pad_get_current_caps(h->sinkpad);
    fail_unless(gst_video_info_from_caps(&info, caps));
    meta = gst_buffer_get_video_meta(buffer);
    if (offer_meta) {
        /* The packed frame as it came, its rows described. */
        fail_unless(meta != NULL);
        fail_unless_equals_int(meta->stride[0], width * (bits / 8));
        fail_unless_equals_uint64(gst_buffer_get_size(buffer), length_of(width, height, bits));
    } else {
        /* GStreamer's default layout: rows padded to 4 bytes. */
        fail_unless(meta == NULL);
        fail_unless_equals_uint64(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&info));
    }
    expect_rows(buffer, caps, width, height, bits, row_index);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    gst_harness_teardown(h);
}
GST_END_TEST

/* A new geometry mid-stream: new caps before its first buffer, and
 * timestamps from the clock that keep rising. */
GST_START_TEST(geometry_change_renegotiates)
{
    GstHarness *h = new_source(FALSE);
    GstBuffer *first, *second;
    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    deliver(8, 4, 24, 1);
    first = gst_harness_pull(h);
    expect_caps(h, "RGB", 8, 4);
    g_usleep(2000);
    deliver(6, 3, 8, 2);
    second = gst_harness_pull(h);
    expect_caps(h, "GRAY8", 6, 3);
    {
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        expect_rows(second, caps, 6, 3, 8, 2);
        gst_caps_unref(caps);
    }
    fail_unless(GST_BUFFER_PTS_IS_VALID(first) && GST_BUFFER_PTS_IS_VALID(second));
    fail_unless(GST_BUFFER_PTS(second) > GST_BUFFER_PTS(first));
    gst_buffer_unref(first);
    gst_buffer_unref(second);
    gst_harness_teardown(h);
}
GST_END_TEST

/* Frames the element cannot describe are counted and never pushed. */
GST_START_TEST(malformed_frames_refused)
{
    GstHarness *h = new_source(FALSE);
    char bytes[64] = {0};
    GstBuffer *buffer;
    gst_harness_play(h);
    fail_unless(controlDeliverFrame(bytes, 13, 2, 2, 24)); /* 13 bytes, not 2*2*3 */
    fail_unless(controlDeliverFrame(bytes, 8, 2, 2, 12));  /* bits 12 */
    fail_unless(controlDeliverFrame(bytes, 0, 0, 4, 8));   /* no width */
    fail_unless(controlDeliverFrame(bytes, -4, 2, -2, 8)); /* negative */
    fail_unless(controlDeliverFrame(NULL, 16, 4, 4, 8));   /* no data */
    deliver(4, 2, 8, 5);
    buffer = gst_harness_pull(h);
    expect_caps(h, "GRAY8", 4, 2);
    fail_unless_equals_uint64(gst_buffer_get_size(buffer), 8);
    fail_unless_equals_uint64(counter(h, "frames-refused"), 5);
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 0);
    gst_buffer_unref(buffer);
    gst_harness_teardown(h);
}
GST_END_TEST

static guint frame_variant(GstBuffer *buffer)
{
    guint8 byte = 0;
    gst_buffer_extract(buffer, 0, &byte, 1);
    return (guint)(byte - 1u) / 7u; /* make_frame's byte 0 is variant * 7 + 1 */
}

/* Until `count` buffers have reached the harness: the streaming thread is
 * then held in the push of the last (in blocking push mode). */
static void wait_until_pushed(GstHarness *h, guint count)
{
    while (gst_harness_buffers_received(h) < count)
        g_usleep(1000);
}

static guint pull_variant(GstHarness *h)
{
    GstBuffer *buffer = gst_harness_pull(h);
    guint variant;
    fail_unless(buffer != NULL);
    variant = frame_variant(buffer);
    gst_buffer_unref(buffer);
    return variant;
}

/* A source whose queue holds `queue_size` frames, with frame 0 held in the
 * push to a harness that takes buffers only when pulled. */
static GstHarness *new_held_source(guint queue_size)
{
    GstHarness *h = new_source(FALSE);
    g_object_set(h->element, "queue-size", queue_size, NULL);
    gst_harness_set_blocking_push_mode(h);
    gst_harness_play(h);
    deliver(4, 2, 8, 0);
    wait_until_pushed(h, 1);
    return h;
}

/* The next QoS message on `bus`: drops counted in buffers, as given. */
static void expect_qos(GstBus *bus, guint64 processed, guint64 dropped)
{
    GstMessage *qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
    GstFormat format = GST_FORMAT_UNDEFINED;
    guint64 got_processed = 0, got_dropped = 0;
    fail_unless(qos != NULL);
    gst_message_parse_qos_stats(qos, &format, &got_processed, &got_dropped);
    fail_unless_equals_int(format, GST_FORMAT_BUFFERS);
    fail_unless_equals_uint64(got_processed, processed);
    fail_unless_equals_uint64(got_dropped, dropped);
    gst_message_unref(qos);
}

/* A consumer that holds the streaming thread: the callback never waits, the
 * queue (2 here) keeps the newest frames, and the losses are counted, posted
 * as QoS and marked DISCONT on the next buffer. */
GST_START_TEST(slow_consumer_drops_oldest)
{
    GstHarness *h = new_held_source(2);
    GstBus *bus = watch(h->element);
    GstBuffer *buffer;

    for (guint variant = 1; variant <= 9; ++variant)
        deliver(4, 2, 8, variant);
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 7);

    buffer = gst_harness_pull(h);
    fail_unless_equals_uint64(frame_variant(buffer), 0);
    gst_buffer_unref(buffer);
    buffer = gst_harness_pull(h);
    fail_unless_equals_uint64(frame_variant(buffer), 8);
    fail_unless(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
    gst_buffer_unref(buffer);
    buffer = gst_harness_pull(h);
    fail_unless_equals_uint64(frame_variant(buffer), 9);
    fail_if(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
    gst_buffer_unref(buffer);

    expect_qos(bus, 2, 7);
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

/* How a stream ends: an EOS before any frame (no caps to negotiate yet),
 * an EOS after frames, num-buffers. */
static const struct {
    gint num_buffers;
    guint frames;
    gboolean send_eos;
} endings[] = {
    {-1, 0, TRUE},
    {-1, 2, TRUE},
    {2, 2, FALSE},
};

GST_START_TEST(stream_ends_with_eos)
{
    GstHarness *h = new_source(FALSE);
    GstEvent *event;
    g_object_set(h->element, "num-buffers", endings[__i__].num_buffers, NULL);
    gst_harness_play(h);
    for (guint variant = 0; variant < endings[__i__].frames; ++variant) {
        deliver(4, 2, 8, variant);
        gst_buffer_unref(gst_harness_pull(h));
    }
    if (endings[__i__].send_eos)
        fail_unless(gst_element_send_event(h->element, gst_event_new_eos()));
    while ((event = gst_harness_pull_event(h)) != NULL && GST_EVENT_TYPE(event) != GST_EVENT_EOS)
        gst_event_unref(event);
    fail_unless(event != NULL);
    gst_event_unref(event);
    fail_unless_equals_uint64(gst_harness_buffers_received(h), endings[__i__].frames);
    gst_harness_teardown(h);
}
GST_END_TEST

/* PLAYING -> PAUSED -> PLAYING: nothing is pushed of what arrives while
 * paused, and frames flow again after. */
GST_START_TEST(pause_and_resume)
{
    GstHarness *h = new_source(FALSE);
    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    for (guint round = 0; round < 5; ++round) {
        GstBuffer *buffer;
        deliver(4, 2, 8, 2 * round);
        buffer = gst_harness_pull(h);
        fail_unless_equals_uint64(frame_variant(buffer), 2 * round);
        gst_buffer_unref(buffer);
        fail_unless(gst_element_set_state(h->element, GST_STATE_PAUSED) !=
                    GST_STATE_CHANGE_FAILURE);
        deliver(4, 2, 8, 2 * round + 1); /* paused: discarded */
        fail_unless(gst_element_set_state(h->element, GST_STATE_PLAYING) !=
                    GST_STATE_CHANGE_FAILURE);
    }
    deliver(4, 2, 8, 10);
    {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless_equals_uint64(frame_variant(buffer), 10);
        gst_buffer_unref(buffer);
    }
    fail_unless_equals_uint64(gst_harness_buffers_received(h), 6);
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 0);
    gst_harness_teardown(h);
}
GST_END_TEST

/* Live, one frame period at least, the whole queue at most. */
GST_START_TEST(latency_from_framerate)
{
    GstHarness *h = new_source(FALSE);
    GstQuery *query = gst_query_new_latency();
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    g_object_set(h->element, "framerate", 30, 1, "queue-size", 4u, NULL);
    gst_harness_play(h);
    fail_unless(gst_pad_peer_query(h->sinkpad, query));
    gst_query_parse_latency(query, &live, &min, &max);
    fail_unless(live);
    fail_unless_equals_uint64(min, gst_util_uint64_scale_int(GST_SECOND, 1, 30));
    fail_unless_equals_uint64(max, 4 * gst_util_uint64_scale_int(GST_SECOND, 1, 30));
    gst_query_unref(query);
    deliver(4, 2, 8, 0);
    {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer),
                                  gst_util_uint64_scale_int(GST_SECOND, 1, 30));
        gst_buffer_unref(buffer);
    }
    gst_harness_teardown(h);
}
GST_END_TEST

/* A consumer slow twice over: one QoS message for each run of buffers that
 * follow drops, not one per buffer. */
GST_START_TEST(qos_once_per_drop_episode)
{
    GstHarness *h = new_held_source(2);
    GstBus *bus = watch(h->element);

    for (guint variant = 1; variant <= 5; ++variant) /* 1, 2, 3 dropped */
        deliver(4, 2, 8, variant);
    fail_unless_equals_uint64(pull_variant(h), 0);
    wait_until_pushed(h, 2);                         /* 4, after drops: the episode's message */
    for (guint variant = 6; variant <= 8; ++variant) /* 5, 6 dropped */
        deliver(4, 2, 8, variant);
    fail_unless_equals_uint64(pull_variant(h), 4);
    fail_unless_equals_uint64(pull_variant(h), 7); /* after drops still: no message */
    fail_unless_equals_uint64(pull_variant(h), 8); /* none dropped before it: the end */
    deliver(4, 2, 8, 9);
    wait_until_pushed(h, 5);
    for (guint variant = 10; variant <= 12; ++variant) /* 10 dropped */
        deliver(4, 2, 8, variant);
    fail_unless_equals_uint64(pull_variant(h), 9);
    fail_unless_equals_uint64(pull_variant(h), 11); /* a new episode, a new message */
    fail_unless_equals_uint64(pull_variant(h), 12);
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 6);

    expect_qos(bus, 2, 3);
    expect_qos(bus, 6, 6);
    fail_unless(gst_bus_pop_filtered(bus, GST_MESSAGE_QOS) == NULL);
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

/* A flush takes with it the frames that waited: none from before it is
 * pushed after it. */
GST_START_TEST(flush_discards_queued_frames)
{
    GstHarness *h = new_held_source(4);
    deliver(4, 2, 8, 1);
    deliver(4, 2, 8, 2);
    fail_unless(gst_element_send_event(h->element, gst_event_new_flush_start()));
    deliver(4, 2, 8, 3); /* during the flush */
    fail_unless_equals_uint64(pull_variant(h), 0);
    fail_unless(gst_element_send_event(h->element, gst_event_new_flush_stop(TRUE)));
    deliver(4, 2, 8, 4);
    fail_unless_equals_uint64(pull_variant(h), 4);
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 0);
    gst_harness_teardown(h);
}
GST_END_TEST

typedef struct {
    guint variant;
    GstClockTime pts;
} Rendered;

/* fakesink's handoff, after its clock wait: which frame, and its PTS. */
static void on_rendered(GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer rendered)
{
    Rendered *frame = g_new(Rendered, 1);
    (void)sink;
    (void)pad;
    frame->variant = frame_variant(buffer);
    frame->pts = GST_BUFFER_PTS(buffer);
    g_async_queue_push(rendered, frame);
}

/* The PTS of the frame of `variant`, once rendered. */
static GstClockTime rendered_pts(GAsyncQueue *rendered, guint variant)
{
    for (;;) {
        Rendered *frame = g_async_queue_timeout_pop(rendered, 20 * G_USEC_PER_SEC);
        fail_unless(frame != NULL, "frame %u not rendered", variant);
        if (frame->variant == variant) {
            const GstClockTime pts = frame->pts;
            g_free(frame);
            return pts;
        }
        g_free(frame);
    }
}

static GstClockTime running_time(GstElement *pipeline)
{
    GstClock *clock = gst_element_get_clock(pipeline);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(pipeline);
}

/* In a pipeline with a synchronising sink: a flush that resets the running
 * time, after the stream has run a while. The frames after it are timed in
 * the new running time, so the sink renders them as they come, instead of
 * holding each as long as the stream had run before. */
GST_START_TEST(flush_resetting_time_keeps_frames_flowing)
{
    GstElement *pipeline =
        gst_parse_launch("dunvarresrc ! fakesink name=sink sync=true signal-handoffs=true", NULL);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GAsyncQueue *rendered = g_async_queue_new_full(g_free);
    Rendered *first = NULL;
    GstClockTime before_flush, after_flush;

    controlReset();
    fail_unless(controlSetFrameRate(0.001));
    g_signal_connect(sink, "handoff", G_CALLBACK(on_rendered), rendered);
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    /* The sink completes PLAYING with a first frame, which the source takes
     * once PLAYING itself. */
    while (first == NULL) {
        deliver(4, 2, 8, 0);
        first = g_async_queue_timeout_pop(rendered, 10 * G_TIME_SPAN_MILLISECOND);
    }
    g_free(first);
    g_usleep(G_USEC_PER_SEC); /* the running time well past a frame's */
    before_flush = running_time(pipeline);

    fail_unless(gst_element_send_event(pipeline, gst_event_new_flush_start()));
    fail_unless(gst_element_send_event(pipeline, gst_event_new_flush_stop(TRUE)));
    deliver(4, 2, 8, 1); /* while the sink prerolls again */
    after_flush = rendered_pts(rendered, 1);
    fail_unless(after_flush < before_flush,
                "the first frame after the flush at %" GST_TIME_FORMAT
                ", the running time before it %" GST_TIME_FORMAT,
                GST_TIME_ARGS(after_flush), GST_TIME_ARGS(before_flush));

    /* PLAYING again, with the new base time: a frame is never ahead of it. */
    fail_unless(gst_element_get_state(pipeline, NULL, NULL, GST_CLOCK_TIME_NONE) !=
                GST_STATE_CHANGE_FAILURE);
    deliver(4, 2, 8, 2);
    before_flush = running_time(pipeline);
    after_flush = rendered_pts(rendered, 2);
    fail_unless(after_flush <= before_flush,
                "a frame at %" GST_TIME_FORMAT " at running time %" GST_TIME_FORMAT,
                GST_TIME_ARGS(after_flush), GST_TIME_ARGS(before_flush));

    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_async_queue_unref(rendered);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}
GST_END_TEST

/* Memories of the pool still allocated. */
static gint live_memories;

static void memory_freed(gpointer data, GstMiniObject *memory)
{
    (void)data;
    (void)memory;
    g_atomic_int_add(&live_memories, -1);
}

/* Each new memory among `buffer`'s counted as live until it is freed. */
static void track_memory(GHashTable *seen, GstBuffer *buffer)
{
    GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
    if (g_hash_table_add(seen, memory)) {
        g_atomic_int_add(&live_memories, 1);
        gst_mini_object_weak_ref(GST_MINI_OBJECT(memory), memory_freed, NULL);
    }
}

/* A long queue that nothing waits in costs a frame or two, not the queue's
 * length in frames; after a burst downstream held, the spare ones go. */
GST_START_TEST(memory_follows_waiting_frames)
{
    GstHarness *h = new_source(FALSE);
    GHashTable *seen = g_hash_table_new(NULL, NULL);
    GstBuffer *held[64];

    g_atomic_int_set(&live_memories, 0);
    g_object_set(h->element, "queue-size", 64u, NULL);
    gst_harness_play(h);
    for (guint variant = 0; variant < 100; ++variant) {
        GstBuffer *buffer;
        deliver(8, 2, 8, variant);
        buffer = gst_harness_pull(h);
        track_memory(seen, buffer);
        gst_buffer_unref(buffer);
    }
    fail_unless(g_hash_table_size(seen) <= 2, "%u buffers for one frame at a time",
                g_hash_table_size(seen));

    for (guint i = 0; i < G_N_ELEMENTS(held); ++i) {
        deliver(8, 2, 8, i);
        held[i] = gst_harness_pull(h);
        track_memory(seen, held[i]);
    }
    fail_unless_equals_int(g_atomic_int_get(&live_memories), (gint)G_N_ELEMENTS(held));
    for (guint i = 0; i < G_N_ELEMENTS(held); ++i)
        gst_buffer_unref(held[i]);
    fail_unless(g_atomic_int_get(&live_memories) <= 2, "%d buffers kept once all came back",
                g_atomic_int_get(&live_memories));
    fail_unless_equals_uint64(counter(h, "frames-dropped"), 0);
    gst_harness_teardown(h);
    fail_unless_equals_int(g_atomic_int_get(&live_memories), 0);
    g_hash_table_unref(seen);
}
GST_END_TEST

/* Caps that downstream restricts: a frame rate it asks for is taken when the
 * property sets none, a format that is the frames' own negotiates, and caps
 * that cannot match end in an error that says which. */
static const struct {
    const char *downstream;
    gint bits;
    gint fps_n;         /* the property, 0: unset */
    const char *format; /* negotiated; NULL: refused */
    gint caps_fps_n;
    const char *error; /* a part of the error's text when refused */
} downstream_caps[] = {
    {"video/x-raw,framerate=30/1", 24, 0, "RGB", 30, NULL},
    {"video/x-raw,format=GRAY8", 8, 0, "GRAY8", 0, NULL},
    {"video/x-raw,format=GRAY8,framerate=[10/1,60/1]", 8, 25, "GRAY8", 25, NULL},
    {"video/x-raw,format=GRAY8", 24, 0, NULL, 0, "4x2, 24 bits: RGB"},
    {"video/x-raw,framerate=30/1", 24, 25, NULL, 0, "Downstream takes none"},
};

GST_START_TEST(caps_from_downstream)
{
    GstHarness *h = new_source(FALSE);
    GstBus *bus = watch(h->element);
    const gint bits = downstream_caps[__i__].bits;

    gst_harness_set_sink_caps_str(h, downstream_caps[__i__].downstream);
    if (downstream_caps[__i__].fps_n > 0)
        g_object_set(h->element, "framerate", downstream_caps[__i__].fps_n, 1, NULL);
    gst_harness_play(h);
    deliver(4, 2, bits, 0);
    if (downstream_caps[__i__].format != NULL) {
        GstBuffer *buffer = gst_harness_pull(h);
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        const gint fps_n = downstream_caps[__i__].caps_fps_n;
        gint n = -1, d = -1;
        expect_caps(h, downstream_caps[__i__].format, 4, 2);
        fail_unless(
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d));
        fail_unless_equals_int(n, fps_n);
        fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer),
                                  fps_n > 0 ? gst_util_uint64_scale_int(GST_SECOND, 1, fps_n)
                                            : GST_CLOCK_TIME_NONE);
        gst_caps_unref(caps);
        gst_buffer_unref(buffer);
    } else {
        GstMessage *message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
        GError *error = NULL;
        fail_unless(message != NULL);
        gst_message_parse_error(message, &error, NULL);
        fail_unless(error->domain == GST_CORE_ERROR);
        fail_unless_equals_int(error->code, GST_CORE_ERROR_NEGOTIATION);
        fail_unless(strstr(error->message, downstream_caps[__i__].error) != NULL, "%s",
                    error->message);
        g_error_free(error);
        gst_message_unref(message);
    }
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

/* While PLAYING: a new frame rate is new caps for the next frame and a new
 * latency; queue-size keeps its value (settable in NULL and READY only). */
GST_START_TEST(properties_while_playing)
{
    GstHarness *h = new_source(FALSE);
    GstBus *bus = watch(h->element);
    GParamSpec *queue_size =
        g_object_class_find_property(G_OBJECT_GET_CLASS(h->element), "queue-size");
    GstBuffer *buffer;
    GstMessage *latency;
    guint size = 0;

    fail_unless(queue_size->flags & GST_PARAM_MUTABLE_READY);
    gst_harness_play(h);
    deliver(4, 2, 8, 0);
    gst_buffer_unref(gst_harness_pull(h));
    g_object_set(h->element, "queue-size", 9u, NULL);
    g_object_get(h->element, "queue-size", &size, NULL);
    fail_unless_equals_uint64(size, 4);

    g_object_set(h->element, "framerate", 30, 1, NULL);
    latency = gst_bus_pop_filtered(bus, GST_MESSAGE_LATENCY);
    fail_unless(latency != NULL);
    gst_message_unref(latency);
    deliver(4, 2, 8, 1);
    buffer = gst_harness_pull(h);
    {
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        gint n = 0, d = 0;
        fail_unless(
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d));
        fail_unless(n == 30 && d == 1, "framerate %d/%d", n, d);
        gst_caps_unref(caps);
    }
    fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer),
                              gst_util_uint64_scale_int(GST_SECOND, 1, 30));
    gst_buffer_unref(buffer);
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

static void query_latency(GstHarness *h, GstClockTime *min, GstClockTime *max)
{
    GstQuery *query = gst_query_new_latency();
    gboolean live = FALSE;
    fail_unless(gst_pad_peer_query(h->sinkpad, query));
    gst_query_parse_latency(query, &live, min, max);
    fail_unless(live);
    gst_query_unref(query);
}

/* Without a frame rate: nothing promised before frames come (so a
 * synchronising sink waits no longer than the queue lasts), then the
 * queue's worth of the frames' measured spacing, announced. */
GST_START_TEST(latency_without_framerate)
{
    GstHarness *h = new_source(FALSE);
    GstBus *bus = watch(h->element);
    GstClockTime min = 1, max = 1;
    GstMessage *message;

    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    query_latency(h, &min, &max);
    fail_unless_equals_uint64(min, 0);
    fail_unless_equals_uint64(max, 0);
    for (guint variant = 0; variant < 3; ++variant) {
        deliver(4, 2, 8, variant);
        gst_buffer_unref(gst_harness_pull(h));
        g_usleep(10000);
    }
    message = gst_bus_pop_filtered(bus, GST_MESSAGE_LATENCY);
    fail_unless(message != NULL);
    gst_message_unref(message);
    query_latency(h, &min, &max);
    fail_unless(min >= 10 * GST_MSECOND, "min %" GST_TIME_FORMAT, GST_TIME_ARGS(min));
    fail_unless_equals_uint64(max, 4 * min);
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

/* What the debug category tells, at GST_DEBUG=dunvarresrc:6. */
static void collect_log(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                        const gchar *function, gint line, GObject *object, GstDebugMessage *message,
                        gpointer log)
{
    (void)level;
    (void)file;
    (void)function;
    (void)line;
    (void)object;
    if (strcmp(gst_debug_category_get_name(category), "dunvarresrc") == 0) {
        g_string_append(log, gst_debug_message_get(message));
        g_string_append_c(log, '\n');
    }
}

GST_START_TEST(debug_log_tells_what_happens)
{
    GString *log = g_string_new(NULL);
    static const char *const told[] = {"capture started", "caps video/x-raw", "dropped",
                                       "flushing starts", "capture stopped"};
    GstHarness *h;

    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("dunvarresrc", GST_LEVEL_LOG);
    /* Called past the macros of the same names, which compare function and
     * data pointers; NULL stands for the default, which prints to stderr. */
    (gst_debug_remove_log_function)(NULL);
    (gst_debug_add_log_function)(collect_log, log, NULL);
    h = new_held_source(1);
    deliver(4, 2, 8, 1);
    deliver(4, 2, 8, 2); /* 1 dropped */
    fail_unless_equals_uint64(pull_variant(h), 0);
    fail_unless_equals_uint64(pull_variant(h), 2);
    gst_harness_teardown(h);
    (gst_debug_remove_log_function)(collect_log);
    (gst_debug_add_log_function)(NULL, NULL, NULL);
    gst_debug_set_threshold_for_name("dunvarresrc", GST_LEVEL_NONE);
    for (guint i = 0; i < G_N_ELEMENTS(told); ++i)
        fail_unless(strstr(log->str, told[i]) != NULL, "no \"%s\" in:\n%s", told[i], log->str);
    g_string_free(log, TRUE);
}
GST_END_TEST

/* The error a failed start posts: its domain, code, and text. */
static void expect_start_error(GstElement *element, GstBus *bus, gint code, const char *text)
{
    GstMessage *message;
    GError *error = NULL;
    gchar *debug = NULL;
    fail_unless_equals_int(gst_element_set_state(element, GST_STATE_PAUSED),
                           GST_STATE_CHANGE_FAILURE);
    message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    fail_unless(message != NULL);
    gst_message_parse_error(message, &error, &debug);
    fail_unless(error->domain == GST_RESOURCE_ERROR);
    fail_unless_equals_int(error->code, code);
    fail_unless(strstr(error->message, text) != NULL, "'%s' lacks '%s'", error->message, text);
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    gst_element_set_state(element, GST_STATE_NULL);
}

/* A standalone element that now starts and stops, and is then let go. */
static void expect_start_and_release(GstElement *element, GstBus *bus)
{
    fail_unless(gst_element_set_state(element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
    fail_unless(gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
    unwatch(element, bus);
    gst_object_unref(element);
}

/* The library has one callback slot: a second source refuses to start and
 * says what to do instead; once the first stops, the slot is free again. */
GST_START_TEST(second_source_is_busy)
{
    GstHarness *h = new_source(FALSE);
    GstElement *second = gst_element_factory_make("dunvarresrc", NULL);
    GstBus *bus = watch(second);
    gst_harness_play(h);
    expect_start_error(second, bus, GST_RESOURCE_ERROR_BUSY, "tee");
    deliver(4, 2, 8, 3); /* the first one still receives */
    gst_buffer_unref(gst_harness_pull(h));
    gst_harness_teardown(h);
    expect_start_and_release(second, bus);
}
GST_END_TEST

/* init() returning 0 is an error naming it, and leaves the slot free. */
GST_START_TEST(init_failure_is_an_error)
{
    GstElement *element = gst_element_factory_make("dunvarresrc", NULL);
    GstBus *bus = watch(element);
    controlReset();
    fail_unless(controlSetFrameRate(0.001));
    controlFailNextRegistration();
    expect_start_error(element, bus, GST_RESOURCE_ERROR_OPEN_READ, "init()");
    expect_start_and_release(element, bus);
}
GST_END_TEST

/* A service that goes silent ends the stream with an error, not a hang. */
GST_START_TEST(silent_service_times_out)
{
    GstHarness *h = new_source(FALSE);
    GstBus *bus = watch(h->element);
    GstMessage *message;
    GError *error = NULL;
    g_object_set(h->element, "timeout", 200u, NULL);
    gst_harness_play(h);
    deliver(4, 2, 8, 0);
    gst_buffer_unref(gst_harness_pull(h));
    message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    fail_unless(message != NULL);
    gst_message_parse_error(message, &error, NULL);
    fail_unless(error->domain == GST_RESOURCE_ERROR);
    fail_unless(strstr(error->message, "No frame from the capture service for 200 ms") != NULL,
                "%s", error->message);
    g_error_free(error);
    gst_message_unref(message);
    unwatch(h->element, bus);
    gst_harness_teardown(h);
}
GST_END_TEST

static Suite *dunvarresrc_suite(void)
{
    Suite *suite = suite_create("dunvarresrc");
    TCase *tc = tcase_create("element");
    /* Statically, as the test program holds the element itself. */
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "dunvarre",
                               "dunvarresrc, linked into the test", gst_dunvarre_src_plugin_init,
                               "0", "Proprietary", "dunvarre", "Dunvarre", "dunvarre");
    tcase_set_timeout(tc, 60);
    suite_add_tcase(suite, tc);
    tcase_add_loop_test(tc, caps_and_rows_per_format, 0, (int)(2 * G_N_ELEMENTS(formats)));
    tcase_add_test(tc, geometry_change_renegotiates);
    tcase_add_test(tc, malformed_frames_refused);
    tcase_add_test(tc, slow_consumer_drops_oldest);
    tcase_add_loop_test(tc, stream_ends_with_eos, 0, (int)G_N_ELEMENTS(endings));
    tcase_add_test(tc, pause_and_resume);
    tcase_add_test(tc, latency_from_framerate);
    tcase_add_test(tc, second_source_is_busy);
    tcase_add_test(tc, init_failure_is_an_error);
    tcase_add_test(tc, silent_service_times_out);
    tcase_add_test(tc, qos_once_per_drop_episode);
    tcase_add_test(tc, flush_discards_queued_frames);
    tcase_add_test(tc, flush_resetting_time_keeps_frames_flowing);
    tcase_add_test(tc, memory_follows_waiting_frames);
    tcase_add_loop_test(tc, caps_from_downstream, 0, (int)G_N_ELEMENTS(downstream_caps));
    tcase_add_test(tc, properties_while_playing);
    tcase_add_test(tc, latency_without_framerate);
    tcase_add_test(tc, debug_log_tells_what_happens);
    return suite;
}

GST_CHECK_MAIN(dunvarresrc)
