#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <nurlo/Tensor.h>
#include <orix/Future.h>
#include <tolm/HumanLandmarks.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/Image.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Crop/CropDesc.h"

namespace tolm_internal {

// How heat-map positions of one box map back to its image. Made with the
// box's crop description.
struct HumanLmRoiInfo {
    int32_t x = 0;         // first image column the crop takes (0 when the box starts left of it)
    int32_t y = 0;         // first image row the crop takes (0 when the box starts above it)
    int32_t w = 0;         // width of the enlarged box, truncated
    int32_t h = 0;         // height of the enlarged box, truncated
    float scaleW = 0.0f;   // canvas width / 128
    float scaleH = 0.0f;   // canvas height / 192
    float borderX = 0.0f;  // how far the enlarged box reaches left of column 0 (else 0)
    float borderY = 0.0f;  // how far the enlarged box reaches above row 0 (else 0)
};

// The 17-keypoint network "human_keypoints_v2" over human body boxes.
//
// Network contract: one float input "data" of (M, 3, 192, 128), planar R, G,
// B normalised per channel as value / std - mean / std with mean (123.675,
// 116.28, 103.53) and std (58.395, 57.12, 57.375); output 0 holds per batch
// item 17 heat maps of 48 rows x 32 columns, row-major, heat map k of item i
// starting at i * stride(0) + k * 1536.
//
// Made by create and owned by the caller. Never changes afterwards, so any
// number of threads may call it at once; each call keeps its state in its
// own context, which lives until the call's last task has run.
class HumanLandmarksDetector {
public:
    static constexpr uint32_t kKeypoints = 17;
    static constexpr int32_t kHeatMapRows = 48;
    static constexpr int32_t kHeatMapColumns = 32;
    static constexpr int32_t kHeatMapSize = kHeatMapRows * kHeatMapColumns;
    static constexpr int32_t kCropWidth = 128;
    static constexpr int32_t kCropHeight = 192;

    using Keypoints = std::vector<tolm::HumanLandmarks17>;
    using KeypointsResult = tolm::ResultValue<tolm::TOLMError, Keypoints>;

    // Loads `dataPath`/human_keypoints_v2_<deviceSuffix>.plan for
    // `deviceClass` as given (no device check, no substitution) and reads
    // "landmarks17Threshold" of "HumanDetector::Settings" (default 0.2, no
    // range; a null provider gives the default). Null when the plan cannot be
    // opened or loaded, logged as "[HumanLandmarksDetector]  Failed to open
    // plan from <path>".
    static std::unique_ptr<HumanLandmarksDetector> create(
        const char* dataPath, const tolm::ISettingsProvider* settings,
        nurlo::DeviceClass deviceClass, const nurlo::runtime::LaunchOptions& launchOptions,
        const char* deviceSuffix);

    // The crop of `box` (a rectangle of `image`, whose width and height alone
    // are read; `index` is its place in the call's image span). In single
    // precision, trunc toward zero:
    //   made 2:3: with g = (h / 3) * 2, a box wider than g keeps its width and
    //     gets the height (w * 0.5) * 3, centred on y; otherwise it keeps its
    //     height and gets the width g, centred on x;
    //   grown by 10 % about its centre;
    //   the part left of and above the image becomes the borders; the source
    //     rectangle takes trunc(w) columns and trunc(h) rows from its clipped
    //     corner, clipped to the image, (0, 0, 0, 0) when less than a pixel is
    //     left or a value does not fit an int;
    //   canvas = border + clipped size + the part past the right (bottom)
    //     edge, resized to 128 x 192 linearly, channel-first.
    // At the left or top border the canvas is therefore wider (taller) than
    // the grown box by the border. Reads no member; logs two debug lines.
    static std::pair<CropDesc, HumanLmRoiInfo> makeCropDescAndRoiInfo(const tolm::Image& image,
                                                                      const tolm::Rect& box,
                                                                      uint32_t index);
    // False when a box keeps no image pixel: its source rectangle is empty,
    // it gets no crop and its keypoints stay all zero.
    static bool hasCrop(const CropDesc& cropDesc) noexcept {
        return cropDesc.sourceRect.width > 0 && cropDesc.sourceRect.height > 0;
    }

    // Runs the network once over `crops` (batch row i = box i) and decodes
    // one keypoint set per ROI, each in its own runtime host task. The future
    // holds Ok and one set per ROI in ROI order, or the failure: the push's,
    // "Failed to push async function" for a task the runtime refused, or a
    // std::runtime_error when output 0 does not hold 17 x 48 x 32 floats for
    // every ROI (logged; nothing is read then). Only the tensor is read on
    // this thread; the caller keeps the memory under it alive until the
    // future completes.
    orix::future<KeypointsResult> detectLandmarksAsync(
        const nurlo::Tensor& crops, const std::vector<HumanLmRoiInfo>& rois) const;

    // The keypoints of one box from its 17 heat maps (17 x 1536 floats from
    // `heatMaps`). Per map: the first strictly greatest value (a NaN never
    // is) at column c, row r gives the score; inside the map's border
    // (1 <= c <= 30, 1 <= r <= 46) the position moves a quarter cell towards
    // the greater neighbour on each axis (+0.25 when the neighbours are
    // equal), on the border it stays. Then
    //   x = roi.x + ((c + dx) * 4) * scaleW - borderX, y likewise,
    // with values below 0 and NaN taken as 0, and visible = score > threshold.
    static tolm::HumanLandmarks17 decodeHeatMaps(const float* heatMaps, const HumanLmRoiInfo& roi,
                                                 float threshold);

    float landmarks17Threshold() const noexcept { return landmarks17Threshold_; }
    nurlo::DeviceClass deviceClass() const noexcept { return deviceClass_; }

private:
    HumanLandmarksDetector() = default;

    std::shared_ptr<nurlo::Plan> plan_;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::CPU;
    nurlo::runtime::LaunchOptions launchOptions_;
    float landmarks17Threshold_ = 0.2f;
    bool decodeInHostTasks_ = true;
};

}  // namespace tolm_internal
