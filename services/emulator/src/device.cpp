#include "device.h"

#include "published_once.h"
#include "test_pattern.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vantel::emulator {
namespace {

using control::Operation;

constexpr std::size_t recordLimit = 4096;

// The registered function. Constant-initialised and trivially destructible,
// so that a capture thread still running at exit finds it intact.
constinit std::atomic<FrameTarget> registeredTarget{nullptr};

std::size_t index(Operation operation)
{
    return static_cast<std::size_t>(operation);
}

template <typename T>
void keepBounded(std::deque<T> &entries, T entry)
{
    if (entries.size() == recordLimit)
        entries.pop_front();
    entries.push_back(entry);
}

} // namespace

void CallRecord::enter(Operation operation)
{
    const std::lock_guard lock(mutex_);
    keepBounded(calls_, operation);
    if (failing_[index(operation)]) {
        failing_[index(operation)] = false;
        throw std::runtime_error("vantel::Oskelin: operation failed on request");
    }
}

void CallRecord::registered(std::intptr_t address)
{
    const std::lock_guard lock(mutex_);
    keepBounded(addresses_, address);
}

void CallRecord::failNext(Operation operation)
{
    const std::lock_guard lock(mutex_);
    failing_[index(operation)] = true;
}

std::vector<Operation> CallRecord::calls() const
{
    const std::lock_guard lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

std::vector<std::intptr_t> CallRecord::addresses() const
{
    const std::lock_guard lock(mutex_);
    return {addresses_.begin(), addresses_.end()};
}

void CallRecord::clear()
{
    const std::lock_guard lock(mutex_);
    calls_.clear();
    addresses_.clear();
    failing_ = {};
}

void Device::instance()
{
    record.enter(Operation::instance);
    // No lock once set up: at the end of a Windows process it may be held for good.
    if (!setUp_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(mutex_);
        readSettings(false); // a capture may run already
    }
    checkFault(Operation::instance);
    setUp_.store(true, std::memory_order_release);
}

void Device::enter(Operation operation)
{
    record.enter(operation);
    checkFault(operation);
}

void Device::checkFault(Operation operation)
{
    const OperationSet bit = bitOf(operation);
    if ((failAlways_.load() & bit) != 0 || (failOnce_.fetch_and(~bit) & bit) != 0)
        throw std::runtime_error("vantel::Oskelin: " + std::string(control::nameOf(operation)) +
                                 " failed as OSKELIN_EMULATOR asks");
}

CapturePlan &Device::beginCapture()
{
    const std::lock_guard lock(mutex_);
    Emulation emulation = readSettings(true);
    checkFault(Operation::startCapture);
    if (!source_ || !sameFrames(sourceMadeFor_, emulation)) {
        plan_.reset(); // the old frames go before the new are made
        source_.reset();
        source_ = makeSource(emulation);
        sourceMadeFor_ = emulation;
    }
    plan_ = std::make_unique<CapturePlan>(emulation, source_, delivered_);
    return *plan_;
}

void Device::registerTarget(std::intptr_t address)
{
    setTarget(address);
    record.registered(address);
}

void Device::setTarget(std::intptr_t address)
{
    registeredTarget.store(reinterpret_cast<FrameTarget>(address), std::memory_order_release);
}

bool Device::deliver(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                     std::int32_t bits)
{
    const FrameTarget target = registeredTarget.load(std::memory_order_acquire);
    if (target == nullptr)
        return false;
    target(data, length, width, height, bits);
    return true;
}

void Device::setFormat(control::FrameFormat format)
{
    frameLength(format); // throws for a format no frame can have
    const std::lock_guard lock(mutex_);
    format_ = format;
}

void Device::setRate(double framesPerSecond)
{
    if (!(framesPerSecond >= 0.0) || std::isinf(framesPerSecond))
        throw std::invalid_argument("frame rate must be a finite number, 0 or more");
    const std::lock_guard lock(mutex_);
    rate_ = framesPerSecond;
}

void Device::reset()
{
    if (void (*stop)() = stop_.load())
        stop();
    setTarget(0);
    record.clear();
    const std::lock_guard lock(mutex_);
    format_ = control::FrameFormat{};
    rate_ = defaultFrameRate;
    setUp_ = false;
    settingsRead_ = false;
    settingsText_.reset();
    failAlways_ = 0;
    failOnce_ = 0;
    plan_.reset();
    source_.reset();
    sourceMadeFor_.replay.reset();
    replay_.reset();
}

Emulation Device::readSettings(bool mayRelease)
{
    const auto release = [](void *context) {
        Device &device = *static_cast<Device *>(context);
        device.plan_.reset();
        device.source_.reset();
        device.sourceMadeFor_.replay.reset();
        device.replay_.reset();
    };
    try {
        std::optional<SettingsText> text = readSettingsText();
        Emulation emulation =
            resolve(text, format_, rate_, {&replay_, mayRelease ? +release : nullptr, this});
        replay_ = emulation.replay;
        if (!settingsRead_ || text != settingsText_)
            failOnce_ = emulation.failOnce;
        failAlways_ = emulation.fail;
        settingsText_ = std::move(text);
        settingsRead_ = true;
        return emulation;
    } catch (const SettingsError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::fflush(stderr);
        throw;
    }
}

namespace {

// Never destroyed: a capture thread may still run while the process exits.
constinit std::atomic<Device *> theDevice{nullptr};

} // namespace

void renewDevice()
{
    renewPublished(theDevice);
}

Device &device()
{
    return publishedOnce(theDevice);
}

} // namespace vantel::emulator
