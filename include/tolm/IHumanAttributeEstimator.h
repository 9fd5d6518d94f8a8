#pragma once

#include <tolm/BitFlags.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Result.h>
#include <tolm/Types.h>

#include <cstdint>
#include <type_traits>

namespace tolm {

// The parts of a human attribute estimate, a bit set. Only these six bits
// count; a request with none of them is invalid, other bits are ignored.
// Note that 0x20, not 0x08, selects the third class attribute.
enum class HumanAttributeRequest : uint32_t {
    EstimateAge = 0x01,
    EstimateAttribute1 = 0x02,
    EstimateAttribute2 = 0x04,
    EstimateAttribute4 = 0x08,
    EstimateColors = 0x10,
    EstimateAttribute3 = 0x20,
};

template <>
struct EnableBitFlags<HumanAttributeRequest> : std::true_type {};

// One three-class attribute: the network's scores of classes 0, 1 and 2 as
// they come, and the class of the highest score (ties to the lower class).
struct HumanAttributeClass {
    int32_t classIndex = 0;
    float scores[3] = {};
};

// Clothing colours. Slots 0 to 8 are black, blue, green, grey, orange,
// purple, red, white and yellow: the score, and the flag when it lies
// strictly above the colour's threshold. Slots 9 to 13 are not estimated
// (false, 0).
struct HumanAttributeColors {
    static constexpr uint32_t kSlots = 14;
    bool flags[kSlots] = {};
    float scores[kSlots] = {};
};

// A part of a result: its value, meaningful when `present` is set.
template <typename T>
struct HumanAttributePart {
    T value{};
    bool present = false;
};

// The estimate of one human warp; a default result has no part present.
struct HumanAttributeResult {
    HumanAttributePart<float> age;  // years, in [0, 100]
    HumanAttributePart<HumanAttributeClass> attribute1;
    HumanAttributePart<HumanAttributeClass> attribute2;
    HumanAttributePart<HumanAttributeClass> attribute3;
    HumanAttributePart<HumanAttributeClass> attribute4;
    HumanAttributePart<HumanAttributeColors> colors;
};

// Age, four three-class attributes and clothing colours of 128 x 256 R8G8B8
// human warps (the human warper's output). Every estimate runs the whole
// network; the request only decides which parts are filled. Immutable; any
// thread may call any operation at once.
struct IHumanAttributeEstimator : IRefCounted {
    // One warp: the image's own code (InvalidImage, InvalidImageFormat,
    // InvalidImageSize) when it fails its check, else the span form.
    virtual Result<TOLMError> estimate(const Image& warp, HumanAttributeRequest request,
                                       HumanAttributeResult& result) const = 0;
    // A batch, `results` sized by the caller: InvalidInput for an empty image
    // span, an output span of another size or an invalid request,
    // ValidationFailed when any image fails its check, Internal for any
    // runtime failure; `results` untouched then. On Ok each part of result i
    // is set present with its value when requested, and marked absent when
    // not.
    virtual Result<TOLMError> estimate(Span<const Image> warps, HumanAttributeRequest request,
                                       Span<HumanAttributeResult> results) const = 0;
    // The request (InvalidInput, `errors` untouched), then per-image checks:
    // `errors` is empty or as long as `warps`.
    virtual Result<TOLMError> validate(Span<const Image> warps, HumanAttributeRequest request,
                                       Span<Result<TOLMError>> errors) const = 0;
    // The mean of the requested parts present in `results` (age, class
    // scores with their class, colour scores with their flags) into `out`,
    // each marked present; a part not requested or present in no result is
    // left as it is. Always Ok.
    virtual Result<TOLMError> aggregate(Span<const HumanAttributeResult> results,
                                        HumanAttributeRequest request,
                                        HumanAttributeResult& out) const = 0;

    virtual ~IHumanAttributeEstimator() = default;
};

using IHumanAttributeEstimatorPtr = Ref<IHumanAttributeEstimator>;

}  // namespace tolm
