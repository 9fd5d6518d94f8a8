/*
 * Scores liveness from the optical flow between one reference image and a sequence of frames, as
 * judged by two networks. estimate wraps run and turns exceptions into error codes. run sizes the
 * batch, cooks the reference, then checks a frame and writes its flow before it looks at the next,
 * so a bad frame ends the call after the work on earlier ones. Both plans then read the same
 * tensor, and the score is written as the last step, so a failed call leaves it as it was.
 */
#include "Estimator/LivenessFlowEstimator/LivenessFlowEstimator.h"

#include <nurlo/BindContext.h>
#include <tolm/Log.h>

#include <utility>
#include <vector>

#include "Crop/ImageTransfer.h"
#include "Estimator/LivenessFlowEstimator/FlowLivenessSteps.h"
#include "Image/ImageCv.h"
#include "OpticalFlow/Interface.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

namespace {

constexpr const char* kTag = "FaceFlowEstimator";
constexpr int kSide = flow_liveness::kSide;
// Used in the log lines; the checks compare the enum itself.
constexpr int kRGB = static_cast<int>(tolm::Format::R8G8B8);

// The flow parameters the networks were trained with, as given: pyramid
// ratio 1.0 builds a 0.75 pyramid whose flow is carried up unscaled.
const OpticalFlowLib::Params kFlowParams{0.012, 1.0, 20, 1, 1, 10};

// Tested ahead of format and size, so an empty image is reported as InvalidImage and not as a
// wrong format or size.
bool usable(const tolm::Image& image) noexcept {
    return image.getData() && image.getWidth() >= 1 && image.getHeight() >= 1 &&
           image.getFormat() != tolm::Format::Unknown;
}

// The image in host memory, cooked for the flow.
cv::Mat transferAndCook(const tolm::Image& image) {
    // get() blocks until the transfer is done. `transferred` stays alive while its image is
    // cooked, and the returned matrix has storage of its own.
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, tolm::Span<const tolm::Image>(&image, 1),
                            -1)
            .get();
    return flow_liveness::cookImage(convert::toCV::image(transferred.images[0], false));
}

// Output 0 of a result as the reduction reads it.
flow_liveness::OutputValues outputValues(const nurlo::runtime::Result& result) noexcept {
    // The empty value has null data and a count of 0, which reduceScores refuses, so a missing
    // output needs no error path here.
    if (result.getNumOutputs() < 1) return {};
    const nurlo::Tensor& output = result.getOutput(0);
    // The type is tested before the cast because the reduction reads the buffer as float.
    if (output.dataType() != nurlo::DataType::Float32 || !output.buf(0)) return {};
    return {static_cast<const float*>(output.buf(0)), output.elementCount()};
}

}  // namespace

bool processOpticalFlowResult(std::optional<nurlo::runtime::Result>& first,
                              std::optional<nurlo::runtime::Result>& second, int count,
                              double& score) {
    // Dereferencing an empty optional is undefined, so both are tested before outputValues sees
    // them.
    if (!first || !second) return false;
    return flow_liveness::reduceScores(outputValues(*first), outputValues(*second), count, score);
}

LivenessFlowEstimator::LivenessFlowEstimator(std::shared_ptr<nurlo::Plan> first,
                                             std::shared_ptr<nurlo::Plan> second,
                                             const nurlo::runtime::LaunchOptions& launchOptions)
    : first_(std::move(first)), second_(std::move(second)), launchOptions_(launchOptions) {}

// The explicit resets fix the release order independently of how the members are declared; each
// drops this object's share of its plan.
LivenessFlowEstimator::~LivenessFlowEstimator() {
    // The second plan goes first.
    second_.reset();
    first_.reset();
}

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFlowEstimatorPtr> LivenessFlowEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    // No mobile-GPU substitution: that class loads its own plans.
    return frame::createComponent<tolm::ILivenessFlowEstimator>(
        creation::kFlow.deviceTag, creation::kFlow.mobileWarning, kTag, kPlans, std::size(kPlans),
        dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& plans, nurlo::DeviceClass)
            -> tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFlowEstimatorPtr> {
            // The loaded plans are taken in the order of kPlans: index 0 becomes first_, index 1
            // second_. Reordering that array would swap the networks.
            tolm::Ref<LivenessFlowEstimator> object = tolm::acquire(
                new LivenessFlowEstimator(std::move(plans[0]), std::move(plans[1]), launchOptions));
            return {tolm::TOLMError::Ok, tolm::ILivenessFlowEstimatorPtr(std::move(object))};
        });
}

tolm::Result<tolm::TOLMError> LivenessFlowEstimator::estimate(const tolm::Image& small,
                                                              tolm::Span<const tolm::Image> frames,
                                                              double& score) const noexcept {
    // The function is noexcept, so an exception leaving it would end the process. Those from run,
    // such as std::bad_alloc for an oversized batch or cv::Exception from a matrix step, become a
    // result here.
    try {
        return run(small, frames, score);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::TOLMError LivenessFlowEstimator::run(const tolm::Image& small,
                                           tolm::Span<const tolm::Image> frames,
                                           double& score) const {
    // With no frames there would be nothing to average, so the call ends before the buffer is
    // sized.
    if (frames.empty()) {
        tolm::log::error("[LivenessFlowEstimator] input span is empty.");
        return tolm::TOLMError::InvalidBufferSize;
    }
    const uint32_t n = frames.size();
    // Sized in 64 bits before the checks; a size that does not fit throws.
    std::vector<float> input = flow_liveness::allocateInput(n);

    if (!usable(small)) {
        tolm::log::error("[LivenessFlowEstimator] Invalid input small image.");
        return tolm::TOLMError::InvalidImage;
    }
    if (small.getFormat() != tolm::Format::R8G8B8) {
        tolm::log::error(
            "[LivenessFlowEstimator] Invalid input small image format %d; should be R8G8B8 (%d).",
            static_cast<int>(small.getFormat()), kRGB);
        return tolm::TOLMError::InvalidImageFormat;
    }
    if (small.getWidth() != kSide || small.getHeight() != kSide) {
        tolm::log::error(
            "[LivenessFlowEstimator] Wrong small image size: (%dx%d); should be (%dx%d).",
            small.getWidth(), small.getHeight(), kSide, kSide);
        return tolm::TOLMError::InvalidImageSize;
    }
    // Cooked once and used for every frame: the flow is measured from this image, not from one
    // frame to the next.
    const cv::Mat reference = transferAndCook(small);

    for (uint32_t i = 0; i < n; ++i) {
        const tolm::Image& frame = frames[i];
        const int index = static_cast<int>(i);
        if (!usable(frame)) {
            tolm::log::error("[LivenessFlowEstimator] Invalid input big image, number is (%d)",
                             index);
            return tolm::TOLMError::InvalidImage;
        }
        if (frame.getFormat() != tolm::Format::R8G8B8) {
            tolm::log::error(
                "[LivenessFlowEstimator] Invalid input big image, number (%d), format %d; should "
                "be R8G8B8 (%d).",
                index, static_cast<int>(frame.getFormat()), kRGB);
            return tolm::TOLMError::InvalidImageFormat;
        }
        if (frame.getWidth() != kSide || frame.getHeight() != kSide) {
            tolm::log::error(
                "[LivenessFlowEstimator] Wrong big image size: (%dx%d); should be (%dx%d).",
                frame.getWidth(), frame.getHeight(), kSide, kSide);
            return tolm::TOLMError::InvalidImageSize;
        }
        const cv::Mat cooked = transferAndCook(frame);
        cv::Mat vx, vy;
        OpticalFlowLib::Interface::Coarse2FineFlow(vx, vy, reference, cooked, kFlowParams);
        // Frame i starts at float i * 18432, so frame 2 starts at 36864. The flow must have the
        // 96x96 size of the cooked images, as a larger one would run into the next frame's part.
        flow_liveness::copyTransposed(vx, vy, input.data() + i * flow_liveness::kFloatsPerFrame);
    }

    // The shape must match the floats in `input`: 3 frames give 3 * 2 * 96 * 96 = 55296.
    const nurlo::Tensor tensor(nurlo::DataType::Float32, input.data(),
                               {static_cast<int32_t>(n), 2, kSide, kSide},
                               nurlo::MemoryResidence::Host);
    std::optional<nurlo::runtime::Result> results[2];
    // Pointers to the members, so choosing a plan in the loop does not copy a shared_ptr.
    const std::shared_ptr<nurlo::Plan>* plans[] = {&first_, &second_};
    for (int k = 0; k < 2; ++k) {
        // An absent result ends the call as Internal without a line.
        tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
            *plans[k], "data", tensor, launchOptions_,
            frame::RunMessages{"[LivenessFlowEstimator] nurlo Runtime: %s", nullptr});
        // A failure of the first network ends the call before the second is run.
        if (ran.isError()) return ran.getError();
        // The results are kept in the array because the reduction reads their output buffers
        // through raw pointers.
        results[k] = std::move(ran.value);
    }
    // Swapping with an empty temporary gives the batch's memory back, whereas clear() would keep
    // the capacity. It has to follow the last run, since the tensor was built on this storage.
    std::vector<float>().swap(input);
    return processOpticalFlowResult(results[0], results[1], static_cast<int>(n), score)
               ? tolm::TOLMError::Ok
               : tolm::TOLMError::Internal;
}

}  // namespace tolm_internal
