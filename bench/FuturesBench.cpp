// Futures against the standard library's futures and a plain callback, in one
// run: set-then-get of one value, and a chain of three steps. Prints the time
// ratios against the std::promise/std::future baseline at the end.
#include <benchmark/benchmark.h>
#include <orix/Future.h>

#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "RatioReporter.h"

namespace {

void SetThenGet_orix(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        orix::promise<int> p;
        orix::future<int> f = p.get_future();
        p.set_value(++i);
        benchmark::DoNotOptimize(f.get());
    }
}

void SetThenGet_std(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::promise<int> p;
        std::future<int> f = p.get_future();
        p.set_value(++i);
        benchmark::DoNotOptimize(f.get());
    }
}

void SetThenGet_callback(benchmark::State& state) {
    int i = 0;
    int out = 0;
    std::function<void(int)> deliver = [&out](int v) { out = v; };
    for (auto _ : state) {
        deliver(++i);
        benchmark::DoNotOptimize(out);
    }
}

// Three continuations attached before the value arrives; the producer's
// set_value runs them all.
void Chain3_orix(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        orix::promise<int> p;
        auto f = p.get_future()
                     .then([](int v) { return v + 1; })
                     .then([](int v) { return v * 2; })
                     .then([](int v) { return v - 3; });
        p.set_value(++i);
        benchmark::DoNotOptimize(f.get());
    }
}

// The same three steps through the standard futures, which have no
// continuations: each step reads its input future and fulfils the next.
void Chain3_std(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::promise<int> p0, p1, p2, p3;
        std::future<int> f0 = p0.get_future(), f1 = p1.get_future(), f2 = p2.get_future(),
                         f3 = p3.get_future();
        p0.set_value(++i);
        p1.set_value(f0.get() + 1);
        p2.set_value(f1.get() * 2);
        p3.set_value(f2.get() - 3);
        benchmark::DoNotOptimize(f3.get());
    }
}

void Chain3_callback(benchmark::State& state) {
    int i = 0;
    int out = 0;
    std::function<void(int)> step3 = [&out](int v) { out = v - 3; };
    std::function<void(int)> step2 = [&step3](int v) { step3(v * 2); };
    std::function<void(int)> step1 = [&step2](int v) { step2(v + 1); };
    for (auto _ : state) {
        step1(++i);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(SetThenGet_orix)->MinTime(0.1);
BENCHMARK(SetThenGet_std)->MinTime(0.1);
BENCHMARK(SetThenGet_callback)->MinTime(0.1);
BENCHMARK(Chain3_orix)->MinTime(0.1);
BENCHMARK(Chain3_std)->MinTime(0.1);
BENCHMARK(Chain3_callback)->MinTime(0.1);

}  // namespace

int main(int argc, char** argv) {
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nTime ratio against std::promise/std::future (below 1: faster):\n");
    for (const char* group : {"SetThenGet", "Chain3"}) {
        const std::string base = std::string(group) + "_std";
        auto baseline = reporter.times.find(base);
        if (baseline == reporter.times.end() || baseline->second <= 0) continue;
        for (const char* kind : {"orix", "callback"}) {
            auto it = reporter.times.find(std::string(group) + "_" + kind);
            if (it == reporter.times.end()) continue;
            std::printf("  %-12s %-9s %.3f\n", group, kind, it->second / baseline->second);
        }
    }
    return 0;
}
