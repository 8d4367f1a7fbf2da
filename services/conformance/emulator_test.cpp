// The emulator's settings, as a host sees them through the library: the
// format and pattern of the frames, their rate, the faults it asked for, and
// the settings read again at each start of capture.
#include "emulator_support.h"

#include <algorithm>
#include <cstddef>
#include <string>

using emulator::EmulatorTest;
using emulator::Host;
using emulator::Received;
using namespace std::chrono_literals;

namespace {

// A byte at a documented place of a frame.
struct Byte {
    std::size_t offset;
    unsigned value;
};

struct FormatRow {
    const char *settings;
    std::int32_t width, height, bits;
    // The first frame whole, as the pattern defines it; or, for the moving
    // bars, bytes at a few places of the first frame.
    std::vector<char> (*whole)();
    std::vector<Byte> bytes;
};

std::size_t at(std::size_t width, std::size_t x, std::size_t y, int bits)
{
    return (y * width + x) * emulator::bytesPerPixel(bits);
}

const FormatRow formatRows[] = {
    // No variable: today's 640x480 RGB bars; row 0 is a ruled black line,
    // row 2 the first bar (235,235,235), column 80 the second (235,235,16).
    {"",
     640,
     480,
     24,
     nullptr,
     {{at(640, 0, 0, 24), 0}, {at(640, 0, 2, 24), 235}, {at(640, 80, 2, 24) + 2, 16}}},
    {"bits=8,width=1280,height=720,rate=60",
     1280,
     720,
     8,
     nullptr,
     {{at(1280, 0, 0, 8), 0}, {at(1280, 0, 2, 8), 235}, {at(1280, 160, 2, 8), 210}}},
    {"bits=16,width=64,height=48",
     64,
     48,
     16,
     nullptr,
     {{at(64, 8, 2, 16), 210}, {at(64, 8, 2, 16) + 1, 210}, {at(64, 0, 0, 16) + 1, 0}}},
    {"bits=32,width=16,height=24",
     16,
     24,
     32,
     nullptr,
     {{at(16, 2, 2, 32), 235}, {at(16, 2, 2, 32) + 2, 16}, {at(16, 2, 2, 32) + 3, 255}}},
    {"width=1,height=1,bits=24,pattern=gradient",
     1,
     1,
     24,
     [] { return emulator::gradientFrame(1, 1, 24); },
     {{2, 255}}},
    {"pattern=gradient,width=33,height=7,bits=24",
     33,
     7,
     24,
     [] { return emulator::gradientFrame(33, 7, 24); },
     {}},
    {"pattern=gradient,width=33,height=7,bits=32",
     33,
     7,
     32,
     [] { return emulator::gradientFrame(33, 7, 32); },
     {}},
    {"pattern=gradient,width=300,height=2,bits=16",
     300,
     2,
     16,
     [] { return emulator::gradientFrame(300, 2, 16); },
     {{at(300, 299, 0, 16) + 1, 255}}},
    {"pattern=gradient,width=17,height=3,bits=8",
     17,
     3,
     8,
     [] { return emulator::gradientFrame(17, 3, 8); },
     {}},
    {"pattern=solid",
     640,
     480,
     24,
     [] {
         return emulator::solidFrame(640, 480, 24, {128, 128, 128});
     },
     {}},
    {"pattern=solid,color=1A2b3c,width=5,height=3,bits=32",
     5,
     3,
     32,
     [] {
         return emulator::solidFrame(5, 3, 32, {0x1a, 0x2b, 0x3c});
     },
     {}},
    {"pattern=solid,color=ff0000,width=4,height=2,bits=8",
     4,
     2,
     8,
     [] {
         return emulator::solidFrame(4, 2, 8, {255, 0, 0});
     },
     {{0, 76}}},
    {"pattern=solid,color=00ff00,width=4,height=2,bits=16",
     4,
     2,
     16,
     [] {
         return emulator::solidFrame(4, 2, 16, {0, 255, 0});
     },
     {{0, 149}, {1, 149}}},
    // The counter's first frame: 0, drawn at scale height/15.
    {"pattern=counter",
     640,
     480,
     24,
     [] { return emulator::counterFrame(640, 480, 24, 0); },
     {{at(640, 32, 32, 24), 0}, {at(640, 64, 64, 24), 255}}},
    {"pattern=counter,width=10,height=6,bits=8",
     10,
     6,
     8,
     [] { return emulator::counterFrame(10, 6, 8, 0); },
     {}},
    {"pattern=counter,width=2,height=1,bits=16",
     2,
     1,
     16,
     [] { return emulator::counterFrame(2, 1, 16, 0); },
     {}},
    {"pattern=counter,width=40,height=30,bits=32",
     40,
     30,
     32,
     [] { return emulator::counterFrame(40, 30, 32, 0); },
     {{at(40, 2, 2, 32) + 3, 255}}},
    // A frame narrower than the digits at height/15: scaled to fit the width.
    {"pattern=counter,width=100,height=1000,bits=8",
     100,
     1000,
     8,
     [] { return emulator::counterFrame(100, 1000, 8, 0); },
     {{at(100, 25, 25, 8), 0}, {at(100, 10, 10, 8), 255}}},
    // The text form: blanks around keys and values, empty items, newlines
    // and comment lines.
    {"  pattern = counter ,,\n# a comment, with commas = and signs\n width=16 \n\nheight=16,bits=8",
     16,
     16,
     8,
     [] { return emulator::counterFrame(16, 16, 8, 0); },
     {}},
};

} // namespace

TEST_F(EmulatorTest, SettingsGiveTheFormatAndPattern)
{
    for (const FormatRow &row : formatRows) {
        SCOPED_TRACE(row.settings);
        freshStart();
        Host::clear();
        const std::vector<Received> frames = capture(row.settings, 2);
        ASSERT_FALSE(frames.empty());
        const Received &first = frames.front();
        EXPECT_EQ(first.width, row.width);
        EXPECT_EQ(first.height, row.height);
        EXPECT_EQ(first.bits, row.bits);
        ASSERT_EQ(first.length, row.width * row.height * static_cast<std::int32_t>(row.bits / 8));
        if (row.whole) {
            EXPECT_TRUE(first.bytes == row.whole())
                << "the first frame differs from its definition";
        }
        for (const Byte &expected : row.bytes)
            EXPECT_EQ(static_cast<unsigned char>(first.bytes.at(expected.offset)), expected.value)
                << "at byte " << expected.offset;
    }
}

// The counter in every frame, drawn as defined and counting from 0 at each
// start of capture, unpaced (small frames, many of them).
TEST_F(EmulatorTest, TheCounterNumbersEveryFrame)
{
    Host::keptBytes = 120;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Host::clear();
        const std::vector<Received> frames =
            capture("pattern=counter,rate=unpaced,width=48,height=20,bits=24", 120);
        ASSERT_EQ(frames.size(), 120u);
        for (std::uint32_t n = 0; n < frames.size(); ++n) {
            ASSERT_EQ(frames[n].head, n) << "frame " << n;
            ASSERT_TRUE(frames[n].bytes == emulator::counterFrame(48, 20, 24, n)) << "frame " << n;
        }
    }
}

namespace {

// The median of `values` (0 for none).
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The gaps between the arrivals of `frames`, before frame `from` on (every
// `step`th gap).
std::vector<double> gaps(const std::vector<Received> &frames, std::size_t from = 1,
                         std::size_t step = 1, std::size_t span = 1)
{
    std::vector<double> found;
    for (std::size_t i = from; i < frames.size(); i += step)
        found.push_back(frames[i].seconds - frames[i - span].seconds);
    return found;
}

// Frames per second from the arrival times of `frames`: `span` frames over
// the median time that many take. A late wake-up on a busy machine, and the
// catching up after it, move two spans and leave the median where it is,
// where the mean over a second would move by the whole delay. Frames due
// faster than the system's timer ticks (a millisecond or more on Windows)
// come in bursts that catch up, with gaps of almost nothing between them:
// only a span of several ticks shows their rate.
double measuredRate(const std::vector<Received> &frames, std::size_t span = 1)
{
    const double gap = median(gaps(frames, span, span, span));
    return gap > 0 ? static_cast<double>(span) / gap : 0;
}

// Spans of about 20 ms at `rate`, and never less than one frame.
std::size_t spanAt(double rate)
{
    return std::max<std::size_t>(1, static_cast<std::size_t>(rate / 50));
}

} // namespace

// The rate, as a ratio of the one set: paced rates within a third, and
// unpaced well above the default 30.
TEST_F(EmulatorTest, FramesComeAtTheSetRate)
{
    struct RateRow {
        const char *settings;
        double rate;
        std::size_t frames;
    };
    const RateRow rows[] = {
        {"width=32,height=32,rate=40", 40, 40},
        {"width=32,height=32,rate=12.5", 12.5, 16},
        {"width=32,height=32", 30, 30},
        // Periods shorter than a millisecond: waits that are not rounded
        // to whole milliseconds, and that catch up after a late wake-up.
        {"width=32,height=32,rate=5000", 5000, 5000},
    };
    for (const RateRow &row : rows) {
        SCOPED_TRACE(row.settings);
        Host::clear();
        const double ratio =
            measuredRate(capture(row.settings, row.frames), spanAt(row.rate)) / row.rate;
        EXPECT_GT(ratio, 0.67);
        EXPECT_LT(ratio, 1.33);
    }
    Host::clear();
    Host::keptBytes = 0;
    EXPECT_GT(measuredRate(capture("width=32,height=32,rate=unpaced", 3000)), 10 * 30.0);
}

// Each fault, by the frame counter or by what the host's calls do.
TEST_F(EmulatorTest, DropEveryNthFrameLeavesAGapInTheCounter)
{
    Host::keptBytes = 0;
    const std::vector<Received> frames =
        capture("pattern=counter,rate=unpaced,width=8,height=4,bits=8,drop-every=3", 40);
    ASSERT_EQ(frames.size(), 40u);
    std::uint32_t expected = 0;
    for (const Received &frame : frames) {
        if ((expected + 1) % 3 == 0)
            ++expected; // frame 2, 5, 8, ... is not delivered
        EXPECT_EQ(frame.head, expected);
        ++expected;
    }
}

TEST_F(EmulatorTest, AStallBeforeEveryNthFrame)
{
    Host::keptBytes = 0;
    const std::vector<Received> frames = capture(
        "pattern=counter,rate=unpaced,width=8,height=4,bits=8,stall-ms=250,stall-every=4", 9);
    ASSERT_EQ(frames.size(), 9u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].head, i);
        if ((i + 1) % 4 == 0) { // frames 3 and 7 wait first
            EXPECT_GE(frames[i].seconds - frames[i - 1].seconds, 0.9 * 0.25) << "frame " << i;
        }
    }
}

TEST_F(EmulatorTest, BurstsOfKFramesKeepTheAverageRate)
{
    Host::keptBytes = 0;
    const std::vector<Received> frames =
        capture("pattern=counter,width=8,height=4,bits=8,rate=20,burst=4", 24);
    ASSERT_EQ(frames.size(), 24u);
    // Within a group back to back, between groups a pause of about four
    // periods (200 ms): the gaps before frames 4, 8, ... are the long ones.
    // Medians, as a busy machine's late wake-ups move single gaps.
    std::vector<double> inGroups;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (i % 4 != 0)
            inGroups.push_back(frames[i].seconds - frames[i - 1].seconds);
    const double betweenGroups = median(gaps(frames, 4, 4)), inGroup = median(inGroups);
    EXPECT_GT(betweenGroups, 0.1);
    EXPECT_LT(inGroup, 0.025);
    // Four frames a group, a group every four periods: the set rate on average.
    const double ratio = 4 / (betweenGroups + 3 * inGroup) / 20.0;
    EXPECT_GT(ratio, 0.67);
    EXPECT_LT(ratio, 1.33);
}

TEST_F(EmulatorTest, TheGeometryChangesEveryNFrames)
{
    Host::keptBytes = 12;
    const std::vector<Received> frames =
        capture("pattern=counter,rate=unpaced,width=64,height=30,bits=24,resize-every=3", 12);
    ASSERT_EQ(frames.size(), 12u);
    for (std::uint32_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(n);
        const bool half = n / 3 % 2 == 1;
        const int width = half ? 32 : 64, height = half ? 15 : 30;
        EXPECT_EQ(frames[n].width, width);
        EXPECT_EQ(frames[n].height, height);
        EXPECT_EQ(frames[n].length, width * height * 3);
        EXPECT_TRUE(frames[n].bytes == emulator::counterFrame(width, height, 24, n));
    }
}

TEST_F(EmulatorTest, DeliveryStopsAfterNFramesUntilTheNextStart)
{
    Host::keptBytes = 0;
    const std::vector<Received> frames =
        twoRunsEndingAfter("pattern=counter,rate=unpaced,width=8,height=4,bits=8,stop-after=5", 5);
    ASSERT_EQ(frames.size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(frames[i].head, i % 5);
}

// A device that goes away after N frames and comes back M ms later, over
// and over, its frame numbers going on.
TEST_F(EmulatorTest, ADeviceThatComesBackDeliversAgainAfterItsPause)
{
    Host::keptBytes = 0;
    const std::vector<Received> frames = capture(
        "pattern=counter,rate=unpaced,width=8,height=4,bits=8,stop-after=3,resume-after-ms=300", 7);
    ASSERT_EQ(frames.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(frames[i].head, i);
    // A pause is never shorter than asked (a busy machine only lengthens it).
    EXPECT_GE(frames[3].seconds - frames[2].seconds, 0.3);
    EXPECT_GE(frames[6].seconds - frames[5].seconds, 0.3);
}

// Broken frames on purpose, every Nth: a length shorter than the geometry,
// no data, or every size 0; the frames between are whole.
TEST_F(EmulatorTest, BrokenFramesComeEveryNth)
{
    struct BrokenRow {
        const char *kind;
        std::int32_t length, width, height; // of a broken frame
        bool data;
    };
    const BrokenRow rows[] = {
        {"short", 16, 8, 4, true},
        {"null", 32, 8, 4, false},
        {"empty", 0, 0, 0, true},
    };
    for (const BrokenRow &row : rows) {
        SCOPED_TRACE(row.kind);
        freshStart();
        Host::clear();
        const std::vector<Received> frames = capture(
            std::string("pattern=counter,rate=unpaced,width=8,height=4,bits=8,broken-every=3,"
                        "broken=") +
                row.kind,
            6);
        ASSERT_EQ(frames.size(), 6u);
        for (std::size_t n = 0; n < frames.size(); ++n) {
            const bool broken = (n + 1) % 3 == 0;
            EXPECT_EQ(frames[n].length, broken ? row.length : 32) << "frame " << n;
            EXPECT_EQ(frames[n].width, broken ? row.width : 8) << "frame " << n;
            EXPECT_EQ(frames[n].height, broken ? row.height : 4) << "frame " << n;
            EXPECT_EQ(frames[n].data, !broken || row.data) << "frame " << n;
        }
    }
}

// Random drops of one numbered run: each start of capture drops the same frames.
TEST_F(EmulatorTest, RandomDropsReplayWithTheirRunNumber)
{
    Host::keptBytes = 0;
    std::vector<std::uint32_t> runs[2];
    for (std::vector<std::uint32_t> &run : runs) {
        freshStart();
        Host::clear();
        for (const Received &frame : capture("pattern=counter,rate=unpaced,width=8,height=4,bits=8,"
                                             "drop-chance=0.3,random-run=5",
                                             40))
            run.push_back(frame.head);
    }
    ASSERT_EQ(runs[0].size(), 40u);
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_GT(runs[0].back(), 40u) << "no frame was dropped";
}

TEST_F(EmulatorTest, OperationsFailOnRequest)
{
    struct FailRow {
        const char *settings;
        int init;             // what init() returns
        bool framesAtStart;   // frames after the first startCapture()
        bool framesAfterStop; // frames go on after stopCapture() and shutdown()
    };
    const FailRow rows[] = {
        {"fail=instance", 0, false, false},
        {"fail=setProcessFrameCallback", 0, false, false},
        {"fail=startCapture", 1, false, false},
        {"fail=stopCapture+shutdown", 1, true, true},
        {"fail-once=startCapture", 1, false, false},
    };
    for (const FailRow &row : rows) {
        SCOPED_TRACE(row.settings);
        freshStart();
        Host::clear();
        emulator::setSettings(std::string("width=8,height=4,bits=8,rate=200,") + row.settings);
        setFrameArrivedCallback(Host::callback);
        EXPECT_EQ(init(), row.init);
        startCapture();
        if (row.framesAtStart) {
            EXPECT_TRUE(Host::waitFor(3));
        } else {
            expectNoFrameWithin(200ms, "capture started");
        }
        stopCapture();
        shutdown();
        if (row.framesAfterStop) {
            const std::size_t before = Host::count();
            EXPECT_TRUE(Host::waitFor(before + 3)) << "capture stopped";
        }
    }
}

// Once: the first call fails, the next ones work (the same settings read
// again do not arm it again).
TEST_F(EmulatorTest, FailOnceFailsTheFirstCallOnly)
{
    emulator::setSettings("width=8,height=4,bits=8,rate=200,fail-once=instance+startCapture");
    setFrameArrivedCallback(Host::callback);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(init(), 1);
    startCapture();
    expectNoFrameWithin(200ms, "the first startCapture()");
    startCapture();
    EXPECT_TRUE(Host::waitFor(3));
    stopCapture();
    startCapture(); // read again at each start: the same settings, not armed again
    EXPECT_TRUE(Host::waitFor(Host::count() + 3));
    stopCapture();
}

// Settings changed between runs take effect at the next startCapture(); bad
// ones there leave capture off and the settings before in force, none of the
// bad text taken.
TEST_F(EmulatorTest, SettingsAreReadAgainAtEachStart)
{
    start("width=32,height=16,bits=8,rate=200");
    ASSERT_TRUE(Host::waitFor(1));
    stopCapture();

    Host::clear();
    emulator::setSettings("width=48,height=24,bits=32,rate=200");
    startCapture();
    ASSERT_TRUE(Host::waitFor(1));
    stopCapture();
    EXPECT_EQ(Host::received().front().width, 48);
    EXPECT_EQ(Host::received().front().bits, 32);

    Host::clear();
    emulator::setSettings("width=64,height=64,bits=16,rate=200,pattern=unknown");
    testing::internal::CaptureStderr();
    startCapture();
    const std::string message = testing::internal::GetCapturedStderr();
    expectNoFrameWithin(200ms, "bad settings at startCapture()");
    emulator::expectOneLineNaming(message, "pattern");

    emulator::setSettings("rate=200");
    startCapture();
    ASSERT_TRUE(Host::waitFor(1));
    stopCapture();
    EXPECT_EQ(Host::received().front().width, 640) << "a setting of the bad text took effect";
    EXPECT_EQ(Host::received().front().bits, 24);
}

// The tests' control surface beside the settings: its format and rate stand
// in for the keys that are not given.
TEST_F(EmulatorTest, ControlValuesStandInForKeysNotGiven)
{
    service.setFrameFormat(16, 8, 8);
    service.setFrameRate(0);
    Host::keptBytes = 0;
    const std::vector<Received> frames = capture("bits=32,pattern=counter", 200);
    ASSERT_EQ(frames.size(), 200u);
    EXPECT_EQ(frames.back().width, 16);
    EXPECT_EQ(frames.back().height, 8);
    EXPECT_EQ(frames.back().bits, 32);
    EXPECT_EQ(frames.back().head, 199u) << "unpaced, every frame";
}
