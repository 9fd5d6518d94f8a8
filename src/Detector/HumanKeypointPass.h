#pragma once

#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/Types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Detector/HumanDetectionBatch.h"
#include "Detector/HumanLandmarksDetector.h"

namespace tolm_internal {

// One body that is to get keypoints: its detection, the index of its image
// in the call and its slot in that image's detection list.
struct HumanKeypointBox {
    tolm::Detection detection;
    uint32_t imageIndex = 0;
    uint32_t slot = 0;
};

// The box of a detection for its keypoint crop: the rectangle clipped to the
// image size recorded in the detection (left and top at least 0, right and
// bottom at most the recorded width and height), truncated to integers;
// (0, 0, 0, 0) when nothing is left, or when a value is not finite or does
// not fit an int.
tolm::Rect keypointBoxOf(const tolm::Detection& detection);

// The keypoint pass of detection and redetection, over a batch made with
// keypoints: sizes every keypoint list of `batch` to its detection list (all
// zero), then for the listed boxes: keypointBoxOf -> the keypoint detector's
// crop descriptions -> one crop from `images` on the CPU cropper with the
// network's mean and deviation, device id -1 -> one detectLandmarksAsync ->
// each set into its box's slot. A box that gets no crop keeps all-zero
// keypoints (score 0, point (0, 0), not visible); without any crop nothing
// runs. The future completes once the keypoints are in the batch, or holds
// the first failure. Box indices must lie inside `images` and the batch.
orix::future<void> addHumanKeypointsAsync(std::shared_ptr<const HumanLandmarksDetector> detector,
                                          std::vector<tolm::Image> images,
                                          const std::vector<HumanKeypointBox>& boxes,
                                          tolm::Ref<HumanDetectionBatch> batch);

}  // namespace tolm_internal
