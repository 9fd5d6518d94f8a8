/*
 * Tests the landmark detector template, mostly with 68 points and once with 5. Each test writes a
 * generated network as a plan file, loads it through a settings section that names plan and input
 * size, and compares the decoded points with fractions of a given rectangle. The synchronous,
 * asynchronous and batched calls are run on similar input, because they report problems
 * differently: as an error code in the result, or as an exception from the future.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Detector/LandmarkNets.h"
#include "Detector/LandmarksDetector.h"
#include "SDK/RuntimeHelpers.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using detector_test::landmarkFractions;
using detector_test::landmarkNet;
using detector_test::writeNet;
using tolm::TOLMError;
using Lnet68 = tolm_internal::LandmarksDetector<tolm::Landmarks68>;
using Lnet5 = tolm_internal::LandmarksDetector<tolm::Landmarks5>;

// Used both to store the settings and as the section given to create; the two have to agree or the
// detector would not see the values.
constexpr const char* kSection = "LNet::Settings";

// A null plan name leaves the key out altogether. The name then counts as empty, and the plan file
// is just the device suffix, "_cpu.plan".
tolm::ISettingsProviderPtr lnetSettings(const char* planName, int size) {
    auto settings = tolm_internal::Config::create();
    if (planName)
        settings->setValue(kSection, "planName", tolm::ISettingsProvider::Value(planName));
    settings->setValue(kSection, "size", tolm::ISettingsProvider::Value(size));
    return settings;
}

template <typename L>
std::unique_ptr<tolm_internal::LandmarksDetector<L>> make(
    const std::string& dataPath, const tolm::ISettingsProviderPtr& settings,
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU) {
    return tolm_internal::LandmarksDetector<L>::create(dataPath.c_str(), settings.get(), kSection,
                                                       deviceClass, nurlo::runtime::LaunchOptions(),
                                                       tolm::SensorType::Visible);
}

nurlo::Tensor zeros(int batch, int channels, int height, int width) {
    return nurlo::Tensor(nurlo::DataType::Float32,
                         nurlo::TensorShape{batch, channels, height, width});
}

class LandmarksDetectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Disarms injected faults even when a test stopped early, so that the next test starts without
    // them.
    void TearDown() override { nurlo::testing::resetFaults(); }

    korvane_test::TempDir dir_;
};

// The file is the plan name, an underscore, the device suffix and ".plan", and a device class
// outside the enum gives "unknown". One pair is replaced: "slnet_v3" on NPU_ASCEND loads
// "slnet_v2" with size 48, whatever size was set. The neighbouring cases show that both the name
// and the device must match for this.
TEST_F(LandmarksDetectorTest, CreateBuildsThePlanPathFromNameAndDeviceClass) {
    struct Case {
        nurlo::DeviceClass deviceClass;
        const char* planName;  // null: no key
        int size;
        const char* file;
        int expectedSize;
    };
    const Case cases[] = {
        {nurlo::DeviceClass::CPU, "lnet_v1", 64, "lnet_v1_cpu.plan", 64},
        {nurlo::DeviceClass::CPU_AVX2, "lnet_v1", 64, "lnet_v1_cpu-avx2.plan", 64},
        {nurlo::DeviceClass::GPU_MOBILE, "lnet_v1", 64, "lnet_v1_gpu-mobile.plan", 64},
        {static_cast<nurlo::DeviceClass>(9), "lnet_v1", 64, "lnet_v1_unknown.plan", 64},
        {nurlo::DeviceClass::NPU_ASCEND, "slnet_v3", 112, "slnet_v2_npu-ascend.plan", 48},
        {nurlo::DeviceClass::NPU_ASCEND, "slnet_v4", 112, "slnet_v4_npu-ascend.plan", 112},
        {nurlo::DeviceClass::CPU, "slnet_v3", 112, "slnet_v3_cpu.plan", 112},
        {nurlo::DeviceClass::CPU, nullptr, 32, "_cpu.plan", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A directory for each case holds just the one expected file, so a wrongly built path
        // fails to load instead of finding the plan of another case.
        korvane_test::TempDir dir;
        writeNet(dir, c.file, landmarkNet(c.expectedSize, landmarkFractions(0, 0, 0, 0)));
        korvane_test::LogCapture log;
        auto lnet =
            make<tolm::Landmarks68>(dir.path(), lnetSettings(c.planName, c.size), c.deviceClass);
        ASSERT_TRUE(lnet);
        // The required shape has no batch dimension: channels, height and width only.
        EXPECT_EQ(lnet->requiredTensorShape(),
                  (nurlo::TensorShape{3, c.expectedSize, c.expectedSize}));
        EXPECT_TRUE(log.contains("[LandmarksDetector] Model was loaded " + dir.file(c.file)));
        // The logged size is the configured one, so the replaced plan logs 112 here while the
        // detector works with 48.
        EXPECT_TRUE(
            log.contains("Initializing LNet detector\n    Section = LNet::Settings\n"
                         "    size = " +
                         std::to_string(c.size) + "\n"));
    }
}

TEST_F(LandmarksDetectorTest, CreateFailsWhenThePlanCannotBeOpened) {
    korvane_test::LogCapture log;
    EXPECT_FALSE(make<tolm::Landmarks68>(dir_.path(), lnetSettings(nullptr, 32)));
    EXPECT_TRUE(log.contains("[LandmarksDetector] Failed to open network from " + dir_.path() +
                             "/_cpu.plan"));

    // The file exists but is no plan; it must fail with the same message as a missing one.
    dir_.write("broken_cpu.plan", "not a plan");
    EXPECT_FALSE(make<tolm::Landmarks68>(dir_.path(), lnetSettings("broken", 32)));
    EXPECT_TRUE(log.contains("Failed to open network from " + dir_.path() + "/broken_cpu.plan"));
}

TEST_F(LandmarksDetectorTest, PlanNamesThatLeaveTheDataDirectoryAreRefused) {
    // A real plan one level up and one in a sub-directory: names reaching them
    // must not load, however the path resolves.
    const std::string data = dir_.file("data");
    std::filesystem::create_directories(data + "/sub");
    const auto model = landmarkNet(32, landmarkFractions(0, 0, 0, 0));
    writeNet(dir_, "outside_cpu.plan", model);
    writeNet(dir_, "data/sub/inner_cpu.plan", model);
    // This plan lies directly in the data directory, so "a..b" is refused for the two dots in the
    // name and not for where it leads.
    writeNet(dir_, "data/a..b_cpu.plan", model);

    for (const char* name :
         {"../outside", "sub/inner", "/etc/passwd", "a..b", "..", "lnet v1", "lnet\\x", "lnet%s"}) {
        SCOPED_TRACE(name);
        korvane_test::LogCapture log;
        EXPECT_FALSE(make<tolm::Landmarks68>(data, lnetSettings(name, 32)));
        EXPECT_TRUE(log.contains("[LandmarksDetector] Failed to open network from"));
    }
    // Single dots, hyphens and underscores are allowed. The empty name has to pass too, since a
    // missing "planName" key leads to it.
    EXPECT_TRUE(tolm_internal::isPlainPlanName("lnet-v1.2_x"));
    EXPECT_TRUE(tolm_internal::isPlainPlanName(""));
}

// A point is the rectangle's origin plus its size times the fraction: point 0 is (100 + 40 * 0.5,
// 200 + 40 * 0.25) = (120, 210). Point 67 has the x fraction 1.17 and lands at 146.8, right of the
// rectangle's edge at 140, so points are not clamped to it.
TEST_F(LandmarksDetectorTest, DecodesFractionsOfTheCropRectangle) {
    // 0.5 first and 0.25 at value 69 (point 0's y); point i at (0.5 + 0.01 i,
    // 0.25 - 0.002 i).
    writeNet(dir_, "lnet_cpu.plan",
             landmarkNet(40, landmarkFractions(0.5f, 0.01f, 0.25f, -0.002f)));
    auto lnet = make<tolm::Landmarks68>(dir_.path(), lnetSettings("lnet", 40));
    ASSERT_TRUE(lnet);
    const tolm::BaseRect<float> rect(100, 200, 40, 40);

    auto sync = lnet->detectLandmarks(zeros(1, 3, 40, 40), rect);
    ASSERT_EQ(sync.getError(), TOLMError::Ok);
    EXPECT_EQ(sync.value.landmarks[0], tolm::Point2f(120.0f, 210.0f));
    // Steps of 0.01 and 0.002 have no exact float form, hence the comparison with a small
    // tolerance here and the exact one for point 0.
    EXPECT_FLOAT_EQ(sync.value.landmarks[67].x, 100.0f + 40.0f * (0.5f + 0.67f));
    EXPECT_FLOAT_EQ(sync.value.landmarks[67].y, 200.0f + 40.0f * (0.25f - 0.134f));

    auto pushed = lnet->detectLandmarksAsync(zeros(1, 3, 40, 40), rect).get();
    ASSERT_EQ(pushed.getError(), TOLMError::Ok);
    for (uint32_t i = 0; i < 68; ++i) EXPECT_EQ(pushed.value.landmarks[i], sync.value.landmarks[i]);
}

// An empty tensor is told apart from one of the wrong size, and that check comes first: zero items
// of the right height and width still give InvalidImage. Height and width are both compared with
// the configured 112. A batch of two is accepted even by the calls that return a single result.
TEST_F(LandmarksDetectorTest, ChecksTheInputTensor) {
    writeNet(dir_, "lnet_cpu.plan", landmarkNet(112, landmarkFractions(0.5f, 0, 0.5f, 0)));
    auto lnet = make<tolm::Landmarks68>(dir_.path(), lnetSettings("lnet", 112));
    ASSERT_TRUE(lnet);
    struct Case {
        const char* name;
        nurlo::Tensor input;
        TOLMError expected;
    };
    const Case cases[] = {
        {"default tensor", nurlo::Tensor(), TOLMError::InvalidImage},
        {"zero dimension", zeros(0, 3, 112, 112), TOLMError::InvalidImage},
        {"wrong height", zeros(1, 3, 96, 96), TOLMError::InvalidImageSize},
        {"width not height", zeros(1, 3, 112, 96), TOLMError::InvalidImageSize},
        {"batch of two", zeros(2, 3, 112, 112), TOLMError::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sync = lnet->detectLandmarks(c.input, {0, 0, 10, 10});
        EXPECT_EQ(sync.getError(), c.expected);
        auto pushed = lnet->detectLandmarksAsync(c.input, {0, 0, 10, 10}).get();
        EXPECT_EQ(pushed.getError(), c.expected);
        // After an error the result still holds landmarks, all left at their default value, so a
        // caller has to look at the error before using them.
        if (c.expected != TOLMError::Ok) {
            EXPECT_EQ(sync.value.landmarks[0], tolm::Point2f());
            EXPECT_EQ(pushed.value.landmarks[67], tolm::Point2f());
        }
    }
}

// 68 points need 136 outputs, and too few must give an error instead of a read past the end. More
// than needed is accepted, as the 5-point detector shows with 100 outputs for its 10 values.
TEST_F(LandmarksDetectorTest, ShortOrFailedOutputsGiveInternal) {
    // 100 values where 136 are needed.
    writeNet(dir_, "short_cpu.plan", landmarkNet(16, std::vector<float>(100, 0.5f)));
    auto lnet = make<tolm::Landmarks68>(dir_.path(), lnetSettings("short", 16));
    ASSERT_TRUE(lnet);
    {
        korvane_test::LogCapture log;
        EXPECT_EQ(lnet->detectLandmarks(zeros(1, 3, 16, 16), {0, 0, 1, 1}).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(log.contains("[LandmarksDetector] Inference failed!"));
    }
    EXPECT_EQ(lnet->detectLandmarksAsync(zeros(1, 3, 16, 16), {0, 0, 1, 1}).get().getError(),
              TOLMError::Internal);
    auto batched =
        lnet->detectLandmarksBatchedAsync(zeros(2, 3, 16, 16), {{0, 0, 1, 1}, {0, 0, 1, 1}}).get();
    EXPECT_EQ(batched.getError(), TOLMError::Internal);
    // When the outputs are too short, the list keeps one entry per rectangle; it is empty only
    // when the input itself was rejected, as in the batched test below.
    EXPECT_EQ(batched.value.size(), 2u);

    // The 5-point instance needs only 10 values: the same output serves it.
    writeNet(dir_, "short5_cpu.plan", landmarkNet(16, std::vector<float>(100, 0.5f)));
    auto lnet5 = make<tolm::Landmarks5>(dir_.path(), lnetSettings("short5", 16));
    ASSERT_TRUE(lnet5);
    auto five = lnet5->detectLandmarks(zeros(1, 3, 16, 16), {0, 0, 10, 20});
    ASSERT_EQ(five.getError(), TOLMError::Ok);
    // All outputs are 0.5, so each point is the middle of the 10 x 20 rectangle.
    EXPECT_EQ(five.value.landmarks[4], tolm::Point2f(5.0f, 10.0f));

    // A failed synchronous run, and a failed push that ends in the future.
    writeNet(dir_, "lnet_cpu.plan", landmarkNet(16, landmarkFractions(0, 0, 0, 0)));
    auto good = make<tolm::Landmarks68>(dir_.path(), lnetSettings("lnet", 16));
    ASSERT_TRUE(good);
    {
        korvane_test::LogCapture log;
        // The same kind of failure shows up in two ways: a failed synchronous run becomes the code
        // Internal, while a failed push leaves the call normally and throws RunError from get().
        nurlo::testing::failNextRun(nurlo::Status::Error);
        EXPECT_EQ(good->detectLandmarks(zeros(1, 3, 16, 16), {0, 0, 1, 1}).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(log.contains("[LandmarksDetector] Inference failed!"));
    }
    nurlo::testing::failNextPush(nurlo::Status::Error);
    auto failed = good->detectLandmarksAsync(zeros(1, 3, 16, 16), {0, 0, 1, 1});
    EXPECT_THROW((void)failed.get(), nurlo::runtime::RunError);
}

TEST_F(LandmarksDetectorTest, BatchedRunDecodesEachItemWithItsRectangle) {
    // Output r of item k is fraction r + 0.1 * mean(channel 0 of item k).
    writeNet(dir_, "lnet_cpu.plan",
             landmarkNet(8, landmarkFractions(0.25f, 0.0f, 0.5f, 0.0f), 0.1f));
    auto lnet = make<tolm::Landmarks68>(dir_.path(), lnetSettings("lnet", 8));
    ASSERT_TRUE(lnet);

    nurlo::Tensor input = zeros(2, 3, 8, 8);
    float* data = static_cast<float*>(input.bufMut(0));
    // Channel 0 of item 1 starts after the 3 * 8 * 8 = 192 values of item 0. Filling it with ones
    // makes its mean 1, so the gain adds 0.1 to all outputs of that item and none to item 0.
    for (int i = 0; i < 8 * 8; ++i) data[3 * 8 * 8 + i] = 1.0f;  // item 1, channel 0

    const std::vector<tolm::BaseRect<float>> rects = {{0, 0, 100, 100}, {10, 20, 200, 400}};
    auto result = lnet->detectLandmarksBatchedAsync(input, rects).get();
    ASSERT_EQ(result.getError(), TOLMError::Ok);
    ASSERT_EQ(result.value.size(), 2u);
    EXPECT_EQ(result.value[0].landmarks[0], tolm::Point2f(25.0f, 50.0f));
    // x = 10 + 200 * (0.25 + 0.1) = 80 and y = 20 + 400 * (0.5 + 0.1) = 260. Both the fractions
    // and the rectangle differ from item 0, so mixing up either would show.
    EXPECT_FLOAT_EQ(result.value[1].landmarks[0].x, 10.0f + 200.0f * 0.35f);
    EXPECT_FLOAT_EQ(result.value[1].landmarks[0].y, 20.0f + 400.0f * 0.6f);

    korvane_test::LogCapture log;
    // Three rectangles for a batch of two. The message names the batch size of the tensor, 2, and
    // not the number of rectangles.
    auto mismatch = lnet->detectLandmarksBatchedAsync(input, {rects[0], rects[1], rects[0]}).get();
    EXPECT_EQ(mismatch.getError(), TOLMError::BatchedQueryFailed);
    EXPECT_TRUE(mismatch.value.empty());
    EXPECT_TRUE(
        log.contains("[LandmarksDetector] detectLandmarksBatchedAsync - Invalid batch size: 2!"));

    // Two rectangles do not match an empty tensor either, yet the answer is InvalidImage:
    // emptiness is checked before the counts are compared.
    auto empty = lnet->detectLandmarksBatchedAsync(nurlo::Tensor(), rects).get();
    EXPECT_EQ(empty.getError(), TOLMError::InvalidImage);
    EXPECT_TRUE(empty.value.empty());
    EXPECT_TRUE(log.contains("[LandmarksDetector] detectLandmarksBatchedAsync - src is empty!"));
}

}  // namespace
