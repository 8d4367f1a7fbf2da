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

// A number in [0, 1) for frame `n` and `purpose`, the same for the same
// run number (splitmix64 of the three): a run replays exactly.
double randomOf(std::uint32_t run, std::uint64_t n, std::uint64_t purpose)
{
    std::uint64_t z = (std::uint64_t{run} << 32 | purpose) + n * 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

enum Purpose : std::uint64_t { dropping = 1, jittering = 2 };

// A frame broken as `broken` says, as a faulty device may deliver it.
void breakFrame(FrameView &frame, Emulation::Broken broken)
{
    switch (broken) {
    case Emulation::Broken::shortLength: frame.length /= 2; return;
    case Emulation::Broken::nullData: frame.data = nullptr; return;
    case Emulation::Broken::empty:
        frame.length = 0;
        frame.format.width = 0;
        frame.format.height = 0;
        return;
    }
}

} // namespace

CapturePlan::CapturePlan(const Emulation &emulation, std::shared_ptr<FrameSource> source,
                         std::atomic<std::uint64_t> &delivered)
    : emulation_(emulation), source_(std::move(source)), delivered_(delivered),
      group_(emulation.burst > 1 ? emulation.burst : 1),
      keepsTime_(emulation.rate > 0.0 || emulation.stallEvery != 0 || emulation.resumeAfterMs != 0)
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
        if (goneAway_) {
            goneAway_ = false;
            backAt_ = now + std::chrono::milliseconds(emulation_.resumeAfterMs);
            phase_ = Phase::away;
        }
        switch (phase_) {
        case Phase::away:
            if (now < backAt_)
                return {Step::Kind::wait, backAt_ - now, {}};
            due_ = now; // back: the pace starts again
            phase_ = Phase::pace;
            break;
        case Phase::pace:
            phase_ = Phase::stall;
            if (period_ != Clock::duration::zero() && n_ % group_ == 0) {
                due_ += period_; // a group's first frame waits for the whole group's time
                target_ = due_;
                if (emulation_.jitterMs != 0)
                    target_ += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::milli>(
                            emulation_.jitterMs * randomOf(emulation_.randomRun, n_, jittering)));
                phase_ = Phase::paceWait;
            }
            break;
        case Phase::paceWait:
            if (now < target_)
                return {Step::Kind::wait, target_ - now, {}};
            // A device that does not wait for a slow host: the groups whose
            // time passed are lost, their numbers gone by as dropped ones.
            if (emulation_.dropWhenSlow && now - due_ >= period_) {
                const auto missed = static_cast<std::uint64_t>((now - due_) / period_);
                n_ += missed * group_;
                due_ += period_ * static_cast<Clock::rep>(missed);
            }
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
            if (every(n, emulation_.dropEvery) ||
                (emulation_.dropChance > 0 &&
                 randomOf(emulation_.randomRun, n, dropping) < emulation_.dropChance))
                break; // not delivered: the number moves on all the same
            const std::optional<FrameView> frame = source_->frame(n);
            if (!frame) {
                ended_ = true;
                return {};
            }
            FrameView view = *frame;
            if (every(n, emulation_.brokenEvery))
                breakFrame(view, emulation_.broken);
            return {Step::Kind::frame, {}, view};
        }
        }
    }
}

void CapturePlan::handedOver()
{
    delivered_.fetch_add(1, std::memory_order_relaxed);
    ++handedOver_;
    if (emulation_.stopAfter == 0 || handedOver_ < emulation_.stopAfter)
        return;
    if (emulation_.resumeAfterMs == 0) {
        ended_ = true;
        return;
    }
    handedOver_ = 0;
    goneAway_ = true;
}

} // namespace vantel::emulator
