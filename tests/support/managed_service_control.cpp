// The control of the managed service, with either managed binding:
// vantel.OskelinControl, called through the test-only control bridge in the
// runtime that Dunvarre started (support/managed_control.h), bound there by
// the runtime's own part (mono_service_control.cpp, clr_service_control.cpp).
#include "managed_control.h"
#include "service_control.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace managed {
namespace {

// The list calls, grown until every value fits.
template <typename Value, typename List>
std::vector<Value> listed(List list, const char *what)
{
    // The loop relies on `count` being the full number of values, even when the buffer is too
    // small. With 100 values, the first call offers room for 64 and reports 100, so the buffer
    // grows to 100 and the list is asked for again.
    std::vector<Value> values(64);
    for (;;) {
        std::int32_t count = 0;
        check(list(values.data(), static_cast<std::int32_t>(values.size()), &count), what);
        // The comparison is repeated after every call, so a list that has grown in the meantime
        // causes another round. A shorter one is trimmed to its count, down to an empty vector for
        // 0.
        if (static_cast<std::size_t>(count) <= values.size()) {
            values.resize(static_cast<std::size_t>(count));
            return values;
        }
        values.resize(static_cast<std::size_t>(count));
    }
}

// The managed service's operations, every name and number, against the one
// list (vantel/oskelin_operations.h): the control passes them as numbers.
void checkOperationList(const ControlTable &table)
{
    // Builds one string of the form "name=0 name=1 ", trailing space included. A renamed, missing,
    // added or reordered operation makes the comparison below fail, as does any difference in
    // spacing.
    std::string expected;
    for (std::size_t number = 0; number < vantel::control::operationCount; ++number)
        expected += std::string(vantel::control::operationNames[number]) + "=" +
                    std::to_string(number) + " ";
    const std::vector<char> text = listed<char>(table.operations, "operations");
    const std::string managed(text.begin(), text.end());
    if (managed != expected)
        throw std::logic_error("vantel.Operation is '" + managed + "', not '" + expected + "'");
}

ControlTable bound()
{
    ControlTable table;
    bindControlBridge(table);
    // The table is passed in because control() is still initializing its static at this point and
    // must not be entered again.
    checkOperationList(table);
    return table;
}

} // namespace

const ControlTable &control()
{
    // Bound once, on first use. If binding or the list check throws, the static stays
    // uninitialized and the next call tries again.
    static const ControlTable table = bound();
    return table;
}

// Turns a bridge status into C++ terms: 1 returns, 0 becomes the std::invalid_argument that
// ServiceControl promises for refused values, and any other number a std::runtime_error.
void check(std::int32_t status, const char *what)
{
    if (status == 0)
        throw std::invalid_argument(std::string(what) + ": refused by the service's control");
    if (status != 1)
        throw std::runtime_error(std::string(what) + ": a managed exception");
}

std::int64_t count(Count read, const char *what)
{
    std::int64_t value = 0;
    check(read(&value), what);
    return value;
}

void collectGarbage()
{
    check(control().collectGarbage(), "collectGarbage");
}

std::int64_t youngCollections()
{
    return count(control().youngCollections, "youngCollections");
}

std::int64_t captureLoopAllocatedBytes()
{
    return count(control().captureLoopAllocatedBytes, "captureLoopAllocatedBytes");
}

std::int64_t captureLoopWaits()
{
    return count(control().captureLoopWaits, "captureLoopWaits");
}

namespace {

class ManagedServiceControl final : public ServiceControl {
public:
    void reset() override { check(control().reset(), "reset"); }

    void failNext(ServiceOperation operation) override
    {
        // The number means the same operation on both sides because checkOperationList has
        // compared the lists before control() hands out the table.
        check(control().failNext(static_cast<std::int32_t>(operation)), "failNext");
    }

    std::vector<ServiceOperation> calls() override
    {
        std::vector<ServiceOperation> result;
        for (std::int32_t op : listed<std::int32_t>(control().calls, "calls"))
            result.push_back(static_cast<ServiceOperation>(op));
        return result;
    }

    std::vector<std::intptr_t> registeredAddresses() override
    {
        std::vector<std::intptr_t> result;
        // Addresses cross the bridge as 64-bit integers whatever the pointer size, and are cast
        // back to the process's own width here.
        for (std::int64_t address :
             listed<std::int64_t>(control().registeredAddresses, "registeredAddresses"))
            result.push_back(static_cast<std::intptr_t>(address));
        return result;
    }

    bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                      std::int32_t bits) override
    {
        // Two results come back: the status says whether the call itself worked, `delivered`
        // whether a frame was handed over. Having no registered address is thus a false, not an
        // exception.
        std::int32_t delivered = 0;
        check(control().deliverFrame(data, length, width, height, bits, &delivered),
              "deliverFrame");
        return delivered != 0;
    }

    void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) override
    {
        check(control().setFrameFormat(width, height, bits), "setFrameFormat");
    }

    void setFrameRate(double framesPerSecond) override
    {
        check(control().setFrameRate(framesPerSecond), "setFrameRate");
    }

    std::uint64_t framesDelivered() override
    {
        return static_cast<std::uint64_t>(count(control().framesDelivered, "framesDelivered"));
    }
};

} // namespace
} // namespace managed

ServiceControl &serviceControl()
{
    // Constructing this object does not touch the runtime; the first operation called on it binds
    // the table through managed::control().
    static managed::ManagedServiceControl control;
    return control;
}
