#include "Warper/Warper.h"

#include <tolm/Log.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "Crop/JoinAll.h"
#include "SDK/ExceptionHandler.h"
#include "Warper/WarpTask.h"
#include "Warper/WarperGeometry.h"

namespace tolm_internal {

using tolm::TOLMError;

tolm::ResultValue<TOLMError, tolm::IWarperPtr> Warper::create() {
    tolm::Vector2<float> center;
    float spread = 0.0f;
    detail::getStaticData(center, spread);
    Warper* warper = new (std::nothrow) Warper(center, spread);
    if (!warper) return TOLMError::Internal;
    return {TOLMError::Ok, tolm::acquire<tolm::IWarper>(warper)};
}

tolm::Transformation Warper::createTransformation(const tolm::Detection& detection,
                                                  const tolm::Landmarks5& landmarks) const {
    try {
        return detail::fitTransformation(detection, landmarks, templateCenter, templateSpread);
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return {};
    }
}

namespace {

// The validity check shared by every point and angle mapping.
bool refuse(const tolm::Transformation& t, const char* message) {
    if (t.isValid) return false;
    tolm::log::error("%s", message);
    return true;
}

}  // namespace

tolm::Result<TOLMError> Warper::warp(const tolm::Landmarks5& landmarks,
                                     const tolm::Transformation& t, tolm::Landmarks5& out) const {
    if (refuse(t, "[Warper] warp 5 landmarks: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    detail::rotateLandmarks(landmarks, t, templateCenter, out);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> Warper::warp(const tolm::Landmarks68& landmarks,
                                     const tolm::Transformation& t, tolm::Landmarks68& out) const {
    if (refuse(t, "[Warper] warp 68 landmarks: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    detail::rotateLandmarks(landmarks, t, templateCenter, out);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> Warper::unwarp(const tolm::Landmarks5& landmarks,
                                       const tolm::Transformation& t, tolm::Landmarks5& out) const {
    if (refuse(t, "[Warper] unwarp 5 landmarks: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    detail::unrotateLandmarks(landmarks, t, templateCenter, out);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> Warper::unwarp(const tolm::Landmarks68& landmarks,
                                       const tolm::Transformation& t,
                                       tolm::Landmarks68& out) const {
    if (refuse(t, "[Warper] unwarp 68 landmarks: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    detail::unrotateLandmarks(landmarks, t, templateCenter, out);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> Warper::unwarp(const tolm::EyesEstimation& eyes,
                                       const tolm::Transformation& t,
                                       tolm::EyesEstimation& out) const {
    if (refuse(t, "[Warper] unwarp 5 eyes: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    const tolm::EyesEstimation::SingleEye* in[2] = {&eyes.leftEye, &eyes.rightEye};
    tolm::EyesEstimation::SingleEye* to[2] = {&out.leftEye, &out.rightEye};
    for (int e = 0; e < 2; ++e) {
        to[e]->state = in[e]->state;
        detail::unrotateLandmarks(in[e]->landmarks32, t, templateCenter, to[e]->landmarks32);
        detail::unrotateLandmarks(in[e]->landmarks6, t, templateCenter, to[e]->landmarks6);
    }
    return TOLMError::Ok;
}

tolm::Result<TOLMError> Warper::unwarp(const tolm::GazeEstimation& gaze,
                                       const tolm::Transformation& t,
                                       tolm::GazeEstimation& out) const {
    if (refuse(t, "[Warper] unwarp eyes angles: Input transformation is invalid"))
        return TOLMError::InvalidTransformation;
    out = detail::rotateGaze(gaze, t.angleDeg);
    return TOLMError::Ok;
}

namespace {

[[noreturn]] void invalidInput() { throw tolm::Exception(TOLMError::InvalidInput); }

// Formats that are warped as they are; every other one is warped as R8G8B8.
bool warpedInOwnFormat(tolm::Format format) {
    return format == tolm::Format::R8G8B8 || format == tolm::Format::R16 ||
           format == tolm::Format::IR_X8X8X8;
}

// `slot` becomes `image` in R8G8B8: on the host only the rectangle of it that
// the warp of `t` reads, which `area` then locates (for YUV frames the
// even-aligned rectangle around it, whose chroma pairs are its own);
// elsewhere, or when that rectangle is empty (the warp task refuses it), the
// whole image. Conversion works pixel by pixel, so the rectangle holds the
// pixels of the whole image converted. False when the conversion fails.
bool convertForWarp(const tolm::Image& image, const tolm::Transformation& t,
                    tolm::Vector2<float> templateCenter, tolm::Image& slot, WarpSourceArea& area) {
    const bool host = image.getMemoryResidence() == tolm::Image::MemoryCPU;
    const bool yuv =
        image.getFormat() == tolm::Format::NV21 || image.getFormat() == tolm::Format::NV12;
    int32_t rect[4] = {0, 0, image.getWidth(), image.getHeight()};
    // A YUV frame of odd size cannot be converted: it is tried whole and fails.
    const bool part =
        host && (!yuv || (image.getWidth() % 2 == 0 && image.getHeight() % 2 == 0)) &&
        detail::warpSourceRect(image.getWidth(), image.getHeight(), t, templateCenter, rect);
    if (!part) {
        rect[0] = rect[1] = 0;
        rect[2] = image.getWidth();
        rect[3] = image.getHeight();
    } else if (yuv) {
        const int32_t right = rect[0] + rect[2] + (rect[0] + rect[2]) % 2;
        const int32_t bottom = rect[1] + rect[3] + (rect[1] + rect[3]) % 2;
        rect[0] -= rect[0] % 2;
        rect[1] -= rect[1] % 2;
        rect[2] = right - rect[0];
        rect[3] = bottom - rect[1];
    }
    const auto device = host ? tolm::Image::CPU : tolm::Image::GPU;
    tolm::Image rgb;
    if (part && yuv) {
        const tolm::Image frame = image.extract(rect[0], rect[1], rect[2], rect[3]);
        if (!frame.isValid() ||
            !frame.convert(rgb, 0, 0, rect[2], rect[3], tolm::Format::R8G8B8, device))
            return false;
    } else if (!image.convert(rgb, rect[0], rect[1], rect[2], rect[3], tolm::Format::R8G8B8,
                              device)) {
        return false;
    }
    slot = std::move(rgb);
    area.x = rect[0];
    area.y = rect[1];
    return true;
}

// The checks of warpAsync, on the calling thread: each failure logs its line
// and throws InvalidInput.
void checkInputs(tolm::Span<const tolm::Image> images,
                 tolm::Span<const tolm::Transformation> transformations) {
    if (images.empty() || transformations.empty()) {
        tolm::log::error("[Warper] One of the input spans was empty!");
        invalidInput();
    }
    if (images.size() != transformations.size()) {
        tolm::log::error(
            "[Warper] size of images span should be equal to the size of transformations span!");
        invalidInput();
    }
    for (uint32_t i = 0; i < images.size(); ++i) {
        if (!images[i].isValid()) {
            tolm::log::error("[Warper] Input image at index %d is empty or invalid.",
                             static_cast<int>(i));
            invalidInput();
        }
        if (!transformations[i].isValid) {
            tolm::log::error("[Warper] input transformation at index %d is invalid",
                             static_cast<int>(i));
            invalidInput();
        }
    }
}

}  // namespace

orix::future<std::vector<tolm::Image>> Warper::warpAsync(
    tolm::Span<const tolm::Image> images,
    tolm::Span<const tolm::Transformation> transformations) const {
    checkInputs(images, transformations);

    auto context = std::make_shared<WarperAsyncContext>();
    context->templateCenter = templateCenter;
    context->images.reserve(images.size());
    context->areas.reserve(images.size());
    for (uint32_t i = 0; i < images.size(); ++i) {
        const tolm::Image& image = images[i];
        context->images.push_back(image);
        context->areas.push_back(WarpSourceArea{0, 0, image.getWidth(), image.getHeight()});
        if (warpedInOwnFormat(image.getFormat())) continue;
        if (!convertForWarp(image, transformations[i], templateCenter, context->images.back(),
                            context->areas.back())) {
            tolm::log::error("Failed to convert input to rgb image!");
            invalidInput();
        }
    }
    // Only host pixels can be warped here; every image is checked, since one
    // in device memory would otherwise be read as host memory.
    for (const tolm::Image& image : context->images) {
        if (image.getMemoryResidence() != tolm::Image::MemoryCPU)
            throw std::runtime_error("Attempt to run CUDA convert on non-cuda build");
    }
    context->transformations.assign(transformations.begin(), transformations.end());
    context->outputs.resize(images.size());

    std::vector<orix::future<void>> tasks = warpHostAsync(context);
    // The join waits for every task, failed or not, so the caller may free
    // the memory its images wrap as soon as the future completes.
    return joinAll(tasks, std::move(context)).then([](std::shared_ptr<WarperAsyncContext>&& done) {
        return std::vector<tolm::Image>(done->outputs.begin(), done->outputs.end());
    });
}

tolm::Result<TOLMError> Warper::warp(tolm::Span<const tolm::Image> images,
                                     tolm::Span<const tolm::Transformation> transformations,
                                     tolm::Span<tolm::Image> out) const {
    try {
        // The input checks come first, so a bad input is reported as such
        // whatever the size of `out`.
        checkInputs(images, transformations);
        if (out.size() < images.size()) {
            tolm::log::error("[Warper] Output span is smaller than the input spans!");
            return TOLMError::InvalidSpanSize;
        }
        std::vector<tolm::Image> warped = warpAsync(images, transformations).get();
        for (uint32_t j = 0; j < warped.size(); ++j) (void)out[j].set(warped[j]);
        return TOLMError::Ok;
    } catch (const tolm::Exception& e) {
        return e.getError();
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::Result<TOLMError> Warper::warp(const tolm::Image& image, const tolm::Transformation& t,
                                     tolm::Image& out) const {
    return warp(tolm::Span<const tolm::Image>(&image, 1),
                tolm::Span<const tolm::Transformation>(&t, 1), tolm::Span<tolm::Image>(&out, 1));
}

}  // namespace tolm_internal
