#pragma once

// The decision rules of the two medical-mask model generations: pure
// functions of one score row and the thresholds, with no runtime in sight.
// The post-processing strategies wrap them in continuations.
//
// A score row holds the network output of one face, six floats; the first
// generation fills and reads r0..r3 (mask, mask not in place, no mask,
// occluded face), the second reads all six (mask, mask not in place, two
// no-mask classes, two occluded-face classes weighted 20 and 40).
// Comparisons with thresholds are strict; a NaN score passes no test.

#include <tolm/IMedicalMaskEstimator.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tolm_internal {
namespace medical_mask {

using ScoreRow = std::array<float, 6>;
// mask, no mask, mask not in place, occluded face
using ExtendedThresholds = std::array<float, 4>;
// mask, no mask, occluded face
using BasicThresholds = std::array<float, 3>;

// The settings defaults: "MedicalMaskEstimatorV1::Settings" (extended only) and
// "MedicalMaskEstimatorV3::Settings".
constexpr ExtendedThresholds kV1ExtendedDefaults{0.31532f, 0.43823f, 0.14172f, 0.05439f};
constexpr ExtendedThresholds kV3ExtendedDefaults{0.65f, 0.65f, 0.65f, 0.5f};
constexpr BasicThresholds kV3BasicDefaults{0.65f, 0.65f, 0.65f};

// The score rows of `items` faces from output 0 of the network: row i holds
// the elementCount / items values starting at i * stride (the stride of the
// output's first dimension), the rest of the row zero. False, with `rows`
// untouched, when a face has more than six values (they would not fit a row),
// fewer than `valuesRead` (4 for the first generation, 6 for the second), or
// when the rows would reach past the output.
bool readScoreRows(const float* output, uint64_t elementCount, uint64_t stride, uint32_t items,
                   uint32_t valuesRead, std::vector<ScoreRow>& rows);

// First generation, extended: the raw scores r0 (mask), r2 (no mask), r1 (mask
// not in place), r3 (occluded face) as candidates in that order, sorted by
// score highest first with equal scores in candidate order (a stable sort);
// the first candidate above its threshold decides, else the first in sorted
// order.
tolm::MedicalMaskEstimationExtended decideV1Extended(const ScoreRow& row,
                                                     const ExtendedThresholds& thresholds) noexcept;

// First generation, basic: the extended decision with MaskNotInPlace counted as
// Mask (its score added to the mask score); sub-type 0, no normalised scores.
tolm::MedicalMaskEstimation toBasic(const tolm::MedicalMaskEstimationExtended& extended) noexcept;
tolm::MedicalMaskEstimation decideV1Basic(const ScoreRow& row,
                                          const ExtendedThresholds& thresholds) noexcept;

// Second generation: the row normalised by S = r0 + r1 + r2 + r3 + 20 r4 + 40 r5
// (summed in that order, in float), p = (r0, r1, r2, r3, 20 r4, 40 r5) / S.
// A zero sum gives NaN scores, which pass no test: the result is then Mask
// (sub-type 1).
std::array<float, 6> normaliseV2(const ScoreRow& row) noexcept;

// Basic: mask p0 + p1, no mask p2 + p3, occluded p4 + p5 tested in that order
// against their thresholds, else the largest (the earlier on equal values);
// the sub-type is the larger class of the state's pair, the second on equal
// values.
tolm::MedicalMaskEstimation decideV2Basic(const ScoreRow& row,
                                          const BasicThresholds& thresholds) noexcept;

// Extended: mask p0, no mask p2 + p3, mask not in place p1, occluded p4 + p5
// tested in that order, else the largest (the earlier on equal values).
tolm::MedicalMaskEstimationExtended decideV2Extended(const ScoreRow& row,
                                                     const ExtendedThresholds& thresholds) noexcept;

}  // namespace medical_mask
}  // namespace tolm_internal
