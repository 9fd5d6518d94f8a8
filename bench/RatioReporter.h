#pragma once

// Console output plus, for each benchmark run, the median real time per
// iteration over its repetitions, keyed by its full name, for the ratios a
// benchmark prints at the end. Benchmarks run 3 repetitions unless the
// command line asks otherwise.
//
// A scaling benchmark (threads against one thread) also measures the time
// its threads spent waiting for a core (CoreWait below): on a shared machine
// a figure taken while the threads waited more than kCoreWaitLimit of their
// runnable time measures the neighbours, not the code, and coreWaitNote says
// so.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace korvane_bench {

// Repetitions of every benchmark when the command line names none.
constexpr int kDefaultRepetitions = 3;
// Share of the threads' runnable time spent waiting for a core above which a
// figure is not a measure of the code.
constexpr double kCoreWaitLimit = 0.10;
// The counters in which CoreWait leaves, for one run, the share of waiting
// and the waiting time per iteration (milliseconds, all threads together).
constexpr const char* kCoreWaitCounter = "coreWait";
constexpr const char* kCoreWaitMsCounter = "coreWaitMs";

// Time the threads of this process have spent on a core and waiting for one
// (nanoseconds), by thread id, from /proc/self/task/*/schedstat. Empty where
// the kernel does not offer it.
struct ThreadTimes {
    uint64_t onCore = 0;
    uint64_t waiting = 0;
};

inline std::map<long, ThreadTimes> readThreadTimes() {
    std::map<long, ThreadTimes> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            unsigned long long onCore = 0, waiting = 0;
            if (std::fscanf(file, "%llu %llu", &onCore, &waiting) == 2)
                out[std::strtol(entry->d_name, nullptr, 10)] = ThreadTimes{onCore, waiting};
            std::fclose(file);
        }
    }
    closedir(tasks);
    return out;
}

// Measures from construction to stop() (or destruction) the share of the
// process's runnable thread time spent waiting for a core, waiting / (on core
// + waiting), and leaves it in the run's kCoreWaitCounter counter, the
// waiting time per iteration in kCoreWaitMsCounter; threads that end
// meanwhile are not counted. Made just before the timed loop of a
// scaling benchmark, after its worker threads have started.
class CoreWait {
public:
    explicit CoreWait(benchmark::State& state) : state_(state), start_(readThreadTimes()) {}
    ~CoreWait() { stop(); }
    CoreWait(const CoreWait&) = delete;
    CoreWait& operator=(const CoreWait&) = delete;

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        uint64_t onCore = 0, waiting = 0;
        for (const auto& now : readThreadTimes()) {
            const auto before = start_.find(now.first);
            const ThreadTimes base = before == start_.end() ? ThreadTimes{} : before->second;
            onCore += now.second.onCore - std::min(base.onCore, now.second.onCore);
            waiting += now.second.waiting - std::min(base.waiting, now.second.waiting);
        }
        const uint64_t runnable = onCore + waiting;
        state_.counters[kCoreWaitCounter] =
            runnable > 0 ? static_cast<double>(waiting) / static_cast<double>(runnable) : 0.0;
        state_.counters[kCoreWaitMsCounter] = benchmark::Counter(
            static_cast<double>(waiting) * 1e-6, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    const std::map<long, ThreadTimes> start_;
    bool stopped_ = false;
};

// Values by full run name; find also takes a name without its "/..." parts
// (arguments, min_time, real_time) when exactly one run has that name, so
// that families of variants never stand for one another.
class RunValues : public std::map<std::string, double> {
public:
    const_iterator find(const std::string& name) const {
        const auto exact = std::map<std::string, double>::find(name);
        if (exact != end()) return exact;
        const std::string prefix = name + "/";
        const_iterator found = end();
        for (auto it = lower_bound(prefix);
             it != end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            if (found != end()) return end();  // more than one variant
            found = it;
        }
        return found;
    }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration) {
                samples_[name].push_back(run.GetAdjustedRealTime());
                const auto wait = run.counters.find(kCoreWaitCounter);
                if (wait != run.counters.end()) waitSamples_[name].push_back(wait->second.value);
                const auto ms = run.counters.find(kCoreWaitMsCounter);
                if (ms != run.counters.end()) waitMsSamples_[name].push_back(ms->second.value);
            } else if (run.aggregate_name == "median" && samples_.find(name) == samples_.end()) {
                // Only the aggregates are reported: their median stands.
                times[name] = run.GetAdjustedRealTime();
                repetitions[name] = static_cast<double>(run.repetitions);
                const auto wait = run.counters.find(kCoreWaitCounter);
                if (wait != run.counters.end()) coreWait[name] = wait->second.value;
                const auto ms = run.counters.find(kCoreWaitMsCounter);
                if (ms != run.counters.end()) coreWaitMs[name] = ms->second.value;
            }
        }
        for (const auto& entry : samples_) {
            times[entry.first] = median(entry.second);
            repetitions[entry.first] = static_cast<double>(entry.second.size());
        }
        for (const auto& entry : waitSamples_) coreWait[entry.first] = median(entry.second);
        for (const auto& entry : waitMsSamples_) coreWaitMs[entry.first] = median(entry.second);
    }

    // Says, before the tables a benchmark prints, what their figures are.
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (repetitions.empty()) return;
        double fewest = repetitions.begin()->second, most = fewest;
        for (const auto& entry : repetitions) {
            fewest = std::min(fewest, entry.second);
            most = std::max(most, entry.second);
        }
        char text[96];
        if (most == 1)
            std::snprintf(text, sizeof text,
                          "Figures below: one repetition of each benchmark, not a median.");
        else if (fewest == most)
            std::snprintf(text, sizeof text,
                          "Figures below: medians of %.0f repetitions of each benchmark.", most);
        else
            std::snprintf(text, sizeof text,
                          "Figures below: medians of %.0f to %.0f repetitions of each benchmark.",
                          fewest, most);
        GetOutputStream() << "\n" << text << std::endl;
    }

    // Median real time per iteration, by full run name.
    RunValues times;
    // Number of repetitions behind each time.
    RunValues repetitions;
    // Median share of waiting for a core, and median waiting time per
    // iteration (ms), of the runs that measured them.
    RunValues coreWait;
    RunValues coreWaitMs;

    // Time of `name` over time of `baseline`, or a negative value when either
    // did not run (or names more than one run).
    double ratio(const std::string& name, const std::string& baseline) const {
        const auto a = times.find(name);
        const auto b = times.find(baseline);
        if (a == times.end() || b == times.end() || b->second <= 0) return -1.0;
        return a->second / b->second;
    }

    // "core wait 1.2 % (0.3 ms) / 3.4 % (2.1 ms)": the share of the threads'
    // runnable time and the time per iteration they waited for a core, over
    // the runs named that measured it, with a warning when one of them waited
    // more than kCoreWaitLimit; empty when none did.
    std::string coreWaitNote(std::initializer_list<std::string> names) const {
        std::string shares;
        bool tooLong = false;
        for (const std::string& name : names) {
            const auto wait = coreWait.find(name);
            if (wait == coreWait.end()) continue;
            const auto ms = coreWaitMs.find(name);
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %% (%.3g ms)", 100.0 * wait->second,
                          ms == coreWaitMs.end() ? 0.0 : ms->second);
            shares += (shares.empty() ? "" : " / ") + std::string(text);
            tooLong = tooLong || wait->second > kCoreWaitLimit;
        }
        if (shares.empty()) return shares;
        return "core wait " + shares +
               (tooLong ? " -- above 10 %: not a measure of the code, rerun on a quiet machine"
                        : "");
    }

private:
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::vector<double>> waitSamples_;
    std::map<std::string, std::vector<double>> waitMsSamples_;
};

// Runs the benchmarks that the command line selects through `reporter`, each
// kDefaultRepetitions times unless the command line sets the repetitions;
// false when an argument was not understood.
inline bool runBenchmarks(int argc, char** argv, RatioReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=3";
    static_assert(kDefaultRepetitions == 3, "the default argument spells the default");
    const bool named = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    });
    if (!named) args.insert(args.begin() + (argc > 0 ? 1 : 0), repetitions);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace korvane_bench
