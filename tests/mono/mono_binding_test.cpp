// What only the managed binding has to get right: host threads that the Mono
// runtime has never seen, and garbage collections while frames flow.
#include "support/mono_control.h"
#include "support/managed_fixture.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Frames that reach RecorderA in `window`. The sleep goes to a deadline on
// the monotonic clock: the runtime's signals interrupt it, and a relative
// sleep, resumed with what was left, would leave out the time this thread
// spent stopped for each collection (std::this_thread::sleep_until does so).
std::uint64_t framesWithin(std::chrono::milliseconds window)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(window).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);

    const std::uint64_t before = RecorderA::count;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return RecorderA::count - before;
}

// A deadline `fromNow` ahead on the realtime clock, as pthread_timedjoin_np takes it.
timespec realtimeDeadline(std::chrono::seconds fromNow)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(fromNow.count());
    return deadline;
}

// Full garbage collections, one after the other, on an attached thread of
// its own, for as long as it lives.
class Collector {
public:
    Collector()
        : thread_([this] {
              while (!done_)
                  managed::collectGarbage();
          })
    {
    }
    ~Collector()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// How many of the objects `watches` watch, the newest left out, are still
// there after collecting until finalized; the watches end. The newest may
// be: the collector scans stacks conservatively, and a stale word on one
// (seen under AddressSanitizer) may still point to it.
int olderStillThereAfterCollecting(const std::vector<std::uint32_t> &watches)
{
    managed::collectUntilFinalized();
    int there = 0;
    for (std::size_t i = 0; i < watches.size(); ++i) {
        there += i + 1 < watches.size() && managed::stillThere(watches[i]);
        managed::endWatch(watches[i]);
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
    constexpr int threads = 64;
    std::vector<std::uint32_t> ended;
    for (int t = 0; t < threads; ++t)
        std::thread([&] {
            stopCapture();
            ended.push_back(managed::watchThisThread());
        }).join();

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

    EXPECT_EQ(olderStillThereAfterCollecting(ended), 0)
        << "of the " << threads - 1 << " older ended host threads, still held by the runtime";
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
    constexpr int cycles = 16;
    setFrameArrivedCallback(watchingCallback);
    ASSERT_EQ(init(), 1);
    service.setFrameRate(1000);
    std::vector<std::uint32_t> stopped;
    for (int c = 0; c < cycles; ++c) {
        captureThreadWatch = 0;
        startCapture();
        ASSERT_TRUE(eventually([] { return captureThreadWatch != 0; }));
        stopCapture();
        stopped.push_back(captureThreadWatch);
    }
    EXPECT_EQ(olderStillThereAfterCollecting(stopped), 0)
        << "of the " << cycles - 1 << " older stopped capture threads, still held";
}

TEST_F(ManagedBindingTest, FramesKeepFlowingAtTheSetRateWhileCollectionsRun)
{
    // Two host threads sit in host code all along: the one that started the
    // runtime (in the fixture) and the one that drives capture here. A
    // collection must wait for neither, nor for the capture thread while it
    // is in the host's callback.
    constexpr int rate = 100;
    std::uint64_t quiet = 0, collecting = 0;
    std::int64_t collections = 0;
    std::thread host([&] {
        setFrameArrivedCallback(RecorderA::callback);
        ASSERT_EQ(init(), 1);
        service.setFrameRate(rate);
        startCapture();
        ASSERT_TRUE(RecorderA::waitFor(1));
        quiet = framesWithin(1000ms);

        const std::int64_t collectionsBefore = managed::fullCollections();
        {
            const Collector collector;
            collecting = framesWithin(1000ms);
        }
        collections = managed::fullCollections() - collectionsBefore;
        stopCapture();
    });
    host.join();

    // Generous bounds: a stalled capture thread delivers a handful of frames.
    EXPECT_GT(quiet, rate / 2u);
    EXPECT_GT(collecting, rate / 2u) << "after " << quiet << " frames in a quiet second";
    EXPECT_GT(collections, 20) << "too few collections ran to show anything";
    std::printf("frames in one second at %d per second: %llu quiet, %llu during %lld full "
                "collections\n",
                rate, static_cast<unsigned long long>(quiet),
                static_cast<unsigned long long>(collecting), static_cast<long long>(collections));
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
