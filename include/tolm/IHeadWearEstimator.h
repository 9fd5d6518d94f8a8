#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// What a face wears on its head: ten type classes and a two-way state from
// the score p0 of type class 0. The labels of the classes belong to the
// model.
struct HeadWearEstimation {
    // 0 when 1 - p0 > p0 (strictly), else 1 (also on a tie and for a NaN p0).
    int32_t state = 0;
    float stateScores[2] = {};  // 1 - p0, then p0
    // The index of the largest type score: the lowest index wins a tie and a
    // NaN never wins (a NaN p0 keeps 0).
    uint8_t type = 0;
    float typeScores[10] = {};  // p0 to p9, in the network's order
};

// Classifies the head wear of 250x250 R8G8B8 warped faces (the whole warp);
// a batch goes through the network at once. Immutable; any thread may call
// any operation at once. On any failure nothing is written.
struct IHeadWearEstimator : IRefCounted {
    // One face: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check.
    virtual Result<TOLMError> estimate(const Image& warp, HeadWearEstimation& out) const = 0;
    // A batch, `out` sized by the caller: InvalidInput for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for a runtime failure or a plan short of ten
    // scores per face. Item i is image i's.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<HeadWearEstimation> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `warps`
    // (InvalidSpanSize otherwise, and for an empty image span).
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IHeadWearEstimator() = default;
};

using IHeadWearEstimatorPtr = Ref<IHeadWearEstimator>;

}  // namespace tolm
