// Replay of a recording the demo made itself (dunvarre-demo --raw FILE, run
// first by CTest): with raw=FILE in its format the host receives the
// recorded frames again, in order, byte for byte. The recording and its
// format come in DUNVARRE_TEST_RECORDING and DUNVARRE_TEST_RECORDING_FORMAT
// (width=..,height=..,bits=..).
#include "emulator_support.h"

#include <fstream>
#include <iterator>

using emulator::EmulatorTest;
using emulator::Host;
using emulator::Received;

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

} // namespace

using RecordingReplayTest = EmulatorTest;

TEST_F(RecordingReplayTest, TheDemosRecordingComesBackByteForByte)
{
    const std::string path = environment("DUNVARRE_TEST_RECORDING");
    const std::string format = environment("DUNVARRE_TEST_RECORDING_FORMAT");
    ASSERT_FALSE(path.empty() || format.empty()) << "run by CTest after the demo's recording";
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> recording{std::istreambuf_iterator<char>(in), {}};

    Host::keptBytes = 1000;
    start("raw=" + path + "," + format + ",rate=unpaced,loop=no");
    ASSERT_TRUE(Host::waitFor(1));
    const std::size_t length = static_cast<std::size_t>(Host::received().front().length);
    ASSERT_GT(length, 0u);
    const std::size_t count = recording.size() / length;
    ASSERT_GE(count, 3u) << "the recording is too short to show an order";
    ASSERT_EQ(count * length, recording.size());
    ASSERT_TRUE(Host::waitFor(count));
    expectNoFrameWithin(std::chrono::milliseconds(200), "past the recording's end, loop=no");
    stopCapture();

    const std::vector<Received> frames = Host::received();
    ASSERT_EQ(frames.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(std::equal(frames[i].bytes.begin(), frames[i].bytes.end(),
                               recording.begin() + static_cast<std::ptrdiff_t>(i * length)) &&
                    frames[i].bytes.size() == length)
            << "frame " << i;
    // The bars move: the frames are not all one.
    EXPECT_NE(frames.front().bytes, frames.back().bytes);
}
