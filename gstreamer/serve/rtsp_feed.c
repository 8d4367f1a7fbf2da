/* gst-rtsp-server over the capture: the media factory's pipeline starts at
 * an appsrc that the capture's RTSP branch feeds. The media is shared, so
 * every client gets the one encoder's output; it is made when the first
 * client asks and unprepared when the last leaves, and the capture's RTSP
 * branch is open only between. */
#include "rtsp_feed.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <string.h>

struct RtspFeed {
    GstRTSPServer *server;
    GSource *listening;
    Capture *capture;
    /* Guards the three below, which the media's threads write and the
     * capture's and the main one read. */
    GMutex lock;
    GstAppSrc *feed;
    GstRTSPMedia *media; /* the shared media while prepared */
    guint64 frames;      /* encoded frames the media sent */
    gint clients;        /* atomic */
};

/* The appsrc timestamps each frame with its own running time (do-timestamp)
 * and drops the oldest when the encoder falls behind; a key frame every 30
 * frames lets a client that joins the shared media start soon. */
static char *media_description(const char *encoder)
{
    return g_strdup_printf(
        "( appsrc name=feed is-live=true format=time do-timestamp=true leaky-type=downstream "
        "max-buffers=4 ! videoconvert ! video/x-raw,format=I420 ! %s ! "
        "rtph264pay name=pay0 pt=96 config-interval=-1 )",
        encoder);
}

static void on_media_unprepared(GstRTSPMedia *media, gpointer data)
{
    (void)media;
    RtspFeed *feed = data;
    capture_want_raw(feed->capture, FALSE);
    g_mutex_lock(&feed->lock);
    g_clear_object(&feed->feed);
    g_clear_object(&feed->media);
    g_mutex_unlock(&feed->lock);
}

/* The media's rtpbin, as it is added: its RTCP sender reports map each RTP
 * time to when the frame was captured, not to when its packet left after
 * encoding, so that a client's reference timestamps date the frame. */
static void on_media_element_added(GstBin *pipeline, GstElement *element, gpointer data)
{
    (void)pipeline;
    (void)data;
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
        g_object_set(element, "rtcp-sync-send-time", FALSE, NULL);
    }
}

/* Counts the frames out of the encoder: what every client is offered. */
static GstPadProbeReturn on_encoded_frame(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    (void)info;
    RtspFeed *feed = data;
    g_mutex_lock(&feed->lock);
    feed->frames++;
    g_mutex_unlock(&feed->lock);
    return GST_PAD_PROBE_OK;
}

static void on_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer data)
{
    (void)factory;
    RtspFeed *feed = data;
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *source = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "feed");
    GstElement *payloader = gst_bin_get_by_name(GST_BIN(bin), "pay0");
    GstPad *encoded = gst_element_get_static_pad(payloader, "sink");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_encoded_frame, feed, NULL);
    gst_object_unref(encoded);
    gst_object_unref(payloader);
    GstObject *pipeline = gst_object_get_parent(GST_OBJECT(bin));
    if (pipeline) {
        g_signal_connect(pipeline, "element-added", G_CALLBACK(on_media_element_added), NULL);
        gst_object_unref(pipeline);
    }
    gst_object_unref(bin);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), feed);
    g_mutex_lock(&feed->lock);
    g_clear_object(&feed->feed);
    g_clear_object(&feed->media);
    feed->feed = GST_APP_SRC(source);
    feed->media = g_object_ref(media);
    g_mutex_unlock(&feed->lock);
    capture_want_raw(feed->capture, TRUE);
}

static void on_client_closed(GstRTSPClient *client, gpointer data)
{
    (void)client;
    RtspFeed *feed = data;
    g_atomic_int_dec_and_test(&feed->clients);
}

static void on_client_connected(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    (void)server;
    RtspFeed *feed = data;
    g_atomic_int_inc(&feed->clients);
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), feed);
}

RtspFeed *rtsp_feed_new(GInetAddress *address, guint port, const char *encoder, Capture *capture,
                        GError **error)
{
    RtspFeed *feed = g_new0(RtspFeed, 1);
    g_mutex_init(&feed->lock);
    feed->capture = capture;
    feed->server = gst_rtsp_server_new();
    char *host = g_inet_address_to_string(address);
    char *service = g_strdup_printf("%u", port);
    gst_rtsp_server_set_address(feed->server, host);
    gst_rtsp_server_set_service(feed->server, service);
    g_free(service);
    g_free(host);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    char *description = media_description(encoder);
    gst_rtsp_media_factory_set_launch(factory, description);
    g_free(description);
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), feed);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(feed->server);
    gst_rtsp_mount_points_add_factory(mounts, RTSP_FEED_PATH, factory);
    g_object_unref(mounts);
    g_signal_connect(feed->server, "client-connected", G_CALLBACK(on_client_connected), feed);

    feed->listening = gst_rtsp_server_create_source(feed->server, NULL, error);
    if (!feed->listening) {
        g_object_unref(feed->server);
        g_mutex_clear(&feed->lock);
        g_free(feed);
        return NULL;
    }
    g_source_attach(feed->listening, NULL);
    return feed;
}

guint rtsp_feed_port(RtspFeed *feed)
{
    return (guint)gst_rtsp_server_get_bound_port(feed->server);
}

void rtsp_feed_push(RtspFeed *feed, GstSample *frame)
{
    g_mutex_lock(&feed->lock);
    if (feed->feed) {
        /* A new buffer over the same memory, its time left to the appsrc. */
        GstBuffer *buffer = gst_buffer_copy(gst_sample_get_buffer(frame));
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
        GstSample *stamped = gst_sample_new(buffer, gst_sample_get_caps(frame), NULL, NULL);
        gst_buffer_unref(buffer);
        gst_app_src_push_sample(feed->feed, stamped);
        gst_sample_unref(stamped);
    }
    g_mutex_unlock(&feed->lock);
}

guint rtsp_feed_clients(RtspFeed *feed)
{
    return (guint)g_atomic_int_get(&feed->clients);
}

guint64 rtsp_feed_frames(RtspFeed *feed)
{
    g_mutex_lock(&feed->lock);
    guint64 frames = feed->frames;
    g_mutex_unlock(&feed->lock);
    return frames;
}

/* Closes a client, whose "closed" may come after the feed is gone. */
static GstRTSPFilterResult remove_client(GstRTSPServer *server, GstRTSPClient *client,
                                         gpointer data)
{
    (void)server;
    g_signal_handlers_disconnect_by_data(client, data);
    return GST_RTSP_FILTER_REMOVE;
}

void rtsp_feed_free(RtspFeed *feed)
{
    g_source_destroy(feed->listening);
    g_source_unref(feed->listening);
    /* The media's pipeline stopped here, so that none of its threads still
     * reaches the feed once freed (on_media_unprepared empties it). */
    g_mutex_lock(&feed->lock);
    GstRTSPMedia *media = feed->media ? g_object_ref(feed->media) : NULL;
    g_mutex_unlock(&feed->lock);
    if (media) {
        gst_rtsp_media_unprepare(media);
        g_signal_handlers_disconnect_by_data(media, feed);
        g_object_unref(media);
    }
    gst_rtsp_server_client_filter(feed->server, remove_client, feed);
    g_mutex_lock(&feed->lock);
    g_clear_object(&feed->media);
    g_clear_object(&feed->feed);
    g_mutex_unlock(&feed->lock);
    g_object_unref(feed->server);
    g_mutex_clear(&feed->lock);
    g_free(feed);
}
