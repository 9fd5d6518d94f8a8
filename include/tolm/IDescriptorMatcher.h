#pragma once

#include <tolm/IDescriptor.h>
#include <tolm/IDescriptorBatch.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// Distance first, similarity second. A failed one-to-one match carries
// distance +infinity and similarity 0.
struct MatchingResult {
    float distance;
    float similarity;
};

// Compares descriptors of one model version: one with another, or one with
// every descriptor of a batch, giving a distance and a similarity for each
// pair. Made by the engine's createMatcher; "DescriptorFactory::Settings"
// chooses the distance ("distance": "L1" or "L2"), whether the L2 distance is
// the root of the sum of squares ("calcDistanceSqrt") and whether matches
// compute similarities ("calcSimilarity"; without it they carry similarity 0).
// Only descriptors and batches made by this library, of the matcher's model
// version and descriptor length, are matched.
//
// Thread safety: a matcher never changes after creation; any number of
// threads may use one at once. The descriptors, the batch and the results
// must not change during a call.
struct IDescriptorMatcher : IRefCounted {
    // InvalidDescriptor for a null descriptor or one not made by this
    // library; IncompatibleDescriptors when the two model versions differ,
    // differ from the matcher's, or a descriptor length is not the matcher's;
    // Internal for anything else. Every failure carries distance +infinity
    // and similarity 0.
    virtual ResultValue<TOLMError, MatchingResult> match(const IDescriptor* first,
                                                         const IDescriptor* second) = 0;
    // Fills results[i] for each descriptor i of `candidates`; entries from
    // the batch's count onwards are not touched. Checked in this order:
    // BufferIsNull for an empty results span; InvalidDescriptorBatch for a
    // null batch or one not made by this library; InvalidBufferSize for a
    // results span shorter than the batch's count; InvalidDescriptor for a
    // null reference or one not made by this library; IncompatibleDescriptors
    // for a version or length that differs from the batch's or the matcher's.
    // On failure the results are left as they were.
    virtual Result<TOLMError> match(const IDescriptor* reference,
                                    const IDescriptorBatch* candidates,
                                    Span<MatchingResult> results) = 0;
    virtual uint32_t getModelVersion() const = 0;
    // Sets each entry's similarity from its distance (whatever
    // "calcSimilarity" says); always Ok.
    virtual Result<TOLMError> calcSimilarity(Span<MatchingResult> results) const = 0;
    // Sets each entry's distance from its similarity: the inverse of
    // calcSimilarity, never NaN (+infinity where the similarity tells
    // nothing, 0 for similarities above that of distance 0); always Ok.
    virtual Result<TOLMError> calcDistance(Span<MatchingResult> results) const = 0;

    virtual ~IDescriptorMatcher() = default;
};

using IDescriptorMatcherPtr = Ref<IDescriptorMatcher>;

}  // namespace tolm
