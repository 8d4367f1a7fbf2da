// The emulator's settings: OSKELIN_EMULATOR, inline (`key=value` items) or
// the path of a file holding them, read by the service when it is set up and
// at each start of capture (docs/services.md has the table of keys). Read
// whole and checked whole, replay files loaded too, before any of it takes
// effect: a reading either gives complete settings or throws.
#pragma once

#include <vantel/oskelin_control.h>
#include <vantel/oskelin_operations.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantel::emulator {

// A setting or file that is wrong: what() is the one line the service
// writes on standard error, "oskelin emulator: <key or file>: <what is wrong>"
// (without the newline).
class SettingsError : public std::runtime_error {
public:
    SettingsError(const std::string &subject, const std::string &problem);
};

enum class Pattern { bars, counter, gradient, solid };

// One frame of a replay, in the replay's own storage.
struct ReplayFrame {
    char *data;
    control::FrameFormat format;
    std::int32_t length;
};

// The frames of a recording or of a folder of images, loaded whole.
// The frames of a recording or of a folder of images, loaded whole, with
// what they were loaded from: `source` (the kind, the path and, for a
// recording, its format) and the size and time of each file read.
struct Replay {
    struct Stamp {
        std::string path;
        std::uintmax_t size;
        std::int64_t time;
        bool operator==(const Stamp &) const = default;
    };
    std::vector<std::vector<char>> storage;
    std::vector<ReplayFrame> frames;
    std::string source;
    std::vector<Stamp> stamps;
};

// The replay loaded before (`*kept`), served again while its files are as
// they were: one copy, not decoded again at each reading. Before another is
// loaded, `release` (where given) lets go of every share of it, `*kept`'s
// too, so that the old copy goes first.
struct ReplayReuse {
    const std::shared_ptr<const Replay> *kept = nullptr;
    void (*release)(void *context) = nullptr;
    void *context = nullptr;
};

// The rate without settings or the control's: frames per second.
inline constexpr double defaultFrameRate = 30.0;

// A bit per operation (1 << its number).
using OperationSet = unsigned;

constexpr OperationSet bitOf(control::Operation operation)
{
    return 1u << static_cast<unsigned>(operation);
}

// What one capture runs with: the settings over the control surface's
// format and rate, which stand in for any key not given.
struct Emulation {
    control::FrameFormat format;
    double rate = defaultFrameRate; // 0: unpaced
    Pattern pattern = Pattern::bars;
    std::array<unsigned char, 3> colour{128, 128, 128};
    std::shared_ptr<const Replay> replay; // raw or png; null otherwise
    bool loop = true;
    OperationSet fail = 0, failOnce = 0;
    std::uint32_t dropEvery = 0, stallMs = 0, stallEvery = 0, burst = 0, resizeEvery = 0,
                  stopAfter = 0, resumeAfterMs = 0, brokenEvery = 0;
    // A broken frame: `length` half its geometry's, `data` null, or every
    // size 0.
    enum class Broken { shortLength, nullData, empty } broken = Broken::shortLength;
    // Frames dropped at random, a random delay of up to jitterMs before
    // each group, both the same for the same run number; frames lost while the
    // host is slow (instead of coming as soon as it is back).
    double dropChance = 0;
    std::uint32_t jitterMs = 0, randomRun = 0;
    bool dropWhenSlow = false;
};

// A settings text, and the folder its relative paths start from: a
// settings file's own ("" for the current directory: inline settings).
struct SettingsText {
    std::string text;
    std::string folder;
    bool operator==(const SettingsText &) const = default;
};

// The settings text now in force: nullopt without the variable (or with it
// empty); the file's contents (after a byte-order mark) when it names a file.
std::optional<SettingsText> readSettingsText();

// `settings` (nullopt: none) over `format` and `framesPerSecond`; throws
// SettingsError for anything wrong, replay files included.
Emulation resolve(const std::optional<SettingsText> &settings, control::FrameFormat format,
                  double framesPerSecond, const ReplayReuse &reuse = {});
inline Emulation resolve(const std::string &inlineText, control::FrameFormat format,
                         double framesPerSecond)
{
    return resolve(SettingsText{inlineText, {}}, format, framesPerSecond);
}

// The second geometry of resize-every: half of each side, at least 1.
control::FrameFormat halved(control::FrameFormat format);

} // namespace vantel::emulator
