/*
 * Turns the text of OSKELIN_EMULATOR into the Emulation one capture runs with, or throws a
 * SettingsError naming the key or file at fault. readSettingsText fetches the text, from the
 * variable itself or from the file it names; resolve then splits it with Items, refuses unknown
 * keys, parses each value, checks the keys against each other and loads a replay last. The small
 * parsers ahead of resolve each handle one kind of value and throw for themselves, so resolve has
 * no error codes to pass on. The only thing carried over between readings is the replay handed in
 * through ReplayReuse, which is served again while its source and file stamps match.
 */
#include "emulator_settings.h"

#include "png_image.h"
#include "test_pattern.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace vantel::emulator {
namespace {

namespace fs = std::filesystem;
using control::FrameFormat;

// 1,048,576 bytes; readFile refuses a larger file before allocating anything for it.
constexpr std::uintmax_t settingsFileLimit = 1 << 20;
// 1,073,741,824 bytes, applied to a raw recording and to each PNG file separately, not to a
// folder's total.
constexpr std::uintmax_t rawFileLimit = std::uintmax_t{1} << 30;
// Whole numbers stop at the 32-bit signed maximum, so what wholeNumber returns can be cast to
// std::int32_t or std::uint32_t without loss.
constexpr std::int64_t countLimit = std::numeric_limits<std::int32_t>::max();

// Text from the user's environment, made fit for one line of a message.
std::string printable(std::string_view text)
{
    std::string out;
    // The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
    // negative, compare below 0x20 and come out as question marks. A text of 250 bytes gives its
    // first 200 and then three dots.
    for (const char c : text.substr(0, 200))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return text.size() > 200 ? out + "..." : out;
}

std::string_view trimmed(std::string_view text)
{
    // The carriage return counts as blank because Items splits at the newline alone, which leaves
    // one at the end of each line of a file with Windows line ends.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A regular file, read whole, at most `limit` bytes; the error names `path`.
std::vector<char> readFile(const std::string &path, std::uintmax_t limit)
{
    // The error_code overloads keep filesystem exceptions out, so that a failure reaches the
    // caller as a SettingsError like the rest.
    std::error_code error;
    const fs::file_status status = fs::status(fs::path(path), error);
    // A missing file may be reported with or without an error code, and both mean "no such file".
    // Another failure, such as a folder that may not be entered, also makes exists() false but
    // falls through to the next check, which gives the system's own message.
    if (!fs::exists(status) && (!error || error == std::errc::no_such_file_or_directory))
        throw SettingsError(path, "no such file");
    if (error)
        throw SettingsError(path, "cannot read: " + error.message());
    if (!fs::is_regular_file(status))
        throw SettingsError(path, "not a regular file");
    const std::uintmax_t size = fs::file_size(fs::path(path), error);
    if (error)
        throw SettingsError(path, "cannot read its size: " + error.message());
    if (size > limit)
        throw SettingsError(path, "larger than " + std::to_string(limit) + " bytes");
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw SettingsError(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<char> bytes(static_cast<std::size_t>(size));
    const std::size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    // Asking for one byte past the measured size catches a file that grew since file_size; a short
    // count from fread catches one that shrank or failed. Either way nothing half read is
    // returned.
    const bool more = std::fgetc(file) != EOF;
    std::fclose(file);
    if (read != bytes.size() || more)
        throw SettingsError(path, "changed or unreadable while being read");
    return bytes;
}

// The items of the text, each key once, in order.
class Items {
public:
    explicit Items(std::string_view text)
    {
        for (std::string_view rest = text; !rest.empty();) {
            // min turns npos into the end of the text, so a last line without a newline is taken
            // like the others. The same device handles the last item of a line below, and keeps
            // remove_prefix within the view.
            const std::size_t newline = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, newline);
            rest.remove_prefix(std::min(newline + 1, rest.size()));
            // Tested on the whole line before it is split, so commas in a comment make no items. A
            // '#' further along starts no comment: in "bits=8, # grey" the second item is "#
            // grey", which is refused as not key=value.
            if (!trimmed(line).empty() && trimmed(line).front() == '#')
                continue; // a comment line
            for (std::string_view items = line; !items.empty();) {
                const std::size_t comma = std::min(items.find(','), items.size());
                // Splitting comes before any look at the values, so no value can hold a comma or a
                // newline, a path included.
                add(trimmed(items.substr(0, comma)));
                items.remove_prefix(std::min(comma + 1, items.size()));
            }
        }
    }

    const std::vector<std::string> &keys() const { return order_; }
    bool has(const std::string &key) const { return values_.count(key) != 0; }
    // Throws std::out_of_range for a key that was not given, so callers ask has() first.
    const std::string &value(const std::string &key) const { return values_.at(key); }

private:
    void add(std::string_view item)
    {
        // Blank lines, doubled commas and a comma at the end of a line all arrive here as empty
        // items and are allowed.
        if (item.empty())
            return;
        // Only the first '=' separates, so a value may contain more of them: "raw=a=b" has the key
        // raw and the value "a=b". An empty value is accepted here and left to the key's own
        // check.
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            throw SettingsError(printable(item), "not key=value");
        const std::string key(trimmed(item.substr(0, equals)));
        if (key.empty())
            throw SettingsError(printable(item), "no key before '='");
        // emplace leaves an existing entry alone and reports false, which is how a repeated key is
        // noticed, even one with the same value.
        if (!values_.emplace(key, std::string(trimmed(item.substr(equals + 1)))).second)
            throw SettingsError(printable(key), "given twice");
        order_.push_back(key);
    }

    std::map<std::string, std::string> values_;
    // The keys as written, beside the sorted map, so that of several unknown keys the first in the
    // text is the one reported.
    std::vector<std::string> order_;
};

// One or more decimal digits and nothing else: from_chars alone takes a sign.
bool digitsOnly(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value as an integer from `least` to countLimit. A sign is refused as not a number, "+5" as
// much as "-5".
std::int64_t wholeNumber(const std::string &key, const std::string &value, std::int64_t least)
{
    std::int64_t number = 0;
    const char *end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    // An overflow is let through this test because from_chars still consumes all the digits:
    // twenty nines are a whole number, and the next check calls them out of range instead of
    // malformed.
    if (!digitsOnly(value) || (error != std::errc() && error != std::errc::result_out_of_range) ||
        stop != end)
        throw SettingsError(key, "'" + printable(value) + "' is not a whole number");
    if (error == std::errc::result_out_of_range || number < least || number > countLimit)
        throw SettingsError(key, printable(value) + " is out of range (" + std::to_string(least) +
                                     " to " + std::to_string(countLimit) + ")");
    return number;
}

// Digits, and optionally a point and more digits (no sign, no exponent):
// the number, or nullopt.
std::optional<double> decimal(const std::string &value)
{
    // Without a point, npos makes `whole` the entire value. Digits are needed on both sides of a
    // point, so "0.5" passes while ".5" and "30." do not.
    const std::size_t point = value.find('.');
    const std::string_view whole = std::string_view(value).substr(0, point);
    if (!digitsOnly(whole) ||
        (point != std::string::npos && !digitsOnly(std::string_view(value).substr(point + 1))))
        return std::nullopt;
    double number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
}

double frameRate(const std::string &value)
{
    // 0 stands for unpaced from here on. A written "0" is refused below, so it cannot be mistaken
    // for it.
    if (value == "unpaced")
        return 0;
    const std::optional<double> rate = decimal(value);
    if (!rate)
        throw SettingsError("rate",
                            "'" + printable(value) +
                                "' is not a decimal number of frames per second or unpaced");
    if (!(*rate > 0 && *rate <= 10000))
        throw SettingsError("rate", printable(value) + " is out of range (above 0, at most 10000)");
    return *rate;
}

double chance(const std::string &key, const std::string &value)
{
    const std::optional<double> fraction = decimal(value);
    if (!fraction)
        throw SettingsError(key, "'" + printable(value) + "' is not a decimal fraction");
    // Both ends are excluded: "0.0" and "1" are errors, and no chance at all is expressed by
    // leaving the key out.
    if (!(*fraction > 0 && *fraction < 1))
        throw SettingsError(key, printable(value) + " is out of range (above 0, below 1)");
    return *fraction;
}

// Names joined by '+', with blanks allowed around each, become a set of bits; naming an operation
// twice changes nothing.
OperationSet operations(const std::string &key, const std::string &value)
{
    OperationSet set = 0;
    std::string_view rest = value;
    for (;;) {
        const std::size_t plus = rest.find('+');
        const std::string_view name = trimmed(rest.substr(0, plus));
        const auto found =
            std::find(control::operationNames.begin(), control::operationNames.end(), name);
        if (found == control::operationNames.end()) {
            std::string known;
            for (const std::string_view operation : control::operationNames)
                known += std::string(operation) + ", ";
            throw SettingsError(key, "'" + printable(name) + "' is not an operation (" + known +
                                         "joined by +)");
        }
        // The bit is the name's position in operationNames: the third name gives 1 << 2, or 4.
        // bitOf shifts by the operation's number instead, so the two agree only while the names
        // are listed in the order of those numbers.
        set |= 1u << static_cast<unsigned>(found - control::operationNames.begin());
        if (plus == std::string_view::npos)
            return set;
        rest.remove_prefix(plus + 1);
    }
}

std::array<unsigned char, 3> colour(const std::string &value)
{
    // isxdigit is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7f.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (value.size() != 6 || !std::all_of(value.begin(), value.end(), hex))
        throw SettingsError("color", "'" + printable(value) + "' is not 6 hex digits RRGGBB");
    std::array<unsigned char, 3> rgb{};
    // Two digits a channel, red first: "ff8000" gives 255, 128, 0. With the digits checked above,
    // stoul has nothing to throw for.
    for (std::size_t i = 0; i < 3; ++i)
        rgb[i] = static_cast<unsigned char>(std::stoul(value.substr(2 * i, 2), nullptr, 16));
    return rgb;
}

// The size and time of the regular file `path`, as a replay records them.
Replay::Stamp stampOf(const std::string &path)
{
    // A file that cannot be looked up gets a stamp of zeros, not an error; reading it is what
    // reports the problem. The time is a bare count of the file clock, fit only for comparing with
    // another stamp.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(fs::path(path), error);
    const auto time = fs::last_write_time(fs::path(path), error);
    return {path, error ? 0 : size,
            error ? 0 : static_cast<std::int64_t>(time.time_since_epoch().count())};
}

// The replay `reuse` keeps when it was loaded from `source` and its files
// are as `stamps` finds them now; null otherwise, `reuse` released first.
std::shared_ptr<const Replay> reused(const ReplayReuse &reuse, const std::string &source,
                                     const std::vector<Replay::Stamp> &stamps)
{
    if (reuse.kept == nullptr || !*reuse.kept)
        return nullptr;
    // Stamps are compared as a list, in order, so a file added, removed or renamed prevents reuse
    // just as a changed size or time does.
    if ((*reuse.kept)->source == source && (*reuse.kept)->stamps == stamps)
        return *reuse.kept;
    // Called before the new files are read, so that two replays need not fit in memory together.
    // The kept pointer must not be relied on after this, and if loading then fails the old replay
    // is gone too.
    if (reuse.release != nullptr)
        reuse.release(reuse.context);
    return nullptr;
}

// Loads through `load`, saying so when memory runs short.
template <typename Load>
std::shared_ptr<const Replay> loaded(const std::string &path, Load load)
{
    // Both exceptions can come from sizing a vector: length_error when the size is beyond what it
    // can ever hold, bad_alloc when memory is refused. A SettingsError from `load` passes through
    // unchanged.
    try {
        return load();
    } catch (const std::bad_alloc &) {
        throw SettingsError(path, "not enough memory to load the replay");
    } catch (const std::length_error &) {
        throw SettingsError(path, "not enough memory to load the replay");
    }
}

// Cuts a headerless recording into frames of `format`. resolve has already made sure that
// frameLength accepts the format, so it is not caught here.
std::shared_ptr<const Replay> rawReplay(const std::string &path, FrameFormat format,
                                        const ReplayReuse &reuse)
{
    // The format is part of the identity because the same bytes cut to another geometry are
    // different frames.
    const std::string source = "raw " + path + " " + std::to_string(format.width) + "x" +
                               std::to_string(format.height) + "x" + std::to_string(format.bits);
    // Stamped before the file is read: if it is changed in between or later, the next reading
    // finds another stamp and loads it again.
    const std::vector<Replay::Stamp> stamps{stampOf(path)};
    if (auto replay = reused(reuse, source, stamps))
        return replay;
    return loaded(path, [&] {
        auto replay = std::make_shared<Replay>();
        replay->source = source;
        replay->storage.push_back(readFile(path, rawFileLimit));
        replay->stamps = stamps;
        std::vector<char> &bytes = replay->storage.back();
        const std::int32_t length = frameLength(format);
        const auto frame = static_cast<std::size_t>(length);
        // This also refuses an empty file, which the remainder test below would let through as a
        // replay of no frames.
        if (bytes.size() < frame)
            throw SettingsError(path,
                                "shorter than one frame of " + std::to_string(length) + " bytes");
        if (bytes.size() % frame != 0)
            throw SettingsError(path, std::to_string(bytes.size()) +
                                          " bytes is not a whole number of " +
                                          std::to_string(length) + "-byte frames");
        // The frames point into the one buffer in storage, which must not be resized afterwards.
        // With frames of 1000 bytes, a file of 3000 gives frames at 0, 1000 and 2000.
        for (std::size_t at = 0; at < bytes.size(); at += frame)
            replay->frames.push_back({bytes.data() + at, format, length});
        return std::shared_ptr<const Replay>(std::move(replay));
    });
}

std::shared_ptr<const Replay> pngReplay(const std::string &folder, const ReplayReuse &reuse)
{
    std::error_code error;
    const fs::file_status status = fs::status(fs::path(folder), error);
    if (!fs::exists(status) && (!error || error == std::errc::no_such_file_or_directory))
        throw SettingsError(folder, "no such folder");
    if (error)
        throw SettingsError(folder, "cannot read: " + error.message());
    if (!fs::is_directory(status))
        throw SettingsError(folder, "not a folder");
    std::vector<std::string> names;
    fs::directory_iterator entry(fs::path(folder), error);
    // A failed step ends the loop with `error` set, so the check after it tells a broken listing
    // from a finished one.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The match is case-sensitive, and a name that is only ".png" is left out. Something other
        // than a file that carries the ending is listed all the same and refused by readFile.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            names.push_back(name);
    }
    if (error)
        throw SettingsError(folder, "cannot read: " + error.message());
    if (names.empty())
        throw SettingsError(folder, "no *.png in it");
    // The listing itself has no set order, so sorting fixes the playing order. It goes by
    // characters and not by number: "frame10.png" plays before "frame2.png", while "frame02.png"
    // plays before both.
    std::sort(names.begin(), names.end()); // bytewise: char_traits<char> compares unsigned
    std::vector<Replay::Stamp> stamps;
    for (const std::string &name : names)
        stamps.push_back(stampOf((fs::path(folder) / name).string()));
    if (auto replay = reused(reuse, "png " + folder, stamps))
        return replay;
    return loaded(folder, [&] {
        auto replay = std::make_shared<Replay>();
        replay->source = "png " + folder;
        replay->stamps = stamps;
        for (const Replay::Stamp &stamp : stamps) {
            FrameFormat format;
            // Growing storage moves the inner vectors without moving their pixels, so the data
            // pointers of earlier frames stay valid. Each image has its own format, and the frames
            // of one replay may differ in geometry.
            replay->storage.push_back(
                decodePng(stamp.path, readFile(stamp.path, rawFileLimit), format));
            std::vector<char> &pixels = replay->storage.back();
            replay->frames.push_back(
                {pixels.data(), format, static_cast<std::int32_t>(pixels.size())});
        }
        return std::shared_ptr<const Replay>(std::move(replay));
    });
}

// resolve checks against this list before it looks up any key, so a new key must be added here as
// well or it is refused as unknown.
constexpr std::string_view knownKeys[] = {
    "width",        "height",      "bits",        "rate",         "pattern",    "color",
    "raw",          "png",         "loop",        "fail",         "fail-once",  "drop-every",
    "stall-ms",     "stall-every", "burst",       "resize-every", "stop-after", "resume-after-ms",
    "broken-every", "broken",      "drop-chance", "jitter-ms",    "random-run", "when-slow"};

} // namespace

SettingsError::SettingsError(const std::string &subject, const std::string &problem)
    : std::runtime_error("oskelin emulator: " + subject + ": " + problem)
{
}

std::optional<SettingsText> readSettingsText()
{
    std::string value;
#if defined(_WIN32)
    // The process's own variable, whichever C runtime set it.
    char small[512];
    // The result is the length without the terminator when the value fits, 0 when there is none,
    // and the size needed including the terminator when it does not fit.
    DWORD size = GetEnvironmentVariableA("OSKELIN_EMULATOR", small, sizeof small);
    if (size >= sizeof small) {
        // For a value of 600 characters the first call returns 601, the second fills the buffer
        // and returns 600, and the last resize drops the terminator.
        value.resize(size);
        size = GetEnvironmentVariableA("OSKELIN_EMULATOR", value.data(), size);
        value.resize(size);
    } else {
        value.assign(small, size);
    }
#else
    const char *variable = std::getenv("OSKELIN_EMULATOR");
    if (variable != nullptr)
        value = variable;
#endif
    if (value.empty())
        return std::nullopt;
    // An '=' anywhere makes the value inline settings, so the path of a settings file must not
    // contain one.
    if (value.find('=') != std::string::npos)
        return SettingsText{value, {}};
    const std::vector<char> contents = readFile(value, settingsFileLimit);
    std::string_view text(contents.data(), contents.size());
    constexpr std::string_view byteOrderMark = "\xef\xbb\xbf"; // as Windows editors write it
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark)
        text.remove_prefix(byteOrderMark.size());
    // "conf/run.txt" gives the folder "conf"; a bare "run.txt" gives "", which like inline
    // settings means the current directory.
    return SettingsText{std::string(text), fs::path(value).parent_path().generic_string()};
}

// Integer division rounds down and 1 is the floor, so 641x1 becomes 320x1; the depth stays as it
// is.
FrameFormat halved(FrameFormat format)
{
    return {std::max(1, format.width / 2), std::max(1, format.height / 2), format.bits};
}

// Works in a fixed order: unknown keys, each value by itself, the keys together, then the replay.
// The first thing wrong throws, and the half-filled Emulation is discarded with it.
Emulation resolve(const std::optional<SettingsText> &settings, FrameFormat format,
                  double framesPerSecond, const ReplayReuse &reuse)
{
    Emulation emulation;
    emulation.format = format;
    emulation.rate = framesPerSecond;
    // Without settings the caller's format and rate are returned as they came, with no check of
    // the frame length.
    if (!settings)
        return emulation;
    const Items items(settings->text);
    for (const std::string &key : items.keys())
        if (std::find(std::begin(knownKeys), std::end(knownKeys), key) == std::end(knownKeys))
            throw SettingsError(printable(key), "unknown key");
    const auto given = [&](const char *key) { return items.has(key); };
    const auto value = [&](const char *key) { return items.value(key); };
    // An absent key gives 0. The callers pass a least value of 1 or 2, so a 0 in these fields can
    // only mean that the key was not given.
    const auto count = [&](const char *key, std::int64_t least) {
        return given(key) ? static_cast<std::uint32_t>(wholeNumber(key, value(key), least)) : 0u;
    };

    // Each value on its own.
    if (given("width"))
        emulation.format.width = static_cast<std::int32_t>(wholeNumber("width", value("width"), 1));
    if (given("height"))
        emulation.format.height =
            static_cast<std::int32_t>(wholeNumber("height", value("height"), 1));
    if (given("bits")) {
        const std::string &bits = value("bits");
        // The comparison is with the exact text, so "08" is refused, and stoi below gets nothing
        // but these four values.
        if (bits != "8" && bits != "16" && bits != "24" && bits != "32")
            throw SettingsError("bits", "'" + printable(bits) + "' is not 8, 16, 24 or 32");
        emulation.format.bits = std::stoi(bits);
    }
    if (given("rate"))
        emulation.rate = frameRate(value("rate"));
    if (given("pattern")) {
        const std::string &name = value("pattern");
        constexpr std::pair<std::string_view, Pattern> patterns[] = {
            {"bars", Pattern::bars},
            {"counter", Pattern::counter},
            {"gradient", Pattern::gradient},
            {"solid", Pattern::solid}};
        const auto found = std::find_if(std::begin(patterns), std::end(patterns),
                                        [&](const auto &entry) { return entry.first == name; });
        if (found == std::end(patterns))
            throw SettingsError("pattern", "'" + printable(name) +
                                               "' is not bars, counter, gradient or solid");
        emulation.pattern = found->second;
    }
    if (given("color"))
        emulation.colour = colour(value("color"));
    if (given("loop")) {
        if (value("loop") != "yes" && value("loop") != "no")
            throw SettingsError("loop", "'" + printable(value("loop")) + "' is not yes or no");
        emulation.loop = value("loop") == "yes";
    }
    if (given("fail"))
        emulation.fail = operations("fail", value("fail"));
    if (given("fail-once"))
        emulation.failOnce = operations("fail-once", value("fail-once"));
    emulation.dropEvery = count("drop-every", 2);
    emulation.stallMs = count("stall-ms", 1);
    emulation.stallEvery = count("stall-every", 1);
    emulation.burst = count("burst", 2);
    emulation.resizeEvery = count("resize-every", 1);
    emulation.stopAfter = count("stop-after", 1);
    emulation.resumeAfterMs = count("resume-after-ms", 1);
    emulation.brokenEvery = count("broken-every", 1);
    if (given("drop-chance"))
        emulation.dropChance = chance("drop-chance", value("drop-chance"));
    emulation.jitterMs = count("jitter-ms", 1);
    // Unlike the counts above, 0 may be written here; it gives the same run number as leaving the
    // key out.
    if (given("random-run"))
        emulation.randomRun =
            static_cast<std::uint32_t>(wholeNumber("random-run", value("random-run"), 0));
    if (given("when-slow")) {
        if (value("when-slow") != "wait" && value("when-slow") != "drop")
            throw SettingsError("when-slow",
                                "'" + printable(value("when-slow")) + "' is not wait or drop");
        emulation.dropWhenSlow = value("when-slow") == "drop";
    }
    if (given("broken")) {
        constexpr std::pair<std::string_view, Emulation::Broken> kinds[] = {
            {"short", Emulation::Broken::shortLength},
            {"null", Emulation::Broken::nullData},
            {"empty", Emulation::Broken::empty}};
        const std::string &name = value("broken");
        const auto found = std::find_if(std::begin(kinds), std::end(kinds),
                                        [&](const auto &entry) { return entry.first == name; });
        if (found == std::end(kinds))
            throw SettingsError("broken", "'" + printable(name) + "' is not short, null or empty");
        emulation.broken = found->second;
    }

    // The keys together.
    const bool raw = given("raw"), png = given("png");
    // Counts the keys written, not the pattern in force, since the default bars would otherwise
    // clash with every replay. When pattern is not among them the clash is between raw and png,
    // and raw is named.
    if (given("pattern") + raw + png > 1)
        throw SettingsError(given("pattern") ? "pattern" : "raw", "only one of pattern, raw, png");
    if (png)
        for (const char *key : {"width", "height", "bits"})
            if (given(key))
                throw SettingsError(key, "not with png (the images give it)");
    // The pattern in force is what counts here, so color without any pattern key is refused too,
    // the default being bars.
    if (given("color") && emulation.pattern != Pattern::solid)
        throw SettingsError("color", "only with pattern=solid");
    // True when exactly one of the two is given; the error names the one that is there.
    if (given("stall-ms") != given("stall-every"))
        throw SettingsError(given("stall-ms") ? "stall-ms" : "stall-every",
                            "stall-ms and stall-every go together");
    if (given("loop") && !raw && !png)
        throw SettingsError("loop", "only with raw or png");
    if (given("resize-every") && (raw || png))
        throw SettingsError("resize-every", "not with raw or png");
    if (given("resume-after-ms") && !given("stop-after"))
        throw SettingsError("resume-after-ms", "only with stop-after");
    if (given("broken") && !given("broken-every"))
        throw SettingsError("broken", "only with broken-every");
    if (given("random-run") && !given("drop-chance") && !given("jitter-ms"))
        throw SettingsError("random-run", "only with drop-chance or jitter-ms");
    // Only an unpaced rate written in the settings is refused. frameRate turns away a written 0,
    // so a rate of 0 together with the key means "unpaced".
    if ((given("jitter-ms") || given("when-slow")) && given("rate") && emulation.rate == 0)
        throw SettingsError(given("jitter-ms") ? "jitter-ms" : "when-slow", "not when unpaced");
    try {
        // Called only for its exception. The format may be part settings and part caller's, so the
        // error names the first of width and height that was given, and bits otherwise.
        frameLength(emulation.format);
    } catch (const std::invalid_argument &) {
        throw SettingsError(given("width")    ? "width"
                            : given("height") ? "height"
                                              : "bits",
                            std::to_string(emulation.format.width) + "x" +
                                std::to_string(emulation.format.height) + " pixels of " +
                                std::to_string(emulation.format.bits) +
                                " bits do not fit a 32-bit frame length");
    }
    if (emulation.pattern == Pattern::counter) {
        // With resize-every the halved frames must have room for the counter as well, and they are
        // the shorter ones: 7x2 is measured as 3x1.
        const auto shortest = emulation.resizeEvery != 0 ? frameLength(halved(emulation.format))
                                                         : frameLength(emulation.format);
        if (shortest < 4)
            throw SettingsError("pattern", "counter needs frames of 4 bytes or more, not " +
                                               std::to_string(shortest));
    }

    // The replay, loaded and checked last: nothing else is wrong by now.
    // A relative path starts from the settings file's folder.
    const auto path = [&](const char *key, const char *what) {
        // With the settings folder "conf", "clips/a.raw" becomes "conf/clips/a.raw". An absolute
        // path, or any path when the folder is empty, is used as written.
        const std::string &written = value(key);
        if (written.empty())
            throw SettingsError(key, std::string("no ") + what + " named");
        const fs::path named(written);
        return named.is_relative() && !settings->folder.empty()
                   ? (fs::path(settings->folder) / named).generic_string()
                   : written;
    };
    // Coming after all the other checks also protects the kept replay: a mistake in another key
    // throws before `release` can be called.
    if (raw)
        emulation.replay = rawReplay(path("raw", "file"), emulation.format, reuse);
    // The images' geometry stays in the replay's frames; emulation.format remains the one passed
    // in.
    if (png)
        emulation.replay = pngReplay(path("png", "folder"), reuse);
    return emulation;
}

} // namespace vantel::emulator
