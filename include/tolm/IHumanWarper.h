#pragma once

#include <tolm/Detection.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

namespace tolm {

// Cuts detected human bodies out of their images as 128 x 256 R8G8B8 warps
// (128 wide, 256 high): the box is clipped to the image and stretched to the
// warp, without keeping its aspect ratio and without borders. The input of
// the human attribute estimator and of human descriptors. Stateless: any
// number of threads may share one warper.
struct IHumanWarper : IRefCounted {
    // The span form with one-element spans.
    virtual Result<TOLMError> warp(Image image, const Detection& detection,
                                   Image& out) const = 0;
    // out[i] receives the warp of detections[i] in images[i]. Every span must
    // be non-empty and as long as `images`; images of other formats are
    // converted to R8G8B8 first. InvalidInput for the first item that cannot
    // be warped (nothing is written then), Internal for a failed crop (GPU
    // images are not supported). An output that already is a 128 x 256
    // R8G8B8 image in the input's memory with device id 0 is refilled in
    // place: every image sharing its buffer sees the new pixels. Any other
    // output is replaced by a new image.
    virtual Result<TOLMError> warp(Span<const Image> images, Span<const Detection> detections,
                                   Span<Image> out) const = 0;

    virtual ~IHumanWarper() = default;
};

using IHumanWarperPtr = Ref<IHumanWarper>;

}  // namespace tolm
