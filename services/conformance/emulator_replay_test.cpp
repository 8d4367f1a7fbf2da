// Replay: a raw recording and a folder of PNG images, delivered in order,
// byte for byte, looped or once; and the settings given as a file.
#include "emulator_support.h"

#include "png_fixture.h"

using emulator::EmulatorTest;
using emulator::Host;
using emulator::Received;
using namespace std::chrono_literals;

namespace {

// Three frames of 4x2 RGB, each byte its own.
std::vector<char> threeFrames()
{
    // 72 bytes, 24 to a frame (4 x 2 pixels of 3 bytes). The tests below repeat this layout in
    // their settings and in the 24 they pass to frameOf(), so these numbers change together.
    std::vector<char> bytes(3 * 4 * 2 * 3);
    // Values wrap past 255 (i = 51 gives 256, stored as 0) yet stay distinct, because 5 is odd and
    // there are fewer than 256 bytes. The frames begin with 1, 121 and 241, so a shifted or
    // swapped frame cannot compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 5 + 1);
    return bytes;
}

std::vector<char> frameOf(const std::vector<char> &recording, std::size_t index, std::size_t length)
{
    // `length` is in bytes: index 2 of length 24 covers bytes 48 to 71. The caller keeps (index +
    // 1) * length within the recording.
    const auto from = recording.begin() + static_cast<std::ptrdiff_t>(index * length);
    return {from, from + static_cast<std::ptrdiff_t>(length)};
}

} // namespace

using ReplayTest = EmulatorTest;

TEST_F(ReplayTest, ARawRecordingOnceThenAgainAtTheNextStart)
{
    const auto path = emulator::scratch("raw-once") / "three.raw";
    const std::vector<char> recording = threeFrames();
    emulator::writeFile(path, recording);
    // Host is not cleared between the two runs, so its count goes to 3 and then to 6. The quiet
    // spell after each run catches a recording that wraps despite loop=no.
    const std::vector<Received> frames = twoRunsEndingAfter(
        "raw=" + emulator::settingsPath(path) + ",width=4,height=2,bits=24,rate=unpaced,loop=no",
        3);
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 4);
        EXPECT_EQ(frames[i].height, 2);
        EXPECT_EQ(frames[i].bits, 24);
        // i % 3 makes the second run begin at recorded frame 0 again: received frame 3 must equal
        // frame 0, not carry on from the end.
        EXPECT_TRUE(frames[i].bytes == frameOf(recording, i % 3, 24)) << "frame " << i;
    }
}

// Looped (the default), from a settings file: lines, blanks and a comment.
TEST_F(ReplayTest, ARawRecordingLoopsFromASettingsFile)
{
    const auto dir = emulator::scratch("raw-loop");
    const std::vector<char> recording = threeFrames();
    emulator::writeFile(dir / "three.raw", recording);
    // The recording named from the file's own folder, as users write it.
    const std::string text =
        "# three frames of 4x2\nraw = three.raw\n  width = 4\nheight=2\r\nbits=24\nrate=unpaced\n";
    emulator::writeFile(dir / "emulator.conf", {text.begin(), text.end()});
    const std::vector<Received> frames = capture(emulator::settingsPath(dir / "emulator.conf"), 10);
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i].bytes == frameOf(recording, i % 3, 24)) << "frame " << i;
}

TEST_F(ReplayTest, DropEveryAndStopAfterCountReplayedFramesToo)
{
    const auto path = emulator::scratch("raw-drop") / "three.raw";
    const std::vector<char> recording = threeFrames();
    emulator::writeFile(path, recording);
    start("raw=" + emulator::settingsPath(path) +
          ",width=4,height=2,bits=24,rate=unpaced,drop-every=2,stop-after=4");
    ASSERT_TRUE(Host::waitFor(4));
    expectNoFrameWithin(200ms, "after stop-after=4");
    stopCapture();
    const std::vector<Received> frames = Host::received();
    ASSERT_EQ(frames.size(), 4u);
    const std::size_t expected[] = {0, 2, 1, 0}; // frames 0, 2, 4, 6 of the loop 0 1 2 0 1 2 0
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(frames[i].bytes == frameOf(recording, expected[i], 24)) << "frame " << i;
}

// Images of different sizes and kinds, in bytewise order of their names
// ("B" before "a"), files of other names ignored; each frame has its image's
// own format.
TEST_F(ReplayTest, AFolderOfPngImagesInNameOrder)
{
    const auto dir = emulator::scratch("png-folder");
    const std::pair<const char *, emulator::PngImage> images[] = {
        {"B-rgb.png", emulator::pngImage(5, 3, emulator::pngColour::rgb, 8, 10)},
        {"a-grey.png", emulator::pngImage(7, 2, emulator::pngColour::grey, 8, 20)},
        {"b-grey16.png", emulator::pngImage(3, 4, emulator::pngColour::grey, 16, 30)},
        {"c-rgba.png", emulator::pngImage(2, 2, emulator::pngColour::rgba, 8, 40)},
        {"d-large.png", emulator::pngImage(301, 77, emulator::pngColour::rgb, 8, 50)},
    };
    const int bits[] = {24, 8, 16, 32, 24};
    // Written out of order, so that the order comes from the names.
    for (int i = 4; i >= 0; --i)
        emulator::writePng(dir / images[i].first, images[i].second);
    emulator::writeFile(dir / "notes.txt", {'x'});
    emulator::writeFile(dir / "0-not-an-image.PNG.txt", {'x'});

    for (const char *loop : {"no", "yes"}) {
        SCOPED_TRACE(loop);
        freshStart();
        Host::clear();
        start("png=" + emulator::settingsPath(dir) + ",rate=unpaced,loop=" + loop);
        ASSERT_TRUE(Host::waitFor(5));
        if (std::string(loop) == "no") {
            expectNoFrameWithin(300ms, "after the last image, loop=no");
        } else {
            ASSERT_TRUE(Host::waitFor(12));
        }
        stopCapture();
        std::vector<Received> frames = Host::received();
        ASSERT_EQ(frames.size() >= 12, std::string(loop) == "yes");
        frames.resize(std::min<std::size_t>(frames.size(), 12));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const emulator::PngImage &image = images[i % 5].second;
            EXPECT_EQ(frames[i].width, image.width);
            EXPECT_EQ(frames[i].height, image.height);
            EXPECT_EQ(frames[i].bits, bits[i % 5]);
            EXPECT_TRUE(frames[i].bytes == emulator::framePixels(image));
        }
    }
}
