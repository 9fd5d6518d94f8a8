/*
 * Turns regions of images into the slots of one batch tensor on the CPU. padCropResizeAsync checks
 * the requests, allocates the whole batch and starts one runtime task per request; each task cuts,
 * pads and resizes its region and writes it as bytes or as normalized floats. centralCropAsync
 * starts from such a float batch instead and copies the middle window of each item into a new one.
 * Tasks share the batch memory without locks because each writes only its own item. The source
 * pixels are shared too, so they must not change before the returned future is ready.
 */
#include "Crop/Cropper.h"

#include <nurlo/Async.h>
#include <orix/Collect.h>

#include <algorithm>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Crop/ImageTransfer.h"
#include "Crop/JoinAll.h"
#include "Image/ImageCv.h"

namespace tolm_internal {

namespace {

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("Cropper: " + what);
}

// These formats count as three channels in getCropChannelCount, so the channel comparison alone
// would let them through; the input check needs this separate test.
bool isYuv(tolm::Format format) {
    return format == tolm::Format::NV21 || format == tolm::Format::NV12;
}

// Formats whose resized pixels can go straight into a three-byte slot. Others that also count as
// three channels, such as B8G8R8X8, carry a fourth one that cropOne has to drop first.
bool isThreeChannel(tolm::Format format) {
    return format == tolm::Format::B8G8R8 || format == tolm::Format::R8G8B8 ||
           format == tolm::Format::IR_X8X8X8;
}

// What the tasks of one padCropResizeAsync call read and write. The tasks
// hold it, so it lives until the last of them ends.
struct CropJob {
    std::vector<tolm::Image> images;  // copies share the pixels
    std::vector<CropDesc> crops;
    std::optional<MeanStd> meanStd;
    Crop crop;  // keeps the batch block alive
    // Request i writes its slot at `base + i * itemBytes`. Both are set before the first task
    // starts and only read afterwards.
    unsigned char* base = nullptr;
    uint64_t itemBytes = 0;
};

// The part of `rect` inside a cols x rows image, empty (width or height 0)
// when there is none. Sums in 64 bits: a huge rectangle must not wrap around.
cv::Rect overlapWithImage(const tolm::Rect& rect, int cols, int rows) {
    // The rectangle (-10, -5, 100, 100) in a 640x480 image gives x from 0 to 90 and y from 0 to
    // 95, an overlap of 90x95 at the origin. One starting at x = 700 ends at 640 after clamping,
    // before its own start, and counts as empty.
    const int64_t x0 = std::max<int64_t>(rect.x, 0);
    const int64_t y0 = std::max<int64_t>(rect.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{rect.x} + rect.width, cols);
    const int64_t y1 = std::min<int64_t>(int64_t{rect.y} + rect.height, rows);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
            static_cast<int>(y1 - y0)};
}

// The request's region of its image: a view when it lies inside, else a zero
// matrix with the overlap copied in.
cv::Mat cutRegion(const cv::Mat& view, const tolm::Rect& rect) {
    const cv::Rect overlap = overlapWithImage(rect, view.cols, view.rows);
    // An unclipped region costs no copy, but its matrix points into the image's pixels, so the
    // image must outlive it.
    if (overlap == cv::Rect(rect.x, rect.y, rect.width, rect.height)) return view(overlap);
    cv::Mat region = cv::Mat::zeros(rect.height, rect.width, view.type());
    if (!overlap.empty()) {
        // The overlap's place in the region is its distance from the rectangle's corner: with the
        // corner at (-10, -5) and the overlap at (0, 0), the pixels land at (10, 5).
        view(overlap).copyTo(region(
            cv::Rect(overlap.x - rect.x, overlap.y - rect.y, overlap.width, overlap.height)));
    }
    return region;
}

// Adds a zero border around the region before the resize, so that region and border are scaled
// together. A 100x100 region at offset (20, 0) on a 140x100 canvas gets 20 zero columns on each
// side.
cv::Mat placeOnCanvas(const cv::Mat& region, const CropDesc& r) {
    if (r.canvasOffset == tolm::Vector2<int>(0, 0) &&
        r.canvasSize == tolm::Vector2<int>(r.sourceRect.width, r.sourceRect.height)) {
        return region;
    }
    cv::Mat canvas = cv::Mat::zeros(r.canvasSize.y, r.canvasSize.x, region.type());
    // The sums are made in 64 bits so that a large offset cannot wrap around and pass the test.
    if (r.canvasOffset.x < 0 || r.canvasOffset.y < 0 ||
        int64_t{r.canvasOffset.x} + region.cols > canvas.cols ||
        int64_t{r.canvasOffset.y} + region.rows > canvas.rows) {
        throw std::out_of_range("Cropper: the canvas cannot hold the region at its offset!");
    }
    region.copyTo(canvas(cv::Rect(r.canvasOffset.x, r.canvasOffset.y, region.cols, region.rows)));
    return canvas;
}

// Resizes into a matrix laid over tensor memory; the resize must not
// reallocate it.
void resizeInto(const cv::Mat& source, cv::Mat& destination, int interpolation) {
    // OpenCV keeps the given buffer only if size and type already match; otherwise it allocates a
    // new one and the tensor slot would silently stay unfilled. Comparing the address before and
    // after turns that into an error.
    void* const data = destination.data;
    cv::resize(source, destination, destination.size(), 0, 0, interpolation);
    if (destination.data != data) throw std::logic_error("Cropper: resize reallocated its target");
}

// Runs as one task of padCropResizeAsync. The job is const: the only thing written is the
// request's own slot, reached through `base`.
void cropOne(const CropJob& job, unsigned i) {
    const CropDesc& r = job.crops[i];
    const tolm::Image& image = job.images[r.imageIndex];
    const cv::Mat view = convert::toCV::image(image, false);
    const cv::Mat source = placeOnCanvas(cutRegion(view, r.sourceRect), r);
    const cv::Size target(r.targetSize.x, r.targetSize.y);
    unsigned char* destination = job.base + i * job.itemBytes;

    if (r.nhwc) {
        // The slot holds three bytes per pixel; anything but an 8-bit three- or
        // four-channel source would not fill it as laid out.
        if (source.type() != CV_8UC3 && source.type() != CV_8UC4) {
            throw std::invalid_argument(
                "Cropper: a channel-last crop takes a three- or four-channel 8-bit image!");
        }
        // A header over the tensor's memory, with rows packed without gaps, so writing to it fills
        // the batch directly.
        cv::Mat slot(target, CV_8UC3, destination);
        if (isThreeChannel(image.getFormat())) {
            resizeInto(source, slot, r.interpolation);
            return;
        }
        cv::Mat resized;
        cv::resize(source, resized, target, 0, 0, r.interpolation);
        // This drops the fourth channel and keeps the order of the other three, so it serves RGB
        // pixels as well as BGR.
        cv::cvtColor(resized, slot, cv::COLOR_BGRA2BGR);
        if (slot.data != destination) throw std::logic_error("Cropper: conversion reallocated");
        return;
    }

    cv::Mat resized;
    // The resize works on the source's own pixel type, and the conversion to float and the
    // normalization follow. Padding is therefore normalized like any pixel: with mean 100 and std
    // 50 a zero becomes -2.
    cv::resize(source, resized, target, 0, 0, r.interpolation);
    auto* out = reinterpret_cast<float*>(destination);
    switch (resized.type()) {
        case CV_8UC4:
            cvDataToTensorData<cv::Vec<unsigned char, 4>>(resized, out, job.meanStd);
            break;
        case CV_8UC3:
            cvDataToTensorData<cv::Vec<unsigned char, 3>>(resized, out, job.meanStd);
            break;
        case CV_16UC1:
            cvDataToTensorData<cv::Vec<unsigned short, 1>>(resized, out, job.meanStd);
            break;
        case CV_8UC1:
            cvDataToTensorData<cv::Vec<unsigned char, 1>>(resized, out, job.meanStd);
            break;
        default:
            throw std::invalid_argument("Cropper: unsupported pixel type of a crop source");
    }
}

// Copies first and normalizes afterwards in the target, so the source crop, which the caller may
// still use, keeps its values.
void copyCentralWindow(const Crop& source, Crop& target, const tolm::Rect& rect,
                       const std::optional<MeanStd>& meanStd, int item) {
    const int channels = source.tensor.shape()[1];
    for (int c = 0; c < channels; ++c) {
        cv::Mat from = wrapExistingTensorSlice(item, c, source.tensor);
        cv::Mat to = wrapExistingTensorSlice(item, c, target.tensor);
        from(cv::Rect(rect.x, rect.y, rect.width, rect.height)).copyTo(to);
        // The address is computed afresh from the tensor, because `to` itself would have moved if
        // the copy had allocated.
        if (to.data != wrapExistingTensorSlice(item, c, target.tensor).data) {
            throw std::logic_error("Cropper: copy reallocated its target");
        }
    }
    normalizeTensorLayerInPlace(item, target.tensor, meanStd);
}

}  // namespace

// The channel count of the tensor, not of the pixels: a fourth channel is not counted. Unknown
// formats give 0, which later makes the tensor shape empty and gets the call refused in
// allocateCrop.
unsigned char getCropChannelCount(tolm::Format format) noexcept {
    switch (format) {
        case tolm::Format::B8G8R8X8:
        case tolm::Format::R8G8B8X8:
        case tolm::Format::B8G8R8:
        case tolm::Format::R8G8B8:
        case tolm::Format::IR_X8X8X8:
        case tolm::Format::NV21:
        case tolm::Format::NV12:
            return 3;
        case tolm::Format::R8:
        case tolm::Format::R16:
            return 1;
        default:
            return 0;
    }
}

// Device classes other than those refused here share one CPU cropper, built on first use and kept
// until the program ends. Callers get a reference and must not delete it.
const Cropper& Cropper::get(nurlo::DeviceClass deviceClass) {
    switch (deviceClass) {
        case nurlo::DeviceClass::GPU:
        case nurlo::DeviceClass::GPU_INT8:
            throw std::logic_error(
                "GPU cropper is requested but SDK is built without CUDA support!");
        case nurlo::DeviceClass::NPU_ASCEND:
            throw std::logic_error(
                "NPU cropper is requested but SDK is built without NPU Ascend support!");
        default:
            break;
    }
    static const CpuCropper cropper;
    return cropper;
}

// Size and layout come from the first request alone, so the others must agree with it, which
// debugCheckInputAndThrow enforces. Two channel-first requests of 112x96 (width, height) with
// three channels give {2, 3, 96, 112}.
nurlo::TensorShape Cropper::makeCropTensorShape(tolm::Span<const CropDesc> crops,
                                                unsigned char channels) {
    const auto batch = static_cast<int32_t>(crops.size());
    if (crops.empty()) return nurlo::TensorShape({0, channels, 0, 0});
    const CropDesc& first = crops[0];
    if (first.nhwc)
        return nurlo::TensorShape({batch, first.targetSize.y, first.targetSize.x, channels});
    return nurlo::TensorShape({batch, channels, first.targetSize.y, first.targetSize.x});
}

// Positions 2 and 3 are height and width only in a channel-first shape, so a channel-last one must
// not be passed.
nurlo::TensorShape Cropper::makeResizedTensorShape(const nurlo::TensorShape& shape,
                                                   const tolm::Vector2<int>& size) {
    nurlo::TensorShape resized = shape;
    resized.dimensions[2] = size.y;
    resized.dimensions[3] = size.x;
    return resized;
}

// Both halves are rounded down: a 250x250 window in a 260x260 plane starts at 130 - 125 = 5. A
// window larger than the plane is not caught here; OpenCV throws when copyCentralWindow cuts it.
tolm::Rect Cropper::makeCentralCropRect(const nurlo::TensorShape& shape,
                                        const tolm::Vector2<int>& size) {
    return {shape[3] / 2 - size.x / 2, shape[2] / 2 - size.y / 2, size.x, size.y};
}

Crop Cropper::allocateCrop(const nurlo::TensorShape& shape, nurlo::MemoryResidence residence,
                           int deviceId, nurlo::DataType dataType, nurlo::TensorFormat format) {
    const uint64_t count = shape.rank() == 0 ? 0 : shape.elementCount();
    const uint64_t elementSize = nurlo::getDataTypeSize(dataType);
    // A product too large for 64 bits is replaced by the largest value, so that the request cannot
    // wrap around to a small block that the tasks would then overrun. Normally it is plain: {2, 3,
    // 112, 112} floats take 75264 * 4 = 301056 bytes.
    const uint64_t bytes =
        elementSize != 0 && count > std::numeric_limits<uint64_t>::max() / elementSize
            ? std::numeric_limits<uint64_t>::max()
            : count * elementSize;
    if (bytes == 0) throw std::invalid_argument("Cropper: invalid tensorShape!");
    std::shared_ptr<void> memory = allocateDeviceMemory(residence, bytes, deviceId);
    if (!memory) {
        throw std::runtime_error("Cropper: failed to allocate runtime-managed memory! " +
                                 std::to_string(bytes) + " bytes requested.");
    }
    // The tensor is built on the raw pointer, so the owning pointer travels with it in the Crop.
    nurlo::Tensor tensor(dataType, format, memory.get(), shape, residence);
    return {std::move(tensor), std::move(memory)};
}

void Cropper::debugCheckInputAndThrow(tolm::Span<const tolm::Image> images,
                                      tolm::Span<const CropDesc> crops,
                                      tolm::Image::MemoryResidence residence) {
    // Refused afterwards as an empty tensor ("Cropper: invalid tensorShape!").
    if (crops.empty() || images.empty()) return;
    // The first image sets the channel count even when no request names it. A count of 0 returns
    // early here and is refused as an empty tensor too.
    const unsigned char channels = getCropChannelCount(images[0].getFormat());
    if (channels == 0) return;
    const CropDesc& first = crops[0];
    for (uint32_t i = 0; i < crops.size(); ++i) {
        const CropDesc& r = crops[i];
        const std::string which = "crop request " + std::to_string(i);
        // The slots lie at equal distances in one tensor, so a request of another size or layout
        // would not fit its place.
        if (r.targetSize != first.targetSize || r.nhwc != first.nhwc) {
            refuse(which + " differs from the first in target size or layout!");
        }
        if (r.imageIndex >= images.size()) {
            refuse(which + " names image " + std::to_string(r.imageIndex) + " of " +
                   std::to_string(images.size()) + "!");
        }
        const tolm::Image& image = images[r.imageIndex];
        // Only the count has to match: 8-bit and 16-bit single-channel images may share a float
        // batch, since each request is converted by its own pixel type.
        if (getCropChannelCount(image.getFormat()) != channels) {
            refuse(which + ": its image has another channel count than the first image!");
        }
        if (isYuv(image.getFormat())) refuse(which + ": YUV images cannot be cropped!");
        if (image.getMemoryResidence() != residence) {
            refuse(which + ": its image is not in the cropper's memory!");
        }
    }
}

// The window copy reads the data as floats and takes positions 1 to 3 of the shape as channel,
// height and width; other tensors would be misread.
void Cropper::debugCheckInputAndThrow(const Crop& crop, const tolm::Vector2<int>&,
                                      nurlo::MemoryResidence residence) {
    const nurlo::Tensor& t = crop.tensor;
    if (t.buf(0) == nullptr || t.shape().rank() != 4 || t.dataType() != nurlo::DataType::Float32 ||
        t.format() != nurlo::TensorFormat::NCHW || t.residence() != residence) {
        refuse("central crops take a channel-first float host crop!");
    }
}

orix::future<Crop> CpuCropper::padCropResizeAsync(tolm::Span<const tolm::Image> images,
                                                  tolm::Span<const CropDesc> crops,
                                                  std::optional<MeanStd> meanStd, Statistics*,
                                                  int) const {
    debugCheckInputAndThrow(images, crops, tolm::Image::MemoryCPU);
    const unsigned char channels = images.empty() ? 0 : getCropChannelCount(images[0].getFormat());
    const nurlo::TensorShape shape = makeCropTensorShape(crops, channels);
    const bool nhwc = !crops.empty() && crops[0].nhwc;

    auto job = std::make_shared<CropJob>();
    job->crop = allocateCrop(shape, nurlo::MemoryResidence::Host, -1,
                             nhwc ? nurlo::DataType::UInt8 : nurlo::DataType::Float32,
                             nhwc ? nurlo::TensorFormat::NHWC : nurlo::TensorFormat::NCHW);
    // Images and requests are copied into the job because the spans belong to the caller and may
    // be gone before the tasks run.
    job->images.assign(images.begin(), images.end());
    job->crops.assign(crops.begin(), crops.end());
    job->meanStd = meanStd;
    job->base = static_cast<unsigned char*>(job->crop.tensor.bufMut(0));
    // The stride counts elements, so it is multiplied by the element size: a 3x112x112 float item
    // takes 37632 * 4 = 150528 bytes, and the same item in bytes 37632.
    job->itemBytes =
        job->crop.tensor.stride(0) * nurlo::getDataTypeSize(job->crop.tensor.dataType());

    std::vector<orix::future<void>> tasks;
    tasks.reserve(crops.size());
    for (unsigned i = 0; i < crops.size(); ++i) {
        std::shared_ptr<const CropJob> shared = job;
        tasks.push_back(nurlo::runtime::pushF([shared, i] { cropOne(*shared, i); }));
    }
    return joinAll(tasks, job->crop);
}

orix::future<Crop> CpuCropper::centralCropAsync(const Crop& crop, const tolm::Vector2<int>& size,
                                                std::optional<MeanStd> meanStd, Statistics*,
                                                int) const {
    const nurlo::TensorShape shape = makeResizedTensorShape(crop.tensor.shape(), size);
    // When the size is already right, the given crop is returned and no task is started.
    if (shape == crop.tensor.shape()) return orix::future<Crop>(crop);
    debugCheckInputAndThrow(crop, size, nurlo::MemoryResidence::Host);

    Crop target = allocateCrop(shape, nurlo::MemoryResidence::Host, -1, nurlo::DataType::Float32,
                               nurlo::TensorFormat::NCHW);
    const tolm::Rect rect = makeCentralCropRect(crop.tensor.shape(), size);
    std::vector<orix::future<void>> tasks;
    for (int i = 0; i < shape[0]; ++i) {
        // Each task holds both crops, which keeps their memory alive until it ends. The lambda is
        // mutable because copyCentralWindow takes the target by non-const reference.
        tasks.push_back(nurlo::runtime::pushF([source = crop, target, rect, meanStd, i]() mutable {
            copyCentralWindow(source, target, rect, meanStd, i);
        }));
    }
    return orix::collect(tasks.begin(), tasks.end()).then([target]() { return target; });
}

// Splits interleaved pixels into one plane per channel, packed without gaps, so `destination`
// needs room for rows * cols floats for each channel written.
template <typename Pixel>
void cvDataToTensorData(const cv::Mat& source, float* destination,
                        const std::optional<MeanStd>& meanStd) {
    // A fourth channel is left out, which matches the three that getCropChannelCount reports for
    // such formats.
    constexpr int kChannels = Pixel::channels < 3 ? Pixel::channels : 3;
    const int rows = source.rows;
    const int cols = source.cols;
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    float scale[3] = {1.0f, 1.0f, 1.0f};
    float shift[3] = {0.0f, 0.0f, 0.0f};
    if (meanStd) {
        const MeanStdNormalizationPolicy policy(*meanStd);
        std::copy(policy.scale, policy.scale + 3, scale);
        std::copy(policy.shift, policy.shift + 3, shift);
    }
    for (int y = 0; y < rows; ++y) {
        const Pixel* row = source.ptr<Pixel>(y);
        // The start of this row in each plane. In an image 4 wide and 2 high a plane has 8 values,
        // so row 1 of channel 1 starts at 8 + 4 = 12.
        float* out[kChannels];
        for (int c = 0; c < kChannels; ++c)
            out[c] = destination + c * plane + static_cast<size_t>(y) * cols;
        if (meanStd) {
            for (int x = 0; x < cols; ++x) {
                for (int c = 0; c < kChannels; ++c) {
                    // Equals (value - mean) / std, with the division prepared in the policy. With
                    // mean 100 and std 50, scale is 0.02 and shift 2, so 200 becomes 4 - 2 = 2.
                    out[c][x] = static_cast<float>(row[x][c]) * scale[c] - shift[c];
                }
            }
        } else {
            for (int x = 0; x < cols; ++x) {
                for (int c = 0; c < kChannels; ++c) out[c][x] = static_cast<float>(row[x][c]);
            }
        }
    }
}

// The template's body is in this file, so these instantiations are what other files can link
// against. They match the pixel types handled in cropOne; a new type needs an entry in both
// places.
template void cvDataToTensorData<cv::Vec<unsigned char, 4>>(const cv::Mat&, float*,
                                                            const std::optional<MeanStd>&);
template void cvDataToTensorData<cv::Vec<unsigned char, 3>>(const cv::Mat&, float*,
                                                            const std::optional<MeanStd>&);
template void cvDataToTensorData<cv::Vec<unsigned char, 1>>(const cv::Mat&, float*,
                                                            const std::optional<MeanStd>&);
template void cvDataToTensorData<cv::Vec<unsigned short, 1>>(const cv::Mat&, float*,
                                                             const std::optional<MeanStd>&);

// Precomputes the factors so that the pixel loops multiply and subtract but do not divide. Each of
// the three std values must be non-zero, even for a single-channel image that uses only the first.
MeanStdNormalizationPolicy::MeanStdNormalizationPolicy(const MeanStd& meanStd) noexcept {
    for (int c = 0; c < 3; ++c) {
        scale[c] = 1.0f / meanStd.std[c];
        shift[c] = meanStd.mean[c] * scale[c];
    }
}

// Without a MeanStd the values stay as they are.
void normalizeTensorLayerInPlace(int item, nurlo::Tensor& tensor,
                                 const std::optional<MeanStd>& meanStd) {
    if (meanStd) normalizeTensorLayerInPlace(item, tensor, MeanStdNormalizationPolicy(*meanStd));
}

// Overwrites the item's values, so a second call would normalize them twice. Channels beyond the
// third are left alone, as the policy has three entries.
void normalizeTensorLayerInPlace(int item, nurlo::Tensor& tensor,
                                 const MeanStdNormalizationPolicy& policy) {
    const nurlo::TensorShape& shape = tensor.shape();
    auto* data = static_cast<float*>(tensor.bufMut(0));
    const int channels = std::min(shape[1], 3);
    for (int k = 0; k < channels; ++k) {
        for (int y = 0; y < shape[2]; ++y) {
            // Strides count floats here, because they are added to a float pointer.
            float* row =
                data + item * tensor.stride(0) + k * tensor.stride(1) + y * tensor.stride(2);
            for (int x = 0; x < shape[3]; ++x) {
                float& v = row[x * tensor.stride(3)];
                v = v * policy.scale[k] - policy.shift[k];
            }
        }
    }
}

namespace detail {

// The matrix owns nothing and is valid only while the tensor's memory lives. No row step is given,
// so the rows of the plane must follow each other without gaps.
cv::Mat wrapExistingTensorSliceHelper(const nurlo::TensorShape& shape, float* plane) {
    return cv::Mat(shape[2], shape[3], CV_32FC1, plane);
}

}  // namespace detail

// The const is cast away only because cv::Mat takes a mutable pointer; a matrix from this overload
// is meant for reading, as copyCentralWindow does with its source.
cv::Mat wrapExistingTensorSlice(int item, int channel, const nurlo::Tensor& tensor) {
    auto* data = const_cast<float*>(static_cast<const float*>(tensor.buf(0)));
    return detail::wrapExistingTensorSliceHelper(
        tensor.shape(), data + item * tensor.stride(0) + channel * tensor.stride(1));
}

// Chosen for a non-const tensor; it takes the pointer from bufMut, so its matrix may be written
// to.
cv::Mat wrapExistingTensorSlice(int item, int channel, nurlo::Tensor& tensor) {
    auto* data = static_cast<float*>(tensor.bufMut(0));
    return detail::wrapExistingTensorSliceHelper(
        tensor.shape(), data + item * tensor.stride(0) + channel * tensor.stride(1));
}

}  // namespace tolm_internal
