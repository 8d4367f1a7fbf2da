/*
 * Implements the tests' ServiceControl by forwarding each operation straight to the functions in
 * vantel::control, with no bridge or status codes between. The object keeps no state of its own,
 * so whatever a test sets or reads lives behind those functions. Tests reach it through
 * serviceControl(), which returns the same instance each time.
 */
#include "service_control.h"

#include <vantel/oskelin_control.h>

namespace {

namespace control = vantel::control;

class NativeServiceControl final : public ServiceControl {
public:
    void reset() override { control::reset(); }

    void failNext(ServiceOperation operation) override { control::failNext(operation); }

    std::vector<ServiceOperation> calls() override { return control::calls(); }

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
        // The three values travel as one braced format, in the order width, height, bits.
        control::setFrameFormat({width, height, bits});
    }

    void setFrameRate(double framesPerSecond) override { control::setFrameRate(framesPerSecond); }

    std::uint64_t framesDelivered() override { return control::framesDelivered(); }
};

} // namespace

ServiceControl &serviceControl()
{
    static NativeServiceControl control;
    return control;
}
