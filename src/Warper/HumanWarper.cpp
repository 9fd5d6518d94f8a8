/*
 * Cuts one detected rectangle out of each image and stretches it to a 128 x 256 R8G8B8 picture.
 * The batch overload of warp does the work, and the single-image one forwards to it with spans of
 * one element. Each item first passes through prepare, whose working image cropOf then uses to
 * clip the detection; one cropper request cuts the whole batch, and the call blocks until it is
 * done. The first item that fails ends the call before an output is written.
 */
#include "Warper/HumanWarper.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

using tolm::TOLMError;

namespace {

// The image of item `index` as R8G8B8 in `working`: shared when it already
// is, else converted (on the GPU target for images outside host memory).
// InvalidInput for an image without pixels or format (logged) and for a
// failed conversion (the image logs its own reason).
TOLMError prepare(const tolm::Image& image, uint32_t index, tolm::Image& working) {
    // Tested ahead of the R8G8B8 shortcut below, so an image in the right format but without
    // pixels is refused too, and cropOf can count on positive dimensions.
    if (!image.getData() || image.getHeight() <= 0 || image.getWidth() <= 0 ||
        image.getFormat() == tolm::Format::Unknown) {
        tolm::log::error("[HumanWarper] image at index %d is not valid.", static_cast<int>(index));
        return TOLMError::InvalidInput;
    }
    if (image.getFormat() == tolm::Format::R8G8B8)
        return working.set(image).isOk() ? TOLMError::Ok : TOLMError::InvalidInput;
    const tolm::Image::TargetDevice target = image.getMemoryResidence() == tolm::Image::MemoryCPU
                                                 ? tolm::Image::CPU
                                                 : tolm::Image::GPU;
    // The whole image is converted, not just the detected part, so detection coordinates stay
    // valid in the working image.
    const auto converted = image.convert(working, 0, 0, image.getWidth(), image.getHeight(),
                                         tolm::Format::R8G8B8, target);
    return converted.isOk() ? TOLMError::Ok : TOLMError::InvalidInput;
}

// The crop request of item `index`: the detection clipped to the image's own
// size and truncated, stretched to 128 x 256 channel-last; nothing when the
// detection is invalid or nothing of it is left (both logged).
std::optional<CropDesc> cropOf(const tolm::Image& image, const tolm::Detection& detection,
                               uint32_t index) {
    // The detection's own imageWidth and imageHeight only have to be non-zero; the clip below uses
    // the size of the image passed in.
    const tolm::FloatRect& r = detection.rect;
    // A NaN width or height fails here; a NaN score passes.
    if (!(r.width > 0.0f && r.height > 0.0f) || detection.score == 0.0f ||
        detection.imageWidth == 0 || detection.imageHeight == 0) {
        tolm::log::error("[HumanWarper] detection from image %d is not valid.",
                         static_cast<int>(index));
        return std::nullopt;
    }
    // The far edge is taken from the unclipped origin, so cutting the near edge shortens the box
    // instead of shifting it. In an image 100 wide, x = -10 with width 50 gives left 0 and width
    // 40; x = 90 with width 50 gives left 90 and width 10.
    const float top = std::max(r.y, 0.0f);
    const float height = std::min(r.y + r.height, static_cast<float>(image.getHeight())) - top;
    const float left = std::max(r.x, 0.0f);
    const float width = std::min(r.x + r.width, static_cast<float>(image.getWidth())) - left;
    // Every comparison with NaN is false: a value that is not finite would
    // pass the clip and reach the integer conversion below.
    const bool finite =
        std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
    // A box wholly outside ends up with a negative extent: x = 120 with width 20 in an image 100
    // wide gives 100 - 120 = -20.
    if (!finite || height <= 0.0f || width <= 0.0f) {
        tolm::log::error("[HumanWarper] input detection from image %d is out of image bounds!",
                         static_cast<int>(index));
        return std::nullopt;
    }
    CropDesc desc;
    // All four values are non-negative here, so truncation only lowers them and the rectangle
    // stays inside the image: left 10.6 and width 20.7 become 10 and 20.
    desc.sourceRect = tolm::Rect(static_cast<int>(left), static_cast<int>(top),
                                 static_cast<int>(width), static_cast<int>(height));
    desc.canvasOffset = tolm::Vector2<int>(0, 0);
    // With a zero offset and a canvas as large as the source rectangle there is no margin to pad.
    // The box is stretched without keeping its aspect ratio: 64 x 64 grows by 2 across and by 4
    // down.
    desc.canvasSize = tolm::Vector2<int>(desc.sourceRect.width, desc.sourceRect.height);
    desc.targetSize = tolm::Vector2<int>(HumanWarper::kWidth, HumanWarper::kHeight);
    // Ties the crop to its slot in the working vector, which is handed to the cropper together
    // with the crops.
    desc.imageIndex = index;
    desc.scale = 1.0f;
    desc.interpolation = 1;
    desc.nhwc = true;
    return desc;
}

}  // namespace

tolm::ResultValue<TOLMError, tolm::IHumanWarperPtr> HumanWarper::create() {
    HumanWarper* warper = new (std::nothrow) HumanWarper();
    // The nothrow new returns null when memory runs out, which is reported as an error value
    // instead of an exception.
    if (!warper) return TOLMError::Internal;
    return {TOLMError::Ok, tolm::acquire<tolm::IHumanWarper>(warper)};
}

tolm::Result<TOLMError> HumanWarper::warp(tolm::Image image, const tolm::Detection& detection,
                                          tolm::Image& out) const {
    const tolm::IHumanWarper& self = *this;
    // The spans borrow the by-value parameter and the caller's objects, which is enough because
    // the batch overload finishes its work before returning.
    return self.warp(tolm::Span<const tolm::Image>(&image, 1),
                     tolm::Span<const tolm::Detection>(&detection, 1),
                     tolm::Span<tolm::Image>(&out, 1));
}

tolm::Result<TOLMError> HumanWarper::warp(tolm::Span<const tolm::Image> images,
                                          tolm::Span<const tolm::Detection> detections,
                                          tolm::Span<tolm::Image> out) const {
    try {
        // Refusing empty spans also keeps working[0] and out.size() - 1 below valid.
        if (images.empty() || detections.empty() || out.empty()) {
            tolm::log::error("[HumanWarper] One of the input spans was empty!");
            return TOLMError::InvalidInput;
        }
        if (images.size() != detections.size()) {
            tolm::log::error(
                "[HumanWarper] size of images span should be equal to the size of detections "
                "span!");
            return TOLMError::InvalidInput;
        }
        if (images.size() != out.size()) {
            tolm::log::error(
                "[HumanWarper] size of images span should be equal to the size of output span!");
            return TOLMError::InvalidInput;
        }

        // Sized up front so that prepare can fill slot i in place; these images must live until
        // the cropper's future has been awaited.
        std::vector<tolm::Image> working(images.size());
        std::vector<CropDesc> crops;
        crops.reserve(images.size());
        for (uint32_t i = 0; i < images.size(); ++i) {
            const TOLMError prepared = prepare(images[i], i, working[i]);
            if (prepared != TOLMError::Ok) return prepared;
            const std::optional<CropDesc> crop = cropOf(working[i], detections[i], i);
            if (!crop) return TOLMError::InvalidInput;
            crops.push_back(*crop);
        }

        // One request serves the whole batch, so a single device class is chosen, from the first
        // working image; anything other than MemoryGPU selects the CPU cropper.
        const nurlo::DeviceClass deviceClass =
            working[0].getMemoryResidence() == tolm::Image::MemoryGPU ? nurlo::DeviceClass::GPU
                                                                      : nurlo::DeviceClass::CPU;
        const Crop crop = Cropper::get(deviceClass)
                              .padCropResizeAsync(working, crops, std::nullopt, nullptr, -1)
                              .get();

        // Only now, with every item sound and cut, are the outputs touched.
        const uint64_t rowBytes = uint64_t{kWidth} * kHeight * 3;
        // Distance from one warp to the next, usable as a byte count because the check below
        // insists on 8-bit elements.
        const uint64_t stride = crop.tensor.stride(0);
        // The last warp needs only its own 128 * 256 * 3 = 98304 bytes, not a full stride: three
        // outputs at a stride of 100000 need 2 * 100000 + 98304 = 298304 elements. A failure
        // throws before the outputs are touched and is returned as Internal.
        if (crop.tensor.dataType() != nurlo::DataType::UInt8 || stride < rowBytes ||
            crop.tensor.elementCount() < (out.size() - 1) * stride + rowBytes)
            throw std::runtime_error("[HumanWarper] the crop does not hold every warp");
        const auto* pixels = static_cast<const uint8_t*>(crop.tensor.buf(0));
        for (uint32_t i = 0; i < out.size(); ++i) {
            const tolm::Image::MemoryResidence residence = working[i].getMemoryResidence();
            const uint8_t* row = pixels + i * stride;
            tolm::Image& target = out[i];
            // An output that already matches in size, format and residence keeps its Image object
            // and is filled through set; one that differs in any of these is replaced by a newly
            // built image.
            if (target.getHeight() == kHeight && target.getWidth() == kWidth &&
                target.getFormat() == tolm::Format::R8G8B8 &&
                target.getMemoryResidence() == residence) {
                (void)target.set(kWidth, kHeight, tolm::Format::R8G8B8,
                                 const_cast<uint8_t*>(row), true, residence, 0);
            } else {
                target = tolm::Image(kWidth, kHeight, tolm::Format::R8G8B8,
                                     static_cast<const void*>(row), residence, 0);
            }
        }
        return TOLMError::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        // Exceptions from allocation, the cropper or the check above end here, while bad input has
        // already returned InvalidInput.
        return TOLMError::Internal;
    }
}

}  // namespace tolm_internal
