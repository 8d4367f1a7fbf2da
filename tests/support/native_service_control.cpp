#include "service_control.h"

#include <vantel/oskelin_control.h>

#include <algorithm>
#include <iterator>

namespace {

namespace control = vantel::control;

class NativeServiceControl final : public ServiceControl {
public:
    void reset() override { control::reset(); }

    void failNext(ServiceOperation operation) override
    {
        control::failNext(static_cast<control::Operation>(operation));
    }

    std::vector<ServiceOperation> calls() override
    {
        const std::vector<control::Operation> recorded = control::calls();
        std::vector<ServiceOperation> result;
        std::transform(recorded.begin(), recorded.end(), std::back_inserter(result),
                       [](control::Operation op) { return static_cast<ServiceOperation>(op); });
        return result;
    }

    std::vector<std::intptr_t> registeredAddresses() override
    {
        return control::registeredAddresses();
    }

    bool deliverFrame(char *data, std::int32_t length, std::int32_t width, std::int32_t height,
                      std::int32_t bits) override
    {
        return control::deliverFrame(data, length, width, height, bits);
    }

    void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) override
    {
        control::setFrameFormat({width, height, bits});
    }

    void setFrameRate(double framesPerSecond) override { control::setFrameRate(framesPerSecond); }

    std::uint64_t framesDelivered() override { return control::framesDelivered(); }
};

static_assert(static_cast<int>(ServiceOperation::shutdown) ==
              static_cast<int>(control::Operation::shutdown));

} // namespace

ServiceControl &serviceControl()
{
    static NativeServiceControl control;
    return control;
}
