// The C++ side of winsock_host.c: the other order of the two headers, and
// what the capture service saw.
#include <winsock2.h>

#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include <vantel/oskelin_control.h>

#include <algorithm>

extern "C" int serviceShutdowns(void)
{
    const std::vector<vantel::control::Operation> calls = vantel::control::calls();
    return static_cast<int>(
        std::count(calls.begin(), calls.end(), vantel::control::Operation::shutdown));
}
