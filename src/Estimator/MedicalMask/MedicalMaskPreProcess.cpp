/*
 * Supplies the constant crop, normalisation and input size of each model generation, and leaves
 * the clipping of detections to the shared frame code.
 */
#include "Estimator/MedicalMask/MedicalMaskPreProcess.h"

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {

tolm::Rect MedicalMaskV1PreProcessParamsHolder::getWarpCropRect() const { return {50, 30, 150, 190}; }

std::optional<MeanStd> MedicalMaskV1PreProcessParamsHolder::getNormalizationParams() const {
    // For red, 0 becomes about -0.485 and 255 about 0.515.
    return MeanStd{{123.675f, 116.28f, 103.53f}, {255.0f, 255.0f, 255.0f}};
}

tolm::Vector2<int> MedicalMaskV1PreProcessParamsHolder::getTensorSize() const { return {64, 64}; }

// Centred: 13 + 224 leaves 13 of the 250 pixels on the far side.
tolm::Rect MedicalMaskV2PreProcessParamsHolder::getWarpCropRect() const { return {13, 13, 224, 224}; }

std::optional<MeanStd> MedicalMaskV2PreProcessParamsHolder::getNormalizationParams() const {
    return std::nullopt;
}

tolm::Vector2<int> MedicalMaskV2PreProcessParamsHolder::getTensorSize() const { return {112, 112}; }

namespace medical_mask {

tolm::Rect detectionCropRect(const tolm::Detection& detection) noexcept {
    return frame::clipToRecordedImage(detection);
}

}  // namespace medical_mask
}  // namespace tolm_internal
