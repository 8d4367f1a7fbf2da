/* The live view. Every viewer is a response that never ends: an MJPEG
 * stream (multipart/x-mixed-replace, one JPEG per part) or an event
 * stream (text/event-stream, one JSON of figures per event). Each holds at
 * most one part being written and one waiting: a newer part replaces the
 * waiting one, so a viewer that reads slowly, or not at all, gets the newest
 * frame when it is ready and costs the capture and the other viewers
 * nothing. Everything here runs in the main context but
 * web_view_offer_jpeg, which hands the frame over under a lock. */
#include "web_view.h"

#include "viewer_page.h"

#include <libsoup/soup.h>
#include <string.h>

#define MJPEG_BOUNDARY "dunvarre-frame"
#define TICK_MS 500 /* how often the figures are sent */
/* Each part's arrival of its frame at dunvarresrc, in microseconds of the
 * machine's monotonic clock (CLOCK_MONOTONIC on Linux). */
#define ARRIVAL_HEADER "X-Arrival-Monotonic-Us"

typedef enum { STREAM_MJPEG, STREAM_EVENTS } StreamKind;

typedef struct {
    WebView *view;
    SoupServerMessage *message;
    StreamKind kind;
    gboolean writing; /* a part appended and not yet written */
    GBytes *waiting;  /* the newest part not yet appended */
} Stream;

struct WebView {
    SoupServer *server;
    guint port;
    Capture *capture;
    RtspFeed *rtsp;
    GList *streams;
    guint viewers; /* MJPEG streams among them */
    guint64 dropped_for_viewers;
    guint64 jpeg_frames; /* parts made for the viewers */
    GBytes *last_part;   /* the newest MJPEG part, for a viewer that joins */
    guint tick;
    guint64 last_received;
    gint64 last_tick_time;
    double fps;
    GMutex lock; /* guards the three below, written on the capture's thread */
    GstBuffer *newest_jpeg;
    gint64 newest_arrival_us;
    guint handover;
};

static void stream_append(Stream *stream, GBytes *part)
{
    soup_message_body_append_bytes(soup_server_message_get_response_body(stream->message), part);
    stream->writing = TRUE;
    soup_server_message_unpause(stream->message);
}

static void stream_offer(Stream *stream, GBytes *part)
{
    if (!stream->writing) {
        stream_append(stream, part);
        return;
    }
    if (stream->waiting) {
        g_bytes_unref(stream->waiting);
        if (stream->kind == STREAM_MJPEG) {
            stream->view->dropped_for_viewers++;
        }
    }
    stream->waiting = g_bytes_ref(part);
}

static void on_wrote_chunk(SoupServerMessage *message, gpointer data)
{
    (void)message;
    Stream *stream = data;
    stream->writing = FALSE;
    if (stream->waiting) {
        GBytes *part = stream->waiting;
        stream->waiting = NULL;
        stream_append(stream, part);
        g_bytes_unref(part);
    }
}

static void on_stream_finished(SoupServerMessage *message, gpointer data)
{
    Stream *stream = data;
    WebView *view = stream->view;
    g_signal_handlers_disconnect_by_data(message, stream);
    view->streams = g_list_remove(view->streams, stream);
    if (stream->kind == STREAM_MJPEG && --view->viewers == 0) {
        /* No frame is encoded while no one watches, so the last one would
         * grow old: the next viewer waits for a fresh one. */
        capture_want_jpeg(view->capture, FALSE);
        g_clear_pointer(&view->last_part, g_bytes_unref);
    }
    if (stream->waiting) {
        g_bytes_unref(stream->waiting);
    }
    g_object_unref(stream->message);
    g_free(stream);
}

/* The figures as one JSON object. */
static char *figures_json(WebView *view)
{
    CaptureFigures figures;
    capture_figures(view->capture, &figures);
    return g_strdup_printf(
        "{\"width\":%d,\"height\":%d,\"bits\":%d,\"fps\":%.1f,\"received\":%" G_GUINT64_FORMAT
        ",\"dropped_by_source\":%" G_GUINT64_FORMAT
        ",\"viewers\":%u,\"jpeg_frames\":%" G_GUINT64_FORMAT
        ",\"dropped_for_viewers\":%" G_GUINT64_FORMAT
        ",\"rtsp_clients\":%u,\"rtsp_frames\":%" G_GUINT64_FORMAT "}",
        figures.width, figures.height, figures.bits, view->fps, figures.received,
        figures.dropped_by_source, view->viewers, view->jpeg_frames, view->dropped_for_viewers,
        view->rtsp ? rtsp_feed_clients(view->rtsp) : 0u,
        view->rtsp ? rtsp_feed_frames(view->rtsp) : (guint64)0);
}

static GBytes *event_part(WebView *view)
{
    char *json = figures_json(view);
    char *event = g_strdup_printf("data: %s\n\n", json);
    g_free(json);
    return g_bytes_new_take(event, strlen(event));
}

/* One part of the multipart stream, made once for every viewer. */
static GBytes *mjpeg_part(GstBuffer *jpeg, gint64 arrival_us)
{
    GstMapInfo map;
    if (!gst_buffer_map(jpeg, &map, GST_MAP_READ)) {
        return NULL;
    }
    GByteArray *part = g_byte_array_sized_new((guint)map.size + 128u);
    char *head = g_strdup_printf("--" MJPEG_BOUNDARY
                                 "\r\nContent-Type: image/jpeg\r\nContent-Length: %" G_GSIZE_FORMAT
                                 "\r\n" ARRIVAL_HEADER ": %" G_GINT64_FORMAT "\r\n\r\n",
                                 map.size, arrival_us);
    g_byte_array_append(part, (const guint8 *)head, (guint)strlen(head));
    g_byte_array_append(part, map.data, (guint)map.size);
    g_byte_array_append(part, (const guint8 *)"\r\n", 2);
    g_free(head);
    gst_buffer_unmap(jpeg, &map);
    return g_byte_array_free_to_bytes(part);
}

static void offer_all(WebView *view, StreamKind kind, GBytes *part)
{
    for (GList *item = view->streams; item; item = item->next) {
        Stream *stream = item->data;
        if (stream->kind == kind) {
            stream_offer(stream, part);
        }
    }
}

static gboolean deliver_jpeg(gpointer data)
{
    WebView *view = data;
    g_mutex_lock(&view->lock);
    GstBuffer *jpeg = view->newest_jpeg;
    gint64 arrival_us = view->newest_arrival_us;
    view->newest_jpeg = NULL;
    view->handover = 0;
    g_mutex_unlock(&view->lock);
    if (!jpeg || view->viewers == 0) { /* encoded before the last viewer left */
        gst_clear_buffer(&jpeg);
        return G_SOURCE_REMOVE;
    }
    GBytes *part = mjpeg_part(jpeg, arrival_us);
    gst_buffer_unref(jpeg);
    if (part) {
        view->jpeg_frames++;
        offer_all(view, STREAM_MJPEG, part);
        g_clear_pointer(&view->last_part, g_bytes_unref);
        view->last_part = part;
    }
    return G_SOURCE_REMOVE;
}

void web_view_offer_jpeg(WebView *view, GstBuffer *jpeg, gint64 arrival_us)
{
    g_mutex_lock(&view->lock);
    gst_buffer_replace(&view->newest_jpeg, jpeg);
    view->newest_arrival_us = arrival_us;
    if (!view->handover) {
        view->handover = g_idle_add(deliver_jpeg, view);
    }
    g_mutex_unlock(&view->lock);
}

static gboolean on_tick(gpointer data)
{
    WebView *view = data;
    CaptureFigures figures;
    capture_figures(view->capture, &figures);
    gint64 now = g_get_monotonic_time();
    if (view->last_tick_time) {
        view->fps = (double)(figures.received - view->last_received) * 1e6 /
                    (double)(now - view->last_tick_time);
    }
    view->last_received = figures.received;
    view->last_tick_time = now;
    GBytes *part = event_part(view);
    offer_all(view, STREAM_EVENTS, part);
    g_bytes_unref(part);
    return G_SOURCE_CONTINUE;
}

static void start_stream(WebView *view, SoupServerMessage *message, StreamKind kind)
{
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(
        headers,
        kind == STREAM_MJPEG ? "multipart/x-mixed-replace; boundary=" MJPEG_BOUNDARY
                             : "text/event-stream",
        NULL);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    soup_server_message_set_status(message, SOUP_STATUS_OK, NULL);

    Stream *stream = g_new0(Stream, 1);
    stream->view = view;
    stream->message = g_object_ref(message);
    stream->kind = kind;
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream);
    g_signal_connect(message, "finished", G_CALLBACK(on_stream_finished), stream);
    view->streams = g_list_prepend(view->streams, stream);
    soup_server_message_pause(message);
    if (kind == STREAM_MJPEG) {
        if (view->viewers++ == 0) {
            capture_want_jpeg(view->capture, TRUE);
        }
        if (view->last_part) {
            stream_offer(stream, view->last_part);
        }
    } else {
        GBytes *part = event_part(view);
        stream_offer(stream, part);
        g_bytes_unref(part);
    }
}

static void on_request(SoupServer *server, SoupServerMessage *message, const char *path,
                       GHashTable *query, gpointer data)
{
    (void)server;
    (void)query;
    WebView *view = data;
    const char *method = soup_server_message_get_method(message);
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, NULL);
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                     "GET, HEAD");
    } else if (strcmp(path, "/") == 0) {
        soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                         viewer_page, strlen(viewer_page));
        soup_server_message_set_status(message, SOUP_STATUS_OK, NULL);
    } else if (strcmp(path, "/stats") == 0) {
        char *json = figures_json(view);
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_TAKE, json,
                                         strlen(json));
        soup_server_message_set_status(message, SOUP_STATUS_OK, NULL);
    } else if (strcmp(path, "/stream.mjpg") == 0) {
        start_stream(view, message, STREAM_MJPEG);
    } else if (strcmp(path, "/events") == 0) {
        start_stream(view, message, STREAM_EVENTS);
    } else {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, NULL);
    }
}

WebView *web_view_new(GInetAddress *address, guint port, Capture *capture, GError **error)
{
    SoupServer *server = soup_server_new("server-header", "dunvarre-serve ", NULL);
    GSocketAddress *socket_address = g_inet_socket_address_new(address, (guint16)port);
    gboolean listening = soup_server_listen(server, socket_address, 0, error);
    g_object_unref(socket_address);
    if (!listening) {
        g_object_unref(server);
        return NULL;
    }
    WebView *view = g_new0(WebView, 1);
    g_mutex_init(&view->lock);
    view->server = server;
    view->capture = capture;
    GSList *uris = soup_server_get_uris(server);
    view->port = (guint)g_uri_get_port(uris->data);
    g_slist_free_full(uris, (GDestroyNotify)g_uri_unref);
    soup_server_add_handler(server, NULL, on_request, view, NULL);
    view->tick = g_timeout_add(TICK_MS, on_tick, view);
    return view;
}

guint web_view_port(WebView *view)
{
    return view->port;
}

void web_view_show_rtsp(WebView *view, RtspFeed *feed)
{
    view->rtsp = feed;
}

/* Ends every response (the last chunk sent where the viewer still reads),
 * waits a little for them, then closes the connections with the server. */
void web_view_free(WebView *view)
{
    g_source_remove(view->tick);
    g_mutex_lock(&view->lock);
    if (view->handover) {
        g_source_remove(view->handover);
    }
    gst_buffer_replace(&view->newest_jpeg, NULL);
    g_mutex_unlock(&view->lock);
    for (GList *item = view->streams; item; item = item->next) {
        Stream *stream = item->data;
        soup_message_body_complete(soup_server_message_get_response_body(stream->message));
        soup_server_message_unpause(stream->message);
    }
    gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (view->streams && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(NULL, FALSE);
        g_usleep(1000);
    }
    /* Those still open are a viewer that stopped reading. */
    soup_server_disconnect(view->server);
    while (view->streams) {
        Stream *stream = view->streams->data;
        view->streams = g_list_delete_link(view->streams, view->streams);
        g_signal_handlers_disconnect_by_data(stream->message, stream);
        if (stream->waiting) {
            g_bytes_unref(stream->waiting);
        }
        g_object_unref(stream->message);
        g_free(stream);
    }
    g_object_unref(view->server);
    g_clear_pointer(&view->last_part, g_bytes_unref);
    g_mutex_clear(&view->lock);
    g_free(view);
}
