// One-shot RGB liveness (the seven backend networks) on the sample plans at
// batch 1 and 8, against its seven network runs on the very same ready input
// tensors, one after the other on the calling thread (recorded from one call
// and replayed), measured in the same run. On one runtime worker the ratio is
// the cost of everything around the networks: transfers, crops, warps, the
// central cuts, the join and the combination. On four workers all networks
// are in flight together. Every runtime worker computes with one OpenCV
// thread; the runtime may add helper threads while queued networks wait
// on busy workers, which the "helpers" counter reports.
//
//   bench_oneshot --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Estimator/LivenessOneShotRGBEstimator/LivenessOneShotRGBEstimator.h"
#include "Image/ImageCv.h"
#include "RatioReporter.h"
#include "RuntimeWorkers.h"
#include "SDK/RuntimeHelpers.h"
#include "Warper/Warper.h"

namespace {

using tolm::TOLMError;
using tolm_internal::LivenessOneShotRGBEstimator;

constexpr int kBatches[] = {1, 8};
constexpr int kWorkers[] = {1, 4};
constexpr int kMaxBatch = 8;

using korvane_bench::useWorkers;

// A smooth 640x480 picture with a face-sized box and five points in it.
struct Faces {
    Faces() {
        for (int i = 0; i < kMaxBatch; ++i) {
            cv::Mat noise(480, 640, CV_8UC3);
            cv::RNG rng(100 + i);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
            cv::Mat smooth;
            cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
            images.push_back(
                tolm_internal::convert::fromCV::image(smooth, true, tolm::Format::R8G8B8));
            tolm::Detection d;
            d.rect = tolm::FloatRect(230.0f + i, 120.0f, 160.0f, 200.0f);
            d.imageWidth = 640;
            d.imageHeight = 480;
            d.score = 1.0f;
            detections.push_back(d);
            tolm::Landmarks5 l{};
            l.landmarks[0] = {48.0f, 80.0f};
            l.landmarks[1] = {112.0f, 79.0f};
            l.landmarks[2] = {80.0f, 115.0f};
            l.landmarks[3] = {56.0f, 150.0f};
            l.landmarks[4] = {105.0f, 149.0f};
            landmarks.push_back(l);
        }
    }
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    std::vector<tolm::Landmarks5> landmarks;
};

const Faces& faces() {
    static const Faces f;
    return f;
}

tolm::ILivenessOneShotRGBEstimatorPtr estimator() {
    static const tolm::ILivenessOneShotRGBEstimatorPtr made = [] {
        useWorkers(1);
        return LivenessOneShotRGBEstimator::create(KORVANE_SAMPLE_DATA_DIR, 0.5f, 0.94f, 0.5f,
                                                   LivenessOneShotRGBEstimator::Strategy::Backend,
                                                   tolm_internal::Warper::create().value,
                                                   nurlo::DeviceClass::CPU, {})
            .value;
    }();
    return made;
}

TOLMError call(int batch, std::vector<tolm::LivenessOneShotRGBEstimation>& out) {
    const Faces& f = faces();
    return estimator()
        ->estimate(tolm::Span<const tolm::Image>(f.images.data(), batch),
                   tolm::Span<const tolm::Detection>(f.detections.data(), batch),
                   tolm::Span<const tolm::Landmarks5>(f.landmarks.data(), batch),
                   tolm::Span<tolm::LivenessOneShotRGBEstimation>(out.data(), batch))
        .getError();
}

void oneShot(benchmark::State& state, int batch, int workers) {
    std::vector<tolm::LivenessOneShotRGBEstimation> out(batch);
    if (!useWorkers(workers) || !estimator() || call(batch, out) != TOLMError::Ok) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const uint64_t helpers = nurlo::testing::helperThreadsStarted();
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        if (call(batch, out) != TOLMError::Ok) {
            state.SkipWithError("estimate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    wait.stop();
    // Threads the runtime added while queued work waited on busy workers:
    // with them a "1 worker" figure ran on more than one thread.
    state.counters["helpers"] =
        static_cast<double>(nurlo::testing::helperThreadsStarted() - helpers);
}

// The pushes of one call, replayed as synchronous runs in a row.
void networks(benchmark::State& state, int batch) {
    std::vector<tolm::LivenessOneShotRGBEstimation> out(batch);
    if (!useWorkers(1) || !estimator()) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    std::vector<nurlo::testing::RunRecord> records;
    {
        nurlo::testing::ScopedRecording recording;
        if (call(batch, out) != TOLMError::Ok) {
            state.SkipWithError("estimate failed");
            return;
        }
        records = recording.take();
    }
    std::map<std::string, std::shared_ptr<nurlo::Plan>> plans;
    for (const auto& r : records)
        plans[r.planPath] =
            tolm_internal::loadNetworkFile(r.planPath, nurlo::DeviceClass::CPU).plan;
    for (auto _ : state) {
        for (const auto& r : records) {
            auto result = nurlo::runtime::run(plans.at(r.planPath), nurlo::BindContext(r.inputs),
                                              r.launchOptions);
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["runs"] = static_cast<double>(records.size());
}

std::string callName(int batch, int workers) {
    return "OneShot_batch" + std::to_string(batch) + "_workers" + std::to_string(workers);
}
std::string networksName(int batch) { return "OneShotNetworks_batch" + std::to_string(batch); }

}  // namespace

int main(int argc, char** argv) {
    for (int batch : kBatches) {
        benchmark::RegisterBenchmark(networksName(batch).c_str(),
                                     [batch](benchmark::State& s) { networks(s, batch); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (int workers : kWorkers)
            benchmark::RegisterBenchmark(
                callName(batch, workers).c_str(),
                [batch, workers](benchmark::State& s) { oneShot(s, batch, workers); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf(
        "\nTime ratio of one call against its seven runs in a row (goal: at most 1.15 on one"
        " worker, 0.5 on four):\n");
    for (int batch : kBatches)
        for (int workers : kWorkers) {
            const double ratio = reporter.ratio(callName(batch, workers), networksName(batch));
            if (ratio >= 0)
                std::printf("  batch %d, %d worker(s): %.3f  %s\n", batch, workers, ratio,
                            reporter.coreWaitNote({callName(batch, workers)}).c_str());
        }
    return 0;
}
