/*
 * Finds red eyes by cutting both eyes out of each face warp, running them through one network and
 * comparing each score with a threshold. Both batch paths, blocking and asynchronous, pass through
 * estimateAsync, which runs check before it starts the chain; validate runs the same check alone.
 * The chain then relies on the traits: crops supplies two regions per face and decode turns their
 * two outputs into one estimation, so the eye order must agree between them.
 */
#include "Estimator/RedEye/RedEyeEstimator.h"

#include <tolm/EyeCropper.h>
#include <tolm/Log.h>

namespace tolm_internal {
namespace {

// A score equal to the threshold is not red: with 0.5, a score of 0.5 gives false and 0.51 gives
// true. A NaN score also compares false, and is still handed back as the score.
tolm::RedEyeEstimation::SingleEye judged(float score, float threshold) noexcept {
    return {score > threshold, score};
}

}  // namespace

std::array<CropDesc, 2> RedEyeTraits::crops(const tolm::Image& image, const Item& landmarks,
                                            uint32_t index) {
    // The same cropper call as in check, so the rectangles cut here are the ones eyeFits has
    // accepted.
    const tolm::EyeCropper::EyesRects eyes = tolm::EyeCropper().cropByLandmarks5(image, landmarks);
    return {frame::resizeCrop(eyes.leftEye, tolm_plans::kRedEyePlan, index),
            frame::resizeCrop(eyes.rightEye, tolm_plans::kRedEyePlan, index)};
}

// eyes[0] is the left eye and eyes[1] the right only because crops returns them in that order;
// swapping one side alone would exchange the results silently.
tolm::RedEyeEstimation RedEyeTraits::decode(const Settings& settings,
                                            const frame::ItemOutputs (&eyes)[2]) noexcept {
    return {judged(eyes[0].outputs[0][0], settings.redEyeThreshold),
            judged(eyes[1].outputs[0][0], settings.redEyeThreshold)};
}

bool RedEyeTraits::eyeFits(const tolm::Rect& r, uint32_t width, uint32_t height) noexcept {
    // An all-zero rectangle would pass the bounds test below, since 0 + 0 < 250, so it has to be
    // refused by itself.
    if (r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0) return false;
    // The sums are formed in 64 bits so that a large x plus width cannot overflow. In a 250 wide
    // image x = 200 with width 49 ends at 249 and fits, while width 50 gives 250 and is refused.
    return r.x >= 0 && r.y >= 0 && int64_t{r.x} + r.width < int64_t{width} &&
           int64_t{r.y} + r.height < int64_t{height};
}

tolm::ResultValue<tolm::TOLMError, tolm::IRedEyeEstimatorPtr> RedEyeEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float redEyeThreshold) {
    return createFrame<RedEyeEstimator>(dataPath, deviceClass, launchOptions, {redEyeThreshold});
}

tolm::TOLMError RedEyeEstimator::check(tolm::Span<const tolm::Image> warps,
                                       tolm::Span<const tolm::Landmarks5> landmarks,
                                       Errors errors) const {
    // The span sizes come first because the face test below indexes landmarks with an index
    // bounded by the number of warps.
    const tolm::TOLMError spans = frame::checkSpans(RedEyeTraits::kName, warps.size(),
                                                    landmarks.size(), RedEyeTraits::kSpanError);
    if (spans != tolm::TOLMError::Ok) return spans;
    const tolm::TOLMError images = validation().checkInputs(warps, formats(), errors);
    if (images != tolm::TOLMError::Ok) return images;
    return frame::checkFaces(
        warps.size(),
        "[RedEyeEstimator] face center is out from input image, please verify input data.", errors,
        [&](uint32_t i) {
            const tolm::EyeCropper::EyesRects eyes =
                tolm::EyeCropper().cropByLandmarks5(warps[i], landmarks[i]);
            const uint32_t width = warps[i].getWidth(), height = warps[i].getHeight();
            return RedEyeTraits::eyeFits(eyes.leftEye, width, height) &&
                   RedEyeTraits::eyeFits(eyes.rightEye, width, height);
        });
}

tolm::Result<tolm::TOLMError> RedEyeEstimator::validate(
    tolm::Span<const tolm::Image> warps, tolm::Span<const tolm::Landmarks5> landmarks,
    Errors errors) const {
    return guarded(__PRETTY_FUNCTION__, [&] { return check(warps, landmarks, errors); });
}

RedEyeEstimator::FutureResult RedEyeEstimator::estimateAsync(
    tolm::Span<const tolm::Image> warps, tolm::Span<const tolm::Landmarks5> landmarks) const {
    const tolm::TOLMError invalid =
        guarded(__PRETTY_FUNCTION__, [&] { return check(warps, landmarks, Errors()); });
    // A refused batch is also answered through a future, so callers read the error code in the
    // same way as a result, and no chain is started.
    if (invalid != tolm::TOLMError::Ok) return orix::make_future(AsyncResult(invalid));
    return chainAsync(warps, landmarks);
}

tolm::Result<tolm::TOLMError> RedEyeEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<const tolm::Landmarks5> landmarks,
    tolm::Span<tolm::RedEyeEstimation> out) const {
    // The launch is passed as a callable, so estimateAsync, including its input check, runs inside
    // collectBatch.
    return collectBatch<tolm::RedEyeEstimation>(__PRETTY_FUNCTION__, warps, out,
                                                [&] { return estimateAsync(warps, landmarks); });
}

tolm::Result<tolm::TOLMError> RedEyeEstimator::estimate(const tolm::Image& warp,
                                                        const tolm::Landmarks5& landmarks,
                                                        tolm::RedEyeEstimation& out) const {
    // The image is checked here first so that a bad one returns the code of checkInput itself; the
    // batch form below checks it again, together with the landmarks.
    const tolm::TOLMError invalid =
        guarded(__PRETTY_FUNCTION__, [&] { return validation().checkInput(warp, formats(), 0); });
    if (invalid != tolm::TOLMError::Ok) return invalid;
    return estimate(tolm::Span<const tolm::Image>(&warp, 1),
                    tolm::Span<const tolm::Landmarks5>(&landmarks, 1),
                    tolm::Span<tolm::RedEyeEstimation>(&out, 1));
}

}  // namespace tolm_internal
