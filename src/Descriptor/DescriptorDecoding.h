#pragma once

#include <quintar/Matcher.h>

#include <cstdint>

namespace nurlo {
namespace runtime {
class Result;
}
}  // namespace nurlo

namespace tolm_internal {

struct ExtractContext;

// The last step of an extraction: the network's outputs in the context's
// result become descriptor bytes (the single descriptor, or the batch from
// slot 0 on), per-image garbage scores and the aggregated descriptor, and
// the call's float.
//
// Outputs, for n images: 0 the descriptors (n rows of the descriptor
// length), 1 the raw garbage values (version 46: n rows as long as the
// output's second dimension, scored by their Euclidean length; other
// versions one value per image), 2 the descriptors that are aggregated (n
// rows of the aggregation's length), 3 the raw aggregation weights (4-output
// models). Models of 3 or 4 outputs give garbage scores and aggregation;
// other models only descriptors, with the fixed scores 1.0 (single) or 0
// (batch) and a warning.
//
// Everything the decoding reads is checked against n and the lengths before
// anything is written: outputs that do not fit give tolm::Exception(Internal)
// (logged) and leave every output object as it was.
struct DescriptorDecoder {
    // Garbage threshold of aggregation filtering, the floor of version-56
    // weights, and the first version whose weights are taken as they are.
    static constexpr float kGarbageThreshold = 0.5f;
    static constexpr float kWeightFloor = 1e-8f;
    static constexpr uint32_t kRawWeightVersion = 56;
    static constexpr uint32_t kGarbageRowsVersion = 46;

    // (x + 1) * 128 in single precision truncated toward zero to 32 bits,
    // its low 8 bits: [-1, 1) maps onto 0..255 and 1 wraps to 0. A NaN or a
    // product outside 32 bits gives 0, as the x86 conversion does.
    static uint8_t quantize(float x) noexcept;

    // Squares summed in double precision, the root taken in single.
    static float euclideanLength(const float* values, uint64_t count) noexcept;

    // Decodes context.result into the context's outputs and returns the
    // call's float: the single descriptor's garbage score, or the batch's
    // and aggregation's mean garbage score (1.0 for human extractors).
    // Releases the context's references to the batch and the aggregation.
    static float decode(ExtractContext& context);
};

}  // namespace tolm_internal
