#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Image/ImageCv.h"
#include "Warper/WarpReference.h"
#include "Warper/Warper.h"
#include "Warper/WarperGeometry.h"
#include "Warper/WarperTestUtil.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"

using tolm::Format;
using tolm::Image;
using tolm::TOLMError;
using tolm::Transformation;
using tolm::Vector2;
using namespace warper_test;

namespace {

class WarperTest : public ::testing::Test {
protected:
    void SetUp() override {
        nurlo::runtime::InitOptions options = korvane_test::initOptions();
        options.numThreads = 4;
        ASSERT_EQ(nurlo::runtime::init(options), nurlo::Status::Success);
        auto created = tolm_internal::Warper::create();
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        warper_ = created.getValue();
        ASSERT_TRUE(warper_);
    }
    void TearDown() override {
        warper_ = nullptr;
        nurlo::testing::resetFaults();
        nurlo::runtime::term();
    }

    // The transformation that maps a 250x250 picture of the template face
    // onto itself.
    static Transformation identity() {
        Transformation t;
        t.centerP = templateCenter();
        t.scale = 1.0f;
        t.isValid = true;
        return t;
    }

    static Image filled(int width, int height, Format format, unsigned seed) {
        Image image(width, height, format);
        auto* bytes = static_cast<unsigned char*>(image.getData());
        for (int i = 0; i < image.getDataSize(); ++i)
            bytes[i] = static_cast<unsigned char>((i * 131u + seed * 7u) >> 3);
        return image;
    }

    tolm::IWarperPtr warper_;
};

template <typename F>
std::string thrownBy(F&& f) {
    try {
        f();
    } catch (const tolm::Exception& e) {
        return std::string("tolm::Exception ") + tolm::errorText(e.getError());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "nothing";
}

}  // namespace

TEST_F(WarperTest, CreateCopiesTheTemplate) {
    auto* impl = static_cast<tolm_internal::Warper*>(warper_.get());
    EXPECT_EQ(impl->getRefCount(), 1);
    // A template face is fitted exactly: centred at the template centre.
    const tolm::Detection det = detectionAt(0, 0);
    const Transformation t = warper_->createTransformation(
        det, relativeTo(templateFace(0, 1, templateCenter().x, templateCenter().y), det));
    ASSERT_TRUE(t.isValid);
    EXPECT_NEAR(t.scale, 1.0f, 0.01f);
    EXPECT_NEAR(t.angleDeg, 0.0f, 0.5f);
}

TEST_F(WarperTest, InvalidTransformationIsRefusedByEveryMapping) {
    korvane_test::LogCapture log;
    const tolm::Detection det = detectionAt(10, 10);
    tolm::Landmarks5 sameX;
    for (int i = 0; i < 5; ++i) sameX.landmarks[i] = Vector2<float>(30.0f, 10.0f * i);
    const Transformation bad = warper_->createTransformation(det, sameX);
    EXPECT_FALSE(bad.isValid);

    tolm::Landmarks5 l5{};
    tolm::Landmarks68 l68{};
    tolm::EyesEstimation eyes{};
    tolm::GazeEstimation gaze{};
    l5.landmarks[0].x = 42.0f;
    tolm::Landmarks5 out5 = l5;
    tolm::Landmarks68 out68 = l68;
    tolm::EyesEstimation outEyes = eyes;
    tolm::GazeEstimation outGaze = gaze;
    out5.landmarks[1].x = 7.0f;  // must stay untouched
    EXPECT_EQ(warper_->warp(l5, bad, out5), TOLMError::InvalidTransformation);
    EXPECT_EQ(warper_->warp(l68, bad, out68), TOLMError::InvalidTransformation);
    EXPECT_EQ(warper_->unwarp(l5, bad, out5), TOLMError::InvalidTransformation);
    EXPECT_EQ(warper_->unwarp(l68, bad, out68), TOLMError::InvalidTransformation);
    EXPECT_EQ(warper_->unwarp(eyes, bad, outEyes), TOLMError::InvalidTransformation);
    EXPECT_EQ(warper_->unwarp(gaze, bad, outGaze), TOLMError::InvalidTransformation);
    EXPECT_EQ(out5.landmarks[1].x, 7.0f);
    const std::vector<std::string> expected = {
        "[Warper] Bad input, all landmarks in single point",
        "[Warper] warp 5 landmarks: Input transformation is invalid",
        "[Warper] warp 68 landmarks: Input transformation is invalid",
        "[Warper] unwarp 5 landmarks: Input transformation is invalid",
        "[Warper] unwarp 68 landmarks: Input transformation is invalid",
        "[Warper] unwarp 5 eyes: Input transformation is invalid",
        "[Warper] unwarp eyes angles: Input transformation is invalid",
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(log.countAtLevel(1), 0u);  // taken by messages()

    Image image(250, 250, Format::R8G8B8);
    Image out;
    log.take();
    EXPECT_EQ(warper_->warp(image, bad, out), TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains("[Warper] input transformation at index 0 is invalid"));
    EXPECT_FALSE(out.isValid());
}

TEST_F(WarperTest, EyesAreMappedBackStateByState) {
    const tolm::Detection det = detectionAt(300, 200);
    const Transformation t =
        warper_->createTransformation(det, relativeTo(templateFace(20, 1.8f, 420, 330), det));
    ASSERT_TRUE(t.isValid);
    tolm::EyesEstimation eyes;
    eyes.leftEye.state = 2;
    eyes.rightEye.state = 1;
    for (uint32_t i = 0; i < 32; ++i) {
        eyes.leftEye.landmarks32.landmarks[i] = Vector2<float>(90.0f + i, 110.0f);
        eyes.rightEye.landmarks32.landmarks[i] = Vector2<float>(150.0f + i, 112.0f);
    }
    for (uint32_t i = 0; i < 6; ++i) {
        eyes.leftEye.landmarks6.landmarks[i] = Vector2<float>(95.0f, 105.0f + i);
        eyes.rightEye.landmarks6.landmarks[i] = Vector2<float>(156.0f, 105.0f + i);
    }
    tolm::EyesEstimation out;
    ASSERT_EQ(warper_->unwarp(eyes, t, out), TOLMError::Ok);
    EXPECT_EQ(out.leftEye.state, 2);
    EXPECT_EQ(out.rightEye.state, 1);
    // Each set comes back where unwarp of plain landmarks puts it.
    tolm::Landmarks<32> expected32;
    tolm_internal::detail::unrotateLandmarks(eyes.rightEye.landmarks32, t, templateCenter(),
                                             expected32);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(out.rightEye.landmarks32.landmarks[i], expected32.landmarks[i]) << i;
    tolm::Landmarks5 five;
    for (int i = 0; i < 5; ++i) five.landmarks[i] = eyes.leftEye.landmarks6.landmarks[i];
    tolm::Landmarks5 fiveBack;
    ASSERT_EQ(warper_->unwarp(five, t, fiveBack), TOLMError::Ok);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out.leftEye.landmarks6.landmarks[i], fiveBack.landmarks[i]) << i;
}

TEST_F(WarperTest, GazeRoundTripAtAngleZero) {
    tolm::GazeEstimation in;
    in.yaw = 23.5f;
    in.pitch = -11.0f;
    Transformation t = identity();
    tolm::GazeEstimation out;
    ASSERT_EQ(warper_->unwarp(in, t, out), TOLMError::Ok);
    EXPECT_NEAR(out.yaw, in.yaw, 1e-3f);
    EXPECT_NEAR(out.pitch, in.pitch, 1e-3f);
}

TEST_F(WarperTest, LandmarksGoToTheFrameAndBack) {
    const tolm::Detection det = detectionAt(640.4f, 300.9f);
    const Transformation t =
        warper_->createTransformation(det, relativeTo(templateFace(-12, 2.2f, 760, 420), det));
    ASSERT_TRUE(t.isValid);
    tolm::Landmarks68 in;
    for (uint32_t i = 0; i < 68; ++i)
        in.landmarks[i] = Vector2<float>(20.0f + 3.0f * i, 200.0f - 2.0f * i);
    tolm::Landmarks68 frame;
    tolm::Landmarks68 back;
    ASSERT_EQ(warper_->warp(in, t, frame), TOLMError::Ok);
    ASSERT_EQ(warper_->unwarp(frame, t, back), TOLMError::Ok);
    for (uint32_t i = 0; i < 68; ++i) {
        EXPECT_NEAR(back.landmarks[i].x, in.landmarks[i].x, 2e-3f) << i;
        EXPECT_NEAR(back.landmarks[i].y, in.landmarks[i].y, 2e-3f) << i;
    }
}

TEST_F(WarperTest, WarpAsyncChecksItsInputsOnTheCallingThread) {
    const Image good(250, 250, Format::R8G8B8);
    const Image empty;
    const Transformation ok = identity();
    const Transformation invalid{};
    const struct {
        const char* name;
        std::vector<Image> images;
        std::vector<Transformation> transformations;
        const char* message;
    } cases[] = {
        {"no images", {}, {ok}, "[Warper] One of the input spans was empty!"},
        {"no transformations", {good}, {}, "[Warper] One of the input spans was empty!"},
        {"unequal spans",
         {good, good},
         {ok},
         "[Warper] size of images span should be equal to the size of transformations span!"},
        {"empty image",
         {good, empty},
         {ok, ok},
         "[Warper] Input image at index 1 is empty or invalid."},
        {"invalid transformation",
         {good, good},
         {ok, invalid},
         "[Warper] input transformation at index 1 is invalid"},
    };
    for (const auto& c : cases) {
        korvane_test::LogCapture log;
        EXPECT_EQ(thrownBy([&] { (void)warper_->warpAsync(c.images, c.transformations); }),
                  "tolm::Exception Invalid input")
            << c.name;
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0], c.message) << c.name;

        // The span warp reports the same input fault, even with an output
        // span too short for the inputs.
        korvane_test::LogCapture warpLog;
        Image out;
        EXPECT_EQ(warper_->warp(c.images, c.transformations, tolm::Span<Image>(&out, 1)),
                  TOLMError::InvalidInput)
            << c.name;
        EXPECT_EQ(warpLog.messages(), std::vector<std::string>{c.message}) << c.name;
        EXPECT_FALSE(out.isValid()) << c.name;
    }
}

TEST_F(WarperTest, ImagesOutsideHostMemoryAreRefusedAtAnyIndex) {
    alignas(128) static unsigned char device[250 * 250 * 3];
    const Image host(250, 250, Format::R8G8B8);
    const Image onGpu(250, 250, Format::R8G8B8, device, false, Image::MemoryGPU);
    const Image onNpu(250, 250, Format::R8G8B8, device, false, Image::MemoryNPU);
    ASSERT_TRUE(onGpu.isValid());
    const std::vector<Transformation> two = {identity(), identity()};
    for (const Image& other : {onGpu, onNpu}) {
        const std::vector<Image> images = {host, other};
        EXPECT_EQ(thrownBy([&] { (void)warper_->warpAsync(images, two); }),
                  "Attempt to run CUDA convert on non-cuda build");
        std::vector<Image> out(2);
        EXPECT_EQ(warper_->warp(images, two, out), TOLMError::Internal);
        EXPECT_FALSE(out[0].isValid());
    }
}

TEST_F(WarperTest, IdentityWarpAndFormats) {
    const struct {
        Format in;
        Format out;
    } cases[] = {
        {Format::R8G8B8, Format::R8G8B8},       {Format::R16, Format::R16},
        {Format::IR_X8X8X8, Format::IR_X8X8X8}, {Format::B8G8R8, Format::R8G8B8},
        {Format::B8G8R8X8, Format::R8G8B8},     {Format::R8G8B8X8, Format::R8G8B8},
        {Format::R8, Format::R8G8B8},           {Format::NV21, Format::R8G8B8},
    };
    for (const auto& c : cases) {
        const Image in = filled(250, 250, c.in, 11);
        Image out;
        ASSERT_EQ(warper_->warp(in, identity(), out), TOLMError::Ok) << static_cast<int>(c.in);
        ASSERT_TRUE(out.isValid());
        EXPECT_EQ(out.getFormat(), c.out) << static_cast<int>(c.in);
        EXPECT_EQ(out.getWidth(), 250);
        EXPECT_EQ(out.getHeight(), 250);
        // The identity warp gives back the pixels of the (converted) input.
        Image expected = in;
        if (c.in != c.out) {
            ASSERT_TRUE(in.convert(expected, 0, 0, 250, 250, c.out));
        }
        EXPECT_EQ(std::memcmp(out.getData(), expected.getData(), expected.getDataSize()), 0)
            << static_cast<int>(c.in);
    }
    // Channel order: a blue B8G8R8 picture becomes a blue R8G8B8 warp.
    Image blue(250, 250, Format::B8G8R8);
    auto* p = static_cast<unsigned char*>(blue.getData());
    for (int i = 0; i < 250 * 250; ++i) {
        p[3 * i] = 200;
        p[3 * i + 1] = 10;
        p[3 * i + 2] = 0;
    }
    Image out;
    ASSERT_EQ(warper_->warp(blue, identity(), out), TOLMError::Ok);
    const auto* q = static_cast<const unsigned char*>(out.getData());
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[1], 10);
    EXPECT_EQ(q[2], 200);
}

TEST_F(WarperTest, SpanWarpFillsEveryOutputOnlyOnSuccess) {
    const Image a = filled(640, 480, Format::R8G8B8, 1);
    const Image b = filled(320, 240, Format::R8, 2);
    const tolm::Detection det = detectionAt(200, 150);
    const Transformation ta =
        warper_->createTransformation(det, relativeTo(templateFace(10, 1.3f, 300, 230), det));
    const Transformation tb =
        warper_->createTransformation(det, relativeTo(templateFace(-5, 0.7f, 160, 120), det));
    const Transformation outside =
        warper_->createTransformation(det, relativeTo(templateFace(0, 1.0f, 5000, 5000), det));
    ASSERT_TRUE(ta.isValid && tb.isValid && outside.isValid);
    const std::vector<Image> images = {a, b};
    const std::vector<Transformation> both = {ta, tb};
    const std::vector<Transformation> secondOutside = {ta, outside};

    std::vector<Image> out(3);
    ASSERT_EQ(warper_->warp(images, both, out), TOLMError::Ok);
    EXPECT_EQ(out[0].getFormat(), Format::R8G8B8);
    EXPECT_EQ(out[1].getFormat(), Format::R8G8B8);
    EXPECT_EQ(out[1].getWidth(), 250);
    EXPECT_FALSE(out[2].isValid());  // beyond the inputs: untouched

    // A window outside its image fails the whole call; nothing is written.
    std::vector<Image> untouched(2);
    {
        korvane_test::LogCapture log;
        EXPECT_EQ(warper_->warp(images, secondOutside, untouched),
                  TOLMError::InvalidTransformation);
        EXPECT_TRUE(log.contains("[Warper] Input transformation caused to invalid cropping"));
    }
    EXPECT_FALSE(untouched[0].isValid());
    EXPECT_FALSE(untouched[1].isValid());

    // An output span shorter than the inputs is refused before any work.
    std::vector<Image> tooShort(1);
    EXPECT_EQ(warper_->warp(images, both, tolm::Span<Image>(tooShort.data(), 1)),
              TOLMError::InvalidSpanSize);
    EXPECT_FALSE(tooShort[0].isValid());
}

TEST_F(WarperTest, RefusedHostTaskFailsTheWarp) {
    const Image a = filled(250, 250, Format::R8G8B8, 4);
    const std::vector<Image> images = {a, a, a};
    const std::vector<Transformation> ts = {identity(), identity(), identity()};
    nurlo::testing::refuseNextPushAsync(1);
    auto future = warper_->warpAsync(images, ts);
    EXPECT_EQ(thrownBy([&] { (void)future.get(); }), "Failed to push async function");
    // The runtime takes tasks again afterwards.
    auto again = warper_->warpAsync(images, ts).get();
    ASSERT_EQ(again.size(), 3u);
    for (const Image& image : again)
        EXPECT_EQ(std::memcmp(image.getData(), a.getData(), a.getDataSize()), 0);
}

TEST_F(WarperTest, JoinedFutureWaitsForEveryTask) {
    // The first image fails at once, the others take longer. The future must
    // not complete while they still read the caller's memory, which the
    // caller unmaps as soon as it has the failure: a task still reading it
    // would crash the test.
    constexpr size_t kBytes = 1920 * 1080 * 3;
    void* pixels =
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pixels, MAP_FAILED);
    std::memset(pixels, 90, kBytes);
    std::vector<Image> images;
    images.emplace_back(320, 240, Format::R8G8B8);
    for (int i = 0; i < 12; ++i) images.emplace_back(1920, 1080, Format::R8G8B8, pixels, false);
    const tolm::Detection det = detectionAt(100, 100);
    std::vector<Transformation> ts(
        images.size(),
        warper_->createTransformation(det, relativeTo(templateFace(30, 3.0f, 960, 540), det)));
    ts[0] = warper_->createTransformation(det, relativeTo(templateFace(0, 1, 5000, 5000), det));
    auto future = warper_->warpAsync(images, ts);
    images.clear();
    EXPECT_EQ(thrownBy([&] { (void)future.get(); }), "tolm::Exception Invalid transformation.");
    munmap(pixels, kBytes);
}

TEST_F(WarperTest, OneWarperServesSeveralThreads) {
    const Image image = filled(640, 480, Format::R8G8B8, 9);
    const tolm::Detection det = detectionAt(200, 150);
    const Transformation t =
        warper_->createTransformation(det, relativeTo(templateFace(14, 1.4f, 320, 240), det));
    ASSERT_TRUE(t.isValid);
    Image reference;
    ASSERT_EQ(warper_->warp(image, t, reference), TOLMError::Ok);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                Image out;
                if (!warper_->warp(image, t, out) ||
                    std::memcmp(out.getData(), reference.getData(), reference.getDataSize()) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// Random pixels enough for the largest frame of the table below, in each
// format (32-byte aligned, as wrapped pixels must be); frames of any size are
// views of their first bytes. Format conversion works pixel by pixel, so the
// B8G8R8 bytes converted once are the conversion of every frame viewing them.
struct RandomFrames {
    static constexpr int kMaxWidth = 2000;
    static constexpr int kMaxHeight = 1200;
    cv::Mat rgb = random(3, 1);
    cv::Mat bgr = random(3, 2);
    cv::Mat bgrAsRgb = swapped(bgr);
    cv::Mat r16 = random(2, 3);
    cv::Mat ir = random(3, 4);

    static cv::Mat random(int bytesPerPixel, unsigned seed) {
        cv::Mat out(1, kMaxWidth * kMaxHeight * bytesPerPixel, CV_8UC1);
        std::mt19937 rng(seed);
        for (int i = 0; i + 4 <= out.cols; i += 4) {
            const uint32_t v = rng();
            std::memcpy(out.data + i, &v, 4);
        }
        return out;
    }
    static cv::Mat swapped(const cv::Mat& bgr) {
        cv::Mat out;
        cv::cvtColor(bgr.reshape(3), out, cv::COLOR_BGR2RGB);
        return out.reshape(1);
    }
};

// A transformation of a face of `faceScale` times the template, turned by
// `degrees`, whose centre lies at (cx, cy) of the image.
Transformation faceAt(double faceScale, double degrees, double cx, double cy) {
    Transformation t;
    t.scale = static_cast<float>(1.0 / faceScale);
    t.angleDeg = static_cast<float>(degrees);
    t.centerP = Vector2<float>(static_cast<float>(cx * t.scale), static_cast<float>(cy * t.scale));
    t.isValid = true;
    return t;
}

// The outcome of a warp, or of the reference: the image, or the refusal.
struct Outcome {
    Image image;
    TOLMError error = TOLMError::Ok;
};

// The reference's outcome: a window missing the image is an invalid
// transformation, one overlapping it by less than a scaled pixel fails in
// cv::resize (an internal error of the warper).
Outcome reference(const Image& frame, const Transformation& t) {
    Outcome out;
    try {
        out.image = referenceWarp(frame, t, templateCenter());
    } catch (const tolm::Exception& e) {
        out.error = e.getError();
    } catch (const cv::Exception&) {
        out.error = TOLMError::Internal;
    }
    return out;
}

// Runs body(i) for i in [0, count) on a few threads; the outcome of each
// case is its own, so the order does not matter. OpenCV's own threads are off
// meanwhile (its results do not depend on them): the cases share the cores.
template <typename Body>
void forEachCase(int count, Body body) {
    const int openCvThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) body(i);
        });
    }
    for (auto& thread : threads) thread.join();
    cv::setNumThreads(openCvThreads);
}

}  // namespace

// The warper samples only its 250x250 window and converts only the source
// rectangle it reads; its bytes are those of the whole-step reference on
// every case of a seeded table: frames of any size in the four formats that
// matter, any angle, faces of 0.3 to 3.3 times the template, centres inside,
// near and beyond the edges (borders on any side), and a few windows wholly
// outside, which both refuse.
TEST_F(WarperTest, WarpEqualsTheWholeStepReferenceOnARandomTable) {
    static const RandomFrames frames;
    const struct {
        Format format;
        const cv::Mat* pixels;
        Format referenceFormat;  // the reference warps the converted frame
        const cv::Mat* referencePixels;
    } formats[] = {{Format::R8G8B8, &frames.rgb, Format::R8G8B8, &frames.rgb},
                   {Format::B8G8R8, &frames.bgr, Format::R8G8B8, &frames.bgrAsRgb},
                   {Format::R16, &frames.r16, Format::R16, &frames.r16},
                   {Format::IR_X8X8X8, &frames.ir, Format::IR_X8X8X8, &frames.ir}};
    struct Case {
        int format;
        int width;
        int height;
        Transformation t;
    };
    std::vector<Case> cases;
    std::mt19937 rng(20261227);
    auto uniform = [&rng](double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(rng);
    };
    // A centre coordinate for an image side of `size`: anywhere well inside,
    // within about half a window of an edge (inside or beyond it), or so far
    // beyond that the window misses the image.
    auto centre = [&](int size, double faceScale) {
        const double reach = 180.0 * faceScale;
        const double pick = uniform(0, 1);
        if (pick < 0.4) return size > 2 * reach ? uniform(reach, size - reach) : uniform(0, size);
        if (pick < 0.97) return (pick < 0.685 ? 0 : size) + uniform(-reach, reach);
        return pick < 0.985 ? -uniform(1.2, 3) * reach : size + uniform(1.2, 3) * reach;
    };
    constexpr int kCases = 2000;
    for (int n = 0; n < kCases; ++n) {
        Case c;
        c.format = n % 4;
        c.width = std::uniform_int_distribution<int>(200, 2000)(rng);
        c.height = std::uniform_int_distribution<int>(200, 1200)(rng);
        const double faceScale = uniform(0.3, 3.3);
        const double degrees = uniform(-180, 180);
        const double cx = centre(c.width, faceScale);
        c.t = faceAt(faceScale, degrees, cx, centre(c.height, faceScale));
        cases.push_back(c);
    }

    std::vector<Outcome> expected(cases.size()), actual(cases.size());
    std::vector<char> bordered(cases.size(), 0);
    korvane_test::LogCapture log;
    forEachCase(kCases, [&](int i) {
        const Case& c = cases[i];
        const auto& f = formats[c.format];
        const Image frame(c.width, c.height, f.format, f.pixels->data, false);
        expected[i] = reference(
            Image(c.width, c.height, f.referenceFormat, f.referencePixels->data, false), c.t);
        actual[i].error = warper_->warp(frame, c.t, actual[i].image).getError();
        if (expected[i].error == TOLMError::Ok) {
            const auto plan = tolm_internal::makeWarperContext(frame, c.t, templateCenter());
            bordered[i] =
                plan.borderLeft || plan.borderTop || plan.borderRight || plan.borderBottom;
        }
    });

    int refused = 0;
    int withBorder = 0;
    for (int i = 0; i < kCases; ++i) {
        const Case& c = cases[i];
        const std::string name = "case " + std::to_string(i) + ": " + std::to_string(c.width) +
                                 "x" + std::to_string(c.height) + " format " +
                                 std::to_string(static_cast<int>(formats[c.format].format));
        ASSERT_EQ(actual[i].error, expected[i].error) << name;
        if (expected[i].error != TOLMError::Ok) {
            EXPECT_FALSE(actual[i].image.isValid()) << name;
            refused += expected[i].error == TOLMError::InvalidTransformation;
            continue;
        }
        const Image& a = actual[i].image;
        const Image& e = expected[i].image;
        ASSERT_EQ(a.getFormat(), e.getFormat()) << name;
        ASSERT_EQ(a.getDataSize(), e.getDataSize()) << name;
        ASSERT_EQ(std::memcmp(a.getData(), e.getData(), e.getDataSize()), 0) << name;
        withBorder += bordered[i];
    }
    // Each refused window is reported once by the warper (and once by the
    // reference), whatever its format.
    EXPECT_EQ(log.count("[Warper] Input transformation caused to invalid cropping"), 2u * refused);
    // The table reaches what it is meant to reach.
    EXPECT_GT(refused, 10);
    EXPECT_GT(withBorder, kCases / 2);
    EXPECT_GT(kCases - refused - withBorder, kCases / 20);
}

// Every other format is converted over the rectangle the warp reads (an
// even-aligned one for YUV frames) and warped as R8G8B8: the bytes are those
// of the whole frame converted, then warped. A YUV frame of odd size cannot
// be converted and is refused as before.
TEST_F(WarperTest, OtherFormatsAreConvertedOverTheRectangleTheWarpReads) {
    std::mt19937 rng(7);
    const Format others[] = {Format::B8G8R8X8, Format::R8G8B8X8, Format::R8, Format::NV21,
                             Format::NV12};
    int compared = 0;
    for (Format format : others) {
        for (int n = 0; n < 12; ++n) {
            const int width = 2 * std::uniform_int_distribution<int>(100, 500)(rng);
            const int height = 2 * std::uniform_int_distribution<int>(100, 400)(rng);
            Image frame(width, height, format);
            cv::Mat bytes(1, frame.getDataSize(), CV_8UC1, frame.getData());
            cv::randu(bytes, 0, 256);
            const double faceScale = std::uniform_real_distribution<double>(0.5, 2.5)(rng);
            // Odd and even window corners alike, inside and across edges.
            const double cx = std::uniform_real_distribution<double>(-50, width + 50)(rng);
            const double cy = std::uniform_real_distribution<double>(-50, height + 50)(rng);
            const Transformation t = faceAt(faceScale, n * 31.0, cx, cy);
            Image whole;
            ASSERT_TRUE(frame.convert(whole, 0, 0, width, height, Format::R8G8B8));
            const Outcome expected = reference(whole, t);
            Image out;
            ASSERT_EQ(warper_->warp(frame, t, out), expected.error) << static_cast<int>(format);
            if (expected.error != TOLMError::Ok) continue;
            ASSERT_EQ(out.getFormat(), Format::R8G8B8);
            EXPECT_EQ(std::memcmp(out.getData(), expected.image.getData(), out.getDataSize()), 0)
                << static_cast<int>(format) << " case " << n;
            ++compared;
        }
    }
    EXPECT_GT(compared, 50);

    korvane_test::LogCapture log;
    const Image odd(251, 250, Format::NV21);
    Image out;
    EXPECT_EQ(warper_->warp(odd, identity(), out), TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains("Failed to convert input to rgb image!"));
}
