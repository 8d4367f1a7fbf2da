/* The pipeline behind every client: one dunvarresrc (the library allows one
 * per process), shared through a tee.
 *
 *   dunvarresrc ! tee ! valve ! queue (leaky) ! videoconvert ! jpegenc ! appsink   (live view)
 *                     ! valve ! appsink                                           (RTSP)
 *
 * The live view's queue keeps one frame and drops the older ones, so a slow
 * JPEG encoder never holds the source back; the RTSP branch hands each
 * frame on by reference, the RTSP media queues and drops on its own. */
#include "capture.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

/* Builds one pipeline from a text description and turns what comes out of it into calls on the
   listener. capture_new() looks up the named elements, hangs a probe on the source and callbacks
   on both sinks, and starts nothing; capture_start() and capture_stop() then move the pipeline
   between states. Encoded and raw frames reach the listener on streaming threads, errors and end
   of stream through the bus watch in the main loop. The probe writes the figures under the lock
   and capture_figures() copies them out under it. Both valves start closed, so a branch delivers
   nothing until its capture_want_ function opens it. */
struct Capture {
    GstElement *pipeline;
    GstElement *source;
    GstElement *jpeg_valve, *raw_valve;
    CaptureListener listener;
    guint bus_watch;
    GMutex lock; /* guards the figures below, written on the source's thread */
    gint width, height, bits;
    guint64 received;
};

/* The element names are what capture_new() looks up, so a rename must be made in both places.
   async=false lets the pipeline reach PLAYING while a closed valve keeps every buffer from a sink;
   sync=false hands a frame on as it arrives instead of waiting for its timestamp. The two zero
   limits switch off the queue's byte and time bounds, leaving the single buffer as its only one. */
static const char pipeline_description[] =
    "dunvarresrc name=source ! tee name=split "
    "split. ! valve name=jpeg-valve drop=true ! queue leaky=downstream max-size-buffers=1 "
    "max-size-bytes=0 max-size-time=0 ! videoconvert dither=none ! jpegenc quality=85 ! "
    "appsink name=jpeg-sink sync=false async=false max-buffers=1 drop=true "
    "split. ! valve name=raw-valve drop=true ! appsink name=raw-sink sync=false async=false "
    "max-buffers=1 drop=true";

/* Counts each frame out of the source and keeps the geometry of its caps. */
static GstPadProbeReturn on_source_data(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    Capture *capture = data;
    /* The probe is registered for buffers and downstream events only, so whatever is not a buffer
       here can be read as an event. */
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        g_mutex_lock(&capture->lock);
        capture->received++;
        g_mutex_unlock(&capture->lock);
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
        GstCaps *caps = NULL;
        /* The caps still belong to the event and are not unreferenced here. */
        gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
        GstVideoInfo video;
        if (gst_video_info_from_caps(&video, caps)) {
            g_mutex_lock(&capture->lock);
            capture->width = GST_VIDEO_INFO_WIDTH(&video);
            capture->height = GST_VIDEO_INFO_HEIGHT(&video);
            /* The pixel stride of component 0 is in bytes: 4 for BGRx gives 32 bits, 3 for packed
               RGB gives 24. It counts padding bytes too. */
            capture->bits = (gint)GST_VIDEO_INFO_COMP_PSTRIDE(&video, 0) * 8;
            g_mutex_unlock(&capture->lock);
        }
    }
    return GST_PAD_PROBE_OK;
}

/* The buffer belongs to the sample, which is released right after the call, so a listener that
   keeps the JPEG must take its own reference. */
static GstFlowReturn on_jpeg(GstAppSink *sink, gpointer data)
{
    Capture *capture = data;
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        /* dunvarresrc stamps a frame with the running time of its arrival,
         * on the pipeline's clock: the system's monotonic one. */
        GstBuffer *jpeg = gst_sample_get_buffer(sample);
        GstClockTime pts = GST_BUFFER_PTS(jpeg);
        /* Adding the pipeline's base time turns running time back into clock time, and the
           division turns nanoseconds into microseconds: a pts of 2,000,000,000 with a base time of
           5,000,000,000 gives 7,000,000. A frame without a timestamp gets the present moment
           instead. */
        gint64 arrival_us =
            GST_CLOCK_TIME_IS_VALID(pts)
                ? (gint64)((pts + gst_element_get_base_time(capture->pipeline)) / GST_USECOND)
                : g_get_monotonic_time();
        capture->listener.jpeg(jpeg, arrival_us, capture->listener.user_data);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

/* Passes the whole sample rather than its buffer, so the caps travel with the frame. The reference
   is dropped after the call, as in on_jpeg(). */
static GstFlowReturn on_raw(GstAppSink *sink, gpointer data)
{
    Capture *capture = data;
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        capture->listener.raw(sample, capture->listener.user_data);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

/* Folds end of stream into the error path, so the listener has a single way to learn that capture
   is over. The error is freed on return; a listener copies what it wants to keep. */
static gboolean on_bus(GstBus *bus, GstMessage *message, gpointer data)
{
    (void)bus;
    Capture *capture = data;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = NULL;
        gst_message_parse_error(message, &error, NULL);
        capture->listener.failed(error, capture->listener.user_data);
        g_error_free(error);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                            "The capture service ended its stream");
        capture->listener.failed(error, capture->listener.user_data);
        g_error_free(error);
    }
    /* Keeps the watch installed, so the id that capture_free() removes stays valid. */
    return G_SOURCE_CONTINUE;
}

/* The appsink copies the callbacks struct, so a local one will do; its unset members are NULL and
   the sink skips them. The lookup returns a reference of its own, dropped here because the
   pipeline keeps the sink alive. */
static void connect_sink(GstElement *pipeline, const char *name,
                         GstFlowReturn (*new_sample)(GstAppSink *, gpointer), Capture *capture)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
    GstAppSinkCallbacks callbacks = {.new_sample = new_sample};
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, capture, NULL);
    gst_object_unref(sink);
}

Capture *capture_new(const char *framerate, const CaptureListener *listener, GError **error)
{
    /* With the fatal flag a missing element yields NULL and an error, not a partly built pipeline. */
    GstElement *pipeline =
        gst_parse_launch_full(pipeline_description, NULL, GST_PARSE_FLAG_FATAL_ERRORS, error);
    if (!pipeline) {
        return NULL;
    }
    Capture *capture = g_new0(Capture, 1);
    g_mutex_init(&capture->lock);
    capture->pipeline = pipeline;
    /* Copied by value: the caller's struct may go away, but what user_data points to must outlive
       the capture. */
    capture->listener = *listener;
    capture->source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    capture->jpeg_valve = gst_bin_get_by_name(GST_BIN(pipeline), "jpeg-valve");
    capture->raw_valve = gst_bin_get_by_name(GST_BIN(pipeline), "raw-valve");
    if (framerate) {
        /* Converts the text to the property's own type, so "30/1" can be passed on as typed. */
        gst_util_set_object_arg(G_OBJECT(capture->source), "framerate", framerate);
    }
    GstPad *pad = gst_element_get_static_pad(capture->source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      on_source_data, capture, NULL);
    gst_object_unref(pad);
    connect_sink(pipeline, "jpeg-sink", on_jpeg, capture);
    connect_sink(pipeline, "raw-sink", on_raw, capture);
    GstBus *bus = gst_element_get_bus(pipeline);
    capture->bus_watch = gst_bus_add_watch(bus, on_bus, capture);
    gst_object_unref(bus);
    return capture;
}

gboolean capture_start(Capture *capture, GError **error)
{
    /* Anything but FAILURE counts as started: a live pipeline normally answers NO_PREROLL rather
       than SUCCESS. */
    if (gst_element_set_state(capture->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        return TRUE;
    }
    /* The element posted why (init() returned 0, the slot is taken, ...). */
    GstBus *bus = gst_element_get_bus(capture->pipeline);
    /* Taking the message off the bus here keeps on_bus() from reporting the same error again. It
       must happen before the state goes to NULL, since a pipeline by default flushes its bus on
       the way down. */
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (message) {
        gst_message_parse_error(message, error, NULL);
        gst_message_unref(message);
    } else {
        /* Sets an error even when none was posted, so a caller may read error->message after each
           FALSE. */
        g_set_error_literal(error, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
                            "The capture pipeline did not start");
    }
    gst_element_set_state(capture->pipeline, GST_STATE_NULL);
    return FALSE;
}

/* Going to NULL waits for the streaming threads to finish, so calling this from a jpeg or raw
   callback would deadlock. A repeated call is harmless, which capture_free() relies on. */
void capture_stop(Capture *capture)
{
    gst_element_set_state(capture->pipeline, GST_STATE_NULL);
}

/* The order matters: the streaming threads must end before the lock they take is cleared, and the
   bus watch must go before the memory it was given is freed. */
void capture_free(Capture *capture)
{
    capture_stop(capture);
    g_source_remove(capture->bus_watch);
    gst_object_unref(capture->raw_valve);
    gst_object_unref(capture->jpeg_valve);
    gst_object_unref(capture->source);
    gst_object_unref(capture->pipeline);
    g_mutex_clear(&capture->lock);
    g_free(capture);
}

/* The valve's property is the inverse of the request: wanted TRUE sets drop to FALSE. While it is
   closed, the converter and JPEG encoder behind it get no frames to work on. */
void capture_want_jpeg(Capture *capture, gboolean wanted)
{
    g_object_set(capture->jpeg_valve, "drop", !wanted, NULL);
}

void capture_want_raw(Capture *capture, gboolean wanted)
{
    g_object_set(capture->raw_valve, "drop", !wanted, NULL);
}

void capture_figures(Capture *capture, CaptureFigures *figures)
{
    g_mutex_lock(&capture->lock);
    figures->width = capture->width;
    figures->height = capture->height;
    figures->bits = capture->bits;
    figures->received = capture->received;
    g_mutex_unlock(&capture->lock);
    guint64 dropped = 0;
    /* Read after the lock is released, because the source keeps this count itself; it may thus be
       slightly newer than the figures above. The variable must match the property's 64-bit width,
       as g_object_get() writes through the pointer. */
    g_object_get(capture->source, "frames-dropped", &dropped, NULL);
    figures->dropped_by_source = dropped;
}
