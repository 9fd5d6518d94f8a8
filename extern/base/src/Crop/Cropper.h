#pragma once

#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <tolm/Image.h>
#include <tolm/Types.h>

#include <memory>
#include <opencv2/core.hpp>
#include <optional>

#include "Crop/CropDesc.h"

namespace tolm_internal {

// Per-channel normalisation in pixel units (never divided by 255), in the
// channel order of the source image:
//   out(c) = value(c) * (1 / std[c]) - mean[c] * (1 / std[c])
struct MeanStd {
    float mean[3] = {0.0f, 0.0f, 0.0f};
    float std[3] = {1.0f, 1.0f, 1.0f};
};

// A network input batch: the tensor and the runtime block under it. Copies
// share the block.
struct Crop {
    nurlo::Tensor tensor;
    std::shared_ptr<void> memory;
};

// Turns regions of images into one batch tensor of the inference runtime.
// Only the CPU cropper exists.
//
// Thread safety: croppers have no state; any thread may call any operation.
class Cropper {
public:
    // Accepted by every operation; the CPU cropper neither reads nor writes it.
    struct Statistics {};

    // The process-wide cropper for a device class. Throws std::logic_error for
    // GPU, GPU_INT8 and NPU_ASCEND; every other class (the invalid one too)
    // gets the CPU cropper.
    static const Cropper& get(nurlo::DeviceClass deviceClass);

    // One slot of one tensor per request: the request's region of its image
    // (zero outside the image), placed on its canvas, resized to the target
    // size and written channel-first as float (normalised by `meanStd` when
    // given) or channel-last as 8-bit. The tensor's size, layout and channel
    // count come from the first request and the first image; every request
    // must match them and name an image of the span.
    //
    // Throws on the caller's thread: std::invalid_argument for requests or
    // images that do not fit the call, std::runtime_error when the batch
    // cannot be allocated. Failures of the work itself go into the future,
    // which completes only after every request's work has ended; the caller
    // keeps `images` (and any block that holds their pixels) alive until then.
    virtual orix::future<Crop> padCropResizeAsync(tolm::Span<const tolm::Image> images,
                                                  tolm::Span<const CropDesc> crops,
                                                  std::optional<MeanStd> meanStd,
                                                  Statistics* statistics, int deviceId) const = 0;

    // The central `size` (width, height) window of every plane of a
    // channel-first float crop, normalised by `meanStd` when given. A size
    // equal to the crop's planes gives back the same crop at once, unchanged.
    // Keeps its input alive itself.
    virtual orix::future<Crop> centralCropAsync(const Crop& crop, const tolm::Vector2<int>& size,
                                                std::optional<MeanStd> meanStd,
                                                Statistics* statistics, int deviceId) const = 0;

    virtual ~Cropper() = default;

    // Rank 4: (requests, channels, height, width) channel-first, or
    // (requests, height, width, channels) channel-last, from the first request.
    static nurlo::TensorShape makeCropTensorShape(tolm::Span<const CropDesc> crops,
                                                  unsigned char channels);
    // `shape` with dimension 2 set to size.y and dimension 3 to size.x.
    static nurlo::TensorShape makeResizedTensorShape(const nurlo::TensorShape& shape,
                                                     const tolm::Vector2<int>& size);
    // (W/2 - size.x/2, H/2 - size.y/2, size.x, size.y), each half truncated.
    static tolm::Rect makeCentralCropRect(const nurlo::TensorShape& shape,
                                          const tolm::Vector2<int>& size);
    // A tensor over a new runtime block. Throws std::invalid_argument
    // "Cropper: invalid tensorShape!" for no elements and std::runtime_error
    // "Cropper: failed to allocate runtime-managed memory! <n> bytes requested."
    static Crop allocateCrop(const nurlo::TensorShape& shape, nurlo::MemoryResidence residence,
                             int deviceId, nurlo::DataType dataType, nurlo::TensorFormat format);

    // Refuses, with std::invalid_argument, requests that the tensor of the
    // call cannot take: a request whose target size or layout differs from the
    // first, an image index outside the span, a requested image whose channel
    // count differs from the first image's, in a YUV format, or outside
    // `residence`.
    static void debugCheckInputAndThrow(tolm::Span<const tolm::Image> images,
                                        tolm::Span<const CropDesc> crops,
                                        tolm::Image::MemoryResidence residence);
    // Refuses a crop that is not a channel-first float tensor of rank 4 in
    // `residence`. A window larger than the planes fails in the tasks.
    static void debugCheckInputAndThrow(const Crop& crop, const tolm::Vector2<int>& size,
                                        nurlo::MemoryResidence residence);
};

class CpuCropper final : public Cropper {
public:
    orix::future<Crop> padCropResizeAsync(tolm::Span<const tolm::Image> images,
                                          tolm::Span<const CropDesc> crops,
                                          std::optional<MeanStd> meanStd, Statistics* statistics,
                                          int deviceId) const override;
    orix::future<Crop> centralCropAsync(const Crop& crop, const tolm::Vector2<int>& size,
                                        std::optional<MeanStd> meanStd, Statistics* statistics,
                                        int deviceId) const override;
};

// Channel count of a crop tensor for an image format: 3 for the colour and
// YUV formats, 1 for R8 and R16, 0 for Unknown and anything else.
unsigned char getCropChannelCount(tolm::Format format) noexcept;

// Writes min(channels of Pixel, 3) planes of rows x cols floats, plane c
// starting c * rows * cols floats after `destination`, normalised when
// `meanStd` is given. A fourth channel is dropped.
template <typename Pixel>
void cvDataToTensorData(const cv::Mat& source, float* destination,
                        const std::optional<MeanStd>& meanStd);

// scale = 1 / std and shift = mean / std per channel, in single precision.
struct MeanStdNormalizationPolicy {
    explicit MeanStdNormalizationPolicy(const MeanStd& meanStd) noexcept;
    float scale[3];
    float shift[3];
};

// Normalises batch item `item` of a channel-first float tensor in place:
// value * scale[k] - shift[k] for the first three channels. Nothing without a
// value.
void normalizeTensorLayerInPlace(int item, nurlo::Tensor& tensor,
                                 const std::optional<MeanStd>& meanStd);
void normalizeTensorLayerInPlace(int item, nurlo::Tensor& tensor,
                                 const MeanStdNormalizationPolicy& policy);

// A float matrix of dimensions[2] rows by dimensions[3] columns over the plane
// (item, channel) of a channel-first float tensor.
cv::Mat wrapExistingTensorSlice(int item, int channel, const nurlo::Tensor& tensor);
cv::Mat wrapExistingTensorSlice(int item, int channel, nurlo::Tensor& tensor);

namespace detail {
cv::Mat wrapExistingTensorSliceHelper(const nurlo::TensorShape& shape, float* plane);
}  // namespace detail

}  // namespace tolm_internal
