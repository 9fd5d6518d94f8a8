#include <tolm/Landmarks.h>

#include <cmath>

namespace tolm {

namespace {

// Half up for a non-negative mean; a negative one always gives its ceiling.
float roundMean(float mean) {
    const float up = std::ceil(mean);
    return up - mean <= 0.5f ? up : std::trunc(mean);
}

// Mean of points first to first + 5, summed in order from 0, then rounded.
Vector2<float> eyeCentre(const Landmarks68& landmarks, uint32_t first) {
    float x = 0.0f;
    float y = 0.0f;
    for (uint32_t i = first; i < first + 6; ++i) {
        x += landmarks.landmarks[i].x;
        y += landmarks.landmarks[i].y;
    }
    return {roundMean(x / 6.0f), roundMean(y / 6.0f)};
}

}  // namespace

Landmarks5 convert(const Landmarks68& landmarks) noexcept {
    Landmarks5 result;
    result.landmarks[0] = eyeCentre(landmarks, 36);
    result.landmarks[1] = eyeCentre(landmarks, 42);
    result.landmarks[2] = landmarks.landmarks[33];
    result.landmarks[3] = landmarks.landmarks[48];
    result.landmarks[4] = landmarks.landmarks[54];
    return result;
}

}  // namespace tolm
