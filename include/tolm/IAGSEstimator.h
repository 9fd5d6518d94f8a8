#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// The AGS score of faces given as whole R8G8B8 images and a detection in
// each: the raw network output for the face's square 48x48 crop. Immutable;
// any thread may call any operation at once.
struct IAGSEstimator : IRefCounted {
    // One face: the check's code and 0 when the image or detection fails.
    virtual ResultValue<TOLMError, float> estimate(const Image& image,
                                                   const Detection& detection) const = 0;
    // A batch, detection i in image i, `out` sized by the caller:
    // InvalidSpanSize for an empty image span or an output span of another
    // size, the validation's code for bad items (ValidationFailed) or a
    // detection span of another size (InvalidSpanSize), Internal for a runtime
    // failure. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       Span<float> out) const = 0;
    // Per-item checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IAGSEstimator() = default;
};

using IAGSEstimatorPtr = Ref<IAGSEstimator>;

}  // namespace tolm
