// The library under load: frames from many threads while the callback is
// swapped, and the entry points called at once from many threads.
#include "support/counting_callback.h"
#include "support/service_fixture.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

// Frames each delivering thread hands over in the swap storm. Four threads
// make a million, besides the capture thread's own; instrumented builds
// (ThreadSanitizer) set fewer so that the test stays quick.
#ifndef DUNVARRE_STORM_FRAMES_PER_THREAD
#  define DUNVARRE_STORM_FRAMES_PER_THREAD 250000
#endif

using LoadTest = ServiceTest;

namespace {

constexpr int deliveringThreads = 4;
constexpr int swappingThreads = 2;

struct DeliveryTally {
    std::uint64_t handed = 0;  // frames handed over
    std::uint64_t reached = 0; // the frame reached exactly one callback
    std::uint64_t dropped = 0; // it found the slot empty
    std::uint64_t doubled = 0; // it reached more than one: must never happen
};

bool everyCounterReached()
{
    return std::all_of(countingCallback::counts.begin(), countingCallback::counts.end(),
                       [](const std::atomic<std::uint64_t> &count) { return count > 0; });
}

// `frames` frames, and then more until every counter has had one or
// `deadline` has passed: on a busy machine the swapping threads may not have
// come round to each callback while the frames lasted.
DeliveryTally deliverFrames(ServiceControl &service, int frames,
                            std::chrono::steady_clock::time_point deadline)
{
    countingCallback::onDeliveringThread = true;
    DeliveryTally tally;
    for (int i = 0;
         i < frames || (!everyCounterReached() && std::chrono::steady_clock::now() < deadline);
         ++i) {
        ++tally.handed;
        countingCallback::callsThisFrame = 0;
        service.deliverFrame(nullptr, i, 8, 8, 8);
        if (countingCallback::callsThisFrame == 1)
            ++tally.reached;
        else if (countingCallback::callsThisFrame == 0)
            ++tally.dropped;
        else
            ++tally.doubled;
    }
    return tally;
}

} // namespace

// Every frame, the capture thread's and those handed over on other threads,
// reaches one callback or, when the slot is empty, none; every callback set
// receives frames.
TEST_F(LoadTest, SwapStormEveryFrameReachesOneCallbackOrNone)
{
    using countingCallback::Counter;
    struct Case {
        const char *name;
        std::vector<FrameArrivedCallback> rotation; // what the swapping threads set, in turn
        bool slotNeverEmpty;                        // then no frame may be lost
    };
    const Case cases[] = {
        {"callbacks only",
         {Counter<0>::callback, Counter<1>::callback, Counter<2>::callback},
         true},
        {"with an empty slot",
         {Counter<0>::callback, nullptr, Counter<1>::callback, nullptr, Counter<2>::callback},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        countingCallback::clear();
        service.setFrameFormat(8, 8, 8);
        const std::uint64_t capturedBefore = service.framesDelivered();
        ASSERT_NO_FATAL_FAILURE(captureTo(Counter<0>::callback, 0));

        std::atomic<int> deliveringLeft{deliveringThreads};
        std::vector<std::thread> swappers;
        for (int s = 0; s < swappingThreads; ++s)
            swappers.emplace_back([&, s] {
                for (std::size_t i = static_cast<std::size_t>(s); deliveringLeft.load() > 0; ++i)
                    setFrameArrivedCallback(c.rotation[i % c.rotation.size()]);
            });
        std::vector<DeliveryTally> tallies(deliveringThreads);
        std::vector<std::thread> deliverers;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (DeliveryTally &tally : tallies)
            deliverers.emplace_back([&] {
                tally = deliverFrames(service, DUNVARRE_STORM_FRAMES_PER_THREAD, deadline);
                deliveringLeft.fetch_sub(1);
            });
        for (std::thread &t : deliverers)
            t.join();
        for (std::thread &t : swappers)
            t.join();
        stopCapture(); // no delivery runs after this
        const std::uint64_t captured = service.framesDelivered() - capturedBefore;

        DeliveryTally total;
        for (const DeliveryTally &tally : tallies) {
            total.handed += tally.handed;
            total.reached += tally.reached;
            total.dropped += tally.dropped;
            total.doubled += tally.doubled;
        }
        EXPECT_EQ(total.doubled, 0u);
        EXPECT_EQ(total.reached + total.dropped, total.handed);
        EXPECT_EQ(countingCallback::deliveringThreadCalls, total.reached);
        EXPECT_EQ(countingCallback::callbackTotal(),
                  countingCallback::deliveringThreadCalls + countingCallback::captureThreadCalls);
        EXPECT_GT(captured, 0u);
        for (std::size_t tag = 0; tag < countingCallback::counters; ++tag)
            EXPECT_GT(countingCallback::counts[tag], 0u)
                << "Counter<" << tag << "> received no frame";
        if (c.slotNeverEmpty) {
            EXPECT_EQ(total.dropped, 0u);
            EXPECT_EQ(countingCallback::captureThreadCalls, captured);
        } else {
            EXPECT_LE(countingCallback::captureThreadCalls, captured);
        }
    }
}

TEST_F(LoadTest, EntryPointsCalledAtOnceFromManyThreads)
{
    using countingCallback::Counter;
    countingCallback::clear();
    service.setFrameFormat(8, 8, 8);
    service.setFrameRate(0);
    setFrameArrivedCallback(Counter<0>::callback);

    constexpr int threads = 6;
    constexpr int callsPerThread = 300;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([t] {
            std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(t + 1));
            for (int i = 0; i < callsPerThread; ++i) {
                switch (pick() % 4) {
                case 0: init(); break;
                case 1: startCapture(); break;
                case 2: stopCapture(); break;
                default: shutdown(); break;
                }
            }
        });
    for (std::thread &t : callers)
        t.join();

    // Whatever state the mix left, a plain start delivers frames again.
    std::atomic<std::uint64_t> &count = countingCallback::counts[0];
    const std::uint64_t before = count;
    ASSERT_NO_FATAL_FAILURE(captureTo(Counter<0>::callback, 0));
    EXPECT_TRUE(eventually([&] { return count >= before + 100; }));
    stopCapture();
}
