#pragma once

#include <nurlo/Runtime.h>
#include <tolm/DetectorTypes.h>
#include <tolm/ISettingsProvider.h>

#include <memory>

#include "Detector/Detector.h"
#include "Detector/LandmarksDetector.h"
#include "Detector/MTCNN/MTCNN.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// Where the 68-point network looks for one face: the square around the box
// (shifted down by 8 % of its height), in image coordinates, and the part of
// it inside the region (all zero when none is).
struct Landmarks68Square {
    tolm::BaseRect<float> landmarkBox;
    tolm::Rect cropSource;
    int side = 0;
};
// `box` is in the coordinates of `region`, a region of the image.
Landmarks68Square landmarks68Square(const tolm::BaseRect<float>& box, const tolm::Rect& region);

// The face detector over the three-stage cascade, with the 68-point landmark
// network when "useLNet" is set. Holds no lock and no per-call state: the
// only mutable state is the current comparer (see IDetector).
class MTCNNDetector final : public PublicObjectImpl<Detector> {
public:
    // Reads "FaceDetV1::Settings" (type 4) or "FaceDetV2::Settings" (type 5)
    // from `settings` and loads the cascade plans `dataPath`/FaceDet_v<1|2>_
    // <first|second|third>_<device suffix>.plan. Codes: the device check's,
    // InvalidConfig for another type or a threshold outside [0, 1] or a scale
    // factor outside (0, 1), ModelNotLoaded for a plan that cannot be opened
    // or loaded, Internal when the landmark network cannot be made. Every
    // failure is logged and leaves nothing behind.
    static tolm::ResultValue<tolm::TOLMError, tolm::IDetectorPtr> create(
        const char* dataPath, tolm::ISettingsProvider* settings, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::ObjectDetectorClassType type);

    // The settings section of a detector type; null (logged) for any type
    // other than 4 and 5.
    static const char* getSectionName(tolm::ObjectDetectorClassType type);

    ~MTCNNDetector() override;

    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> detect(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
        uint32_t detectionPerImageNum, tolm::DetectionType type) override;
    using Detector::redetect;
    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> redetect(
        tolm::Span<const tolm::Image> images, tolm::IFaceDetectionBatchPtr batch,
        tolm::DetectionType type) override;

    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Span<const tolm::Detection>> detections,
        tolm::Span<tolm::Span<tolm::Result<tolm::TOLMError>>> errors) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
        uint32_t detectionPerImageNum,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images, tolm::IFaceDetectionBatchPtr batch,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;
    tolm::Result<tolm::TOLMError> validateOne(const tolm::Image& image,
                                              const tolm::Rect& rect) const override;

    orix::future<tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr>> detectAsync(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
        uint32_t detectionPerImageNum, tolm::DetectionType type) const override;
    orix::future<tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr>> redetectAsync(
        tolm::Span<const tolm::Image> images, tolm::IFaceDetectionBatchPtr batch,
        tolm::DetectionType type) const override;

    // Extra methods for tests, not in the public interface.
    const mtcnn::MTCNN& cascade() const { return *cascade_; }
    bool hasLandmarksNetwork() const { return static_cast<bool>(landmarks68_); }
    int redetectTolerance() const { return redetectTolerance_; }
    nurlo::DeviceClass deviceClass() const { return deviceClass_; }
    mtcnn::MTCNN& cascadeForTesting() { return *cascade_; }

private:
    using Landmarks68Detector = LandmarksDetector<tolm::Landmarks68>;

    MTCNNDetector() = default;

    const char* logName() const;

    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> batchDetect(
        tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Rect> rects,
        uint32_t detectionPerImageNum, tolm::DetectionType type);
    tolm::ResultValue<tolm::TOLMError, tolm::IFaceDetectionBatchPtr> batchRedetect(
        tolm::Span<const tolm::Image> images, const tolm::IFaceDetectionBatchPtr& batch,
        tolm::DetectionType type);
    // One face: true when it is found, and then `detection` and the buffers
    // hold the refined face.
    tolm::ResultValue<tolm::TOLMError, bool> commonRedetect(const tolm::Image& image,
                                                            tolm::Detection& detection,
                                                            tolm::Landmarks5* landmarks5,
                                                            tolm::Landmarks68* landmarks68,
                                                            int tolerance) const;
    // The 68 points of one face, relative to the detection's top-left corner;
    // `detection` is in the coordinates of `region`, a region of `image`.
    tolm::ResultValue<tolm::TOLMError, tolm::Landmarks68> computeLandmarks68(
        const tolm::Image& image, const tolm::Rect& region, const tolm::Detection& detection) const;

    std::unique_ptr<mtcnn::MTCNN> cascade_;
    std::unique_ptr<Landmarks68Detector> landmarks68_;
    nurlo::runtime::LaunchOptions launchOptions_;
    tolm::ObjectDetectorClassType type_ = tolm::ObjectDetectorClassType::FACE_DET_V2;
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::CPU;
    int redetectTolerance_ = 0;
};

}  // namespace tolm_internal
