#pragma once

#include <orix/Future.h>
#include <tolm/DescriptorType.h>
#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Turns warped images into descriptors of one model version: 250x250 warped
// faces for a face extractor, 128x256 (width x height) warped bodies for a
// human extractor, R8G8B8 only. For face models the network also gives each
// image a garbage score in [0, 1] (how likely the image is a usable face);
// several images can be extracted into a batch and, in the same call, fused
// into one aggregated descriptor. Made by the engine's createExtractor.
//
// Descriptors, batches and aggregations passed in must be made by this
// library with the extractor's model version.
//
// Thread safety: an extractor never changes after creation; any number of
// threads may use one at once. The output objects and the score span are
// written without a lock on a runtime thread, when the network has run: they
// must not be used by anyone else until the call returns (or its future
// completes).
struct IDescriptorExtractor : IRefCounted {
    // One image into `descriptor`, which takes the extractor's version and
    // type. Returns the image's garbage score (1.0 for human extractors and
    // for models without scores, with a warning). Codes: the image's own
    // check (InvalidImage, InvalidImageFormat, InvalidImageSize, score 0),
    // InvalidDescriptor for a null descriptor or one not made by this
    // library, ModuleNotInitialized without a network,
    // IncompatibleModelVersions for a descriptor of another version, Internal
    // when the run or its outputs fail.
    virtual ResultValue<TOLMError, float> extractFromWarpedImage(const Image& image,
                                                                 IDescriptor* descriptor) const = 0;
    // All images into slots 0..n-1 of `batch` (its count becomes n; what it
    // held is replaced) and, when `aggregation` is given, fused into it; each
    // image's garbage score into `garbageScores`, which is as long as the
    // images (0 for every image when the model gives no scores, 1.0 for
    // human extractors). Either output may be null, not both. Returns the
    // mean garbage score of the images the aggregation kept (all images when
    // none was kept; 1.0 for human extractors). Codes as
    // extractFromWarpedImageBatchAsync throws them; Internal when the run or
    // its outputs fail.
    virtual ResultValue<TOLMError, float> extractFromWarpedImageBatch(
        Span<const Image> images, IDescriptorBatch* batch, IDescriptor* aggregation,
        Span<float> garbageScores) const = 0;
    // The form above without aggregation.
    virtual Result<TOLMError> extractFromWarpedImageBatch(Span<const Image> images,
                                                          IDescriptorBatch* batch,
                                                          Span<float> garbageScores) const = 0;
    // Each image's check into `errors` when it is not empty (then as long as
    // the images); ValidationFailed when any fails, InvalidSpanSize for an
    // empty image span or an error span of another size.
    virtual Result<TOLMError> validate(Span<const Image> images,
                                       Span<Result<TOLMError>> errors) const = 0;
    virtual uint32_t getModelVersion() const = 0;
    virtual DescriptorType getDescriptorType() const = 0;
    // The batch form as a future. Invalid input throws tolm::Exception, in
    // this order: InvalidSpanSize (no images, or a score span of another
    // size), the validation's code, Internal for two or more images with a
    // model of version 45 or below, InvalidInput with neither batch nor
    // aggregation, ModuleNotInitialized without a network,
    // InvalidDescriptorBatch for a batch too small or not made by this
    // library, IncompatibleModelVersions for a batch or aggregation of
    // another version (InvalidDescriptor for an aggregation not made by this
    // library). Later failures are held by the future. The images may be
    // released once this returns; the outputs and the score span must live
    // until the future completes, and the scores are written on a runtime
    // thread.
    virtual orix::future<float> extractFromWarpedImageBatchAsync(
        Span<const Image> images, IDescriptorBatch* batch, IDescriptor* aggregation,
        Span<float> garbageScores) const = 0;

    virtual ~IDescriptorExtractor() = default;
};

using IDescriptorExtractorPtr = Ref<IDescriptorExtractor>;

}  // namespace tolm
