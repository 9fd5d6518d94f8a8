// One 250x250 face warp out of a 1920x1080 frame against a single
// cv::warpAffine of the same transformation, in one run, and the same warp of
// the frame in B8G8R8 against R8G8B8. Prints the time ratios at the end.
//
// The warp resamples twice (the window is scaled, then the 250x250 pixels of
// the rotated frame are sampled from it), so it touches about twice the
// pixels of one direct resample into 250x250: goal 2. A B8G8R8 frame is
// converted only over the rectangle the warp reads: goal 1.1.
#include <benchmark/benchmark.h>
#include <nurlo/Runtime.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Image/ImageCv.h"
#include "RatioReporter.h"
#include "Warper/WarpTask.h"
#include "Warper/Warper.h"
#include "Warper/WarperGeometry.h"

namespace {

using tolm::Image;
using tolm::Transformation;
namespace detail = tolm_internal::detail;

struct Scene {
    Image frame;
    Image bgrFrame;  // the same picture in B8G8R8
    Transformation transformation;
    tolm::Vector2<float> templateCenter;
};

// A textured 1920x1080 frame and the transformation of a face of about 100
// pixels between the eyes, turned by 12 degrees.
const Scene& scene() {
    static const Scene s = [] {
        Scene out;
        out.frame = Image(1920, 1080, tolm::Format::R8G8B8);
        cv::Mat pixels = tolm_internal::convert::toCV::image(out.frame);
        cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(pixels, pixels, cv::Size(5, 5), 1.5);
        if (!out.frame.convert(out.bgrFrame, 0, 0, 1920, 1080, tolm::Format::B8G8R8))
            out.bgrFrame = Image();
        float spread = 0.0f;
        detail::getStaticData(out.templateCenter, spread);
        const double a = 12 * 3.14159265358979323846 / 180.0;
        const float faceScale = 1.6f;
        tolm::Landmarks5 face;
        for (int i = 0; i < 5; ++i) {
            const auto& p = detail::kReferenceTemplate[i];
            const double dx = p.x - out.templateCenter.x;
            const double dy = p.y - out.templateCenter.y;
            face.landmarks[i].x =
                static_cast<float>(900 + faceScale * (std::cos(a) * dx + std::sin(a) * dy) - 800);
            face.landmarks[i].y =
                static_cast<float>(500 + faceScale * (-std::sin(a) * dx + std::cos(a) * dy) - 400);
        }
        tolm::Detection detection;
        detection.rect = tolm::FloatRect(800, 400, 220, 220);
        out.transformation = detail::fitTransformation(detection, face, out.templateCenter, spread);
        return out;
    }();
    return s;
}

// The transformation as one source-to-warp matrix: the landmark mapping.
cv::Matx23d directMap(const Scene& s) {
    const Transformation& t = s.transformation;
    const double theta = t.angleDeg * 3.14159265358979323846 / -180.0;
    const double c = std::cos(theta);
    const double n = std::sin(theta);
    const double sx = t.centerP.x - detail::roundShift(t.centerP.x - s.templateCenter.x);
    const double sy = t.centerP.y - detail::roundShift(t.centerP.y - s.templateCenter.y);
    return cv::Matx23d(c * t.scale, n * t.scale, sx - c * t.centerP.x - n * t.centerP.y,
                       -n * t.scale, c * t.scale, sy - c * t.centerP.y + n * t.centerP.x);
}

// The public synchronous warp of `frame`: checks (and conversion), one host
// task of the runtime, wait.
void warpWithWarper(benchmark::State& state, const Image& frame) {
    const Scene& s = scene();
    const tolm::IWarperPtr warper = tolm_internal::Warper::create().getValue();
    Image out;
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        if (!warper->warp(frame, s.transformation, out)) {
            state.SkipWithError("warp failed");
            return;
        }
        benchmark::DoNotOptimize(out.getData());
    }
}

void Warp_warper(benchmark::State& state) { warpWithWarper(state, scene().frame); }
void Warp_warperBgr(benchmark::State& state) { warpWithWarper(state, scene().bgrFrame); }

// The warp of the host task alone, on the calling thread.
void Warp_task(benchmark::State& state) {
    const Scene& s = scene();
    tolm_internal::WarperAsyncContext context;
    context.templateCenter = s.templateCenter;
    context.images = {s.frame};
    context.transformations = {s.transformation};
    context.outputs.resize(1);
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        tolm_internal::warpImage(context, 0);
        benchmark::DoNotOptimize(context.outputs[0].getData());
    }
}

void Warp_warpAffine(benchmark::State& state) {
    const Scene& s = scene();
    const cv::Mat source = tolm_internal::convert::toCV::image(s.frame);
    const cv::Matx23d map = directMap(s);
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        Image out(250, 250, tolm::Format::R8G8B8);
        cv::Mat target = tolm_internal::convert::toCV::image(out);
        cv::warpAffine(source, target, map, cv::Size(250, 250), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.getData());
    }
}

BENCHMARK(Warp_warper)->MinTime(0.2);
BENCHMARK(Warp_warperBgr)->MinTime(0.2);
BENCHMARK(Warp_task)->MinTime(0.2);
BENCHMARK(Warp_warpAffine)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    nurlo::runtime::InitOptions options;
    options.numThreads = 2;
    if (nurlo::runtime::init(options) != nurlo::Status::Success) return 1;
    korvane_bench::RatioReporter reporter;
    const bool ran = korvane_bench::runBenchmarks(argc, argv, reporter);
    nurlo::runtime::term();
    if (!ran) return 1;

    // The warp's scaling step runs on OpenCV's threads too, and the public
    // warp on a runtime worker: their figures depend on free cores.
    std::printf("\nTime ratio against cv::warpAffine (goal: at most 2.0):\n");
    for (const char* name : {"Warp_warper", "Warp_task"}) {
        const double ratio = reporter.ratio(name, "Warp_warpAffine");
        if (ratio >= 0)
            std::printf("  %-12s %.3f  (%s)\n", name, ratio,
                        reporter.coreWaitNote({name, "Warp_warpAffine"}).c_str());
    }
    const double bgr = reporter.ratio("Warp_warperBgr", "Warp_warper");
    if (bgr >= 0)
        std::printf(
            "Time ratio of a B8G8R8 frame against an R8G8B8 frame (goal: at most 1.1): %.3f  "
            "(%s)\n",
            bgr, reporter.coreWaitNote({"Warp_warperBgr", "Warp_warper"}).c_str());
    return 0;
}
