/*
 * Checks the head and shoulders liveness estimator, from the rectangles it cuts around a face to
 * the scores it returns. The region tests call the geometry directly; the fixture tests write two
 * contract plans, create an estimator with a settings provider and call the head and shoulders
 * methods on 640x480 pictures. The head network gets a one-channel edge map of a region that may
 * leave the image, the shoulders network gets colour from a region clipped to it. Plans and
 * settings must be in place before make(), because create reads both. Failures are expected as a
 * code with the value 0 and a line in the log.
 */
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersLivenessEstimator.h"

#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;
using Value = tolm::ISettingsProvider::Value;
namespace hs = tolm_internal::head_and_shoulders;

TEST(HeadAndShouldersRegions, GrownHeadAndClippedShoulders) {
    // The head grows by its koefficient on both sides: x = 200 - 100 = 100 and width = 100 + 2 *
    // 100 = 300. The shoulders start one row below the face, at 100 + 100 + 1 = 201, and are
    // clipped: 480 - 201 = 279 rows instead of 300. In the corner they span -75 to 175, so 175
    // columns remain. The head keeps its negative origin, since it is not clipped.
    const struct {
        const char* name;
        cv::Rect face;
        cv::Rect head, shoulders;
    } cases[] = {
        // 100x100 at (200, 100) in 640x480 with the default koefficients.
        {"inside", {200, 100, 100, 100}, {100, 0, 300, 300}, {125, 201, 250, 279}},
        // The head reaches past the top-left corner; the shoulders are
        // clipped at the left edge.
        {"top-left", {0, 0, 100, 100}, {-100, -100, 300, 300}, {0, 101, 175, 300}},
        // Nine rows are left below the face.
        {"bottom", {200, 371, 100, 100}, {100, 271, 300, 300}, {125, 472, 250, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hs::headRegion(c.face, 1.0f, 1.0f), c.head);
        EXPECT_EQ(hs::shouldersRegion(c.face, 0.75f, 3.0f, 640, 480), c.shoulders);
    }
    // Koefficients the regions cannot hold in int are refused, never wrapped.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e9 times a face side of 100 is 1e11, far beyond int. The head is not clipped to the image,
    // so nothing would bring such a size back into range, and both koefficients are tried in turn.
    for (float k : {1e9f, -1e9f, 1e30f, nan}) {
        SCOPED_TRACE(k);
        EXPECT_THROW(hs::headRegion({200, 100, 100, 100}, k, 1.0f), std::overflow_error);
        EXPECT_THROW(hs::headRegion({200, 100, 100, 100}, 1.0f, k), std::overflow_error);
    }
    // The shoulders are clipped to the image: a huge koefficient reaching
    // past both edges takes the whole width, one that leaves no column (or
    // cannot be computed) is refused.
    EXPECT_EQ(hs::shouldersRegion({200, 100, 100, 100}, 1e9f, 1e9f, 640, 480),
              cv::Rect(0, 201, 640, 279));
    for (float k : {-1e9f, 1e30f, nan}) {
        SCOPED_TRACE(k);
        EXPECT_THROW(hs::shouldersRegion({200, 100, 100, 100}, k, 3.0f, 640, 480),
                     std::overflow_error);
    }
    EXPECT_THROW(hs::shouldersRegion({200, 100, 100, 100}, 0.75f, nan, 640, 480),
                 std::overflow_error);
}

// A 640x480 R8G8B8 image whose pixel (x, y) is `value(x, y)` in every channel.
template <typename F>
tolm::Image picture(F value, tolm::Format format = tolm::Format::R8G8B8) {
    tolm::Image image(640, 480, format);
    auto* pixels = static_cast<uint8_t*>(image.getData());
    // Rows are taken as 640 * 3 bytes with no padding, so the helper suits formats of three bytes
    // per pixel, such as the R8G8B8 and B8G8R8 used here.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) std::memset(pixels + (y * 640 + x) * 3, value(x, y), 3);
    return image;
}

tolm::Image uniformPicture(uint8_t value) {
    return picture([=](int, int) { return value; });
}

tolm::Detection detectionAt(float x, float y, float w = 100.0f) {
    // The height is fixed at 100; a width of 0 serves as the invalid detection in the table of
    // refused inputs.
    return korvane_test::detection(x, y, w, 100.0f);
}

class HeadAndShouldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        // The settings file has no entries, so the estimator starts from its own defaults, and a
        // test changes just the values it names through setValue.
        auto provider = tolm::createSettingsProvider(
            dir_.write("k.conf", "<?xml version=\"1.0\"?>\n<settings/>\n").c_str());
        ASSERT_TRUE(provider.isOk());
        settings_ = provider.value;
    }
    // Needed because one test arms two failures at once; if a call returned before its run, the
    // rest would reach a later test.
    void TearDown() override { nurlo::testing::resetFaults(); }

    void writePlans(korvane_test::ContractVariant variant = korvane_test::ContractVariant::Full) {
        // Both plans get the same variant. Calling this again in a test replaces the files for
        // estimators created afterwards.
        korvane_test::writeContractPlan(dir_, tolm_plans::kHeadLivenessPlan, "cpu", variant);
        korvane_test::writeContractPlan(dir_, tolm_plans::kShouldersLivenessPlan, "cpu", variant);
    }

    tolm::IHeadAndShouldersLivenessEstimatorPtr make(
        const nurlo::runtime::LaunchOptions& options = {}) {
        // The provider is passed as a plain pointer and stays owned by the fixture. Koefficients
        // are read during create, so setValue has to come before this call.
        auto made = tolm_internal::HeadAndShouldersLivenessEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, options, settings_.get());
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    korvane_test::TempDir dir_;
    tolm::ISettingsProviderPtr settings_;
};

TEST_F(HeadAndShouldersTest, SettingsAreReadAfterBothPlansWithTheirLines) {
    // With the head plan alone, create must fail on the shoulders plan, name its path and return
    // no estimator. No setting line may appear, which shows that settings wait until both plans
    // are open.
    korvane_test::writeContractPlan(dir_, tolm_plans::kHeadLivenessPlan, "cpu");
    {
        korvane_test::LogCapture log;
        auto missing = tolm_internal::HeadAndShouldersLivenessEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, {}, settings_.get());
        EXPECT_EQ(missing.getError(), TOLMError::ModelNotLoaded);
        EXPECT_FALSE(missing.value);
        EXPECT_TRUE(log.contains("[HeadAndShouldersLivenessEstimator] failed to open plan " +
                                 dir_.file("hs_shoulders_liveness_estimation_nrlo_cpu.plan")));
        EXPECT_FALSE(log.contains("setting up"));
    }
    writePlans();
    // One value is changed and three are left alone, so the expected lines below show both an
    // override and the defaults 1, 1 and 0.75.
    settings_->setValue("HeadAndShouldersLivenessEstimator::Settings", "shouldersHeightKoeff",
                        Value(2.5f));
    korvane_test::LogCapture log;
    ASSERT_TRUE(make());
    const auto lines = log.take();
    std::vector<std::string> settings;
    // Keeps the last index of a plan line and the first index of a setting line. If no setting
    // were logged, firstSetting would stay at lines.size() and the order check would still pass;
    // the comparison of the whole list then fails instead.
    size_t lastPlan = 0, firstSetting = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& t = lines[i].text;
        if (t.find("model loaded: ") != std::string::npos) lastPlan = i;
        const size_t at = t.find("HeadAndShouldersLivenessEstimator: setting up ");
        if (at == std::string::npos) continue;
        firstSetting = std::min(firstSetting, i);
        // Cut from the match onwards, so whatever the log puts before the message does not enter
        // the comparison.
        settings.push_back(t.substr(at));
    }
    EXPECT_LT(lastPlan, firstSetting);
    const std::vector<std::string> expected = {
        "HeadAndShouldersLivenessEstimator: setting up headWidthKoeff: 1.000000 \n",
        "HeadAndShouldersLivenessEstimator: setting up headHeightKoeff: 1.000000 \n",
        "HeadAndShouldersLivenessEstimator: setting up shouldersWidthKoeff: 0.750000 \n",
        "HeadAndShouldersLivenessEstimator: setting up shouldersHeightKoeff: 2.500000 \n"};
    EXPECT_EQ(settings, expected);
}

TEST_F(HeadAndShouldersTest, HeadInputIsAnEdgeMapWithZerosOutsideTheImage) {
    writePlans();
    auto estimator = make();
    // The 300x300 head region becomes 112x112 values. At (200, 100) it covers 100 to 400 across
    // and 0 to 300 down, all within the picture, so a uniform colour gives no edge. At (0, 0) it
    // starts at -100, and the step from the zero fill to 200 is an edge. The squares are 20 pixels
    // wide and alternate between 0 and 200.
    const struct {
        const char* name;
        tolm::Image image;
        tolm::Detection detection;
        bool edges;  // any 1 in the head input
    } cases[] = {
        // A uniform picture inside the image has no edge at all.
        {"inside, uniform", uniformPicture(200), detectionAt(200, 100), false},
        // At the corner the zero border meets the picture: edges along it.
        {"top-left, uniform", uniformPicture(200), detectionAt(0, 0), true},
        {"inside, squares", picture([](int x, int y) { return ((x / 20 + y / 20) % 2) * 200; }),
         detectionAt(200, 100), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nurlo::testing::ScopedRecording recording;
        auto head = estimator->estimateHeadLiveness(c.image, c.detection);
        ASSERT_EQ(head.getError(), TOLMError::Ok);
        const auto runs = recording.take();
        ASSERT_EQ(runs.size(), 1u);
        const nurlo::Tensor& input = *runs[0].input("data");
        ASSERT_TRUE(input.shape() == nurlo::TensorShape({1, 1, 112, 112}));
        const float* values = static_cast<const float*>(input.buf(0));
        bool any = false;
        for (int i = 0; i < 112 * 112; ++i) {
            // The network input is binary: a grey level or a value scaled to 255 would stop the
            // test here with its index.
            ASSERT_TRUE(values[i] == 0.0f || values[i] == 1.0f) << i << ": " << values[i];
            any = any || values[i] == 1.0f;
        }
        EXPECT_EQ(any, c.edges);
        // The picture begins 100 pixels into the region, at 100 * 112 / 300 = 37 in the input.
        // Checking the first 30 rows and columns leaves some room for the edge filter to spread.
        if (std::string(c.name) == "top-left, uniform") {
            // The image starts a third of the way in: rows and columns
            // before the border hold no edge.
            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 30; ++x) EXPECT_EQ(values[y * 112 + x], 0.0f);
        }
    }
}

TEST_F(HeadAndShouldersTest, ScoresAreTheSecondValueOfEachNetwork) {
    writePlans();
    nurlo::runtime::LaunchOptions stored;
    // Both values differ from the defaults 0 and true, so the recorded runs can show which of the
    // two networks received the stored options.
    stored.batchDivisionSize = 3;
    stored.concurrentLaunchOnCpu = false;
    auto estimator = make(stored);
    const tolm::Image image = uniformPicture(204);
    // One recording spans both calls, so the order of the calls fixes the order of the runs: 0 is
    // the head, 1 the shoulders.
    nurlo::testing::ScopedRecording recording;
    auto head = estimator->estimateHeadLiveness(image, detectionAt(200, 100));
    auto shoulders = estimator->estimateShouldersLiveness(image, detectionAt(200, 100));
    ASSERT_EQ(head.getError(), TOLMError::Ok);
    ASSERT_EQ(shoulders.getError(), TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].planPath, dir_.file("hs_head_liveness_estimation_nrlo_cpu.plan"));
    EXPECT_EQ(runs[1].planPath, dir_.file("hs_shoulders_liveness_estimation_nrlo_cpu.plan"));
    // The head runs with the stored options, the shoulders with the defaults.
    EXPECT_EQ(runs[0].launchOptions.batchDivisionSize, 3);
    EXPECT_FALSE(runs[0].launchOptions.concurrentLaunchOnCpu);
    EXPECT_EQ(runs[1].launchOptions.batchDivisionSize, 0);
    EXPECT_TRUE(runs[1].launchOptions.concurrentLaunchOnCpu);
    // No edge: mean 0; the shoulders see 204 / 255 = 0.8 in R, G and B.
    const nurlo::Tensor& colour = *runs[1].input("data");
    ASSERT_EQ(colour.shape()[1], 3);
    EXPECT_FLOAT_EQ(static_cast<const float*>(colour.buf(0))[0], 0.8f);
    // The uniform picture has no edges, so the head input is all zeros and its mean is exactly 0.
    // That allows a tighter comparison than for the shoulders, where 0.8 is added up 112 * 112 =
    // 12544 times.
    EXPECT_FLOAT_EQ(head.value,
                    korvane_test::contractValue(tolm_plans::kHeadLivenessPlan, 0, 1, 0.0f));
    // The fixture's mean over 112 x 112 values is summed in float.
    EXPECT_NEAR(shoulders.value,
                korvane_test::contractValue(tolm_plans::kShouldersLivenessPlan, 0, 1, 0.8f),
                1e-3f);
}

TEST_F(HeadAndShouldersTest, RefusedInputsGiveTheirCodeAndValueZero) {
    writePlans();
    auto estimator = make();
    const tolm::Image image = uniformPicture(120);
    const tolm::Image bgr = picture([](int, int) { return 120; }, tolm::Format::B8G8R8);
    // The rows refer to image and bgr without copying them, so both must outlive the table. For a
    // face at y = 370 the shoulders start at 471 and have 480 - 471 = 9 rows, which is refused; at
    // 369 they have 10 and pass. The head is accepted in both rows, since its region may leave the
    // image.
    const struct {
        const char* name;
        const tolm::Image& image;
        tolm::Detection detection;
        TOLMError head, shoulders;
        const char* line;
    } cases[] = {
        {"BGR", bgr, detectionAt(200, 100), TOLMError::InvalidImageFormat,
         TOLMError::InvalidImageFormat, "format is invalid: 3."},
        {"no detection", image, detectionAt(200, 100, 0.0f), TOLMError::InvalidDetection,
         TOLMError::InvalidDetection, "Invalid detection! Image index: 0"},
        {"nine rows below", image, detectionAt(200, 370), TOLMError::Ok, TOLMError::InvalidRect,
         "[HeadAndShouldersLivenessEstimator] Shoulders: small height."},
        {"ten rows below", image, detectionAt(200, 369), TOLMError::Ok, TOLMError::Ok, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture covers both calls, so the expected line may come from either of them; a null
        // line means that nothing is checked.
        korvane_test::LogCapture log;
        auto head = estimator->estimateHeadLiveness(c.image, c.detection);
        auto shoulders = estimator->estimateShouldersLiveness(c.image, c.detection);
        EXPECT_EQ(head.getError(), c.head);
        EXPECT_EQ(shoulders.getError(), c.shoulders);
        // The value is tested after a refusal only; for an accepted input the score depends on the
        // plan.
        if (c.head != TOLMError::Ok) EXPECT_EQ(head.value, 0.0f);
        if (c.shoulders != TOLMError::Ok) EXPECT_EQ(shoulders.value, 0.0f);
        if (c.line) EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(HeadAndShouldersTest, HugeKoefficientsEndAsInternal) {
    writePlans();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The same koefficient goes into all four settings, so the head fails in every row. The
    // shoulders pass with 1e9 because clipping cuts them to the image, while -1e9 leaves no column
    // and NaN cannot be computed.
    const struct {
        float k;
        TOLMError shoulders;  // clipped to the image, 1e9 takes the whole width
    } cases[] = {{1e9f, TOLMError::Ok}, {-1e9f, TOLMError::Internal}, {nan, TOLMError::Internal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        for (const char* key : {"headWidthKoeff", "headHeightKoeff", "shouldersWidthKoeff",
                                "shouldersHeightKoeff"})
            settings_->setValue("HeadAndShouldersLivenessEstimator::Settings", key, Value(c.k));
        // Created inside the loop, after setValue, since an estimator made earlier would keep the
        // koefficients it had read.
        auto estimator = make();
        korvane_test::LogCapture log;
        auto head = estimator->estimateHeadLiveness(uniformPicture(90), detectionAt(200, 100));
        auto shoulders =
            estimator->estimateShouldersLiveness(uniformPicture(90), detectionAt(200, 100));
        EXPECT_EQ(head.getError(), TOLMError::Internal);
        EXPECT_EQ(head.value, 0.0f);
        EXPECT_EQ(shoulders.getError(), c.shoulders);
        if (c.shoulders != TOLMError::Ok) EXPECT_EQ(shoulders.value, 0.0f);
        // One line per call that threw: with 1e9 the head alone, otherwise head and shoulders. The
        // exception must not reach the caller, who sees just the code Internal.
        EXPECT_EQ(log.count("Exception caught! "), c.shoulders == TOLMError::Ok ? 1u : 2u);
        EXPECT_TRUE(log.contains("HeadAndShouldersLivenessEstimator.cpp"));
    }
    // Negative koefficients give regions of negative size: OpenCV refuses
    // them and the call ends the same way.
    settings_->setValue("HeadAndShouldersLivenessEstimator::Settings", "headWidthKoeff",
                        Value(-2.0f));
    auto estimator = make();
    EXPECT_EQ(estimator->estimateHeadLiveness(uniformPicture(90), detectionAt(200, 100)).getError(),
              TOLMError::Internal);
}

TEST_F(HeadAndShouldersTest, RuntimeAndOutputFailuresAreInternalWithTheirLines) {
    writePlans();
    auto estimator = make();
    const tolm::Image image = uniformPicture(120);
    const tolm::Detection detection = detectionAt(200, 100);
    {
        korvane_test::LogCapture log;
        // Arms two failures, one for each call below, as either method starts a single run. The
        // words Head and Shoulders in the log tell which network failed.
        nurlo::testing::failNextRun(nurlo::Status::OutOfMemory, 2);
        EXPECT_EQ(estimator->estimateHeadLiveness(image, detection).getError(),
                  TOLMError::Internal);
        EXPECT_EQ(estimator->estimateShouldersLiveness(image, detection).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(log.contains(
            "[HeadAndShouldersLivenessEstimator] Head - nurlo Runtime: Out of Memory"));
        EXPECT_TRUE(log.contains(
            "[HeadAndShouldersLivenessEstimator] Shoulders - nurlo Runtime: Out of Memory"));
    }
    // Outputs of one value each: the second is never read.
    writePlans(korvane_test::ContractVariant::FewValues);
    // A new estimator is needed because plans are opened in create; the one made above was built
    // from the full plans.
    auto shortPlans = make();
    korvane_test::LogCapture log;
    auto head = shortPlans->estimateHeadLiveness(image, detection);
    auto shoulders = shortPlans->estimateShouldersLiveness(image, detection);
    EXPECT_EQ(head.getError(), TOLMError::Internal);
    EXPECT_EQ(shoulders.getError(), TOLMError::Internal);
    EXPECT_EQ(head.value, 0.0f);
    // The two messages are worded separately, with Nurlo for the head and nurlo for the shoulders,
    // so both spellings have to be kept when either line is edited.
    EXPECT_TRUE(log.contains("[HeadAndShouldersLivenessEstimator] Head - Nurlo error: output 0 "
                             "holds fewer than 2 values"));
    EXPECT_TRUE(log.contains("[HeadAndShouldersLivenessEstimator] Shoulders - nurlo error: "
                             "output 0 holds fewer than 2 values"));
}

}  // namespace
