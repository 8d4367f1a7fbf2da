// Frame formats, the same for both services: captured frames come in the
// default format until the control surface sets another; a frame's length,
// width * height * ceil(bits / 8), is computed without overflow, and a format
// whose length does not fit int32_t is refused with std::invalid_argument,
// the format before it staying in force.
#include "support/service_fixture.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::int32_t int32Max = std::numeric_limits<std::int32_t>::max();

struct FormatCase {
    std::int32_t width, height, bits;
    const char *what;
};

constexpr FormatCase refused[] = {
    {640, 480, int32Max, "bits INT32_MAX: bits + 7 overflows 32 bits"},
    {(1 << 28) + 1, 8, 8, "a length of 2^31 + 8"},
    {int32Max, 2, 8, "width INT32_MAX"},
    {46341, 46341, 8, "width * height just over INT32_MAX"},
    {0, 480, 24, "no width"},
};

constexpr FormatCase accepted[] = {
    {1 << 29, 2, 8, "a length of 2^30"},
    {1, 1, int32Max, "bits INT32_MAX in one pixel: 2^28 bytes"},
    {46340, 46340, 1, "width * height just under INT32_MAX"},
};

void expectRefused(ServiceControl &service, const FormatCase &format)
{
    SCOPED_TRACE(format.what);
    EXPECT_THROW(service.setFrameFormat(format.width, format.height, format.bits),
                 std::invalid_argument);
}

} // namespace

using FrameFormatTest = ServiceTest;

TEST_F(FrameFormatTest, CapturedFramesComeInTheDefaultFormat)
{
    ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 30));
    ASSERT_TRUE(RecorderA::waitFor(3));
    stopCapture();

    const Frame first = RecorderA::recorded().front();
    EXPECT_NE(first.data, nullptr);
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 480);
    EXPECT_EQ(first.bits, 24);
    EXPECT_EQ(first.length, 640 * 480 * 3);
}

TEST_F(FrameFormatTest, FormatsWhoseLengthDoesNotFitInt32AreRefused)
{
    for (const FormatCase &format : refused)
        expectRefused(service, format);
    for (const FormatCase &format : accepted) {
        SCOPED_TRACE(format.what);
        EXPECT_NO_THROW(service.setFrameFormat(format.width, format.height, format.bits));
    }
}

TEST_F(FrameFormatTest, ARefusedFormatLeavesTheOneBeforeInForce)
{
    service.setFrameFormat(16, 8, 12);
    for (const FormatCase &format : refused)
        expectRefused(service, format);

    ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 200));
    ASSERT_TRUE(RecorderA::waitFor(1));
    stopCapture();
    const Frame first = RecorderA::recorded().front();
    EXPECT_NE(first.data, nullptr);
    EXPECT_EQ(first.length, 16 * 8 * 2);
    EXPECT_EQ(first.width, 16);
    EXPECT_EQ(first.height, 8);
    EXPECT_EQ(first.bits, 12);
}
