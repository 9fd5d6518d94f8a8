/*
 * Turns pairs of descriptors into a distance and a similarity, after checking that their bytes fit
 * the matching library's matcher. Creation reads the length and the Platt pair from the version's
 * configuration and builds one library matcher from them; the version and length it was built for
 * are kept for later checks. Both matches take the same path: refuse null or foreign objects,
 * compare versions and lengths, then pass the bytes on. That order matters, because the calls into
 * the library carry no length with the bytes. Exceptions caught in creation and matching come back
 * as Internal.
 */
#include "Descriptor/CNNDescriptorMatcher.h"

#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>

#include <limits>
#include <new>
#include <string>

#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/CNNDescriptorTraits.h"
#include "SDK/ExceptionHandler.h"
#include "Settings/Config.h"

namespace tolm_internal {

using tolm::TOLMError;

namespace {

constexpr const char* kName = "CNNDescriptorMatcher";
// Used when the configuration names no length, so such a file still gives a matcher.
// CNNDescriptorTraits::readLength falls back to 0 instead and refuses the version.
constexpr int kDefaultLength = 512;

}  // namespace

tolm::ResultValue<TOLMError, tolm::IDescriptorMatcherPtr> CNNDescriptorMatcher::create(
    const char* dataDir, uint32_t version, matcher::DistanceType distanceType, CpuClass cpuClass,
    bool calcSimilarity, bool calcDistanceSqrt) {
    // Version 0 is refused here as well, so a caller that uses 0 for the default has to resolve it
    // first, as DescriptorFactory::createMatcher does.
    if (version <= 43) {
        tolm::log::error("[CNNDescriptorMatcher] Unsupported model version %d requested.",
                         static_cast<int>(version));
        return TOLMError::InvalidInput;
    }
    if (distanceType != matcher::DistanceType::L1 && distanceType != matcher::DistanceType::L2) {
        tolm::log::error("[CNNDescriptorMatcher] Unsupported distance function requested.");
        return TOLMError::InvalidConfig;
    }
    try {
        // The reference is taken before load runs, so an early return or an exception releases the
        // half-built object.
        tolm::Ref<CNNDescriptorMatcher> object = tolm::acquire(new CNNDescriptorMatcher());
        const TOLMError error = object->load(dataDir, version, distanceType, cpuClass,
                                             calcSimilarity, calcDistanceSqrt);
        if (error != TOLMError::Ok) return error;
        // The local reference ends with this scope, so the returned pointer has to hold one of its
        // own.
        return {TOLMError::Ok, tolm::IDescriptorMatcherPtr(object.get())};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

TOLMError CNNDescriptorMatcher::load(const char* dataDir, uint32_t version,
                                     matcher::DistanceType distanceType, CpuClass cpuClass,
                                     bool calcSimilarity, bool calcDistanceSqrt) {
    version_ = version;
    tolm::log::info("[CNNDescriptorMatcher] Model version: %d.", static_cast<int>(version));
    const std::string path =
        CNNDescriptorTraits::getConfigPath(dataDir, static_cast<int32_t>(version), false);
    // Versions 0 to 43 end here. create has refused them already, but load is public and can be
    // called without it.
    if (path.empty()) {
        tolm::log::error(
            "[CNNDescriptorMatcher] Refused to load CNN descriptor config for unsupported version "
            "%d.",
            static_cast<int>(version));
        return TOLMError::InvalidConfig;
    }
    const tolm::Ref<Config> config = Config::create(path.c_str());
    if (!config) {
        tolm::log::error("[CNNDescriptorMatcher] Failed to load CNN descriptor config from %s.",
                         path.c_str());
        return TOLMError::InvalidConfig;
    }
    const int length = config->getValue("descriptor", "length").asInt(kDefaultLength);
    if (length < 1) {
        // A matcher over no bytes would call every pair identical.
        tolm::log::error("[CNNDescriptorMatcher] Invalid descriptor length %d in %s.", length,
                         path.c_str());
        return TOLMError::InvalidConfig;
    }
    // The Platt pair belongs to the distance type, because L1 and L2 distances have different
    // scales. The type is not checked again here: whatever is not L1 reads params_L2, so load
    // relies on create having let only these two through.
    const std::string key =
        std::string("params_") + (distanceType == matcher::DistanceType::L1 ? "L1" : "L2");
    const tolm::Point2f platt = config->getValue("PlattScaling", key.c_str()).asPoint2f({0, 0});
    // A class outside CC_SSE4 to CC_ARM reaches the library as 0. The range test counts on the
    // enumerators between these two being the known ones, so a new class placed elsewhere would
    // also become 0.
    const bool knownClass = cpuClass >= CC_SSE4 && cpuClass <= CC_ARM;
    const matcher::InputParams params{
        length,         matcher::PlattParams(platt.x, platt.y),
        distanceType,   static_cast<uint16_t>(knownClass ? cpuClass : 0),
        calcSimilarity, calcDistanceSqrt};
    // The matcher and length_ are replaced together and only after the checks above have passed,
    // so length_ describes the matcher in use.
    matcher_ = std::make_unique<matcher::Matcher>(params);
    length_ = static_cast<uint32_t>(length);
    return TOLMError::Ok;
}

tolm::ResultValue<TOLMError, tolm::MatchingResult> CNNDescriptorMatcher::failed(TOLMError error) {
    // A failure carries the worst possible values, so a caller that compares them without looking
    // at the code sees no match rather than a perfect one, which a zero distance would suggest.
    return {error, tolm::MatchingResult{std::numeric_limits<float>::infinity(), 0.0f}};
}

// The cast also gives null for a null descriptor, which would then be logged as a foreign one. The
// matches therefore test for null first, with a message of their own.
const CNNDescriptor* CNNDescriptorMatcher::ours(const tolm::IDescriptor* descriptor,
                                                const char* role) {
    // Callers may implement IDescriptor themselves; only this library's
    // descriptors have bytes the matcher may read.
    const auto* own = dynamic_cast<const CNNDescriptor*>(descriptor);
    if (!own) tolm::log::error("[%s] %s descriptor was not made by this library.", kName, role);
    return own;
}

bool CNNDescriptorMatcher::compatible(const CNNDescriptor& first, const char* firstRole,
                                      uint32_t otherVersion, uint32_t otherLength,
                                      const char* otherRole) const {
    const uint32_t version = first.getModelVersion();
    if (version != otherVersion) {
        tolm::log::error(
            "[%s] Descriptors have different model versions (%d and %d) and therefore, are "
            "incompatible.",
            kName, static_cast<int>(version), static_cast<int>(otherVersion));
        return false;
    }
    // Both sides have the same version by now, so testing one of them against the matcher covers
    // the other.
    if (version != version_) {
        tolm::log::error(
            "[CNNDescriptorMatcher] Input descriptor model versions (%d) is incorect: %d is "
            "expected.",
            static_cast<int>(version), static_cast<int>(version_));
        return false;
    }
    // A descriptor's length comes from its own engine's configuration, which
    // need not be the one this matcher was built from: the library reads
    // length_ bytes of each.
    const uint32_t firstLength = first.getDescriptorLength();
    // Picks the side to report. With length_ 512, a first length of 512 and another of 256,
    // firstFits is true and the message names the other role and 256. When both are wrong, only
    // the first is reported.
    const bool firstFits = firstLength == length_;
    if (!firstFits || otherLength != length_) {
        tolm::log::error("[%s] %s descriptor length (%d) is incorrect: %d is expected.", kName,
                         firstFits ? otherRole : firstRole,
                         static_cast<int>(firstFits ? otherLength : firstLength),
                         static_cast<int>(length_));
        return false;
    }
    return true;
}

tolm::ResultValue<TOLMError, tolm::MatchingResult> CNNDescriptorMatcher::match(
    const tolm::IDescriptor* first, const tolm::IDescriptor* second) {
    try {
        if (!first) {
            tolm::log::error("[%s] First descriptor is null.", kName);
            return failed(TOLMError::InvalidDescriptor);
        }
        if (!second) {
            tolm::log::error("[%s] Second descriptor is null.", kName);
            return failed(TOLMError::InvalidDescriptor);
        }
        const CNNDescriptor* a = ours(first, "First");
        // The second descriptor is looked at only when the first one passed, so one failure gives
        // one log line and the null test on b covers both.
        const CNNDescriptor* b = a ? ours(second, "Second") : nullptr;
        if (!b) return failed(TOLMError::InvalidDescriptor);
        if (!compatible(*a, "First", b->getModelVersion(), b->getDescriptorLength(), "Second"))
            return failed(TOLMError::IncompatibleDescriptors);
        const matcher::MatchResult r = matchKernel(*a, *b);
        return {TOLMError::Ok, tolm::MatchingResult{r.distance, r.similarity}};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return failed(TOLMError::Internal);
    }
}

tolm::Result<TOLMError> CNNDescriptorMatcher::match(const tolm::IDescriptor* reference,
                                                    const tolm::IDescriptorBatch* candidates,
                                                    tolm::Span<tolm::MatchingResult> results) {
    try {
        // An empty span is refused before the batch is looked at, so even a batch with a count of
        // 0 needs a span with room for one result to get Ok.
        if (results.empty()) {
            tolm::log::error("[%s] Result output buffer was empty.", kName);
            return TOLMError::BufferIsNull;
        }
        if (!candidates) {
            tolm::log::error("[%s] Candidate batch is null.", kName);
            return TOLMError::InvalidDescriptorBatch;
        }
        const auto* batch = dynamic_cast<const CNNDescriptorBatch*>(candidates);
        if (!batch) {
            tolm::log::error("[%s] Candidate batch was not made by this library.", kName);
            return TOLMError::InvalidDescriptorBatch;
        }
        const uint32_t count = batch->getCount();
        // A longer span is accepted. With 3 candidates and 5 results, the last two entries keep
        // what they held.
        if (results.size() < count) {
            tolm::log::error(
                "[%s] Length of `results` must be at least the same as the length of the "
                "candidates batch.",
                kName);
            return TOLMError::InvalidBufferSize;
        }
        if (!reference) {
            tolm::log::error("[%s] Reference descriptor is null.", kName);
            return TOLMError::InvalidDescriptor;
        }
        const CNNDescriptor* ref = ours(reference, "Reference");
        if (!ref) return TOLMError::InvalidDescriptor;
        // Version and length are kept per batch, not per slot, so one check before the loop covers
        // each candidate.
        if (!compatible(*ref, "Reference", batch->getModelVersion(), batch->getDescriptorLength(),
                        "Candidate batch"))
            return TOLMError::IncompatibleDescriptors;
        // Nothing is written to results before this point, so a refusal leaves them as they were.
        // An exception inside the loop gives Internal with the earlier slots already filled.
        for (uint32_t i = 0; i < count; ++i) {
            const matcher::MatchResult r = matchKernel(*ref, *batch, i);
            results[i] = tolm::MatchingResult{r.distance, r.similarity};
        }
        return TOLMError::Ok;
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

tolm::Result<TOLMError> CNNDescriptorMatcher::calcSimilarity(
    tolm::Span<tolm::MatchingResult> results) const {
    // Works in place: the distance is the input and must be set beforehand, and the old similarity
    // is overwritten. An empty span gives Ok.
    for (tolm::MatchingResult& r : results) r.similarity = matcher_->getSimilarity(r.distance);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> CNNDescriptorMatcher::calcDistance(
    tolm::Span<tolm::MatchingResult> results) const {
    // The reverse of calcSimilarity: the similarity is the input here and the distance is
    // overwritten.
    for (tolm::MatchingResult& r : results) r.distance = matcher_->getDistance(r.similarity);
    return TOLMError::Ok;
}

matcher::MatchResult CNNDescriptorMatcher::matchKernel(const CNNDescriptor& first,
                                                       const CNNDescriptor& second) const {
    // Nothing is checked at this level. The matcher must have been built by a successful load, and
    // both descriptors must have passed compatible.
    return matcher_->match(first.bytes(), second.bytes());
}

matcher::MatchResult CNNDescriptorMatcher::matchKernel(const CNNDescriptor& reference,
                                                       const CNNDescriptorBatch& candidates,
                                                       uint32_t index) const {
    // The index is not compared with the batch's count here; the loop in match keeps it below
    // getCount(), and other callers have to do the same.
    return matcher_->match(reference.bytes(), candidates.bytes(), index);
}

}  // namespace tolm_internal
