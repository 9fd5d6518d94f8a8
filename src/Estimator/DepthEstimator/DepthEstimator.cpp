/*
 * Scores one 16-bit depth image for liveness. A factory loads the single plan and stores the
 * thresholds and launch options, which later calls only read. The public estimate clears the
 * output and turns exceptions into an error code, while the checked step behind it does the work
 * in a fixed order: validate, copy to host, find the band, remap the pixels, test for holes, crop,
 * run, decode. Each stage can end the call early, and the output is written only at the last one.
 */
#include "Estimator/DepthEstimator/DepthEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Image/ImageCv.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

constexpr const char* kTag = "DepthEstimator";
constexpr PlanSpec kPlans[] = {planSpec(tolm_plans::kDepthPlan, creation::kDepth)};

// The face centre, whose mean depth places the band, and the region whose
// share of kept pixels must reach the zero threshold.
const cv::Rect kFaceCentre(95, 95, 60, 60);
// Both rectangles are fixed in pixels, so the image must reach at least column 193 and row 155.
// OpenCV throws on a smaller one, and estimate turns that into an error code.
const cv::Rect kHoleTest(63, 56, 130, 76);
constexpr int kCentralSide = 160;

}  // namespace

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessDepthEstimatorPtr> DepthEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float maxDepthThreshold,
    float minDepthThreshold, float zeroDepthThreshold, float confidenceThreshold) {
    // The lambda captures the arguments by reference, so it has to run before create returns.
    // kPlans has one entry, hence plans[0] is the depth plan.
    return frame::createComponent<tolm::ILivenessDepthEstimator>(
        creation::kDepth.deviceTag, creation::kDepth.mobileWarning, kTag, kPlans,
        std::size(kPlans), dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& plans, nurlo::DeviceClass)
            -> tolm::ResultValue<tolm::TOLMError, tolm::ILivenessDepthEstimatorPtr> {
            tolm::Ref<DepthEstimator> object = tolm::acquire(new DepthEstimator());
            object->plan_ = std::move(plans[0]);
            object->launchOptions_ = launchOptions;
            object->maxDepthThreshold_ = maxDepthThreshold;
            object->minDepthThreshold_ = minDepthThreshold;
            object->zeroDepthThreshold_ = zeroDepthThreshold;
            object->confidenceThreshold_ = confidenceThreshold;
            return {tolm::TOLMError::Ok, tolm::ILivenessDepthEstimatorPtr(std::move(object))};
        });
}

tolm::Result<tolm::TOLMError> DepthEstimator::estimate(const tolm::Image& image,
                                                       tolm::DepthEstimation& out) const {
    // Cleared before the try, so every failure, thrown or returned, leaves a score of 0 and "not
    // real" instead of the caller's old values.
    out.value = 0.0f;
    out.isReal = false;
    try {
        return estimateChecked(image, out);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::TOLMError DepthEstimator::estimateChecked(const tolm::Image& image,
                                                tolm::DepthEstimation& out) const {
    const tolm::TOLMError invalid =
        Validation(kTag, tolm::DescriptorType(0)).checkInput(image, {tolm::Format::R16}, 0);
    if (invalid != tolm::TOLMError::Ok) return invalid;
    // get() blocks until the copy is done. Host memory is needed because the loops below read and
    // write the pixels through plain pointers.
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, tolm::Span<const tolm::Image>(&image, 1),
                            -1)
            .get();
    cv::Mat depth = imageToCvMat32F(transferred.images.at(0));

    // The mean of the face centre's non-zero depths: the sum in double, the
    // count as float, the quotient rounded to float.
    const cv::Mat centre = depth(kFaceCentre);
    const int n = cv::countNonZero(centre);
    // Without a single non-zero depth there is no mean, and the division below would be by zero.
    if (n == 0) {
        tolm::log::error("[DepthEstimator] Empty input image!");
        return tolm::TOLMError::InvalidInput;
    }
    const double sum = cv::sum(centre)[0];
    const float mean = static_cast<float>(sum / static_cast<double>(static_cast<float>(n)));
    const float lo = mean - 100.0f;
    const float hi = mean + 100.0f;
    // The band is 200 wide, so k is 0.0025. With a mean of 500 it runs from 400 to 600: a depth of
    // 400 maps to 0.5, 500 to 0.75 and 600 to 1. A depth of 650 is removed, gives 0.5 - 400 *
    // 0.0025 = -0.5 and is clamped to 0.
    const float k = 0.5f / (hi - lo);

    // Removed pixels go through the mapping too: they end at
    // max(0, 0.5 - lo * k), which is above 0 while the mean is below 300.
    for (int y = 0; y < depth.rows; ++y) {
        float* row = depth.ptr<float>(y);
        for (int x = 0; x < depth.cols; ++x) {
            float v = row[x];
            if (v > maxDepthThreshold_ || v < minDepthThreshold_) v = 0.0f;
            if (v > hi || v < lo) v = 0.0f;
            row[x] = std::max(0.0f, (v - lo) * k + 0.5f);
        }
    }

    // Counts mapped values, so it must follow the loop above. The region has 130 * 76 = 9880
    // pixels; at a threshold of 0.66, 6521 non-zero ones pass and 6520 do not. A share equal to
    // the threshold passes.
    const float share = static_cast<float>(cv::countNonZero(depth(kHoleTest))) /
                        static_cast<float>(kHoleTest.area());
    if (zeroDepthThreshold_ > share) {
        tolm::log::error("[DepthEstimator] Too many zeroes on the input image!");
        return tolm::TOLMError::InvalidInput;
    }

    const tolm_plans::PlanContract& contract = tolm_plans::kDepthPlan;
    // Centred by integer halves: a 250x250 image gives a corner at (45, 45). An image with a side
    // under 160 gives a rectangle outside the matrix, which OpenCV refuses by throwing.
    const cv::Rect central((depth.cols - kCentralSide) / 2, (depth.rows - kCentralSide) / 2,
                           kCentralSide, kCentralSide);
    cv::Mat input;
    cv::resize(depth(central), input, cv::Size(contract.width, contract.height), 0, 0,
               cv::INTER_LINEAR);
    for (int y = 0; y < input.rows; ++y) {
        float* row = input.ptr<float>(y);
        // Moves 0 to -1, 0.5 to 0 and 1 to 1, so the kept band fills the upper half of the
        // network's range.
        for (int x = 0; x < input.cols; ++x) row[x] = (row[x] - 0.5f) * 2.0f;
    }

    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
        plan_, contract.input, cvMatToTensor(input, false), launchOptions_,
        frame::RunMessages{"[DepthEstimator] Inference failed!",
                           "[DepthEstimator] Inference failed!"});
    if (ran.isError()) return ran.getError();
    const nurlo::runtime::Result& result = ran.value;
    if (result.getNumOutputs() != 1) {
        tolm::log::error("[DepthEstimator] Inference output num mismatch! Got %d but should be 1!",
                         static_cast<int>(result.getNumOutputs()));
        return tolm::TOLMError::Internal;
    }
    // The score is the first value of the only output: an output without one
    // is refused, never read past.
    const std::optional<std::vector<float>> score = frame::firstValues(result, 1);
    if (!score) {
        tolm::log::error("[DepthEstimator] Inference output holds no score!");
        return tolm::TOLMError::Internal;
    }
    out.value = (*score)[0];
    // The comparison is strict: a score equal to the threshold is not real.
    out.isReal = out.value > confidenceThreshold_;
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
