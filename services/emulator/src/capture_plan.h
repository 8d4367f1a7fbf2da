// What one capture thread does, step by step: wait until a frame is due (at
// the rate, in bursts, with a stall before every stall-every'th), skip the
// dropped ones, hand over the next frame, and end as a device that went away
// (after stop-after deliveries, or at the end of a replay delivered once),
// or that comes back resume-after-ms later.
// Either stand-in's capture thread asks for the next step, does it, and asks
// again; it looks for a stop between steps and during its waits.
#pragma once

#include "emulated_frames.h"
#include "emulator_settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vantel::emulator {

struct Step {
    enum class Kind : std::int32_t { wait, frame, end };
    Kind kind = Kind::end;
    std::chrono::nanoseconds wait{0}; // kind wait: how long from now
    FrameView frame{};                // kind frame: to hand over
};

class CapturePlan {
public:
    using Clock = std::chrono::steady_clock;

    // `delivered` counts the frames handed over, for the control.
    CapturePlan(const Emulation &emulation, std::shared_ptr<FrameSource> source,
                std::atomic<std::uint64_t> &delivered);

    // The next step at time `now`. A wait asked again before its end (a
    // wake-up that came early) gives what is left of it: deadlines are
    // absolute, so waking late costs no drift.
    Step next(Clock::time_point now);
    // The same at the clock's time now, read only where the plan has a time
    // to keep (unpaced frames without stalls or pauses need none).
    Step next() { return next(keepsTime_ ? Clock::now() : Clock::time_point{}); }

    // The frame of the last step reached the host: counted, and the end (or
    // the pause of resume-after-ms) comes after stop-after of them.
    void handedOver();

private:
    enum class Phase { pace, paceWait, stall, stallWait, frame, away };

    Emulation emulation_;
    std::shared_ptr<FrameSource> source_;
    std::atomic<std::uint64_t> &delivered_;
    Clock::duration period_{0}; // of a whole burst; 0: unpaced
    std::uint64_t group_;       // frames a period
    bool keepsTime_;
    Phase phase_ = Phase::pace;
    std::uint64_t n_ = 0;                                // the frame number coming
    Clock::time_point due_, target_, stallEnd_, backAt_; // target_: due_ with its jitter
    bool started_ = false;
    std::uint64_t handedOver_ = 0; // since the start, or since the device came back
    bool ended_ = false;
    bool goneAway_ = false; // stop-after reached, resume-after-ms to come
};

} // namespace vantel::emulator
