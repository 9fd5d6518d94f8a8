#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <nurlo/Tensor.h>
#include <orix/Future.h>
#include <tolm/IHumanDetector.h>
#include <tolm/ISettingsProvider.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Detector/HumanDetectionBatch.h"
#include "Detector/HumanLandmarksDetector.h"
#include "Detector/NMS.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// How a clustering object builds one box from a cluster: "best" keeps the
// head, "mean" takes the score-weighted mean box.
enum class NMSType : uint32_t {
    Best = 0,
    Mean = 1,
};

// Read-only view of one output map of the detection network: `size` floats
// from `data`, `items` batch items of `itemStride` floats each, the last two
// dimensions `height` x `width`.
struct HumanMapView {
    const float* data = nullptr;
    uint64_t size = 0;
    uint64_t items = 0;
    uint64_t itemStride = 0;
    int64_t height = 0;
    int64_t width = 0;

    // A float tensor of rank 3 or more; any other tensor gives an empty view.
    static HumanMapView of(const nurlo::Tensor& tensor);
};

// The state of one detectAsync call, shared by every stage and task of the
// call; it goes with the last of them. The position tasks write only the
// detection list of their own image (one region per image), the batch tasks
// only their own output slot.
struct HumanDetectorContext {
    std::vector<CropDesc> cropDescs;                     // one per region, in batching order
    std::vector<std::pair<unsigned, unsigned>> batches;  // [first, last) into cropDescs
    std::vector<tolm::Image> images;
    ImageTransferResult transferResult;
    std::vector<tolm::Rect> rois;
    std::shared_ptr<const HumanLandmarksDetector> landmarksDetector;
    std::vector<Crop> crops;                          // one per batch
    std::vector<std::vector<nurlo::Tensor>> outputs;  // per batch the 10 maps
    uint32_t detectionPerImage = 0;
    tolm::HumanDetectionType type = tolm::HumanDetectionType::BoxOnly;
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU;
    int deviceId = -1;
    tolm::Ref<HumanDetectionBatch> batch;
};

// The state of one redetectAsync call, shared by every stage and decoding
// task of the call; it goes with the last of them. Decoding task (k, i, j)
// writes only humans[i][j]; the merge of image i only row i of `batch`.
struct HumanRedetectContext {
    tolm::Ref<HumanDetectionBatch> batch;        // the output
    tolm::IHumanDetectionBatchPtr inputBatch;    // the caller's boxes
    std::vector<tolm::Image> images;             // the caller's images, pixels shared
    ImageTransferResult transferResult;
    std::vector<CropDesc> cropDescs;             // one per box: image by image, in input order
    NMS<tolm::Human> redetectNMS;
    NMS<tolm::Human> mergeNMS;
    std::shared_ptr<const HumanLandmarksDetector> landmarksDetector;
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU;
    std::shared_ptr<nurlo::Plan> redetectPlan;
    float redetectScoreThreshold = 0.0f;
    float redetectNMSThreshold = 0.0f;
    float mergeIoUThreshold = 0.0f;
    nurlo::runtime::LaunchOptions launchOptions;
    Crop crop;                                   // every box's crop, one batch
    std::vector<nurlo::Tensor> outputs;          // the two levels of the run
    std::vector<std::vector<tolm::Detection>> inputDetections;
    std::vector<std::vector<uint32_t>> landmarkSlots;  // per image, the slots given keypoints
    std::vector<std::vector<tolm::Human>> humans;      // per image and box: the redetected body
    tolm::HumanDetectionType type = tolm::HumanDetectionType::BoxOnly;
    int deviceId = -1;
};

// The human detector: bodies in regions of images with the network
// "human_v4" (cut into 64-aligned canvases, downscaled to "imageSize",
// batched by target size, decoded from five score and five box maps,
// clustered, mapped back to image pixels), 17 keypoints per body on request,
// and redetection around known boxes with "human_redetect".
//
// Network contract of "human_redetect": input "data" (K, 3, T, T), one
// square crop per box of raw values 0..255; two outputs, level 0 (stride 8,
// anchor 32) then level 1 (stride 16, anchor 64), each (K, 6, H, W): the
// planes a, b (score logits), dx, dy (centre offsets in tenths of the
// anchor), dw, dh (size terms).
//
// Network contract of "human_v4": input "data" (B, 3, H, W) planar R, G, B of
// raw values 0..255; ten outputs: the score maps of levels 0 to 4, (B, 1,
// H / s, W / s) with s = 8, 16, 32, 64, 128, then the box maps (B, 4, H / s,
// W / s) of the same levels.
//
// Immutable after create: any number of threads may call it at once; every
// call keeps its state in its own context.
class HumanDetector final : public PublicObjectImpl<tolm::IHumanDetector> {
public:
    static constexpr uint32_t kOutputCount = 10;
    static constexpr int kMinResizedSide = 40;

    // Reads "HumanDetector::Settings" from `settings` and loads
    // `dataPath`/human_v4_<suffix>.plan and human_redetect_<suffix>.plan
    // (GPU_MOBILE uses the CPU plans, with a warning) and the keypoint
    // network. Codes, in the order checked: the device check's, ModelNotLoaded
    // for a plan, InvalidConfig for a setting, Internal for the keypoint
    // network. Every failure is logged and leaves nothing behind.
    static tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectorPtr> create(
        const char* dataPath, tolm::ISettingsProvider* settings, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectionBatchPtr> detect(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rois,
        uint32_t detectionPerImage, tolm::HumanDetectionType type) const override;
    tolm::ResultValue<tolm::TOLMError, tolm::Human> detectOne(
        const tolm::Image& image, const tolm::Rect& roi,
        tolm::HumanDetectionType type) const override;
    tolm::ResultValue<tolm::TOLMError, tolm::Human> redetectOne(
        const tolm::Image& image, const tolm::Detection& detection,
        tolm::HumanDetectionType type) const override;
    tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectionBatchPtr> redetect(
        tolm::Span<const tolm::Image> images, tolm::IHumanDetectionBatchPtr detections,
        tolm::HumanDetectionType type) const override;
    tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectionBatchPtr> redetect(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Span<const tolm::Detection>> detections,
        tolm::HumanDetectionType type) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rois,
        uint32_t detectionPerImage,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images, tolm::IHumanDetectionBatchPtr detections,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Span<const tolm::Detection>> detections,
        tolm::Span<tolm::Span<tolm::Result<tolm::TOLMError>>> errors) const override;

    // The pipeline behind detect, for validated inputs: transfer -> one crop
    // per batch of at most 16 regions of one target size -> one runtime host
    // task per batch running the network, then one task per region decoding,
    // clustering, mapping back and keeping detectionPerImage bodies -> the
    // keypoint pass. The future holds Ok and the batch, or the first failure.
    orix::future<tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectionBatchPtr>> detectAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rois,
        uint32_t detectionPerImage, tolm::HumanDetectionType type) const;

    // The resize rule: when max(w, h) exceeds imageSize (compared unsigned)
    // and resizing is on, s = imageSize / max(w, h) and the size becomes
    // (roundf(w * s), roundf(h * s)) truncated; otherwise unchanged, s = 1.
    void calculateSizeForResize(const tolm::Vector2<int>& size, tolm::Vector2<int>& outSize,
                                float& outScale) const;
    // The crop request of region `roi` of image `imageIndex`: the region on a
    // zero canvas raised to multiples of 64 at (0, 0), resized by the resize
    // rule (its scale kept), bilinear, channel-first.
    CropDesc makeCropDesc(const tolm::Rect& roi, uint32_t imageIndex) const;

    // Appends the candidates of batch item `item` from one batch's maps (the
    // score maps of L = outputs.size() / 2 levels, then their box maps).
    // Level l: stride s = 2^(l+3), anchor A = 3 * 2^(l+4); for each row y,
    // then column x, a cell whose score v is at least `scoreThreshold` (NaN is
    // not) gives, with the box values t0..t3 of the cell and the cell centre
    // (cx, cy) = ((x + 0.5) s, (y + 0.5) s):
    //   (cx - e^t0 A, cy - e^t1 A) to (cx + e^t2 A, cy + e^t3 A), score v,
    // in single precision; a box whose rectangle is not finite is dropped.
    // Throws std::runtime_error (logged) when a score map does not hold H x W
    // values for the item or its box map 4 x H x W with the same H, W: no
    // map is read then. Returns Ok.
    static tolm::Result<tolm::TOLMError> postprocessingDetect(
        const std::vector<HumanMapView>& outputs, float scoreThreshold,
        std::vector<tolm::Human>& humans, uint32_t item);

    // R(v): the nearest integer, halves going up, negative values too.
    static float roundHalfUp(float v);

    // ---- Redetection --------------------------------------------------------

    static constexpr uint32_t kRedetectOutputCount = 2;
    static constexpr uint64_t kRedetectPlanes = 6;

    // Redetection for validated inputs: the crops of every box (the first
    // that cannot be cut ends the call with InvalidDetection and the new,
    // empty batch), transfer, one crop batch, one push, one host task per box
    // decoding its candidate, per image the merge once its boxes are done,
    // the keypoint pass. Validates the batch form again first.
    orix::future<tolm::ResultValue<tolm::TOLMError, tolm::IHumanDetectionBatchPtr>> redetectAsync(
        tolm::Span<const tolm::Image> images, tolm::IHumanDetectionBatchPtr detections,
        tolm::HumanDetectionType type) const;

    // The square crop around `box` of image `imageIndex`, in single precision
    // with k = redetectExpandCoeff and T = redetectTensorSize:
    //   g = max(w, h) k; L, U, R, B = floorf of x - g, y - g, x + w - 1 + g,
    //   y + h - 1 + g; the source (max(0, L), max(0, U)) to (min(R, W),
    //   min(B, H)) of the image, centred on an m x m canvas (m its longer
    //   side), resized to T x T bilinear, planar, scale T / m.
    // A source below one pixel wide or high is InvalidDetection (logged with
    // the box's size); so is a box whose grown edges are not finite or leave
    // the int range (k is infinite for a target size of 0).
    tolm::ResultValue<tolm::TOLMError, CropDesc> makeCropDescForRedetect(
        const tolm::Image& image, const tolm::BaseRect<float>& box, int imageIndex) const;

    // Appends the candidates of batch item `index` of the two levels to
    // `humans`: per level, row, then column, a cell scoring
    //   1 / ((1 + e^-a)(1 + e^-b)) >= max(0.05, threshold)   (NaN is not)
    // gives the box of centre (dx 0.1 A + (q + 0.5) s, dy 0.1 A + (r + 0.5) s)
    // and size (e^(0.2 dw) A, e^(0.2 dh) A) in crop pixels; a box that is not
    // finite is dropped. Throws std::runtime_error (logged) when there are
    // not exactly two outputs, or one does not hold 6 x H x W values for the
    // item: nothing is read then. Returns Ok.
    static tolm::Result<tolm::TOLMError> postprocessingRedetect(
        const std::vector<HumanMapView>& outputs, std::vector<tolm::Human>& humans,
        float threshold, uint32_t index);
    // The same check for the whole call: two outputs of `boxes` items each.
    static void checkRedetectOutputs(const std::vector<HumanMapView>& outputs, uint64_t boxes);

    // The kept candidate whose centre lies nearest (c, c), by a strictly
    // smaller squared distance from the largest float: ties keep the
    // earlier, NaN never wins, 0 when none is nearer.
    static uint32_t nearestToCentre(const std::vector<tolm::Human>& kept, float c);
    // A rectangle in crop pixels back in image pixels, each value rounded
    // half up: the canvas's resized padding ((tw - floor(sw s)) / 2, ...)
    // taken off, divided by the scale s, plus the source's corner.
    static tolm::FloatRect mapBackRedetect(const tolm::FloatRect& rect, const CropDesc& crop);
    // The merge of one image: `humans` (one per box) clustered by `nms` with
    // `threshold`; the slot of each cluster's head gets its rectangle, the
    // integer fields (int)(x + w) and (int)(y + h) and its score; every
    // other slot, and that of a head whose right or bottom edge leaves the
    // int range, is left as it is.
    static void mergeRedetected(const NMS<tolm::Human>& nms, float threshold,
                                const std::vector<tolm::Human>& humans,
                                std::vector<tolm::Detection>& slots);

    // Read back for tests and tools.
    nurlo::DeviceClass deviceClass() const { return deviceClass_; }
    bool doResize() const { return doResize_; }
    uint32_t imageSize() const { return imageSize_; }
    float scoreThreshold() const { return scoreThreshold_; }
    float nmsThreshold() const { return nmsThreshold_; }
    NMSType detectNMSType() const { return detectNMSType_; }
    NMSType redetectNMSType() const { return redetectNMSType_; }
    float redetectScoreThreshold() const { return redetectScoreThreshold_; }
    float redetectNMSThreshold() const { return redetectNMSThreshold_; }
    int32_t redetectTensorSize() const { return redetectTensorSize_; }
    float redetectExpandCoeff() const { return redetectExpandCoeff_; }
    const NMS<tolm::Human>& detectNMS() const { return detectNMS_; }
    const NMS<tolm::Human>& redetectNMS() const { return redetectNMS_; }
    const NMS<tolm::Human>& mergeNMS() const { return mergeNMS_; }

private:
    HumanDetector() = default;

    // The task of batch `b`: runs the network on its crop, keeps the ten
    // maps and starts one task per position; completes when they have.
    orix::future<void> runBatch(const std::shared_ptr<HumanDetectorContext>& context,
                                size_t b) const;
    // The work of one position: batch item `position` of batch `b`.
    void detectPosition(HumanDetectorContext& context, size_t b, uint32_t position) const;
    // Decoding task (k, i, j): batch item k, box j of image i.
    static void redetectBox(HumanRedetectContext& context, uint32_t k, uint32_t i, uint32_t j);

    std::shared_ptr<nurlo::Plan> detectPlan_;
    std::shared_ptr<nurlo::Plan> redetectPlan_;
    nurlo::runtime::LaunchOptions launchOptions_;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::CPU;
    bool doResize_ = true;
    uint32_t sizeAlignment_ = 64;
    uint32_t imageSize_ = 640;
    uint32_t maxBatchSize_ = 16;
    int32_t redetectTensorSize_ = 110;
    float redetectExpandCoeff_ = 0.0f;
    NMSType detectNMSType_ = NMSType::Mean;
    float scoreThreshold_ = 0.45f;
    float nmsThreshold_ = 0.5f;
    NMSType redetectNMSType_ = NMSType::Best;
    float redetectScoreThreshold_ = 0.1f;
    float redetectNMSThreshold_ = 0.4f;
    float mergeIoUThreshold_ = 0.5f;
    NMS<tolm::Human> detectNMS_;
    NMS<tolm::Human> redetectNMS_;
    NMS<tolm::Human> mergeNMS_;
    std::shared_ptr<const HumanLandmarksDetector> landmarksDetector_;
};

}  // namespace tolm_internal
