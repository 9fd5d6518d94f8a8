/*
 * Checks the numbers behind a warp without comparing a single pixel: the template constants, the
 * fit of a face to them, the mapping of landmarks and gaze, and the plan laid out for an image. A
 * fitted or hand-made Transformation is the one value that passes between these steps; the
 * landmark functions and makeWarperContext both read it together with the template centre. Most
 * plan and landmark tests skip the fit and set the fields directly, which keeps the expected
 * numbers computable by hand. Refusals are checked through the returned state or exception and
 * through the captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Warper/WarperGeometry.h"
#include "Warper/WarperTestUtil.h"
#include "support/LogCapture.h"

using tolm::Landmarks;
using tolm::Landmarks5;
using tolm::Transformation;
using tolm::Vector2;
namespace detail = tolm_internal::detail;
using namespace warper_test;

namespace {

// Ordered comparisons with NaN are false, so a test such as scale <= 0 would let it through; the
// refusal tests use it for that reason.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// centerP is measured in scaled pixels: a face centre at image x = 600 with scale 0.5 is passed as
// 300. The result is marked valid whatever the values, so unusable scales and centres reach the
// code under test.
Transformation makeTransformation(Vector2<float> centerP, float angleDeg, float scale,
                                  Vector2<int> topLeft = {0, 0}) {
    Transformation t;
    t.centerP = centerP;
    t.angleDeg = angleDeg;
    t.scale = scale;
    t.detectionTopLeft = topLeft;
    t.isValid = true;
    return t;
}

// The generator is advanced by reference, so successive calls give different points. C++ does not
// fix which of the two coordinates is drawn first, so callers compare against the returned points
// and not against fixed numbers.
template <uint32_t N>
Landmarks<N> randomPoints(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    Landmarks<N> points;
    for (auto& p : points.landmarks) p = Vector2<float>(dist(rng), dist(rng));
    return points;
}

}  // namespace

TEST(WarperTemplate, CentreAndSpreadOfTheReferencePoints) {
    EXPECT_NEAR(templateCenter().x, 126.403f, 1e-4f);
    EXPECT_NEAR(templateCenter().y, 148.9886f, 1e-4f);
    EXPECT_NEAR(templateSpread(), 87.63517f, 1e-4f);
}

// The radius is the root of the mean squared distance per point, so the sum is divided by 5 points
// and not by 10 coordinates. The tolerance of 6e-5 is just over half a unit in the fourth decimal,
// so constants rounded to four decimals pass.
TEST(WarperTemplate, UnitTemplateIsTheCentredTemplateOverItsRmsRadius) {
    const Vector2<float> c = templateCenter();
    double sum = 0.0;
    for (const auto& p : detail::kReferenceTemplate)
        sum += (p.x - c.x) * (p.x - c.x) + (p.y - c.y) * (p.y - c.y);
    const double rms = std::sqrt(sum / 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR((detail::kReferenceTemplate[i].x - c.x) / rms, detail::kUnitTemplate[i].x, 6e-5)
            << i;
        EXPECT_NEAR((detail::kReferenceTemplate[i].y - c.y) / rms, detail::kUnitTemplate[i].y, 6e-5)
            << i;
    }
}

// The rounding is not symmetric: positive values go to the nearest whole number with halves up,
// while the negative ones lose their fraction, so -1.7 gives -1 where std::round would give -2.
// The landmark shift depends on this, and replacing it with an ordinary round would move warped
// points by a pixel.
TEST(WarperTemplate, RoundedShift) {
    const struct {
        float v;
        float expected;
    } cases[] = {{2.3f, 2.0f}, {2.5f, 3.0f},   {2.7f, 3.0f},   {3.0f, 3.0f},
                 {0.0f, 0.0f}, {-1.2f, -1.0f}, {-1.7f, -1.0f}, {-1.5f, -1.0f}};
    for (const auto& c : cases) EXPECT_EQ(detail::roundShift(c.v), c.expected) << c.v;
}

// A refused fit must come back with its fields zeroed and exactly one log line. The single-point
// message covers equal x or equal y alone, even when the points differ in the other coordinate;
// the remaining cases get past that check and end in the second message.
TEST(WarperFit, DegenerateOrUnusableInputsGiveTheZeroTransformation) {
    const char* kSinglePoint = "[Warper] Bad input, all landmarks in single point";
    const char* kNoSpread =
        "[Warper] Bad input, avoiding crash caused by division by zero, transformation is "
        "incorrect.";
    const Landmarks5 face = relativeTo(templateFace(0, 1, 300, 300), detectionAt(200, 200));
    // Swaps one landmark of a good face, which shows that a single bad point is enough to refuse
    // the whole fit.
    auto with = [&](int i, float x, float y) {
        Landmarks5 l = face;
        l.landmarks[i] = Vector2<float>(x, y);
        return l;
    };
    Landmarks5 sameX = face;
    for (auto& p : sameX.landmarks) p.x = 40.0f;
    Landmarks5 sameY = face;
    for (auto& p : sameY.landmarks) p.y = 12.5f;
    // Different points, one pixel cell: the integer parts coincide.
    Landmarks5 oneCell;
    // x runs from 10.1 to 10.5 and y from 20.8 down to 20.4, so neither coordinate is equal
    // throughout and the single-point check does not catch the set.
    for (int i = 0; i < 5; ++i)
        oneCell.landmarks[i] = Vector2<float>(10.1f + 0.1f * i, 20.8f - 0.1f * i);
    // A spread of a billion pixels: the warp window no longer fits 32 bits.
    Landmarks5 hugeSpread = face;
    for (auto& p : hugeSpread.landmarks) p = Vector2<float>(p.x * 1e7f, p.y * 1e7f);

    // Values beyond 2147483647 matter because converting such a float to a 32-bit integer is
    // undefined. In the sum case both parts fit on their own, but 2147483000 + 2000 does not, so
    // checking the parts separately would not be enough.
    const struct {
        const char* name;
        tolm::Detection detection;
        Landmarks5 landmarks;
        const char* message;
    } cases[] = {
        {"all x equal", detectionAt(200, 200), sameX, kSinglePoint},
        {"all y equal", detectionAt(200, 200), sameY, kSinglePoint},
        {"one pixel cell", detectionAt(200, 200), oneCell, kNoSpread},
        {"NaN landmark", detectionAt(200, 200), with(3, kNaN, 70.0f), kNoSpread},
        {"infinite landmark", detectionAt(200, 200), with(1, 60.0f, kInf), kNoSpread},
        {"landmark beyond 32 bits", detectionAt(200, 200), with(2, 3e9f, 50.0f), kNoSpread},
        {"NaN detection", detectionAt(kNaN, 200), face, kNoSpread},
        {"detection beyond 32 bits", detectionAt(200, -1e10f), face, kNoSpread},
        {"sum beyond 32 bits", detectionAt(2147483000.0f, 0), with(0, 2000.0f, 10.0f), kNoSpread},
        {"huge spread", detectionAt(0, 0), hugeSpread, kNoSpread},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the line count below belongs to one case.
        korvane_test::LogCapture log;
        const Transformation t =
            detail::fitTransformation(c.detection, c.landmarks, templateCenter(), templateSpread());
        // The fields are checked along with the flag: a caller that ignores isValid then holds a
        // scale of zero, which makeWarperContext refuses as well, and no leftover of the
        // detection.
        EXPECT_FALSE(t.isValid) << c.name;
        EXPECT_EQ(t.scale, 0.0f) << c.name;
        EXPECT_EQ(t.angleDeg, 0.0f) << c.name;
        EXPECT_EQ(t.centerP, Vector2<float>()) << c.name;
        EXPECT_EQ(t.detectionTopLeft, Vector2<int>()) << c.name;
        const auto lines = log.snapshot();
        // Stops here on a wrong count, since the next checks read the first line.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, 1) << c.name;
        EXPECT_NE(lines[0].text.find(c.message), std::string::npos)
            << c.name << ": " << lines[0].text;
    }
}

// Builds faces by turning, enlarging and moving the template, then asks the fit to undo it. A face
// four times the template must give a scale of 0.25, within one percent, and its warped landmarks
// must land on the reference points.
TEST(WarperFit, ATemplateFaceIsCarriedOntoTheTemplate) {
    const struct {
        float degrees;
        float faceScale;
        float cx;
        float cy;
        float detX;
        float detY;
    } cases[] = {
        {0, 1.0f, 126.403f, 148.9886f, 0, 0},         {0, 2.0f, 700.0f, 400.0f, 600.7f, 280.2f},
        {15, 1.5f, 900.0f, 500.0f, 820.0f, 390.0f},   {-30, 3.0f, 400.0f, 600.0f, 250.5f, 420.9f},
        {60, 4.0f, 1200.0f, 700.0f, 1000.0f, 500.0f},
    };
    for (const auto& c : cases) {
        const tolm::Detection det = detectionAt(c.detX, c.detY);
        const Landmarks5 face = relativeTo(templateFace(c.degrees, c.faceScale, c.cx, c.cy), det);
        const Transformation t =
            detail::fitTransformation(det, face, templateCenter(), templateSpread());
        ASSERT_TRUE(t.isValid) << c.degrees;
        EXPECT_NEAR(t.scale, 1.0f / c.faceScale, 0.01f / c.faceScale) << c.degrees;
        // The angle is the face's turn, counter-clockwise on screen.
        EXPECT_NEAR(t.angleDeg, c.degrees, 0.5f) << c.degrees;
        // The corner is cut to whole pixels, not rounded: (600.7, 280.2) becomes (600, 280).
        EXPECT_EQ(t.detectionTopLeft,
                  Vector2<int>(static_cast<int>(c.detX), static_cast<int>(c.detY)));
        Landmarks5 warped;
        detail::rotateLandmarks(face, t, templateCenter(), warped);
        for (int i = 0; i < 5; ++i) {
            // The tolerance leaves room for whole-pixel steps. Dropping 0.7 source pixels from the
            // corner costs 0.35 warp pixels at scale 0.5, and the rounded shift adds its own part.
            EXPECT_NEAR(warped.landmarks[i].x, detail::kReferenceTemplate[i].x, 1.5f)
                << c.degrees << " " << i;
            EXPECT_NEAR(warped.landmarks[i].y, detail::kReferenceTemplate[i].y, 1.5f)
                << c.degrees << " " << i;
        }
    }
}

// The order is corner, scale, shift. For the point (1.5, 2.25), x is (1.5 + 10) * 1.5 - 74 =
// -56.75 and y is (2.25 + 20) * 1.5 + 48 = 81.375. Negative results are kept, not clamped to the
// picture.
TEST(WarperLandmarks, WithoutRotationAPointIsScaledAndShifted) {
    // Shift r(centerP - templateCenter): r(200 - 126.403) = 74, r(100 - 148.9886) = -48.
    const Transformation t = makeTransformation({200.0f, 100.0f}, 0.0f, 1.5f, {10, 20});
    Landmarks<5> in;
    const Vector2<float> points[5] = {{0, 0}, {1.5f, 2.25f}, {-7, 3}, {100, 50}, {33.3f, -4}};
    for (int i = 0; i < 5; ++i) in.landmarks[i] = points[i];
    Landmarks<5> out;
    detail::rotateLandmarks(in, t, templateCenter(), out);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(out.landmarks[i].x, (points[i].x + 10) * 1.5f - 74) << i;
        // The shift is 48 and not 49, because -48.9886 loses its fraction instead of going to the
        // nearest whole number.
        EXPECT_FLOAT_EQ(out.landmarks[i].y, (points[i].y + 20) * 1.5f + 48) << i;
    }
}

// Both directions must use the same rounded shift and corner; otherwise the way back would miss by
// whole pixels, far more than the 2e-3 allowed for float error. The range from -50 to 400 includes
// points that fall outside the 250x250 picture.
template <uint32_t N>
void expectRoundTrip(const Transformation& t, std::mt19937& rng) {
    const Landmarks<N> in = randomPoints<N>(rng, -50.0f, 400.0f);
    Landmarks<N> warped;
    Landmarks<N> back;
    detail::rotateLandmarks(in, t, templateCenter(), warped);
    detail::unrotateLandmarks(warped, t, templateCenter(), back);
    for (uint32_t i = 0; i < N; ++i) {
        EXPECT_NEAR(back.landmarks[i].x, in.landmarks[i].x, 2e-3f) << N << " " << i;
        EXPECT_NEAR(back.landmarks[i].y, in.landmarks[i].y, 2e-3f) << N << " " << i;
    }
}

// The cases go from no change at all to a turn beyond 90 degrees with a negative detection corner,
// so sign errors in the angle or the corner cannot cancel out.
TEST(WarperLandmarks, UnwarpInvertsWarp) {
    std::mt19937 rng(7);
    const Transformation cases[] = {
        makeTransformation({126.403f, 148.9886f}, 0.0f, 1.0f),
        makeTransformation({512.25f, 333.5f}, 17.5f, 0.7f, {300, 200}),
        makeTransformation({90.0f, 1400.0f}, -123.0f, 2.5f, {-20, 700}),
    };
    for (const auto& t : cases) {
        expectRoundTrip<5>(t, rng);
        expectRoundTrip<68>(t, rng);
    }
    // The eye sets are mapped back by the same function.
    Landmarks<32> eyes32 = randomPoints<32>(rng, 0.0f, 250.0f);
    Landmarks<32> image32;
    // Runs the other way round from the helper: the points start inside the warped picture, go to
    // the image and return.
    detail::unrotateLandmarks(eyes32, cases[1], templateCenter(), image32);
    Landmarks<32> again;
    detail::rotateLandmarks(image32, cases[1], templateCenter(), again);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_NEAR(again.landmarks[i].x, eyes32.landmarks[i].x, 2e-3f);
}

// At angle zero the gaze must pass through unchanged, with yaw and pitch of either sign. At 90
// degrees a yaw of 30 comes out as a pitch of -30, which also fixes the direction of the turn. Yaw
// and pitch here are in degrees, while vectorToAngles works in radians: its expected -1.5707964 is
// minus a quarter turn.
TEST(WarperGaze, Mapping) {
    const struct {
        float angleDeg;
        float yaw;
        float pitch;
        float expectedYaw;
        float expectedPitch;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {0, 30, -20, 30, -20},
        {0, -45, 10, -45, 10},
        {0, 80, 60, 80, 60},
        // Turning the face by 90 degrees turns a sideways look into a vertical one.
        {90, 30, 0, 0, -30},
    };
    for (const auto& c : cases) {
        tolm::GazeEstimation in;
        in.yaw = c.yaw;
        in.pitch = c.pitch;
        const tolm::GazeEstimation out = detail::rotateGaze(in, c.angleDeg);
        EXPECT_NEAR(out.yaw, c.expectedYaw, 1e-3f) << c.angleDeg << " " << c.yaw;
        EXPECT_NEAR(out.pitch, c.expectedPitch, 1e-3f) << c.angleDeg << " " << c.pitch;
    }
    // No depth component: the first angle is taken as -90 degrees.
    EXPECT_EQ(detail::vectorToAngles({0.5f, 0.2f, 0.0f})[0], -1.5707964f);
}

// Margin and side are the scale-1 values 52 and 354 = 250 + 2 * 52 divided by the scale, then
// rounded to whole source pixels: at 0.8 they are 65 and 442.5, which becomes 443. With the face
// at the template centre no offset remains, so the window starts at minus the margin.
TEST(WarperContext, MarginAndSideFollowTheScale) {
    const struct {
        float scale;
        int margin;
        float side;
    } cases[] = {{1.0f, 52, 354.0f}, {2.0f, 26, 177.0f}, {0.8f, 65, 443.0f}, {0.25f, 208, 1416.0f}};
    for (const auto& c : cases) {
        detail::Window w;
        ASSERT_TRUE(detail::computeWindow(makeTransformation(templateCenter(), 0, c.scale),
                                          templateCenter(), w));
        EXPECT_EQ(w.margin, c.margin) << c.scale;
        EXPECT_EQ(w.side, c.side) << c.scale;
        EXPECT_EQ(w.x0, -static_cast<float>(c.margin)) << c.scale;
    }
}

// The window runs from -52 to 302 on both axes. Clipping leaves the full 250 pixels, and the 52
// lost on each side return as border.
TEST(WarperContext, IdentityPlanOfATemplateSizedImage) {
    const tolm::Image image(250, 250, tolm::Format::R8G8B8);
    const auto plan = tolm_internal::makeWarperContext(
        image, makeTransformation(templateCenter(), 0, 1), templateCenter());
    EXPECT_EQ(plan.sourceRect[0], 0);
    EXPECT_EQ(plan.sourceRect[1], 0);
    EXPECT_EQ(plan.sourceRect[2], 250);
    EXPECT_EQ(plan.sourceRect[3], 250);
    EXPECT_EQ(plan.imageWidth, 250);
    EXPECT_EQ(plan.imageHeight, 250);
    EXPECT_EQ(plan.resizedWidth, 250);
    EXPECT_EQ(plan.resizedHeight, 250);
    EXPECT_EQ(plan.borderLeft, 52);
    EXPECT_EQ(plan.borderRight, 52);
    EXPECT_EQ(plan.borderTop, 52);
    EXPECT_EQ(plan.borderBottom, 52);
    // Two rows of three, with the shift at the end of each row. Exact equality is meant: the
    // slightest residue could make the rotation interpolate instead of copying pixels.
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(plan.matrix[i], identity[i]) << i;
}

// Clipped part and border must add up to the full window in scaled pixels. Across, 118 source
// pixels become 236 and the 59 missing ones become 118, together 354; down, 102 become 204 and 75
// become 150, again 354. The right and bottom ends lie inside the image, so no border is needed
// there.
TEST(WarperContext, FaceNearTheCornerIsBorderedAndClipped) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    // x0 = round((60 - 126.403) / 2 - 26) = -59 and y0 = round((50 - 148.9886) / 2 - 26) = -75
    // source pixels: the window of 177 starts above and left of the image.
    const auto plan = tolm_internal::makeWarperContext(
        image, makeTransformation({60.0f, 50.0f}, 10.0f, 2.0f), templateCenter());
    EXPECT_EQ(plan.sourceRect[0], 0);
    EXPECT_EQ(plan.sourceRect[1], 0);
    EXPECT_EQ(plan.sourceRect[2], 177 - 59);
    EXPECT_EQ(plan.sourceRect[3], 177 - 75);
    EXPECT_EQ(plan.borderLeft, 118);
    EXPECT_EQ(plan.borderTop, 150);
    EXPECT_EQ(plan.borderRight, 0);
    EXPECT_EQ(plan.borderBottom, 0);
    EXPECT_EQ(plan.resizedWidth, 236);
    EXPECT_EQ(plan.resizedHeight, 204);
}

// The first two windows are well formed but miss the image: at scale 1 a centre y of -900 gives a
// window that ends near -747. At a scale of 1e-9 the side would be about 3.5e11 pixels, beyond a
// 32-bit integer. The other cases carry a NaN, an infinity or a scale that is not positive.
TEST(WarperContext, UnusableWindowsAreRefused) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    const struct {
        const char* name;
        Transformation t;
    } cases[] = {
        {"right of the image", makeTransformation({5000.0f, 200.0f}, 0, 1)},
        {"above the image", makeTransformation({300.0f, -900.0f}, 0, 1)},
        {"NaN scale", makeTransformation({300.0f, 200.0f}, 0, kNaN)},
        {"zero scale", makeTransformation({300.0f, 200.0f}, 0, 0.0f)},
        {"negative scale", makeTransformation({300.0f, 200.0f}, 0, -1.0f)},
        {"tiny scale", makeTransformation({300.0f, 200.0f}, 0, 1e-9f)},
        {"infinite centre", makeTransformation({kInf, 200.0f}, 0, 1)},
        {"NaN angle", makeTransformation({300.0f, 200.0f}, kNaN, 1)},
    };
    for (const auto& c : cases) {
        korvane_test::LogCapture log;
        try {
            (void)tolm_internal::makeWarperContext(image, c.t, templateCenter());
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const tolm::Exception& e) {
            EXPECT_EQ(e.getError(), tolm::TOLMError::InvalidTransformation) << c.name;
        }
        EXPECT_TRUE(log.contains("[Warper] Input transformation caused to invalid cropping"))
            << c.name;
    }
}

// The rectangle alone, as the conversion before a warp asks for it: the
// plan's, or a refusal without a log line where the plan is refused.
TEST(WarperContext, SourceRectangleAloneIsThePlansOrARefusalWithoutALogLine) {
    const tolm::Image image(640, 480, tolm::Format::R8G8B8);
    // The same corner case as above, so the expected rectangle is x 0, y 0, width 118, height 102.
    const Transformation corner = makeTransformation({60.0f, 50.0f}, 10.0f, 2.0f);
    const auto plan = tolm_internal::makeWarperContext(image, corner, templateCenter());
    int32_t rect[4] = {};
    ASSERT_TRUE(tolm_internal::detail::warpSourceRect(640, 480, corner, templateCenter(), rect));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rect[i], plan.sourceRect[i]) << i;

    const struct {
        const char* name;
        Transformation t;
    } refused[] = {
        {"right of the image", makeTransformation({5000.0f, 200.0f}, 0, 1)},
        {"NaN scale", makeTransformation({300.0f, 200.0f}, 0, kNaN)},
        {"tiny scale", makeTransformation({300.0f, 200.0f}, 0, 1e-9f)},
    };
    for (const auto& c : refused) {
        korvane_test::LogCapture log;
        // Here a refusal is a plain false, with neither exception nor log line, so a caller can
        // ask first and leave the reporting to makeWarperContext.
        EXPECT_FALSE(tolm_internal::detail::warpSourceRect(640, 480, c.t, templateCenter(), rect))
            << c.name;
        EXPECT_TRUE(log.messages().empty()) << c.name;
    }
}

// A host plan holds the matrix from bordered to rotated pixels, a device plan the one from rotated
// back to bordered. Swapping them would turn the face the wrong way, so the test multiplies the
// two and expects the identity.
TEST(WarperContext, DeviceImagesGetTheInverseRotation) {
    // Static storage keeps the 921600 bytes off the stack. Both images wrap this one buffer and
    // differ only in the memory kind they are given, which is what the plan must react to.
    alignas(128) static unsigned char pixels[640 * 480 * 3];
    tolm::Image host(640, 480, tolm::Format::R8G8B8, pixels, false);
    tolm::Image device(640, 480, tolm::Format::R8G8B8, pixels, false, tolm::Image::MemoryGPU);
    ASSERT_TRUE(device.isValid());
    const Transformation t = makeTransformation({300.0f, 250.0f}, 33.0f, 0.9f);
    const auto a = tolm_internal::makeWarperContext(host, t, templateCenter());
    const auto b = tolm_internal::makeWarperContext(device, t, templateCenter());
    // [a | 0 0 1] * [b | 0 0 1] is the identity.
    const float* m = a.matrix;
    const float* n = b.matrix;
    EXPECT_NEAR(m[0] * n[0] + m[1] * n[3], 1.0f, 1e-5f);
    EXPECT_NEAR(m[0] * n[1] + m[1] * n[4], 0.0f, 1e-5f);
    // The shift terms involve coordinates of hundreds of pixels, where float error is larger, so
    // they get 1e-3 instead of the 1e-5 used for the rotation part.
    EXPECT_NEAR(m[0] * n[2] + m[1] * n[5] + m[2], 0.0f, 1e-3f);
    EXPECT_NEAR(m[3] * n[0] + m[4] * n[3], 0.0f, 1e-5f);
    EXPECT_NEAR(m[3] * n[1] + m[4] * n[4], 1.0f, 1e-5f);
    EXPECT_NEAR(m[3] * n[2] + m[4] * n[5] + m[5], 0.0f, 1e-3f);
}
