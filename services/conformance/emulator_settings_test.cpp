// Bad settings: the service refuses to set up. init() returns 0 with one
// line on standard error naming the key or file, a host that starts capture
// all the same gets no frame and no thread, and good settings afterwards
// work. Each row is a test of its own, which CTest runs in a process of its
// own: a service never set up before, as at a host's first init().
#include "emulator_support.h"

#include "png_fixture.h"

#include <functional>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

using emulator::EmulatorTest;
using emulator::Host;
using namespace std::chrono_literals;

namespace {

// One refused setup. `settings` is a function so that a row's files are written when its test
// runs, not when the table is built at program start, where every row's fixtures would be made in
// each process.
struct BadRow {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char *name;
    std::function<std::string()> settings; // makes its fixtures, gives the settings
    const char *subjects;                  // what the line names: keys or ends of paths
};

// The closure keeps only the pointer, so `text` must outlive it; the rows pass string literals.
std::function<std::string()> inline_(const char *text)
{
    return [text] { return std::string(text); };
}

// A raw recording of `bytes` bytes, in its own fixture directory.
std::function<std::string()> rawOf(const char *name, std::size_t bytes, const char *format)
{
    return [=] {
        const auto path = emulator::scratch(name) / (std::string(name) + ".raw");
        emulator::writeFile(path, std::vector<char>(bytes, 'r'));
        return "raw=" + emulator::settingsPath(path) + "," + format;
    };
}

#if !defined(_WIN32)
// A FIFO named `file` in a fixture directory of its own, whose settings
// `settings` makes from its path: a reader that opens it waits for a writer
// for ever.
std::function<std::string()> fifoIn(const char *file, std::string (*settings)(const std::string &))
{
    return [=] {
        const auto path = emulator::scratch(std::string("fifo-") + file) / file;
        mkfifo(path.c_str(), 0600);
        return settings(emulator::settingsPath(path));
    };
}
#endif

// A folder of one good image and `image` named `file`.
std::function<std::string()> pngFolderWith(const char *file, emulator::PngImage image,
                                           const char *extra = "")
{
    return [=] {
        const auto dir = emulator::scratch(file);
        emulator::writePng(dir / "a-good.png",
                           emulator::pngImage(4, 3, emulator::pngColour::rgb, 8, 1));
        if (image.width > 0)
            emulator::writePng(dir / file, image);
        else
            emulator::writeFile(dir / file, {'n', 'o', 't', ' ', 'p', 'n', 'g'});
        return "png=" + emulator::settingsPath(dir) + extra;
    };
}

const BadRow badRows[] = {
    {"UnknownKey", inline_("frobnicate=1"), "frobnicate"},
    {"ItemWithoutValue", inline_("width=8,height"), "height"},
    {"KeyTwice", inline_("width=8,width=9"), "width"},
    {"WidthZero", inline_("width=0"), "width"},
    {"WidthNegative", inline_("width=-3"), "width"},
    {"WidthNotANumber", inline_("width=8x"), "width"},
    {"HeightBeyond32Bits", inline_("height=99999999999"), "height"},
    {"LengthBeyond32Bits", inline_("width=65536,height=65536"), "width|height|bits"},
    {"BitsNotAFormat", inline_("bits=12"), "bits"},
    {"RateZero", inline_("rate=0"), "rate"},
    {"RateTooHigh", inline_("rate=10001"), "rate"},
    {"RateNotANumber", inline_("rate=fast"), "rate"},
    {"RateExponent", inline_("rate=1e3"), "rate"},
    {"RateNegative", inline_("rate=-5"), "rate"},
    {"RatePointFirst", inline_("rate=.5"), "rate"},
    {"RatePointLast", inline_("rate=5."), "rate"},
    {"PatternUnknown", inline_("pattern=plaid"), "pattern"},
    {"ColorWithoutSolid", inline_("color=808080"), "color"},
    {"ColorNotHex", inline_("pattern=solid,color=12345g"), "color"},
    {"ColorShort", inline_("pattern=solid,color=12345"), "color"},
    {"ColorWithPrefix", inline_("pattern=solid,color=0x1234"), "color"},
    {"PatternAndRaw", inline_("pattern=counter,raw=x.raw"), "pattern|raw"},
    {"CounterShorterThan4Bytes", inline_("pattern=counter,width=1,height=3,bits=8"),
     "pattern|width|height|bits"},
    {"LoopNotYesOrNo", inline_("loop=maybe"), "loop"},
    {"LoopWithoutReplay", inline_("loop=no"), "loop"},
    {"FailUnknownOperation", inline_("fail=explode"), "fail"},
    {"FailOnceTrailingPlus", inline_("fail-once=instance+"), "fail-once"},
    {"FailEmpty", inline_("fail="), "fail"},
    {"DropEveryOne", inline_("drop-every=1"), "drop-every"},
    {"StallMsAlone", inline_("stall-ms=10"), "stall-ms|stall-every"},
    {"StallEveryAlone", inline_("stall-every=3"), "stall-ms|stall-every"},
    {"StallMsZero", inline_("stall-ms=0,stall-every=2"), "stall-ms"},
    {"BurstOne", inline_("burst=1"), "burst"},
    {"ResizeEveryZero", inline_("resize-every=0"), "resize-every"},
    {"StopAfterZero", inline_("stop-after=0"), "stop-after"},
    {"SettingsFileMissing", inline_("emulator-fixtures/none/missing.conf"), "missing.conf"},
    {"SettingsFileWithABadKey",
     [] {
         const auto path = emulator::scratch("bad-conf") / "bad.conf";
         emulator::writeFile(path, {'w', 'i', 'd', 't', 'h', '=', 'x', '\n'});
         return emulator::settingsPath(path);
     },
     "width"},
    {"RawMissing", inline_("raw=emulator-fixtures/none/missing.raw"), "missing.raw"},
    {"RawShorterThanOneFrame", rawOf("short", 8 * 4 * 3 - 1, "width=8,height=4,bits=24"),
     "short.raw"},
    {"RawNotWholeFrames", rawOf("uneven", 8 * 4 * 3 * 2 + 5, "width=8,height=4,bits=24"),
     "uneven.raw"},
    {"RawWrongBits", rawOf("wrongbits", 8 * 4 * 3 * 3, "width=8,height=4,bits=32"),
     "wrongbits.raw"},
    {"RawWithResize", rawOf("resized", 8 * 4, "width=8,height=4,bits=8,resize-every=2"),
     "resize-every|raw"},
    {"RawWithoutAPath", inline_("raw="), "raw"},
    {"PngFolderMissing", inline_("png=emulator-fixtures/none/nothere"), "nothere"},
    {"PngFolderWithoutImages",
     [] {
         const auto dir = emulator::scratch("no-images");
         emulator::writeFile(dir / "readme.txt", {'x'});
         return "png=" + emulator::settingsPath(dir);
     },
     "no-images"},
#if !defined(_WIN32)
    {"SettingsFileAFifo", fifoIn("emulator.conf", [](const std::string &path) { return path; }),
     "emulator.conf"},
    {"RawAFifo",
     fifoIn("recording.raw",
            [](const std::string &path) { return "raw=" + path + ",width=8,height=4,bits=8"; }),
     "recording.raw"},
    {"PngAFifo",
     fifoIn("image.png",
            [](const std::string &path) {
                return "png=" + std::filesystem::path(path).parent_path().generic_string();
            }),
     "image.png"},
#endif
    {"PngNotAPng", pngFolderWith("broken.png", {}), "broken.png"},
    {"PngPalette",
     pngFolderWith("palette.png", emulator::pngImage(4, 4, emulator::pngColour::palette, 8, 2)),
     "palette.png"},
    {"PngGreyAlpha",
     pngFolderWith("greyalpha.png", emulator::pngImage(4, 4, emulator::pngColour::greyAlpha, 8, 3)),
     "greyalpha.png"},
    {"PngRgb16",
     pngFolderWith("rgb16.png", emulator::pngImage(4, 4, emulator::pngColour::rgb, 16, 4)),
     "rgb16.png"},
    {"PngInterlaced",
     pngFolderWith("interlaced.png",
                   [] {
                       auto image = emulator::pngImage(9, 9, emulator::pngColour::rgb, 8, 5);
                       image.interlaced = true;
                       return image;
                   }()),
     "interlaced.png"},
    {"PngWithWidth",
     pngFolderWith("second.png", emulator::pngImage(2, 2, emulator::pngColour::grey, 8, 6),
                   ",width=4"),
     "width|png"},
};

// A row by its name, in test names and messages.
void PrintTo(const BadRow &row, std::ostream *out)
{
    *out << row.name;
}

// Takes the clean service and unset variable from EmulatorTest and the row from the parameter
// interface. The test does not use start(), which asserts that init() succeeds.
class BadSettingsTest : public EmulatorTest, public testing::WithParamInterface<BadRow> {};

} // namespace

// Three stages in one process: init() refuses, a capture started regardless stays silent, and good
// settings then work. The order matters, since the last stage shows that the refusal left nothing
// behind.
TEST_P(BadSettingsTest, RefuseToSetUpAndLeaveTheProcessClean)
{
    const BadRow &row = GetParam();
    // Calling row.settings() writes the fixtures, so it has to come before init() reads them.
    emulator::setSettings(row.settings());
    setFrameArrivedCallback(Host::callback);

    // Only init() runs inside this capture, so the one-line check sees its output and nothing
    // else. GoogleTest allows one stderr capture at a time; each is closed before the next opens.
    testing::internal::CaptureStderr();
    const int initialised = init();
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(initialised, 0);
    emulator::expectOneLineNaming(message, row.subjects);

    // A host that starts capture all the same: no frame, no thread.
    const auto threads = emulator::threadCount();
    // Captured only to keep the output out of the test log; the text is dropped, as this stage
    // makes no demand on it.
    testing::internal::CaptureStderr();
    startCapture();
    testing::internal::GetCapturedStderr();
    expectNoFrameWithin(200ms, "capture started from bad settings");
    // The baseline was taken after the failed init(), so this covers startCapture() alone. It is
    // compared after the 200 ms wait, with capture still not stopped. Where threads cannot be
    // counted, both sides are nullopt and compare equal.
    EXPECT_EQ(emulator::threadCount(), threads);

    // Good settings then set up as usual.
    emulator::setSettings("width=8,height=4,bits=8,rate=200");
    // An assertion, not an expectation: without a working setup the wait below would only run into
    // its ten-second timeout.
    ASSERT_EQ(init(), 1);
    startCapture();
    // Also guards front() below, which must not be called on an empty vector.
    ASSERT_TRUE(Host::waitFor(2));
    stopCapture();
    // A copy, because received() returns a temporary vector and a reference into it would dangle.
    // Host was not cleared since the refusal, so a stray frame from the bad settings would turn up
    // here as the first.
    const emulator::Received first = Host::received().front();
    // 8 x 4 at 8 bits differs from the default 640 x 480 at 24, so a service that ignored the new
    // settings would fail here.
    EXPECT_EQ(first.width, 8);
    EXPECT_EQ(first.height, 4);
    EXPECT_EQ(first.bits, 8);
}

INSTANTIATE_TEST_SUITE_P(Row, BadSettingsTest, testing::ValuesIn(badRows),
                         [](const testing::TestParamInfo<BadRow> &row) {
                             // Without this the tests would be numbered, and the numbers would
                             // shift whenever a row is inserted. With it a test reads
                             // Row/BadSettingsTest.RefuseToSetUpAndLeaveTheProcessClean/WidthZero.
                             return std::string(row.param.name);
                         });
