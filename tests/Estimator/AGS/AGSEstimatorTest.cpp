/*
 * Checks the crop and the normalisation constants that AGSTraits supplies, as plain functions with
 * no plan, runtime or real pixels.
 */
#include <gtest/gtest.h>

#include "Estimator/AGS/AGSEstimator.h"
#include "support/Detections.h"

namespace {

using korvane_test::detection;
using tolm_internal::AGSTraits;

// The face is truncated to whole pixels and clipped to its stored size, then a square of the
// longer side is centred on it. (10.7, 20.2, 99.9, 60.5) becomes (10, 20, 99, 60), so y is 20 + 30
// - 49 = 1. The square may start outside the image: side 90 around the clipped centre x 40 starts
// at -5.
TEST(AGSCrop, SquareOfTheLongerClippedSide) {
    const struct {
        const char* name;
        tolm::Detection detection;
        tolm::Rect expected;
    } cases[] = {
        {"inside", detection(10, 20, 100, 60), {10, 0, 100, 100}},
        {"fractional", detection(10.7f, 20.2f, 99.9f, 60.5f), {10, 1, 99, 99}},
        {"over the top left", detection(-20, -10, 100, 100), {-5, 0, 90, 90}},
        {"clipped to the stored size only",
         detection(600, 400, 100, 100, 1000, 1000),
         {600, 400, 100, 100}},
        {"clips to nothing", detection(700, 10, 50, 50), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty image plays no part in the rectangle.
        const tolm_internal::CropDesc crop = AGSTraits::crop(tolm::Image(), c.detection, 4);
        EXPECT_EQ(crop.sourceRect.x, c.expected.x);
        EXPECT_EQ(crop.sourceRect.y, c.expected.y);
        EXPECT_EQ(crop.sourceRect.width, c.expected.width);
        EXPECT_EQ(crop.sourceRect.height, c.expected.height);
        EXPECT_EQ(crop.canvasSize.x, c.expected.width);
        EXPECT_EQ(crop.canvasSize.y, c.expected.height);
        EXPECT_EQ(crop.targetSize.x, 48);
        EXPECT_EQ(crop.targetSize.y, 48);
        EXPECT_EQ(crop.imageIndex, 4u);
    }
}

TEST(AGSCrop, NormalisesAroundMidGrey) {
    const auto meanStd = AGSTraits::meanStd();
    ASSERT_TRUE(meanStd.has_value());
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(meanStd->mean[c], 127.5f);
        EXPECT_EQ(meanStd->std[c], 128.0f);
    }
}

}  // namespace
