// Coarse-to-fine flow against OpenCV's DIS (medium preset) and Farneback
// flows on the same frames: a smooth synthetic pattern and its copy shifted
// by a known sub-pixel translation, at the flow liveness size (96 x 96) and
// at 320 x 240. Every method runs on one thread. Each benchmark reports the
// end-point error of its flow against the known translation (counter
// "epe", mean over the frame without an 8-pixel border); the run ends with
// the time ratios of the coarse-to-fine flow to each OpenCV method.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>

#include "OpticalFlow/Interface.h"
#include "RatioReporter.h"

namespace {

constexpr double kShiftX = 0.7;
constexpr double kShiftY = -0.4;
constexpr int kBorder = 8;

// The flow liveness parameters.
const OpticalFlowLib::Params kParams{0.012, 1.0, 20, 1, 1, 10};

double pattern(double x, double y) {
    const double pi = 3.14159265358979323846;
    return 0.5 + 0.15 * std::sin(2 * pi * x / 31.0 + 0.3) * std::cos(2 * pi * y / 27.0) +
           0.15 * std::cos(2 * pi * (x + y) / 41.0);
}

// The first frame and the second, whose content has moved by the shift: the
// flow at every pixel is (kShiftX, kShiftY).
void makeFrames(int width, int height, cv::Mat& first, cv::Mat& second) {
    first.create(height, width, CV_8UC1);
    second.create(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            first.at<uchar>(y, x) = cv::saturate_cast<uchar>(255 * pattern(x, y));
            second.at<uchar>(y, x) =
                cv::saturate_cast<uchar>(255 * pattern(x - kShiftX, y - kShiftY));
        }
}

double endPointError(const cv::Mat& fx, const cv::Mat& fy) {
    double sum = 0;
    int count = 0;
    for (int y = kBorder; y < fx.rows - kBorder; ++y)
        for (int x = kBorder; x < fx.cols - kBorder; ++x, ++count)
            sum += std::hypot(fx.at<float>(y, x) - kShiftX, fy.at<float>(y, x) - kShiftY);
    return count ? sum / count : 0;
}

double endPointError(const cv::Mat& flow) {
    cv::Mat parts[2];
    cv::split(flow, parts);
    return endPointError(parts[0], parts[1]);
}

void BM_Coarse2FineFlow(benchmark::State& state) {
    cv::Mat first, second, vx, vy;
    makeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), first, second);
    for (auto _ : state) {
        OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, first, second, kParams);
        benchmark::DoNotOptimize(vx.data);
    }
    state.counters["epe"] = endPointError(vx, vy);
}

void BM_Farneback(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat first, second, flow;
    makeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), first, second);
    for (auto _ : state) {
        cv::calcOpticalFlowFarneback(first, second, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
        benchmark::DoNotOptimize(flow.data);
    }
    state.counters["epe"] = endPointError(flow);
}

void BM_DISMedium(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat first, second, flow;
    makeFrames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), first, second);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    for (auto _ : state) {
        dis->calc(first, second, flow);
        benchmark::DoNotOptimize(flow.data);
    }
    state.counters["epe"] = endPointError(flow);
}

}  // namespace

int main(int argc, char** argv) {
    // One name per method and size: the reporter keys runs by name.
    struct Size {
        const char* name;
        int width, height;
    };
    const Size sizes[] = {{"96x96", 96, 96}, {"320x240", 320, 240}};
    const std::pair<const char*, void (*)(benchmark::State&)> methods[] = {
        {"Coarse2FineFlow", BM_Coarse2FineFlow},
        {"Farneback", BM_Farneback},
        {"DISMedium", BM_DISMedium},
    };
    for (const Size& size : sizes)
        for (const auto& method : methods)
            benchmark::RegisterBenchmark((std::string(method.first) + "_" + size.name).c_str(),
                                         method.second)
                ->Args({size.width, size.height})
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3);

    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf(
        "\nTime ratios of the coarse-to-fine flow (goal at 96x96: at most 5 against "
        "Farneback; end-point errors in the epe column):\n");
    for (const Size& size : sizes)
        for (const char* baseline : {"Farneback", "DISMedium"}) {
            const double ratio = reporter.ratio(std::string("Coarse2FineFlow_") + size.name,
                                                std::string(baseline) + "_" + size.name);
            if (ratio >= 0) std::printf("  %s against %s: %.2f\n", size.name, baseline, ratio);
        }
    return 0;
}
