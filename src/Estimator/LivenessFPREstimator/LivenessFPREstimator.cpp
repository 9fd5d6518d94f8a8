/*
 * Scores one face for liveness with three networks and calls it real when the mean of their scores
 * exceeds a threshold. estimate wraps run, which checks the image and detection, warps the face,
 * builds the input tensors, runs the phone, replay and flying faces networks in turn and combines
 * their outputs. The phone and flying faces networks see crops of the whole image around the
 * detection; the replay network sees the middle of the warp. That warp can be replaced by a
 * JPEG-compressed one kept in the object, which calls share under a mutex until it is replaced or
 * cleared.
 */
#include "Estimator/LivenessFPREstimator/LivenessFPREstimator.h"

#include <nurlo/BindContext.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>

#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/CreationMessages.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/Frame/PlanContracts.h"
#include "Image/ImageCv.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

namespace {

// create takes the loaded plans by index in this order: phone, replay, flying faces. Reordering
// the entries means reordering the moves there.
constexpr PlanSpec kPlans[] = {
    planSpec(tolm_plans::kFPRPhonePlan, creation::kFPR),
    planSpec(tolm_plans::kFPRReplayPlan, creation::kFPR),
    planSpec(tolm_plans::kFPRFlyingFacesPlan, creation::kFPR),
};

// An image with pixels, a size of at least 1 x 1 and a format.
bool usable(const tolm::Image& image) noexcept {
    return image.getData() && image.getWidth() > 0 && image.getHeight() > 0 &&
           image.getFormat() != tolm::Format::Unknown;
}

// `crop` as float with `channels` channels, per channel (x / 255 - mean) / std.
cv::Mat normalised(const cv::Mat& crop, int channels, bool reversedMean) {
    // The reversed form swaps the first and third channel's mean and deviation; the flying faces
    // input uses it. A first-channel value of 255 then becomes (1 - 0.406) / 0.225 = 2.64.
    if (!reversedMean) return frame::normalizeImageNet(crop, channels);
    return convertToCvMat32FNormalized(crop, channels, cv::Scalar(0.406, 0.456, 0.485),
                                       cv::Scalar(0.225, 0.224, 0.229));
}

// One network's run: its status, result and outputs checked at once, so a
// failure stops the call before the next network runs.
struct Run {
    const char* noResult;
    const char* noOutputs;
    const char* wrongSize;
    uint64_t values;  // what output 0 must hold
};

// The counts protect the plain indexing in combine: it reads phone[0] and phone[1], replay[1] and
// flying[0], so it needs 2, 2 and 1 values.
constexpr Run kPhoneRun{"[LivenessFPREstimator] no nurlo no result, phone network!",
                        "[LivenessFPREstimator] nurlo invalid result size, phone network!",
                        "[LivenessFPREstimator] invalid size of output phone tensor!", 2};
constexpr Run kReplayRun{"[LivenessFPREstimator] nurlo no result, replay network!",
                         "[LivenessFPREstimator] nurlo invalid result size, replay network!",
                         "[LivenessFPREstimator] invalid size of output replay tensor!", 2};
constexpr Run kFlyingFacesRun{
    "[LivenessFPREstimator] nurlo no result, flying faces network!",
    "[LivenessFPREstimator] nurlo invalid result size, flying faces network!",
    "[LivenessFPREstimator] invalid size of output flying faces tensor!", 1};

// Runs `plan` on `tensor`; nothing (logged) when the run fails, gives no
// result or a result without outputs.
std::optional<nurlo::runtime::Result> runNetwork(const std::shared_ptr<nurlo::Plan>& plan,
                                                 const nurlo::Tensor& tensor,
                                                 const nurlo::runtime::LaunchOptions& options,
                                                 const Run& run) {
    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
        plan, "data", tensor, options,
        frame::RunMessages{"[LivenessFPREstimator] nurlo Runtime: %s", run.noResult});
    if (ran.isError()) return std::nullopt;
    std::optional<nurlo::runtime::Result> result(std::move(ran.value));
    if (result->getNumOutputs() == 0) {
        tolm::log::error("%s", run.noOutputs);
        return std::nullopt;
    }
    return result;
}

// Output 0's values when it holds exactly what `run` reads, else null
// (logged).
const float* exactValues(const nurlo::runtime::Result& result, const Run& run) {
    const float* values = fpr::exactOutput(result, run.values);
    if (!values) tolm::log::error("%s", run.wrongSize);
    return values;
}

// A tensor built from float matrices; an allocation failure throws.
nurlo::Tensor batchTensor(const cv::Mat* matrices, int count) {
    // The tensor is tested through its buffer, and the exception thrown here becomes an error code
    // in estimate.
    nurlo::Tensor tensor = cvMatBatchToTensor(matrices, count, false);
    if (!tensor.buf(0)) throw std::bad_alloc();
    return tensor;
}

}  // namespace

namespace fpr {

// Appends at the end whatever the read position is, so writing does not disturb reading. Running
// out of memory shows as an exception, not as false.
bool VectorArchive::write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size > 0) bytes_.insert(bytes_.end(), bytes, bytes + size);
    return true;
}

bool VectorArchive::read(void* data, size_t size) {
    // Comparing with what is left avoids the overflow that position_ + size could give; it relies
    // on position_ never passing the end. A read is all or nothing: with 10 bytes and position 8,
    // asking for 3 fails and moves nothing, asking for 2 succeeds.
    if (size > bytes_.size() - position_) return false;
    if (size > 0) std::memcpy(data, bytes_.data() + position_, size);
    position_ += size;
    return true;
}

// Cuts a box of factor times the rectangle's size around it and fits it into a black square of
// size pixels. The box is centred for odd factors: x = 100, width 40 and factor 3 give left = 60
// and boxWidth = 120.
cv::Mat makeCrop(const cv::Mat& image, const cv::Rect& rect, int factor, int size) {
    const int left = rect.x - (factor / 2) * rect.width;
    const int top = rect.y - (factor / 2) * rect.height;
    const int boxWidth = factor * rect.width;
    const int boxHeight = factor * rect.height;
    const int clippedLeft = std::max(left, 0);
    const int clippedTop = std::max(top, 0);
    // Clips the box to the image. In an image 150 wide, the box from 60 to 180 keeps min(150, 180)
    // - 60 = 90 columns.
    const int width = std::min(image.cols, left + boxWidth) - clippedLeft;
    const int height = std::min(image.rows, top + boxHeight) - clippedTop;
    // A box wholly outside the image leaves an empty region. cv::resize throws on it, and estimate
    // turns that into an error code.
    const cv::Rect region = width < 1 || height < 1
                                ? cv::Rect(0, 0, 0, 0)
                                : cv::Rect(clippedLeft, clippedTop, width, height);
    // The scale comes from the unclipped box, so a face at the image edge is drawn as large as one
    // in the middle. For size 224 and a 120x160 box it is 224 / 160 = 1.4.
    const double scale = static_cast<double>(size) / std::max(boxWidth, boxHeight);
    cv::Mat resized;
    cv::resize(image(region), resized, cv::Size(), scale, scale, cv::INTER_LINEAR);
    cv::Mat canvas = cv::Mat::zeros(size, size, CV_8UC3);
    // What is left after clipping is centred, not put back at its place in the box: 90 columns at
    // scale 1.4 become 126 and start at (224 - 126) / 2 = 49. Size and type must match the canvas
    // area, or copyTo would allocate a new matrix and leave the canvas black.
    resized.copyTo(canvas(cv::Rect((size - resized.cols) / 2, (size - resized.rows) / 2,
                                   resized.cols, resized.rows)));
    return canvas;
}

// Null for no output, another element count or a type other than Float32. The pointer belongs to
// the result's tensor, so the result must outlive it.
const float* exactOutput(const nurlo::runtime::Result& result, uint64_t count) noexcept {
    if (result.getNumOutputs() < 1) return nullptr;
    const nurlo::Tensor& output = result.getOutput(0);
    if (output.elementCount() != count || output.dataType() != nurlo::DataType::Float32)
        return nullptr;
    return static_cast<const float*>(output.buf(0));
}

// Replay uses its second value, and phone the mean of both. Phone 0.9 and 0.7 give 0.8; with
// replay[1] = 0.6 and flying 0.7 the score is 2.1 / 3 = 0.7. isReal needs a score strictly above
// the threshold.
tolm::LivenessFPREstimation combine(const float* phone, const float* replay, const float* flying,
                                    float realThreshold) noexcept {
    tolm::LivenessFPREstimation estimation;
    estimation.replayScore = replay[1];
    estimation.phoneScore = (phone[0] + phone[1]) * 0.5f;
    estimation.flyingFacesScore = flying[0];
    estimation.score =
        (estimation.replayScore + estimation.phoneScore + estimation.flyingFacesScore) / 3.0f;
    estimation.isReal = estimation.score > realThreshold;
    return estimation;
}

cv::Mat replayWindow(const cv::Mat& warp) {
    // The clone is needed: on a plain view copyMakeBorder would take the border from the
    // surrounding warp pixels instead of filling it with black. The result is 32 + 160 + 32 = 224
    // on each side. The warp must be at least 205x205, since OpenCV throws for a window outside
    // the image.
    const cv::Mat window = warp(cv::Rect(45, 45, 160, 160)).clone();
    cv::Mat bordered;
    cv::copyMakeBorder(window, bordered, 32, 32, 32, 32, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return bordered;
}

}  // namespace fpr

LivenessFPREstimator::LivenessFPREstimator(std::shared_ptr<nurlo::Plan> phone,
                                           std::shared_ptr<nurlo::Plan> replay,
                                           std::shared_ptr<nurlo::Plan> flyingFaces,
                                           const nurlo::runtime::LaunchOptions& launchOptions,
                                           float realThreshold, tolm::IWarperPtr warper)
    : phone_(std::move(phone)),
      replay_(std::move(replay)),
      flyingFaces_(std::move(flyingFaces)),
      launchOptions_(launchOptions),
      realThreshold_(realThreshold),
      warper_(std::move(warper)) {}

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFPREstimatorPtr> LivenessFPREstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, tolm::IWarperPtr warper,
    float realThreshold) {
    // The launch options are not dumped.
    return frame::createComponent<tolm::ILivenessFPREstimator>(
        creation::kFPR.deviceTag, creation::kFPR.mobileWarning, nullptr, kPlans, std::size(kPlans),
        dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& plans, nurlo::DeviceClass)
            -> tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFPREstimatorPtr> {
            // run calls the warper without a null test, so an object must not be made without one.
            if (!warper) {
                tolm::log::error("[LivenessFPREstimator] Failed to create IWarperPtr");
                return tolm::TOLMError::ModelNotLoaded;
            }
            tolm::log::debug("%s", creation::kFPRLoaded);
            tolm::Ref<LivenessFPREstimator> object = tolm::acquire(new LivenessFPREstimator(
                std::move(plans[0]), std::move(plans[1]), std::move(plans[2]), launchOptions,
                realThreshold, std::move(warper)));
            return {tolm::TOLMError::Ok, tolm::ILivenessFPREstimatorPtr(std::move(object))};
        });
}

// Returns its own image object, made under the lock, so another thread may replace or clear the
// slot while the caller uses it.
tolm::Image LivenessFPREstimator::getCompressedWarp() const noexcept {
    std::lock_guard<std::mutex> lock(compressedWarpMutex_);
    return compressedWarp_;
}

void LivenessFPREstimator::setCompressedWarp(const tolm::Image& warp) const noexcept {
    std::lock_guard<std::mutex> lock(compressedWarpMutex_);
    // Stored as given: an image that cannot be shared leaves the slot empty,
    // and the next call makes its own.
    (void)compressedWarp_.set(warp);
}

void LivenessFPREstimator::clearCompessedWarp() const noexcept {
    // Declared before the lock, so it is destroyed after the mutex is released, and freeing the
    // old image does not hold up other threads.
    tolm::Image released;
    std::lock_guard<std::mutex> lock(compressedWarpMutex_);
    std::swap(released, compressedWarp_);
}

tolm::Image LivenessFPREstimator::replaySource(const tolm::Image& warp,
                                               bool useCompressedWarp) const {
    if (!useCompressedWarp) return warp;
    tolm::Image stored = getCompressedWarp();
    // A stored warp takes the place of this call's warp, whatever image it came from. The replay
    // score then follows the stored picture until it is cleared or replaced.
    if (usable(stored)) return stored;
    // A JPEG round trip of this call's warp, kept for later calls. A failed
    // encode or decode leaves the image empty and the replay window refuses
    // it.
    std::vector<uint8_t> bytes;
    fpr::VectorArchive archive(bytes);
    tolm::Image compressed;
    if (warp.saveToMemory(tolm::Image::JPG, &archive, tolm::Image::SmallCompression).isOk())
        (void)compressed.loadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The mutex is not held during the round trip, so two threads that find the slot empty may
    // both encode. Each returns its own image, and the later store stays.
    setCompressedWarp(compressed);
    return compressed;
}

tolm::Result<tolm::TOLMError> LivenessFPREstimator::estimate(
    const tolm::Image& image, const tolm::Detection& detection, const tolm::Landmarks5& landmarks,
    bool useCompressedWarp, tolm::LivenessFPREstimation& out) const noexcept {
    // The function is noexcept, so an exception from OpenCV or batchTensor that got past this
    // block would end the process.
    try {
        return run(image, detection, landmarks, useCompressedWarp, out);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::TOLMError LivenessFPREstimator::run(const tolm::Image& image,
                                          const tolm::Detection& detection,
                                          const tolm::Landmarks5& landmarks, bool useCompressedWarp,
                                          tolm::LivenessFPREstimation& out) const {
    if (!usable(image)) {
        tolm::log::error("[LivenessFPREstimator] estimate - image is invalid!");
        return tolm::TOLMError::InvalidImage;
    }
    if (image.getFormat() != tolm::Format::R8G8B8) {
        tolm::log::error(
            "[LivenessFPREstimator] Invalid input image format %d; should be R8G8B8: (%d).",
            static_cast<int>(image.getFormat()), static_cast<int>(tolm::Format::R8G8B8));
        return tolm::TOLMError::InvalidImageFormat;
    }
    const tolm::FloatRect& box = detection.rect;
    // Written as a negated comparison so that a NaN width or height is refused too; width <= 0
    // would let it through.
    if (!(box.width > 0.0f && box.height > 0.0f) || detection.score == 0.0f ||
        detection.imageWidth == 0 || detection.imageHeight == 0) {
        tolm::log::error("[LivenessFPREstimator] estimate - detection is invalid!");
        return tolm::TOLMError::InvalidDetection;
    }
    // The crops are made by OpenCV on the CPU, so the pixels are brought to host memory first.
    // source refers into transferred, which must stay alive as long as source is used.
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, tolm::Span<const tolm::Image>(&image, 1),
                            -1)
            .get();
    const tolm::Image& source = transferred.images[0];

    const tolm::Transformation transformation = warper_->createTransformation(detection, landmarks);
    tolm::Image warp;
    const tolm::TOLMError warped = warper_->warp(source, transformation, warp).getError();
    if (warped != tolm::TOLMError::Ok) {
        tolm::log::error("[LivenessFPREstimator] estimate - warping process error %s!",
                         tolm::errorText(warped));
        return warped;
    }
    // Tested after the warp call, so when both fail the caller gets the warper's error.
    if (!transformation.isValid) {
        tolm::log::error("[LivenessFPREstimator] estimate - transformation is invalid!");
        return tolm::TOLMError::InvalidTransformation;
    }
    if (!usable(warp)) {
        tolm::log::error("[LivenessFPREstimator] estimate - warp image is invalid!");
        return tolm::TOLMError::InvalidImage;
    }

    // The crops start from the detection clipped to the image size recorded in it; makeCrop clips
    // the enlarged boxes again, to the real pixels.
    const tolm::Rect clipped = frame::clipToRecordedImage(detection);
    const cv::Rect rect(clipped.x, clipped.y, clipped.width, clipped.height);
    const cv::Mat view = convert::toCV::image(source);
    const int channels = view.channels();
    // Both crops go into one batch: the same face with two face widths of surroundings on each
    // side, then with one, each fitted to 224.
    const cv::Mat phoneCrops[] = {normalised(fpr::makeCrop(view, rect, 5, 224), channels, false),
                                  normalised(fpr::makeCrop(view, rect, 3, 224), channels, false)};
    const nurlo::Tensor phoneInput = batchTensor(phoneCrops, 2);
    const cv::Mat flyingCrop = normalised(fpr::makeCrop(view, rect, 3, 280), channels, true);
    const nurlo::Tensor flyingInput = batchTensor(&flyingCrop, 1);
    // All inputs are built before the first network runs, so a failure here costs no inference. A
    // compressed warp made here stays stored even if a network fails later.
    const tolm::Image replayImage = replaySource(warp, useCompressedWarp);
    const cv::Mat replayView = convert::toCV::image(replayImage);
    const cv::Mat replayCrop =
        normalised(fpr::replayWindow(replayView), replayView.channels(), false);
    const nurlo::Tensor replayInput = batchTensor(&replayCrop, 1);

    const auto phone = runNetwork(phone_, phoneInput, launchOptions_, kPhoneRun);
    if (!phone) return tolm::TOLMError::Internal;
    const auto replay = runNetwork(replay_, replayInput, launchOptions_, kReplayRun);
    if (!replay) return tolm::TOLMError::Internal;
    const auto flying = runNetwork(flyingFaces_, flyingInput, launchOptions_, kFlyingFacesRun);
    if (!flying) return tolm::TOLMError::Internal;
    // Sizes are checked after all three runs. The pointers lead into phone, replay and flying,
    // which must live until combine has read them.
    const float* phoneValues = exactValues(*phone, kPhoneRun);
    if (!phoneValues) return tolm::TOLMError::Internal;
    const float* replayValues = exactValues(*replay, kReplayRun);
    if (!replayValues) return tolm::TOLMError::Internal;
    const float* flyingValues = exactValues(*flying, kFlyingFacesRun);
    if (!flyingValues) return tolm::TOLMError::Internal;

    const tolm::LivenessFPREstimation estimation =
        fpr::combine(phoneValues, replayValues, flyingValues, realThreshold_);
    // Written only once everything has succeeded, so on failure the caller's estimation is
    // unchanged.
    out = estimation;
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
