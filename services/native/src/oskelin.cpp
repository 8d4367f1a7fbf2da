// The native capture service: its five operations, its capture thread and
// its control surface.
#include <vantel/oskelin.h>
#include <vantel/oskelin_control.h>

#include "forced_unwind.h"
#include "fork_reset.h"
#include "test_pattern.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantel {
namespace {

using control::FrameFormat;
using control::Operation;

constexpr double defaultFrameRate = 30.0;
constexpr std::size_t recordLimit = 4096;

// Which operations were called and with which addresses, and which are to fail.
class CallRecord {
public:
    // Notes a call of `operation`; throws when a failure of it was asked for.
    void enter(Operation operation)
    {
        const std::lock_guard lock(mutex_);
        keepBounded(calls_, operation);
        if (failing_[index(operation)]) {
            failing_[index(operation)] = false;
            throw std::runtime_error("vantel::Oskelin: operation failed on request");
        }
    }

    void registered(std::intptr_t address)
    {
        const std::lock_guard lock(mutex_);
        keepBounded(addresses_, address);
    }

    void failNext(Operation operation)
    {
        const std::lock_guard lock(mutex_);
        failing_[index(operation)] = true;
    }

    std::vector<Operation> calls() const
    {
        const std::lock_guard lock(mutex_);
        return {calls_.begin(), calls_.end()};
    }

    std::vector<std::intptr_t> addresses() const
    {
        const std::lock_guard lock(mutex_);
        return {addresses_.begin(), addresses_.end()};
    }

    void clear()
    {
        const std::lock_guard lock(mutex_);
        calls_.clear();
        addresses_.clear();
        failing_ = {};
    }

private:
    static std::size_t index(Operation operation) { return static_cast<std::size_t>(operation); }

    template <typename T>
    static void keepBounded(std::deque<T> &entries, T entry)
    {
        if (entries.size() == recordLimit)
            entries.pop_front();
        entries.push_back(entry);
    }

    mutable std::mutex mutex_;
    std::deque<Operation> calls_;
    std::deque<std::intptr_t> addresses_;
    std::array<bool, 5> failing_{};
};

// The registered function. Outside the service object and constant-
// initialised, so that a delivery is one load, a test and one call, with no
// lookup of the object first; trivially destructible, so a capture thread
// still running at exit finds it intact.
constinit std::atomic<ProcessFrameFunction> registeredTarget{nullptr};

// One frame to the registered function, on the calling thread.
bool deliverToTarget(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                     std::int32_t bits)
{
    const ProcessFrameFunction target = registeredTarget.load(std::memory_order_acquire);
    if (target == nullptr)
        return false;
    target(data, length, width, height, bits);
    return true;
}

class Service {
public:
    CallRecord record;

    void setTarget(std::intptr_t address)
    {
        registeredTarget.store(reinterpret_cast<ProcessFrameFunction>(address),
                               std::memory_order_release);
    }

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

    void setFormat(FrameFormat format)
    {
        frameLength(format); // throws for a format no frame can have
        const std::lock_guard lock(mutex_);
        format_ = format;
    }

    void setRate(double framesPerSecond)
    {
        if (!(framesPerSecond >= 0.0) || std::isinf(framesPerSecond))
            throw std::invalid_argument("frame rate must be a finite number, 0 or more");
        const std::lock_guard lock(mutex_);
        rate_ = framesPerSecond;
    }

    void start()
    {
        std::unique_lock lock(mutex_);
        if (onCaptureThread()) {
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
            if (!stopRequested_)
                return; // already capturing
            // Until the thread has ended, or a delivery has taken the stop back.
            wake_.wait(lock,
                       [this] { return finishedGeneration_ == generation_ || !stopRequested_; });
        }
        if (!pattern_ || patternFormat_.width != format_.width ||
            patternFormat_.height != format_.height || patternFormat_.bits != format_.bits) {
            pattern_ = std::make_unique<TestPattern>(format_);
            patternFormat_ = format_;
        }
        stopRequested_ = false;
        const std::uint64_t generation = generation_ + 1;
        thread_ = std::thread(&Service::capture, this, generation, rate_);
        generation_ = generation;
        captureThreadId_ = thread_.get_id();
        wake_.notify_all(); // another start() waiting for the old thread returns: capture is on
    }

    // Returns once no delivery of the capture thread is running, except when
    // called from inside one: then the thread ends as soon as it returns.
    void stop()
    {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable())
            return;
        stopRequested_ = true;
        wake_.notify_all();
        if (onCaptureThread())
            return;
        const std::uint64_t awaited = generation_;
        {
            // Counted out also when this thread is cancelled in the wait.
            const OutsideStop waiting(outsideStops_);
            wake_.wait(lock, [&] { return finishedGeneration_ >= awaited; });
        }
        reapFinished();
    }

    void restoreDefaults()
    {
        const std::lock_guard lock(mutex_);
        format_ = FrameFormat{};
        rate_ = defaultFrameRate;
    }

private:
    bool onCaptureThread() const
    {
        return thread_.joinable() && std::this_thread::get_id() == captureThreadId_;
    }

    // Joins a capture thread that has announced its end; its last step after
    // that is to return, so this does not wait on anything holding the lock.
    void reapFinished()
    {
        if (thread_.joinable() && finishedGeneration_ == generation_) {
            thread_.join();
            captureThreadId_ = {};
        }
    }

    OSKELIN_HANDLES_FORCED_UNWIND
    void capture(std::uint64_t generation, double framesPerSecond)
    {
        using Clock = std::chrono::steady_clock;
        const bool paced = framesPerSecond > 0.0;
        const auto period = paced ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(1.0 / framesPerSecond))
                                  : Clock::duration::zero();
        TestPattern &pattern = *pattern_; // replaced only while no capture thread runs
        const EndAnnouncement end(*this, generation);
        auto due = Clock::now();
        for (;;) {
            if (paced) {
                due += period;
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, due, [this] { return stopRequested_.load(); }))
                    break;
                const auto now = Clock::now();
                if (now - due > period)
                    due = now; // a slow host fell behind: keep the pace, no burst to catch up
            } else if (stopRequested_.load(std::memory_order_relaxed)) {
                break;
            }
            try {
                if (deliverToTarget(pattern.frame(nextFrame_++), pattern.length(),
                                    patternFormat_.width, patternFormat_.height,
                                    patternFormat_.bits))
                    delivered_.fetch_add(1, std::memory_order_relaxed);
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

    std::atomic<std::uint64_t> delivered_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::thread::id captureThreadId_;
    std::atomic<bool> stopRequested_{false}; // written under mutex_
    std::uint64_t generation_ = 0;           // of the newest capture thread
    std::uint64_t finishedGeneration_ = 0;   // of the newest that has ended
    int outsideStops_ = 0;                   // stop() calls waiting for the thread's end
    FrameFormat format_;
    double rate_ = defaultFrameRate;
    std::unique_ptr<TestPattern> pattern_;
    FrameFormat patternFormat_;
    std::uint64_t nextFrame_ = 0; // used by one capture thread at a time
};

// Never destroyed: a capture thread may still run while the process exits,
// and destroying a running std::thread would abort it.
constinit std::atomic<Service *> theService{nullptr};

// In a forked child: a service of its own, capture off, its record empty,
// so that the child can capture again (its registered target stays). The
// parent's object is left as the fork copied it, with a capture thread that
// is not in the child and perhaps a lock that thread held.
void renewService()
{
    theService.store(new Service, std::memory_order_release);
}

Service &service()
{
    [[maybe_unused]] static const bool created = [] {
        renewService();
        renewInForkedChild(renewService);
        return true;
    }();
    return *theService.load(std::memory_order_acquire);
}

// Runs one operation for the boundary: whatever it throws stays inside this
// library and goes back to the caller as a Failure (see oskelin_boundary.h).
// The handlers live in a function that is not a template: GCC does not carry
// the sanitizer attribute over to a template's instances.
OSKELIN_HANDLES_FORCED_UNWIND
boundary::Failure runGuarded(void (*run)(void *operation), void *operation)
{
    using Kind = boundary::Failure::Kind;
    const auto failure = [](Kind kind, const char *message) {
        boundary::Failure result;
        result.kind = kind;
        std::snprintf(result.message, sizeof result.message, "%s", message);
        return result;
    };
    try {
        run(operation);
        return {};
    } catch (const abi::__forced_unwind &) {
        throw; // the calling thread is being ended (cancelled in a wait): let it go
    } catch (const std::invalid_argument &error) {
        return failure(Kind::invalidArgument, error.what());
    } catch (const std::exception &error) {
        return failure(Kind::runtimeError, error.what());
    } catch (...) {
        return failure(Kind::runtimeError, "vantel::Oskelin: unknown failure");
    }
}

template <typename ServiceOperation>
boundary::Failure guarded(ServiceOperation operation)
{
    return runGuarded([](void *pending) { (*static_cast<ServiceOperation *>(pending))(); },
                      &operation);
}

} // namespace

boundary::Failure Oskelin::tryInstance(Oskelin *&object)
{
    return guarded([&] {
        static Oskelin *const theObject = new Oskelin;
        service().record.enter(Operation::instance);
        object = theObject;
    });
}

boundary::Failure Oskelin::trySetProcessFrameCallback(std::intptr_t address)
{
    return guarded([&] {
        service().record.enter(Operation::setProcessFrameCallback);
        service().setTarget(address);
        service().record.registered(address);
    });
}

boundary::Failure Oskelin::tryStartCapture()
{
    return guarded([] {
        service().record.enter(Operation::startCapture);
        service().start();
    });
}

boundary::Failure Oskelin::tryStopCapture()
{
    return guarded([] {
        service().record.enter(Operation::stopCapture);
        service().stop();
    });
}

boundary::Failure Oskelin::tryShutdown()
{
    return guarded([] {
        service().record.enter(Operation::shutdown);
        service().stop();
        service().setTarget(0);
    });
}

namespace control {

void failNext(Operation operation)
{
    service().record.failNext(operation);
}
std::vector<Operation> calls()
{
    return service().record.calls();
}
std::vector<std::intptr_t> registeredAddresses()
{
    return service().record.addresses();
}

bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                  std::int32_t bits)
{
    return deliverToTarget(data, length, width, height, bits);
}

vantel::boundary::Failure boundary::setFrameFormat(FrameFormat format) noexcept
{
    return guarded([&] { service().setFormat(format); });
}

vantel::boundary::Failure boundary::setFrameRate(double framesPerSecond) noexcept
{
    return guarded([&] { service().setRate(framesPerSecond); });
}

std::uint64_t framesDelivered()
{
    return service().delivered();
}

void reset()
{
    Service &s = service();
    s.stop();
    s.setTarget(0);
    s.record.clear();
    s.restoreDefaults();
}

} // namespace control
} // namespace vantel
