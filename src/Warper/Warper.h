/*
 * Declares the implementation of tolm::IWarper around one value, the tolm::Transformation.
 * createTransformation yields it for a detection and its five landmarks, and the warp, unwarp and
 * warpAsync calls take it as input, so it has to be obtained first and the same one passed in both
 * directions. The synchronous calls write through an out parameter and report failure in their
 * Result, while warpAsync hands its images over inside a future.
 */
#pragma once

#include <tolm/IWarper.h>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The face warper: pure geometry over OpenCV, image warps as host tasks of
// the inference runtime. Holds copies of the process-wide template centre and
// spread and never changes after create, so one warper serves any number of
// threads at once.
class Warper final : public PublicObjectImpl<tolm::IWarper> {
public:
    // Cannot fail short of memory (Internal then); loads nothing.
    static tolm::ResultValue<tolm::TOLMError, tolm::IWarperPtr> create();

    // The return type has no error channel, so a caller has to look at the transformation itself,
    // at isValid, before relying on it.
    tolm::Transformation createTransformation(const tolm::Detection& detection,
                                              const tolm::Landmarks5& landmarks) const override;

    tolm::Result<tolm::TOLMError> warp(const tolm::Image& image,
                                       const tolm::Transformation& transformation,
                                       tolm::Image& out) const override;
    tolm::Result<tolm::TOLMError> warp(tolm::Span<const tolm::Image> images,
                                       tolm::Span<const tolm::Transformation> transformations,
                                       tolm::Span<tolm::Image> out) const override;
    tolm::Result<tolm::TOLMError> warp(const tolm::Landmarks5& landmarks,
                                       const tolm::Transformation& transformation,
                                       tolm::Landmarks5& out) const override;
    tolm::Result<tolm::TOLMError> warp(const tolm::Landmarks68& landmarks,
                                       const tolm::Transformation& transformation,
                                       tolm::Landmarks68& out) const override;

    tolm::Result<tolm::TOLMError> unwarp(const tolm::EyesEstimation& eyes,
                                         const tolm::Transformation& transformation,
                                         tolm::EyesEstimation& out) const override;
    tolm::Result<tolm::TOLMError> unwarp(const tolm::Landmarks5& landmarks,
                                         const tolm::Transformation& transformation,
                                         tolm::Landmarks5& out) const override;
    tolm::Result<tolm::TOLMError> unwarp(const tolm::Landmarks68& landmarks,
                                         const tolm::Transformation& transformation,
                                         tolm::Landmarks68& out) const override;
    // Gaze is a pair of angles, not a position: detail::rotateGaze needs the transformation's
    // angleDeg and none of its scale or centre.
    tolm::Result<tolm::TOLMError> unwarp(const tolm::GazeEstimation& gaze,
                                         const tolm::Transformation& transformation,
                                         tolm::GazeEstimation& out) const override;

    // Takes no out span, unlike the batch warp: the images arrive in a vector owned by the future.
    orix::future<std::vector<tolm::Image>> warpAsync(
        tolm::Span<const tolm::Image> images,
        tolm::Span<const tolm::Transformation> transformations) const override;

private:
    // Private, so outside code gets instances through create().
    Warper(tolm::Vector2<float> center, float spread) noexcept
        : templateCenter(center), templateSpread(spread) {}

    // Both values have to describe the same template: the fit uses centre and spread, the landmark
    // maps and the warp plan use the centre alone.
    const tolm::Vector2<float> templateCenter;
    const float templateSpread;
};

}  // namespace tolm_internal
