// A host in C++, linked directly against Dunvarre. The library's interface is
// plain C; this host puts a small RAII wrapper of its own around it, so that
// capture stops and the service shuts down on every way out of the scope.
//
//   cpp-host [--seconds S]    (default 2)
#include <dunvarre.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The host's side of one capture: while a CaptureSession lives, frames go to
// `onFrame`. The constructor sets the callback, registers with the service
// and starts capture; the destructor stops it, shuts the service down and
// empties the callback slot (which would otherwise survive shutdown()).
class CaptureSession {
public:
    explicit CaptureSession(FrameArrivedCallback onFrame)
    {
        setFrameArrivedCallback(onFrame);
        if (init() != 1) {
            setFrameArrivedCallback(nullptr);
            throw std::runtime_error("init failed: the capture service is not available");
        }
        startCapture();
    }

    ~CaptureSession()
    {
        stopCapture(); // once it returns, no delivery is running
        shutdown();
        setFrameArrivedCallback(nullptr);
    }

    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;
};

// The callback has no user-data argument, so what it feeds lives here.
struct FrameStats {
    std::atomic<long> frames{0};
    std::atomic<std::int64_t> bytes{0};
};
FrameStats stats;

// Runs on the service's delivery thread, once per frame; `data` is valid only
// during the call. It must not throw: nothing may unwind into the library.
void DUNVARRE_CALL onFrame(char *, std::int32_t length, std::int32_t, std::int32_t,
                           std::int32_t) noexcept
{
    stats.frames.fetch_add(1, std::memory_order_relaxed);
    stats.bytes.fetch_add(length, std::memory_order_relaxed);
}

double secondsFrom(int argc, char **argv)
{
    double seconds = 0.0;
    if (argc == 1)
        seconds = 2.0;
    else if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0)
        seconds = std::atof(argv[2]);
    if (!(seconds > 0.0))
        throw std::invalid_argument(std::string("usage: ") + argv[0] +
                                    " [--seconds S]   (S > 0, default 2)");
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const double seconds = secondsFrom(argc, argv);
        {
            const CaptureSession session(onFrame);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
        const long frames = stats.frames.load();
        std::printf("cpp-host: %ld frames, %lld bytes in %.1f s\n", frames,
                    static_cast<long long>(stats.bytes.load()), seconds);
        return frames > 0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cpp-host: %s\n", error.what());
        return 1;
    }
}
