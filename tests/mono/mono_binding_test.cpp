// What only the managed binding has to get right: host threads that the Mono
// runtime has never seen, and garbage collections while frames flow.
#include "support/mono_control.h"
#include "support/managed_fixture.h"

#include <pthread.h>

#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A deadline `fromNow` ahead on the realtime clock, as pthread_timedjoin_np takes it.
timespec realtimeDeadline(std::chrono::seconds fromNow)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(fromNow.count());
    return deadline;
}

// Full garbage collections, one after the other, on an attached thread of
// its own, for as long as it lives; how many have ended so far.
class Collector {
public:
    Collector()
        : thread_([this] {
              // A pause between collections: back to back, on a busy machine
              // the world would be stopped nearly all the time and frames
              // would crawl for that reason alone.
              while (!done_) {
                  managed::collectGarbage();
                  ++collections_;
                  std::this_thread::sleep_for(10ms);
              }
          })
    {
    }
    ~Collector()
    {
        done_ = true;
        thread_.join();
    }
    std::int64_t collections() const { return collections_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::int64_t> collections_{0};
    std::thread thread_;
};

// Of the threads a test has let go, at most a few may still be there after
// collecting: the collector scans stacks conservatively, and a stale word on
// one (seen under load and under AddressSanitizer) keeps what it points to
// alive. A leak keeps every one, so the count grows with the threads: each
// test lets go of a few and of ten times as many, both held to this bound.
constexpr int fewAtMost = 4;
constexpr int threadsLetGo[] = {16, 160};

// How many of the `count` managed thread objects that `letGo` watches (each
// call lets a thread go and returns its watch, 0 for none) are still there
// after collecting until finalized; the watches end.
template <typename LetGo>
int stillThereAfterLettingGo(int count, LetGo letGo)
{
    std::vector<std::uint32_t> watches;
    for (int t = 0; t < count; ++t)
        if (const std::uint32_t watch = letGo())
            watches.push_back(watch);
    managed::collectUntilFinalized();
    int there = 0;
    for (const std::uint32_t watch : watches) {
        there += managed::stillThere(watch);
        managed::endWatch(watch);
    }
    return there;
}

} // namespace

// Every test process makes its first entry point call here, with nothing set
// up: the runtime starts on a host thread that ends at once. Frames, and
// collections, go on without it.
TEST(ManagedRuntimeStart, ARuntimeStartedOnAShortLivedThreadOutlivesIt)
{
    std::int32_t result = 0;
    std::thread([&] { result = init(); }).join();
    ASSERT_EQ(result, 1);

    setFrameArrivedCallback(RecorderA::callback);
    serviceControl().setFrameRate(200);
    startCapture();
    managed::collectGarbage();
    EXPECT_TRUE(RecorderA::waitFor(10));
    shutdown();
    setFrameArrivedCallback(nullptr);
}

using ManagedBindingTest = ManagedServiceTest;

TEST_F(ManagedBindingTest, EntryPointsFromSeveralHostThreadsEachAttachTheirThread)
{
    constexpr int threads = 8;
    constexpr int rounds = 25;
    std::atomic<int> attachedBefore{0}, attachedAfter{0}, registered{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t)
        hosts.emplace_back([&] {
            attachedBefore += managed::threadIsAttached();
            for (int r = 0; r < rounds; ++r) {
                registered += init();
                startCapture();
                stopCapture();
            }
            attachedAfter += managed::threadIsAttached();
        });
    for (std::thread &host : hosts)
        host.join();

    EXPECT_EQ(attachedBefore, 0);
    EXPECT_EQ(attachedAfter, threads);
    EXPECT_EQ(registered, threads * rounds);
    // instance and the operation, three times a round, none lost.
    EXPECT_EQ(service.calls().size(), std::size_t{threads * rounds * 6});

    // The threads have ended while attached; the runtime goes on.
    setFrameArrivedCallback(RecorderA::callback);
    service.setFrameRate(200);
    startCapture();
    managed::collectGarbage();
    EXPECT_TRUE(RecorderA::waitFor(10));
    stopCapture();
}

// What the runtime keeps of a host thread that called an entry point and
// then ended without a word to it: nothing, once the collector and the
// finalizers have run. The runtime detaches the thread when it ends (its
// own thread-exit hook), so the library leaves that to it and never detaches
// a thread itself, which it could not do safely from inside a delivery or on
// a thread of the runtime's. One collection alone leaves the ended threads'
// objects waiting for their finalizers: memory that a host counting after
// it would see grow with threads for a while (docs/performance.md).
TEST_F(ManagedBindingTest, AHostThreadThatEndsIsReleasedByTheRuntime)
{
    const auto endAHostThread = [] {
        std::uint32_t watch = 0;
        std::thread([&] {
            stopCapture();
            watch = managed::watchThisThread();
        }).join();
        return watch;
    };
    for (const int threads : threadsLetGo)
        EXPECT_LE(stillThereAfterLettingGo(threads, endAHostThread), fewAtMost)
            << "of " << threads << " ended host threads, still held by the runtime";

    // A thread that has called and lives on is kept: the watch sees it.
    std::atomic<bool> mayEnd{false};
    std::atomic<std::uint32_t> living{0};
    std::thread alive([&] {
        stopCapture();
        living = managed::watchThisThread();
        while (!mayEnd)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return living != 0; }));
    managed::collectUntilFinalized();
    EXPECT_TRUE(managed::stillThere(living));
    mayEnd = true;
    alive.join();
    managed::endWatch(living);
}

namespace {

std::atomic<std::uint32_t> captureThreadWatch{0};

void DUNVARRE_CALL watchingCallback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    if (captureThreadWatch == 0)
        captureThreadWatch = managed::watchThisThread();
}

} // namespace

// Likewise the managed service's capture threads, one per start: each ended
// one is gone once the collector and the finalizers have run, so capture
// cycles leave nothing behind in the runtime.
TEST_F(ManagedBindingTest, EachStoppedCaptureThreadIsReleased)
{
    setFrameArrivedCallback(watchingCallback);
    ASSERT_EQ(init(), 1);
    service.setFrameRate(1000);
    const auto oneCaptureCycle = [] {
        captureThreadWatch = 0;
        startCapture();
        EXPECT_TRUE(eventually([] { return captureThreadWatch != 0; }));
        stopCapture();
        return captureThreadWatch.load();
    };
    for (const int cycles : threadsLetGo)
        EXPECT_LE(stillThereAfterLettingGo(cycles, oneCaptureCycle), fewAtMost)
            << "of " << cycles << " stopped capture threads, still held";
}

TEST_F(ManagedBindingTest, FramesKeepFlowingWhileCollectionsRun)
{
    // Two host threads sit in host code all along: the one that started the
    // runtime (in the fixture) and the one that drives capture here, which
    // waits on host-side counts only. A collection must wait for neither,
    // nor for the capture thread while it is in the host's callback: where
    // one did, collections or frames would stop. So the test waits for both
    // to go on, as long as a busy machine needs; the rate is only printed.
    constexpr int rate = 100;
    constexpr std::uint64_t frames = 100;
    constexpr std::int64_t collectionsWanted = 20;
    bool flowing = false;
    std::uint64_t collecting = 0;
    std::int64_t collections = 0;
    std::chrono::duration<double> took{};
    std::thread host([&] {
        setFrameArrivedCallback(RecorderA::callback);
        ASSERT_EQ(init(), 1);
        service.setFrameRate(rate);
        startCapture();
        ASSERT_TRUE(RecorderA::waitFor(1));
        {
            const Collector collector;
            const std::uint64_t before = RecorderA::count;
            const auto started = std::chrono::steady_clock::now();
            flowing = eventually(
                [&] {
                    return RecorderA::count - before >= frames &&
                           collector.collections() >= collectionsWanted;
                },
                40s);
            took = std::chrono::steady_clock::now() - started;
            collecting = RecorderA::count - before;
            collections = collector.collections();
        }
        stopCapture();
    });
    host.join();

    EXPECT_TRUE(flowing) << collecting << " frames and " << collections
                         << " full collections in 40 s; wanted " << frames << " and "
                         << collectionsWanted;
    std::printf("%llu frames at %d per second during %lld full collections, in %.2f s\n",
                static_cast<unsigned long long>(collecting), rate,
                static_cast<long long>(collections), took.count());
}

namespace {

std::atomic<bool> holdDelivery{false};
std::atomic<bool> deliveryHeld{false};

void DUNVARRE_CALL holdingCallback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    while (holdDelivery) {
        deliveryHeld = true;
        std::this_thread::sleep_for(1ms);
    }
}

std::atomic<bool> stopReturned{false};
std::atomic<bool> pastCancellationPoint{false};

void *stopCaptureThenTestCancel(void *)
{
    stopCapture();
    stopReturned = true;
    pthread_testcancel();
    pastCancellationPoint = true;
    return nullptr;
}

} // namespace

// A host thread cancelled while stopCapture() waits for a delivery: the
// cancellation acts once the call has returned, at the thread's next
// cancellation point. Acting in the runtime's wait, it would end the thread
// with the runtime's locks held, and the next thread to need them would hang.
TEST_F(ManagedBindingTest, ACancellationInStopCaptureActsOnceTheCallHasReturned)
{
    stopReturned = false;
    pastCancellationPoint = false;
    deliveryHeld = false;
    holdDelivery = true;
    setFrameArrivedCallback(holdingCallback);
    ASSERT_EQ(init(), 1);
    startCapture();
    ASSERT_TRUE(eventually([] { return deliveryHeld.load(); }));

    pthread_t stopper;
    ASSERT_EQ(pthread_create(&stopper, nullptr, stopCaptureThenTestCancel, nullptr), 0);
    std::this_thread::sleep_for(50ms); // until it waits for the held delivery
    ASSERT_EQ(pthread_cancel(stopper), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopReturned) << "stopCapture() returned while a delivery was running";
    holdDelivery = false;
    void *result = nullptr;
    timespec deadline = realtimeDeadline(10s);
    ASSERT_EQ(pthread_timedjoin_np(stopper, &result, &deadline), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    ASSERT_TRUE(stopReturned) << "the thread ended inside stopCapture()";
    EXPECT_FALSE(pastCancellationPoint);

    // The runtime and the service go on as before.
    setFrameArrivedCallback(RecorderA::callback);
    service.setFrameRate(200);
    startCapture();
    EXPECT_TRUE(RecorderA::waitFor(10));
    stopCapture();
}
