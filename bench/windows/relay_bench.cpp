// dunvarre-relay-bench [repetitions [frames]]: the relay's cost per frame on
// Windows, through the native service's own delivery
// (vantel::control::deliverFrame: one load of the registered address, a
// test, an indirect call), with the service's registration pointing at:
//   floor      the host's callback itself: the service's own indirect call;
//   relay      Dunvarre.dll's relay, as shipped;
//   gcc-relay  the C++ relay as mingw-w64's GCC compiles it
//              (dunvarre-bench-gcc-relay.dll): on 32-bit Windows the relay
//              before the assembly one, on x64 the shipped relay again.
// Each repetition times every variant once, in an order shuffled per
// repetition (the machine drifts between faster and slower spells); the
// figures are medians over the repetitions, and each ratio is the median of
// the per-repetition ratios to the floor.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "bench_callback.h"
#include "dunvarre.h"
#include "median.h"

#include <vantel/oskelin.h>
#include <vantel/oskelin_control.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

namespace control = vantel::control;

struct Variant {
    const char *name;
    std::intptr_t target; // what the service calls
    void (*setCallback)(FrameArrivedCallback);
    std::vector<double> nsPerFrame;
    std::vector<double> ratios;
};

bool registerTarget(std::intptr_t target)
{
    vantel::Oskelin *service = nullptr;
    return vantel::Oskelin::tryInstance(service).kind == vantel::boundary::Failure::Kind::none &&
           service->trySetProcessFrameCallback(target).kind ==
               vantel::boundary::Failure::Kind::none;
}

// ns per frame for `frames` deliveries to `target`.
double timeDeliveries(std::intptr_t target, std::uint32_t frames)
{
    if (!registerTarget(target)) {
        std::fputs("dunvarre-relay-bench: the service refused the registration\n", stderr);
        std::exit(1);
    }
    static char pixels[16];
    char *volatile data = pixels;
    volatile std::int32_t length = 16, width = 4, height = 1, bits = 32;
    const std::uint32_t before = benchFrames;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < frames; ++i)
        control::deliverFrame(data, length, width, height, bits);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (benchFrames - before != frames) {
        std::fputs("dunvarre-relay-bench: frames went missing\n", stderr);
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(elapsed).count() / frames;
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 21;
    const auto frames = static_cast<std::uint32_t>(argc > 2 ? std::atol(argv[2]) : 2000000);
    if (repetitions < 1 || frames < 1) {
        std::fputs("usage: dunvarre-relay-bench [repetitions [frames]]\n", stderr);
        return 2;
    }

    // The shipped relay's address, as init() registers it.
    setFrameArrivedCallback(benchCallback);
    if (init() != 1 || control::registeredAddresses().empty()) {
        std::fputs("dunvarre-relay-bench: init returned 0\n", stderr);
        return 1;
    }
    const std::intptr_t shippedRelay = control::registeredAddresses().back();

    const HMODULE gccBuild = LoadLibraryW(L"dunvarre-bench-gcc-relay.dll");
    const FARPROC gccAddress = gccBuild ? GetProcAddress(gccBuild, "benchRelayAddress") : nullptr;
    const FARPROC gccSetCallback =
        gccBuild ? GetProcAddress(gccBuild, "setFrameArrivedCallback") : nullptr;
    if (gccAddress == nullptr || gccSetCallback == nullptr) {
        std::fputs("dunvarre-relay-bench: cannot load dunvarre-bench-gcc-relay.dll\n", stderr);
        return 1;
    }
    const auto gccRelay =
        reinterpret_cast<std::intptr_t (*)()>(reinterpret_cast<void (*)()>(gccAddress))();
    reinterpret_cast<DunvarreSetFrameArrivedCallbackFunction>(
        reinterpret_cast<void (*)()>(gccSetCallback))(benchCallback);

    std::array<Variant, 3> variants{{
        {"floor (service -> callback)",
         reinterpret_cast<std::intptr_t>(&benchCallback),
         nullptr,
         {},
         {}},
        {"relay (Dunvarre.dll)", shippedRelay, nullptr, {}, {}},
        {"gcc-relay (C++ relay by GCC)", gccRelay, nullptr, {}, {}},
    }};
    std::array<std::size_t, 3> order{0, 1, 2};
    std::mt19937 shuffle(12345);
    for (auto &variant : variants) // warm-up
        timeDeliveries(variant.target, frames / 10 + 1);
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::shuffle(order.begin(), order.end(), shuffle);
        std::array<double, 3> measured{};
        for (const std::size_t index : order)
            measured[index] = timeDeliveries(variants[index].target, frames);
        for (std::size_t i = 0; i < variants.size(); ++i) {
            variants[i].nsPerFrame.push_back(measured[i]);
            variants[i].ratios.push_back(measured[i] / measured[0]);
        }
    }
    registerTarget(0);

    std::printf("dunvarre-relay-bench: %d repetitions of %lu frames, medians\n", repetitions,
                static_cast<unsigned long>(frames));
    std::printf("  %-30s %10s %18s\n", "path", "ns/frame", "ratio to floor");
    for (const Variant &variant : variants)
        std::printf("  %-30s %10.2f %18.2f\n", variant.name, median(variant.nsPerFrame),
                    median(variant.ratios));
    return 0;
}
