// The callback slot and the relay: the whole per-frame cost of the library
// is one atomic load, a test and an indirect (tail) call.
#include "frame_path.h"

// Constant-initialised to empty, so loading the library runs no code for it;
// never destroyed before unload. The relay's load pairs with the setter's
// store: a host that prepares state and then sets its callback finds that
// state visible inside the callback.
constinit std::atomic<FrameArrivedCallback> dunvarreFrameArrived{nullptr};
static_assert(std::atomic<FrameArrivedCallback>::is_always_lock_free);
// The assembly relay reads the slot as one plain pointer.
static_assert(sizeof(std::atomic<FrameArrivedCallback>) == sizeof(FrameArrivedCallback));

extern "C" {

DUNVARRE_API void DUNVARRE_CALL setFrameArrivedCallback(FrameArrivedCallback callback)
{
    // Sequentially consistent, not just release: a release store may still
    // wait in this processor's store buffer when the setter returns and goes
    // on (its next loads pass it), and the capture thread would keep reading
    // the old callback for deliveries that begin after the return. The full
    // barrier (xchg on x86) costs the setter alone; the relay's load is the
    // same instruction either way.
    dunvarreFrameArrived.store(callback, std::memory_order_seq_cst);
}

#if !defined(DUNVARRE_ASSEMBLY_RELAY) // frame_path_i386.S has it (src/CMakeLists.txt)
void DUNVARRE_CALL processFrame(char *data, int32_t length, int32_t width, int32_t height,
                                int32_t bits)
{
    // One read: each frame goes to exactly the callback found here, even if
    // the host replaces it a moment later. An empty slot drops the frame.
    // Sequentially consistent like the store, so that "a delivery that starts
    // after the set returned reads the new callback" holds in the language's
    // memory model and not only on x86; on x86 it is the same plain load.
    const FrameArrivedCallback callback = dunvarreFrameArrived.load(std::memory_order_seq_cst);
    if (callback != nullptr)
        callback(data, length, width, height, bits);
}
#endif

} // extern "C"
