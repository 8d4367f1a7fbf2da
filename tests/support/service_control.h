// What the tests need of the capture service beyond its five operations:
// one interface, implemented once for each service Dunvarre can bind to, so
// the same suite runs against whichever service the build uses.
#pragma once

#include <vantel/oskelin_operations.h>

#include <cstdint>
#include <string>
#include <vector>

// Either service's operations: the one list both stand-ins follow.
using ServiceOperation = vantel::control::Operation;

std::string toString(ServiceOperation operation);

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // Capture stopped, no registered address, no pending failure, empty
    // record, default frame format (640x480, 24 bits) and rate (30 per second);
    // and not set up: the next instance() reads OSKELIN_EMULATOR again, as a
    // process's first one does (fail-once armed afresh).
    virtual void reset() = 0;
    // The next call of `operation` fails inside the service.
    virtual void failNext(ServiceOperation operation) = 0;
    virtual std::vector<ServiceOperation> calls() = 0;
    virtual std::vector<std::intptr_t> registeredAddresses() = 0;
    // One frame to the registered address, on the calling thread; false when
    // nothing is registered.
    virtual bool deliverFrame(char *data, std::int32_t length, std::int32_t width,
                              std::int32_t height, std::int32_t bits) = 0;
    // Both take effect at the next start of capture; a rate of 0 is unpaced.
    // Both throw std::invalid_argument for a value the service refuses (a
    // format that is not positive or whose length, width * height *
    // ceil(bits / 8), does not fit int32_t); the value before stays in force.
    virtual void setFrameFormat(std::int32_t width, std::int32_t height, std::int32_t bits) = 0;
    virtual void setFrameRate(double framesPerSecond) = 0;
    // Frames the capture thread has handed over since the process started.
    virtual std::uint64_t framesDelivered() = 0;
};

// The control of the service this build of Dunvarre binds to.
ServiceControl &serviceControl();
