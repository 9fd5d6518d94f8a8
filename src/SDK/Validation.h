#pragma once

#include <nurlo/Runtime.h>
#include <tolm/DescriptorType.h>
#include <tolm/Detection.h>
#include <tolm/EyeCropper.h>
#include <tolm/Image.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>
#include <initializer_list>

namespace tolm_internal {

// The one input checker of every detector, estimator, warper and extractor,
// made on the stack per call. Every failed item logs one error line that
// starts with "[<name>]" and gives a TOLMError:
//   InvalidImage        no pixels, width or height below 1, or no format
//   InvalidImageFormat  a format outside the accepted list (an empty list accepts none)
//   InvalidImageSize    the image differs from the required size (when one is set)
//   InvalidRect         a rectangle that is empty or leaves its image
//   InvalidDetection    a detection that is empty, non-finite, has score 0 or no image size
//   InvalidSpanSize     an empty image span, or spans of different sizes
//   InvalidInput        a forbidden GPU device id, or a detection count below 1
//   ValidationFailed    a batch in which at least one item failed
// Batch checks given a result span fill one code per item and examine every
// item; without one they stop at the first failure. Sums of coordinates are
// taken in 64 bits, so no value of the caller wraps around.
//
// Thread safety: stateless apart from its constant fields; any thread.
class Validation {
public:
    // Accepted pixel formats: a braced list at the call, or a span of a table
    // kept elsewhere. Views its elements; valid for the duration of the call.
    class Formats {
    public:
        Formats() noexcept = default;
        Formats(std::initializer_list<tolm::Format> formats) noexcept
            : Formats(formats.begin(), formats.size()) {}
        Formats(tolm::Span<const tolm::Format> formats) noexcept
            : Formats(formats.data(), formats.size()) {}

        bool contains(tolm::Format format) const noexcept {
            for (size_t i = 0; i < size_; ++i) {
                if (data_[i] == format) return true;
            }
            return false;
        }

    private:
        Formats(const tolm::Format* data, size_t size) noexcept : data_(data), size_(size) {}

        const tolm::Format* data_ = nullptr;
        size_t size_ = 0;
    };

    using Errors = tolm::Span<tolm::Result<tolm::TOLMError>>;

    // `name` (not owned; as a rule a string literal) prefixes every message. A
    // required size with either value 0 accepts any size.
    Validation(const char* name, unsigned width, unsigned height) noexcept
        : name_(name), width_(width), height_(height) {}
    // Human descriptors take 128x256 warps, every other type 250x250.
    Validation(const char* name, tolm::DescriptorType type) noexcept;

    // The image alone.
    tolm::TOLMError checkInput(const tolm::Image& image, Formats formats, unsigned index) const;
    // One rectangle against the image: it must be non-empty and lie inside
    // (touching the right or bottom edge is inside).
    tolm::TOLMError checkInputRect(const tolm::Image& image, const tolm::Rect& rect,
                                   unsigned index) const;
    // The image, then the rectangle.
    tolm::TOLMError checkInput(const tolm::Image& image, const tolm::Rect& rect, Formats formats,
                               unsigned index) const;
    // The image, then the right eye's rectangle, then the left eye's.
    tolm::TOLMError checkInput(const tolm::Image& image, const tolm::EyeCropper::EyesRects& eyes,
                               Formats formats, unsigned index) const;
    // The detection, then the image, then the detection's rectangle clipped to
    // the detection's own image size: it must overlap the image by at least
    // one pixel in each direction ("Rect <index> is invalid." otherwise).
    tolm::TOLMError checkInput(const tolm::Image& image, const tolm::Detection& detection,
                               Formats formats, unsigned index) const;

    // For the GPU class only: the GPU device id must lie in [-1, 15].
    tolm::TOLMError checkInputs(nurlo::DeviceClass deviceClass,
                                const nurlo::runtime::LaunchOptions& launchOptions) const;

    // Batches with one item per image. `errors` is empty or as long as the
    // images.
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images, Formats formats,
                                Errors errors) const;
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images,
                                tolm::Span<const tolm::Rect> rects, Formats formats,
                                Errors errors) const;
    // As above; when every item passed, a `detectionCount` below 1 is
    // InvalidInput.
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images,
                                tolm::Span<const tolm::Rect> rects, Formats formats,
                                int detectionCount, Errors errors) const;
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images,
                                tolm::Span<const tolm::EyeCropper::EyesRects> eyes, Formats formats,
                                Errors errors) const;
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images,
                                tolm::Span<const tolm::Detection> detections, Formats formats,
                                Errors errors) const;
    // A list of detections per image; `errors` is empty, or holds one list per
    // image as long as that image's detections. Only the overlap of each
    // detection with its image is tested. Without errors, an image without
    // detections is skipped. A failing overlap logs the image's index. A call
    // with one image and at most one detection returns the item's own code;
    // any other failing call ValidationFailed.
    tolm::TOLMError checkInputs(tolm::Span<const tolm::Image> images,
                                tolm::Span<const tolm::Span<const tolm::Detection>> detections,
                                Formats formats, tolm::Span<const Errors> errors) const;

    // Stores `error` in slot `index` of a non-empty `errors`. Returns true for
    // Ok; otherwise records `error` in `failure` and returns whether to go on
    // with the next item (only when there is a result span).
    bool fillErrors(unsigned index, tolm::TOLMError error, Errors& errors,
                    tolm::TOLMError& failure) const;

private:
    tolm::TOLMError checkSpanSizes(uint32_t images, uint32_t others, uint32_t errors) const;
    tolm::TOLMError checkRect(const tolm::Image& image, const tolm::Rect& rect,
                              unsigned index) const;
    tolm::TOLMError checkClippedDetection(const tolm::Image& image,
                                          const tolm::Detection& detection, Formats formats,
                                          unsigned index) const;
    template <typename Item>
    tolm::TOLMError checkPairs(tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
                               Formats formats, Errors errors) const;
    template <typename Item, typename Check>
    tolm::TOLMError checkBatch(tolm::Span<const tolm::Image> images, tolm::Span<const Item> items,
                               Errors errors, Check check) const;

    const char* name_;
    uint32_t width_;
    uint32_t height_;
};

}  // namespace tolm_internal
