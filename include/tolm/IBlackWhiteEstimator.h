#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// The colour type of a warped face picture.
struct ImageColorEstimation {
    float colorScore = 0.0f;     // the network's colour score
    float infraredScore = 0.0f;  // the network's infrared score
    // 0 colour (colorScore strictly above the colour threshold), else 2
    // infrared (infraredScore strictly above the infrared threshold), else 1
    // black-and-white.
    uint8_t colorType = 0;
};

// Tells colour, black-and-white and infrared pictures apart. Immutable; any
// thread may call any operation at once.
struct IBlackWhiteEstimator : IRefCounted {
    // The network-free grey test on a host image of any size: `grey` is true
    // when the mean spread of the three channels of its pixels is below 2.3,
    // and at once for a single 8-bit channel. InvalidImage for an image
    // without pixels or outside host memory, InvalidImageFormat for formats
    // other than R8G8B8, B8G8R8 and R8; `grey` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& image, bool& grey) const = 0;
    // The network on one 250x250 warp in R8G8B8 or R8 (converted to
    // R8G8B8): the image's own code when it fails its check, Internal for a
    // runtime failure. `out` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& warp, ImageColorEstimation& out) const = 0;
    // A batch in one run, `out` sized by the caller: InvalidSpanSize for an
    // empty image span or an output span of another size, ValidationFailed
    // when any warp fails its check, InvalidImageFormat when a conversion
    // fails, Internal for a runtime failure. Nothing is written unless the
    // run succeeds.
    virtual Result<TOLMError> estimate(Span<const Image> warps,
                                       Span<ImageColorEstimation> out) const = 0;
    // Per-warp checks: `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IBlackWhiteEstimator() = default;
};

using IBlackWhiteEstimatorPtr = Ref<IBlackWhiteEstimator>;

}  // namespace tolm
