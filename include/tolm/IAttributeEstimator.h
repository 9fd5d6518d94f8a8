#pragma once

#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>
#include <optional>

namespace tolm {

// Four ethnicity scores in the model's output order.
struct EthnicityEstimation {
    float scores[4] = {};
};

// The attributes of one face, or of the person a batch shows; a part the
// request did not name stays empty.
struct AttributeEstimationResult {
    std::optional<float> age;          // years
    std::optional<float> gender;       // 1.0 or 0.0
    std::optional<float> genderScore;  // the network's gender score
    std::optional<EthnicityEstimation> ethnicity;
};

// Age, gender and ethnicity of 250x250 R8G8B8 warped faces, each part only
// when requested. Immutable; any thread may call any operation at once.
struct IAttributeEstimator : IRefCounted {
    // Request bits; only the three lowest are read, and a request without
    // any of them is InvalidInput.
    enum EstimationRequest : uint32_t {
        EstimateAge = 1,
        EstimateGender = 2,
        EstimateEthnicity = 4,
    };

    using EstimationResult = AttributeEstimationResult;

    // One warp: the image's own code when it fails its check, InvalidInput
    // for a request without any part, Internal for a runtime failure.
    // `result` is written on Ok only.
    virtual Result<TOLMError> estimate(const Image& warp, EstimationRequest request,
                                       EstimationResult& result) const = 0;
    // A batch in one run, `results` sized by the caller: InvalidInput for an
    // empty image span, a result span of another size or a request without
    // any part, ValidationFailed when any warp fails its check, Internal for
    // a runtime failure. On Ok the value is the batch's aggregate (the parts
    // decoded from the mean network values); on any failure it is empty and
    // `results` keep what they held.
    virtual ResultValue<TOLMError, EstimationResult> estimate(
        Span<const Image> warps, EstimationRequest request,
        Span<EstimationResult> results) const = 0;
    // Per-warp checks (`errors` is empty or as long as `warps`), then the
    // request, whose InvalidInput replaces the warps' code.
    virtual Result<TOLMError> validate(Span<const Image> warps, EstimationRequest request,
                                       Span<Result<TOLMError>> errors) const = 0;

    virtual ~IAttributeEstimator() = default;
};

using IAttributeEstimatorPtr = Ref<IAttributeEstimator>;

}  // namespace tolm
