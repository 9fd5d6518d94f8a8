/*
 * Checks the inputs of a call and turns a problem into a log line and an error code. Batch checks
 * first compare span lengths, because one index runs over all the spans, then send the items
 * through their single check and fillErrors, which stores the code and decides whether to go on.
 * Detections are clipped twice, to the image size recorded in them and to the actual image, and
 * what remains is checked as a rectangle.
 */
#include "SDK/Validation.h"

#include <tolm/Log.h>

#include <algorithm>
#include <cmath>

namespace tolm_internal {

using tolm::TOLMError;

namespace {

bool isFinite(const tolm::FloatRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
           std::isfinite(r.height);
}

// The detection's rectangle clipped to the image size recorded in it and
// truncated to integers; all zero when nothing is left. The clipping bounds
// are taken in double precision, where every 32-bit size is exact, so the
// truncation never leaves the integer range.
tolm::Rect clipToRecordedImage(const tolm::Detection& d) {
    const double left = std::max<double>(d.rect.x, 0.0);
    const double top = std::max<double>(d.rect.y, 0.0);
    const double right = std::min<double>(d.rect.x + d.rect.width, d.imageWidth);
    const double bottom = std::min<double>(d.rect.y + d.rect.height, d.imageHeight);
    if (right - left <= 0.0 || bottom - top <= 0.0) return {};
    // The size is truncated from the difference, not from the truncated edges: left 10.75 and
    // right 16.25 give x = 10 and width 5, not 16 - 10 = 6. A remainder thinner than one pixel
    // gets size 0, which checkRect refuses later.
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
}

// The overlap of `r` with a width x height image; its width or height is 0
// when there is none. Sums in 64 bits, so no value wraps into the image.
tolm::Rect overlapWithImage(const tolm::Rect& r, int width, int height) {
    // In an image 100 wide, x = 90 and width = 30 give x1 = 100 and width 10; x = 120 gives x1 -
    // x0 = -20, which becomes 0. checkRect tests the size first, so such a rectangle is reported
    // as invalid, not as out of bounds.
    const int64_t x0 = std::max<int64_t>(r.x, 0);
    const int64_t x1 = std::min<int64_t>(width, int64_t{r.x} + r.width);
    const int64_t y0 = std::max<int64_t>(r.y, 0);
    const int64_t y1 = std::min<int64_t>(height, int64_t{r.y} + r.height);
    return {static_cast<int>(x0), static_cast<int>(y0),
            static_cast<int>(std::max<int64_t>(x1 - x0, 0)),
            static_cast<int>(std::max<int64_t>(y1 - y0, 0))};
}

}  // namespace

Validation::Validation(const char* name, tolm::DescriptorType type) noexcept
    : Validation(name, type == tolm::DescriptorType::Human ? 128u : 250u,
                 type == tolm::DescriptorType::Human ? 256u : 250u) {}

TOLMError Validation::checkInput(const tolm::Image& image, Formats formats, unsigned index) const {
    // Comes first because later steps rely on a positive size: the unsigned casts in the size
    // check would turn -1 into 4294967295. Only the first problem of an image is reported.
    if (image.getData() == nullptr || image.getWidth() <= 0 || image.getHeight() <= 0 ||
        image.getFormat() == tolm::Format::Unknown) {
        tolm::log::error("[%s] Image %u is invalid.", name_, index);
        return TOLMError::InvalidImage;
    }
    if (!formats.contains(image.getFormat())) {
        tolm::log::error("[%s] Image %u format is invalid: %u.", name_, index,
                         static_cast<unsigned>(image.getFormat()));
        return TOLMError::InvalidImageFormat;
    }
    if (width_ != 0 && height_ != 0 &&
        (static_cast<uint32_t>(image.getWidth()) != width_ ||
         static_cast<uint32_t>(image.getHeight()) != height_)) {
        tolm::log::error("[%s] Wrong image size (%dx%d); should be (%dx%d).", name_,
                         image.getWidth(), image.getHeight(), static_cast<int>(width_),
                         static_cast<int>(height_));
        return TOLMError::InvalidImageSize;
    }
    return TOLMError::Ok;
}

TOLMError Validation::checkRect(const tolm::Image& image, const tolm::Rect& rect,
                                unsigned index) const {
    if (rect.width <= 0 || rect.height <= 0) {
        tolm::log::error("[%s] Rect %u is invalid.", name_, index);
        return TOLMError::InvalidRect;
    }
    // x = 60 with width 40 still fits an image 100 wide, as 100 > 100 is false. For x = 2147483647
    // and width 1 the 64-bit sum is 2147483648 and fails, where a 32-bit sum would overflow.
    if (rect.x < 0 || rect.y < 0 || int64_t{rect.x} + rect.width > image.getWidth() ||
        int64_t{rect.y} + rect.height > image.getHeight()) {
        tolm::log::error("[%s] Rect %u is out of bounds.", name_, index);
        return TOLMError::InvalidRect;
    }
    return TOLMError::Ok;
}

TOLMError Validation::checkInputRect(const tolm::Image& image, const tolm::Rect& rect,
                                     unsigned index) const {
    return checkRect(image, rect, index);
}

TOLMError Validation::checkInput(const tolm::Image& image, const tolm::Rect& rect, Formats formats,
                                 unsigned index) const {
    const TOLMError error = checkInput(image, formats, index);
    if (error != TOLMError::Ok) return error;
    return checkRect(image, rect, index);
}

TOLMError Validation::checkInput(const tolm::Image& image, const tolm::EyeCropper::EyesRects& eyes,
                                 Formats formats, unsigned index) const {
    TOLMError error = checkInput(image, formats, index);
    if (error != TOLMError::Ok) return error;
    error = checkRect(image, eyes.rightEye, index);
    if (error != TOLMError::Ok) return error;
    return checkRect(image, eyes.leftEye, index);
}

TOLMError Validation::checkClippedDetection(const tolm::Image& image,
                                            const tolm::Detection& detection, Formats formats,
                                            unsigned index) const {
    // A non-finite coordinate survives the clipping and has no integer value.
    if (!isFinite(detection.rect)) {
        tolm::log::error("[%s] Invalid detection! Image index: %d", name_, static_cast<int>(index));
        return TOLMError::InvalidDetection;
    }
    // The two clippings differ when the image is not the size the detection recorded: with 200
    // recorded and an actual width of 100, x = 80 and width = 40 pass the first whole and leave 20
    // pixels after the second. An empty result is not reported yet, so an image error takes
    // precedence.
    const tolm::Rect clipped = clipToRecordedImage(detection);
    const TOLMError error = checkInput(image, formats, index);
    if (error != TOLMError::Ok) return error;
    // The overlap must be a valid rectangle of the image; its message names
    // the item's index.
    return checkRect(image, overlapWithImage(clipped, image.getWidth(), image.getHeight()), index);
}

// Adds the tests of size, score and recorded image size that the batch with a list of detections
// per image leaves out. An infinite size passes them, being greater than 0, and is refused by
// isFinite in checkClippedDetection.
TOLMError Validation::checkInput(const tolm::Image& image, const tolm::Detection& detection,
                                 Formats formats, unsigned index) const {
    // `!(x > 0)` also refuses a NaN size; a NaN score passes.
    if (!(detection.rect.width > 0.0f) || !(detection.rect.height > 0.0f) ||
        detection.score == 0.0f || detection.imageWidth == 0 || detection.imageHeight == 0) {
        tolm::log::error("[%s] Invalid detection! Image index: %d", name_, static_cast<int>(index));
        return TOLMError::InvalidDetection;
    }
    return checkClippedDetection(image, detection, formats, index);
}

TOLMError Validation::checkInputs(nurlo::DeviceClass deviceClass,
                                  const nurlo::runtime::LaunchOptions& launchOptions) const {
    if (deviceClass == nurlo::DeviceClass::GPU &&
        (launchOptions.deviceId < -1 || launchOptions.deviceId > 15)) {
        tolm::log::error(
            "[%s] - The value '%d' is forbidden! Available values for GpuDevice are in the range "
            "[-1, 15].",
            name_, static_cast<int>(launchOptions.deviceId));
        return TOLMError::InvalidInput;
    }
    return TOLMError::Ok;
}

bool Validation::fillErrors(unsigned index, TOLMError error, Errors& errors,
                            TOLMError& failure) const {
    // Ok is stored too, so the slot of an examined item never keeps an old code. `index` must lie
    // inside a non-empty `errors`, which the batch checks ensure through checkSpanSizes.
    if (!errors.empty()) errors[index] = error;
    if (error == TOLMError::Ok) return true;
    // A later failure replaces an earlier one and Ok does not clear it, so after a batch `failure`
    // holds the last error or its initial Ok.
    failure = error;
    return !errors.empty();
}

TOLMError Validation::checkSpanSizes(uint32_t images, uint32_t others, uint32_t errors) const {
    // Tested first, as two empty spans would pass the comparison below.
    if (images == 0) {
        tolm::log::error("[%s] one of the input spans was empty!", name_);
        return TOLMError::InvalidSpanSize;
    }
    // An `errors` of 0 means that no result span was given: 3 images, 3 others and 0 errors pass,
    // while 3, 3 and 2 fail.
    if (others != images || (errors != 0 && errors != images)) {
        tolm::log::error("[%s] Input spans must be of the same size!", name_);
        return TOLMError::InvalidSpanSize;
    }
    return TOLMError::Ok;
}

template <typename Item, typename Check>
TOLMError Validation::checkBatch(tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
                                 Errors errors, Check check) const {
    // Must precede the loop, which indexes items and errors by the image count. When the lengths
    // disagree, no item is checked and no result slot is written.
    const TOLMError sizes = checkSpanSizes(images.size(), items.size(), errors.size());
    if (sizes != TOLMError::Ok) return sizes;
    TOLMError failure = TOLMError::Ok;
    for (uint32_t i = 0; i < images.size(); ++i) {
        if (!fillErrors(i, check(images[i], items[i], i), errors, failure)) {
            return TOLMError::ValidationFailed;
        }
    }
    // An item's own code leaves this method only through `errors` and the log; even a batch of one
    // returns ValidationFailed.
    return failure == TOLMError::Ok ? TOLMError::Ok : TOLMError::ValidationFailed;
}

template <typename Item>
TOLMError Validation::checkPairs(tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
                                 Formats formats, Errors errors) const {
    return checkBatch(images, items, errors,
                      [&](const tolm::Image& image, const Item& item, unsigned i) {
                          return checkInput(image, item, formats, i);
                      });
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images, Formats formats,
                                  Errors errors) const {
    // The images are their own second span here.
    return checkBatch(images, images, errors,
                      [&](const tolm::Image& image, const tolm::Image&, unsigned i) {
                          return checkInput(image, formats, i);
                      });
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Rect> rects, Formats formats,
                                  Errors errors) const {
    return checkPairs(images, rects, formats, errors);
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Rect> rects, Formats formats,
                                  int detectionCount, Errors errors) const {
    const TOLMError error = checkInputs(images, rects, formats, errors);
    if (error != TOLMError::Ok) return error;
    // Result slots, if given, already hold Ok for every item here, although a bad count makes the
    // call return InvalidInput.
    if (detectionCount <= 0) {
        tolm::log::error("[%s] Invalid detection per image count %d!", name_, detectionCount);
        return TOLMError::InvalidInput;
    }
    return TOLMError::Ok;
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
                                  Formats formats, Errors errors) const {
    return checkPairs(images, eyes, formats, errors);
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Detection> detections, Formats formats,
                                  Errors errors) const {
    return checkPairs(images, detections, formats, errors);
}

TOLMError Validation::checkInputs(tolm::Span<const tolm::Image> images,
                                  tolm::Span<const tolm::Span<const tolm::Detection>> detections,
                                  Formats formats, tolm::Span<const Errors> errors) const {
    const TOLMError sizes = checkSpanSizes(images.size(), detections.size(), errors.size());
    if (sizes != TOLMError::Ok) return sizes;

    // detections[0] may be read only because checkSpanSizes has shown that there is at least one
    // image and as many lists.
    const bool singleItem = images.size() == 1 && detections[0].size() <= 1;
    const auto outcome = [singleItem](TOLMError failure) {
        return singleItem ? failure : TOLMError::ValidationFailed;
    };
    TOLMError failure = TOLMError::Ok;
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Span<const tolm::Detection> list = detections[i];
        // Without result spans `slots` stays empty, which makes fillErrors stop at the first
        // failure.
        Errors slots;
        if (!errors.empty()) {
            slots = errors[i];
            // The list takes the place of the images here, so an image without detections is an
            // error when results are wanted. Slots of earlier images may already be filled when
            // the call returns.
            const TOLMError listSizes = checkSpanSizes(list.size(), slots.size(), 0);
            if (listSizes != TOLMError::Ok) return listSizes;
        }
        for (uint32_t j = 0; j < list.size(); ++j) {
            // The slot is chosen by j, but the message names the image by i. An image is looked at
            // only along with a detection, so one with an empty list is not checked at all.
            if (!fillErrors(j, checkClippedDetection(images[i], list[j], formats, i), slots,
                            failure)) {
                return outcome(failure);
            }
        }
    }
    // With a single item `failure` can only be that item's code; with more it would be just the
    // last one, so outcome gives the general ValidationFailed.
    return failure == TOLMError::Ok ? TOLMError::Ok : outcome(failure);
}

}  // namespace tolm_internal
