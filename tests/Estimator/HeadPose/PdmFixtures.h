#pragma once

#include <gtest/gtest.h>
#include <sample_face/SamplePdm.h>

#include <sstream>
#include <string>

#include "Estimator/HeadPose/PDM.h"

namespace headpose_test {

// The sample model of the build's data directory, as fields.
inline sample_face::PdmFile sampleFile() { return sample_face::samplePdm(1); }

// Loads a model from the bytes of `file`; a refusal fails the test.
inline tolm_internal::linePDM load(const sample_face::PdmFile& file) {
    std::istringstream stream(sample_face::encode(file));
    tolm_internal::linePDM model;
    EXPECT_TRUE(model.loadLinePdm(stream));
    return model;
}

inline cv::Vec<float, 6> pose(float s, float a, float b, float c, float tx, float ty) {
    return cv::Vec<float, 6>(s, a, b, c, tx, ty);
}

// The 136 x 1 landmark column of the model's 68-point shape at `local`,
// with the jaw points chosen for `global`, projected under `global`.
inline cv::Mat_<float> projectedTarget(const tolm_internal::linePDM& model,
                                       const cv::Mat_<float>& local,
                                       const cv::Vec<float, 6>& global) {
    cv::Mat_<float> shape68, basis68;
    model.initialize(shape68, basis68);
    model.recompute(local, global, shape68, basis68);
    const cv::Mat_<float> shape = shape68 + basis68 * local;
    const cv::Matx33f r =
        tolm_internal::euler2RotationMatrix(cv::Vec3f(global[1], global[2], global[3]));
    cv::Mat_<float> target(136, 1);
    for (int i = 0; i < 68; ++i) {
        const cv::Vec3f p(shape(i), shape(i + 68), shape(i + 136));
        target(i) = global[0] * (r.row(0).dot(cv::Matx13f(p[0], p[1], p[2]))) + global[4];
        target(i + 68) = global[0] * (r.row(1).dot(cv::Matx13f(p[0], p[1], p[2]))) + global[5];
    }
    return target;
}

inline cv::Mat_<float> zeroLocal(const tolm_internal::linePDM& model) {
    return cv::Mat_<float>::zeros(model.basis.cols, 1);
}

}  // namespace headpose_test
