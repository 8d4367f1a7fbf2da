// A host callback that calls back into the library on the capture thread,
// once, on its first frame, and what the frames after that call must show.
// The library's suite checks the calls whose effect is the library's (the
// slot, init); the services' conformance suite those that stop and start
// capture from inside a delivery.
#pragma once

#include "eventually.h"
#include "service_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace reentry {

inline std::atomic<void (*)()> call{nullptr};
inline std::atomic<int> callbackCalls{0};
inline std::atomic<bool> callReturned{false};

// Makes `call` on its first frame, then only counts.
inline void DUNVARRE_CALL callback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    if (callbackCalls.fetch_add(1) != 0)
        return;
    call.load()();
    callReturned = true;
}

} // namespace reentry

class ReentryTest : public ServiceTest {
protected:
    // Where the frames after the call go.
    enum class Later { sameCallback, otherCallback, nobody, captureEnded };

    struct Case {
        const char *name;
        void (*call)(); // made inside the callback
        Later laterFrames;
        bool relayRegisteredAfter;
    };

    // Tiny frames, unpaced, to `callback`: many frames in little time.
    void captureUnpacedTo(FrameArrivedCallback callback)
    {
        service.setFrameFormat(8, 8, 8);
        captureTo(callback, 0);
    }

    // Captures to reentry::callback, which makes the case's call; checks the
    // frames that follow and that a plain start delivers again afterwards.
    void checkCallFromInsideTheCallback(const Case &c)
    {
        SCOPED_TRACE(c.name);
        freshStart();
        reentry::call = c.call;
        reentry::callbackCalls = 0;
        reentry::callReturned = false;
        ASSERT_NO_FATAL_FAILURE(captureUnpacedTo(reentry::callback));

        ASSERT_TRUE(eventually([] { return reentry::callReturned.load(); }))
            << "the call did not return";
        const std::uint64_t captured = service.framesDelivered();
        switch (c.laterFrames) {
        case Later::sameCallback:
            EXPECT_TRUE(eventually([] { return reentry::callbackCalls.load() > 100; }));
            break;
        case Later::otherCallback:
            EXPECT_TRUE(RecorderB::waitFor(100));
            EXPECT_EQ(reentry::callbackCalls.load(), 1);
            break;
        case Later::nobody:
            EXPECT_TRUE(eventually([&] { return service.framesDelivered() > captured + 100; }));
            EXPECT_EQ(reentry::callbackCalls.load(), 1);
            break;
        case Later::captureEnded:
            // The capture thread ends once the callback has returned: no
            // frame follows, though nobody outside has stopped it.
            // Only the count of that one frame may still follow `captured`.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_LE(service.framesDelivered(), captured + 1);
            EXPECT_EQ(reentry::callbackCalls.load(), 1);
            break;
        }
        stopCapture();
        EXPECT_EQ(service.deliverFrame(nullptr, 0, 0, 0, 0), c.relayRegisteredAfter);

        // Afterwards a plain start delivers again.
        ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 0));
        EXPECT_TRUE(RecorderA::waitFor(3));
        stopCapture();
    }
};
