#pragma once

// The frame of every network estimator, written once. An estimator is a
// traits struct of data and pure functions (see docs/adding-an-estimator.md)
// plus a class that derives from EstimatorFrame<Traits> and forwards its
// public operations to the frame's forms:
//
//   create        device check, mobile-GPU fallback, one or two plans from
//                 the data directory, the object, the launch-options dump
//   async chain   validate -> context -> transfer -> crop -> push -> decode
//   sync path     transfer, then per image: view, region, resize, float,
//                 normalise, tensor, run, decode
//
// Every result is checked against the plan's contract (PlanContracts.h)
// before it is decoded: too few outputs, or too few values per item, end the
// call with Internal instead of a read past the tensor.
//
// Objects are immutable after create; any thread may call any form at once.
// Each asynchronous call owns one Context, used by one continuation at a
// time, which holds everything the chain reads after estimateAsync returns.

#include <nurlo/BindContext.h>
#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Log.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/PlanContracts.h"
#include "Image/ImageCv.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/RefCountedImpl.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {

// The per-item input of estimators that take images alone.
struct NoItem {};

// One plan of an estimator: its contract, the code of a failed open or load,
// and the three full creation messages (printf formats of the plan path).
struct PlanSpec {
    const tolm_plans::PlanContract* contract;
    tolm::TOLMError failure;
    const char* openFailure;
    const char* loadFailure;
    const char* loaded;  // debug level; null: none for this plan
};

// How an estimator runs its network.
enum class FramePath {
    Async,         // one push per batch, continuations on runtime threads
    SyncPerImage,  // one run per image on the caller's thread
    SyncPerCall,   // one run of all images as one batch on the caller's thread
};

// A second cut of the asynchronous chain: the central `size` window of every
// crop, normalised by `meanStd` when given.
struct CentralCrop {
    tolm::Vector2<int> size;
    std::optional<MeanStd> meanStd;
};

namespace frame {

// The crop request of an item whose geometry may be refused: the request, or
// the code that ends the whole call (as a ready future, before any push).
using CropResult = tolm::ResultValue<tolm::TOLMError, CropDesc>;

// Whether Traits' `crop` returns a CropResult instead of a plain CropDesc.
template <typename T>
constexpr bool kCropMayFail =
    std::is_same_v<decltype(T::crop(std::declval<const tolm::Image&>(),
                                    std::declval<const typename T::Item&>(), uint32_t{})),
                   CropResult>;

// Whether Traits declares `static CentralCrop centralCrop()`.
template <typename T, typename = void>
struct HasCentralCrop : std::false_type {};
template <typename T>
struct HasCentralCrop<T, std::void_t<decltype(T::centralCrop())>> : std::true_type {};

// The values of one batch item: outputs[k] points at the first of the
// contract's valuesPerItem floats of output k.
struct ItemOutputs {
    const float* outputs[tolm_plans::kMaxOutputs] = {};
};

// Item `item`'s values of every output of `contract`, or false when the
// result holds fewer outputs, an output that is not a float tensor, fewer
// than `items` batch rows or fewer values per row than the contract reads.
bool itemOutputs(const nurlo::runtime::Result& result, const tolm_plans::PlanContract& contract,
                 uint64_t item, uint64_t items, ItemOutputs& out);

// Index of the largest of `count` scores: starts at 0 and moves only to a
// strictly greater score, so the lowest index wins a tie and a NaN never wins
// (a NaN at index 0 stays the answer). 0 for count 0.
uint32_t argmax(const float* scores, uint32_t count) noexcept;

// Creation steps shared by every estimator: the device check under `name`,
// the mobile-GPU fallback when `mobileWarning` is set (logged as a warning;
// the class becomes CPU), then each plan with its messages. Ok with the
// plans loaded and `deviceClass` updated, or the failing step's code.
tolm::TOLMError loadPlans(const char* name, const char* mobileWarning, const char* dataPath,
                          nurlo::DeviceClass& deviceClass,
                          const nurlo::runtime::LaunchOptions& launchOptions, const PlanSpec* specs,
                          size_t count, std::shared_ptr<nurlo::Plan>* plans);

// The crop request of item `index` that resizes `source` (no border) to the
// contract's input size: bilinear, planar float, scale field 1.
CropDesc resizeCrop(const tolm::Rect& source, const tolm_plans::PlanContract& contract,
                    uint32_t index) noexcept;

// The detection clipped to the image size recorded in it (the actual image is
// not consulted), in single precision, each value truncated toward zero; all
// zero when the clipped width or height is not positive.
tolm::Rect clippedDetection(const tolm::Detection& detection) noexcept;

// Logs the current exception (call inside a catch clause) and gives Internal.
tolm::TOLMError caught(const char* file, int line, const char* function) noexcept;

// The batch span checks: an empty image span, then an output span of another
// size, each logged under `name`, give `error`.
tolm::TOLMError checkSpans(const char* name, uint32_t images, uint32_t outputs,
                           tolm::TOLMError error);

// Logs the contract mismatch of a result under `name`.
void logContractMismatch(const char* name, const nurlo::runtime::Result& result,
                         const tolm_plans::PlanContract& contract, uint64_t items);

// ---- The asynchronous chain ----------------------------------------------------
//
// Written once, for the estimators (after their validation) and for parts
// that run it without a validation step (the head pose estimator's image
// mode). `Traits` supplies Output, Item, Settings, kName, kPlans[],
// crop(image, item, index), meanStd(), decode(settings, values) and
// optionally centralCrop().

// The plans of an estimator, in the order of its kPlans.
template <typename Traits>
using Plans = std::array<std::shared_ptr<nurlo::Plan>, std::size(Traits::kPlans)>;

template <typename Traits>
using AsyncResult = tolm::ResultValue<tolm::TOLMError, std::vector<typename Traits::Output>>;

// Item `i` of `items`, or the one NoItem of estimators that take images
// alone.
template <typename Item>
const Item& itemAt(tolm::Span<const Item> items, uint32_t i) {
    if constexpr (std::is_same_v<Item, NoItem>) {
        static const NoItem none;
        return none;
    } else {
        return items[i];
    }
}

// One asynchronous call's state: the chain's continuations share it and it
// dies with the last of them; the returned future does not hold it.
template <typename Traits>
struct Context {
    Plans<Traits> plans;
    nurlo::runtime::Result result;  // filled by the decode stage
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
    nurlo::runtime::LaunchOptions launchOptions;
    std::vector<CropDesc> crops;      // one per item
    ImageTransferResult transferred;  // filled by the crop stage
    Crop crop;                        // filled by the inference stage
    typename Traits::Settings settings{};
    int32_t deviceId = -1;
};

// One record per batch row of the context's input tensor, or Internal
// (logged) when the result does not hold what the decode reads.
template <typename Traits>
AsyncResult<Traits> decodeBatch(const Context<Traits>& context) {
    const tolm_plans::PlanContract& contract = *Traits::kPlans[0].contract;
    const uint64_t items = context.crop.tensor.shape().rank() > 0
                               ? static_cast<uint64_t>(context.crop.tensor.shape()[0])
                               : 0;
    std::vector<typename Traits::Output> records(items);
    for (uint64_t i = 0; i < items; ++i) {
        ItemOutputs values;
        if (!itemOutputs(context.result, contract, i, items, values)) {
            logContractMismatch(Traits::kName, context.result, contract, items);
            return AsyncResult<Traits>(tolm::TOLMError::Internal);
        }
        records[i] = Traits::decode(context.settings, values);
    }
    return AsyncResult<Traits>(tolm::TOLMError::Ok, std::move(records));
}

// context -> transfer -> crop [-> central crop] -> push -> decode over the
// given estimator state, with no validation. An item span shorter than the
// images (reachable only by callers that skip validation) gives a ready
// InvalidSpanSize instead of a read past it. Throws what happens before the
// chain exists (the refused device transfer too); later failures travel in
// the future.
template <typename Traits>
orix::future<AsyncResult<Traits>> chainAsync(
    const Plans<Traits>& plans, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, const typename Traits::Settings& settings,
    tolm::Span<const tolm::Image> images, tolm::Span<const typename Traits::Item> items) {
    if constexpr (!std::is_same_v<typename Traits::Item, NoItem>) {
        if (items.size() < images.size())
            return orix::make_future(AsyncResult<Traits>(tolm::TOLMError::InvalidSpanSize));
    }
    auto context = std::make_shared<Context<Traits>>();
    context->plans = plans;
    context->deviceClass = deviceClass;
    context->launchOptions = launchOptions;
    context->settings = settings;
    context->crops.resize(images.size());
    for (uint32_t i = 0; i < images.size(); ++i) {
        if constexpr (kCropMayFail<Traits>) {
            CropResult made = Traits::crop(images[i], itemAt(items, i), i);
            if (made.isError()) return orix::make_future(AsyncResult<Traits>(made.getError()));
            context->crops[i] = made.value;
        } else {
            context->crops[i] = Traits::crop(images[i], itemAt(items, i), i);
        }
    }
    const nurlo::MemoryResidence residence = memoryResidence(deviceClass);
    context->deviceId = getDeviceId(residence, launchOptions);

    orix::future<Crop> cropped =
        transferImagesAsync(residence, images, context->deviceId)
            .then([context](ImageTransferResult&& transferred) {
                context->transferred = std::move(transferred);
                return Cropper::get(context->deviceClass)
                    .padCropResizeAsync(context->transferred.images, context->crops,
                                        Traits::meanStd(), nullptr, context->deviceId);
            });
    if constexpr (frame::HasCentralCrop<Traits>::value) {
        cropped = cropped.then([context](Crop&& crop) {
            context->crop = std::move(crop);
            const CentralCrop central = Traits::centralCrop();
            return Cropper::get(context->deviceClass)
                .centralCropAsync(context->crop, central.size, central.meanStd, nullptr,
                                  context->deviceId);
        });
    }
    return std::move(cropped)
        .then([context](Crop&& crop) {
            context->crop = std::move(crop);
            const tolm_plans::PlanContract& contract = *Traits::kPlans[0].contract;
            return nurlo::runtime::push(
                context->plans[0], nurlo::BindContext{{contract.input, context->crop.tensor}},
                context->launchOptions, nurlo::runtime::ProgramLinkOptions());
        })
        .then([context](nurlo::runtime::Result&& result) {
            context->result = std::move(result);
            return decodeBatch(*context);
        });
}

}  // namespace frame

// The frame's members and forms. `Traits` supplies (see the natural light,
// AGS and glasses estimators for the three shapes):
//   Interface, Output, Item (NoItem or tolm::Detection), Settings
//   kName, kMobileWarning (null: no fallback), kPlans[], kPath, kSpanError,
//   kWidth, kHeight (0, 0: any size), kFormats[]
//   async: crop(image, item, index) -> CropDesc (or frame::CropResult where
//          an item's geometry may be refused), meanStd(), and optionally
//          centralCrop() -> CentralCrop (a second cut before the push)
//   sync:  region(image, item) -> cv::Rect, normalize(resized 8-bit
//          region, channels) -> 32-bit float matrix (the float conversion
//          and normalisation, in one pass where the scale allows),
//          kDefaultLaunchOptions, kRunStatusMessage, kEmptyResultMessage,
//          kWrongOutputsMessage
//   decode(settings, const ItemOutputs&) -> Output
//   values(const Output&) -> std::vector<float> (the record's fields, for
//          the contract tests)
template <typename Traits>
class EstimatorFrame : public PublicObjectImpl<typename Traits::Interface> {
public:
    using TraitsType = Traits;
    using Interface = typename Traits::Interface;
    using Output = typename Traits::Output;
    using Item = typename Traits::Item;
    using Settings = typename Traits::Settings;
    using Plans = frame::Plans<Traits>;
    using AsyncResult = frame::AsyncResult<Traits>;
    using Errors = tolm::Span<tolm::Result<tolm::TOLMError>>;

    static constexpr bool kTakesItems = !std::is_same_v<Item, NoItem>;

    // One asynchronous call's state (see frame::Context).
    using Context = frame::Context<Traits>;

    // Builds an object of `Estimator` (a class derived from this frame with a
    // default constructor) after the creation steps; no object on failure.
    template <typename Estimator>
    static tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> createFrame(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, const Settings& settings) {
        Plans plans;
        const tolm::TOLMError error =
            frame::loadPlans(Traits::kName, Traits::kMobileWarning, dataPath, deviceClass,
                             launchOptions, Traits::kPlans, plans.size(), plans.data());
        if (error != tolm::TOLMError::Ok) return error;
        tolm::Ref<Estimator> object = tolm::acquire(new Estimator());
        object->plans_ = std::move(plans);
        object->launchOptions_ = launchOptions;
        object->deviceClass_ = deviceClass;
        object->settings_ = settings;
        dumpLaunchOptions(Traits::kName, deviceClass, launchOptions);
        return {tolm::TOLMError::Ok, tolm::Ref<Interface>(std::move(object))};
    }

    // ---- Checks --------------------------------------------------------------

    // The single-item check, index 0: the first failed check's own code.
    tolm::TOLMError checkItem(const tolm::Image& image, const Item& item) const {
        if constexpr (kTakesItems)
            return validation().checkInput(image, item, formats(), 0);
        else
            return validation().checkInput(image, formats(), 0);
    }

    // The batch check with the caller's (possibly empty) error span.
    tolm::TOLMError checkBatch(tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
                               Errors errors) const {
        if constexpr (kTakesItems)
            return validation().checkInputs(images, items, formats(), errors);
        else
            return validation().checkInputs(images, formats(), errors);
    }

    // ---- Asynchronous estimators ---------------------------------------------

    // validate -> context -> transfer -> crop -> push -> decode. Throws what
    // happens before the chain exists (the refused device transfer too);
    // later failures travel in the future.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> images,
                                            tolm::Span<const Item> items) const {
        const tolm::TOLMError invalid = checkBatch(images, items, Errors());
        if (invalid != tolm::TOLMError::Ok) return orix::make_future(AsyncResult(invalid));
        return frame::chainAsync<Traits>(plans_, deviceClass_, launchOptions_, settings_, images,
                                         items);
    }

    // The batch form: span checks, the chain, the copy into `out` on Ok.
    tolm::TOLMError estimateBatchAsync(tolm::Span<const tolm::Image> images,
                                       tolm::Span<const Item> items,
                                       tolm::Span<Output> out) const noexcept {
        return batchForm(__PRETTY_FUNCTION__, images, out, [&] {
            AsyncResult result = estimateAsync(images, items).get();
            if (result.isError()) return result.getError();
            for (uint32_t i = 0; i < out.size() && i < result.value.size(); ++i)
                out[i] = result.value[i];
            return tolm::TOLMError::Ok;
        });
    }

    // The single form: the item's own check, then a batch of one.
    tolm::TOLMError estimateOneAsync(const tolm::Image& image, const Item& item,
                                     Output& out) const noexcept {
        const tolm::TOLMError invalid = checkItem(image, item);
        if (invalid != tolm::TOLMError::Ok) return invalid;
        return estimateBatchAsync(tolm::Span<const tolm::Image>(&image, 1), itemSpan(item),
                                  tolm::Span<Output>(&out, 1));
    }

    // ---- Synchronous estimators ----------------------------------------------

    // The network run over all items; records written before a failure keep
    // their values.
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> images,
                                   tolm::Span<const Item> items, tolm::Span<Output> out) const;

    // The batch form: span checks, validation, commonEstimate.
    tolm::TOLMError estimateBatchSync(tolm::Span<const tolm::Image> images,
                                      tolm::Span<const Item> items,
                                      tolm::Span<Output> out) const noexcept {
        return batchForm(__PRETTY_FUNCTION__, images, out, [&] {
            const tolm::TOLMError invalid = checkBatch(images, items, Errors());
            if (invalid != tolm::TOLMError::Ok) return invalid;
            return commonEstimate(images, items, out);
        });
    }

    // The single form: the item's own check, then commonEstimate with
    // one-element spans, without the batch span checks.
    tolm::TOLMError estimateOneSync(const tolm::Image& image, const Item& item,
                                    Output& out) const noexcept {
        return guarded(__PRETTY_FUNCTION__, [&] {
            const tolm::TOLMError invalid = checkItem(image, item);
            if (invalid != tolm::TOLMError::Ok) return invalid;
            return commonEstimate(tolm::Span<const tolm::Image>(&image, 1), itemSpan(item),
                                  tolm::Span<Output>(&out, 1));
        });
    }

    const Plans& plans() const noexcept { return plans_; }
    const Settings& settings() const noexcept { return settings_; }

protected:
    EstimatorFrame() = default;

    // The one exception guard of the frame: what `body` throws is logged with
    // `function` and gives Internal.
    template <typename Body>
    static tolm::TOLMError guarded(const char* function, Body&& body) noexcept {
        try {
            return body();
        } catch (...) {
            return frame::caught(__FILE__, __LINE__, function);
        }
    }
    // The batch forms: guarded, the span checks, then `body`.
    template <typename Body>
    static tolm::TOLMError batchForm(const char* function, tolm::Span<const tolm::Image> images,
                                     tolm::Span<Output> out, Body&& body) noexcept {
        return guarded(function, [&] {
            const tolm::TOLMError spans =
                frame::checkSpans(Traits::kName, images.size(), out.size(), Traits::kSpanError);
            return spans != tolm::TOLMError::Ok ? spans : body();
        });
    }

    static Validation validation() {
        return Validation(Traits::kName, Traits::kWidth, Traits::kHeight);
    }
    static Validation::Formats formats() {
        return Validation::Formats(tolm::Span<const tolm::Format>(
            Traits::kFormats, static_cast<uint32_t>(std::size(Traits::kFormats))));
    }
    static const Item& itemAt(tolm::Span<const Item> items, uint32_t i) {
        return frame::itemAt(items, i);
    }
    static tolm::Span<const Item> itemSpan(const Item& item) {
        if constexpr (kTakesItems)
            return tolm::Span<const Item>(&item, 1);
        else
            return tolm::Span<const Item>();
    }

    Plans plans_;
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::Invalid;
    Settings settings_{};
};

template <typename Traits>
tolm::TOLMError EstimatorFrame<Traits>::commonEstimate(tolm::Span<const tolm::Image> images,
                                                       tolm::Span<const Item> items,
                                                       tolm::Span<Output> out) const {
    const tolm_plans::PlanContract& contract = *Traits::kPlans[0].contract;
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
    const nurlo::runtime::LaunchOptions launchOptions =
        Traits::kDefaultLaunchOptions ? nurlo::runtime::LaunchOptions() : launchOptions_;
    const uint32_t count = std::min(images.size(), out.size());

    // The network input of item i: its region, resized, as float.
    auto input = [&](uint32_t i) {
        const tolm::Image& image = transferred.images[i];
        const cv::Mat view = convert::toCV::image(image, false);
        cv::Mat resized;
        cv::resize(view(Traits::region(image, itemAt(items, i))), resized,
                   cv::Size(contract.width, contract.height), 0, 0, cv::INTER_LINEAR);
        return Traits::normalize(resized, view.channels());
    };
    // Runs `tensor` and decodes its `rows` records into out[first...].
    auto run = [&](const nurlo::Tensor& tensor, uint32_t first, uint32_t rows) {
        nurlo::Status status = nurlo::Status::Success;
        std::optional<nurlo::runtime::Result> result =
            nurlo::runtime::run(plans_[0], nurlo::BindContext{{contract.input, tensor}},
                                launchOptions, &status, nurlo::runtime::ProgramLinkOptions());
        if (status != nurlo::Status::Success) {
            tolm::log::error(Traits::kRunStatusMessage, nurlo::getStatusString(status));
            return tolm::TOLMError::Internal;
        }
        if (!result) {
            tolm::log::error("%s", Traits::kEmptyResultMessage);
            return tolm::TOLMError::Internal;
        }
        std::vector<Output> records(rows);
        for (uint32_t r = 0; r < rows; ++r) {
            frame::ItemOutputs values;
            if (!frame::itemOutputs(*result, contract, r, rows, values)) {
                tolm::log::error("%s", Traits::kWrongOutputsMessage);
                return tolm::TOLMError::Internal;
            }
            records[r] = Traits::decode(settings_, values);
        }
        for (uint32_t r = 0; r < rows; ++r) out[first + r] = records[r];
        return tolm::TOLMError::Ok;
    };

    if constexpr (Traits::kPath == FramePath::SyncPerCall) {
        std::vector<cv::Mat> inputs(count);
        for (uint32_t i = 0; i < count; ++i) inputs[i] = input(i);
        const nurlo::Tensor tensor =
            cvMatBatchToTensor(inputs.data(), static_cast<int>(count), false);
        if (!tensor.buf(0)) throw std::bad_alloc();
        return run(tensor, 0, count);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const tolm::TOLMError error = run(cvMatToTensor(input(i), false), i, 1);
            if (error != tolm::TOLMError::Ok) return error;
        }
        return tolm::TOLMError::Ok;
    }
}

}  // namespace tolm_internal
