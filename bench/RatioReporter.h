#pragma once

// Console output plus the real time per iteration of each benchmark, keyed by
// its name without arguments, for the ratios a benchmark prints at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace korvane_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                const std::string name = run.benchmark_name();
                times[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;

    // Time of `name` over time of `baseline`, or a negative value when either
    // did not run.
    double ratio(const std::string& name, const std::string& baseline) const {
        const auto a = times.find(name);
        const auto b = times.find(baseline);
        if (a == times.end() || b == times.end() || b->second <= 0) return -1.0;
        return a->second / b->second;
    }
};

// Runs the benchmarks that the command line selects through `reporter`;
// false when an argument was not understood.
inline bool runBenchmarks(int argc, char** argv, RatioReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace korvane_bench
