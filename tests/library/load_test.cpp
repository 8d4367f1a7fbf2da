// The library under load: frames from many threads while the callback is
// swapped, and the entry points called at once from many threads.
#include "support/counting_callback.h"
#include "support/service_fixture.h"

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <pthread.h>
#  include <sched.h>
#endif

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

namespace lateEntry {

// Moves the calling thread over the processors it may run on, one at each
// next(), and lets it run on all of them again at the end; does nothing
// where the processors cannot be told.
class ProcessorTour {
public:
#ifdef _WIN32
    ProcessorTour()
    {
        DWORD_PTR system = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &allowed_, &system) == 0)
            allowed_ = 0;
    }
    ~ProcessorTour()
    {
        if (allowed_ != 0)
            SetThreadAffinityMask(GetCurrentThread(), allowed_);
    }
    void next()
    {
        if (allowed_ == 0)
            return;
        do
            processor_ = (processor_ + 1) % (sizeof allowed_ * 8);
        while ((allowed_ >> processor_ & 1) == 0);
        SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << processor_);
    }

private:
    DWORD_PTR allowed_ = 0;
    std::size_t processor_ = 0;
#else
    ProcessorTour()
    {
        CPU_ZERO(&allowed_);
        known_ = sched_getaffinity(0, sizeof allowed_, &allowed_) == 0 && CPU_COUNT(&allowed_) > 0;
    }
    ~ProcessorTour()
    {
        if (known_)
            pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
    }
    void next()
    {
        if (!known_)
            return;
        do
            processor_ = (processor_ + 1) % CPU_SETSIZE;
        while (!CPU_ISSET(processor_, &allowed_));
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor_, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }

private:
    cpu_set_t allowed_;
    bool known_ = false;
    std::size_t processor_ = 0;
#endif
    ProcessorTour(const ProcessorTour &) = delete;
    ProcessorTour &operator=(const ProcessorTour &) = delete;
};

// Frames that have entered either callback; a frame's number is the count
// its entry makes.
std::atomic<std::uint64_t> entered{0};
// The newest swap the setter has checked: (frames entered when its set
// returned) * 2 + the tag of the callback it set.
std::atomic<std::uint64_t> newestSwap{0};
// Frames that entered the callback a returned set had replaced.
std::atomic<std::uint64_t> late{0};

// Frame `returnedAt + 1` may have read the slot before the set returned;
// frames from `returnedAt + 2` on began after frame `returnedAt + 1` had
// entered, and so after the set had returned. The setter swaps again only
// once `checkedFrames` frames have entered past `returnedAt`.
constexpr std::uint64_t checkedFrames = 3;

template <std::uint64_t Tag>
void DUNVARRE_CALL callback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    const std::uint64_t frame = entered.fetch_add(1) + 1;
    const std::uint64_t swap = newestSwap.load();
    const std::uint64_t returnedAt = swap / 2;
    if (frame >= returnedAt + 2 && frame <= returnedAt + checkedFrames && swap % 2 != Tag)
        late.fetch_add(1, std::memory_order_relaxed);
}

} // namespace lateEntry

// The slot's promise: once setFrameArrivedCallback(new) has returned, every
// delivery that starts later goes to the new callback. The capture thread
// delivers unpaced while this thread swaps between two callbacks as fast as
// the check allows; a delivery counts as begun after a set returned when the
// frame before it had not yet entered any callback then.
TEST_F(LoadTest, NoDeliveryBegunAfterASetReturnedEntersTheOldCallback)
{
    using namespace lateEntry;
    const FrameArrivedCallback callbacks[] = {callback<0>, callback<1>};
    entered = 0;
    late = 0;
    newestSwap = 0; // callback<0>, set before any frame
    service.setFrameFormat(8, 8, 8);
    ASSERT_NO_FATAL_FAILURE(captureTo(callbacks[0], 0));

    // How often a late delivery can show depends on where the two threads
    // run (on some pairs of processors a store becomes visible at once), so
    // the setter moves over the processors it may run on, a slice on each.
    ProcessorTour tour;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto sliceEnd = std::chrono::steady_clock::now();
    std::uint64_t swaps = 0;
    for (bool framesCame = true; framesCame && std::chrono::steady_clock::now() < end;) {
        if (std::chrono::steady_clock::now() >= sliceEnd) {
            sliceEnd += std::chrono::milliseconds(100);
            tour.next();
        }
        const std::uint64_t tag = (swaps + 1) % 2;
        setFrameArrivedCallback(callbacks[tag]);
        const std::uint64_t returnedAt = entered.load();
        newestSwap.store(returnedAt * 2 + tag);
        ++swaps;
        while (entered.load() < returnedAt + checkedFrames &&
               (framesCame = std::chrono::steady_clock::now() < end)) {
        }
    }
    stopCapture();

    EXPECT_GT(swaps, 1000u);
    EXPECT_GT(entered.load(), swaps);
    EXPECT_EQ(late.load(), 0u) << "deliveries begun after " << swaps
                               << " returned sets entered the old callback";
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
