/*
 * Prepares images for the optical flow, packs the flow into the networks' batch and averages what
 * the networks return. A caller cooks the reference and the frames, computes the flow between
 * them, has copyTransposed write it into the frame's part of the buffer from allocateInput, and
 * calls reduceScores after both runs. The functions share no state.
 */
#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"

#include <new>
#include <opencv2/imgproc.hpp>

namespace tolm_internal {
namespace flow_liveness {

cv::Mat cookImage(const cv::Mat& image) {
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    cv::Mat scaled;
    // Widened before the derivative, since negative slopes would be clipped in 8 bits.
    grey.convertTo(scaled, CV_64F, 1.0 / 255.0);
    cv::Mat derivative;
    cv::Sobel(scaled, derivative, CV_64F, 0, 1, 5, 1.0, 0.0, cv::BORDER_REFLECT_101);
    derivative *= 1.0 / 26.0;
    return derivative;
}

std::vector<float> allocateInput(uint32_t frames, uint64_t maxFloats) {
    // One frame takes 18432 floats. A 32-bit product would wrap from 233017 frames on.
    const uint64_t count = uint64_t{frames} * kFloatsPerFrame;
    if (count > maxFloats || count > std::vector<float>().max_size()) throw std::bad_alloc();
    return std::vector<float>(static_cast<size_t>(count), 0.0f);
}

void copyTransposed(const cv::Mat& vx, const cv::Mat& vy, float* out) {
    CV_Assert(vx.type() == CV_32FC1 && vy.type() == CV_32FC1 && vx.size == vy.size &&
              vx.dims == 2);
    for (const cv::Mat* component : {&vx, &vy}) {
        // For 2 rows and 3 columns the (row, column) order is (0,0), (1,0), (0,1), (1,1), (0,2),
        // (1,2).
        for (int a = 0; a < component->cols; ++a) {
            for (int b = 0; b < component->rows; ++b) *out++ = component->at<float>(b, a);
        }
    }
}

namespace {

// Mean of the first n values, in float.
float meanOf(const float* values, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += values[i];
    return sum / static_cast<float>(n);
}

}  // namespace

bool reduceScores(OutputValues first, OutputValues second, int frames, double& score) {
    if (frames < 1) return false;
    // Both outputs are checked before either is averaged. Values beyond the first `frames` are
    // ignored.
    for (const OutputValues& output : {first, second}) {
        if (output.data == nullptr || output.count < static_cast<uint64_t>(frames)) return false;
    }
    const float m1 = meanOf(first.data, frames);
    const float m2 = meanOf(second.data, frames);
    score = 0.5 * static_cast<double>(m1) + 0.5 * static_cast<double>(m2);
    return true;
}

}  // namespace flow_liveness
}  // namespace tolm_internal
