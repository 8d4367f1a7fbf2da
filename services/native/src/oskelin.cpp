// The native capture service: its five operations and its capture thread,
// over the emulated device (services/emulator), which also serves the
// control surface.
#include <vantel/oskelin.h>
#include <vantel/oskelin_control.h>

#include "device.h"
#include "forced_unwind.h"
#include "fork_reset.h"
#include "guarded.h"
#include "published_once.h"
#include "thread_end.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vantel {
namespace {

using control::Operation;
using emulator::device;

// How often a wait for the capture thread's end looks whether it has ended
// without saying so, where it can (thread_end.h).
constexpr auto silentEndCheck = std::chrono::milliseconds(20);

class Service {
public:
    void start()
    {
        std::unique_lock lock(mutex_);
        if (onCaptureThread()) {
            device().checkFault(Operation::startCapture);
            // From inside a delivery: cancel a stop asked for in it. A stop
            // that a caller outside is waiting for is not cancelled: that
            // caller relies on no delivery running once it returns.
            if (outsideStops_ == 0) {
                stopRequested_ = false;
                wake_.notify_all();
            }
            return;
        }
        // A thread that has ended, on request or by leaving early, is reaped
        // first: only one still running means capture is on.
        for (reapFinished(); thread_.joinable(); reapFinished()) {
            if (!stopRequested_) {
                device().checkFault(Operation::startCapture);
                return; // already capturing
            }
            // Until the thread has ended, or a delivery has taken the stop back.
            waitUntil(lock,
                      [this] { return finishedGeneration_ == generation_ || !stopRequested_; });
        }
        // A capture starts: with the settings as they are now.
        emulator::CapturePlan &plan = device().beginCapture();
        stopRequested_ = false;
        const std::uint64_t generation = generation_ + 1;
        thread_ = std::thread(&Service::capture, this, generation, &plan);
        generation_ = generation;
        captureThreadId_ = thread_.get_id();
        wake_.notify_all(); // another start() waiting for the old thread returns: capture is on
    }

    // Returns once no delivery of the capture thread is running, except when
    // called from inside one: then the thread ends as soon as it returns.
    //
    // It waits for the thread's announcement that its last delivery has
    // ended, not for the thread's exit, and then lets the thread go
    // (platform::letGo) instead of joining it: on Windows a thread's exit
    // runs every DLL's thread-detach code under the loader lock, which a stop
    // called from a DLL's detach code or a global destructor (FreeLibrary)
    // holds. What the thread does after its announcement touches nothing of
    // the service.
    void stop()
    {
        // At the end of the process every other thread is already gone, so
        // no delivery can be running; and whatever lock a vanished thread
        // held (this service's, or its condition variable's) stays held.
        if (platform::processIsEnding())
            return;
        std::unique_lock lock(mutex_);
        if (!thread_.joinable())
            return;
        stopRequested_ = true;
        wake_.notify_all();
        if (onCaptureThread())
            return;
        const std::uint64_t awaited = generation_;
        // Counted out also when this thread is cancelled in the wait.
        const OutsideStop waiting(outsideStops_);
        waitUntil(lock, [&] { return finishedGeneration_ >= awaited; });
        if (thread_.joinable() && finishedGeneration_ == generation_) {
            platform::letGo(thread_);
            captureThreadId_ = {};
        }
    }

private:
    bool onCaptureThread() const
    {
        return thread_.joinable() && std::this_thread::get_id() == captureThreadId_;
    }

    // Joins a capture thread that has ended: it has announced its end, and
    // its last step after that is to return, or it is gone. So this does not
    // wait on anything holding the lock.
    void reapFinished()
    {
        noteSilentEnd();
        if (thread_.joinable() && finishedGeneration_ == generation_) {
            thread_.join();
            captureThreadId_ = {};
        }
    }

    // Counts the newest capture thread as ended when it is gone without
    // having announced it (thread_end.h): true when it did so just now.
    bool noteSilentEnd()
    {
        if (!thread_.joinable() || finishedGeneration_ == generation_ ||
            !platform::hasEnded(thread_))
            return false;
        finishedGeneration_ = generation_;
        wake_.notify_all();
        return true;
    }

    // Waits under `lock` until `done()`: woken by the capture thread's
    // announcements and by the other operations, and, where the thread can
    // end without a word, every silentEndCheck to look whether it has. A
    // condition variable cannot wait on the thread's handle as well, and this
    // wait is only ever long when the thread has gone.
    template <typename Done>
    void waitUntil(std::unique_lock<std::mutex> &lock, Done done)
    {
        while (!done()) {
            if (noteSilentEnd())
                continue;
            if constexpr (platform::threadsCanEndSilently)
                wake_.wait_for(lock, silentEndCheck);
            else
                wake_.wait(lock);
        }
    }

    // The capture's steps (emulator::CapturePlan) until it ends or a stop
    // comes: looked for before each step, and ending each wait at once.
    OSKELIN_HANDLES_FORCED_UNWIND
    void capture(std::uint64_t generation, emulator::CapturePlan *steps)
    {
        using Kind = emulator::Step::Kind;
        const EndAnnouncement end(*this, generation);
        while (!stopRequested_.load(std::memory_order_relaxed)) {
            const emulator::Step step = steps->next();
            if (step.kind == Kind::end)
                break;
            if (step.kind == Kind::wait) {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, step.wait, [this] { return stopRequested_.load(); }))
                    break;
                continue;
            }
            try {
                if (emulator::Device::deliver(step.frame.data, step.frame.length,
                                              step.frame.format.width, step.frame.format.height,
                                              step.frame.format.bits))
                    steps->handedOver();
            } catch (const abi::__forced_unwind &) {
                // The host's callback ended this thread (pthread_exit, or a
                // cancellation, as an interpreter that is finalising does):
                // the unwind must go on to the thread's start, or the process
                // aborts. `end` announces the thread's end on the way.
                throw;
            } catch (...) {
                // An exception that escaped a host callback must not end the process.
            }
        }
    }

    // Announces the end of a capture thread however it leaves: at a stop, or
    // through a forced unwind, so that stop() and start() never wait for a
    // thread that is gone.
    class EndAnnouncement {
    public:
        EndAnnouncement(Service &service, std::uint64_t generation)
            : service_(service), generation_(generation)
        {
        }
        ~EndAnnouncement()
        {
            const std::lock_guard lock(service_.mutex_);
            service_.finishedGeneration_ = generation_;
            service_.wake_.notify_all();
        }
        EndAnnouncement(const EndAnnouncement &) = delete;
        EndAnnouncement &operator=(const EndAnnouncement &) = delete;

    private:
        Service &service_;
        std::uint64_t generation_;
    };

    // Counts a stop() waiting for the capture thread's end for as long as it
    // waits, however the wait ends.
    class OutsideStop {
    public:
        explicit OutsideStop(int &count) : count_(count) { ++count_; }
        ~OutsideStop() { --count_; }
        OutsideStop(const OutsideStop &) = delete;
        OutsideStop &operator=(const OutsideStop &) = delete;

    private:
        int &count_;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::thread::id captureThreadId_;
    std::atomic<bool> stopRequested_{false}; // written under mutex_
    std::uint64_t generation_ = 0;           // of the newest capture thread
    std::uint64_t finishedGeneration_ = 0;   // of the newest that has ended
    int outsideStops_ = 0;                   // stop() calls waiting for the thread's end
};

// Never destroyed: a capture thread may still run while the process exits,
// and destroying a running std::thread would abort it.
constinit std::atomic<Service *> theService{nullptr};

// The control's reset() stops capture through this: the service's, when
// this process has made one.
void stopService()
{
    if (Service *current = theService.load(std::memory_order_acquire))
        current->stop();
}

// In a forked child: a device and a service of their own, capture off, the
// record empty, so that the child can capture again (its registered target
// stays). The parent's objects are left as the fork copied them, with a
// capture thread that is not in the child and perhaps a lock that thread
// held. A child forked before the parent had made them makes its own at its
// first call.
void renewService()
{
    emulator::renewDevice();
    if (theService.load(std::memory_order_relaxed) != nullptr) {
        emulator::renewPublished(theService);
        device().setStop(stopService);
    }
}

// Registered as the library loads, before any thread can be inside it: a
// fork that lands while the first call is making the service then finds
// nothing half-made in the child (a guard of a static left "in progress", a
// handler not yet registered), whatever instant it lands at.
[[maybe_unused]] const bool renewedInForkedChildren = (renewInForkedChild(renewService), true);

// The service, made by the first call that needs it (published_once.h). The
// device learns its stop before the service is published, so that no reset
// can find a service it cannot stop.
Service &service()
{
    if (theService.load(std::memory_order_acquire) == nullptr)
        device().setStop(stopService);
    return emulator::publishedOnce(theService);
}

} // namespace

using emulator::guarded;

boundary::Failure Oskelin::tryInstance(Oskelin *&object)
{
    return guarded([&] {
        static Oskelin theObject; // trivial: no guard a fork could leave taken
        service();                // made here, so that start() finds it
        device().instance();
        object = &theObject;
    });
}

boundary::Failure Oskelin::trySetProcessFrameCallback(std::intptr_t address)
{
    return guarded([&] {
        device().enter(Operation::setProcessFrameCallback);
        device().registerTarget(address);
    });
}

boundary::Failure Oskelin::tryStartCapture()
{
    return guarded([] {
        device().record.enter(Operation::startCapture);
        service().start();
    });
}

boundary::Failure Oskelin::tryStopCapture()
{
    return guarded([] {
        device().enter(Operation::stopCapture);
        service().stop();
    });
}

boundary::Failure Oskelin::tryShutdown()
{
    return guarded([] {
        device().enter(Operation::shutdown);
        service().stop();
        emulator::Device::setTarget(0);
    });
}

} // namespace vantel
