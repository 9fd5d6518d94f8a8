#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/IHeadAndShouldersLivenessEstimator.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "Estimator/Frame/EstimatorFrame.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The head plan, then the shoulders plan, with their creation lines.
inline constexpr PlanSpec kHeadAndShouldersPlans[] = {
    planSpec(tolm_plans::kHeadLivenessPlan, creation::kHeadAndShoulders),
    planSpec(tolm_plans::kShouldersLivenessPlan, creation::kHeadAndShoulders)};

// The region arithmetic of the two scores, in 64 bits: the detection clipped
// to its recorded image (cx, cy, cw, ch) grown by the koefficients. A value
// that does not fit int (huge koefficients) throws std::overflow_error.
namespace head_and_shoulders {

// The head region: x0 = trunc(cx - kW * cw), width trunc((2 kW + 1) cw),
// y0 = trunc(cy - kH * ch), y1 = trunc(cy + ch + kH * ch), in image
// coordinates (it may reach past the image; the parts outside are zero).
cv::Rect headRegion(const cv::Rect& face, float widthKoeff, float heightKoeff);

// The shoulders region below the face, clipped to the W x H image and never
// padded: rows cy + ch + 1 to min(cy + ch + trunc(kH * ch) + 1, H), columns
// max(sx0, 0) to min(sx0 + trunc((2 kW + 1) cw), W), sx0 = cx - trunc(kW *
// cw). Its width or height may be 0 or less.
cv::Rect shouldersRegion(const cv::Rect& face, float widthKoeff, float heightKoeff, int width,
                         int height);

}  // namespace head_and_shoulders

// Head-and-shoulders liveness: two networks, each run on the caller's thread
// for one image and detection.
class HeadAndShouldersLivenessEstimator final
    : public PublicObjectImpl<tolm::IHeadAndShouldersLivenessEstimator> {
public:
    // Reads "HeadAndShouldersLivenessEstimator::Settings" from `settings`
    // after both plans have loaded (no range check; a missing provider gives
    // the defaults).
    static tolm::ResultValue<tolm::TOLMError, tolm::IHeadAndShouldersLivenessEstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::ISettingsProvider* settings);

    tolm::ResultValue<tolm::TOLMError, float> estimateHeadLiveness(
        const tolm::Image& image, const tolm::Detection& detection) const override;
    tolm::ResultValue<tolm::TOLMError, float> estimateShouldersLiveness(
        const tolm::Image& image, const tolm::Detection& detection) const override;

private:
    struct Network;
    // The shared start of both scores (check, transfer, clip), then `network`
    // on the region `cut` makes of the view and the clipped face.
    template <typename Cut>
    tolm::ResultValue<tolm::TOLMError, float> score(const tolm::Image& image,
                                                    const tolm::Detection& detection,
                                                    const Network& network, Cut&& cut) const;

    float headWidthKoeff_ = 1.0f;
    float headHeightKoeff_ = 1.0f;
    float shouldersWidthKoeff_ = 0.75f;
    float shouldersHeightKoeff_ = 3.0f;
    std::shared_ptr<nurlo::Plan> headPlan_;
    std::shared_ptr<nurlo::Plan> shouldersPlan_;
    nurlo::runtime::LaunchOptions launchOptions_;
};

}  // namespace tolm_internal
