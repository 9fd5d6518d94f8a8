#pragma once

#include <tolm/IHumanWarper.h>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

// The human warper (see tolm::IHumanWarper): per item the image (shared, or
// converted to R8G8B8), the detection's check, the box clipped to the image
// and truncated, then one channel-last 8-bit crop of every item at 128 x 256
// on the process-wide cropper, awaited. No members: immutable, any thread.
class HumanWarper final : public PublicObjectImpl<tolm::IHumanWarper> {
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 256;

    static tolm::ResultValue<tolm::TOLMError, tolm::IHumanWarperPtr> create();

    tolm::Result<tolm::TOLMError> warp(tolm::Image image, const tolm::Detection& detection,
                                       tolm::Image& out) const override;
    tolm::Result<tolm::TOLMError> warp(tolm::Span<const tolm::Image> images,
                                       tolm::Span<const tolm::Detection> detections,
                                       tolm::Span<tolm::Image> out) const override;

private:
    HumanWarper() = default;
};

}  // namespace tolm_internal
