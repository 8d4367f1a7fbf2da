/* dunvarresrc: the frames of the capture service as a live video source.
 *
 * The element drives Dunvarre through its five exports only. start():
 * setFrameArrivedCallback, init, startCapture; stop(): the slot emptied,
 * stopCapture, shutdown. The library has one callback slot per process, so
 * one element at a time may own it; a second one fails to start.
 *
 * Threads: the library calls on_frame() on the service's thread. It never
 * waits on downstream: it copies the frame into a buffer of a pool (or into
 * the oldest queued frame's buffer when the bounded queue is full, counted
 * as a drop), stamps it with the pipeline clock, queues it and signals.
 * create() on the streaming thread takes frames from that queue, negotiates
 * caps from the frame's own geometry (the library says nothing of it before
 * the first frame), and lays the bytes out as downstream can take them. */
#include "gstdunvarresrc.h"

#include "frame_pool.h"

#include "dunvarre.h"

#include <gst/video/video.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(dunvarre_src_debug);
#define GST_CAT_DEFAULT dunvarre_src_debug

#define DEFAULT_QUEUE_SIZE 4
#define DEFAULT_TIMEOUT_MS 10000

enum {
    PROP_0,
    PROP_FRAMERATE,
    PROP_QUEUE_SIZE,
    PROP_TIMEOUT,
    PROP_FRAMES_DROPPED,
    PROP_FRAMES_REFUSED,
};

/* The frame layout the service describes: width, height and bits. */
typedef struct {
    gint width;
    gint height;
    gint bits;
} Geometry;

typedef struct {
    GstBuffer *buffer; /* the packed bytes, PTS set */
    Geometry geometry;
} QueuedFrame;

/* A frame rate as a fraction; 0/1 when there is none. */
typedef struct {
    gint n;
    gint d;
} Rate;

struct _GstDunvarreSrc {
    GstPushSrc parent;

    /* Guards everything below up to the counters, with `arrived`. */
    GMutex lock;
    GCond arrived;
    QueuedFrame *queue; /* ring of queue_size frames */
    guint queue_size;
    guint queue_head;
    guint queued;
    gboolean flushing;
    gboolean playing;               /* frames are taken only in PLAYING */
    GstClock *clock;                /* the pipeline clock while PLAYING */
    GstClockTime base_time;         /* what timestamps are taken from */
    GstClockTime element_base_time; /* the element's, when base_time was set */
    GstClockTime last_arrival;      /* clock time of the last frame, NONE before */
    GstClockTime arrival_period;    /* the frames' measured spacing, NONE before two */
    GstBufferPool *packed_pool;     /* buffers of packed_size bytes for on_frame */
    gsize packed_size;
    guint64 dropped;
    guint64 dropped_reported; /* dropped as of the last buffer pushed */
    guint64 pushed;
    guint64 refused;
    guint timeout_ms;

    /* Guarded by the object lock. */
    Rate framerate;      /* the property; 0/1: downstream may choose */
    Rate caps_framerate; /* of the caps last negotiated */

    /* Streaming thread only. */
    gboolean dropping;              /* the last buffer pushed followed a drop */
    GstClockTime period_in_latency; /* arrival_period as of the last latency message */

    /* Streaming thread only (and negotiation, which runs on it or with its
     * stream lock held). */
    Geometry geometry; /* of the caps last negotiated; width 0 before */
    GstVideoInfo info;
    gboolean downstream_takes_meta;
    GstBufferPool *padded_pool; /* default strides, when downstream has no meta */
};

G_DEFINE_TYPE(GstDunvarreSrc, gst_dunvarre_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ GRAY8, GRAY16_LE, RGB, RGBx }")));

/* The element whose on_frame() receives frames: one per process, as the
 * library has one callback slot. */
static GstDunvarreSrc *owner;
G_LOCK_DEFINE_STATIC(owner);

/* The video format of a frame of `bits`; UNKNOWN for a value the element
 * does not take. The native stand-in writes r, g, b (and 255) per pixel. */
static GstVideoFormat format_for_bits(gint bits)
{
    switch (bits) {
    case 8: return GST_VIDEO_FORMAT_GRAY8;
    case 16: return GST_VIDEO_FORMAT_GRAY16_LE;
    case 24: return GST_VIDEO_FORMAT_RGB;
    case 32: return GST_VIDEO_FORMAT_RGBx;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

static gsize packed_row_bytes(const Geometry *geometry)
{
    return (gsize)geometry->width * (gsize)(geometry->bits / 8);
}

static gboolean same_geometry(const Geometry *a, const Geometry *b)
{
    return a->width == b->width && a->height == b->height && a->bits == b->bits;
}

/* Whether the five values describe a frame the element can push: a known
 * `bits`, a positive geometry and a length that is exactly its rows. */
static gboolean frame_is_well_formed(const char *data, int32_t length, const Geometry *geometry)
{
    if (data == NULL || format_for_bits(geometry->bits) == GST_VIDEO_FORMAT_UNKNOWN ||
        geometry->width <= 0 || geometry->height <= 0)
        return FALSE;
    return (guint64)packed_row_bytes(geometry) * (guint64)geometry->height == (guint64)length;
}

static void release_pool(GstBufferPool **pool)
{
    if (*pool == NULL)
        return;
    gst_buffer_pool_set_active(*pool, FALSE);
    gst_object_unref(*pool);
    *pool = NULL;
}

/* Under the lock: the queue emptied. */
static void clear_queue(GstDunvarreSrc *src)
{
    while (src->queued > 0) {
        gst_buffer_unref(src->queue[src->queue_head].buffer);
        src->queue_head = (src->queue_head + 1) % src->queue_size;
        src->queued--;
    }
    src->queue_head = 0;
}

/* Under the lock: the spacing of the frames, smoothed over about eight, for
 * the latency when no frame rate is given. */
static void measure_arrival(GstDunvarreSrc *src, GstClockTime now)
{
    if (GST_CLOCK_TIME_IS_VALID(src->last_arrival) && now > src->last_arrival) {
        const GstClockTimeDiff interval = GST_CLOCK_DIFF(src->last_arrival, now);
        if (!GST_CLOCK_TIME_IS_VALID(src->arrival_period))
            src->arrival_period = (GstClockTime)interval;
        else
            src->arrival_period =
                (GstClockTime)((GstClockTimeDiff)src->arrival_period +
                               (interval - (GstClockTimeDiff)src->arrival_period) / 8);
    }
    src->last_arrival = now;
}

/* The library's callback, on the service's thread. */
static void DUNVARRE_CALL on_frame(char *data, int32_t length, int32_t width, int32_t height,
                                   int32_t bits)
{
    const Geometry geometry = {width, height, bits};
    GstBuffer *buffer = NULL;
    GstBufferPool *pool;
    GstClockTime pts = GST_CLOCK_TIME_NONE, element_base_time;

    G_LOCK(owner);
    GstDunvarreSrc *src = owner;
    G_UNLOCK(owner);
    if (src == NULL)
        return;

    /* A pipeline that goes PLAYING again without a pause (after a flush
     * that reset the running time) gives its elements a new base time but
     * no state change: it is seen here. */
    element_base_time = gst_element_get_base_time(GST_ELEMENT(src));
    g_mutex_lock(&src->lock);
    if (!frame_is_well_formed(data, length, &geometry)) {
        src->refused++;
        g_mutex_unlock(&src->lock);
        GST_LOG_OBJECT(src, "frame refused: %d bytes, %dx%d, %d bits", length, width, height, bits);
        return;
    }
    if (!src->playing || src->flushing || src->queue == NULL) {
        /* Paused: a live source has no frames; flushing: none from before
         * the flush may follow it. */
        g_mutex_unlock(&src->lock);
        return;
    }
    if (src->clock != NULL) {
        const GstClockTime now = gst_clock_get_time(src->clock);
        if (element_base_time != src->element_base_time) {
            src->base_time = element_base_time;
            src->element_base_time = element_base_time;
        }
        pts = now > src->base_time ? now - src->base_time : 0;
        measure_arrival(src, now);
    }
    if (src->queued == src->queue_size) {
        /* Full: the oldest frame gives way, and its buffer takes this one. */
        QueuedFrame *oldest = &src->queue[src->queue_head];
        src->queue_head = (src->queue_head + 1) % src->queue_size;
        src->queued--;
        src->dropped++;
        GST_LOG_OBJECT(
            src, "queue full: frame of %" GST_TIME_FORMAT " dropped (%" G_GUINT64_FORMAT " in all)",
            GST_TIME_ARGS(GST_BUFFER_PTS(oldest->buffer)), src->dropped);
        if (gst_buffer_get_size(oldest->buffer) == (gsize)length)
            buffer = oldest->buffer;
        else
            gst_buffer_unref(oldest->buffer);
    }
    if (buffer == NULL && src->packed_size != (gsize)length) {
        /* A new geometry: a pool of its size (the only allocation here). */
        release_pool(&src->packed_pool);
        src->packed_pool = dunvarre_frame_pool_new((gsize)length);
        src->packed_size = src->packed_pool != NULL ? (gsize)length : 0;
    }
    pool = src->packed_pool != NULL ? gst_object_ref(src->packed_pool) : NULL;
    g_mutex_unlock(&src->lock);

    if (buffer == NULL) {
        GstBufferPoolAcquireParams params = {.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT};
        if (pool == NULL || gst_buffer_pool_acquire_buffer(pool, &buffer, &params) != GST_FLOW_OK)
            buffer = NULL;
    }
    if (pool != NULL)
        gst_object_unref(pool);
    if (buffer == NULL) {
        g_mutex_lock(&src->lock);
        src->dropped++;
        g_mutex_unlock(&src->lock);
        GST_WARNING_OBJECT(src, "frame dropped: no buffer of %d bytes", length);
        return;
    }
    /* The copy, outside the lock: create() does not wait for it. */
    gst_buffer_fill(buffer, 0, data, (gsize)length);
    GST_BUFFER_PTS(buffer) = pts;

    g_mutex_lock(&src->lock);
    if (src->playing && !src->flushing && src->queued < src->queue_size) {
        QueuedFrame *slot = &src->queue[(src->queue_head + src->queued) % src->queue_size];
        slot->buffer = buffer;
        slot->geometry = geometry;
        src->queued++;
        g_cond_signal(&src->arrived);
        buffer = NULL;
    } else if (src->playing && !src->flushing) {
        src->dropped++; /* another delivery filled the queue meanwhile */
    }
    g_mutex_unlock(&src->lock);
    if (buffer != NULL)
        gst_buffer_unref(buffer);
}

static gboolean gst_dunvarre_src_start(GstBaseSrc *base)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    gboolean busy;

    G_LOCK(owner);
    busy = owner != NULL;
    if (!busy)
        owner = src;
    G_UNLOCK(owner);
    if (busy) {
        GST_ELEMENT_ERROR(
            src, RESOURCE, BUSY,
            ("A dunvarresrc is already running in this process: share its frames "
             "with tee instead of starting a second one"),
            ("The capture library has one frame callback per process, so one "
             "dunvarresrc at a time can receive its frames: share that one source "
             "with tee (dunvarresrc ! tee name=t t. ! queue ! ... t. ! queue ! ...)"));
        return FALSE;
    }

    setFrameArrivedCallback(on_frame);
    if (init() == 0) {
        setFrameArrivedCallback(NULL);
        G_LOCK(owner);
        owner = NULL;
        G_UNLOCK(owner);
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                          ("The capture service could not be set up: init() returned 0"),
                          ("Dunvarre's init() failed: the capture service could not be reached, "
                           "or it refused to register the frame callback"));
        return FALSE;
    }
    g_mutex_lock(&src->lock);
    src->queue = g_new0(QueuedFrame, src->queue_size);
    src->queue_head = 0;
    src->queued = 0;
    src->flushing = FALSE;
    src->dropped = 0;
    src->dropped_reported = 0;
    src->pushed = 0;
    src->refused = 0;
    src->last_arrival = GST_CLOCK_TIME_NONE;
    src->arrival_period = GST_CLOCK_TIME_NONE;
    GST_INFO_OBJECT(src, "capture service set up; queue of %u frames, timeout %u ms",
                    src->queue_size, src->timeout_ms);
    g_mutex_unlock(&src->lock);
    src->geometry = (Geometry){0, 0, 0};
    src->dropping = FALSE;
    src->period_in_latency = GST_CLOCK_TIME_NONE;
    GST_OBJECT_LOCK(src);
    src->caps_framerate = (Rate){0, 1};
    GST_OBJECT_UNLOCK(src);
    startCapture();
    GST_INFO_OBJECT(src, "capture started");
    return TRUE;
}

static gboolean gst_dunvarre_src_stop(GstBaseSrc *base)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);

    /* The slot emptied first; stopCapture() returns once no delivery runs,
     * so nothing reaches on_frame() after it. */
    setFrameArrivedCallback(NULL);
    stopCapture();
    shutdown();
    G_LOCK(owner);
    if (owner == src)
        owner = NULL;
    G_UNLOCK(owner);

    g_mutex_lock(&src->lock);
    clear_queue(src);
    g_free(src->queue);
    src->queue = NULL;
    release_pool(&src->packed_pool);
    src->packed_size = 0;
    g_mutex_unlock(&src->lock);
    release_pool(&src->padded_pool);
    src->geometry = (Geometry){0, 0, 0};
    GST_INFO_OBJECT(src, "capture stopped and the service shut down");
    return TRUE;
}

static GstStateChangeReturn gst_dunvarre_src_change_state(GstElement *element,
                                                          GstStateChange transition)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(element);

    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        /* Timestamps are pipeline clock time at arrival, in running time. */
        GstClock *clock = gst_element_get_clock(element);
        const GstClockTime base_time = gst_element_get_base_time(element);
        g_mutex_lock(&src->lock);
        if (src->clock != NULL)
            gst_object_unref(src->clock);
        src->clock = clock;
        src->base_time = base_time;
        src->element_base_time = base_time;
        src->playing = TRUE;
        g_mutex_unlock(&src->lock);
        GST_DEBUG_OBJECT(src, "playing; base time %" GST_TIME_FORMAT, GST_TIME_ARGS(base_time));
    } else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        /* What arrived before the pause would be late after it. */
        g_mutex_lock(&src->lock);
        src->playing = FALSE;
        clear_queue(src);
        if (src->clock != NULL)
            gst_object_unref(src->clock);
        src->clock = NULL;
        g_mutex_unlock(&src->lock);
    }
    return GST_ELEMENT_CLASS(gst_dunvarre_src_parent_class)->change_state(element, transition);
}

/* A flush-stop that resets the running time: the pipeline gives a new base
 * time only once downstream has prerolled again, with a frame taken now. So
 * until on_frame() sees it, frames are timed from this moment, the new
 * running time's start as near as it can be known, not from the base time
 * before the flush (which would put them as far ahead as the stream ran). */
static gboolean gst_dunvarre_src_send_event(GstElement *element, GstEvent *event)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(element);
    gboolean reset_time = FALSE;

    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        gst_event_parse_flush_stop(event, &reset_time);
    if (reset_time) {
        g_mutex_lock(&src->lock);
        if (src->clock != NULL)
            src->base_time = gst_clock_get_time(src->clock);
        src->last_arrival = GST_CLOCK_TIME_NONE;
        g_mutex_unlock(&src->lock);
        GST_DEBUG_OBJECT(src, "flush-stop resets the running time");
    }
    return GST_ELEMENT_CLASS(gst_dunvarre_src_parent_class)->send_event(element, event);
}

/* The caps of frames of `geometry`: the frame rate of the property, or any
 * when it is not set, for downstream to choose. */
static GstCaps *caps_for(GstDunvarreSrc *src, const Geometry *geometry)
{
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                        gst_video_format_to_string(format_for_bits(geometry->bits)),
                                        "width", G_TYPE_INT, geometry->width, "height", G_TYPE_INT,
                                        geometry->height, NULL);
    Rate rate;
    GST_OBJECT_LOCK(src);
    rate = src->framerate;
    GST_OBJECT_UNLOCK(src);
    if (rate.n > 0)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, rate.n, rate.d, NULL);
    else
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, NULL);
    return caps;
}

/* Why negotiation failed, in words: the frames' caps and what downstream
 * takes. Posted before the not-negotiated flow, which alone says nothing. */
static void post_refusal(GstDunvarreSrc *src, GstCaps *ours, GstCaps *chosen)
{
    GstCaps *theirs = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(src), NULL);
    gchar *frames = gst_caps_to_string(ours);
    gchar *downstream = gst_caps_to_string(theirs);
    gchar *refused = chosen != NULL ? gst_caps_to_string(chosen) : NULL;
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION,
                      ("Downstream takes none of the caps of the capture service's frames "
                       "(%dx%d, %d bits: %s)",
                       src->geometry.width, src->geometry.height, src->geometry.bits,
                       gst_video_format_to_string(format_for_bits(src->geometry.bits))),
                      ("The frames' caps %s; downstream takes %s%s%s", frames, downstream,
                       refused != NULL ? "; it refused " : "", refused != NULL ? refused : ""));
    g_free(refused);
    g_free(downstream);
    g_free(frames);
    gst_caps_unref(theirs);
}

/* Caps come from the frames: before the first one there are none to give.
 * Waiting for it here would hold the streaming thread where an EOS cannot
 * reach it; create() negotiates once a frame is there. Format and geometry
 * are the frame's; a frame rate downstream asks for is taken when the
 * property sets none. */
static gboolean gst_dunvarre_src_negotiate(GstBaseSrc *base)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    GstCaps *ours, *caps;
    gboolean accepted = FALSE;

    if (src->geometry.width == 0)
        return TRUE;
    ours = caps_for(src, &src->geometry);
    caps = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(base), ours);
    if (gst_caps_is_empty(caps)) {
        post_refusal(src, ours, NULL);
    } else {
        caps = gst_caps_fixate(caps);
        accepted = gst_pad_peer_query_accept_caps(GST_BASE_SRC_PAD(base), caps);
        if (!accepted)
            post_refusal(src, ours, caps);
        else
            accepted = gst_base_src_set_caps(base, caps);
    }
    gst_caps_unref(caps);
    gst_caps_unref(ours);
    return accepted;
}

static gboolean gst_dunvarre_src_set_caps(GstBaseSrc *base, GstCaps *caps)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    if (!gst_video_info_from_caps(&src->info, caps))
        return FALSE;
    GST_INFO_OBJECT(src, "caps %" GST_PTR_FORMAT, (void *)caps);
    GST_OBJECT_LOCK(src);
    src->caps_framerate =
        (Rate){GST_VIDEO_INFO_FPS_N(&src->info), GST_VIDEO_INFO_FPS_D(&src->info)};
    GST_OBJECT_UNLOCK(src);
    return TRUE;
}

/* Downstream either takes packed rows described by a GstVideoMeta, or
 * expects GStreamer's default layout (rows padded to 4 bytes): for it, a
 * pool of buffers in that layout that create() copies packed rows into. */
static gboolean gst_dunvarre_src_decide_allocation(GstBaseSrc *base, GstQuery *query)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    GstCaps *caps = NULL;
    GstVideoInfo info;

    gst_query_parse_allocation(query, &caps, NULL);
    if (caps == NULL)
        return TRUE; /* asked before the first frame: nothing to decide */
    if (!gst_video_info_from_caps(&info, caps))
        return FALSE;
    src->downstream_takes_meta =
        gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
    release_pool(&src->padded_pool);
    if (!src->downstream_takes_meta) {
        GstStructure *config;
        src->padded_pool = gst_video_buffer_pool_new();
        config = gst_buffer_pool_get_config(src->padded_pool);
        gst_buffer_pool_config_set_params(config, caps, (guint)GST_VIDEO_INFO_SIZE(&info), 2, 0);
        if (!gst_buffer_pool_set_config(src->padded_pool, config) ||
            !gst_buffer_pool_set_active(src->padded_pool, TRUE)) {
            release_pool(&src->padded_pool);
            return FALSE;
        }
    }
    return TRUE;
}

/* The packed frame as downstream takes it: described by a GstVideoMeta, or
 * already in the default layout, or copied row by row into it. */
static GstFlowReturn lay_out(GstDunvarreSrc *src, GstBuffer *packed, const Geometry *geometry,
                             GstBuffer **out)
{
    const gsize row = packed_row_bytes(geometry);
    GstBuffer *padded = NULL;
    GstVideoFrame frame;
    GstMapInfo map;
    GstFlowReturn flow;

    if (src->downstream_takes_meta) {
        gsize offset[GST_VIDEO_MAX_PLANES] = {0};
        gint stride[GST_VIDEO_MAX_PLANES] = {(gint)row};
        gst_buffer_add_video_meta_full(packed, GST_VIDEO_FRAME_FLAG_NONE,
                                       GST_VIDEO_INFO_FORMAT(&src->info), (guint)geometry->width,
                                       (guint)geometry->height, 1, offset, stride);
        *out = packed;
        return GST_FLOW_OK;
    }
    if ((gsize)GST_VIDEO_INFO_PLANE_STRIDE(&src->info, 0) == row) {
        *out = packed;
        return GST_FLOW_OK;
    }
    flow = gst_buffer_pool_acquire_buffer(src->padded_pool, &padded, NULL);
    if (flow != GST_FLOW_OK) {
        gst_buffer_unref(packed);
        return flow;
    }
    if (!gst_video_frame_map(&frame, &src->info, padded, GST_MAP_WRITE)) {
        gst_buffer_unref(padded);
        gst_buffer_unref(packed);
        return GST_FLOW_ERROR;
    }
    gst_buffer_map(packed, &map, GST_MAP_READ);
    {
        guint8 *to = GST_VIDEO_FRAME_PLANE_DATA(&frame, 0);
        const gsize stride = (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        for (gint y = 0; y < geometry->height; ++y)
            memcpy(to + (gsize)y * stride, map.data + (gsize)y * row, row);
    }
    gst_buffer_unmap(packed, &map);
    gst_video_frame_unmap(&frame);
    GST_BUFFER_PTS(padded) = GST_BUFFER_PTS(packed);
    gst_buffer_unref(packed);
    *out = padded;
    return GST_FLOW_OK;
}

static GstClockTime period_of(Rate rate)
{
    return rate.n > 0 ? gst_util_uint64_scale_int(GST_SECOND, rate.d, rate.n) : GST_CLOCK_TIME_NONE;
}

/* Whether a frame rate is known, from the property or from the caps. */
static gboolean have_framerate(GstDunvarreSrc *src)
{
    gboolean known;
    GST_OBJECT_LOCK(src);
    known = src->framerate.n > 0 || src->caps_framerate.n > 0;
    GST_OBJECT_UNLOCK(src);
    return known;
}

/* Whether the frames' spacing moved far enough (a quarter) from the one the
 * latency last followed to answer anew. */
static gboolean spacing_changed(GstClockTime before, GstClockTime now)
{
    if (!GST_CLOCK_TIME_IS_VALID(now))
        return FALSE;
    if (!GST_CLOCK_TIME_IS_VALID(before))
        return TRUE;
    return now > before + before / 4 || now < before - before / 4;
}

static GstFlowReturn gst_dunvarre_src_create(GstPushSrc *push, GstBuffer **out)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(push);
    GstBaseSrc *base = GST_BASE_SRC(push);
    QueuedFrame taken;
    guint64 dropped, newly_dropped, pushed;
    gint64 deadline = 0;
    GstBuffer *buffer;
    GstFlowReturn flow;
    GstClockTime duration = GST_CLOCK_TIME_NONE, period;

    g_mutex_lock(&src->lock);
    if (src->timeout_ms > 0)
        deadline = g_get_monotonic_time() + (gint64)src->timeout_ms * G_TIME_SPAN_MILLISECOND;
    while (src->queued == 0 && !src->flushing) {
        if (deadline == 0) {
            g_cond_wait(&src->arrived, &src->lock);
        } else if (!g_cond_wait_until(&src->arrived, &src->lock, deadline) && src->queued == 0 &&
                   !src->flushing) {
            const guint waited = src->timeout_ms;
            g_mutex_unlock(&src->lock);
            GST_ELEMENT_ERROR(
                src, RESOURCE, READ, ("No frame from the capture service for %u ms", waited),
                ("The service delivered nothing within the timeout property's %u ms", waited));
            return GST_FLOW_ERROR;
        }
    }
    if (src->flushing) {
        g_mutex_unlock(&src->lock);
        return GST_FLOW_FLUSHING;
    }
    taken = src->queue[src->queue_head];
    src->queue_head = (src->queue_head + 1) % src->queue_size;
    src->queued--;
    dropped = src->dropped;
    newly_dropped = dropped - src->dropped_reported;
    src->dropped_reported = dropped;
    pushed = ++src->pushed;
    period = src->arrival_period;
    g_mutex_unlock(&src->lock);

    if (spacing_changed(src->period_in_latency, period)) {
        /* Without a frame rate the latency follows the frames' spacing. */
        src->period_in_latency = period;
        if (!have_framerate(src)) {
            GST_DEBUG_OBJECT(src, "frames every %" GST_TIME_FORMAT ": latency changes",
                             GST_TIME_ARGS(period));
            gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
        }
    }

    if (!same_geometry(&taken.geometry, &src->geometry) ||
        gst_pad_check_reconfigure(GST_BASE_SRC_PAD(base))) {
        /* The first frame, a new geometry, or a new frame rate or downstream
         * asking again while create() waited: caps from the frame itself. */
        src->geometry = taken.geometry;
        if (!gst_base_src_negotiate(base)) {
            gst_buffer_unref(taken.buffer);
            return GST_FLOW_NOT_NEGOTIATED;
        }
    }
    flow = lay_out(src, taken.buffer, &taken.geometry, &buffer);
    if (flow != GST_FLOW_OK)
        return flow;

    if (GST_VIDEO_INFO_FPS_N(&src->info) > 0)
        duration = gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&src->info),
                                             GST_VIDEO_INFO_FPS_N(&src->info));
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = pushed - 1;
    GST_BUFFER_OFFSET_END(buffer) = pushed;
    if (newly_dropped > 0) {
        /* Frames lost before this one. One QoS message for a run of buffers
         * that each follow drops, not one per buffer: a bus that nobody reads
         * would keep them all. frames-dropped has the running count. */
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        if (!src->dropping) {
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            GstMessage *qos = gst_message_new_qos(GST_OBJECT(src), TRUE, pts, pts, pts, duration);
            gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, pushed, dropped);
            gst_element_post_message(GST_ELEMENT(src), qos);
            GST_INFO_OBJECT(src,
                            "downstream too slow: frames dropped (%" G_GUINT64_FORMAT
                            " of %" G_GUINT64_FORMAT " so far)",
                            dropped, dropped + pushed);
        }
        src->dropping = TRUE;
    } else if (src->dropping) {
        src->dropping = FALSE;
        GST_INFO_OBJECT(src, "downstream keeps up again (%" G_GUINT64_FORMAT " dropped in all)",
                        dropped);
    }
    *out = buffer;
    return GST_FLOW_OK;
}

/* unlock() wakes create() and keeps it from waiting until unlock_stop();
 * what waits in the queue then is from before the flush, and goes. */
static gboolean set_flushing(GstBaseSrc *base, gboolean flushing)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    guint discarded = 0;
    g_mutex_lock(&src->lock);
    src->flushing = flushing;
    if (flushing && src->queue != NULL) {
        discarded = src->queued;
        clear_queue(src);
    }
    g_cond_broadcast(&src->arrived);
    g_mutex_unlock(&src->lock);
    GST_DEBUG_OBJECT(src, "flushing %s; %u queued frames discarded", flushing ? "starts" : "stops",
                     discarded);
    return TRUE;
}

static gboolean gst_dunvarre_src_unlock(GstBaseSrc *base)
{
    return set_flushing(base, TRUE);
}

static gboolean gst_dunvarre_src_unlock_stop(GstBaseSrc *base)
{
    return set_flushing(base, FALSE);
}

/* Live: a frame is at least one frame period old when it leaves, and at
 * most the whole queue's worth, which is all the element can hold. The
 * period is the frame rate's (the property's, or the one negotiated), else
 * the frames' measured spacing. Before any of these the element can promise
 * to hold nothing: a maximum of 0, so that a synchronising sink does not
 * wait longer than the queue lasts (its own processing deadline, 20 ms for
 * most, is more than 4 frames at 500 frames per second). */
static gboolean gst_dunvarre_src_query(GstBaseSrc *base, GstQuery *query)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        GstClockTime period, min = 0, max = 0;
        guint queue_size;
        GST_OBJECT_LOCK(src);
        period = period_of(src->framerate.n > 0 ? src->framerate : src->caps_framerate);
        GST_OBJECT_UNLOCK(src);
        g_mutex_lock(&src->lock);
        if (!GST_CLOCK_TIME_IS_VALID(period))
            period = src->arrival_period;
        queue_size = src->queue_size;
        g_mutex_unlock(&src->lock);
        if (GST_CLOCK_TIME_IS_VALID(period)) {
            min = period;
            max = period * queue_size;
        }
        GST_DEBUG_OBJECT(src, "latency: live, min %" GST_TIME_FORMAT ", max %" GST_TIME_FORMAT,
                         GST_TIME_ARGS(min), GST_TIME_ARGS(max));
        gst_query_set_latency(query, TRUE, min, max);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_dunvarre_src_parent_class)->query(base, query);
}

static void gst_dunvarre_src_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *param)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(object);
    switch (id) {
    case PROP_FRAMERATE: {
        gboolean started;
        GST_OBJECT_LOCK(src);
        src->framerate = (Rate){gst_value_get_fraction_numerator(value),
                                gst_value_get_fraction_denominator(value)};
        GST_OBJECT_UNLOCK(src);
        g_mutex_lock(&src->lock);
        started = src->queue != NULL;
        g_mutex_unlock(&src->lock);
        if (started) {
            /* New caps before the next frame, and a new latency. */
            GST_INFO_OBJECT(src, "framerate now %d/%d", gst_value_get_fraction_numerator(value),
                            gst_value_get_fraction_denominator(value));
            gst_pad_mark_reconfigure(GST_BASE_SRC_PAD(src));
            gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
        }
        break;
    }
    case PROP_QUEUE_SIZE:
        g_mutex_lock(&src->lock);
        if (src->queue == NULL) /* the ring's size is fixed while started */
            src->queue_size = g_value_get_uint(value);
        else
            GST_WARNING_OBJECT(src, "queue-size is set in the NULL or READY state only: still %u",
                               src->queue_size);
        g_mutex_unlock(&src->lock);
        break;
    case PROP_TIMEOUT:
        g_mutex_lock(&src->lock);
        src->timeout_ms = g_value_get_uint(value);
        g_mutex_unlock(&src->lock);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
}

static void gst_dunvarre_src_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *param)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(object);
    switch (id) {
    case PROP_FRAMERATE:
        GST_OBJECT_LOCK(src);
        gst_value_set_fraction(value, src->framerate.n, src->framerate.d);
        GST_OBJECT_UNLOCK(src);
        return;
    default: break;
    }
    g_mutex_lock(&src->lock);
    switch (id) {
    case PROP_QUEUE_SIZE: g_value_set_uint(value, src->queue_size); break;
    case PROP_TIMEOUT: g_value_set_uint(value, src->timeout_ms); break;
    case PROP_FRAMES_DROPPED: g_value_set_uint64(value, src->dropped); break;
    case PROP_FRAMES_REFUSED: g_value_set_uint64(value, src->refused); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
    }
    g_mutex_unlock(&src->lock);
}

static void gst_dunvarre_src_finalize(GObject *object)
{
    GstDunvarreSrc *src = GST_DUNVARRE_SRC(object);
    if (src->clock != NULL)
        gst_object_unref(src->clock);
    g_mutex_clear(&src->lock);
    g_cond_clear(&src->arrived);
    G_OBJECT_CLASS(gst_dunvarre_src_parent_class)->finalize(object);
}

static void gst_dunvarre_src_class_init(GstDunvarreSrcClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);
    const GParamFlags readable = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
    const GParamFlags settable = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;

    object_class->set_property = gst_dunvarre_src_set_property;
    object_class->get_property = gst_dunvarre_src_get_property;
    object_class->finalize = gst_dunvarre_src_finalize;

    g_object_class_install_property(
        object_class, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Frame rate",
                                "Frame rate for the caps and the buffers' durations (the capture "
                                "service reports none; 0/1: the one downstream asks for, else "
                                "variable)",
                                0, 1, G_MAXINT, 1, 0, 1, settable | GST_PARAM_MUTABLE_PLAYING));
    g_object_class_install_property(
        object_class, PROP_QUEUE_SIZE,
        g_param_spec_uint("queue-size", "Queue size",
                          "Frames that may wait for downstream; when full, the oldest is dropped",
                          1, 1024, DEFAULT_QUEUE_SIZE, settable | GST_PARAM_MUTABLE_READY));
    g_object_class_install_property(
        object_class, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout",
                          "Milliseconds without a frame after which the stream ends with an "
                          "error (0: wait for ever)",
                          0, G_MAXUINT, DEFAULT_TIMEOUT_MS, settable));
    g_object_class_install_property(
        object_class, PROP_FRAMES_DROPPED,
        g_param_spec_uint64("frames-dropped", "Frames dropped",
                            "Frames lost because downstream did not keep up", 0, G_MAXUINT64, 0,
                            readable));
    g_object_class_install_property(
        object_class, PROP_FRAMES_REFUSED,
        g_param_spec_uint64("frames-refused", "Frames refused",
                            "Frames not pushed because their bits or length were not a frame "
                            "the element can describe",
                            0, G_MAXUINT64, 0, readable));

    gst_element_class_set_static_metadata(
        element_class, "Dunvarre capture source", "Source/Video",
        "Frames of the capture service, received through the Dunvarre library", "Dunvarre");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    element_class->change_state = gst_dunvarre_src_change_state;
    element_class->send_event = gst_dunvarre_src_send_event;

    base_class->start = gst_dunvarre_src_start;
    base_class->stop = gst_dunvarre_src_stop;
    base_class->negotiate = gst_dunvarre_src_negotiate;
    base_class->set_caps = gst_dunvarre_src_set_caps;
    base_class->decide_allocation = gst_dunvarre_src_decide_allocation;
    base_class->unlock = gst_dunvarre_src_unlock;
    base_class->unlock_stop = gst_dunvarre_src_unlock_stop;
    base_class->query = gst_dunvarre_src_query;
    push_class->create = gst_dunvarre_src_create;

    GST_DEBUG_CATEGORY_INIT(dunvarre_src_debug, "dunvarresrc", 0, "Dunvarre capture source");
}

static void gst_dunvarre_src_init(GstDunvarreSrc *src)
{
    g_mutex_init(&src->lock);
    g_cond_init(&src->arrived);
    src->queue_size = DEFAULT_QUEUE_SIZE;
    src->timeout_ms = DEFAULT_TIMEOUT_MS;
    src->framerate = (Rate){0, 1};
    src->caps_framerate = (Rate){0, 1};
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

gboolean gst_dunvarre_src_plugin_init(GstPlugin *plugin)
{
    return gst_element_register(plugin, "dunvarresrc", GST_RANK_NONE, GST_TYPE_DUNVARRE_SRC);
}
