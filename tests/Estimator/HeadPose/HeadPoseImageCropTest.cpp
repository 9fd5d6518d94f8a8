/*
 * Pins down the arithmetic around the head pose network: which rectangle of an image is cropped
 * for a detection, and which output column becomes which angle. Both functions are called directly
 * on plain values, without a runtime or a plan.
 */
#include <gtest/gtest.h>

#include "Estimator/HeadPose/HeadPoseImageCrop.h"
#include "support/Detections.h"

namespace {

using korvane_test::detection;
using tolm_internal::CropDesc;
using tolm_internal::headPoseCropDesc;

TEST(HeadPoseImageCrop, SquareWithAQuarterMarginInsideTheImage) {
    // In AtTheBorder the square is (580, 400)-(660, 480) and m = floor(81 / 4) = 20. The left and
    // top edges become 560 and 380, while 680 and 500 are cut to 639 and 479, which leaves 79 by
    // 99.
    const struct {
        const char* name;
        tolm::Detection detection;
        int imageWidth, imageHeight;
        tolm::Rect expected;
    } cases[] = {
        // padY 20: the square (10, 0)-(110, 100); m = floor(101 / 4) = 25.
        {"WiderThanHigh", detection(10, 20, 100, 60), 640, 480, {0, 0, 135, 125}},
        // Ends at 639 and 479: one pixel before the right and bottom border.
        {"AtTheBorder", detection(600, 400, 40, 80), 640, 480, {560, 380, 79, 99}},
        {"EmptyClip", detection(700, 500, 50, 50), 640, 480, {0, 0, 1, 1}},
        {"BeyondTopLeft", detection(-30, -20, 100, 100), 640, 480, {0, 0, 95, 100}},
        // The clip uses the recorded size, the limits the image's own.
        {"SmallerImage", detection(10, 20, 100, 60), 100, 100, {0, 0, 99, 99}},
        {"Fractional", detection(10.7f, 20.2f, 99.9f, 59.5f), 640, 480, {0, 0, 134, 124}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index 3 must come back unchanged in the description.
        const CropDesc d = headPoseCropDesc(c.detection, c.imageWidth, c.imageHeight, 3);
        EXPECT_EQ(d.sourceRect.x, c.expected.x);
        EXPECT_EQ(d.sourceRect.y, c.expected.y);
        EXPECT_EQ(d.sourceRect.width, c.expected.width);
        EXPECT_EQ(d.sourceRect.height, c.expected.height);
        EXPECT_EQ(d.canvasOffset, tolm::Vector2<int>(0, 0));
        EXPECT_EQ(d.canvasSize, tolm::Vector2<int>(c.expected.width, c.expected.height));
        EXPECT_EQ(d.targetSize, tolm::Vector2<int>(58, 58));
        EXPECT_EQ(d.imageIndex, 3u);
        EXPECT_EQ(d.scale, 1.f);
        EXPECT_EQ(d.interpolation, 1);
        EXPECT_FALSE(d.nhwc);
    }
}

TEST(HeadPoseImageCrop, OutputOrderIsYawPitchRoll) {
    // The fourth value belongs to no angle and would show up if the columns were read one too far.
    const float row[] = {10.f, 20.f, 30.f, 99.f};
    const tolm::HeadPoseEstimation pose = tolm_internal::decodeHeadPose(row);
    EXPECT_EQ(pose.pitch, 20.f);
    EXPECT_EQ(pose.yaw, 10.f);
    EXPECT_EQ(pose.roll, 30.f);
}

}  // namespace
