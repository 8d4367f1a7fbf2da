// For the header cases of winsock_host.c: how often the capture service has
// been asked to shut down.
#include <vantel/oskelin_control.h>

#include <algorithm>

extern "C" int serviceShutdowns(void)
{
    const std::vector<vantel::control::Operation> calls = vantel::control::calls();
    return static_cast<int>(
        std::count(calls.begin(), calls.end(), vantel::control::Operation::shutdown));
}
