#pragma once

// The one table of the estimators built on the frame: a row per estimator,
// with what the contract tests and the sample plans need to know of it.
// Add a row (registryRow<YourEstimator>()) when an estimator is written.

#include <nurlo/Runtime.h>
#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "Estimator/Frame/EstimatorFrame.h"
#include "Estimator/Frame/PlanContracts.h"

namespace tolm_internal {

// An estimator made through its row, driven form by form with generic
// inputs; each record comes back as the float values of its fields. The
// detections are ignored by estimators that take images alone.
class RegisteredEstimator {
public:
    using Records = std::vector<std::vector<float>>;
    using Errors = tolm::Span<tolm::Result<tolm::TOLMError>>;

    virtual ~RegisteredEstimator() = default;

    virtual tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                                   std::vector<float>& record) const = 0;
    // `outputs` records, each preset to sentinel(), are passed to the batch
    // form.
    virtual tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Detection> detections, uint32_t outputs,
                                  Records& records) const = 0;
    virtual tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                                     tolm::Span<const tolm::Detection> detections,
                                     Errors errors) const = 0;
    // estimateAsync, not waited for: the future's result is handed to `done`.
    // Only for rows with the asynchronous form.
    virtual orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                                tolm::Span<const tolm::Detection> detections,
                                                std::shared_ptr<Records> records) const = 0;
    // The record of a preset output that the call left untouched.
    virtual std::vector<float> sentinel() const = 0;
    // What a slot holds after a batch that failed past its span checks: the
    // preset record, or the empty one of rows that reset every slot first.
    virtual std::vector<float> failedRecord() const { return sentinel(); }
    // Drops this handle's reference to the estimator.
    virtual void release() = 0;
};

using RegisteredResult = tolm::ResultValue<tolm::TOLMError, std::unique_ptr<RegisteredEstimator>>;

// The forms an estimator offers.
struct EstimatorForms {
    bool single = true;
    bool batch = true;
    bool validate = true;
    bool async = false;
    // One run or push for a whole batch (asynchronous and SyncPerCall rows);
    // otherwise one run per image.
    bool oneRun = false;
    // Inputs of different brightness give different records on the fixture
    // plans; false for a record that is a class index alone (the fixture's
    // scores grow with the index, so every input gets the last class).
    bool distinctRecords = true;
    // NPU_ASCEND loads the row's own plans; false for a row that composes
    // the engine's estimators on that class instead.
    bool npuOwnPlans = true;
};

struct EstimatorEntry {
    const char* name;
    // Creates the estimator with its default settings.
    RegisteredResult (*create)(const char* dataPath, nurlo::DeviceClass deviceClass,
                               const nurlo::runtime::LaunchOptions& launchOptions);
    EstimatorForms forms;
    bool takesDetections;
    unsigned width, height;       // the required image size; 0, 0: any
    tolm::TOLMError spanError;    // of the batch span checks
    tolm::TOLMError planFailure;  // of a plan that cannot be opened or loaded
    const char* mobileWarning;    // null: no fallback, "gpu-mobile" plans
    uint32_t planCount;
    const tolm_plans::PlanContract* plans[2];
    const PlanSpec* planSpecs;  // messages of each plan
    uint32_t cropsPerItem = 1;  // network inputs cut from each image
};

tolm::Span<const EstimatorEntry> estimatorRegistry();

namespace registry {

// Whether Traits declares `static constexpr bool kIndexOnlyRecord = true`:
// its record is a class index and nothing else.
template <typename T, typename = void>
struct IndexOnlyRecord : std::false_type {};
template <typename T>
struct IndexOnlyRecord<T, std::void_t<decltype(T::kIndexOnlyRecord)>>
    : std::integral_constant<bool, T::kIndexOnlyRecord> {};

// A record no estimate writes: every byte 0x5A.
template <typename Output>
Output presetRecord() {
    static_assert(std::is_trivially_copyable_v<Output>, "records are plain values");
    Output o;
    std::memset(static_cast<void*>(&o), 0x5A, sizeof(o));
    return o;
}

// Once `future` (of an estimator's asynchronous result) is Ok, its records
// as values into `records`; the call's code.
template <typename Traits, typename Result>
orix::future<tolm::TOLMError> collect(orix::future<Result>&& future,
                                      std::shared_ptr<RegisteredEstimator::Records> records) {
    return std::move(future).then([records](Result&& result) {
        if (result.isOk())
            for (const auto& o : result.value) records->push_back(Traits::values(o));
        return result.getError();
    });
}

template <typename E>
class Registered final : public RegisteredEstimator {
public:
    using Traits = typename E::TraitsType;
    using Item = typename Traits::Item;
    using Output = typename Traits::Output;

    explicit Registered(tolm::Ref<E> estimator) : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection& detection,
                           std::vector<float>& record) const override {
        Output out{};
        tolm::TOLMError error;
        if constexpr (kAsync)
            error = frame().estimateOneAsync(image, item(detection), out);
        else
            error = frame().estimateOneSync(image, item(detection), out);
        record = Traits::values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection> detections, uint32_t outputs,
                          Records& records) const override {
        std::vector<Output> out(outputs, preset());
        tolm::TOLMError error;
        if constexpr (kAsync)
            error = frame().estimateBatchAsync(images, items(detections), out);
        else
            error = frame().estimateBatchSync(images, items(detections), out);
        records.clear();
        for (const Output& o : out) records.push_back(Traits::values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection> detections,
                             Errors errors) const override {
        return frame().checkBatch(images, items(detections), errors);
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const tolm::Detection> detections,
                                        std::shared_ptr<Records> records) const override {
        if constexpr (kAsync) {
            return collect<Traits>(frame().estimateAsync(images, items(detections)), records);
        } else {
            return orix::make_future(tolm::TOLMError::NotImplemented);
        }
    }
    std::vector<float> sentinel() const override { return Traits::values(preset()); }
    void release() override { estimator_.reset(); }

private:
    static constexpr bool kAsync = Traits::kPath == FramePath::Async;

    static Output preset() { return presetRecord<Output>(); }

    const EstimatorFrame<Traits>& frame() const { return *estimator_; }

    static const Item& item(const tolm::Detection& detection) {
        if constexpr (E::kTakesItems) {
            return detection;
        } else {
            static const NoItem none;
            return none;
        }
    }
    static tolm::Span<const Item> items(tolm::Span<const tolm::Detection> detections) {
        if constexpr (E::kTakesItems)
            return detections;
        else
            return {};
    }

    tolm::Ref<E> estimator_;
};

// An estimator driven through its own public operations, the item of every
// image made by `ItemOf` (for estimators whose items are not the
// detections); the detections are ignored.
template <typename E, typename E::Item (*ItemOf)(const tolm::Image&)>
class RegisteredByItems final : public RegisteredEstimator {
public:
    using Traits = typename E::TraitsType;
    using Item = typename E::Item;
    using Output = typename E::Output;

    explicit RegisteredByItems(tolm::Ref<E> estimator) : estimator_(std::move(estimator)) {}

    tolm::TOLMError single(const tolm::Image& image, const tolm::Detection&,
                           std::vector<float>& record) const override {
        Output out = presetRecord<Output>();
        const tolm::TOLMError error = estimator_->estimate(image, ItemOf(image), out).getError();
        record = Traits::values(out);
        return error;
    }
    tolm::TOLMError batch(tolm::Span<const tolm::Image> images,
                          tolm::Span<const tolm::Detection>, uint32_t outputs,
                          Records& records) const override {
        std::vector<Output> out(outputs, presetRecord<Output>());
        const std::vector<Item> items = itemsOf(images);
        const tolm::TOLMError error =
            estimator_->estimate(images, tolm::Span<const Item>(items), tolm::Span<Output>(out))
                .getError();
        records.clear();
        for (const Output& o : out) records.push_back(Traits::values(o));
        return error;
    }
    tolm::TOLMError validate(tolm::Span<const tolm::Image> images,
                             tolm::Span<const tolm::Detection>, Errors errors) const override {
        const std::vector<Item> items = itemsOf(images);
        return estimator_->validate(images, tolm::Span<const Item>(items), errors).getError();
    }
    orix::future<tolm::TOLMError> async(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const tolm::Detection>,
                                        std::shared_ptr<Records> records) const override {
        if constexpr (Traits::kPath == FramePath::Async) {
            // The chain has cut its crops from the items once it exists.
            const std::vector<Item> items = itemsOf(images);
            return collect<Traits>(estimator_->estimateAsync(images, tolm::Span<const Item>(items)),
                                   records);
        } else {
            return orix::make_future(tolm::TOLMError::NotImplemented);
        }
    }
    std::vector<float> sentinel() const override {
        return Traits::values(presetRecord<Output>());
    }
    void release() override { estimator_.reset(); }

private:
    static std::vector<Item> itemsOf(tolm::Span<const tolm::Image> images) {
        std::vector<Item> items;
        for (const tolm::Image& image : images) items.push_back(ItemOf(image));
        return items;
    }

    tolm::Ref<E> estimator_;
};

// The registered form of what an estimator's own create made.
template <typename E, typename E::Item (*ItemOf)(const tolm::Image&), typename Made>
RegisteredResult byItems(Made&& made) {
    if (made.isError()) return made.getError();
    tolm::Ref<E> estimator(static_cast<E*>(made.value.get()));
    return {tolm::TOLMError::Ok,
            std::make_unique<RegisteredByItems<E, ItemOf>>(std::move(estimator))};
}

template <typename E>
RegisteredResult create(const char* dataPath, nurlo::DeviceClass deviceClass,
                        const nurlo::runtime::LaunchOptions& launchOptions) {
    auto made =
        E::template createFrame<E>(dataPath, deviceClass, launchOptions, typename E::Settings{});
    if (made.isError()) return made.getError();
    tolm::Ref<E> estimator(static_cast<E*>(made.value.get()));
    return {tolm::TOLMError::Ok, std::make_unique<Registered<E>>(std::move(estimator))};
}

}  // namespace registry

// The row of estimators whose traits are `Traits` (see EstimatorFrame.h),
// made through `create`.
template <typename Traits>
constexpr EstimatorEntry traitsRow(RegisteredResult (*create)(
    const char*, nurlo::DeviceClass, const nurlo::runtime::LaunchOptions&)) {
    constexpr uint32_t count = static_cast<uint32_t>(std::size(Traits::kPlans));
    static_assert(count >= 1 && count <= 2, "an estimator has one or two plans");
    EstimatorForms forms;
    forms.async = Traits::kPath == FramePath::Async;
    forms.oneRun = Traits::kPath != FramePath::SyncPerImage;
    if (frame::kSingleFormOnlyOf<Traits>::value) forms.batch = forms.validate = false;
    forms.distinctRecords = !registry::IndexOnlyRecord<Traits>::value;
    return EstimatorEntry{
        Traits::kName,
        create,
        forms,
        !std::is_same_v<typename Traits::Item, NoItem>,
        Traits::kWidth,
        Traits::kHeight,
        Traits::kSpanError,
        Traits::kPlans[0].failure,
        Traits::kMobileWarning,
        count,
        {Traits::kPlans[0].contract, count > 1 ? Traits::kPlans[count - 1].contract : nullptr},
        Traits::kPlans,
        frame::kCropsPerItemOf<Traits>::value};
}

// The row of an estimator class built on the frame.
template <typename E>
constexpr EstimatorEntry registryRow() {
    return traitsRow<typename E::TraitsType>(&registry::create<E>);
}

}  // namespace tolm_internal
