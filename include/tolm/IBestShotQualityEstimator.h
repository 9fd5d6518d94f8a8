#pragma once

#include <orix/Future.h>
#include <tolm/Detection.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolm {

// The head pose and the AGS score of faces given as whole R8G8B8 images and a
// detection in each (detection i in image i): the two measures by which a
// caller picks the best shot of a face. Immutable; any thread may call any
// operation at once.
struct IBestShotQualityEstimator : IRefCounted {
    // Request bits. Exactly 1, 2, 3 and 0xFFFF are accepted.
    enum EstimationRequest : uint32_t {
        estimateAGS = 1,
        estimateHeadPose = 2,
        estimateAll = 0xFFFF,
    };

    // One face; an empty member was not estimated.
    struct EstimationResult {
        std::optional<HeadPoseEstimation> headPose;
        std::optional<float> ags;
    };

    // One face: the check's code or InvalidInput for a bad request leave
    // `result` untouched.
    virtual Result<TOLMError> estimate(const Image& image, const Detection& detection,
                                       EstimationRequest request,
                                       EstimationResult& result) const = 0;
    // A batch, `results` sized by the caller. Span sizes are checked before
    // every result is reset; only the requested members are then filled.
    virtual Result<TOLMError> estimate(Span<const Image> images, Span<const Detection> detections,
                                       EstimationRequest request,
                                       Span<EstimationResult> results) const = 0;
    // One record per image. Throws tolm::Exception for a bad input or
    // request; the arrays passed must stay valid until the future completes.
    virtual orix::future<std::vector<EstimationResult>> estimateAsync(
        Span<const Image> images, Span<const Detection> detections,
        EstimationRequest request) const = 0;
    // Per-item checks (`errors` is empty or as long as `images`), then the
    // request.
    virtual Result<TOLMError> validate(Span<const Image> images, Span<const Detection> detections,
                                       EstimationRequest request,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IBestShotQualityEstimator() = default;
};

using IBestShotQualityEstimatorPtr = Ref<IBestShotQualityEstimator>;

}  // namespace tolm
