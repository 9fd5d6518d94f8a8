#pragma once

#include <quintar/Matcher.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/Result.h>

#include <cstdint>
#include <memory>

#include "SDK/RefCountedImpl.h"
#include "SDK/RuntimeContext.h"

namespace tolm_internal {

class CNNDescriptor;
class CNNDescriptorBatch;

// The descriptor matcher of one model version: the checks around the
// matching library's matcher, which it builds from the version's
// configuration file ("descriptor"/"length", default 512, and
// "PlattScaling"/"params_L1" or "params_L2", default (0, 0)). Descriptor
// bytes reach the library in place.
//
// Thread safety: see tolm::IDescriptorMatcher.
class CNNDescriptorMatcher final : public PublicObjectImpl<tolm::IDescriptorMatcher> {
public:
    // InvalidInput for a version of 43 or below, InvalidConfig for a
    // distance type other than L1 and L2; otherwise the code of load.
    static tolm::ResultValue<tolm::TOLMError, tolm::IDescriptorMatcherPtr> create(
        const char* dataDir, uint32_t version, matcher::DistanceType distanceType,
        CpuClass cpuClass, bool calcSimilarity, bool calcDistanceSqrt);

    tolm::ResultValue<tolm::TOLMError, tolm::MatchingResult> match(
        const tolm::IDescriptor* first, const tolm::IDescriptor* second) override;
    tolm::Result<tolm::TOLMError> match(const tolm::IDescriptor* reference,
                                        const tolm::IDescriptorBatch* candidates,
                                        tolm::Span<tolm::MatchingResult> results) override;
    uint32_t getModelVersion() const override { return version_; }
    tolm::Result<tolm::TOLMError> calcSimilarity(
        tolm::Span<tolm::MatchingResult> results) const override;
    tolm::Result<tolm::TOLMError> calcDistance(
        tolm::Span<tolm::MatchingResult> results) const override;

    // Reads the version's configuration file directly (not through the
    // descriptor factory's cache) and builds the library matcher, replacing
    // any previous one. InvalidConfig when there is no path for the version,
    // the file cannot be loaded or its length is below 1.
    tolm::TOLMError load(const char* dataDir, uint32_t version, matcher::DistanceType distanceType,
                         CpuClass cpuClass, bool calcSimilarity, bool calcDistanceSqrt);

    // The library's match of two checked descriptors, and of a checked
    // reference with slot `index` of a checked batch.
    matcher::MatchResult matchKernel(const CNNDescriptor& first, const CNNDescriptor& second) const;
    matcher::MatchResult matchKernel(const CNNDescriptor& reference,
                                     const CNNDescriptorBatch& candidates, uint32_t index) const;

private:
    CNNDescriptorMatcher() = default;

    // The failure result of the one-to-one match.
    static tolm::ResultValue<tolm::TOLMError, tolm::MatchingResult> failed(tolm::TOLMError error);
    // Null (logged as not made by this library) unless `descriptor` is
    // this library's; `role` names it in the message.
    static const CNNDescriptor* ours(const tolm::IDescriptor* descriptor, const char* role);
    // The checks both matches share, logged when they fail: `first` and the
    // other side (a descriptor or a batch) have one model version, the
    // matcher's, and both have the matcher's descriptor length. The roles
    // name the two sides in the messages.
    bool compatible(const CNNDescriptor& first, const char* firstRole, uint32_t otherVersion,
                    uint32_t otherLength, const char* otherRole) const;

    uint32_t version_ = 0;
    std::unique_ptr<matcher::Matcher> matcher_;
    // Bytes per descriptor of the configuration the matcher was built from.
    uint32_t length_ = 0;
};

}  // namespace tolm_internal
