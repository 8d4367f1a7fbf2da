// The control of the managed service: the static methods of
// vantel.OskelinControl, called through Mono in the test process, by way of
// the runtime Dunvarre started (support/mono_client.h).
#include "managed_service_control.h"
#include "mono_client.h"
#include "service_control.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace mono = dunvarre::mono;

class ManagedRuntime : public managed::MonoClient {
public:
    mono::Method *collect = method(corlibClass("System", "GC"), "Collect", 0);
    mono::Method *waitForPendingFinalizers =
        method(corlibClass("System", "GC"), "WaitForPendingFinalizers", 0);
};

ManagedRuntime &runtime()
{
    static ManagedRuntime *const instance = new ManagedRuntime; // never torn down, like the runtime
    return *instance;
}

// The managed service's operations, every name and number, against the one
// list (vantel/oskelin_operations.h): the control passes them as numbers.
void checkOperationList()
{
    std::string expected;
    for (std::size_t number = 0; number < vantel::control::operationCount; ++number)
        expected += std::string(vantel::control::operationNames[number]) + "=" +
                    std::to_string(number) + " ";
    mono::Object *text = runtime().invoke(runtime().control("operations", 0), nullptr);
    char *utf8 = runtime().extra.stringToUtf8(text);
    const std::string managed = utf8 != nullptr ? utf8 : "";
    runtime().extra.free(utf8);
    if (managed != expected)
        throw std::logic_error("vantel.Operation is '" + managed + "', not '" + expected + "'");
}

class ManagedServiceControl final : public ServiceControl {
public:
    ManagedServiceControl() { checkOperationList(); }

    void reset() override { runtime().invoke(reset_, nullptr); }

    void failNext(ServiceOperation operation) override
    {
        auto value = static_cast<std::int32_t>(operation); // the enum's underlying int
        void *arguments[] = {&value};
        runtime().invoke(failNext_, arguments);
    }

    std::vector<ServiceOperation> calls() override
    {
        std::vector<ServiceOperation> result;
        for (std::int32_t op : runtime().elements<std::int32_t>(runtime().invoke(calls_, nullptr)))
            result.push_back(static_cast<ServiceOperation>(op));
        return result;
    }

    std::vector<std::intptr_t> registeredAddresses() override
    {
        std::vector<std::intptr_t> result;
        for (std::int64_t address :
             runtime().elements<std::int64_t>(runtime().invoke(registeredAddresses_, nullptr)))
            result.push_back(static_cast<std::intptr_t>(address));
        return result;
    }

    bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                      std::int32_t bits) override
    {
        void *pointer = data;
        void *arguments[] = {&pointer, &length, &width, &height, &bits};
        return runtime().unbox<std::uint8_t>(runtime().invoke(deliverFrame_, arguments)) != 0;
    }

    void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) override
    {
        void *arguments[] = {&width, &height, &bits};
        runtime().invoke(setFrameFormat_, arguments);
    }

    void setFrameRate(double framesPerSecond) override
    {
        void *arguments[] = {&framesPerSecond};
        runtime().invoke(setFrameRate_, arguments);
    }

    std::uint64_t framesDelivered() override
    {
        return static_cast<std::uint64_t>(
            runtime().unbox<std::int64_t>(runtime().invoke(framesDelivered_, nullptr)));
    }

private:
    mono::Method *reset_ = runtime().control("reset", 0);
    mono::Method *failNext_ = runtime().control("failNext", 1);
    mono::Method *calls_ = runtime().control("calls", 0);
    mono::Method *registeredAddresses_ = runtime().control("registeredAddresses", 0);
    mono::Method *deliverFrame_ = runtime().control("deliverFrame", 5);
    mono::Method *setFrameFormat_ = runtime().control("setFrameFormat", 3);
    mono::Method *setFrameRate_ = runtime().control("setFrameRate", 1);
    mono::Method *framesDelivered_ = runtime().control("framesDelivered", 0);
};

} // namespace

ServiceControl &serviceControl()
{
    static ManagedServiceControl control;
    return control;
}

namespace managed {

bool threadIsAttached()
{
    return runtime().extra.domainGet() != nullptr;
}

void collectGarbage()
{
    runtime().invoke(runtime().collect, nullptr);
}

void collectUntilFinalized()
{
    collectGarbage();
    runtime().invoke(runtime().waitForPendingFinalizers, nullptr);
    collectGarbage();
}

std::uint32_t watchThisThread()
{
    return runtime().extra.weakHandleNew(runtime().extra.threadCurrent(), 1);
}

bool stillThere(std::uint32_t watch)
{
    runtime().api.jitThreadAttach(runtime().domain);
    return runtime().extra.handleTarget(watch) != nullptr;
}

void endWatch(std::uint32_t watch)
{
    runtime().extra.handleFree(watch);
}

std::int64_t fullCollections()
{
    return runtime().extra.gcCollectionCount(runtime().extra.gcMaxGeneration());
}

std::int64_t youngCollections()
{
    return runtime().extra.gcCollectionCount(0);
}

std::int64_t captureLoopAllocatedBytes()
{
    static mono::Method *const method = runtime().control("captureLoopAllocatedBytes", 0);
    return runtime().unbox<std::int64_t>(runtime().invoke(method, nullptr));
}

} // namespace managed
