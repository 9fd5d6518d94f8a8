// The inference runtime against OpenCV's dnn module called directly on the
// same model, in the same run:
//   BM_NurloRun vs BM_OpenCvForward        run overhead (goal: ratio <= 1.1)
//   BM_NurloPushThroughput<workers>        concurrent runs of one plan with 1,
//                                          4 and all (0) workers (goal:
//                                          near-linear)
#include <benchmark/benchmark.h>
#include <nurlo/Runtime.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "support/NetFixtures.h"

namespace {

constexpr int kSize = 112;

struct Fixture {
    korvane_test::TempDir dir;
    std::string bytes;
    std::shared_ptr<nurlo::Plan> plan;

    Fixture() {
        const onnx_writer::Model model = korvane_test::smallConvNet(kSize);
        bytes = model.serialize();
        nurlo::PlanLibrary library;
        if (library.open(korvane_test::writeModel(dir, "bench_cpu.plan", model)) ==
            nurlo::Status::Success)
            library.loadPlan(0, plan);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

nurlo::Tensor makeInput(int batch) {
    nurlo::Tensor t(nurlo::DataType::Float32, nurlo::TensorShape{batch, 3, kSize, kSize});
    const auto values = korvane_test::randomFloats(t.elementCount(), 3);
    std::memcpy(t.bufMut(0), values.data(), t.byteSize());
    return t;
}

// The overhead pair runs the compute library on one thread: the comparison is
// of the call paths, and one thread keeps it steady on a shared machine.
void BM_NurloRun(benchmark::State& state) {
    auto& f = fixture();
    cv::setNumThreads(1);
    const nurlo::Tensor input = makeInput(1);
    for (auto _ : state) {
        auto result = nurlo::runtime::run(f.plan, {{"data", input}});
        if (!result) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_NurloRun)->Unit(benchmark::kMicrosecond);

void BM_OpenCvForward(benchmark::State& state) {
    auto& f = fixture();
    cv::setNumThreads(1);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(f.bytes.data(), f.bytes.size());
    const nurlo::Tensor input = makeInput(1);
    const int sizes[] = {1, 3, kSize, kSize};
    const cv::Mat blob(4, sizes, CV_32F, const_cast<void*>(input.buf(0)));
    const std::vector<cv::String> names = {"out"};
    for (auto _ : state) {
        net.setInput(blob, "data");
        std::vector<cv::Mat> outs;
        net.forward(outs, names);
        benchmark::DoNotOptimize(outs);
    }
}
BENCHMARK(BM_OpenCvForward)->Unit(benchmark::kMicrosecond);

// 64 batch-1 pushes on one plan per iteration; one compute thread per
// worker so that the workers, not the compute library, give the scaling.
template <int Workers>
void BM_NurloPushThroughput(benchmark::State& state) {
    auto& f = fixture();
    nurlo::runtime::term();
    nurlo::runtime::InitOptions options;
    options.numThreads = Workers;  // 0: one per core
    options.mklThreads = 1;
    nurlo::runtime::init(options);
    const nurlo::Tensor input = makeInput(1);
    constexpr int kRuns = 64;
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        std::vector<orix::future<nurlo::runtime::Result>> futures;
        futures.reserve(kRuns);
        for (int i = 0; i < kRuns; ++i)
            futures.push_back(nurlo::runtime::push(f.plan, {{"data", input}}));
        for (auto& future : futures) future.get();
    }
    wait.stop();  // before the workers end
    state.SetItemsProcessed(state.iterations() * kRuns);
    nurlo::runtime::term();
}
BENCHMARK_TEMPLATE(BM_NurloPushThroughput, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_NurloPushThroughput, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_NurloPushThroughput, 0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double overhead = reporter.ratio("BM_NurloRun", "BM_OpenCvForward");
    if (overhead >= 0)
        std::printf("\nTime ratio of run against cv::dnn forward (goal: at most 1.1): %.3f\n",
                    overhead);
    const double four = reporter.ratio("BM_NurloPushThroughput<1>", "BM_NurloPushThroughput<4>");
    const double all = reporter.ratio("BM_NurloPushThroughput<1>", "BM_NurloPushThroughput<0>");
    if (four >= 0 && all >= 0) {
        std::printf("Push throughput against one worker: 4 workers %.2fx, %u workers %.2fx\n", four,
                    std::max(1u, std::thread::hardware_concurrency()), all);
        std::printf("  1 / 4 / all workers: %s\n",
                    reporter
                        .coreWaitNote({"BM_NurloPushThroughput<1>", "BM_NurloPushThroughput<4>",
                                       "BM_NurloPushThroughput<0>"})
                        .c_str());
    }
    return 0;
}
