#include "Estimator/BlackWhite/BlackWhiteEstimator.h"

#include <tolm/Log.h>

#include <cmath>

namespace tolm_internal {
namespace {

// The text logged for a failed conversion.
const char* conversionErrorText(tolm::Image::Error error) {
    switch (error) {
        case tolm::Image::InvalidWidth:
            return "Invalid image width";
        case tolm::Image::InvalidHeight:
            return "Invalid image height";
        case tolm::Image::InvalidFormat:
            return "Invalid image format";
        case tolm::Image::InvalidMemory:
            return "Memory allocation failed";
        case tolm::Image::InvalidConversion:
            return "Required conversion not implemented";
        default:
            return "Image conversion failed";
    }
}

}  // namespace

bool greyFromSpreads(float spreadSum, int64_t pixels) noexcept {
    return spreadSum / static_cast<float>(pixels) < 2.3f;
}

tolm::TOLMError estimateGrey(const tolm::Image& image, bool& grey) noexcept {
    // The format decides first: R8 is grey without a pixel read, and any
    // other format but the two three-channel ones is refused as such.
    const tolm::Format format = image.getFormat();
    if (format == tolm::Format::R8) {
        grey = true;
        return tolm::TOLMError::Ok;
    }
    if (format != tolm::Format::R8G8B8 && format != tolm::Format::B8G8R8)
        return tolm::TOLMError::InvalidImageFormat;
    // The pixels are read directly: none, a zero side or pixels outside host
    // memory cannot be read.
    if (!image.getData() || image.getWidth() <= 0 || image.getHeight() <= 0 ||
        image.getMemoryResidence() != tolm::Image::MemoryCPU)
        return tolm::TOLMError::InvalidImage;
    // Per pixel (a, b, c): the mean m in single precision, the differences
    // m - a, m - b, m - c in single precision, squared, summed, divided by 3
    // and rooted in double precision; each spread is added as a float.
    const int64_t pixels = static_cast<int64_t>(image.getWidth()) * image.getHeight();
    const auto* p = static_cast<const uint8_t*>(image.getData());
    float sum = 0.0f;
    for (int64_t i = 0; i < pixels; ++i, p += 3) {
        const float a = p[0];
        const float b = p[1];
        const float c = p[2];
        const float m = (a + b + c) / 3.0f;
        const double da = m - a;
        const double db = m - b;
        const double dc = m - c;
        sum += static_cast<float>(std::sqrt((da * da + db * db + dc * dc) / 3.0));
    }
    grey = greyFromSpreads(sum, pixels);
    return tolm::TOLMError::Ok;
}

tolm::TOLMError BlackWhiteTraits::prepare(tolm::Image& image) {
    if (image.getFormat() != tolm::Format::R8) return tolm::TOLMError::Ok;
    tolm::Image converted;
    const tolm::Result<tolm::Image::Error> done =
        image.convert(converted, 0, 0, image.getWidth(), image.getHeight(), tolm::Format::R8G8B8);
    if (done.isError()) {
        tolm::log::error("[BlackWhiteEstimator] Failed to image convert %s",
                         conversionErrorText(done.getError()));
        return tolm::TOLMError::InvalidImageFormat;
    }
    image = converted;
    return tolm::TOLMError::Ok;
}

tolm::ImageColorEstimation BlackWhiteTraits::decode(const Settings& settings,
                                                    const frame::ItemOutputs& values) {
    tolm::ImageColorEstimation out;
    out.colorScore = values.outputs[0][0];
    out.infraredScore = values.outputs[1][0];
    if (out.colorScore > settings.colorThreshold)
        out.colorType = 0;
    else if (out.infraredScore > settings.irThreshold)
        out.colorType = 2;
    else
        out.colorType = 1;
    return out;
}

tolm::ResultValue<tolm::TOLMError, tolm::IBlackWhiteEstimatorPtr> BlackWhiteEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, float colorThreshold, float irThreshold) {
    return createFrame<BlackWhiteEstimator>(dataPath, deviceClass, launchOptions,
                                            {irThreshold, colorThreshold});
}

tolm::Result<tolm::TOLMError> BlackWhiteEstimator::estimate(const tolm::Image& image,
                                                            bool& grey) const {
    return estimateGrey(image, grey);
}

tolm::Result<tolm::TOLMError> BlackWhiteEstimator::estimate(const tolm::Image& warp,
                                                            tolm::ImageColorEstimation& out) const {
    return estimateOneSync(warp, {}, out);
}

tolm::Result<tolm::TOLMError> BlackWhiteEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<tolm::ImageColorEstimation> out) const {
    return estimateBatchSync(warps, {}, out);
}

tolm::Result<tolm::TOLMError> BlackWhiteEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                            Errors errors) const {
    return checkBatch(warps, {}, errors);
}

}  // namespace tolm_internal
