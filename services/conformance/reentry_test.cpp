// Stopping and starting capture from inside a delivery, on the capture
// thread: what the service's state machine does with it.
#include "support/reentry.h"

#include <atomic>
#include <thread>

// What the contract promises for stops and starts made inside the callback
// (marked as the service's in the header).
TEST_F(ReentryTest, StopsAndStartsFromInsideTheCallbackOnTheCaptureThread)
{
    const Case cases[] = {
        {"stopCapture()", [] { stopCapture(); }, Later::captureEnded, true},
        {"stopCapture() then startCapture()",
         [] {
             stopCapture();
             startCapture();
         },
         Later::sameCallback, true},
        {"startCapture() while capturing", [] { startCapture(); }, Later::sameCallback, true},
        {"shutdown()", [] { shutdown(); }, Later::captureEnded, false},
        {"shutdown() then init()",
         [] {
             shutdown();
             init();
         },
         Later::captureEnded, true},
    };
    for (const Case &c : cases)
        ASSERT_NO_FATAL_FAILURE(checkCallFromInsideTheCallback(c));
}

namespace {

std::atomic<bool> restarting{false};
std::atomic<std::uint64_t> restartingFrames{0};

// Stops and at once restarts capture from inside every delivery.
void DUNVARRE_CALL restartingCallback(char *, std::int32_t, std::int32_t, std::int32_t,
                                      std::int32_t)
{
    restartingFrames.fetch_add(1);
    if (restarting.load()) {
        stopCapture();
        startCapture();
    }
}

} // namespace

// A callback that takes its own stops back must not hold a caller on another
// thread: stopCapture() there still ends capture and returns, startCapture()
// there returns (capture is on).
TEST_F(ReentryTest, ACallbackRestartingItselfHoldsNoOtherCallerUp)
{
    struct Outside {
        const char *name;
        void (*call)(); // on a thread of its own, over and over
    };
    const Outside cases[] = {
        {"stopCapture() then startCapture()",
         [] {
             stopCapture();
             startCapture();
         }},
        {"startCapture()", [] { startCapture(); }},
        {"shutdown(), init(), startCapture()",
         [] {
             shutdown();
             init();
             startCapture();
         }},
    };
    for (const Outside &outside : cases) {
        SCOPED_TRACE(outside.name);
        freshStart();
        restartingFrames = 0;
        restarting = true;
        ASSERT_NO_FATAL_FAILURE(captureUnpacedTo(restartingCallback));
        ASSERT_TRUE(eventually([] { return restartingFrames.load() > 100; }));

        std::atomic<bool> returned{false};
        std::thread caller([&] {
            for (int i = 0; i < 50; ++i) // many tries, to meet a stop in flight
                outside.call();
            returned = true;
        });
        const bool inTime = eventually([&] { return returned.load(); });
        EXPECT_TRUE(inTime) << "the outside call did not return";
        restarting = false; // lets a stuck caller finish, so the test can end
        caller.join();
        stopCapture();
        const std::uint64_t stopped = restartingFrames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(restartingFrames.load(), stopped) << "a delivery ran after stopCapture()";
    }
}
