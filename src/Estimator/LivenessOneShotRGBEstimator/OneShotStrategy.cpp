/*
 * Runs the networks of a one-shot model set side by side and merges their values into one record
 * per image. Each network gets its own context and a chain of transfer, crop, push and decode that
 * yields one float per image. The three inference routines differ only in how they build the crop:
 * the whole image, a square around the detection, or a strip of the warped face. estimateAsync
 * starts the chains in model index order, and join gathers the values by that index before the
 * calibration code judges them.
 */
#include "Estimator/LivenessOneShotRGBEstimator/OneShotStrategy.h"

#include <nurlo/BindContext.h>
#include <tolm/Log.h>

#include <array>
#include <optional>
#include <utility>

#include "Crop/JoinAll.h"
#include "Estimator/LivenessOneShotRGBEstimator/OneShotGeometry.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {
namespace {

using Context = OneShotContext;

// Side of the squares: twice the detection's longer side.
constexpr float kSquareScale = 0.5f;
// The eye strip of the aligned face, cut at the network's size.
constexpr tolm::Vector2<int> kEyeStrip{124, 50};

// A request of image `index`: `source` on a zero canvas of `canvas` (offset
// 0, 0), resized bilinearly to `target`, planar float of raw values.
CropDesc cropDesc(const tolm::Rect& source, tolm::Vector2<int> canvas, tolm::Vector2<int> target,
                  uint32_t index, float scale) noexcept {
    // The routines here pass a canvas of the same size as the source, so at offset (0, 0) the
    // source fills it completely.
    CropDesc crop;
    crop.sourceRect = source;
    crop.canvasOffset = {0, 0};
    crop.canvasSize = canvas;
    crop.targetSize = target;
    crop.imageIndex = index;
    crop.scale = scale;
    crop.interpolation = 1;
    crop.nhwc = false;
    return crop;
}

// The crop stage: the transfer into the context, then its images cropped.
orix::future<Crop> cropStage(const std::shared_ptr<Context>& context,
                             ImageTransferResult&& transfer) {
    // Stored before cropping starts because the cropper works from the context's images and crop
    // list, which must outlive this call. In the eye strip chain this replaces the earlier host
    // transfer, which the warp has finished with by then.
    context->transfer = std::move(transfer);
    return Cropper::get(context->deviceClass)
        .padCropResizeAsync(context->transfer.images, context->crops, std::nullopt, nullptr,
                            context->deviceId);
}

// Element `outputIndex` of each of the crop's rows of output 0, or Internal
// (thrown, logged) when output 0 does not hold them.
std::vector<float> decodeStage(Context& context, nurlo::runtime::Result&& result,
                               uint32_t outputIndex) {
    // Kept in the context because the pointers taken below lead into this result.
    context.result = std::move(result);
    const nurlo::TensorShape& input = context.crop.tensor.shape();
    // The expected row count is the first dimension of the tensor that was pushed, one row per
    // crop.
    const uint64_t items = input.rank() > 0 && input[0] > 0 ? static_cast<uint64_t>(input[0]) : 0;
    const nurlo::Tensor* output =
        context.result.getNumOutputs() > 0 ? &context.result.getOutput(0) : nullptr;
    // Any type other than Float32 leaves values null. That makes rows and stride 0, and the check
    // below then always throws, since a stride of 0 is never greater than outputIndex.
    const float* values = output && output->dataType() == nurlo::DataType::Float32
                              ? static_cast<const float*>(output->buf(0))
                              : nullptr;
    const uint64_t rows =
        values && output->shape()[0] > 0 ? static_cast<uint64_t>(output->shape()[0]) : 0;
    // Values per row. An output of shape (2, 2) has 4 elements in 2 rows, so the stride is 2, and
    // outputIndex 1 reads values[1] and values[3].
    const uint64_t stride = rows > 0 ? output->elementCount() / rows : 0;
    // Fewer rows than items would read past the output, and a stride not above outputIndex would
    // read into the next row. More rows than items are accepted and the surplus is ignored.
    if (rows < items || stride <= outputIndex) {
        tolm::log::error(
            "[LivenessOneShotRGBEstimator] Inference result does not match the plan: %llu rows "
            "of %llu values for %llu items, where value %u of each row is read",
            static_cast<unsigned long long>(rows), static_cast<unsigned long long>(stride),
            static_cast<unsigned long long>(items), outputIndex);
        throw tolm::Exception(tolm::TOLMError::Internal);
    }
    std::vector<float> out(items);
    for (uint64_t i = 0; i < items; ++i) out[i] = values[i * stride + outputIndex];
    return out;
}

// The chain's tail shared by every routine: push the crop, decode its result.
OneShotValues pushAndDecode(orix::future<Crop>&& cropped, const std::shared_ptr<Context>& context,
                            uint32_t outputIndex) {
    return std::move(cropped)
        .then([context](Crop&& crop) {
            // Must be stored before the push: the binding takes its tensor from here, and
            // decodeStage later reads the batch size from the same tensor. After a central crop
            // this replaces the larger intermediate crop.
            context->crop = std::move(crop);
            return nurlo::runtime::push(
                context->plan, nurlo::BindContext{{"data", context->crop.tensor}},
                context->launchOptions, nurlo::runtime::ProgramLinkOptions());
        })
        .then([context, outputIndex](nurlo::runtime::Result&& result) {
            // Both continuations hold the context, so the plan, the input tensor and the result
            // stay alive until the values have been copied out.
            return decodeStage(*context, std::move(result), outputIndex);
        });
}

// Starts one network into the next slot. What its start throws fails that
// slot alone, so the join still waits for the networks already in flight.
template <typename Run>
void start(std::vector<OneShotValues>& networks, Run&& run) {
    // The position in the vector becomes the model index in join, so callers must start the
    // networks in index order.
    networks.push_back(orix::make_future_with(std::forward<Run>(run)));
}

}  // namespace

// ---- The base: members and inference routines -----------------------------------

OneShotStrategy::OneShotStrategy(Plans plans, float realThreshold, float calibrationCoeff,
                                 const nurlo::runtime::LaunchOptions& launchOptions,
                                 nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper)
    : plans_(std::move(plans)),
      realThreshold_(realThreshold),
      calibrationCoeff_(calibrationCoeff),
      launchOptions_(launchOptions),
      deviceClass_(deviceClass),
      warper_(std::move(warper)) {}

OneShotStrategy::~OneShotStrategy() = default;

// A view over the context's vector and not a copy, valid only while that context lives and its
// transfer is not replaced.
OneShotStrategy::Images OneShotStrategy::transferred(const Context& context) {
    return Images(context.transfer.images.data(),
                  static_cast<uint32_t>(context.transfer.images.size()));
}

// Makes a fresh record for each network, so chains running at the same time never write to a
// common one. The quality threshold stays at its default here because only the call context's
// value is read, in join.
std::shared_ptr<Context> OneShotStrategy::modelContext(uint32_t modelIndex) const {
    auto context = std::make_shared<Context>();
    // at() throws when the set has too few plans; inside start that fails this one network's slot.
    context->plan = plans_.at(modelIndex);
    context->deviceClass = deviceClass_;
    context->launchOptions = launchOptions_;
    context->deviceId = getDeviceId(memoryResidence(deviceClass_), launchOptions_);
    return context;
}

// Feeds whole images to the network. Width and height are scaled independently, so 640 x 480
// becomes 224 x 224 without keeping its proportions. The crop list is complete before the transfer
// starts because the continuation reads it.
OneShotValues OneShotStrategy::resizeInference(uint32_t modelIndex, uint32_t outputIndex,
                                               Images images, tolm::Vector2<int> size) const {
    auto context = modelContext(modelIndex);
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Vector2<int> whole{images[i].getWidth(), images[i].getHeight()};
        context->crops.push_back(
            cropDesc(tolm::Rect(0, 0, whole.x, whole.y), whole, size, i, 1.0f));
    }
    return pushAndDecode(
        transferImagesAsync(memoryResidence(context->deviceClass), images, context->deviceId)
            .then([context](ImageTransferResult&& transfer) {
                return cropStage(context, std::move(transfer));
            }),
        context, outputIndex);
}

// Cuts the square around each detection, resizes it to cropSize and keeps only the central netSize
// part. For a detection whose longer side is 100, scale 0.5 gives a square of side 200; resized to
// 336 and cut to 300, the network sees about 179 source pixels across.
OneShotValues OneShotStrategy::cropResizeInference(uint32_t modelIndex, uint32_t outputIndex,
                                                   Images images, Detections detections,
                                                   float scale, tolm::Vector2<int> cropSize,
                                                   tolm::Vector2<int> netSize) const {
    auto context = modelContext(modelIndex);
    for (uint32_t i = 0; i < images.size(); ++i) {
        // The detections are read here, before the chain starts; later stages use only the
        // rectangles stored in the context.
        const tolm::Rect square = oneshot::squareAround(detections[i].rect, scale);
        context->crops.push_back(
            cropDesc(square, {square.width, square.height}, cropSize, i, scale));
    }
    return pushAndDecode(
        transferImagesAsync(memoryResidence(context->deviceClass), images, context->deviceId)
            .then([context](ImageTransferResult&& transfer) {
                return cropStage(context, std::move(transfer));
            })
            .then([context, netSize](Crop&& crop) {
                // The central crop reads this tensor while it runs, so the context has to own it.
                // pushAndDecode then overwrites it with the cropped one.
                context->crop = std::move(crop);
                return Cropper::get(context->deviceClass)
                    .centralCropAsync(context->crop, netSize, std::nullopt, nullptr, -1);
            }),
        context, outputIndex);
}

// Aligns each face with the warper and cuts a strip between the eyes. The transformation and the
// strip are computed now from the caller's detections and landmarks, while the pixels are warped
// later in the chain. The strip is therefore in the coordinates of the warped image, not of the
// original.
OneShotValues OneShotStrategy::warpCropInference(uint32_t modelIndex, uint32_t outputIndex,
                                                 Images images, Detections detections,
                                                 Landmarks landmarks,
                                                 tolm::Vector2<int> size) const {
    auto context = modelContext(modelIndex);
    // Held by the context so that the warper outlives the chain that calls it.
    context->warper = warper_;
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Transformation t = warper_->createTransformation(detections[i], landmarks[i]);
        context->transformations.push_back(t);
        // Its code is not looked at: a failed warp leaves the zero points.
        tolm::Landmarks5 warped{};
        static_cast<void>(warper_->warp(landmarks[i], t, warped));
        // All-zero points put the centre at (0, 0), so a size of (124, 50) gives the strip (-62,
        // -25, 124, 50), mostly outside the face image. The network still runs on it.
        const tolm::Rect strip = oneshot::eyeStrip(warped, size);
        // For an even size the strip and the target are equal, so the pixels are cut out without
        // any scaling.
        context->crops.push_back(cropDesc(strip, {strip.width, strip.height}, size, i, 1.0f));
    }
    // Two transfers are needed: the first brings the caller's images to host memory for the warp,
    // the second takes the warped faces to the compute device. The host step uses device id -1.
    return pushAndDecode(transferImagesAsync(nurlo::MemoryResidence::Host, images, -1)
                             .then([context](ImageTransferResult&& transfer) {
                                 // The warp reads these images and the stored transformations
                                 // while it runs, so they must belong to the context first.
                                 context->transfer = std::move(transfer);
                                 return context->warper->warpAsync(context->transfer.images,
                                                                   context->transformations);
                             })
                             .then([context](std::vector<tolm::Image>&& faces) {
                                 // The faces need an owner before the next step, which transfers
                                 // them out of the context.
                                 context->warpedImages = std::move(faces);
                             })
                             .then([context] {
                                 return transferImagesAsync(memoryResidence(context->deviceClass),
                                                            context->warpedImages,
                                                            context->deviceId);
                             })
                             .then([context](ImageTransferResult&& transfer) {
                                 return cropStage(context, std::move(transfer));
                             }),
                         context, outputIndex);
}

// ---- What the model sets share ---------------------------------------------------

template <size_t N>
OneShotModelSet<N>::OneShotModelSet(Plans plans, float realThreshold, float calibrationCoeff,
                                    const nurlo::runtime::LaunchOptions& launchOptions,
                                    nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper,
                                    oneshot::QualityExponents exponents, Raw raw)
    : OneShotStrategy(std::move(plans), realThreshold, calibrationCoeff, launchOptions, deviceClass,
                      std::move(warper)),
      exponents_(exponents),
      raw_(raw) {}

// Supplies the exponents and real threshold of this model set, so a batch record is judged by the
// same rules as the single ones.
template <size_t N>
tolm::LivenessOneShotRGBEstimation OneShotModelSet<N>::aggregate(
    tolm::Span<const tolm::LivenessOneShotRGBEstimation> estimations,
    float qualityThreshold) const {
    return oneshot::aggregate(estimations, exponents_, realThreshold_, qualityThreshold);
}

// Waits for the networks and turns their per-network value lists into per-image records. The call
// context travels in the final continuation, which keeps the transferred images and the quality
// threshold alive until the records are made.
template <size_t N>
orix::future<OneShotResult> OneShotModelSet<N>::join(std::vector<OneShotValues> networks,
                                                     std::shared_ptr<Context> context) const {
    // Each network writes its own slot; the join's last arrival reads them.
    struct Joined {
        std::array<std::vector<float>, N> values;
    };
    // Shared among the continuations because they may run after join has returned.
    auto joined = std::make_shared<Joined>();
    std::vector<orix::future<void>> ended;
    for (size_t k = 0; k < networks.size() && k < N; ++k) {
        // Each continuation touches a different array element, so the writes need no lock.
        ended.push_back(std::move(networks[k]).then([joined, k](std::vector<float>&& values) {
            joined->values[k] = std::move(values);
        }));
    }
    // The settings are copied into the continuation instead of capturing this, so making the
    // records does not depend on the strategy object.
    return joinAll(ended, joined)
        .then([context, raw = raw_, real = realThreshold_, c = calibrationCoeff_,
               exponents = exponents_](std::shared_ptr<Joined>&& done) {
            const size_t items = done->values[0].size();
            // The first network sets the image count and each of the others must match it. A slot
            // that was never filled is empty and so fails the call as soon as there is an image,
            // instead of being read out of bounds.
            for (const std::vector<float>& values : done->values)
                if (values.size() != items) throw tolm::Exception(tolm::TOLMError::Internal);
            LivenessOneShotRGBEstimator::Estimations records(items);
            for (size_t i = 0; i < items; ++i) {
                float m[N];
                // Turns the layout around: values are stored per network, but the combination
                // needs one image at a time. For image 1 of the backend set, m holds values[0][1]
                // to values[6][1].
                for (size_t k = 0; k < N; ++k) m[k] = done->values[k][i];
                records[i] = oneshot::judge(raw(m), c, exponents, real, context->qualityThreshold);
            }
            return OneShotResult(tolm::TOLMError::Ok, std::move(records));
        });
}

// The template's members are defined in this source file, so the two sizes in use are instantiated
// here for other translation units to link against.
template class OneShotModelSet<7>;
template class OneShotModelSet<6>;

// ---- Backend: seven networks ------------------------------------------------------

OneShotBackend::OneShotBackend(Plans plans, float realThreshold, float calibrationCoeff,
                               const nurlo::runtime::LaunchOptions& launchOptions,
                               nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper)
    : OneShotModelSet(std::move(plans), realThreshold, calibrationCoeff, launchOptions, deviceClass,
                      std::move(warper), oneshot::kBackendExponents, &oneshot::combineBackend) {}

// Index 0 takes the whole image and no detection.
OneShotValues OneShotBackend::runSimpleBorderModelAsync(Images images) const {
    return resizeInference(0, 0, images, {224, 224});
}
// The central crop drops (336 - 300) / 2 = 18 pixels on each side.
OneShotValues OneShotBackend::runReplayModelAsync(Images images, Detections detections) const {
    return cropResizeInference(1, 0, images, detections, kSquareScale, {336, 336}, {300, 300});
}
// Keeps more of the square than index 1: only (336 - 320) / 2 = 8 pixels go on each side.
OneShotValues OneShotBackend::runPrintedModelAsync(Images images, Detections detections) const {
    return cropResizeInference(2, 0, images, detections, kSquareScale, {336, 336}, {320, 320});
}
// Same crop geometry as index 2, but with a plan of its own.
OneShotValues OneShotBackend::runFullModelAsync(Images images, Detections detections) const {
    return cropResizeInference(3, 0, images, detections, kSquareScale, {336, 336}, {320, 320});
}
// Resizes to 326, so cutting to 300 drops 13 pixels on each side.
OneShotValues OneShotBackend::runMaskModelAsync(Images images, Detections detections) const {
    return cropResizeInference(4, 0, images, detections, kSquareScale, {326, 326}, {300, 300});
}
// Reads value 1 of each output row, so the plan's output must hold at least two values per row.
OneShotValues OneShotBackend::runCutEyesModelAsync(Images images, Detections detections,
                                                   Landmarks landmarks) const {
    return warpCropInference(5, 1, images, detections, landmarks, kEyeStrip);
}
// The cut from 312 to 160 drops 76 pixels on each side. As the square is twice the detection's
// longer side, what remains is about 1.03 times that side. Value 1 of the row is read, and
// combineBackend multiplies the whole sum by it.
OneShotValues OneShotBackend::runBlackWhiteModelAsync(Images images, Detections detections) const {
    return cropResizeInference(6, 1, images, detections, kSquareScale, {312, 312}, {160, 160});
}

// The start order below must match the index order combineBackend expects, because join numbers
// the slots by position. Swapping two lines would give a network the weight of another without any
// error.
orix::future<OneShotResult> OneShotBackend::estimateAsync(Images images, Detections detections,
                                                          Landmarks landmarks,
                                                          std::shared_ptr<Context> context) const {
    // The view points into the call context, so the context is moved away only in the last
    // statement, into join.
    const Images devices = transferred(*context);
    std::vector<OneShotValues> networks;
    start(networks, [&] { return runSimpleBorderModelAsync(devices); });
    start(networks, [&] { return runReplayModelAsync(devices, detections); });
    start(networks, [&] { return runPrintedModelAsync(devices, detections); });
    start(networks, [&] { return runFullModelAsync(devices, detections); });
    start(networks, [&] { return runMaskModelAsync(devices, detections); });
    // Gets the caller's images and not the transferred ones, because its chain makes its own host
    // transfer for the warp.
    start(networks, [&] { return runCutEyesModelAsync(images, detections, landmarks); });
    start(networks, [&] { return runBlackWhiteModelAsync(devices, detections); });
    return join(std::move(networks), std::move(context));
}

// ---- Mobile: six networks ---------------------------------------------------------

OneShotMobile::OneShotMobile(Plans plans, float realThreshold, float calibrationCoeff,
                             const nurlo::runtime::LaunchOptions& launchOptions,
                             nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper)
    : OneShotModelSet(std::move(plans), realThreshold, calibrationCoeff, launchOptions, deviceClass,
                      std::move(warper), oneshot::kMobileExponents, &oneshot::combineMobile) {}

// Same input as in the backend set: the whole image at 224 x 224.
OneShotValues OneShotMobile::runSimpleBorderModelAsync(Images images) const {
    return resizeInference(0, 0, images, {224, 224});
}
// Drops (250 - 224) / 2 = 13 pixels on each side.
OneShotValues OneShotMobile::runReplayModelAsync(Images images, Detections detections) const {
    return cropResizeInference(1, 0, images, detections, kSquareScale, {250, 250}, {224, 224});
}
// Drops (260 - 224) / 2 = 18 pixels on each side.
OneShotValues OneShotMobile::runPrintedModelAsync(Images images, Detections detections) const {
    return cropResizeInference(2, 0, images, detections, kSquareScale, {260, 260}, {224, 224});
}
// Same geometry as index 2, run with plan 3.
OneShotValues OneShotMobile::runMaskModelAsync(Images images, Detections detections) const {
    return cropResizeInference(3, 0, images, detections, kSquareScale, {260, 260}, {224, 224});
}
// The strip network is index 4 in this set, which is the value combineMobile weights with 0.1.
OneShotValues OneShotMobile::runCutEyesModelAsync(Images images, Detections detections,
                                                  Landmarks landmarks) const {
    return warpCropInference(4, 1, images, detections, landmarks, kEyeStrip);
}
// The cut from 412 to 210 drops 101 pixels on each side and leaves about 1.02 times the
// detection's longer side. Value 1 of each row is read.
OneShotValues OneShotMobile::run3DModelAsync(Images images, Detections detections) const {
    return cropResizeInference(5, 1, images, detections, kSquareScale, {412, 412}, {210, 210});
}

// Slots 0 to 5 follow the indices of combineMobile. That function adds them in another order (2,
// 1, 3, 0, 5, then 4), but it addresses them by index, so the start order here stays ascending.
orix::future<OneShotResult> OneShotMobile::estimateAsync(Images images, Detections detections,
                                                         Landmarks landmarks,
                                                         std::shared_ptr<Context> context) const {
    const Images devices = transferred(*context);
    std::vector<OneShotValues> networks;
    start(networks, [&] { return runSimpleBorderModelAsync(devices); });
    start(networks, [&] { return runReplayModelAsync(devices, detections); });
    start(networks, [&] { return runPrintedModelAsync(devices, detections); });
    start(networks, [&] { return runMaskModelAsync(devices, detections); });
    // The warp works from the caller's images through its own host transfer, unlike the other five
    // networks.
    start(networks, [&] { return runCutEyesModelAsync(images, detections, landmarks); });
    start(networks, [&] { return run3DModelAsync(devices, detections); });
    return join(std::move(networks), std::move(context));
}

// Chooses the strategy class but does not compare the plan count with it. The caller must pass
// plans in model index order, seven for Backend and six for Mobile.
std::unique_ptr<OneShotStrategy> createOneShotStrategy(
    LivenessOneShotRGBEstimator::Strategy strategy, std::vector<std::shared_ptr<nurlo::Plan>> plans,
    float realThreshold, float calibrationCoeff, nurlo::runtime::LaunchOptions launchOptions,
    nurlo::DeviceClass deviceClass, tolm::Ref<tolm::IWarper> warper) {
    // The enum has a fixed underlying type, so it can hold values without an enumerator; those
    // match no case and reach the null return.
    switch (strategy) {
        case LivenessOneShotRGBEstimator::Strategy::Backend:
            return std::make_unique<OneShotBackend>(std::move(plans), realThreshold,
                                                    calibrationCoeff, launchOptions, deviceClass,
                                                    std::move(warper));
        case LivenessOneShotRGBEstimator::Strategy::Mobile:
            return std::make_unique<OneShotMobile>(std::move(plans), realThreshold,
                                                   calibrationCoeff, launchOptions, deviceClass,
                                                   std::move(warper));
    }
    return nullptr;
}

}  // namespace tolm_internal
