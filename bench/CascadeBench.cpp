// Cascade face finder on a 640 x 480 picture with the sample plans (the
// published network sizes, random weights): one detection split by stage (the
// nonNetworkShare counter), and eight concurrent detections against eight
// sequential ones in the same run (the scaling printed at the end, with the
// share of time the threads spent waiting for a core).
//
//   bench_cascade --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <nurlo/Runtime.h>

#include <cstdio>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Detector/MTCNN/MTCNN.h"
#include "RatioReporter.h"

namespace {

// A smooth picture with some structure, the same in every run.
cv::Mat picture() {
    cv::Mat noise(480, 640, CV_8UC3);
    cv::RNG rng(20261221);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
    for (int i = 0; i < 12; ++i) {
        cv::circle(smooth, cv::Point(rng.uniform(0, 640), rng.uniform(0, 480)), rng.uniform(15, 80),
                   cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                   cv::FILLED);
    }
    return smooth;
}

// The cascade as the face detector configures it, over the sample plans.
struct Cascade {
    mtcnn::MTCNN cascade{nurlo::runtime::LaunchOptions()};
    bool loaded = false;

    Cascade() {
        const std::string dir = KORVANE_SAMPLE_DATA_DIR;
        const mtcnn::MTCNN::PlanFilepaths paths(dir + "/FaceDet_v2_first_cpu.plan",
                                                dir + "/FaceDet_v2_second_cpu.plan",
                                                dir + "/FaceDet_v2_third_cpu.plan");
        loaded = cascade.loadCascades(paths, true);
        cascade.setCascadeThresholds(0.6f, 0.7f, 0.8f);
        cascade.setScaleFactor(0.73f);
        cascade.setMinSize(20);
    }
};

Cascade& shared() {
    static Cascade c;
    return c;
}

// Starts the runtime's workers once, with one compute thread per network run.
bool startRuntime() {
    nurlo::runtime::InitOptions options;
    options.numThreads = 8;
    options.mklThreads = 1;
    return nurlo::runtime::init(options) == nurlo::Status::Success;
}

void Cascade_singleByStage(benchmark::State& state) {
    if (!startRuntime() || !shared().loaded) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const cv::Mat image = picture();
    mtcnn::MTCNN::Statistics sum;
    uint64_t faces = 0;
    for (auto _ : state) {
        std::vector<mtcnn::Detection> out;
        mtcnn::MTCNN::Statistics s;
        shared().cascade.detect(image, out, &s);
        faces += out.size();
        sum.totalMs += s.totalMs;
        sum.pyramidMs += s.pyramidMs;
        sum.firstNetMs += s.firstNetMs;
        sum.firstMergeMs += s.firstMergeMs;
        sum.secondStageMs += s.secondStageMs;
        sum.secondNetMs += s.secondNetMs;
        sum.thirdStageMs += s.thirdStageMs;
        sum.thirdNetMs += s.thirdNetMs;
        sum.finalMergeMs += s.finalMergeMs;
        sum.secondInputs += s.secondInputs;
        sum.thirdInputs += s.thirdInputs;
        sum.levels = s.levels;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["totalMs"] = sum.totalMs / n;
    state.counters["pyramidMs"] = sum.pyramidMs / n;
    state.counters["firstNetMs"] = sum.firstNetMs / n;
    state.counters["firstMergeMs"] = sum.firstMergeMs / n;
    state.counters["secondStageMs"] = sum.secondStageMs / n;
    state.counters["secondNetMs"] = sum.secondNetMs / n;
    state.counters["thirdStageMs"] = sum.thirdStageMs / n;
    state.counters["thirdNetMs"] = sum.thirdNetMs / n;
    state.counters["finalMergeMs"] = sum.finalMergeMs / n;
    state.counters["levels"] = sum.levels;
    state.counters["secondInputs"] = sum.secondInputs / n;
    state.counters["thirdInputs"] = sum.thirdInputs / n;
    state.counters["faces"] = static_cast<double>(faces) / n;
    // Everything but the network runs: the first stage's net time also holds
    // its proposal decoding and per-level suppression, so this share is a
    // lower bound.
    const double network = sum.firstNetMs + sum.secondNetMs + sum.thirdNetMs;
    state.counters["nonNetworkShare"] = sum.totalMs > 0 ? 1.0 - network / sum.totalMs : 0;
}
BENCHMARK(Cascade_singleByStage)->Unit(benchmark::kMillisecond);

// Eight detections one after another on this thread: the baseline of the
// concurrent run below.
void Cascade_eightSequential(benchmark::State& state) {
    if (!startRuntime() || !shared().loaded) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const cv::Mat image = picture();
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            std::vector<mtcnn::Detection> out;
            shared().cascade.detect(image, out, nullptr);
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(Cascade_eightSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same eight detections queued at once on the runtime's workers.
void Cascade_eightConcurrent(benchmark::State& state) {
    if (!startRuntime() || !shared().loaded) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const cv::Mat image = picture();
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        std::vector<std::future<mtcnn::MTCNN::DetectionResult>> futures(8);
        for (auto& f : futures) {
            if (shared().cascade.detectAsync(image, f) != mtcnn::Ok) {
                state.SkipWithError("detection refused");
                return;
            }
        }
        for (auto& f : futures) benchmark::DoNotOptimize(f.get().detections.size());
    }
}
BENCHMARK(Cascade_eightConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double ratio = reporter.ratio("Cascade_eightConcurrent", "Cascade_eightSequential");
    if (ratio > 0) {
        std::printf("scaling of 8 concurrent detections: %.2f (8 = linear; goal: at least 6)\n",
                    1.0 / ratio);
        std::printf(
            "  sequential / concurrent: %s\n",
            reporter.coreWaitNote({"Cascade_eightSequential", "Cascade_eightConcurrent"}).c_str());
    }
    return 0;
}
