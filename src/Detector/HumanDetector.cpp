/*
 * Finds human bodies in images with one network and finds known boxes again with a second one.
 * Detection crops one region per image, groups the crops into batches, runs the network, decodes
 * its maps into candidate boxes, thins them by NMS and maps them back to image pixels. Redetection
 * cuts one square crop per input box, picks the body nearest the crop's centre and merges boxes
 * that ended up on the same body. Both end in an optional keypoint pass. The steps of a call share
 * one context object, whose lists are sized before parallel tasks start, so that each task writes
 * only its own slot.
 */
#include "Detector/HumanDetector.h"

#include <nurlo/Async.h>
#include <nurlo/BindContext.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "Crop/Batching.h"
#include "Crop/JoinAll.h"
#include "Detector/HumanKeypointPass.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {

using tolm::TOLMError;
using BatchResult = tolm::ResultValue<TOLMError, tolm::IHumanDetectionBatchPtr>;

namespace {

constexpr const char* kTag = "HumanDetector";
constexpr const char* kSection = "HumanDetector::Settings";
// Input name under which both networks receive their crop tensor.
constexpr const char* kBindName = "data";
// The one pixel format that the image checks of detection and redetection are given.
constexpr tolm::Format kAcceptedFormat = tolm::Format::R8G8B8;

// Loads `dataPath`/`name`_<suffix of the class>.plan, or logs why not and
// returns null.
std::shared_ptr<nurlo::Plan> loadDetectorPlan(const char* dataPath, const char* name,
                                              nurlo::DeviceClass deviceClass) {
    LoadedNetwork loaded = loadNetwork(dataPath, name, deviceClass);
    // A bad name and a file that does not open share one message; a plan that opens but does not
    // load has its own. The caller sees null in all three cases.
    switch (loaded.failure) {
        case LoadedNetwork::Failure::Name:
        case LoadedNetwork::Failure::Open:
            tolm::log::error("[HumanDetector] Failed to open plan from %s", loaded.path.c_str());
            return nullptr;
        case LoadedNetwork::Failure::Load:
            tolm::log::error("[HumanDetector] Failed to load plan from %s", loaded.path.c_str());
            return nullptr;
        case LoadedNetwork::Failure::None:
            break;
    }
    tolm::log::debug("[HumanDetector] model loaded: %s", loaded.path.c_str());
    return std::move(loaded.plan);
}

// "best" or "mean" exactly.
bool parseNMSType(const char* text, NMSType& type) {
    if (std::strcmp(text, "best") == 0) {
        type = NMSType::Best;
        return true;
    }
    if (std::strcmp(text, "mean") == 0) {
        type = NMSType::Mean;
        return true;
    }
    return false;
}

const char* nmsTypeName(NMSType type) { return type == NMSType::Best ? "Best" : "Mean"; }

// Installs exactly one aggregation, chosen by the type. The minimum count is handed on unchanged.
NMS<tolm::Human> makeNMS(NMSType type, uint32_t minCount) {
    NMS<tolm::Human> nms;
    if (type == NMSType::Best)
        nms.aggregations.push_back(FirstAggregation<tolm::Human>());
    else
        nms.aggregations.push_back(MeanAggregation<tolm::Human>());
    nms.minCount = minCount;
    return nms;
}

// NaN fails both comparisons, so a setting that is not a number is refused as well.
bool inUnitInterval(float v) { return v >= 0.0f && v <= 1.0f; }

// Raised to the next multiple of `alignment`; a multiple stays.
int alignUp(int value, uint32_t alignment) {
    // The sum is formed in 64 bits, so a value near the int limit does not overflow before the
    // division. With alignment 32, 33 gives (33 + 31) / 32 * 32 = 64, and 64 stays 64. The
    // alignment must not be zero.
    const int64_t a = alignment;
    return static_cast<int>((int64_t{value} + a - 1) / a * a);
}

// "(items x H x W, stride n)" of a view, for the mismatch message.
std::string describe(const HumanMapView& view) {
    return std::to_string(view.items) + "x" + std::to_string(view.height) + "x" +
           std::to_string(view.width) + " (" + std::to_string(view.itemStride) + " per item)";
}

// Whether `view` holds `planes` planes of H x W floats for batch item `item`.
bool holds(const HumanMapView& view, uint32_t item, uint64_t planes, int64_t height,
           int64_t width) {
    if (!view.data || view.height != height || view.width != width || height < 0 || width < 0)
        return false;
    // Products of 32-bit dimensions fit 64 bits; the sum of two such is far
    // below the wrap.
    const uint64_t needed = planes * static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
    // The item must exist, its planes must fit into one stride, and its last float must lie inside
    // the buffer. For two items of 4 x 10 x 10 with a stride of 400, item 1 needs 400 + 400 <= 800
    // floats.
    return item < view.items && view.itemStride >= needed &&
           uint64_t{item} * view.itemStride + needed <= view.size;
}

// Appends the candidate box `rect` with `score`, unless a value of it is not
// finite: e^t grows without bound, and an infinite box would give NaN
// overlaps that join clusters and reach integer conversions.
void appendCandidate(std::vector<tolm::Human>& humans, const tolm::FloatRect& rect, float score) {
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height))
        return;
    // Only the box and the score are set; the image and keypoints stay at their defaults during
    // decoding.
    tolm::Human human;
    human.detection.rect = rect;
    human.detection.score = score;
    humans.push_back(std::move(human));
}

}  // namespace

// Takes the first axis as the batch items and the last two as height and width, so 2 x 4 x 80 x 80
// reads as two items of 80 x 80 maps. A tensor that is empty, not Float32 or below rank 3 gives a
// default view. The view only borrows the buffer, so the tensor's storage must outlive it.
HumanMapView HumanMapView::of(const nurlo::Tensor& tensor) {
    HumanMapView view;
    const nurlo::TensorShape& shape = tensor.shape();
    if (tensor.empty() || tensor.dataType() != nurlo::DataType::Float32 || shape.rank() < 3)
        return view;
    view.data = static_cast<const float*>(tensor.buf(0));
    view.size = tensor.elementCount();
    // A negative dimension would wrap to a huge count when converted. As zero items, holds refuses
    // every index instead.
    view.items = shape[0] > 0 ? static_cast<uint64_t>(shape[0]) : 0;
    view.itemStride = tensor.stride(0);
    view.height = shape[shape.rank() - 2];
    view.width = shape[shape.rank() - 1];
    return view;
}

// Builds the detector in stages: device check, both plans, settings, derived values, then the
// keypoint detector. The first failing stage ends creation with its error, so a missing model is
// reported before a bad setting. A null settings provider is allowed and means the defaults.
tolm::ResultValue<TOLMError, tolm::IHumanDetectorPtr> HumanDetector::create(
    const char* dataPath, tolm::ISettingsProvider* settings, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    const TOLMError device = Validation(kTag, 0, 0).checkInputs(deviceClass, launchOptions);
    if (device != TOLMError::Ok) return device;
    // The replacement happens before the suffix is taken and the plans are loaded, so everything
    // below, including the stored device class, agrees on the CPU.
    if (deviceClass == nurlo::DeviceClass::GPU_MOBILE) {
        tolm::log::warn("[HumanDetector] GPU_MOBILE is not supported. CPU is used.");
        deviceClass = nurlo::DeviceClass::CPU;
    }
    // Used only for the keypoint detector; loadDetectorPlan works from the device class itself.
    const char* suffix = deviceClassPlanSuffix(deviceClass, false);

    // Owned by the reference until it is handed out: any failure below frees
    // everything built so far.
    tolm::Ref<HumanDetector> detector = tolm::acquire(new HumanDetector());
    detector->detectPlan_ = loadDetectorPlan(dataPath, "human_v4", deviceClass);
    if (!detector->detectPlan_) return TOLMError::ModelNotLoaded;
    detector->redetectPlan_ = loadDetectorPlan(dataPath, "human_redetect", deviceClass);
    if (!detector->redetectPlan_) return TOLMError::ModelNotLoaded;

    // The three readers fall back to the default when there is no provider, and otherwise pass
    // that default on with the key.
    auto readFloat = [&](const char* key, float defaultValue) {
        return settings ? settings->getValue(kSection, key).asFloat(defaultValue) : defaultValue;
    };
    auto readInt = [&](const char* key, int defaultValue) {
        return settings ? settings->getValue(kSection, key).asInt(defaultValue) : defaultValue;
    };
    // The declared return type gives the caller a string of its own, which the checks and parsing
    // below can read later.
    auto readString = [&](const char* key, const char* defaultValue) -> std::string {
        return settings ? settings->getValue(kSection, key).asString(defaultValue) : defaultValue;
    };
    const float scoreThreshold = readFloat("ScoreThreshold", 0.45f);
    const float nmsThreshold = readFloat("NMSThreshold", 0.5f);
    const float redetectScoreThreshold = readFloat("RedetectScoreThreshold", 0.1f);
    const float redetectNMSThreshold = readFloat("RedetectNMSThreshold", 0.4f);
    const int imageSize = readInt("imageSize", 640);
    const int redetectTensorSize = readInt("RedetectTensorSize", 110);
    const int redetectHumanTargetSize = readInt("RedetectHumanTargetSize", 85);
    const std::string nms = readString("nms", "mean");
    const std::string redetectNMS = readString("RedetectNMS", "best");

    // Both are written while the table below is built: parseNMSType stores the type when the text
    // matches. When it does not match, creation ends, so these starting values never stand in for
    // a misspelt setting.
    NMSType detectNMSType = NMSType::Mean;
    NMSType redetectNMSType = NMSType::Best;
    // In the order checked; the first refusal ends creation.
    const struct {
        bool refused;
        const char* message;
    } checks[] = {
        {!inUnitInterval(scoreThreshold),
         "[HumanDetector] ScoreThreshold should be between 0 and 1!"},
        {!inUnitInterval(nmsThreshold), "[HumanDetector] NMSThreshold should be between 0 and 1!"},
        {!inUnitInterval(redetectScoreThreshold),
         "[HumanDetector] RedetectScoreThreshold should be between 0 and 1!"},
        {!inUnitInterval(redetectNMSThreshold),
         "[HumanDetector] RedetectNMSThreshold should be between 0 and 1!"},
        {imageSize < 0, "[HumanDetector] imageSize should not be nagative!"},
        {redetectTensorSize < 0, "[HumanDetector] redetectTensorSize should not be nagative!"},
        {redetectHumanTargetSize < 0,
         "[HumanDetector] redetectHumanTargetSize should not be nagative!"},
        {!parseNMSType(nms.c_str(), detectNMSType),
         "[HumanDetector] nms parameter should be either 'best' or 'mean'!"},
        {!parseNMSType(redetectNMS.c_str(), redetectNMSType),
         "[HumanDetector] RedetectNMS parameter should be either 'best' or 'mean'!"},
    };
    // All conditions were already evaluated when the table was built. The loop only picks the
    // first refused one, so a single message is logged even when several settings are wrong.
    for (const auto& check : checks) {
        if (check.refused) {
            tolm::log::error("%s", check.message);
            return TOLMError::InvalidConfig;
        }
    }

    // An image size of 0 turns resizing off. The 640 stored in that case has no effect on the crop
    // size, because calculateSizeForResize also tests doResize_.
    detector->doResize_ = imageSize > 0;
    detector->imageSize_ = imageSize > 0 ? static_cast<uint32_t>(imageSize) : 640u;
    detector->launchOptions_ = launchOptions;
    detector->deviceClass_ = deviceClass;
    detector->scoreThreshold_ = scoreThreshold;
    detector->nmsThreshold_ = nmsThreshold;
    detector->redetectScoreThreshold_ = redetectScoreThreshold;
    detector->redetectNMSThreshold_ = redetectNMSThreshold;
    detector->redetectTensorSize_ = redetectTensorSize;
    // The margin on each side of a box, as a share of its longer side, chosen so that this side
    // fills the target size in the tensor. With the defaults, 110 / 170 - 0.5 is about 0.147. A
    // side of 100 then grows to about 129.4, and scaled to 110 the body spans about 85 pixels.
    const float target = static_cast<float>(redetectHumanTargetSize);
    detector->redetectExpandCoeff_ =
        static_cast<float>(redetectTensorSize) / (target + target) - 0.5f;
    detector->detectNMSType_ = detectNMSType;
    detector->redetectNMSType_ = redetectNMSType;

    // Detection uses a minimum count of 2, redetection and merging use 1. The settings choose the
    // aggregation of the first two, while merging is fixed to Best so that a merged result is one
    // of the redetected boxes and not a blend.
    detector->detectNMS_ = makeNMS(detectNMSType, 2);
    detector->redetectNMS_ = makeNMS(redetectNMSType, 1);
    detector->mergeNMS_ = makeNMS(NMSType::Best, 1);

    // Logs the values in effect, not the raw settings: an imageSize of 0 shows up as 640 with "do
    // resize = 0".
    tolm::log::info(
        "Initialising Human detector\n    ScoreThreshold = %f\n    NMSThreshold = %f\n    "
        "RedetectScoreThreshold = %f\n    RedetectNMSThreshold = %f\n    imageSize = %i\n    "
        "redetectTensorSize = %d\n    redetectHumanTargetSize = %d\n    redetectExpandCoeff = "
        "%f\n    do resize = %i\n    NMSType = %s\n    RedetectNMSType = %s\n",
        static_cast<double>(scoreThreshold), static_cast<double>(nmsThreshold),
        static_cast<double>(redetectScoreThreshold), static_cast<double>(redetectNMSThreshold),
        static_cast<int>(detector->imageSize_), redetectTensorSize, redetectHumanTargetSize,
        static_cast<double>(detector->redetectExpandCoeff_), detector->doResize_ ? 1 : 0,
        nmsTypeName(detectNMSType), nmsTypeName(redetectNMSType));
    dumpLaunchOptions(kTag, deviceClass, launchOptions);

    // Created even though a caller may never ask for keypoints, because that choice is made per
    // call and not per detector. Its failure is reported as Internal, unlike a missing detection
    // plan.
    detector->landmarksDetector_ =
        HumanLandmarksDetector::create(dataPath, settings, deviceClass, launchOptions, suffix);
    if (!detector->landmarksDetector_) {
        tolm::log::error("[HumanDetector] Inference failed!");
        return TOLMError::Internal;
    }
    return {TOLMError::Ok, std::move(detector)};
}

// --- Inputs ----------------------------------------------------------------------

void HumanDetector::calculateSizeForResize(const tolm::Vector2<int>& size,
                                           tolm::Vector2<int>& outSize, float& outScale) const {
    // The longer side decides, so the result fits the limit in both directions, and a smaller
    // image is never enlarged. With a limit of 640, 1280 x 720 gives a scale of 0.5 and 640 x 360,
    // while 600 x 400 stays as it is with scale 1.
    const int longest = std::max(size.x, size.y);
    // Unsigned on purpose: a negative side reads as a huge one.
    if (static_cast<uint32_t>(longest) > imageSize_ && doResize_) {
        const float s = static_cast<float>(imageSize_) / static_cast<float>(longest);
        // Each side is rounded on its own, while the returned scale stays the exact ratio that
        // detectPosition later inverts.
        outSize = tolm::Vector2<int>(static_cast<int>(std::roundf(static_cast<float>(size.x) * s)),
                                     static_cast<int>(std::roundf(static_cast<float>(size.y) * s)));
        outScale = s;
    } else {
        outSize = size;
        outScale = 1.0f;
    }
}

// Describes the crop of one region: its size is raised to the alignment and only then reduced to
// the image size limit.
CropDesc HumanDetector::makeCropDesc(const tolm::Rect& roi, uint32_t imageIndex) const {
    CropDesc desc;
    desc.sourceRect = roi;
    // The region sits in the canvas's top left corner, so padding falls to the right and below.
    // Mapping a box back therefore needs only the scale and the region's origin. A different
    // offset here would have to be subtracted in detectPosition.
    desc.canvasOffset = tolm::Vector2<int>(0, 0);
    desc.canvasSize =
        tolm::Vector2<int>(alignUp(roi.width, sizeAlignment_), alignUp(roi.height, sizeAlignment_));
    calculateSizeForResize(desc.canvasSize, desc.targetSize, desc.scale);
    // Kept in the descriptor because the descriptors are handed to batching later, after which
    // their position need not equal the image index.
    desc.imageIndex = imageIndex;
    desc.interpolation = 1;
    desc.nhwc = false;
    return desc;
}

// Runs the general input checks first, then refuses regions that would become too small for the
// network once resized. Without this second check a very long, thin region would pass: with a
// limit of 640, 6400 x 100 shrinks to 640 x 10.
tolm::Result<TOLMError> HumanDetector::validate(tolm::Span<const tolm::Image> images,
                                                tolm::Span<const tolm::Rect> rois,
                                                uint32_t detectionPerImage,
                                                tolm::Span<tolm::Result<TOLMError>> errors) const {
    // A count above the signed range reads as negative and is refused.
    const TOLMError checked = Validation(kTag, 0, 0)
                                  .checkInputs(images, rois, {kAcceptedFormat},
                                               static_cast<int32_t>(detectionPerImage), errors);
    if (checked != TOLMError::Ok) return checked;

    bool tooSmall = false;
    for (uint32_t i = 0; i < rois.size(); ++i) {
        tolm::Vector2<int> resized;
        float scale = 1.0f;
        // Measures the region itself, without the alignment padding that makeCropDesc adds, so
        // padding cannot lift a thin region over the minimum.
        calculateSizeForResize(tolm::Vector2<int>(rois[i].width, rois[i].height), resized, scale);
        if (resized.x >= kMinResizedSide && resized.y >= kMinResizedSide) continue;
        tolm::log::error(
            "[HumanDetector - validate] Input image after resize will be less than %i. Size = %i "
            "%i",
            kMinResizedSide, resized.x, resized.y);
        tooSmall = true;
        // Without an error list one bad region settles the answer. With one, the loop goes on so
        // that each bad region gets its own entry, which needs a list at least as long as the
        // regions.
        if (errors.empty()) break;
        errors[i] = TOLMError::InvalidRect;
    }
    if (!tooSmall) return TOLMError::Ok;
    // A single region gets the precise error. With two or more, the general code points the caller
    // to the per-region list.
    return rois.size() >= 2 ? TOLMError::ValidationFailed : TOLMError::InvalidRect;
}

// --- Detection -------------------------------------------------------------------

tolm::ResultValue<TOLMError, tolm::IHumanDetectionBatchPtr> HumanDetector::detect(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rois,
    uint32_t detectionPerImage, tolm::HumanDetectionType type) const {
    // Blocks until the asynchronous call is done. Exceptions thrown by the tasks, such as an
    // output mismatch, surface in get() and become Internal here, so callers of this method see
    // error codes only.
    try {
        // The check has to happen here, because detectAsync does not validate its input.
        const tolm::Result<TOLMError> checked = validate(images, rois, detectionPerImage, {});
        if (checked.isError()) return checked.getError();
        return detectAsync(images, rois, detectionPerImage, type).get();
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::Human> HumanDetector::detectOne(
    const tolm::Image& image, const tolm::Rect& roi, tolm::HumanDetectionType type) const {
    // The spans point at the caller's single image and region, which is enough because detect
    // returns only after the work is finished.
    const BatchResult found = detect(tolm::Span<const tolm::Image>(&image, 1),
                                     tolm::Span<const tolm::Rect>(&roi, 1), 1, type);
    if (found.isError()) return {found.getError(), tolm::Human()};
    // Finding nobody is still Ok: getHuman then leaves the detection at its default, and the
    // caller has to look at the box or score.
    return {TOLMError::Ok, found.value->getHuman(image, 0, 0)};
}

// Halves go up for negative values too: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3. Boxes can start left of or above the image, so both signs occur. 2.4 is 0.6 below its
// ceiling and goes down to 2.
float HumanDetector::roundHalfUp(float v) {
    const float up = std::ceil(v);
    return up - v <= 0.5f ? up : std::floor(v);
}

// Decodes one batch item's maps into candidate boxes in the pixels of the resized crop and appends
// them to the list. A map of the wrong size raises an exception; the returned result is Ok in all
// other cases, even when no cell passes.
tolm::Result<TOLMError> HumanDetector::postprocessingDetect(
    const std::vector<HumanMapView>& outputs, float scoreThreshold,
    std::vector<tolm::Human>& humans, uint32_t item) {
    // The first half of the outputs are score maps, the second half the box maps in the same level
    // order. With six outputs, level 1 pairs output 1 with output 4.
    const size_t levels = outputs.size() / 2;
    // Every map is checked before any is read.
    for (size_t l = 0; l < levels; ++l) {
        const HumanMapView& scores = outputs[l];
        const HumanMapView& boxes = outputs[levels + l];
        // The box map is measured against the score map's height and width, since one cell index
        // is used for both below. It needs four planes, one per edge.
        if (holds(scores, item, 1, scores.height, scores.width) &&
            holds(boxes, item, 4, scores.height, scores.width))
            continue;
        const std::string message =
            "[HumanDetector] Inference output size mismatch! Level " + std::to_string(l) +
            ": score map " + describe(scores) + " and box map " + describe(boxes) + " for item " +
            std::to_string(item) + " but should be items x 1 x H x W and items x 4 x H x W!";
        tolm::log::error("%s", message.c_str());
        throw std::runtime_error(message);
    }

    for (size_t l = 0; l < levels; ++l) {
        const HumanMapView& scores = outputs[l];
        const HumanMapView& boxes = outputs[levels + l];
        // Both double per level: level 0 has cells of 8 pixels and a base distance of 48, level 2
        // has 32 and 192.
        const float stride = static_cast<float>(uint64_t{8} << l);
        const float anchor = static_cast<float>(uint64_t{48} << l);
        // Number of cells in one plane, which is the step from one edge's values to the next
        // edge's.
        const uint64_t plane = static_cast<uint64_t>(scores.height) * scores.width;
        const float* score = scores.data + item * scores.itemStride;
        const float* box = boxes.data + item * boxes.itemStride;
        for (int64_t y = 0; y < scores.height; ++y) {
            for (int64_t x = 0; x < scores.width; ++x) {
                const uint64_t cell = static_cast<uint64_t>(y * scores.width + x);
                // The score is compared as stored; unlike in postprocessingRedetect, no logistic
                // function is applied to it.
                const float v = score[cell];
                // False for NaN too.
                if (!(v >= scoreThreshold)) continue;
                // The cell's centre in crop pixels. At level 0, column 10 lies at 10.5 * 8 = 84.
                const float cx = (static_cast<float>(x) + 0.5f) * stride;
                const float cy = (static_cast<float>(y) + 0.5f) * stride;
                // The four planes hold the logarithm of the distance from the centre to the left,
                // top, right and bottom edge, in units of the anchor. The exponential keeps
                // distances from going negative, so the edges cannot swap sides. With a centre of
                // 84 and raw values of 0 at level 0, the box runs from 36 to 132.
                const float x1 = cx - std::exp(box[cell]) * anchor;
                const float y1 = cy - std::exp(box[plane + cell]) * anchor;
                const float x2 = cx + std::exp(box[2 * plane + cell]) * anchor;
                const float y2 = cy + std::exp(box[3 * plane + cell]) * anchor;
                appendCandidate(humans, tolm::FloatRect(x1, y1, x2 - x1, y2 - y1), v);
            }
        }
    }
    return TOLMError::Ok;
}

// Turns one item of a finished batch into the final detections of its image: decode, thin out, cap
// the number, then map to image pixels. Runs in parallel with the other positions.
void HumanDetector::detectPosition(HumanDetectorContext& context, size_t b,
                                   uint32_t position) const {
    std::vector<HumanMapView> views;
    for (const nurlo::Tensor& output : context.outputs[b])
        views.push_back(HumanMapView::of(output));
    std::vector<tolm::Human> candidates;
    (void)postprocessingDetect(views, scoreThreshold_, candidates, position);
    std::vector<tolm::Human> bodies = detectNMS_.nms(candidates, nmsThreshold_);

    // The position counts within the batch, so the batch's first index is added to reach the
    // descriptor. The image is then taken from the descriptor, not from the position.
    const CropDesc& desc = context.cropDescs[context.batches[b].first + position];
    const uint32_t i = desc.imageIndex;
    const tolm::Rect& roi = context.rois[i];
    // Undoes the resizing. With a scale of 0.5 and a region starting at x = 100, a box at x = 30
    // with width 40 becomes x = 160 with width 80.
    const float q = 1.0f / desc.scale;
    // Keeps the first bodies in the order in which NMS returns them, at most as many as the caller
    // asked for.
    const size_t n = std::min<size_t>(bodies.size(), context.detectionPerImage);
    // One crop is made per region and image, so no other task touches this list and no lock is
    // needed. Two crops for one image would overwrite each other here.
    std::vector<tolm::Detection>& detections = context.batch->detections(i);
    detections.resize(n);
    for (size_t d = 0; d < n; ++d) {
        const tolm::FloatRect& r = bodies[d].detection.rect;
        tolm::Detection& out = detections[d];
        // Size and origin are rounded separately. The box is not clipped, so it may reach past the
        // region or the image.
        out.rect = tolm::FloatRect(roundHalfUp(r.x * q + static_cast<float>(roi.x)),
                                   roundHalfUp(r.y * q + static_cast<float>(roi.y)),
                                   roundHalfUp(r.width * q), roundHalfUp(r.height * q));
        // The size of the whole image, not of the region, to match the box's coordinates.
        out.imageWidth = context.images[i].getWidth();
        out.imageHeight = context.images[i].getHeight();
        out.score = bodies[d].detection.score;
    }
}

// Starts detection and returns at once; input must already have passed validate. The chain is
// transfer, crop, inference with decoding, then keypoints, and each stage begins only after all
// batches of the previous one have been joined.
orix::future<BatchResult> HumanDetector::detectAsync(tolm::Span<const tolm::Image> images,
                                                     tolm::Span<const tolm::Rect> rois,
                                                     uint32_t detectionPerImage,
                                                     tolm::HumanDetectionType type) const {
    return orix::make_future_with([&]() -> orix::future<BatchResult> {
        auto context = std::make_shared<HumanDetectorContext>();
        // The images and regions are copied because the caller's spans may be gone by the time the
        // later stages run.
        context->images.assign(images.begin(), images.end());
        context->rois.assign(rois.begin(), rois.end());
        context->detectionPerImage = detectionPerImage;
        context->type = type;
        context->deviceClass = deviceClass_;
        context->landmarksDetector = landmarksDetector_;
        context->batch = HumanDetectionBatch::create(images.size(), type);

        const nurlo::MemoryResidence residence = memoryResidence(deviceClass_);
        context->deviceId = getDeviceId(residence, launchOptions_);
        for (uint32_t i = 0; i < rois.size(); ++i)
            context->cropDescs.push_back(makeCropDesc(rois[i], i));
        // Each entry is a half-open range of descriptors. From here on a crop is addressed by
        // batch and position, and only its imageIndex leads back to the image.
        context->batches = batching::reorderForBatching(context->cropDescs, maxBatchSize_);

        // Every task holds the detector, so a call in flight keeps it alive.
        const tolm::Ref<HumanDetector> self(const_cast<HumanDetector*>(this));
        return transferImagesAsync(residence, context->images, context->deviceId)
            .then([context](ImageTransferResult&& transferred) {
                // Stored in the context first, because the span given to the cropper points into
                // it.
                context->transferResult = std::move(transferred);
                // Sized before any crop is started: the continuations below write their elements
                // independently, and growing the vector meanwhile would move them.
                context->crops.resize(context->batches.size());
                const Cropper& cropper = Cropper::get(context->deviceClass);
                const tolm::Span<const tolm::Image> source(context->transferResult.images);
                std::vector<orix::future<void>> crops;
                for (size_t b = 0; b < context->batches.size(); ++b) {
                    // The range excludes its end, so the batch holds last - first crops, in the
                    // order that detectPosition later relies on.
                    const auto [first, last] = context->batches[b];
                    crops.push_back(cropper
                                        .padCropResizeAsync(
                                            source,
                                            tolm::Span<const CropDesc>(
                                                context->cropDescs.data() + first, last - first),
                                            std::nullopt, nullptr, context->deviceId)
                                        .then([context, b](Crop&& crop) {
                                            context->crops[b] = std::move(crop);
                                        }));
                }
                return joinAll(crops, context);
            })
            .then([self](std::shared_ptr<HumanDetectorContext>&& context) {
                // One row per batch with a fixed number of tensors, set up before the tasks start
                // so that each fills only its own row.
                context->outputs.assign(context->batches.size(),
                                        std::vector<nurlo::Tensor>(kOutputCount));
                std::vector<orix::future<void>> batches;
                for (size_t b = 0; b < context->batches.size(); ++b) {
                    // The detector and context are captured by value, since this continuation may
                    // have returned before the batch runs.
                    batches.push_back(nurlo::runtime::pushF(
                        [self, context, b]() { return self->runBatch(context, b); }));
                }
                return joinAll(batches, context);
            })
            .then([](std::shared_ptr<HumanDetectorContext>&& context) {
                // The detection lists are complete here, because all batches were joined before
                // this step. Each box carries its image and slot number so that its keypoints can
                // be matched to it.
                std::vector<HumanKeypointBox> boxes;
                if (hasFlag(context->type, tolm::HumanDetectionType::WithLandmarks17)) {
                    for (const CropDesc& desc : context->cropDescs) {
                        const uint32_t i = desc.imageIndex;
                        const std::vector<tolm::Detection>& detections =
                            context->batch->detections(i);
                        for (uint32_t j = 0; j < detections.size(); ++j)
                            boxes.push_back({detections[j], i, j});
                    }
                }
                // Without keypoints asked for, the pass leaves the batch as it is.
                return addHumanKeypointsAsync(context->landmarksDetector, context->images, boxes,
                                              context->batch)
                    .then([context]() {
                        return BatchResult(TOLMError::Ok,
                                           tolm::IHumanDetectionBatchPtr(context->batch));
                    });
            });
    });
}

// Runs the detection network on one batch, keeps the outputs in the context and starts one
// decoding task per crop. The returned future is done only when all these tasks are.
orix::future<void> HumanDetector::runBatch(const std::shared_ptr<HumanDetectorContext>& context,
                                           size_t b) const {
    nurlo::Status status = nurlo::Status::Success;
    std::optional<nurlo::runtime::Result> result =
        nurlo::runtime::run(detectPlan_, nurlo::BindContext{{kBindName, context->crops[b].tensor}},
                            launchOptions_, &status, nurlo::runtime::ProgramLinkOptions());
    // Throwing fails the whole call, not only this batch; detect reports it as Internal.
    if (!result) throw std::runtime_error("Inference failed!");
    // The row in the context has exactly kOutputCount tensors, and the loop below reads as many
    // from the result, so any other number has to stop here.
    if (result->getNumOutputs() != kOutputCount) {
        char message[128];
        std::snprintf(message, sizeof(message),
                      "[HumanDetector] Inference output num mismatch! Got %ld but should be %d!",
                      static_cast<long>(result->getNumOutputs()), static_cast<int>(kOutputCount));
        throw std::runtime_error(message);
    }
    // The decoding tasks can run after the local result is gone, so they read the tensors from the
    // context.
    for (uint32_t j = 0; j < kOutputCount; ++j) context->outputs[b][j] = result->getOutput(j);

    const tolm::Ref<HumanDetector> self(const_cast<HumanDetector*>(this));
    std::vector<orix::future<void>> positions;
    const auto [first, last] = context->batches[b];
    // The position equals the item index along the outputs' first axis, because the crops were
    // stacked in descriptor order.
    for (uint32_t k = 0; k < last - first; ++k) {
        positions.push_back(nurlo::runtime::pushF(
            [self, context, b, k]() { self->detectPosition(*context, b, k); }));
    }
    // The true is only a value for joinAll to carry; the continuation drops it to give a future
    // without a value.
    return joinAll(positions, true).then([](bool) {});
}

// --- Redetection -----------------------------------------------------------------

namespace {

constexpr const char* kBatchTag = "HumanBatchDetector";

// Whether `v` converts to int without leaving its range (false for NaN).
bool fitsInt(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

}  // namespace

// Refuses a null batch, one whose size differs from the number of images, and one with an image
// that has no boxes, before it checks the images. The null test has to come first because the rest
// calls into the batch. Only the image check gets the error list, so the earlier refusals show in
// the return value alone.
tolm::Result<TOLMError> HumanDetector::validate(tolm::Span<const tolm::Image> images,
                                                tolm::IHumanDetectionBatchPtr detections,
                                                tolm::Span<tolm::Result<TOLMError>> errors) const {
    if (!detections) {
        tolm::log::error("[HumanDetector] Input detectionBatch is nullptr!");
        return TOLMError::InvalidBatch;
    }
    const uint32_t count = detections->getSize();
    // redetectAsync reads the batch by image index, so both counts must agree.
    if (count != images.size()) {
        tolm::log::error(
            "[HumanDetector] Wrong size of input detectionBatch (%i) - must be the same with "
            "images span size (%i)",
            static_cast<int>(count), static_cast<int>(images.size()));
        return TOLMError::InvalidSpanSize;
    }
    for (uint32_t i = 0; i < detections->getSize(); ++i) {
        // One image without boxes refuses the whole call; callers have to leave such images out.
        if (!detections->getDetections(i).empty()) continue;
        tolm::log::error(
            "[HumanDetector] Nothing to redetect! Input detections span at image %d was empty!",
            static_cast<int>(i));
        return TOLMError::InvalidSpanSize;
    }
    return Validation(kBatchTag, 0, 0).checkInputs(images, {kAcceptedFormat}, errors);
}

// The variant for plain lists leaves all checks, including those of the boxes, to Validation and
// reports errors per image and box.
tolm::Result<TOLMError> HumanDetector::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Span<const tolm::Detection>> detections,
    tolm::Span<tolm::Span<tolm::Result<TOLMError>>> errors) const {
    return Validation(kBatchTag, 0, 0)
        .checkInputs(images, tolm::Span<const tolm::Span<const tolm::Detection>>(detections),
                     {kAcceptedFormat}, tolm::Span<const Validation::Errors>(errors));
}

tolm::ResultValue<TOLMError, tolm::IHumanDetectionBatchPtr> HumanDetector::redetect(
    tolm::Span<const tolm::Image> images, tolm::IHumanDetectionBatchPtr detections,
    tolm::HumanDetectionType type) const {
    try {
        // redetectAsync repeats this check. Doing it here returns the error before any
        // asynchronous work is set up.
        const tolm::Result<TOLMError> checked = validate(images, detections, {});
        if (checked.isError()) return checked.getError();
        return redetectAsync(images, std::move(detections), type).get();
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::IHumanDetectionBatchPtr> HumanDetector::redetect(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Span<const tolm::Detection>> detections,
    tolm::HumanDetectionType type) const {
    try {
        const tolm::Result<TOLMError> checked = validate(images, detections, {});
        if (checked.isError()) return checked.getError();
        // Copying the lists into a batch lets both overloads share redetectAsync. That call then
        // applies the batch checks too, so an empty list is refused with InvalidSpanSize at the
        // latest there.
        const tolm::IHumanDetectionBatchPtr boxes(HumanDetectionBatch::create(
            tolm::Span<const tolm::Span<const tolm::Detection>>(detections)));
        return redetectAsync(images, boxes, type).get();
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::Human> HumanDetector::redetectOne(
    const tolm::Image& image, const tolm::Detection& detection,
    tolm::HumanDetectionType type) const {
    // A local list of one box; it stays valid long enough because redetect blocks until its result
    // is ready.
    tolm::Span<const tolm::Detection> list(&detection, 1);
    const tolm::IHumanDetector& self = *this;
    const BatchResult found =
        self.redetect(tolm::Span<const tolm::Image>(&image, 1),
                      tolm::Span<tolm::Span<const tolm::Detection>>(&list, 1), type);
    if (found.isError()) return {found.getError(), tolm::Human()};
    // Ok does not mean that the body was found again: an unfound one leaves a default detection in
    // its slot, which is returned as it is.
    return {TOLMError::Ok, found.value->getHuman(image, 0, 0)};
}

// Widens the box, clips it to the image and centres the rest on a square canvas. With k = 0.147, a
// 40 x 100 box at (100, 50) gets a margin of 14.7 and edges 85, 35, 153 and 163. That is a 68 x
// 128 crop on a 128 x 128 canvas at offset (30, 0), with a scale of 110 / 128 for the default
// tensor size.
tolm::ResultValue<TOLMError, CropDesc> HumanDetector::makeCropDescForRedetect(
    const tolm::Image& image, const tolm::BaseRect<float>& box, int imageIndex) const {
    const float k = redetectExpandCoeff_;
    // The longer side sets the margin for both axes, so a narrow body gets as much room at its
    // sides as above and below.
    const float g = std::max(box.width, box.height) * k;
    const float L = std::floor(box.x - g);
    const float U = std::floor(box.y - g);
    const float R = std::floor(box.x + box.width - 1.0f + g);
    const float B = std::floor(box.y + box.height - 1.0f + g);
    // An edge that is not finite, or would not fit an int, leaves no crop
    // (the conversions below would be undefined).
    const bool convertible = fitsInt(L) && fitsInt(U) && fitsInt(R - L) && fitsInt(B - U);
    // These zeros stand when the edges cannot be converted, and the size test below then stays
    // well defined.
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    if (convertible) {
        // Widened to 64 bits because left edge plus width can exceed the int range even when each
        // of them fits.
        const int64_t l = static_cast<int>(L);
        const int64_t u = static_cast<int>(U);
        // Clipping to the image makes a box that lies wholly outside end up with a width or height
        // below 1, which is refused below.
        left = std::max<int64_t>(0, l);
        top = std::max<int64_t>(0, u);
        right = std::min<int64_t>(l + static_cast<int>(R - L), image.getWidth());
        bottom = std::min<int64_t>(u + static_cast<int>(B - U), image.getHeight());
    }
    const int64_t cw = right - left;
    const int64_t ch = bottom - top;
    if (!convertible || cw < 1 || ch < 1) {
        tolm::log::error(
            "[HumanDetector] redetectOne failed! Reason: Input detection Rect is too small. "
            "Size:%4.1f,%4.1f.",
            static_cast<double>(box.width), static_cast<double>(box.height));
        return TOLMError::InvalidDetection;
    }
    // The longer side after clipping, so a box at the image border gets a smaller canvas than the
    // same box further inside.
    const int m = static_cast<int>(std::max(cw, ch));
    CropDesc desc;
    desc.sourceRect = tolm::Rect(static_cast<int>(left), static_cast<int>(top),
                                 static_cast<int>(cw), static_cast<int>(ch));
    desc.canvasOffset = tolm::Vector2<int>(static_cast<int>((m - cw) / 2),
                                           static_cast<int>((m - ch) / 2));
    desc.canvasSize = tolm::Vector2<int>(m, m);
    desc.targetSize = tolm::Vector2<int>(redetectTensorSize_, redetectTensorSize_);
    desc.imageIndex = static_cast<uint32_t>(imageIndex);
    // One scale serves both axes, since canvas and target are both square.
    desc.scale = static_cast<float>(redetectTensorSize_) / static_cast<float>(m);
    desc.interpolation = 1;
    desc.nhwc = false;
    return {TOLMError::Ok, desc};
}

namespace {

// Logs and throws the refusal of redetection outputs that do not hold
// `expected`.
[[noreturn]] void refuseRedetectOutputs(const std::vector<HumanMapView>& outputs,
                                        const std::string& expected) {
    std::string message = "[HumanDetector] Redetection output mismatch! Got " +
                          std::to_string(outputs.size()) + " outputs";
    for (const HumanMapView& view : outputs) message += " " + describe(view);
    message += " but should be 2 of " + expected + "!";
    tolm::log::error("%s", message.c_str());
    throw std::runtime_error(message);
}

}  // namespace

// Checks the whole output set against the number of crops: the right count of outputs, each with
// exactly one item per box.
void HumanDetector::checkRedetectOutputs(const std::vector<HumanMapView>& outputs,
                                         uint64_t boxes) {
    bool fits = outputs.size() == kRedetectOutputCount && boxes > 0;
    for (size_t c = 0; fits && c < outputs.size(); ++c) {
        const HumanMapView& view = outputs[c];
        // Testing the last item covers the earlier ones, because they end sooner in the same
        // buffer. The test for boxes > 0 above keeps boxes - 1 from wrapping.
        fits = view.items == boxes && holds(view, static_cast<uint32_t>(boxes - 1),
                                            kRedetectPlanes, view.height, view.width);
    }
    if (!fits) refuseRedetectOutputs(outputs, std::to_string(boxes) + " x 6 x H x W");
}

// Decodes one crop's maps into candidate boxes in crop pixels. Each output is one level with six
// planes: two score parts, the centre's x and y shift, and the logarithms of width and height.
// Outputs that do not fit raise an exception instead of an error result.
tolm::Result<TOLMError> HumanDetector::postprocessingRedetect(
    const std::vector<HumanMapView>& outputs, std::vector<tolm::Human>& humans, float threshold,
    uint32_t index) {
    // Every output is checked before any is read.
    bool fits = outputs.size() == kRedetectOutputCount;
    for (size_t c = 0; fits && c < outputs.size(); ++c)
        fits = holds(outputs[c], index, kRedetectPlanes, outputs[c].height, outputs[c].width);
    if (!fits) refuseRedetectOutputs(outputs, "6 x H x W for item " + std::to_string(index));
    // The threshold never drops below 0.05: a setting of 0 acts as 0.05, while the default of 0.1
    // is used as it is.
    const float t = std::max(0.05f, threshold);
    for (size_t c = 0; c < outputs.size(); ++c) {
        const HumanMapView& level = outputs[c];
        // Level 0 has cells of 8 pixels and a base size of 32, and both double with each level.
        const float stride = static_cast<float>(8u << c);
        const float anchor = static_cast<float>(32u << c);
        const uint64_t plane = static_cast<uint64_t>(level.height) * level.width;
        const float* item = level.data + index * level.itemStride;
        for (int64_t r = 0; r < level.height; ++r) {
            for (int64_t q = 0; q < level.width; ++q) {
                const uint64_t cell = static_cast<uint64_t>(r * level.width + q);
                const float a = item[cell];
                const float b = item[plane + cell];
                // The product of the logistic functions of both parts, so both have to be high.
                // Two raw values of 0 give 0.5 * 0.5 = 0.25.
                const float score = 1.0f / ((1.0f + std::exp(-a)) * (1.0f + std::exp(-b)));
                // False for NaN too.
                if (!(score >= t)) continue;
                // The shift is a tenth of the base size per unit, added to the cell's centre. At
                // level 0, column 6 is centred at 52, and a raw value of 1 moves it by 3.2 to
                // 55.2.
                const float cx = item[2 * plane + cell] * 0.1f * anchor +
                                 (static_cast<float>(q) + 0.5f) * stride;
                const float cy = item[3 * plane + cell] * 0.1f * anchor +
                                 (static_cast<float>(r) + 0.5f) * stride;
                // A raw 0 gives the base size itself, and a raw 5 gives e times as much, about 87
                // at level 0. The exponential keeps sizes from going negative.
                const float w = std::exp(item[4 * plane + cell] * 0.2f) * anchor;
                const float h = std::exp(item[5 * plane + cell] * 0.2f) * anchor;
                appendCandidate(humans, tolm::FloatRect(cx - 0.5f * w, cy - 0.5f * h, w, h),
                                score);
            }
        }
    }
    return TOLMError::Ok;
}

// Picks the body whose middle is closest to the point (c, c). Squared distances are enough for
// comparing, and on a tie the earlier body wins. An empty list also gives 0, so the caller must
// make sure there is at least one body before using the index.
uint32_t HumanDetector::nearestToCentre(const std::vector<tolm::Human>& kept, float c) {
    uint32_t best = 0;
    float bestDistance = std::numeric_limits<float>::max();
    for (uint32_t n = 0; n < kept.size(); ++n) {
        const tolm::FloatRect& r = kept[n].detection.rect;
        const float dx = r.x + 0.5f * r.width - c;
        const float dy = r.y + 0.5f * r.height - c;
        const float d = dx * dx + dy * dy;
        if (d < bestDistance) {
            best = n;
            bestDistance = d;
        }
    }
    return best;
}

// Converts a box from tensor pixels to image pixels by removing the padding, undoing the scale and
// adding the crop's origin. For a 68 x 128 crop at (85, 35) scaled by 110 / 128, the content is 58
// x 110 and the padding (26, 0). A box at x = 46 then lands at 20 * 1.164 + 85, which rounds to
// 108.
tolm::FloatRect HumanDetector::mapBackRedetect(const tolm::FloatRect& rect, const CropDesc& crop) {
    const float scale = crop.scale;
    // The padding is worked out again from the scaled content in whole pixels, not taken from
    // canvasOffset, which is in unscaled canvas pixels.
    const int fw = static_cast<int>(std::floor(static_cast<float>(crop.sourceRect.width) * scale));
    const int fh = static_cast<int>(std::floor(static_cast<float>(crop.sourceRect.height) * scale));
    const int px = (crop.targetSize.x - fw) / 2;
    const int py = (crop.targetSize.y - fh) / 2;
    const float inv = 1.0f / scale;
    const float x = (rect.x - static_cast<float>(px)) * inv + static_cast<float>(crop.sourceRect.x);
    const float y = (rect.y - static_cast<float>(py)) * inv + static_cast<float>(crop.sourceRect.y);
    return tolm::FloatRect(roundHalfUp(x), roundHalfUp(y), roundHalfUp(rect.width * inv),
                           roundHalfUp(rect.height * inv));
}

// Thins out the redetected bodies of one image, so that two input boxes that moved onto the same
// person leave one result. The slots must be as many as the humans and start at their defaults,
// because slots without a kept body are not written.
void HumanDetector::mergeRedetected(const NMS<tolm::Human>& nms, float threshold,
                                    const std::vector<tolm::Human>& humans,
                                    std::vector<tolm::Detection>& slots) {
    std::vector<int32_t> heads;
    // For each kept body, heads gives the index of the input body it stands for. This ties the
    // result to its original slot, as the kept list is shorter and may be ordered differently.
    const std::vector<tolm::Human> kept = nms.nms(humans, threshold, &heads);
    for (size_t o = 0; o < kept.size() && o < heads.size(); ++o) {
        const tolm::FloatRect& r = kept[o].detection.rect;
        // A body whose edges leave the int range cannot be stored in the
        // integer fields (the conversion would be undefined): not found.
        if (!fitsInt(r.x + r.width) || !fitsInt(r.y + r.height)) continue;
        // The checked access turns an index outside the slots into an exception instead of a stray
        // write.
        tolm::Detection& slot = slots.at(static_cast<size_t>(heads[o]));
        slot.rect = r;
        // The rectangle's own right and bottom edges.
        slot.imageWidth = static_cast<int32_t>(r.x + r.width);
        slot.imageHeight = static_cast<int32_t>(r.y + r.height);
        slot.score = kept[o].detection.score;
    }
}

// Handles one box: k is its crop's number across all images, i its image and j its place within
// that image. It writes only humans[i][j], so the tasks for different boxes can run side by side.
void HumanDetector::redetectBox(HumanRedetectContext& context, uint32_t k, uint32_t i,
                                uint32_t j) {
    std::vector<HumanMapView> views;
    for (const nurlo::Tensor& output : context.outputs) views.push_back(HumanMapView::of(output));
    // Confirms one output item per crop, without which k could pick out another box's data.
    checkRedetectOutputs(views, context.cropDescs.size());
    std::vector<tolm::Human> candidates;
    (void)postprocessingRedetect(views, candidates, context.redetectScoreThreshold, k);
    // Returning early leaves the default human in place, which stands for a body that was not
    // found.
    if (candidates.empty()) return;
    const std::vector<tolm::Human> kept =
        context.redetectNMS.nms(candidates, context.redetectNMSThreshold);
    if (kept.empty()) return;

    const CropDesc& crop = context.cropDescs[k];
    // The target is square, so half its width is the middle on both axes, 55 for the default size
    // of 110.
    const float centre = static_cast<float>(crop.targetSize.x) * 0.5f;
    // The crop was cut around the input box, so the body nearest its middle is taken as the same
    // one, even if another scores higher.
    const tolm::Human& chosen = kept[nearestToCentre(kept, centre)];
    const tolm::FloatRect rect = mapBackRedetect(chosen.detection.rect, crop);
    tolm::Human& human = context.humans[i][j];
    // Takes the image from the transferred set, which the context keeps alive.
    human.image = context.transferResult.images.at(crop.imageIndex);
    human.detection.rect = rect;
    human.detection.score = chosen.detection.score;
}

// Starts redetection and returns at once. All boxes of all images go through the network as a
// single batch; then each box is decoded in its own task, and each image is merged once its boxes
// are done. A box that is not found leaves an empty slot, so results keep the order of the input.
orix::future<BatchResult> HumanDetector::redetectAsync(tolm::Span<const tolm::Image> images,
                                                       tolm::IHumanDetectionBatchPtr detections,
                                                       tolm::HumanDetectionType type) const {
    return orix::make_future_with([&]() -> orix::future<BatchResult> {
        auto context = std::make_shared<HumanRedetectContext>();
        // Checked here as well, unlike in detectAsync, and before the batch is moved into the
        // context below.
        const tolm::Result<TOLMError> checked = validate(images, detections, {});
        if (checked.isError()) return orix::make_future(BatchResult(checked.getError()));

        context->batch = HumanDetectionBatch::create(images.size(), type);
        context->inputBatch = std::move(detections);
        // The plan, thresholds and NMS objects are copied into the context because the later steps
        // use only that. They hold no reference to the detector and can outlast it.
        context->redetectNMS = redetectNMS_;
        context->mergeNMS = mergeNMS_;
        context->landmarksDetector = landmarksDetector_;
        context->deviceClass = deviceClass_;
        context->redetectPlan = redetectPlan_;
        context->redetectScoreThreshold = redetectScoreThreshold_;
        context->redetectNMSThreshold = redetectNMSThreshold_;
        context->mergeIoUThreshold = mergeIoUThreshold_;
        context->launchOptions = launchOptions_;
        context->type = type;
        context->images.assign(images.begin(), images.end());
        for (uint32_t i = 0; i < images.size(); ++i) {
            const tolm::Span<const tolm::Detection> boxes = context->inputBatch->getDetections(i);
            // Own copies of the boxes; their counts also fix the number of slots per image later
            // on.
            context->inputDetections.emplace_back(boxes.begin(), boxes.end());
        }
        const nurlo::MemoryResidence residence = memoryResidence(deviceClass_);
        context->deviceId = getDeviceId(residence, launchOptions_);

        // Crops are added image by image and box by box. The numbering after inference counts in
        // this same order, so the descriptors must not be reordered.
        for (uint32_t i = 0; i < images.size(); ++i) {
            for (const tolm::Detection& box : context->inputDetections[i]) {
                auto made = makeCropDescForRedetect(context->images[i], box.rect,
                                                    static_cast<int>(i));
                // One box that gives no crop ends the whole call. The batch returned with the
                // error has its lists, but no detections in them.
                if (made.isError())
                    return orix::make_future(BatchResult(
                        made.getError(), tolm::IHumanDetectionBatchPtr(context->batch)));
                context->cropDescs.push_back(made.value);
            }
        }

        return transferImagesAsync(residence, context->images, context->deviceId)
            .then([context](ImageTransferResult&& transferred) {
                context->transferResult = std::move(transferred);
                // All crops have the same target size, so they fit into one tensor without the
                // grouping that detection needs.
                return Cropper::get(context->deviceClass)
                    .padCropResizeAsync(context->transferResult.images, context->cropDescs,
                                        std::nullopt, nullptr, context->deviceId);
            })
            .then([context](Crop&& crop) {
                context->crop = std::move(crop);
                return nurlo::runtime::push(context->redetectPlan,
                                            nurlo::BindContext{{kBindName, context->crop.tensor}},
                                            context->launchOptions);
            })
            .then([context](nurlo::runtime::Result&& result) {
                // The number of outputs is not tested here; checkRedetectOutputs does it in each
                // box's task.
                for (uint32_t c = 0; c < result.getNumOutputs(); ++c)
                    context->outputs.push_back(result.getOutput(c));
                const uint32_t count = context->batch->getSize();
                context->humans.resize(count);
                std::vector<orix::future<void>> merges;
                // Runs on across images and is not reset. With two boxes in image 0, the first box
                // of image 1 has k = 2, its index in the crop list.
                uint32_t k = 0;
                for (uint32_t i = 0; i < count; ++i) {
                    const size_t boxes = context->inputDetections[i].size();
                    // Both lists get their full size before the tasks start, since parallel writes
                    // must not meet a resize. The default values also mark the slots of bodies
                    // that are not found.
                    context->batch->detections(i).assign(boxes, tolm::Detection());
                    context->humans[i].assign(boxes, tolm::Human());
                    std::vector<orix::future<void>> tasks;
                    for (uint32_t j = 0; j < boxes; ++j, ++k) {
                        // The three indices are captured by value, because the loops move on
                        // before the task runs.
                        tasks.push_back(nurlo::runtime::pushF(
                            [context, k, i, j]() { redetectBox(*context, k, i, j); }));
                    }
                    // The merge starts once every box of the image is done.
                    merges.push_back(joinAll(tasks, true).then([context, i](bool) {
                        mergeRedetected(context->mergeNMS, context->mergeIoUThreshold,
                                        context->humans[i], context->batch->detections(i));
                    }));
                }
                // Waits for all images, so the keypoint step sees only merged detections.
                return joinAll(merges, context);
            })
            .then([](std::shared_ptr<HumanRedetectContext>&& context) {
                std::vector<HumanKeypointBox> boxes;
                if (hasFlag(context->type, tolm::HumanDetectionType::WithLandmarks17)) {
                    // Filled in step with the box list, so it records which slots of each image
                    // are sent to the keypoint pass.
                    context->landmarkSlots.resize(context->batch->getSize());
                    for (uint32_t i = 0; i < context->batch->getSize(); ++i) {
                        const std::vector<tolm::Detection>& slots = context->batch->detections(i);
                        for (uint32_t j = 0; j < slots.size(); ++j) {
                            const tolm::Detection& d = slots[j];
                            // Unfound and merged-away slots are all zero.
                            if (!(d.rect.width > 0.0f && d.rect.height > 0.0f) ||
                                d.score == 0.0f || d.imageWidth == 0 || d.imageHeight == 0)
                                continue;
                            // The box keeps its original slot number although others are skipped.
                            // If slots 0 and 2 of an image hold bodies, the two boxes carry 0 and
                            // 2, not 0 and 1.
                            boxes.push_back({d, i, j});
                            context->landmarkSlots[i].push_back(j);
                        }
                    }
                }
                // Without keypoints asked for, the pass leaves the batch as it is.
                return addHumanKeypointsAsync(context->landmarksDetector, context->images, boxes,
                                              context->batch)
                    .then([context]() {
                        // The call is Ok even when some or all bodies were not found; the zeroed
                        // slots are the only sign of it.
                        return BatchResult(TOLMError::Ok,
                                           tolm::IHumanDetectionBatchPtr(context->batch));
                    });
            });
    });
}

}  // namespace tolm_internal
