#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Estimator/MedicalMask/MedicalMaskDecisions.h"

namespace mm = tolm_internal::medical_mask;
using tolm::MedicalMask;
using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;
using tolm::MedicalMaskExtended;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal, or both NaN.
testing::AssertionResult same(float actual, float expected) {
    if (actual == expected || (std::isnan(actual) && std::isnan(expected))) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << actual << " is not " << expected;
}

// --- score rows ---------------------------------------------------------------------

TEST(MedicalMaskRows, OneRowPerFaceFromTheOutput) {
    const std::vector<float> six{1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    std::vector<mm::ScoreRow> rows;
    ASSERT_TRUE(mm::readScoreRows(six.data(), 12, 6, 2, 6, rows));
    EXPECT_EQ(rows, (std::vector<mm::ScoreRow>{{1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16}}));
    // Four values per face: the first generation's rows end in two zeros.
    const std::vector<float> four{1, 2, 3, 4, 11, 12, 13, 14};
    ASSERT_TRUE(mm::readScoreRows(four.data(), 8, 4, 2, 4, rows));
    EXPECT_EQ(rows, (std::vector<mm::ScoreRow>{{1, 2, 3, 4, 0, 0}, {11, 12, 13, 14, 0, 0}}));
    ASSERT_TRUE(mm::readScoreRows(four.data(), 8, 4, 0, 4, rows));
    EXPECT_TRUE(rows.empty());
}

TEST(MedicalMaskRows, RefusesOutputsThatDoNotFitTheRows) {
    const std::vector<float> values(64, 0.5f);
    const struct {
        const char* name;
        uint64_t elementCount, stride;
        uint32_t items, valuesRead;
    } cases[] = {
        {"SevenPerFace", 14, 7, 2, 6},
        {"SevenPerFaceFirstGeneration", 14, 7, 2, 4},
        {"FourForTheSecondGeneration", 8, 4, 2, 6},
        {"ThreeForTheFirstGeneration", 6, 3, 2, 4},
        {"FewerItemsThanFaces", 6, 6, 2, 4},      // (1, 6) for two faces: 3 values each
        {"RowsPastTheOutput", 12, 12, 2, 6},      // (1, 12) for two faces
    };
    for (const auto& c : cases) {
        std::vector<mm::ScoreRow> rows(1, mm::ScoreRow{9, 9, 9, 9, 9, 9});
        EXPECT_FALSE(mm::readScoreRows(values.data(), c.elementCount, c.stride, c.items,
                                       c.valuesRead, rows))
            << c.name;
        EXPECT_EQ(rows.size(), 1u) << c.name;
    }
    std::vector<mm::ScoreRow> rows;
    EXPECT_FALSE(mm::readScoreRows(nullptr, 12, 6, 2, 6, rows));
}

// --- second generation ------------------------------------------------------------

struct V2Case {
    const char* name;
    mm::ScoreRow row;
    mm::ExtendedThresholds extendedThresholds;
    MedicalMask basic;
    int32_t subType;
    MedicalMaskExtended extended;
};

TEST(MedicalMaskV2, DecisionTable) {
    const auto ext = mm::kV3ExtendedDefaults;
    const V2Case cases[] = {
        {"OnlyMask", {1, 0, 0, 0, 0, 0}, ext, MedicalMask::Mask, 0, MedicalMaskExtended::Mask},
        // Equal pair values give the second class of the pair.
        {"EqualMaskPair", {0.5f, 0.5f, 0, 0, 0, 0}, ext, MedicalMask::Mask, 1,
         MedicalMaskExtended::Mask},
        {"EqualNoMaskPair", {0, 0, 0.5f, 0.5f, 0, 0}, ext, MedicalMask::NoMask, 3,
         MedicalMaskExtended::NoMask},
        // S = 60: p4 = 1/3, p5 = 2/3.
        {"OccludedWeighted", {0, 0, 0, 0, 1, 1}, ext, MedicalMask::OccludedFace, 5,
         MedicalMaskExtended::OccludedFace},
        {"OccludedFirstClass", {0, 0, 0, 0, 1, 0.25f}, ext, MedicalMask::OccludedFace, 4,
         MedicalMaskExtended::OccludedFace},
        // 0.6, 0.3, 0.1 of the total: nothing passes 0.65, the largest state decides.
        {"NoneAboveThreshold", {0.6f, 0, 0.3f, 0, 0.005f, 0}, ext, MedicalMask::Mask, 0,
         MedicalMaskExtended::Mask},
        // p0 0.4, p1 0.05, p2 + p3 0.5, p4 + p5 0.05 with the extended mask
        // threshold at 0.3: extended Mask, basic NoMask (0.5 > 0.45).
        {"ThresholdsOfEachKind", {0.4f, 0.05f, 0.25f, 0.25f, 0.00125f, 0.000625f},
         {0.3f, 0.65f, 0.65f, 0.5f}, MedicalMask::NoMask, 3, MedicalMaskExtended::Mask},
        // Mask not in place counts as mask in the basic record only.
        {"MaskNotInPlace", {0.1f, 0.7f, 0.1f, 0.1f, 0, 0}, ext, MedicalMask::Mask, 1,
         MedicalMaskExtended::MaskNotInPlace},
        // A zero sum: NaN scores pass no test and never win: Mask, sub-type 1.
        {"ZeroSum", {0, 0, 0, 0, 0, 0}, ext, MedicalMask::Mask, 1, MedicalMaskExtended::Mask},
    };
    for (const V2Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MedicalMaskEstimation basic = mm::decideV2Basic(c.row, mm::kV3BasicDefaults);
        EXPECT_EQ(basic.result, c.basic);
        EXPECT_EQ(basic.subType, c.subType);
        EXPECT_EQ(mm::decideV2Extended(c.row, c.extendedThresholds).result, c.extended);
    }
}

TEST(MedicalMaskV2, ScoresAreTheNormalisedClasses) {
    const mm::ScoreRow row{0, 0, 0, 0, 1, 1};
    const MedicalMaskEstimation basic = mm::decideV2Basic(row, mm::kV3BasicDefaults);
    const float expected[6] = {0, 0, 0, 0, 20.0f / 60.0f, 40.0f / 60.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(basic.normalizedScores[i], expected[i]) << i;
    EXPECT_EQ(basic.mask, 0.0f);
    EXPECT_EQ(basic.noMask, 0.0f);
    EXPECT_EQ(basic.occludedFace, 20.0f / 60.0f + 40.0f / 60.0f);

    const mm::ScoreRow mixed{0.4f, 0.1f, 0.2f, 0.1f, 0.005f, 0.0025f};
    const float sum = 0.4f + 0.1f + 0.2f + 0.1f + 20.0f * 0.005f + 40.0f * 0.0025f;
    const MedicalMaskEstimationExtended ext = mm::decideV2Extended(mixed, mm::kV3ExtendedDefaults);
    EXPECT_EQ(ext.mask, 0.4f / sum);
    EXPECT_EQ(ext.maskNotInPlace, 0.1f / sum);
    EXPECT_EQ(ext.noMask, 0.2f / sum + 0.1f / sum);
    EXPECT_EQ(ext.occludedFace, (20.0f * 0.005f) / sum + (40.0f * 0.0025f) / sum);

    const MedicalMaskEstimation zero = mm::decideV2Basic({0, 0, 0, 0, 0, 0}, mm::kV3BasicDefaults);
    EXPECT_TRUE(std::isnan(zero.mask));
    EXPECT_TRUE(std::isnan(zero.normalizedScores[5]));
}

TEST(MedicalMaskV2, ThresholdsAreStrictAndTestedInOrder) {
    // mask and no mask both above their thresholds: mask is tested first.
    const mm::ScoreRow row{0.5f, 0, 0.5f, 0, 0, 0};
    EXPECT_EQ(mm::decideV2Basic(row, {0.4f, 0.4f, 0.4f}).result, MedicalMask::Mask);
    EXPECT_EQ(mm::decideV2Basic(row, {0.5f, 0.4f, 0.4f}).result, MedicalMask::NoMask);
    // Equal to both thresholds: no test passes, equal scores go to the earlier.
    EXPECT_EQ(mm::decideV2Basic(row, {0.5f, 0.5f, 0.5f}).result, MedicalMask::Mask);
    EXPECT_EQ(mm::decideV2Extended(row, {0.5f, 0.5f, 0.5f, 0.5f}).result,
              MedicalMaskExtended::Mask);
    EXPECT_EQ(mm::decideV2Extended(row, {0.5f, 0.4f, 0.4f, 0.4f}).result,
              MedicalMaskExtended::NoMask);
}

// --- first generation -------------------------------------------------------------

struct V1Case {
    const char* name;
    mm::ScoreRow row;
    MedicalMaskExtended extended;
    MedicalMask basic;
    float basicMask;
};

TEST(MedicalMaskV1, DecisionTable) {
    const V1Case cases[] = {
        // Sorted: NoMask 0.5, Mask 0.2, MaskNotInPlace 0.2, Occluded 0.1; 0.5 passes 0.43823.
        {"NoMaskPasses", {0.2f, 0.2f, 0.5f, 0.1f, 0, 0}, MedicalMaskExtended::NoMask,
         MedicalMask::NoMask, 0.4f},
        // NoMask 0.4 and Mask 0.3 miss, MaskNotInPlace 0.15 passes 0.14172.
        {"MaskNotInPlacePasses", {0.3f, 0.15f, 0.4f, 0.15f, 0, 0},
         MedicalMaskExtended::MaskNotInPlace, MedicalMask::Mask, 0.45f},
        // Nothing passes: the highest score; a tie of r0 and r1 keeps Mask first.
        {"TieBelowThresholds", {0.1f, 0.1f, 0.05f, 0.01f, 0, 0}, MedicalMaskExtended::Mask,
         MedicalMask::Mask, 0.2f},
        {"HighestBelowThresholds", {0.1f, 0.12f, 0.4f, 0.05f, 0, 0}, MedicalMaskExtended::NoMask,
         MedicalMask::NoMask, 0.22f},
        // The occluded score passes its low threshold only after the higher
        // scores have been tried.
        {"OccludedPassesLast", {0.3f, 0.1f, 0.4f, 0.06f, 0, 0}, MedicalMaskExtended::OccludedFace,
         MedicalMask::OccludedFace, 0.4f},
        // Values 4 and 5 of the row are not read.
        {"LastTwoIgnored", {0.2f, 0.2f, 0.5f, 0.1f, 9, 9}, MedicalMaskExtended::NoMask,
         MedicalMask::NoMask, 0.4f},
        {"AllZero", {0, 0, 0, 0, 0, 0}, MedicalMaskExtended::Mask, MedicalMask::Mask, 0.0f},
        // A NaN score keeps its place in the sort and passes nothing; nothing
        // else passes either, so the first candidate in sorted order decides.
        {"NaNScore", {kNaN, 0.1f, 0.2f, 0.01f, 0, 0}, MedicalMaskExtended::Mask,
         MedicalMask::Mask, kNaN},
    };
    for (const V1Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MedicalMaskEstimationExtended ext = mm::decideV1Extended(c.row, mm::kV1ExtendedDefaults);
        EXPECT_EQ(ext.result, c.extended);
        EXPECT_TRUE(same(ext.mask, c.row[0]));
        EXPECT_EQ(ext.maskNotInPlace, c.row[1]);
        EXPECT_EQ(ext.noMask, c.row[2]);
        EXPECT_EQ(ext.occludedFace, c.row[3]);
        const MedicalMaskEstimation basic = mm::decideV1Basic(c.row, mm::kV1ExtendedDefaults);
        EXPECT_EQ(basic.result, c.basic);
        EXPECT_TRUE(same(basic.mask, c.row[0] + c.row[1]));
        EXPECT_TRUE(std::isnan(c.basicMask) || std::fabs(basic.mask - c.basicMask) < 1e-6f);
        EXPECT_EQ(basic.noMask, c.row[2]);
        EXPECT_EQ(basic.occludedFace, c.row[3]);
        EXPECT_EQ(basic.subType, 0);
        for (float s : basic.normalizedScores) EXPECT_EQ(s, 0.0f);
    }
}

TEST(MedicalMaskV1, EqualScoresKeepCandidateOrder) {
    // All four equal and above their thresholds: Mask, then NoMask, then
    // MaskNotInPlace, then OccludedFace as each earlier one is raised out of reach.
    const mm::ScoreRow row{0.5f, 0.5f, 0.5f, 0.5f, 0, 0};
    EXPECT_EQ(mm::decideV1Extended(row, {0.4f, 0.4f, 0.4f, 0.4f}).result, MedicalMaskExtended::Mask);
    EXPECT_EQ(mm::decideV1Extended(row, {0.5f, 0.4f, 0.4f, 0.4f}).result,
              MedicalMaskExtended::NoMask);
    EXPECT_EQ(mm::decideV1Extended(row, {0.5f, 0.5f, 0.4f, 0.4f}).result,
              MedicalMaskExtended::MaskNotInPlace);
    EXPECT_EQ(mm::decideV1Extended(row, {0.5f, 0.5f, 0.5f, 0.4f}).result,
              MedicalMaskExtended::OccludedFace);
    // None above: the first in sorted order.
    EXPECT_EQ(mm::decideV1Extended(row, {0.5f, 0.5f, 0.5f, 0.5f}).result, MedicalMaskExtended::Mask);
}

}  // namespace
