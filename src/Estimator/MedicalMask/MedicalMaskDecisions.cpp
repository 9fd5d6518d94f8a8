/*
 * Turns raw network output into mask decisions in two steps: readScoreRows copies the output into
 * fixed rows of six floats, and a decide function then maps one row and its thresholds to a result
 * record. The first-generation path ranks its raw scores before testing them, and its basic form
 * is derived from the extended one. The second-generation path normalises the row first and tests
 * the classes in a fixed order. No state is shared, so a result depends only on the arguments.
 */
#include "Estimator/MedicalMask/MedicalMaskDecisions.h"

#include <cstddef>
#include <utility>

#include "Estimator/Frame/EstimatorFrame.h"

namespace tolm_internal {
namespace medical_mask {

using tolm::MedicalMask;
using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;
using tolm::MedicalMaskExtended;

namespace {

// Index of the first test that passes (score strictly above its threshold),
// else of the largest score (the earlier on a tie; a NaN never wins).
template <size_t N>
size_t decide(const std::array<float, N>& scores, const std::array<float, N>& thresholds) {
    // Position beats size here: with scores 0.4, 0.6, 0 and thresholds of 0.3 the answer is index
    // 0, although index 1 is larger. The argmax below is reached only when no score passes.
    for (size_t i = 0; i < N; ++i) {
        if (scores[i] > thresholds[i]) return i;
    }
    return frame::argmax(scores.data(), N);
}

}  // namespace

bool readScoreRows(const float* output, uint64_t elementCount, uint64_t stride, uint32_t items,
                   uint32_t valuesRead, std::vector<ScoreRow>& rows) {
    if (items == 0) {
        rows.clear();
        return true;
    }
    if (output == nullptr) return false;
    // Integer division drops a remainder: 13 elements for 2 items count as 6 values each.
    const uint64_t count = elementCount / items;
    if (count > 6 || count < valuesRead) return false;
    // The last row ends inside the output (in 64 bits: no product wraps).
    const uint64_t last = uint64_t{items} - 1;
    // Three items in 18 elements with stride 6 pass, since 2 is not above (18 - 6) / 6 = 2; with
    // stride 8 the quotient is 1 and the read is refused. A stride of 0 makes each row start at
    // the first element, which stays in range.
    if (stride != 0 && last > (elementCount - count) / stride) return false;
    // Built aside so that `rows` keeps its old content if the allocation throws; the zero fill
    // supplies the values past `count`.
    std::vector<ScoreRow> read(items, ScoreRow{});
    for (uint64_t i = 0; i < items; ++i) {
        for (uint64_t k = 0; k < count; ++k) read[i][k] = output[i * stride + k];
    }
    rows = std::move(read);
    return true;
}

MedicalMaskEstimationExtended decideV1Extended(const ScoreRow& row,
                                               const ExtendedThresholds& thresholds) noexcept {
    struct Candidate {
        MedicalMaskExtended state;
        float threshold;
        float score;
    };
    // Thresholds follow the candidate order but row indices do not: no mask is threshold 1 and
    // row[2], mask not in place is threshold 2 and row[1].
    Candidate candidates[4] = {{MedicalMaskExtended::Mask, thresholds[0], row[0]},
                               {MedicalMaskExtended::NoMask, thresholds[1], row[2]},
                               {MedicalMaskExtended::MaskNotInPlace, thresholds[2], row[1]},
                               {MedicalMaskExtended::OccludedFace, thresholds[3], row[3]}};
    // Insertion sort, highest score first: stable, and well defined when a
    // score is NaN (such a candidate keeps its place).
    for (size_t i = 1; i < 4; ++i) {
        const Candidate moving = candidates[i];
        size_t j = i;
        for (; j > 0 && candidates[j - 1].score < moving.score; --j) candidates[j] = candidates[j - 1];
        candidates[j] = moving;
    }
    MedicalMaskEstimationExtended out;
    // Used when no candidate passes. With the V1 defaults, row (0.30, 0.10, 0.40, 0.20) tries no
    // mask 0.40 and mask 0.30, both too low, then returns OccludedFace because 0.20 is above
    // 0.05439.
    out.result = candidates[0].state;
    for (const Candidate& c : candidates) {
        if (c.score > c.threshold) {
            out.result = c.state;
            break;
        }
    }
    out.mask = row[0];
    out.noMask = row[2];
    out.maskNotInPlace = row[1];
    out.occludedFace = row[3];
    return out;
}

MedicalMaskEstimation toBasic(const MedicalMaskEstimationExtended& extended) noexcept {
    MedicalMaskEstimation out;
    switch (extended.result) {
        case MedicalMaskExtended::NoMask:
            out.result = MedicalMask::NoMask;
            break;
        case MedicalMaskExtended::OccludedFace:
            out.result = MedicalMask::OccludedFace;
            break;
        default:
            out.result = MedicalMask::Mask;
            break;
    }
    // Added after the decision, so this sum itself was never compared with a threshold.
    out.mask = extended.mask + extended.maskNotInPlace;
    out.noMask = extended.noMask;
    out.occludedFace = extended.occludedFace;
    return out;
}

MedicalMaskEstimation decideV1Basic(const ScoreRow& row,
                                    const ExtendedThresholds& thresholds) noexcept {
    return toBasic(decideV1Extended(row, thresholds));
}

std::array<float, 6> normaliseV2(const ScoreRow& row) noexcept {
    const float weighted4 = 20.0f * row[4];
    const float weighted5 = 40.0f * row[5];
    // Float addition is not associative, so regrouping the terms can change the last bits and flip
    // a borderline decision. Row (0.5, 0, 0.3, 0, 0.01, 0) has weighted4 = 0.2 and a sum of about
    // 1, so class 4 ends near 0.2.
    const float sum = (((((0.0f + row[0]) + row[1]) + row[2]) + row[3]) + weighted4) + weighted5;
    return {row[0] / sum, row[1] / sum, row[2] / sum, row[3] / sum, weighted4 / sum,
            weighted5 / sum};
}

MedicalMaskEstimation decideV2Basic(const ScoreRow& row, const BasicThresholds& thresholds) noexcept {
    const std::array<float, 6> p = normaliseV2(row);
    MedicalMaskEstimation out;
    out.mask = p[0] + p[1];
    out.noMask = p[2] + p[3];
    out.occludedFace = p[4] + p[5];
    const size_t state = decide<3>({out.mask, out.noMask, out.occludedFace}, thresholds);
    // The cast ties the order of the scores passed to decide to the numeric values of MedicalMask;
    // change both together.
    out.result = static_cast<MedicalMask>(state);
    // The pair of the state is classes 2 * state and 2 * state + 1.
    const size_t first = 2 * state;
    out.subType = static_cast<int32_t>(p[first] > p[first + 1] ? first : first + 1);
    for (size_t i = 0; i < 6; ++i) out.normalizedScores[i] = p[i];
    return out;
}

MedicalMaskEstimationExtended decideV2Extended(const ScoreRow& row,
                                               const ExtendedThresholds& thresholds) noexcept {
    const std::array<float, 6> p = normaliseV2(row);
    MedicalMaskEstimationExtended out;
    out.mask = p[0];
    out.noMask = p[2] + p[3];
    out.maskNotInPlace = p[1];
    out.occludedFace = p[4] + p[5];
    // The scores here must follow the threshold order, with mask not in place third, and the
    // numeric values of MedicalMaskExtended.
    out.result = static_cast<MedicalMaskExtended>(
        decide<4>({out.mask, out.noMask, out.maskNotInPlace, out.occludedFace}, thresholds));
    return out;
}

}  // namespace medical_mask
}  // namespace tolm_internal
