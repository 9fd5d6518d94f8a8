// The flow liveness estimator on the sample plans of the build's data
// directory, for sequences of 1, 5 and 10 frames, against its two big parts
// measured alone in the same run: the flows of the same cooked pairs
// (Coarse2FineFlow) and the two raw network runs on a ready input. The
// estimator's own work (checks, transfers, cooking, the transposed copy, the
// tensor and the reduction) is the estimate less both. Then 4 threads
// estimating at once against 1, on one OpenCV thread each.
#include <benchmark/benchmark.h>
#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>

#include <cstdio>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Estimator/Frame/PlanContracts.h"
#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"
#include "Estimator/LivenessFlowEstimator/LivenessFlowEstimator.h"
#include "Image/ImageCv.h"
#include "OpticalFlow/Interface.h"
#include "RatioReporter.h"
#include "SamplePlans.h"

namespace {

namespace fl = tolm_internal::flow_liveness;

constexpr int kFrames[] = {1, 5, 10};
constexpr int kMaxFrames = 10;
constexpr int kThreadedFrames = 5;
const OpticalFlowLib::Params kParams{0.012, 1.0, 20, 1, 1, 10};

// A smooth seeded 96x96 picture shifted by (dx, dy) pixels.
cv::Mat picture(double dx, double dy) {
    cv::Mat noise(24, 24, CV_8UC3);
    cv::RNG(17).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth, shifted;
    cv::resize(noise, smooth, cv::Size(96, 96), 0, 0, cv::INTER_CUBIC);
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::warpAffine(smooth, shifted, m, smooth.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return shifted;
}

struct Fixture {
    Fixture() {
        nurlo::runtime::InitOptions options;
        options.mklThreads = 1;  // one core per estimate, for the thread figures
        nurlo::runtime::init(options);
        cv::Mat reference = picture(0, 0);
        small = tolm_internal::convert::fromCV::image(reference, true, tolm::Format::R8G8B8);
        cookedSmall = fl::cookImage(reference);
        for (int i = 0; i < kMaxFrames; ++i) {
            // Never the reference itself: an identical pair takes the flow
            // library's degenerate path.
            cv::Mat frame = picture(0.25 + 0.3 * (i % 4), 0.15 + 0.2 * (i % 3));
            frames.push_back(
                tolm_internal::convert::fromCV::image(frame, true, tolm::Format::R8G8B8));
            cookedFrames.push_back(fl::cookImage(frame));
        }
        const std::string dir = KORVANE_SAMPLE_DATA_DIR;
        estimator =
            tolm_internal::LivenessFlowEstimator::create(dir.c_str(), nurlo::DeviceClass::CPU, {})
                .value;
        first = korvane_bench::loadSamplePlan(dir, tolm_plans::kFaceFlow1Plan);
        second = korvane_bench::loadSamplePlan(dir, tolm_plans::kFaceFlow2Plan);
    }

    tolm::Image small;
    cv::Mat cookedSmall;
    std::vector<tolm::Image> frames;
    std::vector<cv::Mat> cookedFrames;
    tolm::ILivenessFlowEstimatorPtr estimator;
    std::shared_ptr<nurlo::Plan> first, second;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string name(const char* what, int frames) {
    return what + std::string("_frames") + std::to_string(frames);
}

// The timed loop of one estimator call per iteration.
void estimateLoop(benchmark::State& state, tolm::Span<const tolm::Image> frames) {
    Fixture& f = fixture();
    for (auto _ : state) {
        double score = 0.0;
        if (f.estimator->estimate(f.small, frames, score) != tolm::TOLMError::Ok) {
            state.SkipWithError("estimate failed");
            return;
        }
        benchmark::DoNotOptimize(score);
    }
}

void BM_Estimate(benchmark::State& state) {
    Fixture& f = fixture();
    const int n = static_cast<int>(state.range(0));
    estimateLoop(state, tolm::Span<const tolm::Image>(f.frames.data(), static_cast<uint32_t>(n)));
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Flows(benchmark::State& state) {
    Fixture& f = fixture();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            cv::Mat vx, vy;
            OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, f.cookedSmall, f.cookedFrames[i],
                                                       kParams);
            benchmark::DoNotOptimize(vx.data);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Runs(benchmark::State& state) {
    Fixture& f = fixture();
    const int n = static_cast<int>(state.range(0));
    nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape{n, 2, 96, 96});
    for (auto _ : state) {
        for (const auto* plan : {&f.first, &f.second}) {
            auto result = nurlo::runtime::run(*plan, {{"data", tensor}});
            if (!result) {
                state.SkipWithError("run failed");
                return;
            }
            benchmark::DoNotOptimize(result->getOutput(0).buf(0));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

std::string threadsName(int threads) { return "Estimate_threads" + std::to_string(threads); }

// Every thread estimates its own sequence of kThreadedFrames frames on the
// one estimator.
void BM_EstimateThreads(benchmark::State& state) {
    Fixture& f = fixture();
    const tolm::Span<const tolm::Image> frames(f.frames.data(), kThreadedFrames);
    std::unique_ptr<korvane_bench::CoreWait> wait;
    if (state.thread_index() == 0) wait = std::make_unique<korvane_bench::CoreWait>(state);
    estimateLoop(state, frames);
    if (wait) wait->stop();
    state.SetItemsProcessed(state.iterations() * kThreadedFrames);
}

}  // namespace

int main(int argc, char** argv) {
    if (!fixture().estimator || !fixture().first || !fixture().second) {
        std::fprintf(stderr, "sample plans missing in %s\n", KORVANE_SAMPLE_DATA_DIR);
        return 1;
    }
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } benchmarks[] = {{"Estimate", BM_Estimate}, {"Flows", BM_Flows}, {"Runs", BM_Runs}};
    for (int n : kFrames)
        for (const auto& b : benchmarks)
            benchmark::RegisterBenchmark(name(b.name, n).c_str(), b.run)
                ->Arg(n)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3)
                ->UseRealTime();
    for (int threads : {1, 4})
        benchmark::RegisterBenchmark(threadsName(threads).c_str(), BM_EstimateThreads)
            ->Threads(threads)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->UseRealTime();
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf(
        "\nEstimate over the flows alone, and the estimator's own share of the estimate"
        " (estimate - flows - runs; goal: at most 5 %%):\n");
    for (int n : kFrames) {
        const double overFlows = reporter.ratio(name("Estimate", n), name("Flows", n));
        const double runs = reporter.ratio(name("Runs", n), name("Estimate", n));
        if (overFlows < 0 || runs < 0) continue;
        const double own = 1.0 - 1.0 / overFlows - runs;
        std::printf("  %2d frame(s): %.3f  (runs %.1f %%, own work %.1f %%)\n", n, overFlows,
                    100.0 * runs, 100.0 * own);
    }
    // Threaded runs report the wall time over the iterations of all threads,
    // so the throughput of 4 threads over 1 is t1 / t4.
    const double throughput = reporter.ratio(threadsName(1), threadsName(4));
    if (throughput > 0)
        std::printf(
            "\nThroughput of 4 threads over 1 (goal: at least 3 on 4 free cores): %.2f  (%s)\n",
            throughput, reporter.coreWaitNote({threadsName(1), threadsName(4)}).c_str());
    return 0;
}
