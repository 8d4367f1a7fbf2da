/* The live view of dunvarre-serve over libsoup's HTTP server: the page at
 * "/", the frames as MJPEG at "/stream.mjpg", the figures as JSON at
 * "/stats" and as server-sent events at "/events". */
#ifndef DUNVARRE_SERVE_WEB_VIEW_H
#define DUNVARRE_SERVE_WEB_VIEW_H

#include "capture.h"
#include "rtsp_feed.h"

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct WebView WebView;

/* Listens on `address`:`port` (0: any free port). */
WebView *web_view_new(GInetAddress *address, guint port, Capture *capture, GError **error);
guint web_view_port(WebView *view);
/* The RTSP figures the page shows, once the RTSP server is there. */
void web_view_show_rtsp(WebView *view, RtspFeed *feed);
/* A JPEG frame of the capture (its streaming thread): each viewer gets it
 * next, or the newest one after it when still busy with an earlier one.
 * Its part says when the frame arrived (`arrival_us`, monotonic), so that
 * a client on this machine can tell its age. */
void web_view_offer_jpeg(WebView *view, GstBuffer *jpeg, gint64 arrival_us);
/* Closes every viewer's connection; frees the view. */
void web_view_free(WebView *view);

G_END_DECLS

#endif
