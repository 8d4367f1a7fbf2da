/* dunvarre-serve: opens the capture service once, through dunvarresrc, and
 * serves its frames to many clients at once: a live view in the browser and
 * an RTSP server.
 *
 * Exit status: 0 after a stop by SIGINT or SIGTERM; 1 when serving could not
 * start or ended on an error (a port in use, the service's init() returned
 * 0, a missing plugin); 2 for a bad command line. */
#include "capture.h"
#include "gstdunvarresrc.h"
#include "rtsp_feed.h"
#include "web_view.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

/* Turns the command line into a running server and takes it down again. main() first checks the
   options, the needed elements and the encoder, then creates the capture, the live view and the
   RTSP feed, and only then starts capture and enters the main loop. Frames arrive on streaming
   threads through on_jpeg() and on_raw(), which pass them to the view or the feed found in the
   shared Serving. A stop signal or a capture failure quits the loop, after which capture stops
   before the servers are freed. */
#define DEFAULT_ENCODER "x264enc tune=zerolatency key-int-max=30"

/* Handed to the capture and signal callbacks as user data. It lives in main()'s frame, and view
   and rtsp must be set before capture_start(), because the frame callbacks use them without a
   check. */
typedef struct {
    GMainLoop *loop;
    int status;
    WebView *view;
    RtspFeed *rtsp;
} Serving;

/* The elements serving needs beyond the encoder, with the Debian package of
 * each plugin, for the message when one is missing. */
static const struct {
    const char *element, *package;
} needed[] = {
    {"tee", "libgstreamer1.0-0"},
    {"queue", "libgstreamer1.0-0"},
    {"valve", "libgstreamer1.0-0"},
    {"videoconvert", "gstreamer1.0-plugins-base"},
    {"appsink", "gstreamer1.0-plugins-base"},
    {"appsrc", "gstreamer1.0-plugins-base"},
    {"jpegenc", "gstreamer1.0-plugins-good"},
    {"rtph264pay", "gstreamer1.0-plugins-good"},
    {"rtpbin", "gstreamer1.0-plugins-good"},
    {"udpsink", "gstreamer1.0-plugins-good"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},
};

/* Returns a string from the table, not to be freed, or NULL for an element it does not list, such
   as an encoder named by the user. */
static const char *package_of(const char *element)
{
    for (size_t i = 0; i < G_N_ELEMENTS(needed); i++) {
        if (strcmp(needed[i].element, element) == 0) {
            return needed[i].package;
        }
    }
    return NULL;
}

/* Goes through the whole table instead of stopping at the first gap, so that one run names every
   missing element. */
static gboolean have_elements(void)
{
    gboolean all = TRUE;
    for (size_t i = 0; i < G_N_ELEMENTS(needed); i++) {
        /* x264enc stays in the table only so that package_of() can name its package. */
        if (strcmp(needed[i].element, "x264enc") == 0) {
            continue; /* the encoder is checked as the command line gives it */
        }
        GstElementFactory *factory = gst_element_factory_find(needed[i].element);
        if (!factory) {
            fprintf(stderr, "dunvarre-serve: the GStreamer element %s is missing (Debian: %s)\n",
                    needed[i].element, needed[i].package);
            all = FALSE;
        } else {
            gst_object_unref(factory);
        }
    }
    return all;
}

/* Makes the encoder once, as the RTSP media will, so that a missing plugin
 * or a wrong property is told at start rather than to the first client. */
static gboolean have_encoder(const char *encoder)
{
    GError *error = NULL;
    /* FALSE asks for no ghost pads: the bin is never linked to anything, only made and dropped. */
    GstElement *bin = gst_parse_bin_from_description_full(encoder, FALSE, NULL,
                                                          GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (bin) {
        /* A new bin has a floating reference; sinking it first makes it ours, so the unref
           destroys the bin. */
        gst_object_unref(gst_object_ref_sink(bin));
        return TRUE;
    }
    /* Cuts the description at its first space or exclamation mark: "x264enc tune=zerolatency"
       gives "x264enc", the name the table is searched for. */
    char *first = g_strndup(encoder, strcspn(encoder, " !"));
    const char *package = package_of(first);
    /* The last three strings are either all filled in or all empty, so an encoder without a known
       package gets just GStreamer's message. */
    fprintf(stderr, "dunvarre-serve: the encoder \"%s\" cannot be made: %s%s%s%s\n", encoder,
            error->message, package ? " (Debian: " : "", package ? package : "",
            package ? "; or name another with --encoder)" : "");
    g_free(first);
    g_error_free(error);
    return FALSE;
}

/* An IPv6 address goes in brackets, ::1 becoming [::1], because its colons would otherwise run
   into the one before the port. The caller frees the result. */
static char *url_host(GInetAddress *address)
{
    char *text = g_inet_address_to_string(address);
    if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV6) {
        return text;
    }
    char *bracketed = g_strdup_printf("[%s]", text);
    g_free(text);
    return bracketed;
}

static void on_jpeg(GstBuffer *jpeg, gint64 arrival_us, gpointer data)
{
    web_view_offer_jpeg(((Serving *)data)->view, jpeg, arrival_us);
}

static void on_raw(GstSample *frame, gpointer data)
{
    rtsp_feed_push(((Serving *)data)->rtsp, frame);
}

/* Runs in the main loop, so it may quit it directly. Status 1 is set here and becomes main()'s
   return value. */
static void on_failed(const GError *error, gpointer data)
{
    Serving *serving = data;
    fprintf(stderr, "dunvarre-serve: %s\n", error->message);
    serving->status = 1;
    g_main_loop_quit(serving->loop);
}

/* Leaves the status alone, so a plain stop exits with 0. Returning CONTINUE keeps the handler
   installed: a second Ctrl-C during the teardown is caught instead of killing the process halfway. */
static gboolean on_stop_signal(gpointer data)
{
    Serving *serving = data;
    fprintf(stderr, "dunvarre-serve: stopping\n");
    g_main_loop_quit(serving->loop);
    return G_SOURCE_CONTINUE;
}

/* Needs GStreamer initialised, which option parsing in main() does, and must run before
   capture_new(), whose pipeline text names dunvarresrc. */
static void register_element(void)
{
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "dunvarre",
                               "dunvarresrc, linked into dunvarre-serve",
                               gst_dunvarre_src_plugin_init, DUNVARRE_SERVE_VERSION, "Proprietary",
                               "dunvarre", "dunvarre", "dunvarre");
}

int main(int argc, char **argv)
{
    char *address_text = NULL, *framerate = NULL, *encoder = NULL;
    gint http_port = 8080, rtsp_port = 8554;
    GOptionEntry entries[] = {
        {"address", 'a', 0, G_OPTION_ARG_STRING, &address_text,
         "The IP address to listen on (default 127.0.0.1: this machine only)", "ADDRESS"},
        {"http-port", 0, 0, G_OPTION_ARG_INT, &http_port,
         "The live view's port (default 8080; 0: any free one)", "PORT"},
        {"rtsp-port", 0, 0, G_OPTION_ARG_INT, &rtsp_port,
         "The RTSP server's port (default 8554; 0: any free one)", "PORT"},
        {"framerate", 0, 0, G_OPTION_ARG_STRING, &framerate,
         "The camera's frame rate, as 30/1 (default: none, as the library reports none; without it "
         "the "
         "H.264 encoder holds each frame until the next)",
         "N/D"},
        {"encoder", 0, 0, G_OPTION_ARG_STRING, &encoder,
         "The H.264 encoder of the RTSP stream, as gst-launch-1.0 writes it (default "
         "\"" DEFAULT_ENCODER "\")",
         "ELEMENT"},
        {NULL, 0, 0, 0, NULL, NULL, NULL},
    };
    GOptionContext *context =
        g_option_context_new("- serve the capture service's frames: live view and RTSP");
    g_option_context_add_main_entries(context, entries, NULL);
    /* This group initialises GStreamer while the options are parsed, so there is no separate
       gst_init() call, and no GStreamer function may be used before the parse. */
    g_option_context_add_group(context, gst_init_get_option_group());
    GError *error = NULL;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "dunvarre-serve: %s (--help lists the options)\n", error->message);
        return 2;
    }
    g_option_context_free(context);
    /* The parser removes the options it recognised, so argv[1] is now the first leftover word. */
    if (argc > 1) {
        fprintf(stderr, "dunvarre-serve: unexpected argument \"%s\" (--help lists the options)\n",
                argv[1]);
        return 2;
    }
    /* Checked while the values are still signed: the casts to guint further down would turn -1
       into a huge port number. 0 passes and means any free port. */
    if (http_port < 0 || http_port > 65535 || rtsp_port < 0 || rtsp_port > 65535) {
        fprintf(stderr, "dunvarre-serve: a port is a number from 0 to 65535\n");
        return 2;
    }
    /* A name is not resolved: the frames go to the network only on an
     * address given as such. */
    const char *listen_on = address_text ? address_text : "127.0.0.1";
    /* Yields NULL for anything but a literal address, so even "localhost" ends here with status 2. */
    GInetAddress *address = g_inet_address_new_from_string(listen_on);
    if (!address) {
        fprintf(
            stderr,
            "dunvarre-serve: --address \"%s\" is not an IP address (such as 127.0.0.1 or ::1)\n",
            listen_on);
        return 2;
    }
    if (!encoder) {
        /* Copied so that encoder is heap memory whether it came from an option or from the
           default, and the g_free() at the end fits both. */
        encoder = g_strdup(DEFAULT_ENCODER);
    }
    register_element();
    /* The encoder is tried only once the other elements are all present. */
    if (!have_elements() || !have_encoder(encoder)) {
        return 1;
    }

    /* The members not named start at zero, which makes the exit status 0 unless on_failed()
       changes it. */
    Serving serving = {.loop = g_main_loop_new(NULL, FALSE)};
    CaptureListener listener = {
        .jpeg = on_jpeg, .raw = on_raw, .failed = on_failed, .user_data = &serving};
    /* Comes before both servers because each is given the capture. It delivers no frames yet, so
       view and rtsp may still be NULL here. */
    Capture *capture = capture_new(framerate, &listener, &error);
    if (!capture) {
        fprintf(stderr, "dunvarre-serve: %s\n", error->message);
        return 1;
    }
    char *host = url_host(address);
    /* Both servers are created before capture starts, so a failure such as a port in use ends the
       program without having opened the service. */
    serving.view = web_view_new(address, (guint)http_port, capture, &error);
    if (!serving.view) {
        fprintf(stderr, "dunvarre-serve: cannot serve the live view on %s port %d: %s\n", host,
                http_port, error->message);
        return 1;
    }
    serving.rtsp = rtsp_feed_new(address, (guint)rtsp_port, encoder, capture, &error);
    if (!serving.rtsp) {
        fprintf(stderr, "dunvarre-serve: cannot serve RTSP on %s port %d: %s\n", host, rtsp_port,
                error->message);
        return 1;
    }
    /* The view is created before the feed exists, so it is told about it in this separate step. */
    web_view_show_rtsp(serving.view, serving.rtsp);
    if (!capture_start(capture, &error)) {
        fprintf(stderr, "dunvarre-serve: %s\n", error->message);
        return 1;
    }
    /* The ports are asked of the servers, not taken from the options, because with port 0 the real
       number is known only after binding. */
    printf("dunvarre-serve: live view at http://%s:%u/\n", host, web_view_port(serving.view));
    printf("dunvarre-serve: RTSP at rtsp://%s:%u" RTSP_FEED_PATH "\n", host,
           rtsp_feed_port(serving.rtsp));
    /* Output to a pipe or file is buffered in blocks; without the flush, a program waiting for
       these addresses would not see them while the loop runs. */
    fflush(stdout);
    /* GLib calls the handler from the main loop, not in signal context, which is why
       on_stop_signal() may print and quit the loop. */
    g_unix_signal_add(SIGINT, on_stop_signal, &serving);
    g_unix_signal_add(SIGTERM, on_stop_signal, &serving);
    /* Bus messages posted since capture_start() are dispatched from here on, so an early failure
       still reaches on_failed() and ends the loop. */
    g_main_loop_run(serving.loop);

    /* The service first, so that no frame comes while the clients go. */
    capture_stop(capture);
    /* The feed and the view were both given the capture, so they are freed before it. */
    rtsp_feed_free(serving.rtsp);
    web_view_free(serving.view);
    capture_free(capture);
    fprintf(stderr, "dunvarre-serve: stopped\n");
    g_free(host);
    g_object_unref(address);
    g_main_loop_unref(serving.loop);
    g_free(encoder);
    g_free(framerate);
    g_free(address_text);
    return serving.status;
}
