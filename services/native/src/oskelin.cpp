// The native capture service: its five operations, its capture thread and
// its control surface.
#include <vantel/oskelin.h>
#include <vantel/oskelin_control.h>

#include "emulated_frames.h"
#include "emulator_settings.h"
#include "forced_unwind.h"
#include "fork_reset.h"
#include "test_pattern.h"
#include "thread_end.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantel {
namespace {

using control::FrameFormat;
using control::Operation;

constexpr double defaultFrameRate = 30.0;
constexpr std::size_t recordLimit = 4096;
// How often a wait for the capture thread's end looks whether it has ended
// without saying so, where it can (thread_end.h).
constexpr auto silentEndCheck = std::chrono::milliseconds(20);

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
    std::array<bool, control::operationCount> failing_{};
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

    // The first instance() that succeeds sets the service up: until then
    // each one reads the settings (and fails with them when they are bad).
    void setUp()
    {
        if (setUp_.load(std::memory_order_acquire))
            return; // no lock: at the end of a Windows process it may be held for good
        const std::lock_guard lock(mutex_);
        readSettings();
    }

    void markSetUp() { setUp_.store(true, std::memory_order_release); }

    // Throws when the settings ask `operation` to fail, always or this once.
    void checkFault(Operation operation)
    {
        const emulator::OperationSet bit = emulator::bitOf(operation);
        if ((failAlways_.load() & bit) != 0 || (failOnce_.fetch_and(~bit) & bit) != 0)
            throw std::runtime_error("vantel::Oskelin: " + std::string(control::nameOf(operation)) +
                                     " failed as OSKELIN_EMULATOR asks");
    }

    void start()
    {
        std::unique_lock lock(mutex_);
        if (onCaptureThread()) {
            checkFault(Operation::startCapture);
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
                checkFault(Operation::startCapture);
                return; // already capturing
            }
            // Until the thread has ended, or a delivery has taken the stop back.
            waitUntil(lock,
                      [this] { return finishedGeneration_ == generation_ || !stopRequested_; });
        }
        // A capture starts: with the settings as they are now.
        emulator::Emulation emulation = readSettings();
        checkFault(Operation::startCapture);
        if (!source_ || !emulator::sameFrames(sourceMadeFor_, emulation)) {
            source_.reset(); // the old frames go before the new are made
            source_ = emulator::makeSource(emulation);
            sourceMadeFor_ = emulation;
        }
        // The thread paces and counts; the frames are the source's, so it
        // holds no share of a replay that could outlive its announced end.
        emulation.replay.reset();
        stopRequested_ = false;
        const std::uint64_t generation = generation_ + 1;
        thread_ = std::thread(&Service::capture, this, generation, std::move(emulation));
        generation_ = generation;
        captureThreadId_ = thread_.get_id();
        wake_.notify_all(); // another start() waiting for the old thread returns: capture is on
    }

    // Returns once no delivery of the capture thread is running, except when
    // called from inside one: then the thread ends as soon as it returns.
    //
    // It waits for the thread's announcement that its last delivery has
    // ended, not for the thread's exit, and then lets the thread go instead
    // of joining it: on Windows a thread's exit runs every DLL's
    // thread-detach code under the loader lock, which a stop called from a
    // DLL's detach code or a global destructor (FreeLibrary) holds. What the
    // thread does after its announcement touches nothing of the service.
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
            thread_.detach();
            captureThreadId_ = {};
        }
    }

    void restoreDefaults()
    {
        const std::lock_guard lock(mutex_);
        format_ = FrameFormat{};
        rate_ = defaultFrameRate;
        setUp_ = false;
        settingsRead_ = false;
        settingsText_.reset();
        failAlways_ = 0;
        failOnce_ = 0;
        source_.reset();
    }

private:
    // Reads OSKELIN_EMULATOR (under mutex_) over the control surface's
    // format and rate: the settings complete, or an exception with nothing
    // changed and their one line written on standard error. fail-once is
    // armed afresh when the text differs from the one read before.
    emulator::Emulation readSettings()
    {
        try {
            std::optional<std::string> text = emulator::readSettingsText();
            emulator::Emulation emulation = emulator::resolve(text, format_, rate_);
            if (!settingsRead_ || text != settingsText_)
                failOnce_ = emulation.failOnce;
            failAlways_ = emulation.fail;
            settingsText_ = std::move(text);
            settingsRead_ = true;
            return emulation;
        } catch (const emulator::SettingsError &error) {
            std::fprintf(stderr, "%s\n", error.what());
            std::fflush(stderr);
            throw;
        }
    }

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

    // Waits `duration` unless a stop comes first: true when it came.
    bool pauseUnlessStopped(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, duration, [this] { return stopRequested_.load(); });
    }

    // Frame n of the capture, n = 0, 1, ...: paced at the rate (in bursts, a
    // group's first frame waits for the whole group's time), a stall before
    // every stall-every'th, none delivered for every drop-every'th; the
    // thread ends early, as a device that went away, after stop-after
    // deliveries or at the end of a replay delivered once.
    OSKELIN_HANDLES_FORCED_UNWIND
    void capture(std::uint64_t generation, emulator::Emulation emulation)
    {
        using Clock = std::chrono::steady_clock;
        const bool paced = emulation.rate > 0.0;
        const std::uint64_t group = emulation.burst > 1 ? emulation.burst : 1;
        const auto period =
            paced ? std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(group) / emulation.rate))
                  : Clock::duration::zero();
        const auto every = [](std::uint64_t n, std::uint32_t nth) {
            return nth != 0 && (n + 1) % nth == 0;
        };
        emulator::FrameSource &source = *source_; // replaced only while no capture thread runs
        const EndAnnouncement end(*this, generation);
        auto due = Clock::now();
        std::uint64_t handedOver = 0;
        for (std::uint64_t n = 0;; ++n) {
            if (paced && n % group == 0) {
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
            if (every(n, emulation.stallEvery) &&
                pauseUnlessStopped(std::chrono::milliseconds(emulation.stallMs)))
                break;
            if (every(n, emulation.dropEvery))
                continue;
            const std::optional<emulator::FrameView> frame = source.frame(n);
            if (!frame)
                break;
            try {
                if (deliverToTarget(frame->data, frame->length, frame->format.width,
                                    frame->format.height, frame->format.bits)) {
                    delivered_.fetch_add(1, std::memory_order_relaxed);
                    ++handedOver;
                }
            } catch (const abi::__forced_unwind &) {
                // The host's callback ended this thread (pthread_exit, or a
                // cancellation, as an interpreter that is finalising does):
                // the unwind must go on to the thread's start, or the process
                // aborts. `end` announces the thread's end on the way.
                throw;
            } catch (...) {
                // An exception that escaped a host callback must not end the process.
            }
            if (emulation.stopAfter != 0 && handedOver >= emulation.stopAfter)
                break;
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
    std::atomic<bool> stopRequested_{false};  // written under mutex_
    std::uint64_t generation_ = 0;            // of the newest capture thread
    std::uint64_t finishedGeneration_ = 0;    // of the newest that has ended
    int outsideStops_ = 0;                    // stop() calls waiting for the thread's end
    FrameFormat format_;                      // the control surface's
    double rate_ = defaultFrameRate;          // the control surface's
    std::atomic<bool> setUp_{false};          // written under mutex_
    bool settingsRead_ = false;               // since the last reset
    std::optional<std::string> settingsText_; // as last read
    std::atomic<emulator::OperationSet> failAlways_{0}, failOnce_{0};
    std::unique_ptr<emulator::FrameSource> source_;
    emulator::Emulation sourceMadeFor_;
};

// Never destroyed: a capture thread may still run while the process exits,
// and destroying a running std::thread would abort it.
constinit std::atomic<Service *> theService{nullptr};

// In a forked child: a service of its own, capture off, its record empty,
// so that the child can capture again (its registered target stays). The
// parent's object is left as the fork copied it, with a capture thread that
// is not in the child and perhaps a lock that thread held. A child forked
// before the parent had a service makes its own at its first call.
void renewService()
{
    if (theService.load(std::memory_order_relaxed) != nullptr)
        theService.store(new Service, std::memory_order_release);
}

// Registered as the library loads, before any thread can be inside it: a
// fork that lands while the first call is making the service then finds
// nothing half-made in the child (a guard of a static left "in progress", a
// handler not yet registered), whatever instant it lands at.
[[maybe_unused]] const bool renewedInForkedChildren = (renewInForkedChild(renewService), true);

// The service, made by the first call that needs it; threads that race to
// make it keep the one published first. No lock and no guard: the child of
// a fork has to be able to make its own.
Service &service()
{
    Service *current = theService.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto *made = new Service;
        if (theService.compare_exchange_strong(current, made, std::memory_order_acq_rel))
            current = made;
        else
            delete made; // never used: another thread's came first
    }
    return *current;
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
        static Oskelin theObject; // trivial: no guard a fork could leave taken
        service().record.enter(Operation::instance);
        service().setUp();
        service().checkFault(Operation::instance);
        service().markSetUp();
        object = &theObject;
    });
}

boundary::Failure Oskelin::trySetProcessFrameCallback(std::intptr_t address)
{
    return guarded([&] {
        service().record.enter(Operation::setProcessFrameCallback);
        service().checkFault(Operation::setProcessFrameCallback);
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
        service().checkFault(Operation::stopCapture);
        service().stop();
    });
}

boundary::Failure Oskelin::tryShutdown()
{
    return guarded([] {
        service().record.enter(Operation::shutdown);
        service().checkFault(Operation::shutdown);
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
