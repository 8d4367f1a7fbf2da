// The emulator's verdict on settings texts, message for message, in one
// process: the settings grammar both stand-ins run (services/emulator), fed
// each text as OSKELIN_EMULATOR gives it. A good text resolves; a bad one
// throws the one line a stand-in writes on standard error, compared whole.
// (emulator_settings_test.cpp holds the stand-ins to refusing the set-up.)
// Also the capture plan's period at the slowest rates the settings take.
#include "capture_plan.h"
#include "emulator_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using vantel::emulator::resolve;
using vantel::emulator::SettingsError;

// A folder of this test's own under the working directory, emptied first.
fs::path scratch(const std::string &name)
{
    const fs::path dir = fs::path("emulator-verdicts") / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The message for the inline settings `text`; "" when it resolves.
std::string verdict(const std::string &text)
{
    try {
        resolve(text, vantel::control::FrameFormat{}, vantel::emulator::defaultFrameRate);
        return "";
    } catch (const SettingsError &error) {
        return error.what();
    }
}

struct Row {
    const char *name;
    std::function<std::string()> settings; // makes its fixtures, gives the text
    std::string message;                   // after "oskelin emulator: "; "" accepted
};

std::function<std::string()> text(const char *settings)
{
    return [settings] { return std::string(settings); };
}

const std::string operations =
    " is not an operation (instance, setProcessFrameCallback, startCapture, stopCapture, "
    "shutdown, joined by +)";

const Row rows[] = {
    {"UnknownKey", text("frobnicate=1"), "frobnicate: unknown key"},
    {"ItemWithoutValue", text("width=8,height"), "height: not key=value"},
    {"NoKey", text("=5"), "=5: no key before '='"},
    {"KeyTwice", text("width=8,width=9"), "width: given twice"},
    {"WidthZero", text("width=0"), "width: 0 is out of range (1 to 2147483647)"},
    {"WidthNegative", text("width=-3"), "width: '-3' is not a whole number"},
    {"WidthNotANumber", text("width=8x"), "width: '8x' is not a whole number"},
    {"NoBreakSpaceBeforeValue",
     text("width=\xc2\xa0"
          "8"),
     "width: '\xc2\xa0"
     "8' is not a whole number"},
    {"VerticalTabBeforeValue", text("width=\v8"), "width: '?8' is not a whole number"},
    {"EscapeCodesReplaced", text("width=\x1b[31m"), "width: '?[31m' is not a whole number"},
    {"HeightBeyond32Bits", text("height=99999999999"),
     "height: 99999999999 is out of range (1 to 2147483647)"},
    {"LengthBeyond32Bits", text("width=65536,height=65536"),
     "width: 65536x65536 pixels of 24 bits do not fit a 32-bit frame length"},
    {"BitsNotAFormat", text("bits=12"), "bits: '12' is not 8, 16, 24 or 32"},
    {"BitsWithALeadingZero", text("bits=08"), "bits: '08' is not 8, 16, 24 or 32"},
    {"RateZero", text("rate=0"), "rate: 0 is out of range (above 0, at most 10000)"},
    {"RateTooHigh", text("rate=10001"), "rate: 10001 is out of range (above 0, at most 10000)"},
    {"RateNotANumber", text("rate=fast"),
     "rate: 'fast' is not a decimal number of frames per second or unpaced"},
    {"RateExponent", text("rate=1e3"),
     "rate: '1e3' is not a decimal number of frames per second or unpaced"},
    {"RateNegative", text("rate=-5"),
     "rate: '-5' is not a decimal number of frames per second or unpaced"},
    {"RatePointFirst", text("rate=.5"),
     "rate: '.5' is not a decimal number of frames per second or unpaced"},
    {"RatePointLast", text("rate=5."),
     "rate: '5.' is not a decimal number of frames per second or unpaced"},
    {"PatternUnknown", text("pattern=plaid"),
     "pattern: 'plaid' is not bars, counter, gradient or solid"},
    {"ColorWithoutSolid", text("color=808080"), "color: only with pattern=solid"},
    {"ColorNotHex", text("pattern=solid,color=12345g"),
     "color: '12345g' is not 6 hex digits RRGGBB"},
    {"ColorShort", text("pattern=solid,color=12345"), "color: '12345' is not 6 hex digits RRGGBB"},
    {"ColorWithPrefix", text("pattern=solid,color=0x1234"),
     "color: '0x1234' is not 6 hex digits RRGGBB"},
    {"PatternAndRaw", text("pattern=counter,raw=x.raw"), "pattern: only one of pattern, raw, png"},
    {"BarsAndRaw", text("pattern=bars,raw=x.raw"), "pattern: only one of pattern, raw, png"},
    {"CounterShorterThan4Bytes", text("pattern=counter,width=1,height=3,bits=8"),
     "pattern: counter needs frames of 4 bytes or more, not 3"},
    {"LoopNotYesOrNo", text("loop=maybe"), "loop: 'maybe' is not yes or no"},
    {"LoopWithoutReplay", text("loop=no"), "loop: only with raw or png"},
    {"FailUnknownOperation", text("fail=explode"), "fail: 'explode'" + operations},
    {"FailOnceTrailingPlus", text("fail-once=instance+"), "fail-once: ''" + operations},
    {"FailEmpty", text("fail="), "fail: ''" + operations},
    {"DropEveryOne", text("drop-every=1"), "drop-every: 1 is out of range (2 to 2147483647)"},
    {"StallMsAlone", text("stall-ms=10"), "stall-ms: stall-ms and stall-every go together"},
    {"StallEveryAlone", text("stall-every=3"), "stall-every: stall-ms and stall-every go together"},
    {"StallMsZero", text("stall-ms=0,stall-every=2"),
     "stall-ms: 0 is out of range (1 to 2147483647)"},
    {"BurstOne", text("burst=1"), "burst: 1 is out of range (2 to 2147483647)"},
    {"ResizeEveryZero", text("resize-every=0"),
     "resize-every: 0 is out of range (1 to 2147483647)"},
    {"StopAfterZero", text("stop-after=0"), "stop-after: 0 is out of range (1 to 2147483647)"},
    {"RawMissing", text("raw=emulator-verdicts/none/missing.raw"),
     "emulator-verdicts/none/missing.raw: no such file"},
    {"RawWithoutPath", text("raw="), "raw: no file named"},
    {"PngWithoutPath", text("png="), "png: no folder named"},
    {"RawAFolder", [] { return "raw=" + scratch("folder").generic_string(); },
     "emulator-verdicts/folder: not a regular file"},
    {"PngFolderMissing", text("png=emulator-verdicts/none/nothere"),
     "emulator-verdicts/none/nothere: no such folder"},
    {"Accepted", text("# a comment\n width = 8 ,height=4\r\n\nbits=8,rate=29.97,pattern=counter"),
     ""},
    {"SlowestRate", text("rate=0.0000000001"), ""},
#if !defined(_WIN32)
    {"RawAFifo",
     [] {
         const fs::path fifo = scratch("fifo") / "recording.raw";
         mkfifo(fifo.c_str(), 0600);
         return "raw=" + fifo.generic_string();
     },
     "emulator-verdicts/fifo/recording.raw: not a regular file"},
    {"RawASymlinkLoop",
     [] {
         const fs::path dir = scratch("loop");
         symlink("b.raw", (dir / "a.raw").c_str());
         symlink("a.raw", (dir / "b.raw").c_str());
         return "raw=" + (dir / "a.raw").generic_string();
     },
     "emulator-verdicts/loop/a.raw: cannot read: Too many levels of symbolic links"},
#endif
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class VerdictTest : public testing::TestWithParam<Row> {};

} // namespace

TEST_P(VerdictTest, MessageForMessage)
{
    const Row &row = GetParam();
    const std::string settings = row.settings();
    EXPECT_EQ(verdict(settings), row.message.empty() ? "" : "oskelin emulator: " + row.message)
        << settings;
}

INSTANTIATE_TEST_SUITE_P(Row, VerdictTest, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row> &row) {
                             return std::string(row.param.name);
                         });

// The slowest rates the settings take, alone or with the largest burst: the
// first wait is the whole period (years), not an overflow that delivers at once.
TEST(CapturePlanTest, TheSlowestRatesWaitTheirPeriod)
{
    using namespace std::chrono;
    for (const char *settings : {"rate=0.0000000001", "rate=0.001,burst=10000000"}) {
        const vantel::emulator::Emulation emulation =
            resolve(std::string(settings), vantel::control::FrameFormat{8, 4, 8}, 30);
        std::atomic<std::uint64_t> delivered{0};
        vantel::emulator::CapturePlan plan(emulation, vantel::emulator::makeSource(emulation),
                                           delivered);
        const vantel::emulator::Step step = plan.next(steady_clock::now());
        EXPECT_EQ(step.kind, vantel::emulator::Step::Kind::wait) << settings;
        EXPECT_GT(step.wait, hours(24 * 365)) << settings;
    }
}

namespace {

// OSKELIN_EMULATOR naming `file`, for the reading alone; unset afterwards.
class SettingsFile {
public:
    explicit SettingsFile(const fs::path &file)
    {
#if defined(_WIN32)
        _putenv_s("OSKELIN_EMULATOR", file.generic_string().c_str());
        SetEnvironmentVariableA("OSKELIN_EMULATOR", file.generic_string().c_str());
#else
        setenv("OSKELIN_EMULATOR", file.c_str(), 1);
#endif
    }
    ~SettingsFile()
    {
#if defined(_WIN32)
        _putenv_s("OSKELIN_EMULATOR", "");
        SetEnvironmentVariableA("OSKELIN_EMULATOR", nullptr);
#else
        unsetenv("OSKELIN_EMULATOR");
#endif
    }
    SettingsFile(const SettingsFile &) = delete;
    SettingsFile &operator=(const SettingsFile &) = delete;
};

// The verdict on the settings file `file`, read as a stand-in reads it.
std::string fileVerdict(const fs::path &file)
{
    const SettingsFile variable(file);
    try {
        const auto settings = vantel::emulator::readSettingsText();
        resolve(settings, vantel::control::FrameFormat{}, vantel::emulator::defaultFrameRate);
        return "";
    } catch (const SettingsError &error) {
        return error.what();
    }
}

} // namespace

// A settings file as Windows editors write it, with a byte-order mark
// first: read as the text after it.
TEST(SettingsFileTest, AByteOrderMarkStartsTheFileUnseen)
{
    const fs::path file = scratch("bom") / "emulator.conf";
    writeFile(file, "\xef\xbb\xbfwidth=8\nheight=4\n");
    EXPECT_EQ(fileVerdict(file), "");
    writeFile(file, "\xef\xbb\xbfwidth=x\n");
    EXPECT_EQ(fileVerdict(file), "oskelin emulator: width: 'x' is not a whole number");
}

// A settings file's relative paths start from its own folder, wherever the
// host runs.
TEST(SettingsFileTest, RelativePathsStartFromTheFilesFolder)
{
    const fs::path dir = scratch("relative");
    writeFile(dir / "frames.raw", std::string(8 * 4 * 2, 'r'));
    writeFile(dir / "emulator.conf", "raw=frames.raw,width=8,height=4,bits=8\n");
    EXPECT_EQ(fileVerdict(dir / "emulator.conf"), "");
    writeFile(dir / "missing.conf", "raw=missing.raw,width=8,height=4,bits=8\n");
    EXPECT_EQ(fileVerdict(dir / "missing.conf"),
              "oskelin emulator: " + (dir / "missing.raw").generic_string() + ": no such file");
}
