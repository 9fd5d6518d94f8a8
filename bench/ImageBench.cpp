// Image decoding, conversion and rescale against OpenCV on the same inputs, in
// one run: JPEG and PNG decoding against cv::imdecode of the same bytes,
// B8G8R8 -> R8G8B8 and R8G8B8 -> R8 against cv::cvtColor, rescale by 0.5
// against cv::resize. Prints the time ratios against OpenCV at the end, and
// for the loads the minor page faults per load (getrusage), which fresh
// memory costs on every page.
// OpenCV runs on one thread, as every operation of ours does, so the ratios
// compare the work per pixel rather than the machine's free cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tolm/Image.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Image/ImageCv.h"
#include "RatioReporter.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A camera-like picture: smooth gradients with some texture, so that the
// codecs do realistic work.
const tolm::Image& picture() {
    static const tolm::Image image = [] {
        tolm::Image rgb(kWidth, kHeight, tolm::Format::R8G8B8);
        auto* p = static_cast<uint8_t*>(rgb.getData());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x, p += 3) {
                p[0] = uint8_t(x * 255 / kWidth);
                p[1] = uint8_t(y * 255 / kHeight);
                p[2] = uint8_t(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
            }
        return rgb;
    }();
    return image;
}

struct BytesArchive : tolm::IArchive {
    std::vector<uint8_t> bytes;
    bool write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    bool read(void*, size_t) override { return false; }
    void setSizeHint(size_t size) override { bytes.reserve(size); }
};

const std::vector<uint8_t>& encoded(tolm::Image::Type type) {
    static std::vector<uint8_t> jpg, png;
    std::vector<uint8_t>& bytes = type == tolm::Image::JPG ? jpg : png;
    if (bytes.empty()) {
        BytesArchive archive;
        (void)picture().saveToMemory(type, &archive, tolm::Image::MediumCompression);
        bytes = std::move(archive.bytes);
    }
    return bytes;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Minor page faults per iteration of the last run of each load benchmark.
std::map<std::string, double>& faultsPerLoad() {
    static std::map<std::string, double> faults;
    return faults;
}

// Runs `load` once per iteration, each load into a fresh result as a caller
// that keeps every picture does, and reports its page faults.
template <class Load>
void measureLoads(benchmark::State& state, const std::string& name, Load load) {
    const long before = minorFaults();
    for (auto _ : state) load();
    const double faults = double(minorFaults() - before) / double(state.iterations());
    state.counters["faults"] = faults;
    faultsPerLoad()[name] = faults;
}

void decodeTolm(benchmark::State& state, tolm::Image::Type type, const char* group) {
    const std::vector<uint8_t>& bytes = encoded(type);
    measureLoads(state, std::string(group) + "_tolm", [&bytes] {
        tolm::Image image;
        benchmark::DoNotOptimize(image.loadFromMemory(bytes.data(), uint32_t(bytes.size())));
    });
}

void decodeOpenCv(benchmark::State& state, tolm::Image::Type type, const char* group) {
    const std::vector<uint8_t>& bytes = encoded(type);
    measureLoads(state, std::string(group) + "_opencv",
                 [&bytes] { benchmark::DoNotOptimize(cv::imdecode(bytes, cv::IMREAD_UNCHANGED)); });
}

void LoadJpeg_tolm(benchmark::State& state) { decodeTolm(state, tolm::Image::JPG, "LoadJpeg"); }
void LoadJpeg_opencv(benchmark::State& state) { decodeOpenCv(state, tolm::Image::JPG, "LoadJpeg"); }
void LoadPng_tolm(benchmark::State& state) { decodeTolm(state, tolm::Image::PNG, "LoadPng"); }
void LoadPng_opencv(benchmark::State& state) { decodeOpenCv(state, tolm::Image::PNG, "LoadPng"); }

// Conversions write into a destination made once, as a frame loop does.
void convertTolm(benchmark::State& state, tolm::Format from, tolm::Format to) {
    tolm::Image source;
    (void)picture().convert(source, 0, 0, kWidth, kHeight, from);
    tolm::Image dest;
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.convert(dest, 0, 0, kWidth, kHeight, to));
        benchmark::ClobberMemory();
    }
}

void convertOpenCv(benchmark::State& state, int code) {
    const cv::Mat source = tolm_internal::convert::toCV::image(picture());
    cv::Mat dest;
    for (auto _ : state) {
        cv::cvtColor(source, dest, code);
        benchmark::ClobberMemory();
    }
}

void BgrToRgb_tolm(benchmark::State& state) {
    convertTolm(state, tolm::Format::B8G8R8, tolm::Format::R8G8B8);
}
void BgrToRgb_opencv(benchmark::State& state) { convertOpenCv(state, cv::COLOR_BGR2RGB); }
void RgbToGrey_tolm(benchmark::State& state) {
    convertTolm(state, tolm::Format::R8G8B8, tolm::Format::R8);
}
void RgbToGrey_opencv(benchmark::State& state) { convertOpenCv(state, cv::COLOR_RGB2GRAY); }

void Rescale_tolm(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(picture().rescale(0.5f));
}
void Rescale_opencv(benchmark::State& state) {
    const cv::Mat source = tolm_internal::convert::toCV::image(picture());
    for (auto _ : state) {
        cv::Mat half;
        cv::resize(source, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        benchmark::DoNotOptimize(half.data);
    }
}

BENCHMARK(LoadJpeg_tolm)->MinTime(0.2);
BENCHMARK(LoadJpeg_opencv)->MinTime(0.2);
BENCHMARK(LoadPng_tolm)->MinTime(0.2);
BENCHMARK(LoadPng_opencv)->MinTime(0.2);
BENCHMARK(BgrToRgb_tolm)->MinTime(0.2);
BENCHMARK(BgrToRgb_opencv)->MinTime(0.2);
BENCHMARK(RgbToGrey_tolm)->MinTime(0.2);
BENCHMARK(RgbToGrey_opencv)->MinTime(0.2);
BENCHMARK(Rescale_tolm)->MinTime(0.2);
BENCHMARK(Rescale_opencv)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nTime ratio against OpenCV (below 1: faster; goal: at most 1.1):\n");
    for (const char* group : {"LoadJpeg", "LoadPng", "BgrToRgb", "RgbToGrey", "Rescale"}) {
        const double ratio =
            reporter.ratio(std::string(group) + "_tolm", std::string(group) + "_opencv");
        if (ratio >= 0) std::printf("  %-10s %.3f\n", group, ratio);
    }
    std::printf("\nMinor page faults per load (goal: within 2x of OpenCV's):\n");
    for (const char* group : {"LoadJpeg", "LoadPng"}) {
        const auto& faults = faultsPerLoad();
        const auto ours = faults.find(std::string(group) + "_tolm");
        const auto theirs = faults.find(std::string(group) + "_opencv");
        if (ours != faults.end() && theirs != faults.end())
            std::printf("  %-10s %.1f against %.1f\n", group, ours->second, theirs->second);
    }
    return 0;
}
