/* The one source of dunvarre-serve: dunvarresrc into a tee with two
 * branches, JPEG frames for the live view and raw frames for RTSP, each
 * closed by a valve while no one watches. */
#ifndef DUNVARRE_SERVE_CAPTURE_H
#define DUNVARRE_SERVE_CAPTURE_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct Capture Capture;

/* What the source has delivered so far. `bits` is 0 until the first frame. */
typedef struct {
    gint width, height, bits;
    guint64 received;          /* frames out of dunvarresrc */
    guint64 dropped_by_source; /* its frames-dropped */
} CaptureFigures;

/* Both run on a streaming thread and must not block: `jpeg` for each
 * encoded frame of the live view's branch, with when its frame reached
 * dunvarresrc (microseconds of g_get_monotonic_time's clock), `raw` for
 * each frame of the RTSP branch. `failed` runs in the main context with
 * the pipeline's error. */
typedef struct {
    void (*jpeg)(GstBuffer *jpeg, gint64 arrival_us, gpointer user_data);
    void (*raw)(GstSample *frame, gpointer user_data);
    void (*failed)(const GError *error, gpointer user_data);
    gpointer user_data;
} CaptureListener;

/* `framerate` ("30/1") is dunvarresrc's, or NULL for its default. */
Capture *capture_new(const char *framerate, const CaptureListener *listener, GError **error);
/* Opens the service (dunvarresrc's start) and starts capture. */
gboolean capture_start(Capture *capture, GError **error);
/* Stops capture and shuts the service down: no listener call after it. */
void capture_stop(Capture *capture);
void capture_free(Capture *capture);

void capture_want_jpeg(Capture *capture, gboolean wanted);
void capture_want_raw(Capture *capture, gboolean wanted);
void capture_figures(Capture *capture, CaptureFigures *figures);

G_END_DECLS

#endif
