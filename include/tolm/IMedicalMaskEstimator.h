#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The basic decision: one of three states.
enum class MedicalMask : uint32_t {
    Mask = 0,
    NoMask = 1,
    OccludedFace = 2,
};

// The extended decision: one of four states.
enum class MedicalMaskExtended : uint32_t {
    Mask = 0,
    NoMask = 1,
    MaskNotInPlace = 2,
    OccludedFace = 3,
};

// Basic result for one face.
struct MedicalMaskEstimation {
    MedicalMask result = MedicalMask::Mask;
    // The six-class network's class inside the decided state: 0 or 1 for Mask,
    // 2 or 3 for NoMask, 4 or 5 for OccludedFace. Always 0 from the first
    // model generation.
    int32_t subType = 0;
    float mask = 0.0f;          // state scores
    float noMask = 0.0f;
    float occludedFace = 0.0f;
    // The six weighted and normalised class scores of the second model
    // generation; zeros from the first.
    float normalizedScores[6] = {};
};

// Extended result for one face.
struct MedicalMaskEstimationExtended {
    MedicalMaskExtended result = MedicalMaskExtended::Mask;
    float mask = 0.0f;  // state scores
    float noMask = 0.0f;
    float maskNotInPlace = 0.0f;
    float occludedFace = 0.0f;
};

static_assert(sizeof(MedicalMaskEstimation) == 44, "state, sub-type, 3 scores, 6 scores");
static_assert(sizeof(MedicalMaskEstimationExtended) == 20, "state and 4 scores");

// Tells whether a face wears a medical mask, on 250x250 R8G8B8 warped faces
// (a fixed rectangle of the warp is read) or on R8G8B8 images of any size with
// one detection each (the detection, clipped to its image, is read). Record
// spans are sized by the caller and written only when the call returns Ok.
// Immutable; any thread may call any operation at once.
struct IMedicalMaskEstimator : IRefCounted {
    virtual Result<TOLMError> estimate(const Image& warp,
                                       MedicalMaskEstimation& estimation) const = 0;
    virtual Result<TOLMError> estimate(const Image& warp,
                                       MedicalMaskEstimationExtended& estimation) const = 0;
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       MedicalMaskEstimation& estimation) const = 0;
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       MedicalMaskEstimationExtended& estimation) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<MedicalMaskEstimation> estimations) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<MedicalMaskEstimationExtended> estimations) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<MedicalMaskEstimation> estimations) const = 0;
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<MedicalMaskEstimationExtended> estimations) const = 0;
    // Per-item checks. With exactly one image the call returns that image's
    // own code and leaves `errors` unwritten; otherwise `errors` is empty or
    // as long as the images, and any failure gives ValidationFailed.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IMedicalMaskEstimator() = default;
};

using IMedicalMaskEstimatorPtr = Ref<IMedicalMaskEstimator>;

}  // namespace tolm
