// The local fit's normal matrix as the head pose fitter assembles it (the
// 17 jaw rows multiplied out, the 51 fixed landmarks from the Gram matrices
// precomputed with the model) against multiplying out J'J over all 136 rows,
// and a whole landmarks estimate, on the sample model of the build's data
// directory. Prints the time ratios against the full product at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"
#include "Estimator/HeadPose/PdmFitter.h"
#include "RatioReporter.h"

namespace {

using tolm_internal::HeadPoseEstimatorByLandmarks;
using tolm_internal::PdmFitter;

const HeadPoseEstimatorByLandmarks& estimator() {
    static const auto e = HeadPoseEstimatorByLandmarks::create(KORVANE_SAMPLE_DATA_DIR);
    if (!e.value) std::abort();
    return *e.value;
}

// Landmarks of the model's mean shape, slightly turned.
const cv::Mat_<float>& target() {
    static const cv::Mat_<float> t = [] {
        const auto& model = estimator().model();
        const cv::Mat_<float> local = cv::Mat_<float>::zeros(model.basis.cols, 1);
        const cv::Vec<float, 6> global(1.5f, 0.1f, -0.2f, 0.05f, 300.f, 200.f);
        cv::Mat_<float> shape68, basis68;
        model.initialize(shape68, basis68);
        model.recompute(local, global, shape68, basis68);
        const cv::Matx33f r =
            tolm_internal::euler2RotationMatrix({global[1], global[2], global[3]});
        cv::Mat_<float> out(136, 1);
        for (int i = 0; i < 68; ++i) {
            const cv::Vec3f p(shape68(i), shape68(i + 68), shape68(i + 136));
            out(i) = global[0] * (r(0, 0) * p[0] + r(0, 1) * p[1] + r(0, 2) * p[2]) + global[4];
            out(i + 68) =
                global[0] * (r(1, 0) * p[0] + r(1, 1) * p[1] + r(1, 2) * p[2]) + global[5];
        }
        return out;
    }();
    return t;
}

struct PreparedFitter {
    PdmFitter fitter{target(), estimator().model(), 20};
    PreparedFitter() {
        const auto& model = estimator().model();
        fitter.initialize();
        fitter.set_local_params(cv::Mat_<float>::zeros(model.basis.cols, 1));
        fitter.set_global_params((cv::Mat_<float>(6, 1) << 1.5f, 0.1f, -0.2f, 0.05f, 300.f, 200.f));
        fitter.recompute();
    }
};

void HeadPose_gramNormalMatrix(benchmark::State& state) {
    PreparedFitter p;
    for (auto _ : state) {
        const cv::Mat_<float> h = p.fitter.localNormalMatrix(p.fitter.localJacobian());
        benchmark::DoNotOptimize(h.data);
    }
}

void HeadPose_fullNormalMatrix(benchmark::State& state) {
    PreparedFitter p;
    for (auto _ : state) {
        const cv::Mat_<float> j = p.fitter.localJacobian();
        const cv::Mat_<float> h = j.t() * j;
        benchmark::DoNotOptimize(h.data);
    }
}

void HeadPose_estimate(benchmark::State& state) {
    tolm::Landmarks68 landmarks;
    for (int i = 0; i < 68; ++i) landmarks.landmarks[i] = {target()(i), target()(i + 68)};
    for (auto _ : state) {
        tolm::HeadPoseEstimation pose;
        benchmark::DoNotOptimize(estimator().estimate(landmarks, pose));
        benchmark::DoNotOptimize(pose);
    }
}

BENCHMARK(HeadPose_gramNormalMatrix)->MinTime(0.2);
BENCHMARK(HeadPose_fullNormalMatrix)->MinTime(0.2);
BENCHMARK(HeadPose_estimate)->MinTime(0.2);

}  // namespace

int main(int argc, char** argv) {
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf("\nTime ratio against the full product J'J (goal: below 1):\n");
    for (const char* name : {"HeadPose_gramNormalMatrix", "HeadPose_estimate"}) {
        const double ratio = reporter.ratio(name, "HeadPose_fullNormalMatrix");
        if (ratio >= 0) std::printf("  %-26s %.3f\n", name, ratio);
    }
    return 0;
}
