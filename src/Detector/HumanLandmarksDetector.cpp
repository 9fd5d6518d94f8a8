/*
 * Finds 17 body keypoints per box with a heat-map network. A box is first widened to the network's
 * 2:3 shape and described as a crop, together with the numbers that lead back to the image; the
 * caller makes the crops and passes both to the asynchronous call. That call pushes the network
 * once, checks the output's size and decodes each box separately into its own slot. The crop
 * geometry and the decode are inverse halves of one mapping, so a change in one needs the matching
 * change in the other.
 */
#include "Detector/HumanLandmarksDetector.h"

#include <nurlo/Async.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Crop/JoinAll.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

// The state of one detectLandmarksAsync call, shared by its continuation and
// its decoding tasks.
struct LandmarksDetectorContext {
    // Held here because the decoding tasks read its buffer after the continuation that received it
    // has returned.
    nurlo::Tensor output;
    std::vector<HumanLmRoiInfo> rois;
    HumanLandmarksDetector::Keypoints results;
    float threshold = 0.0f;
    bool decodeInHostTasks = true;

    // Each decode writes only its own result slot.
    void decode(size_t roi) {
        // The stride is added to a float pointer, so it counts floats, and a row may be longer
        // than the 17 maps it starts with.
        const float* maps = static_cast<const float*>(output.buf(0)) + roi * output.stride(0);
        results[roi] = HumanLandmarksDetector::decodeHeatMaps(maps, rois[roi], threshold);
    }
};

namespace {

constexpr const char* kTag = "HumanLandmarksDetector";
constexpr const char* kBindName = "data";
constexpr const char* kSection = "HumanDetector::Settings";
constexpr float kDefaultThreshold = 0.2f;

// The plan at `path` for `deviceClass`, or null (logged).
std::shared_ptr<nurlo::Plan> loadKeypointPlan(const std::string& path,
                                              nurlo::DeviceClass deviceClass) {
    LoadedNetwork loaded = loadNetworkFile(path, deviceClass);
    // One message for both failing steps.
    if (loaded.failure != LoadedNetwork::Failure::None) {
        tolm::log::error("[HumanLandmarksDetector]  Failed to open plan from %s", path.c_str());
        return nullptr;
    }
    tolm::log::debug("[HumanLandmarksDetector] model loaded: %s", path.c_str());
    return std::move(loaded.plan);
}

// trunc(v) when it fits an int32; false for NaN, infinities and values
// outside, whose conversion would be undefined.
bool truncToInt(float v, int32_t& out) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return false;
    // Written only on success, so a caller's zero stays in place when the value does not fit.
    // Values between -1 and 0 become 0.
    out = static_cast<int32_t>(v);
    return true;
}

bool fitsInt(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Output 0 when it holds 17 x 48 x 32 floats for each of `rois` batch rows;
// otherwise throws, so that the decode never reads past it.
nurlo::Tensor heatMapsOf(const nurlo::runtime::Result& result, size_t rois) {
    // 17 maps of 1536 values make 26112 floats per box.
    constexpr uint64_t kPerRoi =
        uint64_t{HumanLandmarksDetector::kKeypoints} * HumanLandmarksDetector::kHeatMapSize;
    if (result.getNumOutputs() > 0) {
        const nurlo::Tensor& output = result.getOutput(0);
        // Rows beyond the number of boxes are accepted and ignored. The sign test comes before the
        // cast, which would turn a negative count into a huge one.
        const int32_t rows = output.shape()[0];
        if (output.buf(0) && output.dataType() == nurlo::DataType::Float32 &&
            output.shape().rank() > 1 && rows >= 0 && static_cast<uint64_t>(rows) >= rois &&
            output.stride(0) >= kPerRoi)
            return output;
    }
    char message[192];
    // The text is cut at 191 characters if the shape is long. The temporary string behind c_str()
    // lives until the call ends.
    std::snprintf(
        message, sizeof(message),
        "[HumanLandmarksDetector] Inference output mismatch! Got %s but should be %u "
        "rows of %d heat maps %dx%d!",
        result.getNumOutputs() == 0 ? "no output" : shapeToStr(result.getOutput(0).shape()).c_str(),
        static_cast<unsigned>(rois), HumanLandmarksDetector::kKeypoints,
        HumanLandmarksDetector::kHeatMapRows, HumanLandmarksDetector::kHeatMapColumns);
    tolm::log::error("%s", message);
    throw std::runtime_error(message);
}

}  // namespace

std::unique_ptr<HumanLandmarksDetector> HumanLandmarksDetector::create(
    const char* dataPath, const tolm::ISettingsProvider* settings, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, const char* deviceSuffix) {
    // Null parts count as empty text. The folder "data" with the suffix "cpu" gives
    // data/human_keypoints_v2_cpu.plan.
    const std::string path = std::string(dataPath ? dataPath : "") + "/human_keypoints_v2_" +
                             (deviceSuffix ? deviceSuffix : "") + ".plan";
    std::shared_ptr<nurlo::Plan> plan = loadKeypointPlan(path, deviceClass);
    if (!plan) return nullptr;

    // The constructor is private, so std::make_unique cannot be used here. All members are set
    // before the object is handed out.
    std::unique_ptr<HumanLandmarksDetector> detector(new HumanLandmarksDetector());
    detector->landmarks17Threshold_ =
        settings ? settings->getValue(kSection, "landmarks17Threshold").asFloat(kDefaultThreshold)
                 : kDefaultThreshold;
    detector->plan_ = std::move(plan);
    detector->deviceClass_ = deviceClass;
    detector->launchOptions_ = launchOptions;
    detector->decodeInHostTasks_ = true;
    dumpLaunchOptions(kTag, deviceClass, launchOptions);
    return detector;
}

std::pair<CropDesc, HumanLmRoiInfo> HumanLandmarksDetector::makeCropDescAndRoiInfo(
    const tolm::Image& image, const tolm::Rect& box, uint32_t index) {
    const float w = static_cast<float>(box.width);
    const float h = static_cast<float>(box.height);
    float x = static_cast<float>(box.x);
    float y = static_cast<float>(box.y);
    float newW, newH;
    // Example used below: a box at (10, 20) of 100 x 100 in a 200 x 150 image. g is about 66.7, so
    // the width stays 100, the height becomes 150 and y moves from 20 to -5.
    const float g = (h / 3.0f) * 2.0f;
    if (w > g) {
        newW = w;
        newH = (w * 0.5f) * 3.0f;
        y = y - (newH - h) * 0.5f;
    } else {
        newW = g;
        newH = h;
        x = x + (g - w) * -0.5f;
    }
    // The shifts need the sizes before growth, so they must precede the two multiplications. In
    // the example x = 5, y = -12.5 and the size becomes 110 x 165.
    x = x - (newW * 0.1f) * 0.5f;
    y = y - (newH * 0.1f) * 0.5f;
    newW = newW * 1.1f;
    newH = newH * 1.1f;
    // Adding the border to a negative start gives 0, the first pixel that exists. In the example
    // borderY = 12.5, ry = 0 and offsetY = 12.
    const float borderX = x < 0.0f ? -x : 0.0f;
    const float borderY = y < 0.0f ? -y : 0.0f;

    int32_t rx = 0, ry = 0, wInt = 0, hInt = 0, offsetX = 0, offsetY = 0;
    int32_t rightBorder = 0, bottomBorder = 0;
    // The chain stops at the first value that does not fit; the remaining ones keep 0 and the
    // whole box is dropped further down.
    bool fits = truncToInt(x + borderX, rx) && truncToInt(y + borderY, ry) &&
                truncToInt(newW, wInt) && truncToInt(newH, hInt) && truncToInt(borderX, offsetX) &&
                truncToInt(borderY, offsetY);
    const float imageW = static_cast<float>(image.getWidth());
    const float imageH = static_cast<float>(image.getHeight());
    // Only the part past the edge counts: the example ends at row 152.5 of 150, so bottomBorder =
    // 2, while the right side ends at 115 of 200 and adds nothing.
    if (fits && x + newW > imageW) fits = truncToInt(x + newW - imageW, rightBorder);
    if (fits && y + newH > imageH) fits = truncToInt(y + newH - imageH, bottomBorder);

    // 64-bit sums: a large box near the int range must not wrap.
    int64_t cw = std::min<int64_t>(int64_t{rx} + wInt, image.getWidth()) - rx;
    // Negative when the box starts below the image, which the area test then catches. The example
    // keeps 110 columns and 150 rows.
    int64_t ch = std::min<int64_t>(int64_t{ry} + hInt, image.getHeight()) - ry;
    const bool hasArea = cw >= 1 && ch >= 1;
    if (!hasArea) cw = ch = 0;
    // The canvas is summed from the truncated parts, so it can differ from the grown box: 110 x
    // 164 in the example, where the box was 110 x 165.
    const int64_t canvasW = int64_t{offsetX} + cw + rightBorder;
    const int64_t canvasH = int64_t{offsetY} + ch + bottomBorder;
    fits = fits && fitsInt(canvasW) && fitsInt(canvasH);

    std::pair<CropDesc, HumanLmRoiInfo> crop;
    CropDesc& desc = crop.first;
    HumanLmRoiInfo& roi = crop.second;
    // A box whose values leave the int range keeps no pixel: all zero.
    if (fits) {
        if (hasArea)
            desc.sourceRect = tolm::Rect(rx, ry, static_cast<int>(cw), static_cast<int>(ch));
        // Offsets and canvas may be non-zero even when no pixel is left, so callers must test
        // hasCrop, which looks at the source rectangle, and not the canvas.
        desc.canvasOffset = {offsetX, offsetY};
        desc.canvasSize = {static_cast<int>(canvasW), static_cast<int>(canvasH)};
        roi.x = rx;
        roi.y = ry;
        roi.w = wInt;
        roi.h = hInt;
        // 0.0078125 is exactly 1 / 128. The example gives scaleW = 0.859 and scaleH = 0.854 image
        // pixels per crop pixel.
        roi.scaleW = static_cast<float>(canvasW) * 0.0078125f;
        roi.scaleH = static_cast<float>(canvasH) / 192.0f;
        // The untruncated border is kept, because the decode subtracts it to undo the shift to the
        // clipped corner.
        roi.borderX = borderX;
        roi.borderY = borderY;
    }
    desc.targetSize = {kCropWidth, kCropHeight};
    desc.imageIndex = index;
    desc.scale = 1.0f;
    desc.interpolation = 1;
    desc.nhwc = false;

    tolm::log::debug(
        "[makeCropDescAndRoiInfo] cropDesc: roi x = %d y = %d w = %d h = %d\ndest.x = %d dest.y = "
        "%d destsize x = %d y = %d index = %d",
        desc.sourceRect.x, desc.sourceRect.y, desc.sourceRect.width, desc.sourceRect.height,
        desc.canvasOffset.x, desc.canvasOffset.y, desc.canvasSize.x, desc.canvasSize.y,
        static_cast<int>(index));
    tolm::log::debug(
        "[makeCropDescAndRoiInfo] roiinfo: Roi x = %d y = %d w = %d h = %d\nscaleW = %f scaleH = "
        "%f borderX = %f borderY = %f",
        roi.x, roi.y, roi.w, roi.h, static_cast<double>(roi.scaleW),
        static_cast<double>(roi.scaleH), static_cast<double>(roi.borderX),
        static_cast<double>(roi.borderY));
    return crop;
}

tolm::HumanLandmarks17 HumanLandmarksDetector::decodeHeatMaps(const float* heatMaps,
                                                              const HumanLmRoiInfo& roi,
                                                              float threshold) {
    tolm::HumanLandmarks17 keypoints;
    for (uint32_t k = 0; k < kKeypoints; ++k) {
        const float* map = heatMaps + k * kHeatMapSize;
        // Starting at minus infinity lets maps with only negative values find their peak. A map of
        // NaN alone keeps position 0 and this score, and so is not visible.
        float score = -std::numeric_limits<float>::infinity();
        int32_t position = 0;
        for (int32_t p = 0; p < kHeatMapSize; ++p) {
            if (map[p] > score) {
                score = map[p];
                position = p;
            }
        }
        // Maps are row-major: position 500 is column 20, row 15.
        const int32_t col = position % kHeatMapColumns;
        const int32_t row = position / kHeatMapColumns;
        float dx = 0.0f, dy = 0.0f;
        // Cells on the rim lack a neighbour on some side; from column 31, position + 1 would
        // already be the next row, and from the last row the cell below lies outside the map.
        if (col >= 1 && col <= kHeatMapColumns - 2 && row >= 1 && row <= kHeatMapRows - 2) {
            dx = map[position + 1] < map[position - 1] ? -0.25f : 0.25f;
            dy = map[position + kHeatMapColumns] < map[position - kHeatMapColumns] ? -0.25f : 0.25f;
        }
        // The factor 4 is crop pixels per cell, 128 / 32 and 192 / 48. With the box example,
        // column 20 and row 15 moved by +0.25 each give x = 5 + 81 * 0.859 - 0 = 74.6 and y = 0 +
        // 61 * 0.854 - 12.5 = 39.6.
        float x = static_cast<float>(roi.x) + ((static_cast<float>(col) + dx) * 4.0f) * roi.scaleW -
                  roi.borderX;
        float y = static_cast<float>(roi.y) + ((static_cast<float>(row) + dy) * 4.0f) * roi.scaleH -
                  roi.borderY;
        // The negated test also catches NaN. There is no upper limit, so a point may lie past the
        // right or bottom edge.
        if (!(x >= 0.0f)) x = 0.0f;
        if (!(y >= 0.0f)) y = 0.0f;
        tolm::HumanLandmark& keypoint = keypoints.landmarks[k];
        keypoint.score = score;
        keypoint.point = {x, y};
        keypoint.visible = score > threshold;
    }
    return keypoints;
}

orix::future<HumanLandmarksDetector::KeypointsResult> HumanLandmarksDetector::detectLandmarksAsync(
    const nurlo::Tensor& crops, const std::vector<HumanLmRoiInfo>& rois) const {
    auto context = std::make_shared<LandmarksDetectorContext>();
    // Copied, since the caller's list may be gone when the continuation runs.
    context->rois = rois;
    context->threshold = landmarks17Threshold_;
    context->decodeInHostTasks = decodeInHostTasks_;

    return nurlo::runtime::push(plan_, nurlo::BindContext{{kBindName, crops}}, launchOptions_,
                                nurlo::runtime::ProgramLinkOptions())
        .then([context](nurlo::runtime::Result&& result) {
            context->output = heatMapsOf(result, context->rois.size());
            // Sized before the first task starts: a later resize could move the slots while tasks
            // write to them.
            context->results.resize(context->rois.size());
            std::vector<orix::future<void>> decodes;
            decodes.reserve(context->rois.size());
            for (size_t i = 0; i < context->rois.size(); ++i) {
                if (context->decodeInHostTasks) {
                    decodes.push_back(nurlo::runtime::pushF([context, i] { context->decode(i); }));
                } else {
                    decodes.push_back(orix::make_future_with([&context, i] {
                        context->decode(i);
                        return orix::make_future();
                    }));
                }
            }
            return joinAll(decodes, context)
                .then([](std::shared_ptr<LandmarksDetectorContext>&& done) {
                    // Moving the results out is correct only once every decode has finished, which
                    // is why this waits behind joinAll.
                    return KeypointsResult(tolm::TOLMError::Ok, std::move(done->results));
                });
        });
}

}  // namespace tolm_internal
