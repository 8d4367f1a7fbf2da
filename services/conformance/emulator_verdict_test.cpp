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
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/resource.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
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
    {"ResumeWithoutStopAfter", text("resume-after-ms=100"),
     "resume-after-ms: only with stop-after"},
    {"ResumeAfterZero", text("stop-after=3,resume-after-ms=0"),
     "resume-after-ms: 0 is out of range (1 to 2147483647)"},
    {"BrokenWithoutEvery", text("broken=null"), "broken: only with broken-every"},
    {"BrokenUnknown", text("broken-every=2,broken=torn"),
     "broken: 'torn' is not short, null or empty"},
    {"BrokenEveryZero", text("broken-every=0"),
     "broken-every: 0 is out of range (1 to 2147483647)"},
    {"DropChanceZero", text("drop-chance=0"), "drop-chance: 0 is out of range (above 0, below 1)"},
    {"DropChanceOne", text("drop-chance=1"), "drop-chance: 1 is out of range (above 0, below 1)"},
    {"DropChancePercent", text("drop-chance=5%"), "drop-chance: '5%' is not a decimal fraction"},
    {"RandomRunAlone", text("random-run=4"), "random-run: only with drop-chance or jitter-ms"},
    {"JitterUnpaced", text("rate=unpaced,jitter-ms=3"), "jitter-ms: not when unpaced"},
    {"WhenSlowUnknown", text("when-slow=maybe"), "when-slow: 'maybe' is not wait or drop"},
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

// A capture thread that wakes late (a busy machine) catches up: the frames
// whose time has passed come at once, and the next waits for its own time,
// so that the average rate is kept. A host slower than the rate for long
// is not owed a burst of everything it missed.
TEST(CapturePlanTest, ALateWakeUpCatchesUp)
{
    using namespace std::chrono;
    using Kind = vantel::emulator::Step::Kind;
    const vantel::emulator::Emulation emulation =
        resolve(std::string("rate=1000"), vantel::control::FrameFormat{8, 4, 8}, 30);
    std::atomic<std::uint64_t> delivered{0};
    vantel::emulator::CapturePlan plan(emulation, vantel::emulator::makeSource(emulation),
                                       delivered);
    const auto start = steady_clock::now();
    ASSERT_EQ(plan.next(start).kind, Kind::wait);
    // Woken 4.5 periods late: frames 0 to 4 were due by now.
    const auto late = start + microseconds(5500);
    int atOnce = 0;
    vantel::emulator::Step step;
    while ((step = plan.next(late)).kind == Kind::frame && atOnce < 100)
        ++atOnce;
    EXPECT_EQ(atOnce, 5);
    ASSERT_EQ(step.kind, Kind::wait);
    EXPECT_EQ(step.wait, microseconds(500)); // frame 5's own time

    // A second behind: the pace starts again from now.
    const auto behind = late + seconds(1);
    atOnce = 0;
    while ((step = plan.next(behind)).kind == Kind::frame && atOnce < 2000)
        ++atOnce;
    EXPECT_LE(atOnce, 1);
    EXPECT_EQ(step.kind, Kind::wait);
}

// A replay read again from files as they were is the one loaded before: one
// copy, not loaded or decoded again at each start. A changed file is loaded
// again, after the copy before was let go.
TEST(ReplayReuseTest, OneCopyReloadedOnlyWhenTheFileChanged)
{
    const fs::path file = scratch("reuse") / "frames.raw";
    writeFile(file, std::string(8 * 4 * 3, 'a'));
    const std::string settings = "raw=" + file.generic_string() + ",width=8,height=4,bits=8";
    const auto read = [&](std::shared_ptr<const vantel::emulator::Replay> &kept, int &released) {
        const auto release = [](void *context) { ++*static_cast<int *>(context); };
        kept = resolve(vantel::emulator::SettingsText{settings, {}}, {}, 30,
                       {&kept, +release, &released})
                   .replay;
    };
    std::shared_ptr<const vantel::emulator::Replay> kept;
    int released = 0;
    read(kept, released);
    const vantel::emulator::Replay *first = kept.get();
    read(kept, released);
    EXPECT_EQ(kept.get(), first) << "loaded again from an unchanged file";
    EXPECT_EQ(released, 0);

    writeFile(file, std::string(8 * 4 * 2, 'b'));
    read(kept, released);
    EXPECT_EQ(released, 1) << "the copy before was not let go first";
    ASSERT_EQ(kept->frames.size(), 2u) << "the changed file was not loaded again";
    EXPECT_EQ(kept->frames[0].data[0], 'b');
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A recording that does not fit in the memory the process may have: one
// line that says so, not an exception that no reader of settings expects.
// In a child whose address space is held to what it has plus a little
// (sanitizers reserve far more address space than they use: not there).
TEST(ReplayMemoryTest, ARecordingThatDoesNotFitSaysSo)
{
    const fs::path file = scratch("memory") / "large.raw";
    std::filesystem::resize_file((writeFile(file, ""), file), std::uintmax_t{256} << 20);
    const std::string settings = "raw=" + file.generic_string() + ",width=1024,height=1024,bits=8";
    int message[2];
    ASSERT_EQ(pipe(message), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(message[0]);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
            (rlim_t{64} << 20);
        const rlimit held{limit, limit};
        setrlimit(RLIMIT_AS, &held);
        std::string said;
        // std::exception, not everything: a forced unwind (thread exit,
        // cancellation) must pass on.
        try {
            said = verdict(settings);
        } catch (const std::exception &) {
            said = "an exception that is no SettingsError";
        }
        const ssize_t written = write(message[1], said.data(), said.size());
        _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    close(message[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = read(message[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    close(message[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(said, "oskelin emulator: " + file.generic_string() +
                        ": not enough memory to load the replay");
}
#endif

namespace {

// The frame numbers (the counter's bytes 0..3) and waits of the first
// `steps` steps of a plan for `settings`, stepped at `now` plus the waits.
std::vector<std::int64_t> stepsOf(const std::string &settings, int steps)
{
    const vantel::emulator::Emulation emulation =
        resolve(settings, vantel::control::FrameFormat{8, 4, 8}, 30);
    std::atomic<std::uint64_t> delivered{0};
    vantel::emulator::CapturePlan plan(emulation, vantel::emulator::makeSource(emulation),
                                       delivered);
    std::vector<std::int64_t> seen; // frame numbers, and -nanoseconds for waits
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        const vantel::emulator::Step step = plan.next(now);
        if (step.kind == vantel::emulator::Step::Kind::end)
            break;
        if (step.kind == vantel::emulator::Step::Kind::wait) {
            seen.push_back(-step.wait.count());
            now += step.wait;
            continue;
        }
        std::uint32_t number = 0;
        std::memcpy(&number, step.frame.data, sizeof number);
        seen.push_back(number);
        plan.handedOver();
    }
    return seen;
}

} // namespace

// Random drops and jitter: the same run number gives the same run, frame for frame
// and wait for wait, so that a failing run can be replayed; another number
// another run.
TEST(CapturePlanTest, TheSameRunNumberReplaysTheSameRun)
{
    for (const char *settings : {"pattern=counter,rate=unpaced,drop-chance=0.5,random-run=7",
                                 "pattern=counter,rate=1000,jitter-ms=5,random-run=7"}) {
        SCOPED_TRACE(settings);
        const std::vector<std::int64_t> run = stepsOf(settings, 200);
        EXPECT_EQ(stepsOf(settings, 200), run);
        std::string otherRun(settings);
        otherRun.back() = '8';
        EXPECT_NE(stepsOf(otherRun, 200), run);
    }
    // Drops are frames left out, their numbers gone by.
    const std::vector<std::int64_t> dropped =
        stepsOf("pattern=counter,rate=unpaced,drop-chance=0.5,random-run=7", 100);
    ASSERT_EQ(dropped.size(), 100u);
    EXPECT_GT(dropped.back(), 150);
    EXPECT_LT(dropped.back(), 250);
}

// A device that does not wait for a slow host loses the frames whose time
// passed (their numbers gone by), and paces on from the next.
TEST(CapturePlanTest, ADeviceThatDoesNotWaitLosesTheFramesItMissed)
{
    using namespace std::chrono;
    const vantel::emulator::Emulation emulation =
        resolve(std::string("pattern=counter,rate=1000,when-slow=drop"),
                vantel::control::FrameFormat{8, 4, 8}, 30);
    std::atomic<std::uint64_t> delivered{0};
    vantel::emulator::CapturePlan plan(emulation, vantel::emulator::makeSource(emulation),
                                       delivered);
    const auto start = steady_clock::now();
    ASSERT_EQ(plan.next(start).kind, vantel::emulator::Step::Kind::wait);
    const auto late = start + microseconds(5500); // frames 0 to 4 were due
    const vantel::emulator::Step step = plan.next(late);
    ASSERT_EQ(step.kind, vantel::emulator::Step::Kind::frame);
    std::uint32_t number = 0;
    std::memcpy(&number, step.frame.data, sizeof number);
    EXPECT_EQ(number, 4u);
    const vantel::emulator::Step next = plan.next(late);
    EXPECT_EQ(next.kind, vantel::emulator::Step::Kind::wait);
    EXPECT_EQ(next.wait, microseconds(500));
}
