/* A buffer pool for frames that come and go one at a time: it hands out the
 * buffer most recently returned, allocates only when none is free, and keeps
 * at most a few free ones. So its memory is the frames actually in use (the
 * queue, downstream) plus those few, whatever the most that may wait. */
#ifndef DUNVARRE_FRAME_POOL_H
#define DUNVARRE_FRAME_POOL_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define DUNVARRE_TYPE_FRAME_POOL (dunvarre_frame_pool_get_type())
G_DECLARE_FINAL_TYPE(DunvarreFramePool, dunvarre_frame_pool, DUNVARRE, FRAME_POOL, GstBufferPool)

/* An active pool of buffers of `size` bytes; NULL when it cannot be set up. */
GstBufferPool *dunvarre_frame_pool_new(gsize size);

G_END_DECLS

#endif
