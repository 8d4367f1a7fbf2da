// Binding to the native capture service, linked as its own shared library.
// Uses the service's by-value interface: each operation returns a Failure
// (oskelin_boundary.h), which is all the entry points need to know.
#include "service.h"

#include <vantel/oskelin.h>

namespace dunvarre::service {
namespace {

bool succeeded(const vantel::boundary::Failure &failure)
{
    return failure.kind == vantel::boundary::Failure::Kind::none;
}

// Obtains the process-wide service object through `instance`, then runs one
// operation on it: true when both succeeded.
template <typename Operation>
bool withService(Operation operation)
{
    vantel::Oskelin *service = nullptr;
    return succeeded(vantel::Oskelin::tryInstance(service)) && succeeded(operation(*service));
}

} // namespace

bool setProcessFrameCallback(std::intptr_t relayAddress)
{
    return withService([relayAddress](vantel::Oskelin &service) {
        return service.trySetProcessFrameCallback(relayAddress);
    });
}

bool startCapture()
{
    return withService([](vantel::Oskelin &service) { return service.tryStartCapture(); });
}

bool stopCapture()
{
    return withService([](vantel::Oskelin &service) { return service.tryStopCapture(); });
}

bool shutdown()
{
    return withService([](vantel::Oskelin &service) { return service.tryShutdown(); });
}

} // namespace dunvarre::service
