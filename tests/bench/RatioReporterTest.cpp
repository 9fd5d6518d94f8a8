#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RatioReporter.h"

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// An iteration run of `name` (function name, then "/"-separated parts) that
// took `seconds` per iteration, with an optional core-wait share.
BenchRun iteration(const std::string& function, const std::string& args, double seconds,
                   double wait = -1) {
    BenchRun run;
    run.run_name.function_name = function;
    run.run_name.args = args;
    run.run_type = BenchRun::RT_Iteration;
    run.iterations = 1;
    run.time_unit = benchmark::kSecond;
    run.real_accumulated_time = seconds;
    run.cpu_accumulated_time = seconds;
    if (wait >= 0) {
        run.counters[korvane_bench::kCoreWaitCounter] = wait;
        run.counters[korvane_bench::kCoreWaitMsCounter] = 2.0;
    }
    return run;
}

class RatioReporterTest : public ::testing::Test {
protected:
    RatioReporterTest() {
        reporter.SetOutputStream(&out);
        reporter.SetErrorStream(&out);
    }
    std::ostringstream out;
    korvane_bench::RatioReporter reporter;
};

}  // namespace

// Runs are keyed by their full names, so that variants of one family never
// overwrite each other; each time is the median of its repetitions, and a
// name without its "/..." parts stands for its run only when it is the only
// one of that name.
TEST_F(RatioReporterTest, MediansByFullNameAndShortNamesOnlyWhenUnique) {
    reporter.ReportRuns(
        {iteration("Base", "", 4.0), iteration("Base", "", 2.0), iteration("Base", "", 3.0)});
    reporter.ReportRuns({iteration("Family", "1", 6.0), iteration("Family", "1", 6.0)});
    reporter.ReportRuns({iteration("Family", "8", 1.0), iteration("Family", "8", 2.0)});
    reporter.ReportRuns({iteration("Single", "real_time", 9.0)});

    EXPECT_DOUBLE_EQ(reporter.times.at("Base"), 3.0);
    EXPECT_DOUBLE_EQ(reporter.times.at("Family/8"), 1.5);  // even count: mean of the middle two
    EXPECT_DOUBLE_EQ(reporter.repetitions.at("Base"), 3.0);
    EXPECT_DOUBLE_EQ(reporter.repetitions.at("Family/1"), 2.0);

    EXPECT_DOUBLE_EQ(reporter.ratio("Family/1", "Base"), 2.0);
    EXPECT_DOUBLE_EQ(reporter.ratio("Family/1", "Family/8"), 4.0);
    EXPECT_DOUBLE_EQ(reporter.ratio("Single", "Base"), 3.0);  // the one "Single/..." run
    EXPECT_LT(reporter.ratio("Family", "Base"), 0);           // two variants: no answer
    EXPECT_LT(reporter.ratio("Missing", "Base"), 0);
    EXPECT_LT(reporter.ratio("Fam", "Base"), 0);  // a name, not a prefix of one
    EXPECT_EQ(reporter.times.find("Family"), reporter.times.end());
    EXPECT_NE(reporter.times.find("Single"), reporter.times.end());

    reporter.Finalize();
    EXPECT_NE(out.str().find("medians of 1 to 3 repetitions"), std::string::npos) << out.str();
}

// When only the aggregates are reported, their median stands.
TEST_F(RatioReporterTest, MedianAggregateStandsWhenItIsAllThereIs) {
    BenchRun median = iteration("Agg", "", 5.0, 0.02);
    median.run_type = BenchRun::RT_Aggregate;
    median.aggregate_name = "median";
    median.repetitions = 4;
    BenchRun mean = median;
    mean.aggregate_name = "mean";
    mean.real_accumulated_time = 50.0;
    reporter.ReportRuns({mean, median});
    EXPECT_DOUBLE_EQ(reporter.times.at("Agg"), 5.0);
    EXPECT_DOUBLE_EQ(reporter.repetitions.at("Agg"), 4.0);
    EXPECT_DOUBLE_EQ(reporter.coreWait.at("Agg"), 0.02);
}

// The note gives each run's median share and time of waiting for a core, and
// flags the figure when one of the runs waited more than 10 %.
TEST_F(RatioReporterTest, CoreWaitNoteFlagsWaitsAboveTenPercent) {
    reporter.ReportRuns({iteration("Quiet", "", 1, 0.01), iteration("Quiet", "", 1, 0.03),
                         iteration("Quiet", "", 1, 0.02)});
    reporter.ReportRuns({iteration("Busy", "", 1, 0.05), iteration("Busy", "", 1, 0.40),
                         iteration("Busy", "", 1, 0.30)});
    reporter.ReportRuns({iteration("Unmeasured", "", 1)});

    const std::string quiet = reporter.coreWaitNote({"Quiet"});
    EXPECT_EQ(quiet, "core wait 2.0 % (2 ms)");
    const std::string both = reporter.coreWaitNote({"Quiet", "Busy"});
    EXPECT_EQ(both.find("core wait 2.0 % (2 ms) / 30.0 % (2 ms)"), 0u) << both;
    EXPECT_NE(both.find("not a measure of the code"), std::string::npos) << both;
    EXPECT_EQ(reporter.coreWaitNote({"Unmeasured"}), "");
}

namespace {

void Trivial(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(Trivial)->Iterations(10);

}  // namespace

// Every benchmark runs 3 repetitions unless the command line names a number.
TEST_F(RatioReporterTest, BenchmarksRepeatThreeTimesByDefault) {
    char program[] = "bench";
    char filter[] = "--benchmark_filter=^Trivial";
    char* argv[] = {program, filter, nullptr};
    ASSERT_TRUE(korvane_bench::runBenchmarks(2, argv, reporter));
    ASSERT_EQ(reporter.repetitions.size(), 1u);
    EXPECT_DOUBLE_EQ(reporter.repetitions.begin()->second, 3.0);
    EXPECT_NE(reporter.times.find("Trivial"), reporter.times.end());
}
