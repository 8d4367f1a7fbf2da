// Dunvarre exports a function named `shutdown`; the C library has the socket
// call of the same name. A host finds the capture service's shutdown by name
// through the loader, and every other library keeps the socket one. Built
// twice: once linked against Dunvarre, once loading it with dlopen.
//
// This C++ translation unit includes both <sys/socket.h> and the header.
#define DUNVARRE_NO_SHUTDOWN_PROTOTYPE
#include "dunvarre.h"

#include "support/service_control.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

extern "C" int socketPeerShutdownWorks(void);

namespace {

long shutdownCalls()
{
    const std::vector<ServiceOperation> calls = serviceControl().calls();
    return std::count(calls.begin(), calls.end(), ServiceOperation::shutdown);
}

class SocketCoexistenceTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
#ifdef DUNVARRE_LINKED
        setFrameArrivedCallback(nullptr); // a reference, so the link keeps Dunvarre
#endif
        serviceControl().reset();
        library = dlopen("libDunvarre.so.1", GetParam());
        ASSERT_NE(library, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (library != nullptr)
            dlclose(library);
    }
    void *library = nullptr;
};

TEST_P(SocketCoexistenceTest, OtherLibrariesKeepTheSocketShutdown)
{
    EXPECT_TRUE(socketPeerShutdownWorks());
    EXPECT_EQ(shutdownCalls(), 0);
}

TEST_P(SocketCoexistenceTest, TheLoaderFindsTheCaptureServiceShutdownByName)
{
    auto captureShutdown = reinterpret_cast<DunvarreShutdownFunction>(dlsym(library, "shutdown"));
    ASSERT_NE(captureShutdown, nullptr);
    captureShutdown();
    EXPECT_EQ(shutdownCalls(), 1);
    EXPECT_TRUE(socketPeerShutdownWorks()); // and the socket one still works after
}

INSTANTIATE_TEST_SUITE_P(LoadFlags, SocketCoexistenceTest,
                         ::testing::Values(RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_GLOBAL),
                         [](const ::testing::TestParamInfo<int> &flags) {
                             return (flags.param & RTLD_GLOBAL) ? "Global" : "Local";
                         });

} // namespace
