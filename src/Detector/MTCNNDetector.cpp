/*
 * Finds faces in batches of images, follows known faces into new images and computes their five or
 * 68 points, using the cascade and an optional landmark network. create checks the settings, loads
 * the plans and fills the members that later calls read. A detection launches one cascade run per
 * image, collects and ranks the results, adds points and finally moves the boxes from region to
 * image coordinates. A redetection goes face by face through commonRedetect and keeps the input's
 * slots. Both share computeLandmarks68, and the entries detect and redetect turn exceptions into
 * an error code.
 */
#include "Detector/MTCNNDetector.h"

#include <nurlo/Plan.h>
#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Detector/FaceDetectionBatch.h"
#include "Image/ImageCv.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

using tolm::DetectionType;
using tolm::TOLMError;

namespace {

// Serves both as the fallback handed to the settings lookup and as the floor that create raises
// smaller values to.
constexpr int kMinFaceSize = 20;
// The one format passed to the image checks below; it fits the cascade, which answers
// BadParameters for matrices that are not 3-channel.
constexpr tolm::Format kAcceptedFormat = tolm::Format::R8G8B8;

// The state of one 68-point computation.
struct Landmarks68Context {
    tolm::Image source;
    tolm::Rect region;
    tolm::BaseRect<float> detectionBox;
    tolm::BaseRect<float> landmarkBox;
    CropDesc cropDesc;
    ImageTransferResult transferred;
    Crop crop;
};

// Text of a cascade status for the failure messages.
const char* statusText(uint32_t status) {
    // HighMemoryUsage has no case here and would read as an unknown error, so mapDetectStatus and
    // commonRedetect word that status themselves.
    switch (status) {
        case mtcnn::NotInitialized:
            return "MTCNN is not initialized";
        case mtcnn::EmptyImage:
            return "Input image is empty";
        case mtcnn::PlanExecutionFailed:
            return "Failed to execute plan in libnurlo";
        case mtcnn::UnexpectedLNetSize:
            return "Unexpected lnet size is set";
        case mtcnn::BadParameters:
            return "Bad input parameters to function";
        default:
            return "Unknown MTCNN error";
    }
}

// The detector's result for a cascade status of a detection (logged).
TOLMError mapDetectStatus(uint32_t status) {
    // NoFaces counts as success: an image without faces ends up with an empty list in the batch
    // instead of failing the other images.
    switch (status) {
        case mtcnn::Ok:
        case mtcnn::NoFaces:
            return TOLMError::Ok;
        case mtcnn::HighMemoryUsage:
            tolm::log::error("[FaceDetV1] High memory usage!");
            return TOLMError::TooMuchMemory;
        default:
            tolm::log::error("[FaceDetV1] Detection failed with error: %s.", statusText(status));
            return TOLMError::Internal;
    }
}

// A cascade box as a detection in the coordinates it was found in.
tolm::Detection toDetection(const mtcnn::Detection& d, const tolm::Image& image) {
    tolm::Detection out;
    // Width is x2 - x1, without the + 1 of the inclusive corners, so that x + width gives x2 back
    // when commonRedetect rebuilds the corners. Corners 10 and 49 give x = 10 and width = 39, and
    // 10 + 39 is 49 again.
    out.rect =
        tolm::BaseRect<float>(static_cast<float>(d.x1), static_cast<float>(d.y1),
                              static_cast<float>(d.x2 - d.x1), static_cast<float>(d.y2 - d.y1));
    out.imageWidth = image.getWidth();
    out.imageHeight = image.getHeight();
    out.score = d.score;
    return out;
}

// The cascade's five points relative to the box's top-left corner, never
// negative.
tolm::Landmarks5 relativeLandmarks5(const mtcnn::Detection& d) {
    tolm::Landmarks5 out;
    for (uint32_t p = 0; p < 5; ++p) {
        // A point left of or above the box is pulled onto its edge: with x1 = 100, a point at 130
        // becomes 30 and one at 97 becomes 0 instead of -3.
        out.landmarks[p].x = static_cast<float>(std::max(0, d.landmarks.x[p] - d.x1));
        out.landmarks[p].y = static_cast<float>(std::max(0, d.landmarks.y[p] - d.y1));
    }
    return out;
}

// Waits for every cascade task launched so far when the call ends, whatever
// way it ends, so that no task outlives the call that launched it unseen.
struct LaunchedTasks {
    // A slot that was not launched, or whose result was already taken with get(), is no longer
    // valid() and is skipped by the destructor. wait() does not rethrow a task's exception, so the
    // destructor can run during unwinding.
    std::vector<std::future<mtcnn::MTCNN::DetectionResult>> futures;
    ~LaunchedTasks() {
        for (auto& f : futures)
            if (f.valid()) f.wait();
    }
};

// NaN fails both comparisons and is therefore refused along with values outside the interval; 0
// and 1 themselves pass.
bool inUnitInterval(float value) { return value >= 0.0f && value <= 1.0f; }

}  // namespace

// Returns null for a type without a section, so a caller must either check the result or, as
// create does, have settled the type beforehand.
const char* MTCNNDetector::getSectionName(tolm::ObjectDetectorClassType type) {
    switch (type) {
        case tolm::ObjectDetectorClassType::FACE_DET_V1:
            return "FaceDetV1::Settings";
        case tolm::ObjectDetectorClassType::FACE_DET_V2:
            return "FaceDetV2::Settings";
        default:
            tolm::log::error("[FaceDetDetector] Cant load/save settings of type %i",
                             static_cast<int>(type));
            return nullptr;
    }
}

tolm::ResultValue<TOLMError, tolm::IDetectorPtr> MTCNNDetector::create(
    const char* dataPath, tolm::ISettingsProvider* settings, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, tolm::ObjectDetectorClassType type) {
    // Used for log texts and the device check. Any type other than FACE_DET_V1 gets the second
    // name here; unsupported types are refused further down, where the version is chosen.
    const char* name =
        type == tolm::ObjectDetectorClassType::FACE_DET_V1 ? "FaceDetV1" : "FaceDetV2";
    const TOLMError device = Validation(name, 0, 0).checkInputs(deviceClass, launchOptions);
    if (device != TOLMError::Ok) return device;

    // Owned by the reference until it is handed out: any failure below frees
    // everything built so far.
    tolm::Ref<MTCNNDetector> detector = tolm::acquire(new MTCNNDetector());
    detector->type_ = type;

    // This replacement has to come before the first use of deviceClass for a path, a network or
    // the landmark detector. The replaced value is also what ends up in deviceClass_, so
    // computeLandmarks68 later crops on the CPU as well.
    if (deviceClass == nurlo::DeviceClass::GPU_MOBILE) {
        tolm::log::warn("[%s] Mobile GPU plans are not supported; the CPU plans are used.", name);
        deviceClass = nurlo::DeviceClass::CPU;
    }

    const char* version = nullptr;
    if (type == tolm::ObjectDetectorClassType::FACE_DET_V1) {
        version = "v1";
    } else if (type == tolm::ObjectDetectorClassType::FACE_DET_V2) {
        version = "v2";
    } else {
        tolm::log::error("[%s] unsupported detector type: %i", name, static_cast<int>(type));
        return TOLMError::InvalidConfig;
    }
    // The stage name completes the model name: version v1 and stage first give FaceDet_v1_first.
    // The logged paths and the loading loop build it the same way, so a change here must keep both
    // in step.
    const std::string prefix = std::string("FaceDet_") + version + "_";
    const char* stages[3] = {"first", "second", "third"};
    tolm::log::debug("[%s] Plan paths:", name);
    tolm::log::debug("[%s]     First: %s", name,
                     planPath(dataPath, prefix + stages[0], deviceClass).c_str());
    tolm::log::debug("[%s]     Second: %s", name,
                     planPath(dataPath, prefix + stages[1], deviceClass).c_str());
    tolm::log::debug("[%s]     Third: %s", name,
                     planPath(dataPath, prefix + stages[2], deviceClass).c_str());

    detector->cascade_ = std::make_unique<mtcnn::MTCNN>(launchOptions);

    // The plans stay local until every setting has been checked and are handed to the cascade near
    // the end, in the order first, second, third.
    std::shared_ptr<nurlo::Plan> plans[3];
    for (int i = 0; i < 3; ++i) {
        LoadedNetwork network = loadNetwork(dataPath, prefix + stages[i], deviceClass);
        // Both kinds of failure give the caller ModelNotLoaded; the distinction between loading
        // and opening survives in the log alone.
        if (network.failure == LoadedNetwork::Failure::Load) {
            tolm::log::error("[%s] Failed to load %s model: %s_%s.", name, name, name, stages[i]);
            return TOLMError::ModelNotLoaded;
        }
        if (network.failure != LoadedNetwork::Failure::None) {
            tolm::log::error("[%s] Failed to open %s model: %s_%s.", name, name, name, stages[i]);
            return TOLMError::ModelNotLoaded;
        }
        plans[i] = std::move(network.plan);
    }

    // Not null at this point, because types other than the two supported ones have already
    // returned InvalidConfig.
    const char* section = getSectionName(type);
    const float first = settings->getValue(section, "FirstThreshold").asFloat(0.6f);
    const float second = settings->getValue(section, "SecondThreshold").asFloat(0.7f);
    const float third = settings->getValue(section, "ThirdThreshold").asFloat(0.8f);
    const float scaleFactor = settings->getValue(section, "scaleFactor").asFloat(0.73f);
    int minFaceSize = settings->getValue(section, "minFaceSize").asInt(kMinFaceSize);
    const int redetectTolerance = settings->getValue(section, "redetectTolerance").asInt(0);
    const int useLNet = settings->getValue(section, "useLNet").asInt(1);

    // Out-of-range values would make the cascade loop or misbehave.
    const struct {
        const char* key;
        float value;
    } thresholds[] = {
        {"FirstThreshold", first}, {"SecondThreshold", second}, {"ThirdThreshold", third}};
    // Thresholds are refused rather than clamped, and the first bad one ends the creation: 0.6,
    // 1.2, 0.8 fails with a message naming SecondThreshold.
    for (const auto& t : thresholds) {
        if (!inUnitInterval(t.value)) {
            tolm::log::error("[%s] %s should be between 0 and 1!", name, t.key);
            return TOLMError::InvalidConfig;
        }
    }
    // Both ends are excluded because a factor of 1 would keep each pyramid level as large as the
    // one before it, and 0 would leave nothing after the first. The negated form also refuses NaN.
    if (!(scaleFactor > 0.0f && scaleFactor < 1.0f)) {
        tolm::log::error("[%s] scaleFactor should be between 0 and 1 (both excluded)!", name);
        return TOLMError::InvalidConfig;
    }
    // Unlike the thresholds, a small size is corrected with a warning and creation goes on: 12
    // becomes 20, while 35 is kept.
    if (minFaceSize < kMinFaceSize) {
        tolm::log::warn("[%s] minFaceSize value can't be less than %d. Going to use default: %d.",
                        name, kMinFaceSize, kMinFaceSize);
        minFaceSize = kMinFaceSize;
    }

    detector->cascade_->setCascadeThresholds(first, second, third);
    detector->cascade_->setScaleFactor(scaleFactor);
    detector->cascade_->setMinSize(minFaceSize);
    detector->redetectTolerance_ = redetectTolerance;

    tolm::log::debug("[%s]     FistThreshold : %f", name, first);
    tolm::log::debug("[%s]     SecondThreshold : %f", name, second);
    tolm::log::debug("[%s]     ThirdThreshold : %f", name, third);
    tolm::log::debug("[%s]     scaleFactor   : %f", name, scaleFactor);
    tolm::log::debug("[%s]     minFaceSize       : %d", name, minFaceSize);
    tolm::log::debug("[%s]     redetectTolerance  : %d", name, redetectTolerance);
    tolm::log::debug("[%s]     useLNet  : %d", name, useLNet != 0 ? 1 : 0);

    // Stored before the landmark detector is created, since that one is given the member and not
    // the parameter. computeLandmarks68 reads it again to pick the device id.
    detector->launchOptions_ = launchOptions;
    // With 0 landmarks68_ stays empty. That emptiness is the sole record of the setting:
    // batchDetect and commonRedetect test the pointer before they accept a request for 68 points.
    // Any other value, negative ones included, turns the network on.
    if (useLNet != 0) {
        detector->landmarks68_ =
            Landmarks68Detector::create(dataPath, settings, "LNet::Settings", deviceClass,
                                        detector->launchOptions_, tolm::SensorType::Visible);
        if (!detector->landmarks68_) {
            tolm::log::error("[%s] Failed to create landmarks detector!", name);
            return TOLMError::Internal;
        }
    }

    dumpLaunchOptions(name, deviceClass, detector->launchOptions_);

    detector->cascade_->setCascades(plans[0], plans[1], plans[2]);
    detector->deviceClass_ = deviceClass;
    tolm::log::debug("[%s] Model is loaded.", name);
    detector->setDetectionComparer(tolm::DetectionComparerType::NoComparer);
    // From here the returned pointer shares ownership, so the local reference can go out of scope
    // without freeing the detector.
    return {TOLMError::Ok, tolm::IDetectorPtr(detector)};
}

MTCNNDetector::~MTCNNDetector() = default;

const char* MTCNNDetector::logName() const {
    return type_ == tolm::ObjectDetectorClassType::FACE_DET_V1 ? "FaceDetV1" : "FaceDetV2";
}

tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> MTCNNDetector::detect(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
    uint32_t detectionPerImageNum, DetectionType type) {
    // An exception from the transfer, OpenCV, a cascade task or the landmark step is stopped here
    // and reported as Internal. It passes through batchDetect's locals first, so launched tasks
    // have been waited for by then.
    try {
        return batchDetect(images, rects, detectionPerImageNum, type);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> MTCNNDetector::batchDetect(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
    uint32_t detectionPerImageNum, DetectionType type) {
    // With validation switched off nothing below compares the two spans, so the caller must supply
    // one rectangle per image; rects[i] is read for each image.
    if (validationEnabled_) {
        const tolm::Result<TOLMError> valid = validate(images, rects, detectionPerImageNum, {});
        if (valid.isError()) return valid.getError();
    }
    if (!cascade_->ready()) {
        tolm::log::error("[FaceDetV1] Detector model is not loaded.");
        return TOLMError::ModuleNotInitialized;
    }
    const bool with5 = tolm::hasFlag(type, DetectionType::WithLandmarks5);
    const bool with68 = tolm::hasFlag(type, DetectionType::WithLandmarks68);
    // Checked before pixels are moved or tasks started, because computeLandmarks68 uses
    // landmarks68_ without a test of its own.
    if (with68 && !landmarks68_) {
        tolm::log::error(
            "[FaceDetV1] batchDetect - Landmarks68 requested, but `useLNet` is set to `0`!");
        return TOLMError::InvalidInput;
    }

    // The cascade reads pixels through cv::Mat views, which need host memory. `transferred` is
    // declared before `tasks` and is therefore destroyed after it: on each way out, the waiting is
    // over before these images are released.
    const ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
    const std::vector<tolm::Image>& hostImages = transferred.images;

    // Views on the transferred pixels; the cascade copies what it queues.
    LaunchedTasks tasks;
    tasks.futures.resize(images.size());
    for (uint32_t i = 0; i < images.size(); ++i) {
        const cv::Mat whole = convert::toCV::image(hostImages[i]);
        const tolm::Rect& r = rects[i];
        // A rectangle that reaches outside the image makes OpenCV throw, which surfaces as
        // Internal from detect; an empty image or a rectangle of no area gives an empty matrix and
        // InvalidInput below.
        const cv::Mat region =
            whole.empty() ? cv::Mat() : whole(cv::Rect(r.x, r.y, r.width, r.height));
        if (region.empty()) {
            tolm::log::error("[FaceDetV1] Failed to crop input image (check rect of interest).");
            return TOLMError::InvalidInput;
        }
        // A single image gains nothing from queueing and takes the plain call. Both calls deliver
        // through the same future, so the collecting loop needs no special case. The status
        // checked here covers the launch; the outcome of the run is checked again after get().
        const uint32_t status = images.size() == 1
                                    ? cascade_->detect(region, tasks.futures[i])
                                    : cascade_->detectAsync(region, tasks.futures[i]);
        const TOLMError mapped = mapDetectStatus(status);
        if (mapped != TOLMError::Ok) return mapped;
    }

    tolm::Ref<FaceDetectionBatch> batch = FaceDetectionBatch::create(images.size(), type);
    const tolm::IDetectionComparer* comparer = currentComparer();
    // Collecting is a loop of its own so that all images are launched before the first wait.
    // Merging it with the loop above would run them one after another.
    for (uint32_t i = 0; i < images.size(); ++i) {
        mtcnn::MTCNN::DetectionResult result = tasks.futures[i].get();
        const TOLMError mapped = mapDetectStatus(result.status);
        if (mapped != TOLMError::Ok) return mapped;

        const std::vector<mtcnn::Detection>& found = result.detections;
        const tolm::Image& image = hostImages[i];
        std::vector<tolm::Detection> candidates;
        candidates.reserve(found.size());
        for (const mtcnn::Detection& d : found) candidates.push_back(toDetection(d, image));

        // The limit caps the result and is no promise: 7 found with a limit of 3 keeps 3, 2 found
        // keeps 2, and a limit of 0 keeps none.
        const size_t kept = std::min<size_t>(found.size(), detectionPerImageNum);
        // Indices are sorted instead of boxes because `candidates` and `found` run in parallel:
        // the same index later fetches the box from one and its five points from the other.
        std::vector<size_t> order(found.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Without a comparer the indices stay as they are and the first `kept` faces of the
        // cascade's own order are returned. With one, just those first `kept` places are sorted;
        // the order of the rest is unspecified and unused.
        if (comparer) {
            std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                              [&](size_t a, size_t b) {
                                  return comparer->compare(image, candidates[a], candidates[b]);
                              });
        }
        std::vector<tolm::Detection>& detections = batch->detections(i);
        for (size_t k = 0; k < kept; ++k) {
            detections.push_back(candidates[order[k]]);
            if (with5) batch->landmarks5(i).push_back(relativeLandmarks5(found[order[k]]));
        }
    }

    // Has to run before the boxes are shifted below: computeLandmarks68 expects a box relative to
    // the region and adds the region's corner itself, so a shifted box would be offset twice.
    if (with68) {
        for (uint32_t i = 0; i < images.size(); ++i) {
            std::vector<tolm::Detection>& detections = batch->detections(i);
            for (size_t j = 0; j < detections.size(); ++j) {
                auto points = computeLandmarks68(hostImages[i], rects[i], detections[j]);
                if (points.isError()) {
                    tolm::log::error("[FaceDetV1Impl] Landmarks68 computing error");
                    return TOLMError::Internal;
                }
                batch->landmarks68(i).push_back(points.value);
                // When both kinds are requested, the cascade's five points pushed earlier are
                // overwritten with ones derived from the 68, so the two sets agree. Index j is
                // valid because the loop above pushed one entry per kept detection.
                if (with5) batch->landmarks5(i)[j] = tolm::convert(points.value);
            }
        }
    }

    for (uint32_t i = 0; i < images.size(); ++i) {
        // A box at (10, 20) in a region starting at (100, 50) is reported at (110, 70). Landmarks
        // need no shift, as they are relative to the box corner.
        for (tolm::Detection& d : batch->detections(i)) {
            d.rect.x += static_cast<float>(rects[i].x);
            d.rect.y += static_cast<float>(rects[i].y);
        }
    }
    return {TOLMError::Ok, tolm::IFaceDetectionBatchPtr(batch)};
}

// Takes a box relative to `region` and returns a square in image coordinates. Box (10, 20, 40, 60)
// in a region at (100, 50) of size 200 x 200: y moves down by 8% of the height to 24, the side is
// 60, x becomes 10 + (40 - 60) / 2 = 0, and landmarkBox and cropSource are both (100, 74, 60, 60).
Landmarks68Square landmarks68Square(const tolm::BaseRect<float>& box, const tolm::Rect& region) {
    const int x = static_cast<int>(box.x);
    const int y = static_cast<int>(box.y);
    const int w = static_cast<int>(box.width);
    const int h = static_cast<int>(box.height);
    const int shiftedY = static_cast<int>(static_cast<float>(y) + static_cast<float>(h) * 0.08f);
    const float side = static_cast<float>(std::max(h, w));
    // floor and a plain cast differ once the square starts left of the region: x = 0, w = 41 and
    // side = 60 give -9.5, which becomes -10 here and would be cut to -9 by the cast.
    const int bx = static_cast<int>(std::floor(x + (static_cast<double>(w) - side) * 0.5));
    const int by = static_cast<int>(std::floor(shiftedY + (static_cast<double>(h) - side) * 0.5));

    Landmarks68Square square;
    square.side = static_cast<int>(side);
    const int squareX = bx + region.x;
    const int squareY = by + region.y;
    square.landmarkBox =
        tolm::BaseRect<float>(static_cast<float>(squareX), static_cast<float>(squareY),
                              static_cast<float>(square.side), static_cast<float>(square.side));
    // The square is clipped to the region, not to the image, so pixels outside the requested area
    // are not read. A square from 90 to 150 in a region starting at 100 leaves 50 columns in
    // cropSource while `side` stays 60.
    const int left = std::max(squareX, region.x);
    const int top = std::max(squareY, region.y);
    const int right = std::min(squareX + square.side, region.x + region.width);
    const int bottom = std::min(squareY + square.side, region.y + region.height);
    // If the square misses the region altogether, cropSource keeps its default value instead of
    // receiving a negative size.
    if (right > left && bottom > top)
        square.cropSource = tolm::Rect(left, top, right - left, bottom - top);
    return square;
}

// Cuts the square around one detection, resizes it to the landmark network's input and runs that
// network. `detection` must be relative to `region`, and landmarks68_ must be set, which both
// callers check first. The points come back relative to the detection's corner, like those of
// relativeLandmarks5 but without the clamp at 0.
tolm::ResultValue<TOLMError, tolm::Landmarks68> MTCNNDetector::computeLandmarks68(
    const tolm::Image& image, const tolm::Rect& region, const tolm::Detection& detection) const {
    Landmarks68Context context;
    context.source = image;
    context.region = region;
    context.detectionBox = detection.rect;

    const Landmarks68Square square = landmarks68Square(detection.rect, region);
    context.landmarkBox = square.landmarkBox;
    const int s = square.side;
    const tolm::Rect& source = square.cropSource;

    // The crop size is read from the landmark detector, so a network with a different input size
    // needs no change here.
    const nurlo::TensorShape shape = landmarks68_->requiredTensorShape();
    context.cropDesc.sourceRect = source;
    context.cropDesc.canvasOffset = {0, 0};
    context.cropDesc.canvasSize = {s, s};
    context.cropDesc.targetSize = {shape[2], shape[1]};
    context.cropDesc.imageIndex = 0;
    context.cropDesc.scale = 1.0f;
    context.cropDesc.interpolation = 1;
    context.cropDesc.nhwc = false;

    // The crop is made where the landmark network runs, so the image is transferred again to that
    // device's memory even though batchDetect already holds a host copy.
    const nurlo::MemoryResidence residence = memoryResidence(deviceClass_);
    const int deviceId = getDeviceId(residence, launchOptions_);
    context.transferred =
        transferImagesAsync(residence, tolm::Span<const tolm::Image>(&context.source, 1), deviceId)
            .get();
    context.crop = Cropper::get(deviceClass_)
                       .padCropResizeAsync(context.transferred.images, {&context.cropDesc, 1},
                                           std::nullopt, nullptr, deviceId)
                       .get();

    auto points = landmarks68_->detectLandmarks(context.crop.tensor, context.landmarkBox);
    if (points.isError()) return {points.getError(), tolm::Landmarks68()};
    // The region's corner is added before the cast, giving the detection's whole-pixel corner in
    // the image: a box at (10, 20) in a region at (100, 50) gives an origin of (110, 70), and a
    // point at (125, 90) is returned as (15, 20).
    const float originX = static_cast<float>(static_cast<int>(detection.rect.x + region.x));
    const float originY = static_cast<float>(static_cast<int>(detection.rect.y + region.y));
    for (tolm::Vector2<float>& p : points.value.landmarks) {
        p.x -= originX;
        p.y -= originY;
    }
    return {TOLMError::Ok, points.value};
}

tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> MTCNNDetector::redetect(
    tolm::Span<const tolm::Image> images, tolm::IFaceDetectionBatchPtr batch, DetectionType type) {
    // Same guard as in detect: exceptions from the steps below become Internal.
    try {
        return batchRedetect(images, batch, type);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr> MTCNNDetector::batchRedetect(
    tolm::Span<const tolm::Image> images, const tolm::IFaceDetectionBatchPtr& batch,
    DetectionType type) {
    if (validationEnabled_) {
        const tolm::Result<TOLMError> valid = validate(images, batch, {});
        if (valid.isError()) return valid.getError();
    }
    const ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();

    tolm::Ref<FaceDetectionBatch> result = FaceDetectionBatch::create(images.size(), type);
    // Stops at the first image that has a detection. If there is none, the call succeeds with a
    // batch of one empty entry per image, before the cascade or the landmark network is asked
    // whether it is available.
    bool any = false;
    for (uint32_t i = 0; i < batch->getSize() && !any; ++i) any = batch->getSize(i) > 0;
    if (!any) {
        tolm::log::info("[FaceDetV1] Input detectionBatch all detections is empty!");
        return {TOLMError::Ok, tolm::IFaceDetectionBatchPtr(result)};
    }

    const bool with5 = tolm::hasFlag(type, DetectionType::WithLandmarks5);
    const bool with68 = tolm::hasFlag(type, DetectionType::WithLandmarks68);
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Span<const tolm::Detection> previous = batch->getDetections(i);
        std::vector<tolm::Detection>& detections = result->detections(i);
        // Each output slot belongs to the input detection of the same index. A lost face leaves
        // its slot default-constructed instead of removing it, so callers can still match results
        // to the faces they passed.
        detections.resize(previous.size());
        if (with5) result->landmarks5(i).resize(previous.size());
        if (with68) result->landmarks68(i).resize(previous.size());
        for (uint32_t j = 0; j < previous.size(); ++j) {
            // A copy, because commonRedetect overwrites the detection it is given while the input
            // batch must stay unchanged.
            tolm::Detection face = previous[j];
            tolm::Landmarks5 points5;
            tolm::Landmarks68 points68;
            // The five-point buffer is passed even when not requested, since commonRedetect
            // refuses to run without it; a null 68-point buffer means that step is skipped.
            auto found = commonRedetect(transferred.images[i], face, &points5,
                                        with68 ? &points68 : nullptr, redetectTolerance_);
            // A lost face is skipped, but a real error for one face ends the call for the whole
            // batch and discards the faces already found.
            if (found.isError()) return found.getError();
            if (!found.value) continue;
            detections[j] = face;
            // These are the cascade's own five points, also when 68 points are requested;
            // batchDetect derives them from the 68 in that case.
            if (with5) result->landmarks5(i)[j] = points5;
            if (with68) result->landmarks68(i)[j] = points68;
        }
    }
    return {TOLMError::Ok, tolm::IFaceDetectionBatchPtr(result)};
}

// Looks for one known face again in `image`. Ok with true means found, with `detection` and the
// buffers updated; Ok with false means lost, with all of them untouched; any other code is a
// failure, after which the outputs may be partly written.
tolm::ResultValue<TOLMError, bool> MTCNNDetector::commonRedetect(const tolm::Image& image,
                                                                 tolm::Detection& detection,
                                                                 tolm::Landmarks5* landmarks5,
                                                                 tolm::Landmarks68* landmarks68,
                                                                 int tolerance) const {
    // Runs whatever validationEnabled_ says, unlike the batch checks, so each detection is checked
    // here even when batch validation is off.
    const TOLMError valid = validation_.checkInput(image, detection, {kAcceptedFormat}, 0);
    if (valid != TOLMError::Ok) return {valid, false};
    if (!landmarks5) {
        tolm::log::error("[FaceDetV1] Landmarks5 buffer is not provided.");
        return {TOLMError::InvalidInput, false};
    }
    if (landmarks68 && !landmarks68_) {
        tolm::log::error("[FaceDetV1] Landmarks68 requested, but `useLNet` is set to `0`!");
        return {TOLMError::InvalidInput, false};
    }
    if (!cascade_->ready()) {
        tolm::log::error("[FaceDetV1] Detector model is not loaded.");
        return {TOLMError::ModuleNotInitialized, false};
    }
    const cv::Mat whole = convert::toCV::image(image);
    if (whole.empty()) {
        tolm::log::error("[FaceDetV1] Failed to crop input image (check rect of interest).");
        return {TOLMError::InvalidInput, false};
    }

    const float width = static_cast<float>(image.getWidth());
    const float height = static_cast<float>(image.getHeight());
    const tolm::BaseRect<float>& r = detection.rect;
    // Clips the box to the image before it becomes integers. In a 100 x 100 image, a box at (-5,
    // 10) of size 50 x 40 gives left 0, top 10, right 45 and bottom 50.
    const float left = std::max(r.x, 0.0f);
    const float top = std::max(r.y, 0.0f);
    const float right = std::min(r.x + r.width, width);
    const float bottom = std::min(r.y + r.height, height);
    // Refuses boxes that lie outside the image or have no area. Written as negations so that NaN
    // coordinates are refused too; they would otherwise reach the casts below, where converting
    // them to int is undefined.
    if (!(right > left) || !(bottom > top)) {
        tolm::log::error("[FaceDetV1] Rect is invalid.");
        return {TOLMError::InvalidInput, false};
    }

    mtcnn::Detection face;
    face.x1 = static_cast<int>(left);
    face.y1 = static_cast<int>(top);
    face.x2 = static_cast<int>(right);
    face.y2 = static_cast<int>(bottom);
    face.score = detection.score;
    // `face` goes in as the old position and comes back as the new one, which is why `detection`
    // is not written until the status is known.
    const uint32_t status = cascade_->redetect(whole, face, tolerance, nullptr);
    // Losing a face is an expected outcome, hence the debug level and the Ok code, with false
    // telling the caller.
    if (status == mtcnn::NoFaces) {
        tolm::log::debug("[FaceDetV1] Redetect: No faces found.");
        return {TOLMError::Ok, false};
    }
    if (status != mtcnn::Ok) {
        tolm::log::error("[FaceDetV1] Redetect: Detection failed with error: %s.",
                         status == mtcnn::HighMemoryUsage
                             ? "Memory usage exceeds watermark threshold"
                             : statusText(status));
        return {TOLMError::Internal, false};
    }

    detection = toDetection(face, image);
    *landmarks5 = relativeLandmarks5(face);
    if (landmarks68) {
        // The redetected box is already in image coordinates, so the region is the whole image
        // with its corner at (0, 0), and computeLandmarks68 adds no offset.
        auto points = computeLandmarks68(
            image, tolm::Rect(0, 0, image.getWidth(), image.getHeight()), detection);
        if (points.isError()) {
            tolm::log::error("[FaceDetV1Impl] Landmarks68 computing error");
            return {TOLMError::Internal, false};
        }
        *landmarks68 = points.value;
    }
    return {TOLMError::Ok, true};
}

tolm::Result<TOLMError> MTCNNDetector::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Span<const tolm::Detection>> detections,
    tolm::Span<tolm::Span<tolm::Result<TOLMError>>> errors) const {
    return validation_.checkInputs(images,
                                   tolm::Span<const tolm::Span<const tolm::Detection>>(detections),
                                   {kAcceptedFormat}, tolm::Span<const Validation::Errors>(errors));
}

tolm::Result<TOLMError> MTCNNDetector::validate(tolm::Span<const tolm::Image> images,
                                                tolm::Span<const tolm::Rect> rects,
                                                uint32_t detectionPerImageNum,
                                                tolm::Span<tolm::Result<TOLMError>> errors) const {
    // A count above the signed range reads as negative and is refused.
    return validation_.checkInputs(images, rects, {kAcceptedFormat},
                                   static_cast<int32_t>(detectionPerImageNum), errors);
}

tolm::Result<TOLMError> MTCNNDetector::validate(tolm::Span<const tolm::Image> images,
                                                tolm::IFaceDetectionBatchPtr batch,
                                                tolm::Span<tolm::Result<TOLMError>> errors) const {
    // The null check has to come first, since the size comparison reads through the pointer. Sizes
    // must match because batchRedetect pairs image i with entry i of the batch. The detections
    // themselves are not examined here; commonRedetect checks them one at a time.
    if (!batch) {
        tolm::log::error("[FaceDetV1] Input detectionBatch is nullptr!");
        return TOLMError::InvalidBatch;
    }
    if (batch->getSize() != images.size()) {
        tolm::log::error(
            "[FaceDetV1] Wrong size of input detectionBatch (%i) - must be the same with images "
            "span size (%i)",
            static_cast<int>(batch->getSize()), static_cast<int>(images.size()));
        return TOLMError::InvalidSpanSize;
    }
    return validation_.checkInputs(images, {kAcceptedFormat}, errors);
}

tolm::Result<TOLMError> MTCNNDetector::validateOne(const tolm::Image& image,
                                                   const tolm::Rect& rect) const {
    return validation_.checkInput(image, rect, {kAcceptedFormat}, 0);
}

orix::future<tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr>> MTCNNDetector::detectAsync(
    tolm::Span<const tolm::Image>, tolm::Span<const tolm::Rect>, uint32_t, DetectionType) const {
    // The exception leaves the call itself, so the caller gets no future to wait on and must catch
    // at the call site. redetectAsync behaves the same way.
    tolm::log::error("[%s] MTCNNDetector::detectAsync is not implemented.", logName());
    throw tolm::Exception(TOLMError::NotImplemented);
}

orix::future<tolm::ResultValue<TOLMError, tolm::IFaceDetectionBatchPtr>>
MTCNNDetector::redetectAsync(tolm::Span<const tolm::Image>, tolm::IFaceDetectionBatchPtr,
                             DetectionType) const {
    tolm::log::error("[%s] MTCNNDetector::redetectAsync is not implemented.", logName());
    throw tolm::Exception(TOLMError::NotImplemented);
}

}  // namespace tolm_internal
