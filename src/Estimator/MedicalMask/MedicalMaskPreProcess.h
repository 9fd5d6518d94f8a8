#pragma once

// What each medical-mask model generation crops and how it normalises: the
// per-version parameter holders, and the source rectangle of the detection
// form. No pixels, no runtime.

#include <tolm/Detection.h>
#include <tolm/Types.h>

#include <optional>

#include "Crop/Cropper.h"

namespace tolm_internal {

// The crop of one model generation. Implementations return constants.
class IMedicalMaskPreProcessParamsHolder {
public:
    virtual ~IMedicalMaskPreProcessParamsHolder() = default;
    // The rectangle of a 250x250 warp the network reads.
    virtual tolm::Rect getWarpCropRect() const = 0;
    // The normalisation in pixel units, or none (raw pixel values).
    virtual std::optional<MeanStd> getNormalizationParams() const = 0;
    // The network input: x the width, y the height.
    virtual tolm::Vector2<int> getTensorSize() const = 0;
};

// First generation ("mask_clf_v1"): (50, 30, 150, 190) of the warp to 64x64,
// each R, G, B value v as (v - mean) / 255 with mean (123.675, 116.28, 103.53).
class MedicalMaskV1PreProcessParamsHolder final : public IMedicalMaskPreProcessParamsHolder {
public:
    tolm::Rect getWarpCropRect() const override;
    std::optional<MeanStd> getNormalizationParams() const override;
    tolm::Vector2<int> getTensorSize() const override;
};

// Second generation ("mask_clf_v3"): (13, 13, 224, 224) of the warp to
// 112x112, raw pixel values.
class MedicalMaskV2PreProcessParamsHolder final : public IMedicalMaskPreProcessParamsHolder {
public:
    tolm::Rect getWarpCropRect() const override;
    std::optional<MeanStd> getNormalizationParams() const override;
    tolm::Vector2<int> getTensorSize() const override;
};

namespace medical_mask {

// The source rectangle of the detection form: the detection clipped, in
// float, to the image size recorded in it, then truncated toward zero; all
// zero when nothing is left. The crop is stretched to the network input
// without keeping its aspect ratio.
tolm::Rect detectionCropRect(const tolm::Detection& detection) noexcept;

}  // namespace medical_mask
}  // namespace tolm_internal
