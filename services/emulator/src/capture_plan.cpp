#include "capture_plan.h"

#include <algorithm>

namespace vantel::emulator {
namespace {

constexpr std::chrono::milliseconds catchUp{50};

// "Every Nth": the numbers n with (n + 1) mod N = 0; none for N = 0.
bool every(std::uint64_t n, std::uint32_t nth)
{
    return nth != 0 && (n + 1) % nth == 0;
}

} // namespace

CapturePlan::CapturePlan(const Emulation &emulation, std::shared_ptr<FrameSource> source,
                         std::atomic<std::uint64_t> &delivered)
    : emulation_(emulation), source_(std::move(source)), delivered_(delivered),
      group_(emulation.burst > 1 ? emulation.burst : 1)
{
    emulation_.replay.reset(); // the frames are the source's
    // At most about 30 years: a period the settings allow (rate 1e-10, or a
    // large burst at a low rate) may not fit the clock's count.
    constexpr double longest = 1e9;
    if (emulation.rate > 0.0)
        period_ = std::chrono::round<Clock::duration>(std::chrono::duration<double>(
            std::min(static_cast<double>(group_) / emulation.rate, longest)));
}

Step CapturePlan::next(Clock::time_point now)
{
    if (!started_) {
        due_ = now; // the first frame is due one period after the start
        started_ = true;
    }
    for (;;) {
        if (ended_)
            return {};
        switch (phase_) {
        case Phase::pace:
            phase_ = Phase::stall;
            if (period_ != Clock::duration::zero() && n_ % group_ == 0) {
                due_ += period_; // a group's first frame waits for the whole group's time
                phase_ = Phase::paceWait;
            }
            break;
        case Phase::paceWait:
            if (now < due_)
                return {Step::Kind::wait, due_ - now, {}};
            // Frames whose time passed while the thread woke late come at
            // once, so that the rate holds on average; a host that fell
            // behind for longer than catchUp is owed no burst: the pace
            // starts again from now.
            if (now - due_ > std::max<Clock::duration>(period_, catchUp))
                due_ = now;
            phase_ = Phase::stall;
            break;
        case Phase::stall:
            phase_ = Phase::frame;
            if (every(n_, emulation_.stallEvery)) {
                stallEnd_ = now + std::chrono::milliseconds(emulation_.stallMs);
                phase_ = Phase::stallWait;
            }
            break;
        case Phase::stallWait:
            if (now < stallEnd_)
                return {Step::Kind::wait, stallEnd_ - now, {}};
            phase_ = Phase::frame;
            break;
        case Phase::frame: {
            phase_ = Phase::pace;
            const std::uint64_t n = n_++;
            if (every(n, emulation_.dropEvery))
                break; // not delivered: the number moves on all the same
            const std::optional<FrameView> frame = source_->frame(n);
            if (!frame) {
                ended_ = true;
                return {};
            }
            return {Step::Kind::frame, {}, *frame};
        }
        }
    }
}

void CapturePlan::handedOver()
{
    delivered_.fetch_add(1, std::memory_order_relaxed);
    ++handedOver_;
    if (emulation_.stopAfter != 0 && handedOver_ >= emulation_.stopAfter)
        ended_ = true;
}

} // namespace vantel::emulator
