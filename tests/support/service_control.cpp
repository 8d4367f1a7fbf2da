#include "service_control.h"

std::string toString(ServiceOperation operation)
{
    switch (operation) {
    case ServiceOperation::instance: return "instance";
    case ServiceOperation::setProcessFrameCallback: return "setProcessFrameCallback";
    case ServiceOperation::startCapture: return "startCapture";
    case ServiceOperation::stopCapture: return "stopCapture";
    case ServiceOperation::shutdown: return "shutdown";
    }
    return "unknown";
}
