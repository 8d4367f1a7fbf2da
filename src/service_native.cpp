// Binding to the native capture service, linked as its own shared library.
#include "service.h"

#include <vantel/oskelin.h>

namespace dunvarre::service {

void setProcessFrameCallback(std::intptr_t relayAddress)
{
    vantel::Oskelin::instance().setProcessFrameCallback(relayAddress);
}

void startCapture()
{
    vantel::Oskelin::instance().startCapture();
}

void stopCapture()
{
    vantel::Oskelin::instance().stopCapture();
}

void shutdown()
{
    vantel::Oskelin::instance().shutdown();
}

} // namespace dunvarre::service
