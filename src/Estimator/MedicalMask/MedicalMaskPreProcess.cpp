#include "Estimator/MedicalMask/MedicalMaskPreProcess.h"

#include <algorithm>

#include "SDK/Truncation.h"

namespace tolm_internal {

tolm::Rect MedicalMaskV1PreProcessParamsHolder::getWarpCropRect() const { return {50, 30, 150, 190}; }

std::optional<MeanStd> MedicalMaskV1PreProcessParamsHolder::getNormalizationParams() const {
    return MeanStd{{123.675f, 116.28f, 103.53f}, {255.0f, 255.0f, 255.0f}};
}

tolm::Vector2<int> MedicalMaskV1PreProcessParamsHolder::getTensorSize() const { return {64, 64}; }

tolm::Rect MedicalMaskV2PreProcessParamsHolder::getWarpCropRect() const { return {13, 13, 224, 224}; }

std::optional<MeanStd> MedicalMaskV2PreProcessParamsHolder::getNormalizationParams() const {
    return std::nullopt;
}

tolm::Vector2<int> MedicalMaskV2PreProcessParamsHolder::getTensorSize() const { return {112, 112}; }

namespace medical_mask {

tolm::Rect detectionCropRect(const tolm::Detection& detection) noexcept {
    const tolm::FloatRect& r = detection.rect;
    const float x0 = std::max(r.x, 0.0f);
    const float y0 = std::max(r.y, 0.0f);
    const float w = std::min(r.x + r.width, static_cast<float>(detection.imageWidth)) - x0;
    const float h = std::min(r.y + r.height, static_cast<float>(detection.imageHeight)) - y0;
    if (!(w > 0.0f && h > 0.0f)) return {};
    return {truncToInt(x0), truncToInt(y0), truncToInt(w), truncToInt(h)};
}

}  // namespace medical_mask
}  // namespace tolm_internal
