/*
 * Holds the non-template steps that the frame's templates share: loading plans at creation,
 * building crop requests, running a plan synchronously, and checking a raw result before any value
 * is decoded. Creation goes through loadPlans; a synchronous call goes through runChecked and then
 * itemOutputs, while asynchronous chains push by themselves and use itemOutputs or firstValues on
 * the result. The functions keep no mutable state between calls, and failures come back as codes,
 * false or an empty optional, mostly logged on the way.
 */
#include "Estimator/Frame/EstimatorFrame.h"

#include <tolm/Log.h>

#include <algorithm>

#include "SDK/Truncation.h"

namespace tolm_internal {
namespace frame {

// On success the pointers in `out` refer into the result's own buffers, so the result must outlive
// them. On failure `out` may be partly filled and must not be read.
bool itemOutputs(const nurlo::runtime::Result& result, const tolm_plans::PlanContract& contract,
                 uint64_t item, uint64_t items, ItemOutputs& out) {
    if (item >= items || result.getNumOutputs() < contract.outputCount) return false;
    for (uint32_t k = 0; k < contract.outputCount; ++k) {
        const nurlo::Tensor& output = result.getOutput(k);
        const float* values = static_cast<const float*>(output.buf(0));
        // The first dimension must be at least 1 here because it is the divisor below.
        if (!values || output.dataType() != nurlo::DataType::Float32 || output.shape().rank() < 1 ||
            output.shape()[0] < 1)
            return false;
        const uint64_t rows = static_cast<uint64_t>(output.shape()[0]);
        // The stride is the tensor's real row length, which may exceed what the contract reads. A
        // 4x3 output gives 12 / 4 = 3, so item 2 starts at value 6.
        const uint64_t perItem = output.elementCount() / rows;
        if (rows < items || perItem < contract.outputs[k].valuesPerItem) return false;
        out.outputs[k] = values + item * perItem;
    }
    return true;
}

// Returns a copy, so the values remain usable after the result is gone. The shape is not examined,
// only the element count: value i is taken as item i's.
std::optional<std::vector<float>> firstValues(const nurlo::runtime::Result& result,
                                              uint64_t items) {
    if (result.getNumOutputs() < 1) return std::nullopt;
    const nurlo::Tensor& output = result.getOutput(0);
    const float* values = static_cast<const float*>(output.buf(0));
    if (!values || output.dataType() != nurlo::DataType::Float32 || output.elementCount() < items)
        return std::nullopt;
    return std::vector<float>(values, values + items);
}

// Scores {0.2, 0.7, 0.7} give 1, because the equal score at index 2 does not replace it.
uint32_t argmax(const float* scores, uint32_t count) noexcept {
    uint32_t best = 0;
    for (uint32_t i = 1; i < count; ++i) {
        if (scores[i] > scores[best]) best = i;
    }
    return best;
}

CropDesc resizeCrop(const tolm::Rect& source, const tolm_plans::PlanContract& contract,
                    uint32_t index) noexcept {
    return resizeCrop(source, tolm::Vector2<int>(contract.width, contract.height), index);
}

CropDesc resizeCrop(const tolm::Rect& source, const tolm::Vector2<int>& target,
                    uint32_t index) noexcept {
    CropDesc crop;
    crop.sourceRect = source;
    crop.canvasOffset = {0, 0};
    // A canvas of exactly the source size at offset zero adds no border around the source.
    crop.canvasSize = {source.width, source.height};
    crop.targetSize = target;
    crop.imageIndex = index;
    crop.scale = 1.0f;
    crop.interpolation = 1;
    crop.nhwc = false;
    return crop;
}

tolm::Rect clipToRecordedImage(const tolm::Detection& detection) noexcept {
    const tolm::FloatRect& r = detection.rect;
    const float x0 = std::max(r.x, 0.0f);
    const float y0 = std::max(r.y, 0.0f);
    // The width is measured from the clipped left edge, not the original one: x = -10 and width 50
    // in an image 30 wide give x0 = 0 and w = min(40, 30) - 0 = 30.
    const float w = std::min(r.x + r.width, static_cast<float>(detection.imageWidth)) - x0;
    const float h = std::min(r.y + r.height, static_cast<float>(detection.imageHeight)) - y0;
    // Written as a negated test so that a NaN width or height, which fails every comparison, also
    // gives the empty rectangle.
    if (!(w > 0.0f && h > 0.0f)) return tolm::Rect(0, 0, 0, 0);
    return tolm::Rect(truncToInt(x0), truncToInt(y0), truncToInt(w), truncToInt(h));
}

CropDesc warpCentreCrop(const tolm_plans::PlanContract& contract, uint32_t index) noexcept {
    // The corner is (250 - 224) / 2 = 13 on both axes.
    return resizeCrop(tolm::Rect(13, 13, 224, 224), contract, index);
}

// `deviceClass` is changed in place so that the caller builds its object with the class the plans
// were loaded for. When a later plan fails, earlier entries of `plans` are already filled;
// createComponent drops them by returning the error.
tolm::TOLMError loadPlans(const char* name, const char* mobileWarning, const char* dataPath,
                          nurlo::DeviceClass& deviceClass,
                          const nurlo::runtime::LaunchOptions& launchOptions, const PlanSpec* specs,
                          size_t count, std::shared_ptr<nurlo::Plan>* plans) {
    if (name) {
        const tolm::TOLMError device =
            Validation(name, 0, 0).checkInputs(deviceClass, launchOptions);
        if (device != tolm::TOLMError::Ok) return device;
    }
    // This must follow the device check, which sees the class as requested, and precede the loop,
    // which picks plans by the resulting class.
    if (mobileWarning && deviceClass == nurlo::DeviceClass::GPU_MOBILE) {
        tolm::log::warn("%s", mobileWarning);
        deviceClass = nurlo::DeviceClass::CPU;
    }
    for (size_t i = 0; i < count; ++i) {
        LoadedNetwork network = loadNetwork(dataPath, specs[i].contract->name, deviceClass);
        // Points into `network.path`, so it is valid only while `network` lives; moving the plan
        // out below leaves it intact.
        const char* path = network.path.c_str();
        if (network.failure == LoadedNetwork::Failure::Load) {
            tolm::log::error(specs[i].loadFailure, path);
            return specs[i].failure;
        }
        // Any failure other than a failed load is reported with the open message.
        if (network.failure != LoadedNetwork::Failure::None) {
            tolm::log::error(specs[i].openFailure, path);
            return specs[i].failure;
        }
        if (specs[i].loaded) tolm::log::debug(specs[i].loaded, path);
        plans[i] = std::move(network.plan);
    }
    return tolm::TOLMError::Ok;
}

tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> runChecked(
    const std::shared_ptr<nurlo::Plan>& plan, const char* input, const nurlo::Tensor& tensor,
    const nurlo::runtime::LaunchOptions& launchOptions, const RunMessages& messages) {
    return runChecked(plan, nurlo::BindContext{{input, tensor}}, launchOptions, messages);
}

tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> runChecked(
    const std::shared_ptr<nurlo::Plan>& plan, nurlo::BindContext bind,
    const nurlo::runtime::LaunchOptions& launchOptions, const RunMessages& messages) {
    nurlo::Status status = nurlo::Status::Success;
    std::optional<nurlo::runtime::Result> result = nurlo::runtime::run(
        plan, std::move(bind), launchOptions, &status, nurlo::runtime::ProgramLinkOptions());
    // When a run gives both a bad status and no result, this order decides which of the two lines
    // is logged; the code is Internal either way.
    if (messages.emptyResultFirst && !result) {
        logLine(messages.emptyResult);
        return tolm::TOLMError::Internal;
    }
    if (status != nurlo::Status::Success) {
        // A message with a %s is used as the format and receives the status text; any other is
        // printed as plain data.
        if (holds(messages.status, 's'))
            tolm::log::error(messages.status, nurlo::getStatusString(status));
        else
            tolm::log::error("%s", messages.status);
        return tolm::TOLMError::Internal;
    }
    if (!result) {
        logLine(messages.emptyResult);
        return tolm::TOLMError::Internal;
    }
    return {tolm::TOLMError::Ok, std::move(*result)};
}

// `side` should not exceed the image: a width of 100 with side 170 gives x = -35, outside the
// matrix the region is cut from.
cv::Rect centralSquare(const tolm::Image& image, int side) noexcept {
    return cv::Rect((image.getWidth() - side) / 2, (image.getHeight() - side) / 2, side, side);
}

// The constants are in red, green, blue order, so channel 0 must be red. There, 255 becomes (1 -
// 0.485) / 0.229, about 2.25, and 0 becomes about -2.12.
cv::Mat normalizeImageNet(const cv::Mat& region, int channels) {
    return convertToCvMat32FNormalized(region, channels, cv::Scalar(0.485, 0.456, 0.406),
                                       cv::Scalar(0.229, 0.224, 0.225));
}

Validation::Formats sensorFormats(tolm::SensorType sensor) noexcept {
    // Static storage keeps both arrays valid after the return, since the formats are built from a
    // span over them. Every sensor other than NIR gets the visible format.
    static constexpr tolm::Format kVisible[] = {tolm::Format::R8G8B8};
    static constexpr tolm::Format kInfrared[] = {tolm::Format::IR_X8X8X8};
    return Validation::Formats(
        tolm::Span<const tolm::Format>(sensor == tolm::SensorType::NIR ? kInfrared : kVisible, 1));
}

// The file, line and function are the catch site's, passed on so that the report points there and
// not at this helper.
tolm::TOLMError caught(const char* file, int line, const char* function) noexcept {
    handleCaughtException(file, line, function);
    return tolm::TOLMError::Internal;
}

tolm::TOLMError checkSpans(const char* name, uint32_t images, uint32_t outputs,
                           tolm::TOLMError error) {
    // Tested before the sizes are compared, as zero images with zero outputs would otherwise pass
    // as equal. The detection span is not looked at here; its size is left to the later checks.
    if (images == 0) {
        tolm::log::error("[%s] one of the input spans was empty!", name);
        return error;
    }
    if (outputs != images) {
        tolm::log::error("[%s] Input spans must be of the same size!", name);
        return error;
    }
    return tolm::TOLMError::Ok;
}

void logContractMismatch(const char* name, const nurlo::runtime::Result& result,
                         const tolm_plans::PlanContract& contract, uint64_t items) {
    // The casts match %llu on platforms where uint64_t is a different type. Only output 0's values
    // per item are printed, even when another output was the short one.
    tolm::log::error(
        "[%s] Inference result does not match the plan: %llu outputs for %llu items, where %u "
        "outputs of at least %u values per item are read",
        name, static_cast<unsigned long long>(result.getNumOutputs()),
        static_cast<unsigned long long>(items), contract.outputCount,
        contract.outputs[0].valuesPerItem);
}

}  // namespace frame
}  // namespace tolm_internal
