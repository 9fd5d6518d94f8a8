#pragma once

#include <tolm/Types.h>

#include <cstdint>

namespace tolm {

// One body keypoint: the maximum of its heat map as the network gave it, the
// position of that maximum in pixels of the source image (x, then y; never
// negative), and whether the score is above the keypoint threshold
// (strictly).
struct HumanLandmark {
    float score = 0.0f;
    Vector2<float> point;
    bool visible = false;
};

// N body keypoints in the order of the keypoint network's heat maps:
// landmark k comes from heat map k. No body-part names are attached; the
// order is the model's. A default set is all zero and not visible.
template <uint32_t N>
struct HumanLandmarks {
    static constexpr uint32_t landmarkCount = N;

    HumanLandmark landmarks[N];
};

using HumanLandmarks17 = HumanLandmarks<17u>;

static_assert(sizeof(HumanLandmark) == 16, "HumanLandmark is score, point, flag and padding");

}  // namespace tolm
