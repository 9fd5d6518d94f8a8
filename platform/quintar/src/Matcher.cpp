#include "quintar/Matcher.h"

#include <cmath>
#include <limits>

#include "Kernels.h"

namespace matcher {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr size_t kCacheLine = 64;
constexpr size_t kPrefetchAhead = 8;

kernels::Sum sumFor(const InputParams& params) {
    const kernels::Kernel k =
        kernels::kernel(kernels::levelFor(params.cpuClass, kernels::processorLevel()));
    return params.distanceType == DistanceType::L1 ? k.absolute : k.squared;
}

// The distance of an exact integer sum. The sums stay far below 2^53, so the
// conversion to double and the divisions by powers of two are exact; the only
// rounding is the last one to float (after the root for L2).
float distanceOf(uint64_t sum, const InputParams& params) {
    const double s = static_cast<double>(sum);
    if (params.distanceType == DistanceType::L1) return static_cast<float>(s / 128.0);
    if (params.calcDistanceSqrt) return static_cast<float>(std::sqrt(s) / 128.0);
    return static_cast<float>(s / 16384.0);
}

}  // namespace

Matcher::Matcher(const InputParams& params)
    : params_(params),
      length_(params.descriptorLength > 0 ? static_cast<size_t>(params.descriptorLength) : 0),
      sum_(sumFor(params)) {}

MatchResult Matcher::match(const uint8_t* a, const uint8_t* b) const {
    MatchResult result;
    result.distance = distanceOf(sum_(a, b, length_), params_);
    result.similarity = params_.calcSimilarity ? getSimilarity(result.distance) : 0.0f;
    return result;
}

MatchResult Matcher::match(const uint8_t* reference, const uint8_t* block, uint32_t index) const {
    const uint8_t* candidate = block + static_cast<size_t>(index) * length_;
    // Callers walk the block in order: ask for the descriptor kPrefetchAhead
    // places on now, so that its bytes arrive while these are compared. The
    // hardware's own prefetch stops at page boundaries, which 512-byte
    // descriptors cross every 8 descriptors. A prefetch past the end of the
    // block reads nothing and cannot fault; its address is formed as an
    // integer for that reason.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(candidate) + kPrefetchAhead * length_;
    for (size_t offset = 0; offset < length_; offset += kCacheLine)
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + offset), 0, 0);
    return match(reference, candidate);
}

float Matcher::getSimilarity(float distance) const { return platt(distance, params_.plattParams); }

float Matcher::getDistance(float similarity) const {
    const double a = params_.plattParams.a;
    const double b = params_.plattParams.b;
    if (std::isnan(similarity) || a == 0.0) return kInfinity;
    // similarity = 1 / (1 + exp(a * d + b))  <=>  a * d + b = ln((1 - s) / s).
    double logit;
    if (similarity <= 0.0f)
        logit = std::numeric_limits<double>::infinity();
    else if (similarity >= 1.0f)
        logit = -std::numeric_limits<double>::infinity();
    else
        logit = std::log((1.0 - similarity) / similarity);
    const double distance = (logit - b) / a;
    if (std::isnan(distance)) return kInfinity;  // NaN or infinite coefficients
    if (distance <= 0.0) return 0.0f;
    return static_cast<float>(distance);
}

float platt(float x, PlattParams params) { return platt(x, params.a, params.b); }

float platt(float x, float a, float b) {
    const float z = a == 0.0f ? b : a * x + b;
    return 1.0f / (1.0f + std::exp(z));
}

}  // namespace matcher
