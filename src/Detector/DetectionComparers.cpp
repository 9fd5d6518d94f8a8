#include "Detector/DetectionComparers.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolm_internal {

namespace {

// Truncation toward zero of a finite value, saturated to the 32-bit range.
int64_t truncateSaturated(float value) {
    if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Distance of the truncated centre from the image centre; the largest value
// for a centre that is not finite, so such detections rank last together.
int64_t centerDistance(const tolm::Image& image, const tolm::Detection& d) {
    const float cx = d.rect.x + d.rect.width * 0.5f;
    const float cy = d.rect.y + d.rect.height * 0.5f;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return std::numeric_limits<int64_t>::max();
    const int64_t dx = truncateSaturated(cx) - image.getWidth() / 2;
    const int64_t dy = truncateSaturated(cy) - image.getHeight() / 2;
    return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
}

// a > b, with NaN below every number and equal to NaN.
bool greater(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

bool CenterDetectionComparer::compare(const tolm::Image& image, const tolm::Detection& a,
                                      const tolm::Detection& b) const {
    return centerDistance(image, a) < centerDistance(image, b);
}

bool CenterAndScoreDetectionComparer::compare(const tolm::Image& image, const tolm::Detection& a,
                                              const tolm::Detection& b) const {
    constexpr double kCertain = 0.999;
    if (static_cast<double>(a.score) > kCertain && static_cast<double>(b.score) > kCertain)
        return centerDistance(image, a) < centerDistance(image, b);
    return greater(a.score, b.score);
}

bool SizeDetectionComparer::compare(const tolm::Image&, const tolm::Detection& a,
                                    const tolm::Detection& b) const {
    return greater(a.rect.width * a.rect.height, b.rect.width * b.rect.height);
}

}  // namespace tolm_internal
