/*
 * Fills the 17-point keypoint lists of a detection batch for the listed boxes. Each box is clipped
 * to an integer rectangle and turned into a crop description with its mapping data; one cropper
 * call and one network call then serve them all, and the last step copies each set to its box. A
 * shared context, captured by both continuations, carries the data between the steps. Its crop
 * descriptions, mapping data and slots are parallel lists: entry c of each belongs to crop c.
 */
#include "Detector/HumanKeypointPass.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Crop/Cropper.h"

namespace tolm_internal {

namespace {

// ImageNet statistics on the 0..255 scale, in R, G, B order.
const MeanStd kKeypointMeanStd = {{123.675f, 116.28f, 103.53f}, {58.395f, 57.12f, 57.375f}};

// The state of one pass, alive until its last step: the images and
// descriptions the cropper reads, and the crop the network reads.
struct KeypointPassContext {
    std::shared_ptr<const HumanLandmarksDetector> detector;
    tolm::Ref<HumanDetectionBatch> batch;
    std::vector<tolm::Image> images;
    std::vector<CropDesc> cropDescs;
    std::vector<HumanLmRoiInfo> roiInfos;
    std::vector<std::pair<uint32_t, uint32_t>> cropSlots;  // image and slot of each crop
    Crop crop;
};

// The upper bound is exclusive because 2^31 is a float while 2^31 - 1 is not. NaN fails both
// comparisons.
bool inIntRange(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

}  // namespace

tolm::Rect keypointBoxOf(const tolm::Detection& detection) {
    const tolm::FloatRect& r = detection.rect;
    const float left = std::max(r.x, 0.0f);
    const float top = std::max(r.y, 0.0f);
    // The right edge comes from the unclipped x: x = -10 with width 50 in a wide image gives left
    // 0 and width 40, not 50.
    const float width = std::min(r.x + r.width, static_cast<float>(detection.imageWidth)) - left;
    const float height = std::min(r.y + r.height, static_cast<float>(detection.imageHeight)) - top;
    // The comparisons fail for NaN too.
    if (!(width > 0.0f && height > 0.0f) || !inIntRange(left) || !inIntRange(top) ||
        !inIntRange(width) || !inIntRange(height))
        return tolm::Rect();
    return tolm::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(width),
                      static_cast<int>(height));
}

orix::future<void> addHumanKeypointsAsync(std::shared_ptr<const HumanLandmarksDetector> detector,
                                          std::vector<tolm::Image> images,
                                          const std::vector<HumanKeypointBox>& boxes,
                                          tolm::Ref<HumanDetectionBatch> batch) {
    return orix::make_future_with([&]() -> orix::future<void> {
        if (!batch->hasLandmarks17()) return orix::make_future();
        // The sizing must come before the early return below, and the last step needs it, since it
        // writes through at(slot).
        for (uint32_t i = 0; i < batch->getSize(); ++i)
            batch->landmarks17(i).assign(batch->detections(i).size(), tolm::HumanLandmarks17());

        auto context = std::make_shared<KeypointPassContext>();
        // From here on only the context holds the batch and the images; the moved-from parameters
        // must not be read.
        context->detector = std::move(detector);
        context->batch = std::move(batch);
        context->images = std::move(images);
        for (const HumanKeypointBox& box : boxes) {
            const auto [cropDesc, roiInfo] = HumanLandmarksDetector::makeCropDescAndRoiInfo(
                context->images.at(box.imageIndex), keypointBoxOf(box.detection), box.imageIndex);
            // The cropper refuses an empty source or canvas, which would fail
            // every box of the call.
            if (!HumanLandmarksDetector::hasCrop(cropDesc)) continue;
            context->cropDescs.push_back(cropDesc);
            context->roiInfos.push_back(roiInfo);
            context->cropSlots.emplace_back(box.imageIndex, box.slot);
        }
        if (context->cropDescs.empty()) return orix::make_future();

        return Cropper::get(nurlo::DeviceClass::CPU)
            .padCropResizeAsync(context->images, context->cropDescs, kKeypointMeanStd, nullptr, -1)
            .then([context](Crop&& crop) {
                // The network reads this tensor's memory while it runs, so the crop must stay in
                // the context until the keypoints arrive.
                context->crop = std::move(crop);
                return context->detector->detectLandmarksAsync(context->crop.tensor,
                                                               context->roiInfos);
            })
            .then([context](HumanLandmarksDetector::KeypointsResult&& keypoints) {
                // Sets are counted per crop, not per box: if the second of three boxes was
                // skipped, set 1 belongs to the third box.
                for (size_t c = 0; c < context->cropSlots.size(); ++c) {
                    const auto& [image, slot] = context->cropSlots[c];
                    context->batch->landmarks17(image).at(slot) = keypoints.value.at(c);
                }
            });
    });
}

}  // namespace tolm_internal
