/* The pool of frame_pool.h. GstBufferPool's own free list is a FIFO: it
 * hands out every buffer it ever allocated in turn, so each stays resident,
 * and a burst's buffers are kept for good. This one is a stack, trimmed. */
#include "frame_pool.h"

/* Free buffers kept for the next frames: one being filled while another
 * waits to be taken is the steady state of a consumer that keeps up. */
#define SPARE_BUFFERS 2

struct _DunvarreFramePool {
    GstBufferPool parent;
    GMutex lock;
    GQueue spare; /* the most recently returned at the head */
};

G_DEFINE_TYPE(DunvarreFramePool, dunvarre_frame_pool, GST_TYPE_BUFFER_POOL)

static GstFlowReturn acquire_buffer(GstBufferPool *pool, GstBuffer **buffer,
                                    GstBufferPoolAcquireParams *params)
{
    DunvarreFramePool *self = DUNVARRE_FRAME_POOL(pool);
    g_mutex_lock(&self->lock);
    *buffer = g_queue_pop_head(&self->spare);
    g_mutex_unlock(&self->lock);
    if (*buffer != NULL)
        return GST_FLOW_OK;
    return GST_BUFFER_POOL_CLASS(dunvarre_frame_pool_parent_class)
        ->alloc_buffer(pool, buffer, params);
}

static void free_buffer(GstBufferPool *pool, GstBuffer *buffer)
{
    GST_BUFFER_POOL_CLASS(dunvarre_frame_pool_parent_class)->free_buffer(pool, buffer);
}

/* Called once the pool has reset the buffer (flags, timestamps, metas). */
static void release_buffer(GstBufferPool *pool, GstBuffer *buffer)
{
    DunvarreFramePool *self = DUNVARRE_FRAME_POOL(pool);
    GstBuffer *surplus = buffer;
    /* A buffer whose memory was replaced or is shared is not ours to refill. */
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY) &&
        gst_buffer_is_all_memory_writable(buffer)) {
        g_mutex_lock(&self->lock);
        g_queue_push_head(&self->spare, buffer);
        surplus = self->spare.length > SPARE_BUFFERS ? g_queue_pop_tail(&self->spare) : NULL;
        g_mutex_unlock(&self->lock);
    }
    if (surplus != NULL)
        free_buffer(pool, surplus);
}

static gboolean stop(GstBufferPool *pool)
{
    DunvarreFramePool *self = DUNVARRE_FRAME_POOL(pool);
    GstBuffer *buffer;
    g_mutex_lock(&self->lock);
    while ((buffer = g_queue_pop_head(&self->spare)) != NULL) {
        g_mutex_unlock(&self->lock);
        free_buffer(pool, buffer);
        g_mutex_lock(&self->lock);
    }
    g_mutex_unlock(&self->lock);
    return GST_BUFFER_POOL_CLASS(dunvarre_frame_pool_parent_class)->stop(pool);
}

static void finalize(GObject *object)
{
    g_mutex_clear(&DUNVARRE_FRAME_POOL(object)->lock);
    G_OBJECT_CLASS(dunvarre_frame_pool_parent_class)->finalize(object);
}

static void dunvarre_frame_pool_class_init(DunvarreFramePoolClass *klass)
{
    GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS(klass);
    G_OBJECT_CLASS(klass)->finalize = finalize;
    pool_class->acquire_buffer = acquire_buffer;
    pool_class->release_buffer = release_buffer;
    pool_class->stop = stop;
}

static void dunvarre_frame_pool_init(DunvarreFramePool *self)
{
    g_mutex_init(&self->lock);
    g_queue_init(&self->spare);
}

GstBufferPool *dunvarre_frame_pool_new(gsize size)
{
    GstBufferPool *pool = gst_object_ref_sink(g_object_new(DUNVARRE_TYPE_FRAME_POOL, NULL));
    GstStructure *config = gst_buffer_pool_get_config(pool);
    /* None allocated up front, no upper bound: the element's queue bounds
     * what waits, and a buffer downstream still holds must not cost a frame. */
    gst_buffer_pool_config_set_params(config, NULL, (guint)size, 0, 0);
    if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
        gst_object_unref(pool);
        return NULL;
    }
    return pool;
}
