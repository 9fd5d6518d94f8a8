/*
 * Checks the human warper against crops that OpenCV computes from the same pixels, and checks how
 * it refuses bad input. The fixture starts the runtime and then creates a warper for each test.
 * Tests build seeded random pictures, wrap them as images and pass them to warp together with a
 * detection. Accepted calls are compared byte for byte with an independently resized region.
 * Refused calls are judged by error code, captured log text and the state of the outputs, so the
 * wording of the log messages is part of the contract here.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <tolm/IHumanWarper.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Image/ImageCv.h"
#include "Warper/HumanWarper.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"

namespace {

using korvane_test::LogCapture;
using tolm::Format;
using tolm::Image;
using tolm::TOLMError;

// Comparisons with NaN are false, so a bounds check written as a rejection test can let it
// through. The refusal rows below feed it to individual fields for that reason.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A 640 x 480 picture of random pixels, the same in every run.
cv::Mat picture(int type = CV_8UC3, uint64_t seed = 7) {
    // Rows come before columns in this constructor, so the picture is 640 wide and 480 high.
    cv::Mat m(480, 640, type);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 256 gives 0 to 255 and 65536 covers the
    // full 16-bit range.
    rng.fill(m, cv::RNG::UNIFORM, 0, type == CV_16UC1 ? 65536 : 256);
    return m;
}

// The format is passed separately because a cv::Mat knows its channel count but not whether the
// order is RGB or BGR.
Image imageOf(cv::Mat& m, Format format) {
    return tolm_internal::convert::fromCV::image(m, true, format);
}

// The recorded image size matches picture(), and the default score is above zero, so a test only
// has to vary the field it is about.
tolm::Detection body(float x, float y, float w, float h, float score = 0.9f) {
    return {{x, y, w, h}, 640, 480, score};
}

// The region of `rgb` stretched to 128 x 256 by OpenCV's bilinear resize.
cv::Mat expectedWarp(const cv::Mat& rgb, const cv::Rect& region) {
    cv::Mat out;
    // Width and height are scaled independently, so the aspect ratio is not kept: a 30 x 60 region
    // and a 40 x 80 region both fill 128 x 256.
    cv::resize(rgb(region), out, cv::Size(128, 256), 0, 0, cv::INTER_LINEAR);
    return out;
}

// A fatal assertion in SetUp makes the framework skip the test body, so tests can use warper_
// without checking it again. Initialization runs once per test, so repeated calls in one process
// must also report success.
class HumanWarperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        auto created = tolm_internal::HumanWarper::create();
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        warper_ = created.value;
        ASSERT_TRUE(warper_);
    }

    // The warp's pixels against `expected`, exactly.
    static void expectPixels(const Image& warp, const cv::Mat& expected) {
        // Size and format are fatal checks because the comparison below reads 98304 bytes (128 *
        // 256 * 3) from both buffers. A fatal failure returns from this helper only; the calling
        // test carries on.
        ASSERT_EQ(warp.getWidth(), 128);
        ASSERT_EQ(warp.getHeight(), 256);
        ASSERT_EQ(warp.getFormat(), Format::R8G8B8);
        EXPECT_EQ(warp.getMemoryResidence(), Image::MemoryCPU);
        EXPECT_EQ(warp.getDeviceId(), 0);
        // The byte comparison treats the rows as one packed block, which holds for the expected
        // matrix only if it has no padding between rows.
        ASSERT_TRUE(expected.isContinuous());
        EXPECT_EQ(std::memcmp(warp.getData(), expected.data, 128 * 256 * 3), 0);
    }

    tolm::IHumanWarperPtr warper_;
};

TEST_F(HumanWarperTest, BoxesAreClippedTruncatedAndStretched) {
    cv::Mat rgb = picture();
    const Image image = imageOf(rgb, Format::R8G8B8);
    struct Row {
        const char* name;
        tolm::Detection detection;
        cv::Rect source;
    };
    // The source column is the region after clipping and truncation. The left border row spans -10
    // to 30, leaving 0 to 30, so 30 columns. In the truncated row each value is cut on its own:
    // width 50.6 becomes 50, whereas truncating the right edge 61.3 and subtracting 10 would give
    // 51. The bottom right row keeps 640 - 600 = 40 columns and 480 - 400 = 80 rows.
    const Row rows[] = {
        {"cut by the left border", body(-10, 20, 40, 60), {0, 20, 30, 60}},
        {"every value truncated", body(10.7f, 20.9f, 50.6f, 100.4f), {10, 20, 50, 100}},
        {"past the bottom right", body(600, 400, 100, 200), {600, 400, 40, 80}},
        {"a NaN score passes", body(100, 100, 64, 128, kNaN), {100, 100, 64, 128}},
        {"the recorded size is not used", {{100, 100, 64, 128}, 1, 1, 0.5f}, {100, 100, 64, 128}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Image out;
        ASSERT_EQ(warper_->warp(image, r.detection, out).getError(), TOLMError::Ok);
        expectPixels(out, expectedWarp(rgb, r.source));
    }
}

TEST_F(HumanWarperTest, OtherFormatsAreConvertedFirst) {
    cv::Mat bgr = picture();
    cv::Mat rgb;
    // The expectation converts the whole picture before cropping, so a swapped channel order in
    // the warper shows up as a pixel mismatch.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat grey = picture(CV_8UC1);
    cv::Mat greyRgb;
    cv::cvtColor(grey, greyRgb, cv::COLOR_GRAY2RGB);
    const cv::Rect source(50, 60, 70, 140);
    const tolm::Detection detection = body(50, 60, 70, 140);

    Image out;
    ASSERT_EQ(warper_->warp(imageOf(bgr, Format::B8G8R8), detection, out).getError(),
              TOLMError::Ok);
    expectPixels(out, expectedWarp(rgb, source));
    ASSERT_EQ(warper_->warp(imageOf(grey, Format::R8), detection, out).getError(), TOLMError::Ok);
    expectPixels(out, expectedWarp(greyRgb, source));

    cv::Mat deep = picture(CV_16UC1);
    // Capture starts after the two successful warps, so only the log of the refused 16-bit image
    // is examined.
    LogCapture capture;
    EXPECT_EQ(warper_->warp(imageOf(deep, Format::R16), detection, out).getError(),
              TOLMError::InvalidInput);
    EXPECT_FALSE(capture.contains("[HumanWarper]")) << "the image reports its own failure";
}

TEST_F(HumanWarperTest, RefusalsInTheirOrderWithTheirLines) {
    cv::Mat rgb = picture();
    const Image image = imageOf(rgb, Format::R8G8B8);
    const tolm::Detection good = body(10, 10, 50, 100);
    struct Row {
        const char* name;
        std::vector<Image> images;
        std::vector<tolm::Detection> detections;
        size_t outputs;
        const char* message;
    };
    // Messages depend on which check comes first. One image with no outputs reports an empty span,
    // not a size mismatch. A NaN height makes the detection invalid, while a NaN x or y is
    // reported as out of bounds. Touching the border is already outside: x = 640 starts past the
    // last column, and y = -100 with height 100 ends at 0. Minus infinity plus infinity gives a
    // NaN right edge.
    const Row rows[] = {
        {"no images", {}, {good}, 1, "[HumanWarper] One of the input spans was empty!"},
        {"no outputs", {image}, {good}, 0, "[HumanWarper] One of the input spans was empty!"},
        {"two detections", {image}, {good, good}, 1,
         "[HumanWarper] size of images span should be equal to the size of detections span!"},
        {"two outputs", {image}, {good}, 2,
         "[HumanWarper] size of images span should be equal to the size of output span!"},
        {"an empty image", {image, Image()}, {good, good}, 2,
         "[HumanWarper] image at index 1 is not valid."},
        {"zero width", {image}, {body(10, 10, 0, 100)}, 1,
         "[HumanWarper] detection from image 0 is not valid."},
        {"NaN height", {image}, {body(10, 10, 50, kNaN)}, 1,
         "[HumanWarper] detection from image 0 is not valid."},
        {"score 0", {image}, {body(10, 10, 50, 100, 0.0f)}, 1,
         "[HumanWarper] detection from image 0 is not valid."},
        {"no recorded image size", {image}, {{{10, 10, 50, 100}, 640, 0, 0.9f}}, 1,
         "[HumanWarper] detection from image 0 is not valid."},
        {"right of the image", {image, image}, {good, body(640, 10, 50, 100)}, 2,
         "[HumanWarper] input detection from image 1 is out of image bounds!"},
        {"above the image", {image}, {body(10, -100, 50, 100)}, 1,
         "[HumanWarper] input detection from image 0 is out of image bounds!"},
        {"NaN x", {image}, {body(kNaN, 10, 50, 100)}, 1,
         "[HumanWarper] input detection from image 0 is out of image bounds!"},
        {"NaN y", {image}, {body(10, kNaN, 50, 100)}, 1,
         "[HumanWarper] input detection from image 0 is out of image bounds!"},
        {"infinite width from minus infinity", {image}, {body(-kInf, 10, kInf, 100)}, 1,
         "[HumanWarper] input detection from image 0 is out of image bounds!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Image> out(r.outputs);
        LogCapture capture;
        EXPECT_EQ(warper_->warp(r.images, r.detections, out).getError(), TOLMError::InvalidInput);
        // An exact count of one also catches a refusal that is logged twice.
        EXPECT_EQ(capture.count(r.message), 1u) << r.message;
        // The outputs start out empty, so they must still be invalid, even in rows where item 0 is
        // good and item 1 fails.
        for (const Image& o : out) EXPECT_FALSE(o.isValid());
    }
}

TEST_F(HumanWarperTest, OutputsAreWrittenOnlyWhenEveryItemPasses) {
    cv::Mat rgb = picture();
    const Image image = imageOf(rgb, Format::R8G8B8);
    // A failure at item 3 of 5 leaves all five as they were.
    std::vector<Image> out;
    // Widths run from 8 to 12, so an output that was swapped or replaced can be told apart from
    // its neighbours.
    for (int i = 0; i < 5; ++i) out.emplace_back(8 + i, 8, Format::R8G8B8);
    std::vector<const void*> before;
    for (const Image& o : out) before.push_back(o.getData());
    std::vector<tolm::Detection> detections(5, body(10, 10, 50, 100));
    // Items 0 to 2 are good, so a warper that wrote results while still validating would already
    // have changed them.
    detections[3] = body(10, 10, 50, 100, 0.0f);
    const std::vector<Image> images(5, image);
    EXPECT_EQ(warper_->warp(images, detections, out).getError(), TOLMError::InvalidInput);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i].getData(), before[i]);
        EXPECT_EQ(out[i].getWidth(), 8 + i);
    }

    // A fitting host output is refilled in its own buffer, which its sharers
    // see; any other output is replaced.
    const struct {
        const char* name;
        Image output;
        bool keepsBuffer;
    } rows[] = {
        {"fitting", Image(128, 256, Format::R8G8B8), true},
        {"another format", Image(128, 256, Format::B8G8R8), false},
        {"another size", Image(256, 128, Format::R8G8B8), false},
        {"empty", Image(), false},
    };
    const cv::Mat expected = expectedWarp(rgb, cv::Rect(10, 10, 50, 100));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Image output = r.output;
        // This second handle keeps the old buffer alive during the warp. A replacement therefore
        // cannot be allocated at the same address, which makes the pointer comparison below
        // reliable.
        const Image sharer = output;
        const void* buffer = output.getData();
        ASSERT_EQ(warper_->warp(image, body(10, 10, 50, 100), output).getError(), TOLMError::Ok);
        expectPixels(output, expected);
        EXPECT_EQ(output.getData() == buffer, r.keepsBuffer);
        // Reading the new pixels through the other handle shows that the warp wrote into the
        // shared buffer itself.
        if (r.keepsBuffer) expectPixels(sharer, expected);
    }
}

TEST_F(HumanWarperTest, ImagesOnTheGpuAreInternal) {
    // Wrapped memory marked as GPU memory; the cropper of this build has no
    // GPU class.
    void* memory = std::aligned_alloc(128, 640 * 480 * 3);
    // The size is a multiple of the alignment, as aligned_alloc requires: 921600 bytes is 7200 *
    // 128.
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0, 640 * 480 * 3);
    {
        // The test frees this memory itself, so the inner scope ends the image's life before the
        // free below.
        const Image gpu(640, 480, Format::R8G8B8, memory, false, Image::MemoryGPU, 0);
        ASSERT_EQ(gpu.getMemoryResidence(), Image::MemoryGPU);
        Image out;
        LogCapture capture;
        // A valid detection is used so that the call gets past the input checks and fails at the
        // cropper, giving Internal rather than InvalidInput.
        EXPECT_EQ(warper_->warp(gpu, body(10, 10, 50, 100), out).getError(), TOLMError::Internal);
        EXPECT_TRUE(capture.contains("GPU cropper is requested"));
        EXPECT_FALSE(out.isValid());
    }
    std::free(memory);
}

}  // namespace
