/*
 * Runs a mask classifier over face warps or over images with one detection each. create picks a
 * model generation from the settings, loads its plan and fills an object whose members the const
 * operations afterwards only read. Each estimate overload wraps its arguments in spans and ends in
 * estimateForm, which checks the span sizes, starts the asynchronous chain and blocks on its
 * future. The chain validates, builds a per-call context, prepares the crops, pushes them through
 * the network, reads score rows and hands them to the generation's post-processing strategy. The
 * stages communicate through that shared context, and each one fills the fields that the next one
 * reads.
 */
#include "Estimator/MedicalMask/MedicalMaskEstimator.h"

#include <tolm/Log.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Estimator/MedicalMask/MedicalMaskImpl.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;
using tolm::TOLMError;

// This section supplies only the plan name; thresholds come from one of the two versioned sections
// below.
constexpr const char* kSection = "MedicalMaskEstimator::Settings";
constexpr const char* kV1Section = "MedicalMaskEstimatorV1::Settings";
constexpr const char* kV3Section = "MedicalMaskEstimatorV3::Settings";
constexpr const char* kV1PlanName = "mask_clf_v1";
constexpr const char* kV3PlanName = "mask_clf_v3";
// The network input of both versions.
constexpr const char* kInput = "data";

// A null provider gives the default directly; otherwise the default is handed to asFloat.
float readFloat(const tolm::ISettingsProvider* settings, const char* section, const char* key,
                float defaultValue) {
    return settings ? settings->getValue(section, key).asFloat(defaultValue) : defaultValue;
}

// The span points at the static kFormats array, so it stays valid after this function returns.
Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(
        MedicalMaskEstimator::kFormats,
        static_cast<uint32_t>(std::size(MedicalMaskEstimator::kFormats))));
}

// The warp form takes 250x250 warps; the detection form images of any size.
Validation warpValidation() { return Validation(MedicalMaskEstimator::kName, 250, 250); }
Validation imageValidation() { return Validation(MedicalMaskEstimator::kName, 0, 0); }

// Output 0's score rows, one per batch item of the context's crop; throws
// when they do not fit.
MedicalMaskEstimator::ScoreRows readRows(const MedicalMaskEstimator::Context& context,
                                         uint32_t valuesRead) {
    const nurlo::TensorShape& input = context.crop.tensor.shape();
    // The batch size comes from the tensor that was fed to the network, not from the caller's
    // span. A tensor without dimensions counts as 0 items, for which readScoreRows yields no rows
    // and does not touch the output.
    const uint32_t items = input.rank() > 0 ? static_cast<uint32_t>(input[0]) : 0;
    MedicalMaskEstimator::ScoreRows rows;
    if (context.result.getNumOutputs() >= 1) {
        const nurlo::Tensor& output = context.result.getOutput(0);
        // An output of another type becomes a null pointer, which readScoreRows refuses when there
        // are items, so its bytes are never read as floats.
        const float* values = output.dataType() == nurlo::DataType::Float32
                                  ? static_cast<const float*>(output.buf(0))
                                  : nullptr;
        if (medical_mask::readScoreRows(values, output.elementCount(),
                                        output.shape().rank() > 0 ? output.stride(0) : 0, items,
                                        valuesRead, rows))
            return rows;
    }
    // readRows runs inside a continuation, so this exception travels in the future; the
    // synchronous forms meet it at get() and turn it into an error code.
    throw std::runtime_error(
        "[MedicalMaskEstimator] Inference result does not fit the score rows: "
        "output 0 must hold " +
        std::to_string(valuesRead) + " to 6 values for each of " + std::to_string(items) +
        " items");
}

}  // namespace

// ---- Creation ------------------------------------------------------------------

tolm::ResultValue<TOLMError, tolm::IMedicalMaskEstimatorPtr> MedicalMaskEstimator::create(
    tolm::ISettingsProvider* settings, const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    // The device is checked before any setting is read, so a refused device is reported even when
    // the plan name is wrong too.
    const TOLMError device = imageValidation().checkInputs(deviceClass, launchOptions);
    if (device != TOLMError::Ok) return device;

    std::string planName =
        settings ? settings->getValue(kSection, "planName").asString(kV3PlanName) : kV3PlanName;
    // This must come before the version is chosen, so that the V1 thresholds and components go
    // with the V1 plan. On this device an unknown plan name is replaced as well, and so does not
    // end in InvalidConfig.
    if (deviceClass == nurlo::DeviceClass::NPU_ASCEND && planName != kV1PlanName) {
        tolm::log::debug("[%s] Only v1 is supported for NPU_ASCEND. Fallback to the v1 plan.",
                         kName);
        planName = kV1PlanName;
    }

    // Only the chosen version's section is read; V1 has no basic thresholds.
    Version version;
    // Both sets start at zero. The basic set stays zero for V1, whose basic decision is derived
    // from the extended one.
    medical_mask::ExtendedThresholds extended{};
    medical_mask::BasicThresholds basic{};
    if (planName == kV1PlanName) {
        version = Version::V1;
        // The array order is mask, no mask, mask not in place, occluded face, and the decision
        // code indexes it by position. The third key is spelled "maskNotInPlace", without the
        // suffix that the other three carry.
        const auto& d = medical_mask::kV1ExtendedDefaults;
        extended = {readFloat(settings, kV1Section, "maskThreshold", d[0]),
                    readFloat(settings, kV1Section, "noMaskThreshold", d[1]),
                    readFloat(settings, kV1Section, "maskNotInPlace", d[2]),
                    readFloat(settings, kV1Section, "occludedFaceThreshold", d[3])};
    } else if (planName == kV3PlanName) {
        // The numbering differs on purpose of lookup: plan "mask_clf_v3" and the V3 settings
        // section belong to Version::V2.
        version = Version::V2;
        const auto& d = medical_mask::kV3ExtendedDefaults;
        const auto& b = medical_mask::kV3BasicDefaults;
        extended = {readFloat(settings, kV3Section, "maskExtendedThreshold", d[0]),
                    readFloat(settings, kV3Section, "noMaskExtendedThreshold", d[1]),
                    readFloat(settings, kV3Section, "maskNotInPlaceExtendedThreshold", d[2]),
                    readFloat(settings, kV3Section, "occludedFaceExtendedThreshold", d[3])};
        // The basic set has three entries, mask, no mask, occluded face, and its keys lack the
        // word Extended. Both sets are read because one object serves both record types.
        basic = {readFloat(settings, kV3Section, "maskThreshold", b[0]),
                 readFloat(settings, kV3Section, "noMaskThreshold", b[1]),
                 readFloat(settings, kV3Section, "occludedFaceThreshold", b[2])};
    } else {
        tolm::log::error("[%s] Invalid plan name for MedicalMaskEstimator: %s", kName,
                         planName.c_str());
        return TOLMError::InvalidConfig;
    }

    // The mobile-GPU fallback comes only now, then the plan of the version.
    const PlanSpec& spec = version == Version::V1 ? kV1Plan : kV3Plan;
    // One spec is passed, so a single plan is written here. A failed load returns before any
    // estimator object is created.
    std::shared_ptr<nurlo::Plan> plan;
    const TOLMError loaded = frame::loadPlans(kName, kMobileWarning, dataPath, deviceClass,
                                              launchOptions, &spec, 1, &plan);
    if (loaded != TOLMError::Ok) return loaded;

    // The factory is needed only during creation: the estimator takes ownership of the two
    // components it makes, and the factory itself is dropped on return.
    std::unique_ptr<IMedicalMaskImplFactory> factory = createImplFactory(version);
    if (!factory) return TOLMError::Internal;
    // The private constructor leaves the object empty, so every member has to be set before it is
    // returned. Nobody else holds a reference yet, which is why plain assignments are enough. A
    // member added to the class needs its assignment here too.
    tolm::Ref<MedicalMaskEstimator> object = tolm::acquire(new MedicalMaskEstimator());
    object->plan_ = std::move(plan);
    object->launchOptions_ = launchOptions;
    object->deviceClass_ = deviceClass;
    object->extendedThresholds_ = extended;
    object->basicThresholds_ = basic;
    object->version_ = version;
    object->preProcessParams_ = factory->createPreProcessParamsHolder();
    object->postProcessStrategy_ = factory->createPostProcessStrategy();
    dumpLaunchOptions(kName, deviceClass, launchOptions);
    return {TOLMError::Ok, tolm::IMedicalMaskEstimatorPtr(std::move(object))};
}

// Maps a version to the factory whose components match its model. A value outside the enumerators,
// possible through a cast, falls past the switch, is logged and gives null, which create reports
// as Internal. A new version needs a case here as well as a branch in create.
std::unique_ptr<IMedicalMaskImplFactory> MedicalMaskEstimator::createImplFactory(Version version) {
    switch (version) {
        case Version::V2:
            return std::make_unique<MedicalMaskV2Factory>();
        case Version::V1:
            return std::make_unique<MedicalMaskV1Factory>();
    }
    tolm::log::error("[%s] Invalid estimator version: %i", kName, static_cast<int>(version));
    return nullptr;
}

// Defined here because the header only forward-declares the post-processing strategy, and
// unique_ptr needs the complete type to delete it.
MedicalMaskEstimator::~MedicalMaskEstimator() = default;

// ---- Public operations -----------------------------------------------------------

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(const tolm::Image& warp,
                                                       MedicalMaskEstimation& out) const {
    // The single forms view the caller's objects as spans of length one, so they share the batch
    // path and nothing is copied on the way in. The type of `out` selects the basic or the
    // extended decision.
    return commonEstimate(tolm::Span<const tolm::Image>(&warp, 1),
                          tolm::Span<MedicalMaskEstimation>(&out, 1));
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(const tolm::Image& warp,
                                                       MedicalMaskEstimationExtended& out) const {
    return commonEstimate(tolm::Span<const tolm::Image>(&warp, 1),
                          tolm::Span<MedicalMaskEstimationExtended>(&out, 1));
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(const tolm::Image& image,
                                                       const tolm::Detection& detection,
                                                       MedicalMaskEstimation& out) const {
    // Image and detection become parallel spans of length one, so index 0 pairs them just as index
    // i pairs them in a batch.
    return commonEstimate(tolm::Span<const tolm::Image>(&image, 1),
                          tolm::Span<const tolm::Detection>(&detection, 1),
                          tolm::Span<MedicalMaskEstimation>(&out, 1));
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(const tolm::Image& image,
                                                       const tolm::Detection& detection,
                                                       MedicalMaskEstimationExtended& out) const {
    return commonEstimate(tolm::Span<const tolm::Image>(&image, 1),
                          tolm::Span<const tolm::Detection>(&detection, 1),
                          tolm::Span<MedicalMaskEstimationExtended>(&out, 1));
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<MedicalMaskEstimation> out) const {
    return commonEstimate(warps, out);
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<MedicalMaskEstimationExtended> out) const {
    return commonEstimate(warps, out);
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<MedicalMaskEstimation> out) const {
    // Images, detections and records are matched by index, so all three spans must have the same
    // length; estimateForm checks this.
    return commonEstimate(images, detections, out);
}

tolm::Result<TOLMError> MedicalMaskEstimator::estimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    tolm::Span<MedicalMaskEstimationExtended> out) const {
    return commonEstimate(images, detections, out);
}

// One image: its own code, the error span left as it is.
tolm::Result<TOLMError> MedicalMaskEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                       Errors errors) const {
    if (warps.size() == 1) return warpValidation().checkInput(warps[0], formats(), 0);
    return warpValidation().checkInputs(warps, formats(), errors);
}

tolm::Result<TOLMError> MedicalMaskEstimator::validate(tolm::Span<const tolm::Image> images,
                                                       tolm::Span<const tolm::Detection> detections,
                                                       Errors errors) const {
    if (images.size() == 1) {
        // One image needs its detection: an empty span holds none to check.
        if (detections.empty()) {
            tolm::log::error("[%s] Input spans must be of the same size!", kName);
            return TOLMError::InvalidSpanSize;
        }
        return imageValidation().checkInput(images[0], detections[0], formats(), 0);
    }
    return imageValidation().checkInputs(images, detections, formats(), errors);
}

// ---- The synchronous forms ---------------------------------------------------------

template <typename Record>
TOLMError MedicalMaskEstimator::commonEstimate(tolm::Span<const tolm::Image> warps,
                                               tolm::Span<Record> out) const noexcept {
    // The null pointer marks the warp form. It differs from an empty detection span, which is
    // still the detection form and fails the size check when there are images.
    return estimateForm(warps, nullptr, out);
}

template <typename Record>
TOLMError MedicalMaskEstimator::commonEstimate(tolm::Span<const tolm::Image> images,
                                               tolm::Span<const tolm::Detection> detections,
                                               tolm::Span<Record> out) const noexcept {
    // Passing the address of a parameter is sound because estimateForm waits for the result before
    // it returns.
    return estimateForm(images, &detections, out);
}

// Joins both input forms and both record types, and turns the asynchronous chain into a blocking
// call. As the function is noexcept, an exception leaving it would end the process, so all the
// work sits inside the try block.
template <typename Record>
TOLMError MedicalMaskEstimator::estimateForm(tolm::Span<const tolm::Image> images,
                                             const tolm::Span<const tolm::Detection>* detections,
                                             tolm::Span<Record> out) const noexcept {
    try {
        // The output size is checked before the chain starts, so a mismatch costs no inference and
        // writes no record.
        const TOLMError spans =
            frame::checkSpans(kName, images.size(), out.size(), TOLMError::InvalidSpanSize);
        if (spans != TOLMError::Ok) return spans;
        // The helper is called again with the detection count so that a mismatch is reported in
        // the same way as one in the output span.
        if (detections && detections->size() != images.size())
            return frame::checkSpans(kName, images.size(), detections->size(),
                                     TOLMError::InvalidSpanSize);
        // get() blocks until the last stage is done and rethrows an exception stored by a stage.
        // An ordinary refusal, such as a failed validation, arrives instead as an error code
        // inside the result.
        Records<Record> result = (detections ? commonEstimateAsync<Record>(images, *detections)
                                             : commonEstimateAsync<Record>(images))
                                     .get();
        if (result.isError()) return result.getError();
        // Records are copied only after success, so the caller's span keeps its old content on any
        // error. The double bound keeps the loop inside both ranges should their lengths differ.
        for (uint32_t i = 0; i < out.size() && i < result.value.size(); ++i)
            out[i] = result.value[i];
        return TOLMError::Ok;
    } catch (...) {
        // Covers failures from before the chain existed as well as those rethrown by get().
        return frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
}

// ---- The chain ------------------------------------------------------------------

template <typename Record>
orix::future<MedicalMaskEstimator::Records<Record>> MedicalMaskEstimator::commonEstimateAsync(
    tolm::Span<const tolm::Image> warps) const {
    // The empty error span means that no per-image codes are collected; only the overall code
    // decides whether the chain starts.
    const TOLMError invalid = validate(warps, Errors()).getError();
    // The refusal is returned as a ready future, so callers handle it on the same path as a
    // finished result, and no context is created.
    if (invalid != TOLMError::Ok) return orix::make_future(Records<Record>(invalid));
    return chain<Record>(warps, nullptr);
}

template <typename Record>
orix::future<MedicalMaskEstimator::Records<Record>> MedicalMaskEstimator::commonEstimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections) const {
    const TOLMError invalid = validate(images, detections, Errors()).getError();
    if (invalid != TOLMError::Ok) return orix::make_future(Records<Record>(invalid));
    // The detection span is a local of this function, so its address may be used only until chain
    // returns. That holds because preprocess turns the detections into crop descriptions before it
    // returns its future.
    return chain<Record>(images, &detections);
}

template <typename Record>
orix::future<MedicalMaskEstimator::Records<Record>> MedicalMaskEstimator::chain(
    tolm::Span<const tolm::Image> images,
    const tolm::Span<const tolm::Detection>* detections) const {
    // Each call gets its own context, so concurrent calls on one estimator do not mix their crops
    // or results. The continuations hold shared references to it and keep it alive after this
    // function has returned.
    std::shared_ptr<Context> context = makeContext();
    orix::future<Crop> crop =
        detections ? preprocess(context, images, *detections) : preprocess(context, images);
    // The stages are linked through futures, so inference waits for the crop and post-processing
    // waits for the rows. This function only assembles them and does not itself wait for the
    // result.
    return postprocess<Record>(context, inference(context, std::move(crop)));
}

// Copies the settings the stages need, so that they can read them from the context instead of the
// estimator. The shared plan pointer also keeps the plan loaded while a call is in flight. A new
// setting used by a later stage has to be added to Context and copied here.
std::shared_ptr<MedicalMaskEstimator::Context> MedicalMaskEstimator::makeContext() const {
    auto context = std::make_shared<Context>();
    context->plan = plan_;
    context->deviceClass = deviceClass_;
    context->launchOptions = launchOptions_;
    context->extendedThresholds = extendedThresholds_;
    context->basicThresholds = basicThresholds_;
    context->normalization = preProcessParams_->getNormalizationParams();
    // The device id is derived from where the device class keeps its memory together with the
    // launch options.
    context->deviceId = getDeviceId(memoryResidence(deviceClass_), launchOptions_);
    return context;
}

orix::future<Crop> MedicalMaskEstimator::preprocess(const std::shared_ptr<Context>& context,
                                                    tolm::Span<const tolm::Image> warps) const {
    // Warps are already aligned, so one fixed rectangle from the version's parameters serves the
    // whole batch. Only the image index differs between the crop descriptions.
    const tolm::Rect rect = preProcessParams_->getWarpCropRect();
    const tolm::Vector2<int> size = preProcessParams_->getTensorSize();
    // The vector is sized first because the loop assigns by index; entry i describes the crop
    // taken from image i, which keeps results in input order.
    context->crops.resize(warps.size());
    for (uint32_t i = 0; i < warps.size(); ++i)
        context->crops[i] = frame::resizeCrop(rect, size, i);
    return transferAndTransformAsync(context, warps);
}

orix::future<Crop> MedicalMaskEstimator::preprocess(
    const std::shared_ptr<Context>& context, tolm::Span<const tolm::Image> images,
    tolm::Span<const tolm::Detection> detections) const {
    // Each detection clipped to its own recorded image size, then stretched
    // to the input size: the aspect ratio is not kept.
    const tolm::Vector2<int> size = preProcessParams_->getTensorSize();
    context->crops.resize(images.size());
    for (uint32_t i = 0; i < images.size(); ++i)
        context->crops[i] =
            frame::resizeCrop(medical_mask::detectionCropRect(detections[i]), size, i);
    return transferAndTransformAsync(context, images);
}

orix::future<Crop> MedicalMaskEstimator::transferAndTransformAsync(
    const std::shared_ptr<Context>& context, tolm::Span<const tolm::Image> images) {
    // Both input forms meet here: from this point they differ only in the crop descriptions
    // already stored in the context. These must therefore be filled before this call.
    return frame::transferAndCrop(context, images, memoryResidence(context->deviceClass),
                                  context->normalization);
}

// Runs the network once for the whole batch and turns its output into score rows. The first
// continuation starts the push and the second runs when the push has delivered its result.
orix::future<MedicalMaskEstimator::ScoreRows> MedicalMaskEstimator::inference(
    const std::shared_ptr<Context>& context, orix::future<Crop> crop) const {
    // Worked out now and captured by value, so the continuation needs no access to the estimator.
    // V1 decides from the first 4 values of a row, V2 from all 6, and readRows rejects an output
    // with fewer.
    const uint32_t valuesRead = version_ == Version::V1 ? 4 : 6;
    return crop
        .then([context](Crop&& made) {
            // The crop is moved into the context before the push, so its tensor outlives this
            // continuation while the network works on it. readRows later takes the item count from
            // the same tensor.
            context->crop = std::move(made);
            return nurlo::runtime::push(
                context->plan, nurlo::BindContext{{kInput, context->crop.tensor}},
                context->launchOptions, nurlo::runtime::ProgramLinkOptions());
        })
        .then([context, valuesRead](nurlo::runtime::Result&& result) {
            // Stored before the read because readRows takes the output from the context. The
            // returned rows are copies and do not point into the network's output.
            context->result = std::move(result);
            return readRows(*context, valuesRead);
        });
}

template <typename Record>
orix::future<MedicalMaskEstimator::Records<Record>> MedicalMaskEstimator::postprocess(
    const std::shared_ptr<Context>& context, orix::future<ScoreRows> rows) const {
    // The choice must be made at compile time: the two strategy methods yield different record
    // types, so with a plain if the branch not taken would fail to convert to the return type.
    if constexpr (std::is_same_v<Record, MedicalMaskEstimation>)
        return postProcessStrategy_->postProcessAsync(context, std::move(rows));
    else
        return postProcessStrategy_->postProcessExtendedAsync(context, std::move(rows));
}

// The record types of the operations.
template TOLMError MedicalMaskEstimator::commonEstimate(
    tolm::Span<const tolm::Image>, tolm::Span<MedicalMaskEstimation>) const noexcept;
template TOLMError MedicalMaskEstimator::commonEstimate(
    tolm::Span<const tolm::Image>, tolm::Span<MedicalMaskEstimationExtended>) const noexcept;
template TOLMError MedicalMaskEstimator::commonEstimate(
    tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>,
    tolm::Span<MedicalMaskEstimation>) const noexcept;
template TOLMError MedicalMaskEstimator::commonEstimate(
    tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>,
    tolm::Span<MedicalMaskEstimationExtended>) const noexcept;
// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. Another record type would need its own lines as well as a branch
// in postprocess.
template orix::future<MedicalMaskEstimator::Records<MedicalMaskEstimation>>
    MedicalMaskEstimator::commonEstimateAsync<MedicalMaskEstimation>(
        tolm::Span<const tolm::Image>) const;
template orix::future<MedicalMaskEstimator::Records<MedicalMaskEstimationExtended>>
    MedicalMaskEstimator::commonEstimateAsync<MedicalMaskEstimationExtended>(
        tolm::Span<const tolm::Image>) const;
template orix::future<MedicalMaskEstimator::Records<MedicalMaskEstimation>>
    MedicalMaskEstimator::commonEstimateAsync<MedicalMaskEstimation>(
        tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>) const;
template orix::future<MedicalMaskEstimator::Records<MedicalMaskEstimationExtended>>
    MedicalMaskEstimator::commonEstimateAsync<MedicalMaskEstimationExtended>(
        tolm::Span<const tolm::Image>, tolm::Span<const tolm::Detection>) const;

}  // namespace tolm_internal
