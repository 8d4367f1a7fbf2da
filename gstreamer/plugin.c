/* The plugin libgstdunvarre: the dunvarresrc element. */
#include "gstdunvarresrc.h"

#ifndef DUNVARRE_GST_VERSION
#  define DUNVARRE_GST_VERSION "0"
#endif
#define PACKAGE "dunvarre" /* GST_PLUGIN_DEFINE's package name */

/* GST_PLUGIN_DEFINE leaves the descriptor's reserved field to its default. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dunvarre,
                  "Frames of the capture service reached through Dunvarre",
                  gst_dunvarre_src_plugin_init, DUNVARRE_GST_VERSION, "Proprietary", PACKAGE,
                  "dunvarre")
#pragma GCC diagnostic pop
