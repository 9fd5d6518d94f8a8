// 32 face crops of 112x112 from one 1920x1080 frame, channel-first float with
// per-channel normalisation: the cropper on 1, 2, 4 and 8 runtime workers
// against the same work as a plain single-threaded loop of OpenCV calls,
// measured in the same run. Prints at the end each time ratio against the
// plain loop and the speed-up over one worker, with the share of time the
// threads spent waiting for a core.
#include <benchmark/benchmark.h>
#include <nurlo/Runtime.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Crop/Cropper.h"
#include "RatioReporter.h"

namespace {

using tolm_internal::CropDesc;
using tolm_internal::MeanStd;

constexpr int kWidth = 1920, kHeight = 1080, kCrops = 32, kSide = 112;
const MeanStd kMeanStd{{123.7f, 116.3f, 103.5f}, {58.4f, 57.1f, 57.4f}};

struct Fixture {
    Fixture() : frame(kHeight, kWidth, CV_8UC3) {
        cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
        image = tolm::Image(kWidth, kHeight, tolm::Format::B8G8R8, frame.data,
                            tolm::Image::MemoryCPU, 0);
        // Face boxes of 150 to 300 pixels spread over the frame, a few of them
        // reaching past its border.
        for (int i = 0; i < kCrops; ++i) {
            const int side = 150 + (i * 37) % 150;
            CropDesc d;
            d.sourceRect = {(i % 8) * 250 - 40, (i / 8) * 270 - 30, side, side};
            d.canvasSize = {side, side};
            d.targetSize = {kSide, kSide};
            crops.push_back(d);
        }
    }
    cv::Mat frame;
    tolm::Image image;
    std::vector<CropDesc> crops;
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// The same work, done the plain way: cut (zero-padded), resize, convert,
// normalise and split into planes, one crop after the other.
void plainLoop(const Fixture& f, std::vector<float>& out) {
    const cv::Mat view(kHeight, kWidth, CV_8UC3, const_cast<void*>(f.image.getData()));
    const cv::Scalar mean(kMeanStd.mean[0], kMeanStd.mean[1], kMeanStd.mean[2]);
    const cv::Scalar scale(1.0 / kMeanStd.std[0], 1.0 / kMeanStd.std[1], 1.0 / kMeanStd.std[2]);
    const size_t plane = kSide * kSide;
    for (int i = 0; i < kCrops; ++i) {
        const tolm::Rect& r = f.crops[i].sourceRect;
        const cv::Rect box(r.x, r.y, r.width, r.height);
        const cv::Rect inside = box & cv::Rect(0, 0, kWidth, kHeight);
        cv::Mat region = cv::Mat::zeros(r.height, r.width, CV_8UC3);
        view(inside).copyTo(region(inside - box.tl()));
        cv::Mat resized, floats;
        cv::resize(region, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
        resized.convertTo(floats, CV_32FC3);
        cv::subtract(floats, mean, floats);
        cv::multiply(floats, scale, floats);
        float* item = out.data() + i * 3 * plane;
        std::vector<cv::Mat> planes{cv::Mat(kSide, kSide, CV_32F, item),
                                    cv::Mat(kSide, kSide, CV_32F, item + plane),
                                    cv::Mat(kSide, kSide, CV_32F, item + 2 * plane)};
        cv::split(floats, planes);
    }
}

void BM_PlainOpenCVLoop(benchmark::State& state) {
    cv::setNumThreads(1);  // single-threaded, as the loop claims
    std::vector<float> out(static_cast<size_t>(kCrops) * 3 * kSide * kSide);
    for (auto _ : state) {
        plainLoop(fixture(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kCrops);
}

void BM_PadCropResize(benchmark::State& state) {
    nurlo::runtime::term();
    nurlo::runtime::InitOptions options;
    options.numThreads = static_cast<int32_t>(state.range(0));
    options.mklThreads = 1;
    if (nurlo::runtime::init(options) != nurlo::Status::Success) {
        state.SkipWithError("runtime did not start");
        return;
    }
    const Fixture& f = fixture();
    const tolm::Image images[] = {f.image};
    const tolm_internal::Cropper& cropper = tolm_internal::Cropper::get(nurlo::DeviceClass::CPU);
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        tolm_internal::Crop crop =
            cropper.padCropResizeAsync(images, f.crops, kMeanStd, nullptr, -1).get();
        benchmark::DoNotOptimize(crop.tensor.buf(0));
    }
    wait.stop();  // before the workers end
    state.SetItemsProcessed(state.iterations() * kCrops);
    nurlo::runtime::term();
}

constexpr int kWorkers[] = {1, 2, 4, 8};

std::string cropperName(int workers) { return "PadCropResize_workers" + std::to_string(workers); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("PlainOpenCVLoop", BM_PlainOpenCVLoop)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->UseRealTime();
    for (int workers : kWorkers) {
        benchmark::RegisterBenchmark(cropperName(workers).c_str(), BM_PadCropResize)
            ->Arg(workers)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3)
            ->UseRealTime();
    }
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf("\nTime ratio against the plain OpenCV loop (goal: at most 1 on one worker):\n");
    for (int workers : kWorkers) {
        const double ratio = reporter.ratio(cropperName(workers), "PlainOpenCVLoop");
        const double speedUp = reporter.ratio(cropperName(1), cropperName(workers));
        if (ratio >= 0) {
            std::printf("  %d worker(s): %.3f  (speed-up over one worker %.2f; %s)\n", workers,
                        ratio, speedUp,
                        reporter.coreWaitNote({cropperName(1), cropperName(workers)}).c_str());
        }
    }
    return 0;
}
