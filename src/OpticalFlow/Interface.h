#pragma once

// Entry point of the optical-flow library: dense coarse-to-fine flow between
// two OpenCV matrices.

#include <cstdint>
#include <opencv2/core.hpp>

namespace OpticalFlowLib {

struct Params {
    double smoothness;        // weight alpha of the smoothness term
    double pyramidRatio;      // level size ratio; also, as given, the flow rescaling divisor
    int32_t coarsestWidth;    // minimum level width: sets the level count
    int32_t outerIterations;  // outer fixed-point iterations at the finest level (+k at level k)
    int32_t innerIterations;  // inner fixed-point iterations at every level
    int32_t sorIterations;    // SOR sweeps per inner iteration at the finest level (+3k)
};

class Interface {
public:
    // Computes, for every pixel of `first`, the horizontal and vertical
    // displacement (in pixels) to the matching point of `second`. The inputs
    // are 8-bit matrices with 1, 3 or 4 channels (values / 255) or 64-bit
    // float matrices with 1 or 3 channels; a three-channel input is taken as
    // RGB. On return vx and vy are single-channel CV_32F matrices of the
    // first image's size (their previous contents released).
    //
    // Throws std::invalid_argument when the two images differ in size or
    // channel count, or pyramidRatio is not a positive finite number, and
    // std::runtime_error("toCvMat err") when there is no flow to return (an
    // input OpenCV type not listed above, or coarsestWidth leaving no
    // pyramid level). vx and vy are unchanged when it throws.
    //
    // Thread-safety: any number of calls may run at once on different
    // threads; each computation keeps its noise state to itself.
    static void Coarse2FineFlow(cv::Mat& vx, cv::Mat& vy, cv::Mat const& first,
                                cv::Mat const& second, Params const& params);
};

}  // namespace OpticalFlowLib
