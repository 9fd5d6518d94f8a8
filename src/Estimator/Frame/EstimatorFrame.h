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
#include <tolm/DetectorTypes.h>
#include <tolm/Image.h>
#include <tolm/Log.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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
#include "Crop/JoinAll.h"
#include "Estimator/Frame/CreationMessages.h"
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

// The PlanSpec of a plan of the component whose creation lines are
// `messages`.
constexpr PlanSpec planSpec(const tolm_plans::PlanContract& contract,
                            const CreationMessages& messages,
                            tolm::TOLMError failure = tolm::TOLMError::ModelNotLoaded) {
    return PlanSpec{&contract, failure, messages.openFailure, messages.loadFailure,
                    messages.loaded};
}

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

// Whether Traits declares `static constexpr const char* kDumpTag`: the tag
// of the launch-options dump, or null for none. Without it the dump uses
// kName.
template <typename T, typename = void>
struct HasDumpTag : std::false_type {};
template <typename T>
struct HasDumpTag<T, std::void_t<decltype(T::kDumpTag)>> : std::true_type {};

template <typename Traits>
constexpr const char* dumpTag() {
    if constexpr (HasDumpTag<Traits>::value)
        return Traits::kDumpTag;
    else
        return Traits::kName;
}

// Whether Traits declares `static constexpr bool kChainPerPlan = true`: the
// asynchronous form then transfers the images once, awaited on the caller's
// thread, runs one chain per plan (crop(image, item, index, plan), push,
// the first N values of output 0) and joins them with joinAll before the
// decode, whose ItemOutputs hold plan k's value of the item in outputs[k].
template <typename T, typename = void>
struct ChainPerPlan : std::false_type {};
template <typename T>
struct ChainPerPlan<T, std::void_t<decltype(T::kChainPerPlan)>>
    : std::integral_constant<bool, T::kChainPerPlan> {};

// The first `items` values of output 0 of a plan's result, or nothing when
// it holds no float output of that many values.
std::optional<std::vector<float>> firstValues(const nurlo::runtime::Result& result, uint64_t items);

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

// Copies the first N of `values` into `scores` and returns their argmax.
template <size_t N>
uint32_t classScores(const float* values, float (&scores)[N]) noexcept {
    std::copy(values, values + N, scores);
    return argmax(scores, static_cast<uint32_t>(N));
}

// A class record (fields `scores` and `result`, in either order) from
// output 0: its scores and their argmax.
template <typename Record>
Record classRecord(const float* values) noexcept {
    Record record;
    record.result = static_cast<decltype(record.result)>(classScores(values, record.scores));
    return record;
}

// Creation steps shared by every estimator: the device check under `name`
// (none when it is null), the mobile-GPU fallback when `mobileWarning` is set
// (logged as a warning; the class becomes CPU), then each plan with its
// messages, in order, the first failure ending the steps. Ok with the plans
// loaded and `deviceClass` updated, or the failing step's code. Components
// whose plans come from one library (flying faces, RGBM) list them in order:
// a library of this runtime holds one file, so each plan opens its own, with
// the same order of opens, loads and lines and the same first failure.
tolm::TOLMError loadPlans(const char* name, const char* mobileWarning, const char* dataPath,
                          nurlo::DeviceClass& deviceClass,
                          const nurlo::runtime::LaunchOptions& launchOptions, const PlanSpec* specs,
                          size_t count, std::shared_ptr<nurlo::Plan>* plans);

// The plans of a created component, in the order of its PlanSpecs.
using LoadedPlans = std::vector<std::shared_ptr<nurlo::Plan>>;

// The creation of every component, rows and composed ones alike: loadPlans
// under `deviceTag` and `mobileWarning` with the `count` plans of `specs`,
// then `finish(LoadedPlans&&, nurlo::DeviceClass)`, which makes the object
// from the plans, the resolved class and whatever else its create received
// (plain settings, the settings provider it reads after the plans, a warper)
// and returns it or a code; only then, and only on Ok, the launch options are
// dumped under `dumpTag` (null: no dump). No object on any failure.
template <typename Interface, typename Finish>
tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> createComponent(
    const char* deviceTag, const char* mobileWarning, const char* dumpTag, const PlanSpec* specs,
    size_t count, const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, Finish&& finish) {
    LoadedPlans plans(count);
    const tolm::TOLMError error = loadPlans(deviceTag, mobileWarning, dataPath, deviceClass,
                                            launchOptions, specs, count, plans.data());
    if (error != tolm::TOLMError::Ok) return error;
    tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> made =
        finish(std::move(plans), deviceClass);
    if (made.isOk() && dumpTag) dumpLaunchOptions(dumpTag, deviceClass, launchOptions);
    return made;
}

// The lines of a synchronous run's checks, each in full.
struct RunMessages {
    const char* status;       // a non-zero status; may hold one %s: the status text
    const char* emptyResult;  // no result; null: no line
    bool emptyResultFirst = false;  // the result is looked for before the status
};

// One run of `plan` on the caller's thread with {input: tensor}, then its
// checks: a non-zero status and an absent result (in the order `messages`
// gives) each log their line and give Internal. Ok with the result, whose
// outputs the caller checks against what it reads.
tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> runChecked(
    const std::shared_ptr<nurlo::Plan>& plan, const char* input, const nurlo::Tensor& tensor,
    const nurlo::runtime::LaunchOptions& launchOptions, const RunMessages& messages);
// The same with every input of `bind` (plans of two inputs).
tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> runChecked(
    const std::shared_ptr<nurlo::Plan>& plan, nurlo::BindContext bind,
    const nurlo::runtime::LaunchOptions& launchOptions, const RunMessages& messages);

// The crop request of item `index` that resizes `source` (no border) to the
// contract's input size: bilinear, planar float, scale field 1.
CropDesc resizeCrop(const tolm::Rect& source, const tolm_plans::PlanContract& contract,
                    uint32_t index) noexcept;
// The same to `target` (width, height).
CropDesc resizeCrop(const tolm::Rect& source, const tolm::Vector2<int>& target,
                    uint32_t index) noexcept;

// The centred `side` x `side` square of `image`: x = (width - side) / 2,
// y = (height - side) / 2 in integer division (40, 40 for 170 on a warp).
cv::Rect centralSquare(const tolm::Image& image, int side) noexcept;

// `region` in 32-bit float with `channels` channels, per channel c:
// (x / 255 - mean_c) / std_c with the ImageNet mean (0.485, 0.456, 0.406)
// and deviation (0.229, 0.224, 0.225).
cv::Mat normalizeImageNet(const cv::Mat& region, int channels);

// Logs `line` at error level; a null line logs nothing.
inline void logLine(const char* line) {
    if (line) tolm::log::error("%s", line);
}

// Whether `format` holds the conversion "%<conversion>".
constexpr bool holds(const char* format, char conversion) noexcept {
    for (; *format; ++format)
        if (format[0] == '%' && format[1] == conversion) return true;
    return false;
}

// A record's flag as a value for the tests: its stored byte, so that a preset
// record (any byte pattern) compares by what it holds, not by a converted
// bool.
inline float flagValue(const bool& flag) noexcept {
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    return static_cast<float>(byte);
}

// The detection's rectangle clipped, in single precision, to the image size
// recorded in the detection (the actual image is not consulted), each value
// then truncated toward zero; (0, 0, 0, 0) when nothing is left.
tolm::Rect clipToRecordedImage(const tolm::Detection& detection) noexcept;

// resizeCrop of the central 224x224 square (13, 13, 224, 224) of a 250x250
// warp.
CropDesc warpCentreCrop(const tolm_plans::PlanContract& contract, uint32_t index) noexcept;

// The one image format of a sensor's plans: R8G8B8 for visible light,
// IR_X8X8X8 for infrared.
Validation::Formats sensorFormats(tolm::SensorType sensor) noexcept;

// The per-face check of estimators that place their network input from
// landmarks: `fits(i)` tells whether face i does. A failing face logs
// `message` and, where the error span reaches it, gets InvalidLandmarks5 in
// its slot and the check goes on; otherwise the first failure ends the
// check. Ok, InvalidLandmarks5 for a failing span of one, or
// ValidationFailed.
template <typename Fits>
tolm::TOLMError checkFaces(uint32_t faces, const char* message,
                           tolm::Span<tolm::Result<tolm::TOLMError>> errors, Fits&& fits) {
    bool failed = false;
    for (uint32_t i = 0; i < faces; ++i) {
        if (fits(i)) continue;
        tolm::log::error("%s", message);
        failed = true;
        if (errors.size() <= i) break;
        errors[i] = tolm::TOLMError::InvalidLandmarks5;
    }
    if (!failed) return tolm::TOLMError::Ok;
    return faces == 1 ? tolm::TOLMError::InvalidLandmarks5 : tolm::TOLMError::ValidationFailed;
}

// Logs the current exception (call inside a catch clause) and gives Internal.
tolm::TOLMError caught(const char* file, int line, const char* function) noexcept;

// The batch span checks: an empty image span, then an output span of another
// size, each logged under `name`, give `error`.
tolm::TOLMError checkSpans(const char* name, uint32_t images, uint32_t outputs,
                           tolm::TOLMError error);

// Logs the contract mismatch of a result under `name`.
void logContractMismatch(const char* name, const nurlo::runtime::Result& result,
                         const tolm_plans::PlanContract& contract, uint64_t items);

// Optional traits members, with the value a traits struct without them gets:
//   kOutputCountMessage   null; set: a result whose output count is not the
//                         contract's is refused with this printf format of
//                         the count and the contract's count (both paths)
//   kNoOutputsMessage     null; set: an asynchronous result without outputs
//                         is refused with this line (before the count test)
//   kEmptyResultFirst     false; true: the synchronous path tests for a
//                         missing result before the run status
//   kGuardedChain         false; true: an exception while the asynchronous
//                         chain is built is reported and gives a future
//                         holding Internal instead of reaching the caller
//   kSingleItemValidation false; true: the batch check of exactly one item
//                         gives that item's own code (also stored in a
//                         non-empty error span, whatever its size)
//   kSingleFormOnly       false; true: the estimator offers its single-item
//                         form only (no batch form, no validate)
//   kErrorStage           false; true: the asynchronous chain ends with a
//                         stage that reports a standard exception of any
//                         earlier stage and gives Internal in its place
//                         (other exceptions pass through)
//   kCropsPerItem         1; K > 1: the asynchronous chain cuts K crops per
//                         item (crops(image, item, index) returns them as a
//                         std::array), item i's crops are batch rows K i to
//                         K i + K - 1, and decode(settings, rows) takes the K
//                         rows' ItemOutputs; N rows give N / K records
#define KORVANE_FRAME_HOOK(Member, Type, Default)            \
    template <typename T, typename = void>                   \
    struct Member##Of {                                      \
        static constexpr Type value = Default;               \
    };                                                       \
    template <typename T>                                    \
    struct Member##Of<T, std::void_t<decltype(T::Member)>> { \
        static constexpr Type value = T::Member;             \
    };
KORVANE_FRAME_HOOK(kOutputCountMessage, const char*, nullptr)
KORVANE_FRAME_HOOK(kNoOutputsMessage, const char*, nullptr)
KORVANE_FRAME_HOOK(kEmptyResultFirst, bool, false)
KORVANE_FRAME_HOOK(kGuardedChain, bool, false)
KORVANE_FRAME_HOOK(kSingleItemValidation, bool, false)
KORVANE_FRAME_HOOK(kSingleFormOnly, bool, false)
KORVANE_FRAME_HOOK(kErrorStage, bool, false)
KORVANE_FRAME_HOOK(kCropsPerItem, uint32_t, 1)
#undef KORVANE_FRAME_HOOK

// Whether the traits have `static void plansLoaded(const Settings&)`: called
// once every plan of a creation has loaded, before the object is made and the
// launch options are dumped (for a creation's own lines about its plans).
template <typename T, typename = void>
struct HasPlansLoaded : std::false_type {};
template <typename T>
struct HasPlansLoaded<
    T, std::void_t<decltype(T::plansLoaded(std::declval<const typename T::Settings&>()))>>
    : std::true_type {};

// The number of printf conversions in `format` ("%%" is none).
constexpr int conversions(const char* format) {
    int count = 0;
    for (const char* c = format; *c; ++c) {
        if (*c != '%') continue;
        if (c[1] == '%')
            ++c;
        else
            ++count;
    }
    return count;
}

// False (logged) when the traits' output-count hooks refuse `result`.
template <typename Traits>
bool outputCountAccepted(const nurlo::runtime::Result& result) {
    const uint64_t count = result.getNumOutputs();
    constexpr const char* none = kNoOutputsMessageOf<Traits>::value;
    if constexpr (none != nullptr) {
        if (count == 0) {
            tolm::log::error("%s", none);
            return false;
        }
    }
    constexpr const char* mismatch = kOutputCountMessageOf<Traits>::value;
    if constexpr (mismatch != nullptr) {
        const uint32_t expected = Traits::kPlans[0].contract->outputCount;
        if (count != expected) {
            // The message names the count, and the expected count where it
            // has a second conversion.
            if constexpr (conversions(mismatch) == 1)
                tolm::log::error(mismatch, static_cast<int>(count));
            else
                tolm::log::error(mismatch, static_cast<int>(count), static_cast<int>(expected));
            return false;
        }
    }
    return true;
}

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
    std::vector<CropDesc> crops;      // kCropsPerItem per item
    ImageTransferResult transferred;  // filled by the crop stage
    Crop crop;                        // filled by the inference stage
    typename Traits::Settings settings{};
    int32_t deviceId = -1;
    uint32_t plan = 0;  // the plan this chain runs
};

// One record per batch row of the context's input tensor, or Internal
// (logged) when the result does not hold what the decode reads.
template <typename Traits>
AsyncResult<Traits> decodeBatch(const Context<Traits>& context) {
    const tolm_plans::PlanContract& contract = *Traits::kPlans[0].contract;
    const uint64_t items = context.crop.tensor.shape().rank() > 0
                               ? static_cast<uint64_t>(context.crop.tensor.shape()[0])
                               : 0;
    if (!outputCountAccepted<Traits>(context.result))
        return AsyncResult<Traits>(tolm::TOLMError::Internal);
    constexpr uint32_t perItem = kCropsPerItemOf<Traits>::value;
    std::vector<typename Traits::Output> records(items / perItem);
    for (uint64_t i = 0; i < records.size(); ++i) {
        ItemOutputs values[perItem];
        for (uint32_t k = 0; k < perItem; ++k) {
            if (!itemOutputs(context.result, contract, i * perItem + k, items, values[k])) {
                logContractMismatch(Traits::kName, context.result, contract, items);
                return AsyncResult<Traits>(tolm::TOLMError::Internal);
            }
        }
        if constexpr (perItem > 1)
            records[i] = Traits::decode(context.settings, values);
        else
            records[i] = Traits::decode(context.settings, values[0]);
    }
    return AsyncResult<Traits>(tolm::TOLMError::Ok, std::move(records));
}

// The context of a chain of plan `plan` over `images`.
template <typename Traits>
std::shared_ptr<Context<Traits>> makeContext(const Plans<Traits>& plans,
                                             nurlo::DeviceClass deviceClass,
                                             const nurlo::runtime::LaunchOptions& launchOptions,
                                             const typename Traits::Settings& settings,
                                             tolm::Span<const tolm::Image> images,
                                             tolm::Span<const typename Traits::Item> items,
                                             uint32_t plan, tolm::TOLMError* refused) {
    auto context = std::make_shared<Context<Traits>>();
    context->plans = plans;
    context->plan = plan;
    context->deviceClass = deviceClass;
    context->launchOptions = launchOptions;
    context->settings = settings;
    constexpr uint32_t perItem = kCropsPerItemOf<Traits>::value;
    context->crops.resize(static_cast<size_t>(images.size()) * perItem);
    for (uint32_t i = 0; i < images.size(); ++i) {
        if constexpr (perItem > 1) {
            const auto crops = Traits::crops(images[i], itemAt(items, i), i);
            std::copy(crops.begin(), crops.end(), context->crops.begin() + size_t{i} * perItem);
        } else if constexpr (ChainPerPlan<Traits>::value) {
            context->crops[i] = Traits::crop(images[i], itemAt(items, i), i, plan);
        } else if constexpr (kCropMayFail<Traits>) {
            // A refused item ends the whole call before anything runs.
            CropResult made = Traits::crop(images[i], itemAt(items, i), i);
            if (made.isError()) {
                *refused = made.getError();
                return nullptr;
            }
            context->crops[i] = made.value;
        } else {
            context->crops[i] = Traits::crop(images[i], itemAt(items, i), i);
        }
    }
    context->deviceId = getDeviceId(memoryResidence(deviceClass), launchOptions);
    return context;
}

// The transfer and the crop stage of a chain. `State` is a chain's context
// (frame::Context, or an estimator's own with the same members `crops`,
// `transferred`, `deviceClass` and `deviceId`).
template <typename State>
orix::future<Crop> transferAndCrop(const std::shared_ptr<State>& context,
                                   tolm::Span<const tolm::Image> images,
                                   nurlo::MemoryResidence residence,
                                   std::optional<MeanStd> meanStd) {
    return transferImagesAsync(residence, images, context->deviceId)
        .then([context, meanStd](ImageTransferResult&& transferred) {
            context->transferred = std::move(transferred);
            return Cropper::get(context->deviceClass)
                .padCropResizeAsync(context->transferred.images, context->crops, meanStd, nullptr,
                                    context->deviceId);
        });
}

// The push stage: the context's crop into its plan's bound input.
template <typename Traits>
orix::future<nurlo::runtime::Result> pushCrop(Context<Traits>& context, Crop&& crop) {
    context.crop = std::move(crop);
    const tolm_plans::PlanContract& contract = *Traits::kPlans[context.plan].contract;
    return nurlo::runtime::push(context.plans[context.plan],
                                nurlo::BindContext{{contract.input, context.crop.tensor}},
                                context.launchOptions, nurlo::runtime::ProgramLinkOptions());
}

// context -> transfer -> crop [-> central crop] -> push -> decode over the
// given estimator state, with no validation. An item span shorter than the
// images (reachable only by callers that skip validation) gives a ready
// InvalidSpanSize instead of a read past it. Throws what happens before the
// chain exists (the refused device transfer too); later failures travel in
// the future.
template <typename Traits>
orix::future<AsyncResult<Traits>> chainAsync(const Plans<Traits>& plans,
                                             nurlo::DeviceClass deviceClass,
                                             const nurlo::runtime::LaunchOptions& launchOptions,
                                             const typename Traits::Settings& settings,
                                             tolm::Span<const tolm::Image> images,
                                             tolm::Span<const typename Traits::Item> items) {
    if constexpr (!std::is_same_v<typename Traits::Item, NoItem>) {
        if (items.size() < images.size())
            return orix::make_future(AsyncResult<Traits>(tolm::TOLMError::InvalidSpanSize));
    }
    tolm::TOLMError refused = tolm::TOLMError::Ok;
    auto context =
        makeContext<Traits>(plans, deviceClass, launchOptions, settings, images, items, 0, &refused);
    if (!context) return orix::make_future(AsyncResult<Traits>(refused));
    orix::future<Crop> cropped =
        transferAndCrop(context, images, memoryResidence(deviceClass), Traits::meanStd());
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
        .then([context](Crop&& crop) { return pushCrop(*context, std::move(crop)); })
        .then([context](nurlo::runtime::Result&& result) {
            context->result = std::move(result);
            return decodeBatch(*context);
        });
}

// The call of a chain-per-plan form: the images transferred once, and per
// plan its values once its chain has decoded them.
template <typename Traits>
struct CallContext {
    ImageTransferResult transferred;
    std::array<std::optional<std::vector<float>>, std::size(Traits::kPlans)> values;
    typename Traits::Settings settings{};
};

// The records of a joined chain-per-plan call: Internal when a chain's
// result was short (logged there) or the chains' counts differ.
template <typename Traits>
AsyncResult<Traits> decodePerPlan(const CallContext<Traits>& call) {
    for (const auto& values : call.values)
        if (!values) return AsyncResult<Traits>(tolm::TOLMError::Internal);
    const size_t items = call.values[0]->size();
    for (const auto& values : call.values)
        if (values->size() != items) return AsyncResult<Traits>(tolm::TOLMError::Internal);
    std::vector<typename Traits::Output> records(items);
    for (size_t i = 0; i < items; ++i) {
        ItemOutputs outputs;
        for (size_t p = 0; p < call.values.size(); ++p)
            outputs.outputs[p] = call.values[p]->data() + i;
        records[i] = Traits::decode(call.settings, outputs);
    }
    return AsyncResult<Traits>(tolm::TOLMError::Ok, std::move(records));
}

// The chain-per-plan form (see ChainPerPlan), with no validation: one
// transfer on this thread, one chain per plan, joined once every chain has
// ended, so the caller's pixels stay in use until then whichever chain fails
// first. Throws what happens before the chains exist (the refused device
// transfer too).
template <typename Traits>
orix::future<AsyncResult<Traits>> chainPerPlanAsync(
    const Plans<Traits>& plans, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, const typename Traits::Settings& settings,
    tolm::Span<const tolm::Image> images, tolm::Span<const typename Traits::Item> items) {
    if constexpr (!std::is_same_v<typename Traits::Item, NoItem>) {
        if (items.size() < images.size())
            return orix::make_future(AsyncResult<Traits>(tolm::TOLMError::InvalidSpanSize));
    }
    const nurlo::MemoryResidence residence = memoryResidence(deviceClass);
    auto call = std::make_shared<CallContext<Traits>>();
    call->settings = settings;
    call->transferred = transferImagesAsync(residence, images, -1).get();
    const tolm::Span<const tolm::Image> transferred(
        call->transferred.images.data(), static_cast<uint32_t>(call->transferred.images.size()));

    std::vector<orix::future<void>> chains;
    for (uint32_t p = 0; p < plans.size(); ++p) {
        auto context = makeContext<Traits>(plans, deviceClass, launchOptions, settings, transferred,
                                           items, p, nullptr);
        chains.push_back(
            transferAndCrop(context, transferred, residence, std::nullopt)
                .then([context](Crop&& crop) { return pushCrop(*context, std::move(crop)); })
                .then([context, call](nurlo::runtime::Result&& result) {
                    context->result = std::move(result);
                    const uint64_t count = context->crops.size();
                    call->values[context->plan] = firstValues(context->result, count);
                    if (!call->values[context->plan])
                        logContractMismatch(Traits::kName, context->result,
                                            *Traits::kPlans[context->plan].contract, count);
                }));
    }
    return joinAll(chains, call).then([](std::shared_ptr<CallContext<Traits>>&& done) {
        return decodePerPlan(*done);
    });
}

}  // namespace frame

// Optional hooks of a synchronous run, with the defaults of the rows that do
// not set them: kPlanIndex (0), the plan the run uses; kExactOutputs (false),
// whether a result with more outputs than the contract is refused too.
template <typename Run, typename = void>
struct RunPlanIndex : std::integral_constant<size_t, 0> {};
template <typename Run>
struct RunPlanIndex<Run, std::void_t<decltype(Run::kPlanIndex)>>
    : std::integral_constant<size_t, Run::kPlanIndex> {};
// prepare(tolm::Image&) -> TOLMError (none): each transferred image is
// handed to it, in order, before any region is cut; a code other than Ok
// ends the call with it before any run.
template <typename Run, typename = void>
struct RunPrepares : std::false_type {};
template <typename Run>
struct RunPrepares<Run, std::void_t<decltype(Run::prepare(std::declval<tolm::Image&>()))>>
    : std::true_type {};
template <typename Run, typename = void>
struct RunExactOutputs : std::false_type {};
template <typename Run>
struct RunExactOutputs<Run, std::void_t<decltype(Run::kExactOutputs)>>
    : std::integral_constant<bool, Run::kExactOutputs> {};

namespace frame {

// The outputs of each of `rows` batch rows of a synchronous run's result,
// checked as `Run` asks: the traits' output-count hooks, kExactOutputs (a
// result with more outputs than the contract refused too) and every row's
// values per item. Ok with values[r] pointing into `result` at row r, or
// Internal with kWrongOutputsMessage (no line when it is null).
template <typename Traits, typename Run>
tolm::TOLMError rowOutputs(const nurlo::runtime::Result& result,
                           const tolm_plans::PlanContract& contract, uint32_t rows,
                           std::vector<ItemOutputs>& values) {
    if (!outputCountAccepted<Traits>(result)) return tolm::TOLMError::Internal;
    const bool outputCount =
        !RunExactOutputs<Run>::value || result.getNumOutputs() == contract.outputCount;
    values.assign(rows, ItemOutputs());
    for (uint32_t r = 0; r < rows; ++r) {
        if (!outputCount || !itemOutputs(result, contract, r, rows, values[r])) {
            if constexpr (Run::kWrongOutputsMessage != nullptr) {
                if constexpr (holds(Run::kWrongOutputsMessage, 'd'))
                    tolm::log::error(Run::kWrongOutputsMessage,
                                     static_cast<int>(result.getNumOutputs()));
                else
                    tolm::log::error("%s", Run::kWrongOutputsMessage);
            }
            return tolm::TOLMError::Internal;
        }
    }
    return tolm::TOLMError::Ok;
}

}  // namespace frame

// The frame's members and forms. `Traits` supplies (see the natural light,
// AGS and glasses estimators for the three shapes):
//   Interface, Output, Item (NoItem or tolm::Detection), Settings
//   kName, kMobileWarning (null: no fallback), kPlans[], kPath, kSpanError,
//   kWidth, kHeight (0, 0: any size), kFormats[]
//   async: crop(image, item, index) -> CropDesc (or frame::CropResult where
//          an item's geometry may be refused), meanStd(), and optionally
//          centralCrop() -> CentralCrop (a second cut before the push), or
//          kChainPerPlan with crop(image, item, index, plan) (one chain per
//          plan, joined; see frame::ChainPerPlan)
//   optionally kDumpTag: the launch-options dump's tag, null for none
//   sync:  region(image, item) -> cv::Rect, normalize(resized 8-bit
//          region, channels) -> 32-bit float matrix (the float conversion
//          and normalisation, in one pass where the scale allows),
//          kDefaultLaunchOptions, kRunStatusMessage (may hold one %s: the
//          status text), kEmptyResultMessage, kWrongOutputsMessage (may hold
//          one %d: the result's output count; either message null where the
//          estimator refuses without a line), optionally prepare(image) (a
//          conversion of each transferred image); an estimator with a second
//          run passes its own run traits (the same sync members, Output,
//          kPlanIndex, decode) to the sync forms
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
        return createFrame<Estimator>(Traits::kPlans, dataPath, deviceClass, launchOptions,
                                      settings);
    }

    // The same with the plans of `specs` (as many as kPlans) in place of
    // kPlans: for estimators whose plan names follow a creation argument.
    template <typename Estimator>
    static tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> createFrame(
        const PlanSpec* specs, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, const Settings& settings) {
        return createFrame<Estimator>(specs, std::size(Traits::kPlans), dataPath, deviceClass,
                                      launchOptions, settings);
    }

    // The same with the first `count` plans only, for estimators whose later
    // plans are optional: the plans after them stay empty.
    template <typename Estimator>
    static tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> createFrame(
        const PlanSpec* specs, size_t count, const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, const Settings& settings) {
        return frame::createComponent<Interface>(
            Traits::kName, Traits::kMobileWarning, frame::dumpTag<Traits>(), specs,
            std::min(count, std::size(Traits::kPlans)), dataPath, deviceClass, launchOptions,
            [&](frame::LoadedPlans&& plans, nurlo::DeviceClass resolved)
                -> tolm::ResultValue<tolm::TOLMError, tolm::Ref<Interface>> {
                if constexpr (frame::HasPlansLoaded<Traits>::value) Traits::plansLoaded(settings);
                tolm::Ref<Estimator> object = tolm::acquire(new Estimator());
                std::move(plans.begin(), plans.end(), object->plans_.begin());
                object->launchOptions_ = launchOptions;
                object->deviceClass_ = resolved;
                object->settings_ = settings;
                return {tolm::TOLMError::Ok, tolm::Ref<Interface>(std::move(object))};
            });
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
        if constexpr (frame::kSingleItemValidationOf<Traits>::value) {
            if (images.size() == 1 && (!kTakesItems || items.size() == 1)) {
                const tolm::TOLMError code = checkItem(images[0], itemAt(items, 0));
                if (!errors.empty()) errors[0] = code;
                return code;
            }
        }
        if constexpr (kTakesItems)
            return validation().checkInputs(images, items, formats(), errors);
        else
            return validation().checkInputs(images, formats(), errors);
    }

    // ---- Asynchronous estimators ---------------------------------------------

    // validate -> context -> transfer -> crop -> push -> decode. Throws what
    // happens before the chain exists (the refused device transfer too),
    // unless the traits guard the chain; later failures travel in the future.
    orix::future<AsyncResult> estimateAsync(tolm::Span<const tolm::Image> images,
                                            tolm::Span<const Item> items) const {
        const tolm::TOLMError invalid = checkBatch(images, items, Errors());
        if (invalid != tolm::TOLMError::Ok) return orix::make_future(AsyncResult(invalid));
        return chainAsync(images, items);
    }

    // The chain without validation, for callers that have validated; with
    // the traits' guard, an exception while it is built gives a future
    // holding Internal.
    orix::future<AsyncResult> chainAsync(tolm::Span<const tolm::Image> images,
                                         tolm::Span<const Item> items) const {
        if constexpr (frame::kGuardedChainOf<Traits>::value) {
            try {
                return unguardedChain(images, items);
            } catch (...) {
                return orix::make_future(
                    AsyncResult(frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__)));
            }
        } else {
            return unguardedChain(images, items);
        }
    }

    // One chain over the whole batch, or one per plan where the traits ask;
    // with the traits' error stage last.
    orix::future<AsyncResult> unguardedChain(tolm::Span<const tolm::Image> images,
                                             tolm::Span<const Item> items) const {
        orix::future<AsyncResult> chain;
        if constexpr (frame::ChainPerPlan<Traits>::value)
            chain = frame::chainPerPlanAsync<Traits>(plans_, deviceClass_, launchOptions_,
                                                     settings_, images, items);
        else
            chain = frame::chainAsync<Traits>(plans_, deviceClass_, launchOptions_, settings_,
                                              images, items);
        if constexpr (frame::kErrorStageOf<Traits>::value)
            return std::move(chain).then([](orix::Try<AsyncResult>&& done) -> AsyncResult {
                try {
                    return std::move(done).value();
                } catch (const std::exception&) {
                    return AsyncResult(frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__));
                }
            });
        else
            return chain;
    }

    // The batch form: span checks, the chain, the copy into `out` on Ok. A
    // `Record` other than the chain's Output is filled by Traits::narrow.
    template <typename Record = Output>
    tolm::TOLMError estimateBatchAsync(tolm::Span<const tolm::Image> images,
                                       tolm::Span<const Item> items,
                                       tolm::Span<std::common_type_t<Record>> out) const noexcept {
        return collectBatch<Record>(__PRETTY_FUNCTION__, images, out,
                                    [&] { return estimateAsync(images, items); });
    }

    // The batch form over the future that `start` returns (for estimators
    // with an estimateAsync of their own): span checks, the wait, the copy
    // into `out` on Ok; nothing written on an error.
    template <typename Record, typename Start>
    static tolm::TOLMError collectBatch(const char* function, tolm::Span<const tolm::Image> images,
                                        tolm::Span<Record> out, Start&& start) noexcept {
        return batchForm(function, images, out.size(), [&] {
            AsyncResult result = start().get();
            if (result.isError()) return result.getError();
            for (uint32_t i = 0; i < out.size() && i < result.value.size(); ++i) {
                if constexpr (std::is_same_v<Record, Output>)
                    out[i] = result.value[i];
                else
                    out[i] = Traits::narrow(result.value[i]);
            }
            return tolm::TOLMError::Ok;
        });
    }

    // The single form: the item's own check, then a batch of one.
    template <typename Record = Output>
    tolm::TOLMError estimateOneAsync(const tolm::Image& image, const Item& item,
                                     Record& out) const noexcept {
        const tolm::TOLMError invalid = checkItem(image, item);
        if (invalid != tolm::TOLMError::Ok) return invalid;
        return estimateBatchAsync<Record>(tolm::Span<const tolm::Image>(&image, 1), itemSpan(item),
                                          tolm::Span<Record>(&out, 1));
    }

    // ---- Synchronous estimators ----------------------------------------------

    // The network run over all items. One run per image: records written
    // before a failure keep their values. One run per call: nothing is
    // written unless the run and every item's outputs are sound.
    template <typename Run = Traits>
    tolm::TOLMError commonEstimate(tolm::Span<const tolm::Image> images,
                                   tolm::Span<const Item> items,
                                   tolm::Span<typename Run::Output> out) const;

    // The batch form: span checks, validation, commonEstimate.
    template <typename Run = Traits>
    tolm::TOLMError estimateBatchSync(tolm::Span<const tolm::Image> images,
                                      tolm::Span<const Item> items,
                                      tolm::Span<typename Run::Output> out) const noexcept {
        return batchForm(__PRETTY_FUNCTION__, images, out.size(), [&] {
            const tolm::TOLMError invalid = checkBatch(images, items, Errors());
            if (invalid != tolm::TOLMError::Ok) return invalid;
            return commonEstimate<Run>(images, items, out);
        });
    }

    // The single form: the item's own check, then commonEstimate with
    // one-element spans, without the batch span checks.
    template <typename Run = Traits>
    tolm::TOLMError estimateOneSync(const tolm::Image& image, const Item& item,
                                    typename Run::Output& out) const noexcept {
        return guarded(__PRETTY_FUNCTION__, [&] {
            const tolm::TOLMError invalid = checkItem(image, item);
            if (invalid != tolm::TOLMError::Ok) return invalid;
            return commonEstimate<Run>(tolm::Span<const tolm::Image>(&image, 1), itemSpan(item),
                                       tolm::Span<typename Run::Output>(&out, 1));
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
                                     uint32_t outputs, Body&& body) noexcept {
        return guarded(function, [&] {
            const tolm::TOLMError spans =
                frame::checkSpans(Traits::kName, images.size(), outputs, Traits::kSpanError);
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
template <typename Run>
tolm::TOLMError EstimatorFrame<Traits>::commonEstimate(
    tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
    tolm::Span<typename Run::Output> out) const {
    using RunOutput = typename Run::Output;
    constexpr size_t plan = RunPlanIndex<Run>::value;
    static_assert(plan < std::size(Traits::kPlans), "a run uses one of the estimator's plans");
    const tolm_plans::PlanContract& contract = *Traits::kPlans[plan].contract;
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
    const nurlo::runtime::LaunchOptions launchOptions =
        Run::kDefaultLaunchOptions ? nurlo::runtime::LaunchOptions() : launchOptions_;
    const uint32_t count = std::min(images.size(), out.size());
    if constexpr (RunPrepares<Run>::value) {
        for (uint32_t i = 0; i < count; ++i) {
            const tolm::TOLMError prepared = Run::prepare(transferred.images[i]);
            if (prepared != tolm::TOLMError::Ok) return prepared;
        }
    }

    // The network input of item i: its region, resized, as float.
    auto input = [&](uint32_t i) {
        const tolm::Image& image = transferred.images[i];
        const cv::Mat view = convert::toCV::image(image, false);
        cv::Mat resized;
        cv::resize(view(Run::region(image, itemAt(items, i))), resized,
                   cv::Size(contract.width, contract.height), 0, 0, cv::INTER_LINEAR);
        return Run::normalize(resized, view.channels());
    };
    // Runs `tensor` and decodes its `rows` records into out[first...].
    auto run = [&](const nurlo::Tensor& tensor, uint32_t first, uint32_t rows) {
        // A missing result looked for first prints the estimator's line.
        const bool emptyFirst = frame::kEmptyResultFirstOf<Traits>::value;
        tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
            plans_[plan], contract.input, tensor, launchOptions,
            frame::RunMessages{Run::kRunStatusMessage,
                               emptyFirst ? Traits::kEmptyResultMessage : Run::kEmptyResultMessage,
                               emptyFirst});
        if (ran.isError()) return ran.getError();
        std::vector<frame::ItemOutputs> values;
        const tolm::TOLMError rowsError =
            frame::rowOutputs<Traits, Run>(ran.value, contract, rows, values);
        if (rowsError != tolm::TOLMError::Ok) return rowsError;
        std::vector<RunOutput> records(rows);
        for (uint32_t r = 0; r < rows; ++r) records[r] = Run::decode(settings_, values[r]);
        for (uint32_t r = 0; r < rows; ++r) out[first + r] = records[r];
        return tolm::TOLMError::Ok;
    };

    if constexpr (Run::kPath == FramePath::SyncPerCall) {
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
