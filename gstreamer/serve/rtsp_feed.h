/* The RTSP server of dunvarre-serve: one shared media for every client,
 * fed with the capture's frames while at least one client plays it. */
#ifndef DUNVARRE_SERVE_RTSP_FEED_H
#define DUNVARRE_SERVE_RTSP_FEED_H

#include "capture.h"

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct RtspFeed RtspFeed;

/* The path clients ask for: rtsp://ADDRESS:PORT/live. */
#define RTSP_FEED_PATH "/live"

/* Listens on `address`:`port` (0: any free port); `encoder` is a pipeline
 * fragment from raw I420 to H.264 ("x264enc tune=zerolatency"). */
RtspFeed *rtsp_feed_new(GInetAddress *address, guint port, const char *encoder, Capture *capture,
                        GError **error);
guint rtsp_feed_port(RtspFeed *feed);
/* A frame of the capture's RTSP branch (its streaming thread). */
void rtsp_feed_push(RtspFeed *feed, GstSample *frame);
guint rtsp_feed_clients(RtspFeed *feed);
guint64 rtsp_feed_frames(RtspFeed *feed); /* frames encoded for the clients */
/* Ends every client's session and closes its connection; frees the feed. */
void rtsp_feed_free(RtspFeed *feed);

G_END_DECLS

#endif
