#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <nurlo/Tensor.h>
#include <orix/Future.h>
#include <tolm/DetectorTypes.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/Landmarks.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <memory>
#include <vector>

namespace tolm_internal {

// A landmark network: places the points of `L` inside square face crops and
// returns them in the frame of each crop's rectangle.
//
// Network contract: one float input "data" of (batch, 3, size, size), planar;
// output 0 holds per batch item 2 x N floats, the N x fractions of the crop
// rectangle's width, then the N y fractions of its height.
//
// Made by create and owned by the caller. Never changes afterwards, so every
// operation is const and any number of threads may call them at once; each
// run holds its own copy of the plan handle.
template <typename L>
class LandmarksDetector {
public:
    static constexpr uint32_t kPoints = L::landmarkCount;

    // Reads "size" (default 0) and "planName" (default "") from `section` and
    // loads `dataPath`/<planName>_<device suffix>.plan. Null when the plan
    // name is not a plain file name (letters, digits, '_', '-', '.', no ".."),
    // or the plan cannot be opened or loaded; the reason is logged. On
    // NPU_ASCEND a plan name "slnet_v3" loads "slnet_v2" at size 48. The
    // sensor type has no effect.
    static std::unique_ptr<LandmarksDetector> create(
        const char* dataPath, const tolm::ISettingsProvider* settings, const char* section,
        nurlo::DeviceClass deviceClass, const nurlo::runtime::LaunchOptions& launchOptions,
        tolm::SensorType sensorType);

    // (3, size, size): channels, height, width of one crop.
    nurlo::TensorShape requiredTensorShape() const;

    // Runs the network on the caller's thread. InvalidImage for an empty
    // tensor, InvalidImageSize when its height is not the size or its width
    // not its height; Internal when the run fails or its output is missing or
    // too short. Failures come with all points zero.
    tolm::ResultValue<tolm::TOLMError, L> detectLandmarks(
        const nurlo::Tensor& input, const tolm::BaseRect<float>& cropRect) const;
    // As above through a runtime push; a failed push ends in the future as
    // its exception.
    orix::future<tolm::ResultValue<tolm::TOLMError, L>> detectLandmarksAsync(
        const nurlo::Tensor& input, const tolm::BaseRect<float>& cropRect) const;
    // One crop rectangle per batch item, in batch order. InvalidImage and an
    // empty list for an empty tensor, BatchedQueryFailed and an empty list
    // when the batch is not the number of rectangles, Internal with zero sets
    // when the output is missing or too short.
    orix::future<tolm::ResultValue<tolm::TOLMError, std::vector<L>>> detectLandmarksBatchedAsync(
        const nurlo::Tensor& input, const std::vector<tolm::BaseRect<float>>& cropRects) const;

    // Points of one item from its 2 x N values.
    static L decode(const float* values, const tolm::BaseRect<float>& rect);

private:
    LandmarksDetector() = default;

    tolm::TOLMError checkInput(const nurlo::Tensor& input) const;

    std::shared_ptr<nurlo::Plan> plan_;
    int32_t size_ = 0;
    nurlo::runtime::LaunchOptions launchOptions_;
};

extern template class LandmarksDetector<tolm::Landmarks5>;
extern template class LandmarksDetector<tolm::Landmarks68>;

}  // namespace tolm_internal
