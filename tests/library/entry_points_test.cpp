// The four entry points that reach the capture service: what each calls on
// it, in which order, and what becomes of the service's failures.
#include "support/service_fixture.h"

#include <optional>

using EntryPointTest = ServiceTest;
using Op = ServiceOperation;

namespace {

std::string describe(const std::vector<Op> &calls)
{
    std::string text;
    for (Op op : calls)
        text += toString(op) + " ";
    return text;
}

// The operations among `calls`, without the lookups of the service object
// that precede them (how often the library looks it up is its own affair).
std::vector<Op> operationsMade(std::vector<Op> calls)
{
    std::erase(calls, Op::instance);
    return calls;
}

// The three entry points that forward one service operation and report nothing.
struct Forwarding {
    const char *name;
    void (*entryPoint)();
    Op operation;
};
constexpr Forwarding forwardingCalls[] = {
    {"startCapture", startCapture, Op::startCapture},
    {"stopCapture", stopCapture, Op::stopCapture},
    {"shutdown", shutdown, Op::shutdown},
};

} // namespace

TEST_F(EntryPointTest, InitReportsWhetherTheServiceAcceptedTheRelay)
{
    struct Case {
        const char *name;
        std::optional<Op> failing;
        std::int32_t result;
        std::vector<Op> calls;
        std::size_t registered; // addresses the service holds afterwards
    };
    const Case cases[] = {
        {"nothing fails", std::nullopt, 1, {Op::instance, Op::setProcessFrameCallback}, 1},
        {"instance fails", Op::instance, 0, {Op::instance}, 0},
        {"setProcessFrameCallback fails",
         Op::setProcessFrameCallback,
         0,
         {Op::instance, Op::setProcessFrameCallback},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        if (c.failing)
            service.failNext(*c.failing);
        EXPECT_EQ(init(), c.result);
        EXPECT_EQ(describe(service.calls()), describe(c.calls));
        EXPECT_EQ(service.registeredAddresses().size(), c.registered);

        // Nothing was left behind: a later init succeeds.
        EXPECT_EQ(init(), 1);
    }
}

TEST_F(EntryPointTest, InitTwiceRegistersTheSameRelayTwice)
{
    EXPECT_EQ(init(), 1);
    EXPECT_EQ(init(), 1);
    const std::vector<std::intptr_t> addresses = service.registeredAddresses();
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0], addresses[1]);
    EXPECT_NE(addresses[0], 0);

    // The address is the relay: a frame through it reaches the host's callback.
    setFrameArrivedCallback(RecorderA::callback);
    service.deliverFrame(nullptr, 7, 7, 7, 7);
    EXPECT_EQ(RecorderA::count, 1u);
}

TEST_F(EntryPointTest, EachCallIsForwardedToItsOperation)
{
    // Also without a preceding init or startCapture: every call is forwarded,
    // each time it is made.
    std::vector<Forwarding> cases(std::begin(forwardingCalls), std::end(forwardingCalls));
    cases.push_back({"init", [] { init(); }, Op::setProcessFrameCallback});
    for (const Forwarding &c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        c.entryPoint();
        c.entryPoint();
        EXPECT_EQ(describe(operationsMade(service.calls())), describe({c.operation, c.operation}));
    }
}

TEST_F(EntryPointTest, NoFrameReachesTheHostBeforeInit)
{
    setFrameArrivedCallback(RecorderA::callback);
    service.setFrameRate(1000);
    startCapture();
    EXPECT_FALSE(RecorderA::waitFor(1, std::chrono::milliseconds(200)));
    EXPECT_EQ(describe(service.calls()), describe({Op::instance, Op::startCapture}));

    ASSERT_EQ(init(), 1); // capture is on already: frames flow from now on
    EXPECT_TRUE(RecorderA::waitFor(1));
    stopCapture();
}

TEST_F(EntryPointTest, ServiceFailuresInTheOtherCallsAreDropped)
{
    for (const Forwarding &c : forwardingCalls) {
        SCOPED_TRACE(c.name);
        service.reset();
        service.failNext(c.operation);
        c.entryPoint(); // returns, reporting nothing
        service.failNext(Op::instance);
        c.entryPoint();
        EXPECT_EQ(describe(service.calls()), describe({Op::instance, c.operation, Op::instance}));
    }
}
