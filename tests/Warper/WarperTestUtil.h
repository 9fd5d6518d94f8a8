#pragma once

#include <cmath>

#include "Warper/WarperGeometry.h"

namespace warper_test {

// The template centre and spread as every warper holds them.
inline tolm::Vector2<float> templateCenter() {
    tolm::Vector2<float> center;
    float spread = 0.0f;
    tolm_internal::detail::getStaticData(center, spread);
    return center;
}
inline float templateSpread() {
    tolm::Vector2<float> center;
    float spread = 0.0f;
    tolm_internal::detail::getStaticData(center, spread);
    return spread;
}

// The template face rotated by `degrees` about its centre (counter-clockwise
// on screen for positive angles, y pointing down), scaled by `scale` and moved
// so that its centre lands on (cx, cy).
inline tolm::Landmarks5 templateFace(float degrees, float scale, float cx, float cy) {
    const tolm::Vector2<float> c = templateCenter();
    const double a = degrees * 3.14159265358979323846 / 180.0;
    tolm::Landmarks5 face;
    for (int i = 0; i < 5; ++i) {
        const auto& p = tolm_internal::detail::kReferenceTemplate[i];
        const double dx = p.x - c.x;
        const double dy = p.y - c.y;
        face.landmarks[i].x =
            static_cast<float>(cx + scale * (std::cos(a) * dx + std::sin(a) * dy));
        face.landmarks[i].y =
            static_cast<float>(cy + scale * (-std::sin(a) * dx + std::cos(a) * dy));
    }
    return face;
}

inline tolm::Detection detectionAt(float x, float y, float w = 100.0f, float h = 100.0f) {
    tolm::Detection d;
    d.rect = tolm::FloatRect(x, y, w, h);
    d.imageWidth = 1920;
    d.imageHeight = 1080;
    d.score = 0.99f;
    return d;
}

// Landmarks relative to `detection` of a face whose image points are `face`.
inline tolm::Landmarks5 relativeTo(const tolm::Landmarks5& face, const tolm::Detection& d) {
    tolm::Landmarks5 out = face;
    for (auto& p : out.landmarks) {
        p.x -= d.rect.x;
        p.y -= d.rect.y;
    }
    return out;
}

}  // namespace warper_test
