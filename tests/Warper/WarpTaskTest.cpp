/*
 * Drives warpImage through one-image contexts and judges the pixels it leaves in the output slot.
 * A transformation is either built by hand or fitted from a synthetic template face; warpOne
 * carries it through the warp, and the result is held against the input bytes, against a single
 * OpenCV resample, or against a constant colour. For the OpenCV comparison the warper's own plan
 * is folded into one matrix, which also ties the image warp to the landmark warp. The last test
 * follows the refusal of a window that misses the image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>

#include "Image/ImageCv.h"
#include "Warper/WarpTask.h"
#include "Warper/WarperGeometry.h"
#include "Warper/WarperTestUtil.h"
#include "support/LogCapture.h"

using tolm::Format;
using tolm::Image;
using tolm::Transformation;
using tolm::Vector2;
using namespace warper_test;
namespace detail = tolm_internal::detail;

namespace {

// Fills the data size byte by byte, so the helper serves formats of any pixel width; the cast
// keeps the low eight bits of each 32-bit draw. A fixed seed gives the same picture on each run.
Image randomImage(int width, int height, Format format, unsigned seed) {
    Image image(width, height, format);
    std::mt19937 rng(seed);
    auto* bytes = static_cast<unsigned char*>(image.getData());
    for (int i = 0; i < image.getDataSize(); ++i) bytes[i] = static_cast<unsigned char>(rng());
    return image;
}

// A smooth three-channel picture: bilinear resampling of it is nearly exact.
Image smoothImage(int width, int height) {
    Image image(width, height, Format::R8G8B8);
    auto* p = static_cast<unsigned char*>(image.getData());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, p += 3) {
            // The product of sine and cosine lies in [-1, 1], so the value stays within 7 to 247
            // and the cast to a byte never wraps.
            p[0] =
                static_cast<unsigned char>(127 + 120 * std::sin(x * 0.031) * std::cos(y * 0.023));
            // A diagonal ramp: x + 2y stays below width + 2 * height, so for 800x600 the last
            // pixel gives 1997 * 255 / 2000 = 254.
            p[1] = static_cast<unsigned char>((x + 2 * y) * 255 / (width + 2 * height));
            p[2] = static_cast<unsigned char>(127 + 120 * std::cos((x + y) * 0.017));
        }
    }
    return image;
}

// The output slot must exist before the call, because the result is read back from the index that
// was warped. Exceptions pass through to the test.
Image warpOne(const Image& image, const Transformation& t) {
    tolm_internal::WarperAsyncContext context;
    context.templateCenter = templateCenter();
    context.images = {image};
    context.transformations = {t};
    context.outputs.resize(1);
    tolm_internal::warpImage(context, 0);
    return context.outputs[0];
}

// The centre (cx, cy) is in image pixels, while the fit takes landmarks counted from the
// detection's corner, hence the detour through relativeTo.
Transformation fitted(const tolm::Detection& det, float degrees, float faceScale, float cx,
                      float cy) {
    return detail::fitTransformation(det, relativeTo(templateFace(degrees, faceScale, cx, cy), det),
                                     templateCenter(), templateSpread());
}

// The map from source pixels to warp pixels that the warp's three steps
// (scale, border, rotate, cut) amount to, as one 2 x 3 matrix.
cv::Matx23d sourceToWarp(const Image& image, const Transformation& t) {
    const auto plan = tolm_internal::makeWarperContext(image, t, templateCenter());
    const int cols = plan.resizedWidth + plan.borderLeft + plan.borderRight;
    const int rows = plan.resizedHeight + plan.borderTop + plan.borderBottom;
    // The cut position follows the same rounding as the warp. With a 250 pixel picture and borders
    // of 52, cols is 354 and wx is 177 - 125 = 52, which takes the border off again.
    const double wx = std::round(cols * 0.5f - 125);
    const double wy = std::round(rows * 0.5f - 125);
    // The factors come from the whole-pixel sizes of the plan and not from t.scale: rounding those
    // sizes makes the real stretch differ a little, and by its own amount in x and y.
    const double fx = static_cast<double>(plan.resizedWidth) / plan.sourceRect[2];
    const double fy = static_cast<double>(plan.resizedHeight) / plan.sourceRect[3];
    // Source to bordered: resize maps pixel centres, (s + 0.5) * f - 0.5.
    const cv::Matx33d toBordered(fx, 0, (0.5 - plan.sourceRect[0]) * fx - 0.5 + plan.borderLeft, 0,
                                 fy, (0.5 - plan.sourceRect[1]) * fy - 0.5 + plan.borderTop, 0, 0,
                                 1);
    const float* m = plan.matrix;
    // For a host image the plan's matrix runs from bordered to rotated pixels, so it can be
    // chained as it stands.
    const cv::Matx33d rotate(m[0], m[1], m[2], m[3], m[4], m[5], 0, 0, 1);
    const cv::Matx33d cut(1, 0, -wx, 0, 1, -wy, 0, 0, 1);
    // Read from right to left: scale and border first, then rotate, then cut. The bottom row stays
    // 0 0 1 and is dropped below.
    const cv::Matx33d all = cut * rotate * toBordered;
    return cv::Matx23d(all(0, 0), all(0, 1), all(0, 2), all(1, 0), all(1, 1), all(1, 2));
}

}  // namespace

// With the face already at the template centre and scale 1, resizing, rotation and cut should each
// leave the pixels alone, so the bytes must match exactly.
TEST(WarpImage, TemplateFaceOfTemplateSizeComesBackUnchanged) {
    const Transformation t = [] {
        Transformation v;
        v.centerP = templateCenter();
        v.scale = 1.0f;
        v.isValid = true;
        return v;
    }();
    for (Format format : {Format::R8G8B8, Format::R16, Format::IR_X8X8X8}) {
        const Image in = randomImage(250, 250, format, 3);
        const Image out = warpOne(in, t);
        ASSERT_TRUE(out.isValid());
        EXPECT_EQ(out.getWidth(), 250);
        EXPECT_EQ(out.getHeight(), 250);
        EXPECT_EQ(out.getFormat(), format);
        EXPECT_EQ(out.getDeviceId(), 0);
        EXPECT_EQ(std::memcmp(out.getData(), in.getData(), in.getDataSize()), 0)
            << static_cast<int>(format);
    }
}

// The last case puts a face of twice the template size at (80, 90), so its window runs well past
// the left and top edges and the comparison covers replicated borders too.
TEST(WarpImage, MatchesOneAffineResampleOfTheSameTransformation) {
    const Image source = smoothImage(800, 600);
    const struct {
        float degrees;
        float faceScale;
        float cx;
        float cy;
    } cases[] = {{0, 1.5f, 400, 300},
                 {20, 1.7f, 380, 260},
                 {-35, 2.5f, 420, 330},
                 {10, 0.8f, 500, 200},
                 {5, 2.0f, 80, 90}};
    for (const auto& c : cases) {
        const tolm::Detection det = detectionAt(c.cx - 100, c.cy - 100);
        const Transformation t = fitted(det, c.degrees, c.faceScale, c.cx, c.cy);
        ASSERT_TRUE(t.isValid);
        const Image out = warpOne(source, t);
        ASSERT_TRUE(out.isValid());
        EXPECT_EQ(out.getFormat(), Format::R8G8B8);

        const cv::Matx23d map = sourceToWarp(source, t);
        cv::Mat reference;
        cv::warpAffine(tolm_internal::convert::toCV::image(source), reference, map,
                       cv::Size(250, 250), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::Mat diff;
        cv::absdiff(tolm_internal::convert::toCV::image(out), reference, diff);
        const cv::Scalar mean = cv::mean(diff);
        // The warp interpolates and rounds to bytes more than once, the reference once. Single
        // pixels may therefore differ, and the limit is a mean of one grey level per channel.
        for (int ch = 0; ch < 3; ++ch) EXPECT_LT(mean[ch], 1.0) << c.degrees << " channel " << ch;

        // The image warp carries the face where the landmark warp puts it.
        const tolm::Landmarks5 face =
            relativeTo(templateFace(c.degrees, c.faceScale, c.cx, c.cy), det);
        tolm::Landmarks5 warped;
        detail::rotateLandmarks(face, t, templateCenter(), warped);
        for (int i = 0; i < 5; ++i) {
            // The matrix expects positions in the whole image, so the detection's corner is added
            // back to the relative landmarks.
            const double x = det.rect.x + face.landmarks[i].x;
            const double y = det.rect.y + face.landmarks[i].y;
            EXPECT_NEAR(map(0, 0) * x + map(0, 1) * y + map(0, 2), warped.landmarks[i].x, 1.0)
                << c.degrees << " point " << i;
            EXPECT_NEAR(map(1, 0) * x + map(1, 1) * y + map(1, 2), warped.landmarks[i].y, 1.0)
                << c.degrees << " point " << i;
        }
    }
}

// Blending equal values gives the same value, so a flat picture must stay 77 throughout; a border
// filled with another colour would show up in the count.
TEST(WarpImage, BeyondTheImageEdgesPixelsAreReplicated) {
    Image flat(300, 200, Format::R8G8B8);
    std::memset(flat.getData(), 77, flat.getDataSize());
    const tolm::Detection det = detectionAt(0, 0);
    const Transformation t = fitted(det, 25, 1.2f, 20, 15);  // face centre near the corner
    ASSERT_TRUE(t.isValid);
    const auto plan = tolm_internal::makeWarperContext(flat, t, templateCenter());
    // Without a border on these two sides the test would pass while proving nothing about
    // replication.
    ASSERT_GT(plan.borderLeft, 0);
    ASSERT_GT(plan.borderTop, 0);
    const Image out = warpOne(flat, t);
    const auto* p = static_cast<const unsigned char*>(out.getData());
    int others = 0;
    for (int i = 0; i < out.getDataSize(); ++i) others += p[i] != 77;
    EXPECT_EQ(others, 0);
}

// The fit never sees the image size, so a face at (3100, 3100) is a valid transformation; the
// refusal comes only once the window is laid over the 320x240 picture.
TEST(WarpImage, WindowOutsideTheImageIsAnInvalidTransformation) {
    const Image image = randomImage(320, 240, Format::R8G8B8, 5);
    const Transformation t = fitted(detectionAt(3000, 3000), 0, 1.0f, 3100, 3100);
    ASSERT_TRUE(t.isValid);
    korvane_test::LogCapture log;
    try {
        (void)warpOne(image, t);
        FAIL() << "no exception";
    } catch (const tolm::Exception& e) {
        EXPECT_EQ(e.getError(), tolm::TOLMError::InvalidTransformation);
    }
    EXPECT_TRUE(log.contains("[Warper] Input transformation caused to invalid cropping"));
}
