/*
 * Keeps a running background image of a frame sequence and scores one face in a frame against it.
 * Callers feed frames to `update`, which blends each into a background the caller owns, then pass
 * that background with a frame and a detection to `estimate`. There the same window around the
 * face is cut from both images, a segmentation network turns the pair into three maps, and a
 * liveness network turns the maps into three values whose weighted sum is the score. The estimator
 * itself holds just the two plans, launch options, settings and converter, and these const methods
 * leave them unchanged, so all sequence state lives in the caller's background and frame number.
 */
#include "Estimator/LivenessRGBMEstimator/LivenessRGBMEstimator.h"

#include <nurlo/BindContext.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>

#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/CreationMessages.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/Frame/PlanContracts.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

namespace {

constexpr const char* kName = "LivenessRGBMEstimator";
constexpr const char* kSection = "LivenessRGBMEstimator::Settings";
constexpr int kCropSide = 224;
constexpr int kMapSide = 112;
// Both networks take eight planes, filled from the front; planes that get no data stay zero.
constexpr int kPlanes = 8;
// What the liveness network's input holds: eight 112x112 planes.
constexpr uint64_t kLivenessInputFloats = uint64_t{kPlanes} * kMapSide * kMapSide;

// The liveness plan's success is logged once the settings have passed.
constexpr PlanSpec kPlans[] = {
    planSpec(tolm_plans::kRGBMSegmentationPlan, creation::kRGBM),
    PlanSpec{&tolm_plans::kRGBMLivenessPlan, tolm::TOLMError::ModelNotLoaded,
             creation::kRGBM.openFailure, creation::kRGBM.loadFailure, nullptr},
};

// An image with pixels, a size of at least 1 x 1 and a format.
bool usable(const tolm::Image& image) noexcept {
    return image.getData() && image.getWidth() >= 1 && image.getHeight() >= 1 &&
           image.getFormat() != tolm::Format::Unknown;
}

// The images in host memory, in the order given.
ImageTransferResult transferImage(tolm::Span<const tolm::Image> images) {
    // Blocks until the transfer has ended, so the callers can use the images at once; results are
    // picked by index, hence the fixed frame, background order of their pairs.
    return transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
}

// Maps any real value into 0 to 1, with 0 giving 0.5. For a very negative input the exponential
// overflows to infinity and the quotient becomes 0, not NaN.
float logistic(float v) noexcept { return 1.0f / (1.0f + std::exp(-v)); }

// The float values of output k, or null when it is not a float tensor with
// a buffer.
const float* floatValues(const nurlo::Tensor& output) noexcept {
    // The type is checked before the cast because the buffer is untyped; other element types would
    // be misread as floats.
    if (output.dataType() != nurlo::DataType::Float32) return nullptr;
    return static_cast<const float*>(output.buf(0));
}

// Whether the three segmentation maps fit the liveness input together.
bool mapsFit(const nurlo::runtime::Result& result) noexcept {
    // `run` copies the maps one after another with no bounds check of its own, so this test is
    // what keeps that copy inside the tensor. The limit is 8 * 112 * 112 = 100352 floats; three
    // maps of 112 x 112 take 37632. The caller must already know that there are three outputs.
    uint64_t total = 0;
    for (uint64_t k = 0; k < 3; ++k) {
        const nurlo::Tensor& output = result.getOutput(k);
        const uint64_t count = output.elementCount();
        // An empty map passes without a buffer, since the copy loop then reads nothing from it.
        if (count > 0 && !floatValues(output)) return false;
        // Comparing with the room left avoids the overflow that `total + count` could have.
        // `total` never exceeds the limit, so the subtraction cannot wrap.
        if (count > kLivenessInputFloats - total) return false;
        total += count;
    }
    return true;
}

// Whether the liveness network gave the three values the score reads.
bool scoresPresent(const nurlo::runtime::Result& result) noexcept {
    // More than three outputs are accepted, as the score reads just element 0 of the first three.
    if (result.getNumOutputs() < 3) return false;
    for (uint64_t k = 0; k < 3; ++k) {
        const nurlo::Tensor& output = result.getOutput(k);
        if (output.elementCount() < 1 || !floatValues(output)) return false;
    }
    return true;
}

// A new zero-filled float tensor; an allocation failure throws.
nurlo::Tensor zeroTensor(const nurlo::TensorShape& shape) {
    nurlo::Tensor tensor(nurlo::DataType::Float32, shape);
    if (!tensor.buf(0)) throw std::bad_alloc();
    return tensor;
}

// The settings of "LivenessRGBMEstimator::Settings", each checked right
// after its read; InvalidConfig (logged) at the first refusal or without a
// provider.
tolm::TOLMError readSettings(const tolm::ISettingsProvider* provider,
                             LivenessRGBMEstimator::Settings& settings) {
    if (!provider) {
        tolm::log::error("[LivenessRGBMEstimator] Config error - settings provider is missing!");
        return tolm::TOLMError::InvalidConfig;
    }
    // Read as a signed int so that a negative value is refused before the cast to unsigned would
    // make it huge. At least 1 is needed because `frameWeight` divides by it.
    const int count = provider->getValue(kSection, "backgroundCount").asInt(100);
    if (count < 1) {
        tolm::log::error("[LivenessRGBMEstimator] Config error - backgroundCount should be >= 0!");
        return tolm::TOLMError::InvalidConfig;
    }
    settings.backgroundCount = static_cast<uint32_t>(count);
    settings.threshold = provider->getValue(kSection, "threshold").asFloat(0.8f);
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too;
    // the coefficient checks below do the same.
    if (!(settings.threshold > 0.0f)) {
        tolm::log::error("[LivenessRGBMEstimator] Config error - threshold should be >= 0!");
        return tolm::TOLMError::InvalidConfig;
    }
    settings.coeff1 = provider->getValue(kSection, "coeff1").asFloat(0.222f);
    if (!(settings.coeff1 >= 0.0f)) {
        tolm::log::error("[LivenessRGBMEstimator] Config error - coeff1 should be >= 0!");
        return tolm::TOLMError::InvalidConfig;
    }
    settings.coeff2 = provider->getValue(kSection, "coeff2").asFloat(0.222f);
    if (!(settings.coeff2 >= 0.0f)) {
        tolm::log::error("[LivenessRGBMEstimator] Config error - coeff2 should be >= 0!");
        return tolm::TOLMError::InvalidConfig;
    }
    return tolm::TOLMError::Ok;
}

}  // namespace

namespace rgbm {

// The share of the new frame in the background. Up to `backgroundCount` frames the weight is 1/n,
// which makes a plain mean; after that it stays fixed, so older frames fade out. With a count of
// 100, frame 4 weighs 0.25 and frame 100 or later 0.01. Frame number 0 counts as 1, which avoids a
// division by zero and gives the frame full weight.
float frameWeight(uint32_t frameNumber, uint32_t backgroundCount) noexcept {
    const uint32_t n = std::max<uint32_t>(frameNumber, 1);
    return n < backgroundCount ? 1.0f / static_cast<float>(n)
                               : 1.0f / static_cast<float>(backgroundCount);
}

// Cuts the face with one box width and height of surroundings on each side, scales it and centres
// it on a black 224 x 224 canvas. A 100 x 100 box at (200, 200) in a 640 x 480 image gives a
// window from (100, 100), a 299 x 299 region and a 223 x 223 result.
cv::Mat makeCrop(const cv::Mat& image, const cv::Rect& rect) {
    // Taken from the unclipped window, so the scale depends on the box alone and a face near the
    // border is not enlarged. The longer side sets it, which keeps the aspect ratio and makes the
    // result fit the canvas.
    const int side = 3 * std::max(rect.width, rect.height);
    const int left = std::max(rect.x - rect.width, 0);
    const int top = std::max(rect.y - rect.height, 0);
    const int width = std::min(rect.x + 2 * rect.width, image.cols) - left;
    const int height = std::min(rect.y + 2 * rect.height, image.rows) - top;
    // One column and one row short of the clipped window.
    const cv::Mat region = image(cv::Rect(left, top, width - 1, height - 1));
    cv::Mat scaled = region;
    if (side != kCropSide) {
        const float factor = static_cast<float>(kCropSide) / static_cast<float>(side);
        cv::resize(region, scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
    }
    cv::Mat canvas = cv::Mat::zeros(kCropSide, kCropSide, CV_8UC3);
    // What clipping or a narrow box leaves uncovered is split evenly between both sides. A box 100
    // wide at x = 0 keeps 199 columns, scaled to 149 and placed at column 37.
    cv::Mat target = canvas(cv::Rect((kCropSide - scaled.cols) / 2, (kCropSide - scaled.rows) / 2,
                                     scaled.cols, scaled.rows));
    // A region of another type reallocates `target` and leaves the canvas zero.
    scaled.copyTo(target);
    return canvas;
}

}  // namespace rgbm

// `coeff3_` is what the two configured weights leave of 1, so the three weights add up to one:
// 0.222 and 0.222 leave 0.556.
LivenessRGBMEstimator::LivenessRGBMEstimator(std::shared_ptr<nurlo::Plan> segmentation,
                                             std::shared_ptr<nurlo::Plan> liveness,
                                             const nurlo::runtime::LaunchOptions& launchOptions,
                                             const Settings& settings)
    : segmentation_(std::move(segmentation)),
      liveness_(std::move(liveness)),
      launchOptions_(launchOptions),
      settings_(settings),
      coeff3_((1.0f - settings.coeff2) - settings.coeff1),
      converter_(cv::Scalar(0.406, 0.456, 0.485, 0), cv::Scalar(0.225, 0.224, 0.229, 0)) {}

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessRGBMEstimatorPtr> LivenessRGBMEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, tolm::ISettingsProvider* provider) {
    // The plans arrive in the order of `kPlans`, segmentation at index 0 and liveness at 1;
    // reordering that table would swap the networks. The lambda captures the arguments by
    // reference, so it may run only during this call.
    return frame::createComponent<tolm::ILivenessRGBMEstimator>(
        creation::kRGBM.deviceTag, creation::kRGBM.mobileWarning, kName, kPlans, std::size(kPlans),
        dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& plans, nurlo::DeviceClass resolved)
            -> tolm::ResultValue<tolm::TOLMError, tolm::ILivenessRGBMEstimatorPtr> {
            Settings settings;
            const tolm::TOLMError read = readSettings(provider, settings);
            if (read != tolm::TOLMError::Ok) return read;
            tolm::log::debug(
                creation::kRGBM.loaded,
                planPath(dataPath, tolm_plans::kRGBMLivenessPlan.name, resolved).c_str());
            tolm::Ref<LivenessRGBMEstimator> object = tolm::acquire(new LivenessRGBMEstimator(
                std::move(plans[0]), std::move(plans[1]), launchOptions, settings));
            return {tolm::TOLMError::Ok, tolm::ILivenessRGBMEstimatorPtr(std::move(object))};
        });
}

tolm::Result<tolm::TOLMError> LivenessRGBMEstimator::update(
    const tolm::Image& frame, uint32_t frameNumber, tolm::Image& background) const noexcept {
    // The method is noexcept, so an exception leaving it would end the process. OpenCV and
    // allocation failures from `blend` are turned into an error result here.
    try {
        return blend(frame, frameNumber, background);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::TOLMError LivenessRGBMEstimator::blend(const tolm::Image& frame, uint32_t frameNumber,
                                             tolm::Image& background) const {
    if (!usable(frame)) {
        tolm::log::error("[LivenessRGBMEstimator] update - image is invalid!");
        return tolm::TOLMError::InvalidImage;
    }
    // A missing background is accepted for frame number 0 alone. With a usable background, frame 0
    // goes through the blend at weight 1, which replaces the old content and restarts the
    // sequence.
    if (!usable(background)) {
        if (frameNumber != 0) {
            tolm::log::error("[LivenessRGBMEstimator] update - background is invalid!");
            return tolm::TOLMError::InvalidImage;
        }
        // The sequence starts: the background shares the frame's pixels.
        return background.set(frame).isOk() ? tolm::TOLMError::Ok : tolm::TOLMError::Internal;
    }
    const tolm::Image pair[] = {frame, background};
    ImageTransferResult transferred = transferImage(tolm::Span<const tolm::Image>(pair));
    const cv::Mat frameView = convert::toCV::image(transferred.images[0], false);
    const cv::Mat backgroundView = convert::toCV::image(transferred.images[1], false);
    const float weight = rgbm::frameWeight(frameNumber, settings_.backgroundCount);
    const float rest = 1.0f - weight;
    // Different sizes or layouts throw here, before the background changes.
    cv::Mat blended;
    cv::addWeighted(frameView, weight, backgroundView, rest, 0.0, blended);
    tolm::Image made(frame.getWidth(), frame.getHeight(), frame.getFormat(),
                     static_cast<const void*>(blended.data));
    // Checked before the assignment below, so every failure on the blend path leaves the caller's
    // background as it was.
    if (!made.isValid()) throw std::bad_alloc();
    background = std::move(made);
    return tolm::TOLMError::Ok;
}

tolm::Result<tolm::TOLMError> LivenessRGBMEstimator::estimate(
    const tolm::Image& frame, const tolm::Detection& detection, const tolm::Image& background,
    tolm::LivenessRGBMEstimation& out) const noexcept {
    try {
        return run(frame, detection, background, out);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::TOLMError LivenessRGBMEstimator::run(const tolm::Image& frame,
                                           const tolm::Detection& detection,
                                           const tolm::Image& background,
                                           tolm::LivenessRGBMEstimation& out) const {
    if (!usable(frame)) {
        tolm::log::error("[LivenessRGBMEstimator] estimate - image is invalid!");
        return tolm::TOLMError::InvalidImage;
    }
    // The crop canvas and the converter calls below work on three 8-bit channels, so other layouts
    // are refused before any transfer.
    if (frame.getFormat() != tolm::Format::R8G8B8) {
        tolm::log::error(
            "[LivenessRGBMEstimator] estimate - invalid image format %d, should be R8G8B8: (%d)",
            static_cast<int>(frame.getFormat()), static_cast<int>(tolm::Format::R8G8B8));
        return tolm::TOLMError::InvalidImageFormat;
    }
    if (!usable(background)) {
        tolm::log::error("[LivenessRGBMEstimator] estimate - background is invalid!");
        return tolm::TOLMError::InvalidImage;
    }
    const tolm::FloatRect& box = detection.rect;
    // The negated test also refuses a NaN width or height. The recorded image size must be nonzero
    // because the box is clipped against it next.
    if (!(box.width > 0.0f && box.height > 0.0f) || detection.score == 0.0f ||
        detection.imageWidth == 0 || detection.imageHeight == 0) {
        tolm::log::error("[LivenessRGBMEstimator] estimate - detection is invalid!");
        return tolm::TOLMError::InvalidDetection;
    }
    const tolm::Image pair[] = {frame, background};
    ImageTransferResult transferred = transferImage(tolm::Span<const tolm::Image>(pair));
    const tolm::Rect clipped = frame::clipToRecordedImage(detection);
    // A box with positive size can still have nothing left after clipping, and `makeCrop` would
    // then compute a scale from an empty rectangle.
    if (clipped.width <= 0 || clipped.height <= 0) {
        tolm::log::error("[LivenessRGBMEstimator] estimate - Invalid detection rect!");
        return tolm::TOLMError::InvalidRect;
    }
    // One rectangle serves both images without rescaling, so the background has to share the
    // frame's pixel geometry for the two crops to show the same place.
    const cv::Rect rect(clipped.x, clipped.y, clipped.width, clipped.height);
    const cv::Mat frameCrop = rgbm::makeCrop(convert::toCV::image(transferred.images[0]), rect);
    const cv::Mat backgroundCrop =
        rgbm::makeCrop(convert::toCV::image(transferred.images[1]), rect);

    // Segmentation: background crop in planes 0-2, frame crop in 3-5 (also
    // "data0"), planes 6 and 7 zero.
    constexpr size_t kCropPlane = size_t{kCropSide} * kCropSide;
    // One plane is 224 * 224 = 50176 floats, so the frame crop starts at float 150528. `frameView`
    // points into this tensor instead of owning memory, so the tensor must stay alive until the
    // run has ended.
    nurlo::Tensor segmentationInput = zeroTensor({1, kPlanes, kCropSide, kCropSide});
    float* planes = static_cast<float*>(segmentationInput.bufMut(0));
    converter_.cvDataToTensorData<cv::Vec3b>(backgroundCrop, planes);
    converter_.cvDataToTensorData<cv::Vec3b>(frameCrop, planes + 3 * kCropPlane);
    const nurlo::Tensor frameView(nurlo::DataType::Float32, planes + 3 * kCropPlane,
                                  {1, 3, kCropSide, kCropSide}, nurlo::MemoryResidence::Host);
    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> maps = frame::runChecked(
        segmentation_, nurlo::BindContext{{"data0", frameView}, {"data1", segmentationInput}},
        launchOptions_,
        frame::RunMessages{
            "[LivenessRGBMEstimator] nurlo Runtime segmentation: %s",
            "[LivenessRGBMEstimator] estimate - nurlo Runtime segmentation: bad result!"});
    if (maps.isError()) return maps.getError();
    // Exactly three maps are required, and this comes before `mapsFit`, which reads outputs 0 to 2
    // unconditionally.
    if (maps.value.getNumOutputs() != 3) {
        tolm::log::error(
            "[LivenessRGBMEstimator] estimate - nurlo Runtime segmentation: invalid outputs "
            "count!");
        return tolm::TOLMError::Internal;
    }
    if (!mapsFit(maps.value)) {
        tolm::log::error(
            "[LivenessRGBMEstimator] estimate - nurlo Runtime segmentation: outputs too large!");
        return tolm::TOLMError::Internal;
    }

    // Liveness: the maps after the logistic, output 2 first, then 0 and 1,
    // zeros after them; "data0" is the first three planes.
    nurlo::Tensor livenessInput = zeroTensor({1, kPlanes, kMapSide, kMapSide});
    // `next` runs on across the maps, so each starts where the previous one ended. Maps of 112 x
    // 112 fill one plane each: output 2 plane 0, output 0 plane 1, output 1 plane 2. This order is
    // part of the network's input layout.
    float* next = static_cast<float*>(livenessInput.bufMut(0));
    for (const uint64_t k : {uint64_t{2}, uint64_t{0}, uint64_t{1}}) {
        const nurlo::Tensor& map = maps.value.getOutput(k);
        const float* values = floatValues(map);
        for (uint64_t i = 0; i < map.elementCount(); ++i) *next++ = logistic(values[i]);
    }
    const nurlo::Tensor livenessView(nurlo::DataType::Float32, livenessInput.bufMut(0),
                                     {1, 3, kMapSide, kMapSide}, nurlo::MemoryResidence::Host);
    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> scores = frame::runChecked(
        liveness_, nurlo::BindContext{{"data0", livenessView}, {"data1", livenessInput}},
        launchOptions_,
        frame::RunMessages{"[LivenessRGBMEstimator] nurlo Runtime dnm: %s",
                           "[LivenessRGBMEstimator] estimate - nurlo Runtime dnm: bad result!"});
    if (scores.isError()) return scores.getError();
    if (!scoresPresent(scores.value)) {
        tolm::log::error("[LivenessRGBMEstimator] estimate - nurlo Runtime dnm: invalid outputs!");
        return tolm::TOLMError::Internal;
    }
    const float o0 = floatValues(scores.value.getOutput(0))[0];
    const float o1 = floatValues(scores.value.getOutput(1))[0];
    const float o2 = floatValues(scores.value.getOutput(2))[0];
    // With the default weights, values 0.9, 0.8 and 0.95 give 0.1998 + 0.1776 + 0.5282 = 0.9056,
    // which is above the default threshold of 0.8.
    const float weighted = o0 * settings_.coeff1 + o1 * settings_.coeff2;
    const float score = weighted + o2 * coeff3_;
    // `out` is written only here, after the last check, so a failed call leaves it untouched. A
    // score equal to the threshold does not count as real.
    out.score = score;
    out.isReal = score > settings_.threshold;
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
