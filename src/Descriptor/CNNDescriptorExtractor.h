#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <orix/Future.h>
#include <quintar/Matcher.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/Result.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Crop/CropDesc.h"
#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

class CNNDescriptor;
class CNNDescriptorBatch;
struct ExtractContext;

// The descriptor extractor of one model version, configured by the version's
// file "cnndescriptor_<version>.conf" of the data directory (read directly,
// not through the descriptor factory's cache) and running its plan
// "<planName>_<device suffix>.plan".
//
// Each call crops its images once per part (network input): parts whose
// region is the whole warp take the images as they are; the others are cut
// out of one host copy of the images per call, in runtime host tasks, and
// resized to the warp size. Every part then crops its images' centre region
// onto a canvas of the image's size, resized to the input size and
// normalised; the parts are bound as "data" (one part) or "data0",
// "data1", ... and run in one push; the decoding (DescriptorDecoder) writes
// the outputs. A call returns, or its future completes, only once every part
// has let go of the caller's images.
//
// Thread safety: see tolm::IDescriptorExtractor.
class CNNDescriptorExtractor final : public PublicObjectImpl<tolm::IDescriptorExtractor> {
public:
    static constexpr const char* kName = "CNNDescriptorExtractor";
    static constexpr int32_t kFaceWarpSize = 250;
    static constexpr int32_t kHumanWarpWidth = 128;
    static constexpr int32_t kHumanWarpHeight = 256;
    static constexpr uint32_t kMaxCrops = 16;

    // The device check (its code), InvalidConfig for a version of 43 or
    // below, otherwise the code of load. There is no mobile-GPU fallback.
    static tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorExtractorPtr> create(
        const char* dataDir, uint32_t version, bool useMobileNet, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions);

    tolm::ResultValue<tolm::TOLMError, float> extractFromWarpedImage(
        const tolm::Image& image, tolm::IDescriptor* descriptor) const override;
    tolm::ResultValue<tolm::TOLMError, float> extractFromWarpedImageBatch(
        tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
        tolm::IDescriptor* aggregation, tolm::Span<float> garbageScores) const override;
    tolm::Result<tolm::TOLMError> extractFromWarpedImageBatch(
        tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
        tolm::Span<float> garbageScores) const override;
    tolm::Result<tolm::TOLMError> validate(
        tolm::Span<const tolm::Image> images,
        tolm::Span<tolm::Result<tolm::TOLMError>> errors) const override;
    uint32_t getModelVersion() const override { return version_; }
    tolm::DescriptorType getDescriptorType() const override { return type_; }
    orix::future<float> extractFromWarpedImageBatchAsync(
        tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
        tolm::IDescriptor* aggregation, tolm::Span<float> garbageScores) const override;

    // Reads the configuration and loads the plan. Codes: InvalidConfig (no
    // path for the version, an empty or not plain plan name, numCrops
    // outside 1..16, a sigma component not above 0 or an input size below
    // 1), ModelNotLoaded (the file or the plan cannot be loaded),
    // Unsupported (an unknown type), Internal (a centre or part region
    // outside the warp).
    tolm::TOLMError load(const char* dataDir, uint32_t version, bool useMobileNet,
                         nurlo::DeviceClass deviceClass,
                         const nurlo::runtime::LaunchOptions& launchOptions);

    // The chain over checked inputs: one descriptor, or a batch and/or an
    // aggregation with their score span. Failures (a refused device transfer
    // too) travel in the future, which completes only once every part that
    // started has ended.
    orix::future<float> extractAsync(tolm::Span<const tolm::Image> images,
                                     CNNDescriptor* descriptor, CNNDescriptorBatch* batch,
                                     CNNDescriptor* aggregation,
                                     tolm::Span<float> garbageScores) const;

    // The crop of image `index`: the centre region (face) or the whole image
    // (human) placed at (0, 0) on a canvas of the image's size, resized to
    // the input size, bilinear, planar float.
    CropDesc makeCropDescr(const tolm::Image& image, uint32_t index) const;

    nurlo::DeviceClass deviceClass() const noexcept { return deviceClass_; }
    const nurlo::runtime::LaunchOptions& launchOptions() const noexcept { return launchOptions_; }
    uint32_t numCrops() const noexcept { return numCrops_; }
    const std::vector<tolm::Rect>& partRois() const noexcept { return partRois_; }

private:
    CNNDescriptorExtractor() = default;

    // Part `part` of the call: its images (the inputs, or cut out of the
    // call's host copies, made by the first cut part), transferred and
    // cropped into context->crops[part]. Throws when its transfer is refused
    // at once.
    orix::future<void> startPart(const std::shared_ptr<ExtractContext>& context,
                                 tolm::Span<const tolm::Image> images, uint32_t part,
                                 nurlo::MemoryResidence residence, bool& copied) const;

    // Whether `rect` lies in a `width` x `height` warp with at least one
    // pixel: x, y >= 0, width, height >= 1 and its far edges inside.
    static bool insideWarp(const tolm::Rect& rect, int32_t width, int32_t height) noexcept;

    std::shared_ptr<nurlo::Plan> plan_;
    nurlo::runtime::LaunchOptions launchOptions_;
    std::vector<tolm::Rect> partRois_;
    tolm::Vector2<int> inputSize_{0, 0};
    tolm::Rect centerROI_{0, 0, 0, 0};
    double mean_[4] = {0, 0, 0, 0};
    double sigma_[4] = {0, 0, 0, 0};
    nurlo::DeviceClass deviceClass_ = nurlo::DeviceClass::Invalid;
    uint32_t version_ = 0;
    bool useMobileNet_ = false;
    bool filterAggregation_ = false;
    tolm::DescriptorType type_ = tolm::DescriptorType::Face;
    uint32_t numCrops_ = 0;
    bool validateInputs_ = true;
    matcher::PlattParams garbageScorePlatt_{0.0f, 0.0f};
};

}  // namespace tolm_internal
