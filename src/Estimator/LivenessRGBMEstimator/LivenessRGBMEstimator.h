#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/ILivenessRGBMEstimator.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "Image/ImageCv.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

namespace rgbm {

// The frame's weight in the blend of frame number `frameNumber` with
// `backgroundCount` frames counted: 1 / n while n is below the count, then
// 1 / count, in single precision. Frame number 0 counts as 1 (the frame
// replaces the background).
float frameWeight(uint32_t frameNumber, uint32_t backgroundCount) noexcept;

// The 224x224 three-channel 8-bit crop of `image` around `rect`: the window
// of three times the rectangle around its centre, clipped to the image, cut
// one column and one row short, scaled by 224 / (3 max(w, h)) (unscaled at
// exactly 224) and centred on a zero canvas. A matrix of another type leaves
// the canvas zero; an empty window throws cv::Exception.
cv::Mat makeCrop(const cv::Mat& image, const cv::Rect& rect);

}  // namespace rgbm

// Liveness of a face in a frame against the caller's accumulated background:
// a segmentation network over both crops, then a liveness network over its
// three maps, both synchronous on the caller's thread. Immutable after
// create.
class LivenessRGBMEstimator final : public PublicObjectImpl<tolm::ILivenessRGBMEstimator> {
public:
    struct Settings {
        uint32_t backgroundCount = 100;
        float threshold = 0.8f;
        float coeff1 = 0.222f;
        float coeff2 = 0.222f;
    };

    // The plans "rgbm_liveness_pp_hand_frg" and "rgbm_liveness", then the
    // settings of "LivenessRGBMEstimator::Settings" from `settings`, which
    // is required (InvalidConfig without it).
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessRGBMEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::ISettingsProvider* settings);

    tolm::Result<tolm::TOLMError> update(const tolm::Image& frame, uint32_t frameNumber,
                                         tolm::Image& background) const noexcept override;
    tolm::Result<tolm::TOLMError> estimate(
        const tolm::Image& frame, const tolm::Detection& detection, const tolm::Image& background,
        tolm::LivenessRGBMEstimation& out) const noexcept override;

    const Settings& settings() const noexcept { return settings_; }
    // (1 - coeff2) - coeff1 in single precision.
    float coeff3() const noexcept { return coeff3_; }

    LivenessRGBMEstimator(std::shared_ptr<nurlo::Plan> segmentation,
                          std::shared_ptr<nurlo::Plan> liveness,
                          const nurlo::runtime::LaunchOptions& launchOptions,
                          const Settings& settings);

private:
    tolm::TOLMError blend(const tolm::Image& frame, uint32_t frameNumber,
                          tolm::Image& background) const;
    tolm::TOLMError run(const tolm::Image& frame, const tolm::Detection& detection,
                        const tolm::Image& background, tolm::LivenessRGBMEstimation& out) const;

    std::shared_ptr<nurlo::Plan> segmentation_;
    std::shared_ptr<nurlo::Plan> liveness_;
    nurlo::runtime::LaunchOptions launchOptions_;
    Settings settings_;
    float coeff3_;
    CvDataToTensorConverter converter_;
};

}  // namespace tolm_internal
