// The emulated device both stand-ins run: the record of the operations
// called (with the control's requested failures), the settings in force and
// the faults they ask for, the registered function, the frames of each
// capture and the count of frames handed over. One per process, shared by
// the service's operations and its control surface (vantel::control); the
// stand-ins keep only their capture thread and its stop and start.
#pragma once

#include "capture_plan.h"
#include "emulated_frames.h"
#include "emulator_settings.h"

#include <vantel/oskelin_control.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantel::emulator {

// The function the service calls once per frame: data, length, width,
// height, bits (the C calling convention on every platform).
using FrameTarget = void(OSKELIN_CDECL *)(char *, std::int32_t, std::int32_t, std::int32_t,
                                          std::int32_t);

// Which operations were called and with which addresses, and which are to fail.
class CallRecord {
public:
    // Notes a call of `operation`; throws when a failure of it was asked for.
    void enter(control::Operation operation);
    void registered(std::intptr_t address);
    void failNext(control::Operation operation);
    std::vector<control::Operation> calls() const;
    std::vector<std::intptr_t> addresses() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<control::Operation> calls_;
    std::deque<std::intptr_t> addresses_;
    std::array<bool, control::operationCount> failing_{};
};

class Device {
public:
    CallRecord record;

    // The first instance() that succeeds sets the service up: until then
    // each one reads the settings (and fails with them when they are bad).
    // The operation instance() as a whole: recorded, set up, its fault.
    void instance();
    // An operation other than instance() and startCapture() is entered:
    // recorded, and its fault (the control's or the settings') thrown.
    void enter(control::Operation operation);

    // Throws when the settings ask `operation` to fail, always or this once.
    void checkFault(control::Operation operation);

    // A capture starts: the settings as they are now, read whole; the fault
    // startCapture has; its frames, those of the capture before where they
    // are the same; its plan, which the device keeps (a thread following it
    // may vanish) until the next start or reset. Throws with nothing changed
    // when the settings are bad or ask this start to fail. Called only while
    // no capture thread follows a plan.
    CapturePlan &beginCapture();

    // The registered function: recorded at registration, forgotten (0) at
    // shutdown and reset; delivered to by the capture thread and the control.
    // It is the process's, not the device's: a forked child's fresh device
    // keeps it.
    void registerTarget(std::intptr_t address);
    static void setTarget(std::intptr_t address);
    // One frame to the registered function, on the calling thread; false
    // when none is registered.
    static bool deliver(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                        std::int32_t bits);

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

    void noteCaptureLoop(control::CaptureLoop loop)
    {
        const std::lock_guard lock(mutex_);
        captureLoop_ = loop;
    }
    control::CaptureLoop captureLoop()
    {
        const std::lock_guard lock(mutex_);
        return captureLoop_;
    }

    void setFormat(control::FrameFormat format);
    void setRate(double framesPerSecond);

    // The stand-in's stop of capture, which the control's reset() runs first.
    void setStop(void (*stop)()) { stop_.store(stop); }
    // The control's reset(): capture stopped, no function, empty record, and
    // the settings, format and rate as at the process's start.
    void reset();

private:
    // Reads OSKELIN_EMULATOR (under mutex_) over the control surface's
    // format and rate: the settings complete, or an exception with nothing
    // changed and their one line written on standard error. fail-once is
    // armed afresh when the text differs from the one read before.
    // `mayRelease`: no capture thread follows a plan, so that the frames
    // before may go before a changed replay is loaded.
    Emulation readSettings(bool mayRelease);

    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<void (*)()> stop_{nullptr};

    std::mutex mutex_;
    control::FrameFormat format_;              // the control surface's
    double rate_ = defaultFrameRate;           // the control surface's
    std::atomic<bool> setUp_{false};           // written under mutex_
    bool settingsRead_ = false;                // since the last reset
    std::optional<SettingsText> settingsText_; // as last read
    std::atomic<OperationSet> failAlways_{0}, failOnce_{0};
    std::shared_ptr<FrameSource> source_;
    Emulation sourceMadeFor_;
    std::shared_ptr<const Replay> replay_; // the last one read
    std::unique_ptr<CapturePlan> plan_;
    control::CaptureLoop captureLoop_;
};

// The process's device, made by the first call that needs it. In a forked
// child renewDevice() gives it a fresh one (the parent's may hold a lock a
// thread that is not in the child held); a child forked before the device
// was made makes its own.
Device &device();
void renewDevice();

} // namespace vantel::emulator
