// The human detector with keypoints over the sample plans (random weights,
// the sample picture's few bodies): one 1920 x 1080 region and four 640 x 480
// regions, each against the bare network runs of the very same input tensors
// in the same run (recorded from one call and replayed: the body finder's
// runs and the keypoint network's push), so that the ratios give the share
// of everything else: planning, crops, decoding, clustering, mapping, the
// keypoint crops and decoding. The four-region call also runs with 4 workers.
// Redetection (tracking) of 1, 4 and 16 boxes in each of the four images is
// timed against detection of the same images, boxes only, 1 worker: up to 4
// boxes per image it should cost at most half of detecting.
//
//   bench_humandetector --benchmark_min_time=0.5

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

#include "Detector/HumanDetector.h"
#include "Image/ImageCv.h"
#include "RatioReporter.h"
#include "RuntimeWorkers.h"
#include "SDK/RuntimeHelpers.h"
#include "Settings/Config.h"

namespace {

using tolm::TOLMError;

// A smooth picture with some structure, the same in every run.
tolm::Image picture(int width, int height, uint64_t seed) {
    // One generator supplies the noise and then the circles, so adding or reordering draws changes
    // every picture that follows from the same seed.
    cv::Mat noise(height, width, CV_8UC3);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 256 gives the full byte range 0 to 255.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    // With an empty kernel size OpenCV derives the kernel from the sigma of 3.0.
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
    // The discs are drawn after the blur and so keep sharp edges on the smooth background.
    for (int i = 0; i < 12; ++i) {
        cv::circle(
            smooth, cv::Point(rng.uniform(0, width), rng.uniform(0, height)), rng.uniform(30, 200),
            cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    }
    return tolm_internal::convert::fromCV::image(smooth, true, tolm::Format::R8G8B8);
}

using korvane_bench::useWorkers;

// The two lists run in parallel: rois[i] is the region searched in images[i], so both must have
// the same length.
struct Call {
    std::vector<tolm::Image> images;
    std::vector<tolm::Rect> rois;
};

Call oneRegion() { return {{picture(1920, 1080, 1)}, {{0, 0, 1920, 1080}}}; }
Call fourRegions() {
    Call call;
    // Seeds 10 to 13 give four different pictures, so no region repeats another's input.
    for (uint64_t i = 0; i < 4; ++i) {
        call.images.push_back(picture(640, 480, 10 + i));
        call.rois.push_back({0, 0, 640, 480});
    }
    return call;
}

// Made on first use and then shared by all benchmarks here, so loading stays out of the timed
// loops. Creation is tried once, and callers test the result for null before using it.
tolm::Ref<tolm_internal::HumanDetector> detector() {
    static tolm::Ref<tolm_internal::HumanDetector> made = [] {
        auto settings = tolm_internal::Config::create();
        auto created = tolm_internal::HumanDetector::create(KORVANE_SAMPLE_DATA_DIR, settings.get(),
                                                            nurlo::DeviceClass::CPU,
                                                            nurlo::runtime::LaunchOptions());
        return tolm::Ref<tolm_internal::HumanDetector>(
            static_cast<tolm_internal::HumanDetector*>(created.value.get()));
    }();
    return made;
}

// The network runs of one call as the runtime received them, with their plans.
struct Replay {
    std::vector<nurlo::testing::RunRecord> records;
    std::map<std::string, std::shared_ptr<nurlo::Plan>> plans;
    size_t bodies = 0;
};

// Makes one real detection with recording on, then loads each plan it used. The detect arguments
// must stay the same as in the timed detect() below, or the two times would no longer describe the
// same work.
Replay record(const Call& call) {
    Replay replay;
    nurlo::testing::ScopedRecording recording;
    auto found =
        detector()->detect(call.images, call.rois, 16, tolm::HumanDetectionType::WithLandmarks17);
    // Taken before the plans are loaded, so the list holds just what the detection call caused.
    replay.records = recording.take();
    if (found.isOk())
        for (uint32_t i = 0; i < found.value->getSize(); ++i)
            replay.bodies += found.value->getSize(i);
    // Several records can name the same plan; it is loaded for the first and shared by the rest.
    for (const auto& r : replay.records)
        if (!replay.plans.count(r.planPath))
            replay.plans[r.planPath] =
                tolm_internal::loadNetworkFile(r.planPath, nurlo::DeviceClass::CPU).plan;
    return replay;
}

void detect(benchmark::State& state, const Call& call, int workers) {
    // The worker count is set on each entry, before the detector is first made, because benchmarks
    // with 1 and 4 workers follow one another in the same process.
    if (!useWorkers(workers) || !detector()) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    for (auto _ : state) {
        auto found = detector()->detect(call.images, call.rois, 16,
                                        tolm::HumanDetectionType::WithLandmarks17);
        // After SkipWithError the loop must be left at once, hence the return.
        if (found.isError()) {
            state.SkipWithError("detection failed");
            return;
        }
        benchmark::DoNotOptimize(found.value.get());
    }
}

void networks(benchmark::State& state, const Call& call) {
    // One worker, as in the one-worker detect() runs that these times are divided by.
    if (!useWorkers(1) || !detector()) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    // Recording and plan loading come before the loop and are not timed. The library may enter
    // this function several times while it settles the iteration count, and each entry records
    // afresh.
    const Replay replay = record(call);
    for (auto _ : state) {
        for (const auto& r : replay.records) {
            // The run consumes its bind context, so each replay builds a new one from the recorded
            // inputs; that small cost is part of the measured time.
            nurlo::BindContext bind(r.inputs);
            const auto& plan = replay.plans.at(r.planPath);
            if (r.kind == nurlo::testing::RunRecord::Kind::Run) {
                benchmark::DoNotOptimize(
                    nurlo::runtime::run(plan, std::move(bind), r.launchOptions));
            } else {
                // Waiting on the result here keeps the pushed work inside the timed loop and
                // finishes it before the next record starts.
                benchmark::DoNotOptimize(
                    nurlo::runtime::push(plan, std::move(bind), r.launchOptions).get());
            }
        }
    }
    state.counters["runs"] = static_cast<double>(replay.records.size());
    state.counters["bodies"] = static_cast<double>(replay.bodies);
}

// `perImage` boxes of 80 x 160 on a grid over each image of `call`.
std::vector<std::vector<tolm::Detection>> boxesFor(const Call& call, int perImage) {
    std::vector<std::vector<tolm::Detection>> boxes(call.images.size());
    for (size_t i = 0; i < call.images.size(); ++i) {
        const int w = call.images[i].getWidth(), h = call.images[i].getHeight();
        for (int b = 0; b < perImage; ++b) {
            // Four columns spread from edge to edge: for w = 640 the integer division gives x = 0,
            // 186, 373 and 560, and 560 + 80 reaches the right edge. The image must be at least 80
            // x 160, or positions turn negative.
            const float x = static_cast<float>((b % 4) * (w - 80) / 3);
            // Every four boxes start a new row: for h = 480, y = 0, 106, 213 and 320. Box 5 lands
            // at (186, 106). Rows are closer than the box height, so neighbouring rows overlap,
            // and a 17th box would repeat the first.
            const float y = static_cast<float>((b / 4 % 4) * (h - 160) / 3);
            boxes[i].push_back({{x, y, 80.0f, 160.0f}, w, h, 0.9f});
        }
    }
    return boxes;
}

// The baseline for redetect(): boxes only and one worker, so neither side includes keypoint work.
void detectBoxes(benchmark::State& state, const Call& call) {
    if (!useWorkers(1) || !detector()) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    for (auto _ : state) {
        auto found = detector()->detect(call.images, call.rois, 16,
                                        tolm::HumanDetectionType::BoxOnly);
        if (found.isError()) {
            state.SkipWithError("detection failed");
            return;
        }
        benchmark::DoNotOptimize(found.value.get());
    }
}

void redetect(benchmark::State& state, const Call& call, int perImage) {
    if (!useWorkers(1) || !detector()) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const std::vector<std::vector<tolm::Detection>> boxes = boxesFor(call, perImage);
    // These spans only view the vectors in `boxes`, which must stay alive and unchanged while the
    // loop runs.
    std::vector<tolm::Span<const tolm::Detection>> lists(boxes.begin(), boxes.end());
    for (auto _ : state) {
        auto found = detector()->redetect(
            call.images, tolm::Span<tolm::Span<const tolm::Detection>>(lists),
            tolm::HumanDetectionType::BoxOnly);
        if (found.isError()) {
            state.SkipWithError("redetection failed");
            return;
        }
        benchmark::DoNotOptimize(found.value.get());
    }
    // Boxes per call over all images: 4 per image in four images gives 16.
    state.counters["boxes"] = static_cast<double>(perImage * boxes.size());
}

}  // namespace

int main(int argc, char** argv) {
    // The registered lambdas hold references to these two, so they must live until runBenchmarks
    // returns.
    const Call one = oneRegion();
    const Call four = fourRegions();
    const auto add = [](const char* name, std::function<void(benchmark::State&)> f) {
        // Wall time is used because work done on worker threads would not show in the main
        // thread's CPU time.
        benchmark::RegisterBenchmark(name, f)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("HumanDetector_oneRegionNetworks", [&](benchmark::State& s) { networks(s, one); });
    add("HumanDetector_oneRegion", [&](benchmark::State& s) { detect(s, one, 1); });
    add("HumanDetector_fourRegionsNetworks", [&](benchmark::State& s) { networks(s, four); });
    add("HumanDetector_fourRegions", [&](benchmark::State& s) { detect(s, four, 1); });
    add("HumanDetector_fourRegions4Workers", [&](benchmark::State& s) { detect(s, four, 4); });
    add("HumanDetector_fourRegionsBoxes", [&](benchmark::State& s) { detectBoxes(s, four); });
    // Index r ties a count to its name, both here and in the report at the end.
    const int perImage[] = {1, 4, 16};
    const char* redetectNames[] = {"HumanDetector_redetect1PerImage",
                                   "HumanDetector_redetect4PerImage",
                                   "HumanDetector_redetect16PerImage"};
    for (int r = 0; r < 3; ++r) {
        // Copied into the lambda by value, since the lambda runs long after this iteration has
        // ended.
        const int n = perImage[r];
        add(redetectNames[r], [&four, n](benchmark::State& s) { redetect(s, four, n); });
    }

    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    // The names must match the registered ones exactly, as the reporter looks times up by name.
    const struct {
        const char* call;
        const char* networks;
    } shares[] = {{"HumanDetector_oneRegion", "HumanDetector_oneRegionNetworks"},
                  {"HumanDetector_fourRegions", "HumanDetector_fourRegionsNetworks"}};
    for (const auto& s : shares) {
        // Network time over whole-call time: 80 ms of 100 ms gives 0.8, printed as a non-network
        // share of 20.0 %. Both are separate measurements, so noise can push a small share below
        // zero.
        const double ratio = reporter.ratio(s.networks, s.call);
        if (ratio > 0)
            std::printf("%s: non-network share %.1f %%\n", s.call, 100.0 * (1.0 - ratio));
    }
    // The one-worker time is on top, so larger is better: 120 ms against 40 ms prints 3.00x.
    const double scaling =
        reporter.ratio("HumanDetector_fourRegions", "HumanDetector_fourRegions4Workers");
    if (scaling > 0) std::printf("four regions, 1 -> 4 workers: %.2fx faster\n", scaling);
    for (int r = 0; r < 3; ++r) {
        // Here smaller is better: 12 ms of redetection against 30 ms of detection prints 0.40.
        const double cost = reporter.ratio(redetectNames[r], "HumanDetector_fourRegionsBoxes");
        if (cost > 0)
            std::printf("redetect %d box(es) per image / detect: %.2f\n", perImage[r], cost);
    }
    return 0;
}
