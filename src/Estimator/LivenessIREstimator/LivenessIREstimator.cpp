/*
 * Judges infrared liveness for one or more face warps with a single network run. Both estimate
 * forms lead to commonEstimate, which checks the spans and images, brings the warps to host
 * memory, has networkInput prepare them, stacks them into one batch and reads one score per row.
 * Records are gathered locally and copied out once all rows have been read, so a call that fails
 * leaves the caller's records as they were. The plan, launch options and threshold are set in
 * create and only read afterwards.
 */
#include "Estimator/LivenessIREstimator/LivenessIREstimator.h"

#include <tolm/Log.h>

#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Image/ImageCv.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

// Validation, the span checks, the plan lines and the dump speak as
// "IREstimator"; the device check, the warning and the run lines as
// "LivenessIREstimator".
constexpr const char* kTag = "IREstimator";
constexpr tolm::Format kFormats[] = {tolm::Format::R8, tolm::Format::IR_X8X8X8,
                                     tolm::Format::R8G8B8};
// Side of the centred square cut from the warp before scaling; going from 160 to 112 is a factor
// of 0.7.
constexpr int kCentralSide = 160;

Validation validation() { return Validation(kTag, tolm::DescriptorType(0)); }
Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(kFormats));
}

// The network input of one transferred warp: grey (shared when it already
// is), its centre 160 -> 112, x / 255 standardised by the crop's own mean and
// deviation (a flat crop becomes 0). False, logged, when the conversion to
// grey fails.
bool networkInput(const tolm::Image& warp, uint32_t index, cv::Mat& input) {
    // Holds either the warp itself or its converted copy, and lives to the end of the function,
    // past the last use of `view`.
    tolm::Image grey;
    if (warp.getFormat() == tolm::Format::R8) {
        grey = warp;
    } else {
        const auto converted = warp.convert(grey, 0, 0, warp.getWidth(), warp.getHeight(),
                                            tolm::Format::R8, tolm::Image::CPU);
        if (converted.isError()) {
            tolm::log::error("[LivenessIREstimator] Failed to convert image %u to R8: error %u",
                             index, static_cast<unsigned>(converted.getError()));
            return false;
        }
    }
    const cv::Mat view = convert::toCV::image(grey, false);
    const tolm_plans::PlanContract& contract = tolm_plans::kIRUniversalPlan;
    cv::Mat resized;
    // The target size comes from the plan's contract, so the input keeps to the shape the network
    // is declared with.
    cv::resize(view(frame::centralSquare(grey, kCentralSide)), resized,
               cv::Size(contract.width, contract.height), 0, 0, cv::INTER_LINEAR);
    // Conversion to float comes before standardising because the result has negative values: a
    // crop half 0 and half 255 becomes 0 and 1, then about -1 and 1.
    input = convertToCvMat32F(resized, 1);
    normalizeCvMat32F(input);
    return true;
}

}  // namespace

tolm::ResultValue<tolm::TOLMError, tolm::ILivenessIREstimatorPtr> LivenessIREstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, const char* name, float threshold) {
    // Both variants read the same outputs; the name picks the file.
    const std::string planName = std::string("ir_liveness_") + (name ? name : "");
    // A local copy, so that setting the name leaves the shared contract as it is.
    tolm_plans::PlanContract contract = tolm_plans::kIRUniversalPlan;
    // Stores a pointer into planName, which must stay alive and unchanged while createComponent
    // uses the specification. Both are locals of this function and outlast that call.
    contract.name = planName.c_str();
    const PlanSpec plans[] = {planSpec(contract, creation::kInfrared)};
    return frame::createComponent<tolm::ILivenessIREstimator>(
        creation::kInfrared.deviceTag, creation::kInfrared.mobileWarning, kTag, plans,
        std::size(plans), dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& loaded, nurlo::DeviceClass)
            -> tolm::ResultValue<tolm::TOLMError, tolm::ILivenessIREstimatorPtr> {
            // The object starts without a plan and is filled in before it is handed out, so
            // callers do not see it half set up.
            tolm::Ref<LivenessIREstimator> object = tolm::acquire(new LivenessIREstimator());
            object->plan_ = std::move(loaded[0]);
            object->launchOptions_ = launchOptions;
            object->threshold_ = threshold;
            return {tolm::TOLMError::Ok, tolm::ILivenessIREstimatorPtr(std::move(object))};
        });
}

tolm::Result<tolm::TOLMError> LivenessIREstimator::estimate(const tolm::Image& image,
                                                            tolm::IREstimation& out) const {
    try {
        // The image is checked on its own first, and the code found is returned unchanged.
        const tolm::TOLMError invalid = validation().checkInput(image, formats(), 0);
        if (invalid != tolm::TOLMError::Ok) return invalid;
        // Spans of one element over the caller's own objects, so the shared body writes directly
        // to `out`.
        return commonEstimate(tolm::Span<const tolm::Image>(&image, 1),
                              tolm::Span<tolm::IREstimation>(&out, 1));
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::Result<tolm::TOLMError> LivenessIREstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::IREstimation> out) const {
    try {
        return commonEstimate(images, out);
    } catch (...) {
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

tolm::Result<tolm::TOLMError> LivenessIREstimator::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Result<tolm::TOLMError>> errors) const {
    // Also serves commonEstimate, which passes an empty `errors` span.
    return validation().checkInputs(images, formats(), errors);
}

tolm::Result<tolm::TOLMError> LivenessIREstimator::commonEstimate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::IREstimation> out) const {
    // Comes first because the last loop writes out[i] for every image index and relies on the two
    // sizes agreeing.
    const tolm::TOLMError spans =
        frame::checkSpans(kTag, images.size(), out.size(), tolm::TOLMError::InvalidSpanSize);
    if (spans != tolm::TOLMError::Ok) return spans;
    if (validateInputs_) {
        const tolm::ILivenessIREstimator& self = *this;
        // The span for errors per image is empty: what matters here is the overall code, and one
        // that is not Ok ends the call before any transfer.
        const tolm::TOLMError invalid = self.validate(images, {}).getError();
        if (invalid != tolm::TOLMError::Ok) return invalid;
    }
    // Blocks until the transfer of all the warps is done.
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
    const uint32_t count = images.size();
    std::vector<cv::Mat> inputs(count);
    // The first warp that cannot be prepared fails the whole call; the others are not scored
    // without it.
    for (uint32_t i = 0; i < count; ++i)
        if (!networkInput(transferred.images.at(i), i, inputs[i])) return tolm::TOLMError::Internal;
    const nurlo::Tensor tensor = cvMatBatchToTensor(inputs.data(), static_cast<int>(count), false);
    // A tensor without a buffer counts as a failed allocation. The estimate forms turn the
    // exception into an error code, but a direct caller of commonEstimate receives it.
    if (!tensor.buf(0)) throw std::bad_alloc();

    const tolm_plans::PlanContract& contract = tolm_plans::kIRUniversalPlan;
    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran =
        frame::runChecked(plan_, contract.input, tensor, launchOptions_,
                          frame::RunMessages{"[LivenessIREstimator] nurlo Runtime: %s",
                                             "[LivenessIREstimator] Wrong result after "
                                             "nurlo::runtime::run"});
    if (ran.isError()) return ran.getError();
    // Tested before the loop, which reads output 0 for every face.
    if (ran.value.getNumOutputs() == 0) {
        tolm::log::error(
            "[LivenessIREstimator] Wrong number of outputs after nurlo::runtime::run");
        return tolm::TOLMError::Internal;
    }
    // Every face's row must hold the two values: a shorter output is refused
    // before any record is written.
    std::vector<tolm::IREstimation> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        frame::ItemOutputs values;
        if (!frame::itemOutputs(ran.value, contract, i, count, values)) {
            tolm::log::error(
                "[LivenessIREstimator] Wrong output size after nurlo::runtime::run: %u faces "
                "need %u values each",
                count, contract.outputs[0].valuesPerItem);
            return tolm::TOLMError::Internal;
        }
        // The row's second value is the score. With a threshold of 0.5, a row of 0.2 and 0.8
        // scores 0.8 and is real; a score of exactly 0.5 is not, as the comparison is strict.
        records[i].score = values.outputs[0][1];
        // A NaN score compares false.
        records[i].isReal = records[i].score > threshold_;
    }
    // Reached once every row has been read, so `out` is filled completely or not at all.
    for (uint32_t i = 0; i < count; ++i) out[i] = records[i];
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
