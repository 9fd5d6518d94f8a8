#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// One of the four orientations of a picture, in the order of the model's four
// scores. Which turn each value stands for is fixed by the trained model; the
// estimator passes the index on without interpreting it.
enum class OrientationType : int32_t {
    Orientation0 = 0,
    Orientation1 = 1,
    Orientation2 = 2,
    Orientation3 = 3,
};

// Tells the orientation of whole R8G8B8 pictures of any size. Immutable; any
// thread may call any operation at once.
struct IOrientationEstimator : IRefCounted {
    // One picture: the image's own code (InvalidImage, InvalidImageFormat)
    // when it fails its check, Internal for a runtime failure; the value is
    // Orientation0 with every error.
    virtual ResultValue<TOLMError, OrientationType> estimate(const Image& image) const = 0;
    // A batch, `out` sized by the caller: InvalidSpanSize for an empty image
    // span or an output span of another size, ValidationFailed when any image
    // fails its check, Internal for a runtime failure. `out` is written on Ok
    // only, item i for image i.
    virtual Result<TOLMError> estimate(Span<const Image> images,
                                       Span<OrientationType> out) const = 0;
    // Per-image checks: `errors` is empty or as long as `images`.
    virtual Result<TOLMError> validate(Span<const Image> images,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IOrientationEstimator() = default;
};

using IOrientationEstimatorPtr = Ref<IOrientationEstimator>;

}  // namespace tolm
