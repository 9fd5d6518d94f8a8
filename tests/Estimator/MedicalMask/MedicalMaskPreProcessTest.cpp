/*
 * Checks the fixed preprocessing numbers of two medical mask parameter holders, and the integer
 * crop rectangle computed from a detection's float rectangle and the image size recorded with it.
 * No model is loaded and no pixels are read.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Estimator/MedicalMask/MedicalMaskPreProcess.h"
#include "support/Detections.h"
#include "support/Printers.h"

using tolm::Detection;
using tolm::Rect;
using tolm::Vector2;
using tolm_internal::MedicalMaskV1PreProcessParamsHolder;
using tolm_internal::MedicalMaskV2PreProcessParamsHolder;
namespace mm = tolm_internal::medical_mask;
using korvane_test::detection;

namespace {

TEST(MedicalMaskPreProcess, PerGeneration) {
    const MedicalMaskV1PreProcessParamsHolder v1;
    EXPECT_EQ(v1.getWarpCropRect(), Rect(50, 30, 150, 190));
    EXPECT_EQ(v1.getTensorSize(), Vector2<int>(64, 64));
    const auto meanStd = v1.getNormalizationParams();
    ASSERT_TRUE(meanStd.has_value());
    const float mean[3] = {123.675f, 116.28f, 103.53f};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(meanStd->mean[c], mean[c]) << c;
        EXPECT_EQ(meanStd->std[c], 255.0f) << c;
    }

    const MedicalMaskV2PreProcessParamsHolder v2;
    EXPECT_EQ(v2.getWarpCropRect(), Rect(13, 13, 224, 224));
    EXPECT_EQ(v2.getTensorSize(), Vector2<int>(112, 112));
    EXPECT_FALSE(v2.getNormalizationParams().has_value());
}

// The expected values come from clipping in float and then truncating origin and size separately.
// "Inside" has width 30 from 30.3, where truncated edges would give 41 - 10 = 31. "PastLeftAndTop"
// spans x from -10.5 to 40.2 and y from -3 to 37, which leaves 40 by 37 from the origin. A face
// without overlap, without a recorded size or with a NaN corner gives the empty rectangle.
TEST(MedicalMaskPreProcess, DetectionClippedToItsRecordedImage) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        Detection face;
        Rect rect;
    } cases[] = {
        {"Inside", detection(10.9f, 20.5f, 30.3f, 40.8f, 640, 480), {10, 20, 30, 40}},
        {"PastRightAndBottom", detection(200, 150, 100, 100, 250, 200), {200, 150, 50, 50}},
        {"PastLeftAndTop", detection(-10.5f, -3, 50.7f, 40, 640, 480), {0, 0, 40, 37}},
        {"OutsideItsImage", detection(300, 10, 50, 50, 250, 250), {0, 0, 0, 0}},
        {"NoRecordedSize", detection(10, 10, 50, 50, 0, 0), {0, 0, 0, 0}},
        {"NaNCorner", detection(kNaN, 10, 50, 50, 250, 250), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(mm::detectionCropRect(c.face), c.rect) << c.name;
}

}  // namespace
