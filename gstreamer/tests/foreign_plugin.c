/* A plugin the GStreamer tests must never load: it stands for whatever a
 * machine may have installed. Loading it says so on stderr, which the test
 * that offers it watches for, and leaks a block, as some installed plugins
 * do at load, which LeakSanitizer reports at the process's exit. */
#include <gst/gst.h>

#include <stdio.h>

static gpointer kept_from_load;

static gboolean foreign_plugin_init(GstPlugin *plugin)
{
    (void)plugin;
    fprintf(stderr, "dunvarre-foreign-plugin: loaded\n");
    kept_from_load = g_malloc(16384);
    kept_from_load = NULL; /* lost: a leak for LeakSanitizer */
    return TRUE;
}

#define PACKAGE "dunvarre-tests" /* GST_PLUGIN_DEFINE's package name */

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dunvarreforeign,
                  "A plugin of the machine's that the tests must not load", foreign_plugin_init,
                  "0", "Proprietary", PACKAGE, "dunvarre")
#pragma GCC diagnostic pop
