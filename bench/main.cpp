// dunvarre-bench: Google Benchmark's own main, with every standard flag, plus a
// summary after the run (the ratios and per-frame figures that files
// registered through summary.h).
#include "summary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace bench {
namespace {

struct Registry {
    std::vector<std::pair<std::string, std::string>> ratios;
    std::vector<std::string> frameRates;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// Google Benchmark's own display reporter (console, JSON or CSV, as
// --benchmark_format and --benchmark_color say), with each benchmark's median
// (or its only run) kept for the summary. --benchmark_out and its format are
// left to the library, which writes that file itself.
class SummarisingReporter : public benchmark::BenchmarkReporter {
public:
    SummarisingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}

    // The summary goes beside the console table, or to the error stream when
    // standard output carries JSON or CSV for a tool to read.
    std::FILE *summaryStream() const
    {
        return dynamic_cast<benchmark::ConsoleReporter *>(display_.get()) != nullptr ? stdout
                                                                                     : stderr;
    }

    bool ReportContext(const Context &context) override { return display_->ReportContext(context); }
    void Finalize() override { display_->Finalize(); }

    struct Figures {
        double realTimeNs = 0;
        double framesPerSecond = 0;

        // The time one frame took: from the "frames" rate where the
        // benchmark counts frames in slices of time, otherwise the time of
        // one iteration (one frame).
        double nsPerFrame() const
        {
            return framesPerSecond > 0 ? 1e9 / framesPerSecond : realTimeNs;
        }
    };

    void ReportRuns(const std::vector<Run> &runs) override
    {
        display_->ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single)
                continue;
            Figures &figures = kept[run.run_name.str()];
            figures.realTimeNs = run.GetAdjustedRealTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                 benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (const auto frames = run.counters.find("frames"); frames != run.counters.end())
                figures.framesPerSecond = frames->second;
        }
    }

    std::map<std::string, Figures> kept;

private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
};

void printSummary(const SummarisingReporter &reporter)
{
    std::FILE *out = reporter.summaryStream();
    const auto find = [&](const std::string &name) -> const SummarisingReporter::Figures * {
        const auto it = reporter.kept.find(name);
        return it == reporter.kept.end() ? nullptr : &it->second;
    };
    for (const auto &[numerator, denominator] : registry().ratios) {
        const auto *top = find(numerator);
        const auto *bottom = find(denominator);
        if (top != nullptr && bottom != nullptr && bottom->nsPerFrame() > 0)
            std::fprintf(out, "ratio %s / %s = %.3f\n", numerator.c_str(), denominator.c_str(),
                         top->nsPerFrame() / bottom->nsPerFrame());
    }
    for (const std::string &name : registry().frameRates) {
        if (const auto *figures = find(name); figures != nullptr && figures->framesPerSecond > 0)
            std::fprintf(out, "%s: %.0f frames/s, %.1f ns/frame\n", name.c_str(),
                         figures->framesPerSecond, 1e9 / figures->framesPerSecond);
    }
}

} // namespace

bool registerRatio(std::string numerator, std::string denominator)
{
    registry().ratios.emplace_back(std::move(numerator), std::move(denominator));
    return true;
}

bool registerFrameRate(std::string benchmark)
{
    registry().frameRates.push_back(std::move(benchmark));
    return true;
}

} // namespace bench

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::SummarisingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::printSummary(reporter);
    benchmark::Shutdown();
    return 0;
}
