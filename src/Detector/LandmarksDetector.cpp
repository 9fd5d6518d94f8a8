/*
 * Predicts 5 or 68 landmarks for square crops and maps them back into the rectangles the crops
 * came from. Loading reads the settings and a network plan; afterwards a crop can be run blocking
 * or asynchronously, or a whole batch in one push. The three ways share one bounds-checked access
 * to the output and one decode, which scales relative coordinates by the crop rectangle. The
 * detection methods are const and keep no state between calls.
 */
#include "Detector/LandmarksDetector.h"

#include <tolm/Log.h>

#include <cstring>
#include <string>
#include <utility>

#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

namespace {

constexpr const char* kBindName = "data";

// The values of batch item `item` of output 0 when the output is a host
// buffer holding all 2 x points floats of that item; null otherwise.
const float* itemValues(const nurlo::runtime::Result& result, uint64_t item, uint32_t points) {
    if (result.getNumOutputs() == 0) return nullptr;
    const nurlo::Tensor& output = result.getOutput(0);
    const float* values = static_cast<const float*>(output.buf(0));
    if (!values || output.dataType() != nurlo::DataType::Float32) return nullptr;
    // An output of rank 1 or less has no usable row stride, so only item 0 can be read from it.
    const uint64_t stride = output.shape().rank() > 1 ? output.stride(0) : 0;
    const uint64_t count = output.elementCount();
    const uint64_t needed = 2ull * points;
    if (count < needed) return nullptr;
    if (item == 0) return values;
    // The division tests item * stride + needed <= count without a product that could overflow.
    // With 5 points, 30 values and stride 10, (30 - 10) / 10 = 2, so items 0 to 2 pass and item 3
    // gives null.
    if (stride == 0 || item > (count - needed) / stride) return nullptr;
    return values + item * stride;
}

}  // namespace

template <typename L>
std::unique_ptr<LandmarksDetector<L>> LandmarksDetector<L>::create(
    const char* dataPath, const tolm::ISettingsProvider* settings, const char* section,
    nurlo::DeviceClass deviceClass, const nurlo::runtime::LaunchOptions& launchOptions,
    tolm::SensorType /*sensorType*/) {
    std::unique_ptr<LandmarksDetector> detector(new LandmarksDetector());
    // `settings` must not be null here, unlike in HumanLandmarksDetector::create. A missing size
    // becomes 0.
    detector->size_ = settings->getValue(section, "size").asInt(0);
    detector->launchOptions_ = launchOptions;
    dumpLaunchOptions("LNetDetector", deviceClass, launchOptions);
    // Logs the configured size; the NPU branch below may still replace it.
    tolm::log::debug("Initializing LNet detector\n    Section = %s\n    size = %i\n", section,
                     detector->size_);

    std::string planName = settings->getValue(section, "planName").asString("");
    // Name and size must change together, because checkInput compares crops with size_ and
    // requiredTensorShape reports it.
    if (deviceClass == nurlo::DeviceClass::NPU_ASCEND && planName == "slnet_v3") {
        planName = "slnet_v2";
        detector->size_ = 48;
    }
    LoadedNetwork network = loadNetwork(dataPath, planName, deviceClass);
    // Points into `network`, which therefore has to outlive the log calls. Moving the plan out
    // later leaves the path untouched.
    const char* path = network.path.c_str();
    if (network.failure == LoadedNetwork::Failure::Name ||
        network.failure == LoadedNetwork::Failure::Open) {
        tolm::log::error("[LandmarksDetector] Failed to open network from %s", path);
        return nullptr;
    }
    if (network.failure == LoadedNetwork::Failure::Load) {
        tolm::log::error("[LandmarksDetector] Failed to load network from %s", path);
        return nullptr;
    }
    detector->plan_ = std::move(network.plan);
    tolm::log::debug("[LandmarksDetector] Model was loaded %s", path);
    tolm::log::debug("[LandmarksDetector] LandmarksDetector detector was created");
    return detector;
}

template <typename L>
nurlo::TensorShape LandmarksDetector<L>::requiredTensorShape() const {
    // The shape of a single crop without the batch dimension, whereas checkInput expects that
    // dimension in front.
    return nurlo::TensorShape{3, size_, size_};
}

template <typename L>
tolm::TOLMError LandmarksDetector<L>::checkInput(const nurlo::Tensor& input) const {
    if (input.empty() || input.shape().elementCount() == 0) return tolm::TOLMError::InvalidImage;
    // Dimensions 2 and 3 are the two sides of the crop. Both must equal size_, the second by way
    // of the first.
    if (input.shape()[2] != size_ || input.shape()[3] != input.shape()[2])
        return tolm::TOLMError::InvalidImageSize;
    return tolm::TOLMError::Ok;
}

template <typename L>
L LandmarksDetector<L>::decode(const float* values, const tolm::BaseRect<float>& rect) {
    L points;
    for (uint32_t i = 0; i < kPoints; ++i) {
        // The output lists all x values first, then all y values: for 5 points, x is in 0 to 4 and
        // y in 5 to 9. With rect.x = 100 and rect.width = 50, a value of 0.5 gives 125. Nothing is
        // clamped, so values outside 0 to 1 land outside the rectangle.
        points.landmarks[i].x = rect.x + rect.width * values[i];
        points.landmarks[i].y = rect.y + rect.height * values[kPoints + i];
    }
    return points;
}

template <typename L>
tolm::ResultValue<tolm::TOLMError, L> LandmarksDetector<L>::detectLandmarks(
    const nurlo::Tensor& input, const tolm::BaseRect<float>& cropRect) const {
    const tolm::TOLMError check = checkInput(input);
    if (check != tolm::TOLMError::Ok) return {check, L()};

    // Must stay in scope until the decode is done, because `values` points into its output tensor.
    const std::optional<nurlo::runtime::Result> result =
        nurlo::runtime::run(plan_, nurlo::BindContext{{kBindName, input}}, launchOptions_, nullptr,
                            nurlo::runtime::ProgramLinkOptions());
    const float* values = result ? itemValues(*result, 0, kPoints) : nullptr;
    if (!values) {
        tolm::log::error("[LandmarksDetector] Inference failed!");
        return {tolm::TOLMError::Internal, L()};
    }
    return {tolm::TOLMError::Ok, decode(values, cropRect)};
}

template <typename L>
orix::future<tolm::ResultValue<tolm::TOLMError, L>> LandmarksDetector<L>::detectLandmarksAsync(
    const nurlo::Tensor& input, const tolm::BaseRect<float>& cropRect) const {
    using Value = tolm::ResultValue<tolm::TOLMError, L>;
    const tolm::TOLMError check = checkInput(input);
    if (check != tolm::TOLMError::Ok) return orix::make_future(Value(check, L()));

    return nurlo::runtime::push(plan_, nurlo::BindContext{{kBindName, input}}, launchOptions_,
                                nurlo::runtime::ProgramLinkOptions())
        .then([cropRect](nurlo::runtime::Result&& result) {
            const float* values = itemValues(result, 0, kPoints);
            if (!values) return Value(tolm::TOLMError::Internal, L());
            return Value(tolm::TOLMError::Ok, decode(values, cropRect));
        });
}

template <typename L>
orix::future<tolm::ResultValue<tolm::TOLMError, std::vector<L>>>
LandmarksDetector<L>::detectLandmarksBatchedAsync(
    const nurlo::Tensor& input, const std::vector<tolm::BaseRect<float>>& cropRects) const {
    using Value = tolm::ResultValue<tolm::TOLMError, std::vector<L>>;
    // Only emptiness and the batch size are tested here, not the sides of the crops, so the caller
    // has to supply crops of the network's size.
    if (input.empty() || input.shape().elementCount() == 0) {
        tolm::log::error("[LandmarksDetector] detectLandmarksBatchedAsync - src is empty!");
        return orix::make_future(Value(tolm::TOLMError::InvalidImage, {}));
    }
    const int32_t batch = input.shape()[0];
    // Row k of the tensor belongs to rectangle k, so the counts must match exactly. The sign is
    // tested first, as the cast would make a negative count huge.
    if (batch < 0 || static_cast<uint64_t>(batch) != cropRects.size()) {
        tolm::log::error(
            "[LandmarksDetector] detectLandmarksBatchedAsync - Invalid batch size: %d!", batch);
        return orix::make_future(Value(tolm::TOLMError::BatchedQueryFailed, {}));
    }

    return nurlo::runtime::push(plan_, nurlo::BindContext{{kBindName, input}}, launchOptions_,
                                nurlo::runtime::ProgramLinkOptions())
        .then([cropRects](nurlo::runtime::Result&& result) {
            std::vector<L> sets(cropRects.size());
            for (size_t k = 0; k < cropRects.size(); ++k) {
                const float* values = itemValues(result, k, kPoints);
                // One unreadable item discards the sets already decoded. The list returned still
                // has one default set per rectangle, while the early errors above return an empty
                // list.
                if (!values)
                    return Value(tolm::TOLMError::Internal, std::vector<L>(cropRects.size()));
                sets[k] = decode(values, cropRects[k]);
            }
            return Value(tolm::TOLMError::Ok, std::move(sets));
        });
}

// The template bodies are defined in this source file, so each landmark type used elsewhere needs
// its instantiation here.
template class LandmarksDetector<tolm::Landmarks5>;
template class LandmarksDetector<tolm::Landmarks68>;

}  // namespace tolm_internal
