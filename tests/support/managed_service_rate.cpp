// The managed service's frame rate, as a C function for hosts written in
// languages that cannot reach its control surface (the Python hosts): the
// managed build's counterpart of host/service_rate.cpp, through the suite's
// control of the managed service.
#include "service_control.h"

extern "C" __attribute__((visibility("default"))) void serviceSetFrameRate(double framesPerSecond)
{
    serviceControl().setFrameRate(framesPerSecond);
}
