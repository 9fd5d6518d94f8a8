// Batches of 1, 8 and 32 warps through the natural light estimator (the
// asynchronous chain: transfer, crop tasks, one push, decode) and the glasses
// estimator (the synchronous path: one run per image) on the sample plans of
// the build's data directory, each against the same work done directly: the
// same crops as a plain OpenCV loop and the raw runtime run of the plan on
// the ready tensor, measured in the same run. Prints the ratios at the end;
// the frame's own cost is the ratio minus one.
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
#include "Estimator/Glasses/GlassesEstimator.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "RatioReporter.h"
#include "SamplePlans.h"

namespace {

constexpr int kBatches[] = {1, 8, 32};
constexpr int kMaxBatch = 32;

struct Fixture {
    Fixture() {
        nurlo::runtime::init(nurlo::runtime::InitOptions());
        for (int i = 0; i < kMaxBatch; ++i) {
            cv::Mat pixels(250, 250, CV_8UC3);
            cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
            warps.emplace_back(250, 250, tolm::Format::R8G8B8, pixels.data);
        }
        const std::string dir = KORVANE_SAMPLE_DATA_DIR;
        naturalLight = tolm_internal::NaturalLightEstimator::create(
                           dir.c_str(), nurlo::DeviceClass::CPU, {}, 0.5f)
                           .value;
        glasses = tolm_internal::GlassesEstimator::create(dir.c_str(), nurlo::DeviceClass::CPU, {},
                                                          0.986f, 0.57f, 0.506f)
                      .value;
        naturalLightPlan = korvane_bench::loadSamplePlan(dir, tolm_plans::kNaturalLightPlan);
        glassesPlan = korvane_bench::loadSamplePlan(dir, tolm_plans::kGlassesPlan);
    }

    std::vector<tolm::Image> warps;
    tolm::INaturalLightEstimatorPtr naturalLight;
    tolm::IGlassesEstimatorPtr glasses;
    std::shared_ptr<nurlo::Plan> naturalLightPlan;
    std::shared_ptr<nurlo::Plan> glassesPlan;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Cuts `region` of a warp, resizes it to the plan's input and writes it as
// planar floats times `scale` at `out`.
void plainCrop(const tolm::Image& warp, const cv::Rect& region, float scale, int side, float* out) {
    const cv::Mat view(250, 250, CV_8UC3, const_cast<void*>(warp.getData()));
    cv::Mat resized, floats;
    cv::resize(view(region), resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(floats, CV_32FC3, scale);
    const size_t plane = static_cast<size_t>(side) * side;
    std::vector<cv::Mat> planes{cv::Mat(side, side, CV_32F, out),
                                cv::Mat(side, side, CV_32F, out + plane),
                                cv::Mat(side, side, CV_32F, out + 2 * plane)};
    cv::split(floats, planes);
}

std::string name(const char* what, int batch) {
    return what + std::string("_batch") + std::to_string(batch);
}

void BM_NaturalLight(benchmark::State& state) {
    Fixture& f = fixture();
    const int batch = static_cast<int>(state.range(0));
    std::vector<tolm::NaturalLightEstimation> out(batch);
    const tolm::Span<const tolm::Image> warps(f.warps.data(), batch);
    for (auto _ : state) {
        if (f.naturalLight->estimate(warps, out) != tolm::TOLMError::Ok) {
            state.SkipWithError("estimate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_NaturalLightBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    const int batch = static_cast<int>(state.range(0));
    const int side = tolm_plans::kNaturalLightPlan.width;
    nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape{batch, 3, side, side});
    float* data = static_cast<float*>(tensor.bufMut(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            plainCrop(f.warps[i], cv::Rect(16, 16, 219, 219), 1.0f, side,
                      data + static_cast<size_t>(i) * 3 * side * side);
        auto result = nurlo::runtime::run(f.naturalLightPlan, {{"data", tensor}});
        if (!result) {
            state.SkipWithError("run failed");
            return;
        }
        benchmark::DoNotOptimize(result->getOutput(0).buf(0));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_Glasses(benchmark::State& state) {
    Fixture& f = fixture();
    const int batch = static_cast<int>(state.range(0));
    std::vector<tolm::GlassesEstimation> out(batch);
    const tolm::Span<const tolm::Image> warps(f.warps.data(), batch);
    for (auto _ : state) {
        if (f.glasses->estimate(warps, out) != tolm::TOLMError::Ok) {
            state.SkipWithError("estimate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_GlassesBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    const int batch = static_cast<int>(state.range(0));
    const int side = tolm_plans::kGlassesPlan.width;
    nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape{1, 3, side, side});
    float* data = static_cast<float*>(tensor.bufMut(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            plainCrop(f.warps[i], cv::Rect(13, 13, 224, 224), 1.0f / 255.0f, side, data);
            auto result = nurlo::runtime::run(f.glassesPlan, {{"data", tensor}});
            if (!result) {
                state.SkipWithError("run failed");
                return;
            }
            benchmark::DoNotOptimize(result->getOutput(0).buf(0));
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

int main(int argc, char** argv) {
    if (!fixture().naturalLight || !fixture().glasses || !fixture().naturalLightPlan ||
        !fixture().glassesPlan) {
        std::fprintf(stderr, "sample plans missing in %s\n", KORVANE_SAMPLE_DATA_DIR);
        return 1;
    }
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } benchmarks[] = {{"NaturalLight", BM_NaturalLight},
                      {"NaturalLightBaseline", BM_NaturalLightBaseline},
                      {"Glasses", BM_Glasses},
                      {"GlassesBaseline", BM_GlassesBaseline}};
    for (int batch : kBatches)
        for (const auto& b : benchmarks)
            benchmark::RegisterBenchmark(name(b.name, batch).c_str(), b.run)
                ->Arg(batch)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3)
                ->UseRealTime();
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf(
        "\nTime ratio against crops plus the raw run (goal: at most 1.10 at batch 8 and"
        " above):\n");
    for (int batch : kBatches)
        for (const char* what : {"NaturalLight", "Glasses"}) {
            const double ratio = reporter.ratio(
                name(what, batch), name((std::string(what) + "Baseline").c_str(), batch));
            if (ratio >= 0) std::printf("  %-12s batch %2d: %.3f\n", what, batch, ratio);
        }
    return 0;
}
