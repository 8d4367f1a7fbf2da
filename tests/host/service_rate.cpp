// The native service's frame rate, as a C function for hosts written in
// languages that cannot call its C++ control surface (the Python hosts).
#include <vantel/oskelin_control.h>

extern "C" __attribute__((visibility("default"))) void serviceSetFrameRate(double framesPerSecond)
{
    vantel::control::setFrameRate(framesPerSecond);
}
