/* dunvarresrc: a live GStreamer source of the frames the capture service
 * hands to Dunvarre's callback. */
#ifndef GST_DUNVARRE_SRC_H
#define GST_DUNVARRE_SRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_DUNVARRE_SRC (gst_dunvarre_src_get_type())
G_DECLARE_FINAL_TYPE(GstDunvarreSrc, gst_dunvarre_src, GST, DUNVARRE_SRC, GstPushSrc)

/* Registers dunvarresrc with `plugin`: the plugin's init, and what a program
 * that links the element statically passes to gst_plugin_register_static(). */
gboolean gst_dunvarre_src_plugin_init(GstPlugin *plugin);

G_END_DECLS

#endif
