/*
 * Tests the mask estimator's creation, its input crops, its decoding of scores and its argument
 * checks, using small plans written to a temporary directory. The fixture starts the runtime once
 * for its suite, then a test fills the settings, writes the plans and creates the estimator from
 * both. Crop tests record the tensor handed to the runtime and compare it with a crop made by
 * OpenCV. Decoding tests rebuild the fixture plan's score row and run the decision functions on it
 * directly. The checks on refused input fill the outputs with a marker value first, so a stray
 * write would show.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/MedicalMask/MedicalMaskEstimator.h"
#include "Estimator/MedicalMask/MedicalMaskImpl.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::MedicalMask;
using tolm::MedicalMaskEstimation;
using tolm::MedicalMaskEstimationExtended;
using tolm::MedicalMaskExtended;
using tolm::TOLMError;
using tolm_internal::MedicalMaskEstimator;
using Version = MedicalMaskEstimator::Version;
using Value = tolm::ISettingsProvider::Value;
namespace mm = tolm_internal::medical_mask;

// The general section holds planName, while the thresholds live in a section per version. The
// section and plan named v3 belong to Version::V2, so the two numberings must not be matched by
// digit.
constexpr const char* kSection = "MedicalMaskEstimator::Settings";
constexpr const char* kV1Section = "MedicalMaskEstimatorV1::Settings";
constexpr const char* kV3Section = "MedicalMaskEstimatorV3::Settings";

// An R8G8B8 image whose pixels differ with x, y and the channel, so that any
// other crop would show; `seed` makes images of one batch differ.
tolm::Image gradient(int width, int height, int seed = 0) {
    tolm::Image image(width, height, tolm::Format::R8G8B8);
    // Pixels are written as tightly packed rows, so the byte index is (y * width + x) * 3 + c. At
    // width 320, the pixel x = 10, y = 2, channel 1 is byte 1951, and with seed 0 it holds 70 + 26
    // + 50 = 146.
    auto* p = static_cast<uint8_t*>(image.getData());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p[(y * width + x) * 3 + c] =
                    static_cast<uint8_t>((x * 7 + y * 13 + c * 50 + seed * 31) % 256);
    return image;
}

// Sets all bytes of the image to one value, a fourth channel included. A crop of such an image is
// the same wherever it is taken and however it is resized, so tests that use it do not depend on
// the geometry.
tolm::Image uniform(int width, int height, uint8_t value,
                    tolm::Format format = tolm::Format::R8G8B8) {
    tolm::Image image(width, height, format);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// The largest difference between a recorded planar input of item `item` and
// `region` of `image` stretched to the input's size, each channel as
// (v - mean) / deviation.
float worstDifference(const nurlo::Tensor& input, int item, const tolm::Image& image,
                      const cv::Rect& region, const float (&mean)[3], float deviation) {
    // The input is laid out as items, channels, height, width, so indices 2 and 3 give the size to
    // stretch to.
    const int height = input.shape()[2];
    const int width = input.shape()[3];
    // The Mat wraps the image's memory without copying it. The constructor takes a non-const
    // pointer, hence the const_cast, and the pixels are only read afterwards.
    const cv::Mat view(image.getHeight(), image.getWidth(), CV_8UC3,
                       const_cast<void*>(image.getData()));
    cv::Mat stretched;
    // Taking view(region) makes OpenCV check that the region lies inside the image, so an expected
    // rectangle that sticks out raises an exception instead of comparing stray pixels.
    cv::resize(view(region), stretched, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    // The offset is added to a float pointer, so stride(0) is used as a count of floats from one
    // item to the next, not of bytes.
    const float* data =
        static_cast<const float*>(input.buf(0)) + static_cast<size_t>(item) * input.stride(0);
    float worst = 0.0f;
    // The tensor is planar while the OpenCV image is interleaved, hence the two kinds of indexing.
    // In a 64x64 input, channel 1, y = 2, x = 3 is element (64 + 2) * 64 + 3 = 4227 of its item.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float expected =
                    (static_cast<float>(stretched.at<cv::Vec3b>(y, x)[c]) - mean[c]) / deviation;
                worst = std::max(worst, std::abs(data[(c * height + y) * width + x] - expected));
            }
    return worst;
}

// The means are on the 0 to 255 pixel scale, because they are subtracted before the division by
// the deviation.
constexpr float kV1Mean[3] = {123.675f, 116.28f, 103.53f};
constexpr float kNoMean[3] = {0.0f, 0.0f, 0.0f};

// What the tests expect of one model generation: its plan, the fixed rectangle cut from a 250x250
// warp, and the normalisation of its input. Tests loop over both generations and take the expected
// numbers from here.
struct Generation {
    const char* planName;
    const tolm_plans::PlanContract* contract;
    cv::Rect warpRect;
    // A pointer to a whole array of three, so that *g.mean can bind to the array reference that
    // worstDifference takes.
    const float (*mean)[3];
    float deviation;
};

// Both rectangles fit a 250x250 warp: the first ends at x = 200, y = 220 and the second at 237 on
// both axes. The second generation has zero means and a deviation of 1, so its network receives
// plain pixel values.
const Generation kGenerations[] = {
    {"mask_clf_v1", &tolm_plans::kMedicalMaskV1Plan, {50, 30, 150, 190}, &kV1Mean, 255.0f},
    {"mask_clf_v3", &tolm_plans::kMedicalMaskV3Plan, {13, 13, 224, 224}, &kNoMean, 1.0f},
};

class MedicalMaskEstimatorTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite. The plain TEST on the factory
    // lies outside this suite and so does not rely on the runtime having been started here.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Fault hooks are state of the runtime, not of the fixture, so they are reset after each test
    // to keep one test from affecting the next.
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Writes the plans of both generations for one device suffix, so that a test on the choice of
    // plan can also catch the wrong one being loaded.
    void writePlans(const char* suffix = "cpu") {
        korvane_test::writeContractPlan(dir_, tolm_plans::kMedicalMaskV1Plan, suffix);
        korvane_test::writeContractPlan(dir_, tolm_plans::kMedicalMaskV3Plan, suffix);
    }

    // Uses the settings and plan directory as they are at the time of the call. Plans and settings
    // must therefore be in place beforehand, and a test may leave the plans out on purpose to see
    // the failure.
    tolm::ResultValue<TOLMError, tolm::IMedicalMaskEstimatorPtr> create(
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU) {
        return MedicalMaskEstimator::create(settings_.get(), dir_.path().c_str(), deviceClass, {});
    }

    // The estimator of `planName` over the "cpu" plans.
    tolm::Ref<MedicalMaskEstimator> make(const char* planName) {
        // Plans and plan name are written on each call, so a test may call this again with the
        // other generation; the later planName replaces the earlier one.
        writePlans();
        settings_->setValue(kSection, "planName", Value(planName));
        auto made = create();
        // GoogleTest's fatal ASSERT macros need a function that returns void, so a failure here is
        // only recorded and the function carries on.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return tolm::Ref<MedicalMaskEstimator>(
            static_cast<MedicalMaskEstimator*>(made.value.get()));
    }

    // GoogleTest builds a new fixture object for each test, so settings made in one test do not
    // carry over into another.
    korvane_test::TempDir dir_;
    tolm::Ref<tolm_internal::Config> settings_ = tolm_internal::Config::create();
};

// ---- Creation ------------------------------------------------------------------

TEST_F(MedicalMaskEstimatorTest, CreationByPlanNameAndDeviceClass) {
    // No plan is written for the mobile GPU, so its rows can succeed only by loading the "cpu"
    // file.
    for (const char* suffix : {"cpu", "npu-ascend"}) writePlans(suffix);
    // Thresholds away from every default, in both version sections.
    const char* v1Keys[] = {"maskThreshold", "noMaskThreshold", "maskNotInPlace",
                            "occludedFaceThreshold"};
    const mm::ExtendedThresholds v1{0.11f, 0.12f, 0.13f, 0.14f};
    // The key order must follow the order of the fields in ExtendedThresholds, since both are
    // walked with the same index. The values are floats because an integer in a float setting is
    // not converted.
    for (int i = 0; i < 4; ++i) settings_->setValue(kV1Section, v1Keys[i], Value(v1[i]));
    const char* v3Keys[] = {"maskExtendedThreshold",
                            "noMaskExtendedThreshold",
                            "maskNotInPlaceExtendedThreshold",
                            "occludedFaceExtendedThreshold",
                            "maskThreshold",
                            "noMaskThreshold",
                            "occludedFaceThreshold"};
    // The first four values go to the extended thresholds and the last three to the basic ones.
    // They all differ, so reading maskThreshold (0.25) where maskExtendedThreshold (0.21) belongs
    // would show.
    const float v3[] = {0.21f, 0.22f, 0.23f, 0.24f, 0.25f, 0.26f, 0.27f};
    for (int i = 0; i < 7; ++i) settings_->setValue(kV3Section, v3Keys[i], Value(v3[i]));

    using D = nurlo::DeviceClass;
    // Names must match exactly, including case and trailing spaces, but NPU_ASCEND takes the v1
    // plan whatever the name. "MASK_CLF_V3" is therefore refused on the CPU and accepted on the
    // NPU. In refused rows the version is a filler that is not compared.
    const struct {
        const char* planName;
        D deviceClass;
        TOLMError code;
        Version version;
        const char* plan;  // the file loaded
        // The class in the logged launch options, which is the one in use after any fallback: CPU
        // for the GPU_MOBILE rows.
        const char* dumpedClass;
    } rows[] = {
        {"mask_clf_v1", D::CPU, TOLMError::Ok, Version::V1, "mask_clf_v1_cpu", "CPU"},
        {"mask_clf_v1", D::NPU_ASCEND, TOLMError::Ok, Version::V1, "mask_clf_v1_npu-ascend",
         "NPU_ASCEND"},
        {"mask_clf_v1", D::GPU_MOBILE, TOLMError::Ok, Version::V1, "mask_clf_v1_cpu", "CPU"},
        {"mask_clf_v3", D::CPU, TOLMError::Ok, Version::V2, "mask_clf_v3_cpu", "CPU"},
        {"mask_clf_v3", D::NPU_ASCEND, TOLMError::Ok, Version::V1, "mask_clf_v1_npu-ascend",
         "NPU_ASCEND"},
        {"mask_clf_v3", D::GPU_MOBILE, TOLMError::Ok, Version::V2, "mask_clf_v3_cpu", "CPU"},
        {"MASK_CLF_V3", D::CPU, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
        {"MASK_CLF_V3", D::NPU_ASCEND, TOLMError::Ok, Version::V1, "mask_clf_v1_npu-ascend",
         "NPU_ASCEND"},
        {"MASK_CLF_V3", D::GPU_MOBILE, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
        {"mask_clf_v3 ", D::CPU, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
        {"mask_clf_v3 ", D::NPU_ASCEND, TOLMError::Ok, Version::V1, "mask_clf_v1_npu-ascend",
         "NPU_ASCEND"},
        {"mask_clf_v3 ", D::GPU_MOBILE, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
        {"mask_clf_v2", D::CPU, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
        {"mask_clf_v2", D::NPU_ASCEND, TOLMError::Ok, Version::V1, "mask_clf_v1_npu-ascend",
         "NPU_ASCEND"},
        {"mask_clf_v2", D::GPU_MOBILE, TOLMError::InvalidConfig, Version::V2, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        // The quotes make the trailing space of "mask_clf_v3 " visible in a failure message.
        SCOPED_TRACE(std::string("'") + r.planName + "' on class " +
                     std::to_string(static_cast<int>(r.deviceClass)));
        settings_->setValue(kSection, "planName", Value(r.planName));
        // A new capture for each row, made before create(), keeps messages of earlier rows out of
        // the checks below.
        LogCapture log;
        auto made = create(r.deviceClass);
        ASSERT_EQ(made.getError(), r.code);
        // The notice is expected only if the NPU really changes the plan. Asking for mask_clf_v1
        // there already gets v1, so the log must then stay silent; comparing two booleans checks
        // presence and absence alike.
        const bool substituted =
            r.deviceClass == D::NPU_ASCEND && std::string(r.planName) != "mask_clf_v1";
        EXPECT_EQ(log.contains("[MedicalMaskEstimator] Only v1 is supported for NPU_ASCEND. "
                               "Fallback to the v1 plan."),
                  substituted);
        if (r.code != TOLMError::Ok) {
            EXPECT_FALSE(made.value);
            EXPECT_TRUE(log.contains(
                std::string("[MedicalMaskEstimator] Invalid plan name for MedicalMaskEstimator: ") +
                r.planName));
            // The plan name is refused before the mobile-GPU fallback and any plan.
            EXPECT_FALSE(log.contains("GPU_MOBILE is not supported"));
            EXPECT_FALSE(log.contains("failed to open plan"));
            EXPECT_FALSE(log.contains("model loaded"));
            EXPECT_FALSE(log.contains("LaunchOptions are"));
            continue;
        }
        ASSERT_TRUE(made.value);
        const auto& estimator = static_cast<const MedicalMaskEstimator&>(*made.value);
        EXPECT_EQ(estimator.version(), r.version);
        EXPECT_TRUE(log.contains("[MedicalMaskEstimator] model loaded: " + dir_.path() + "/" +
                                 r.plan + ".plan"));
        EXPECT_EQ(log.contains("[MedicalMaskEstimator] GPU_MOBILE is not supported. CPU is used."),
                  r.deviceClass == D::GPU_MOBILE);
        // The newline after the class name makes the check match the whole value and not just the
        // start of a longer one.
        EXPECT_TRUE(log.contains(std::string("[MedicalMaskEstimator] LaunchOptions are :\n\t"
                                             "deviceClass=") +
                                 r.dumpedClass + "\n"));
        // Only the chosen version's section reaches the estimator.
        if (r.version == Version::V1) {
            // Version 1 keeps its four thresholds in the extended set and uses them for both kinds
            // of record, so its basic set stays zero.
            EXPECT_EQ(estimator.extendedThresholds(), v1);
            EXPECT_EQ(estimator.basicThresholds(), (mm::BasicThresholds{0, 0, 0}));
        } else {
            EXPECT_EQ(estimator.extendedThresholds(),
                      (mm::ExtendedThresholds{v3[0], v3[1], v3[2], v3[3]}));
            EXPECT_EQ(estimator.basicThresholds(), (mm::BasicThresholds{v3[4], v3[5], v3[6]}));
        }
    }
}

TEST_F(MedicalMaskEstimatorTest, MissingOrMistypedSettingsTakeTheirDefaults) {
    writePlans();
    {
        // Null settings are allowed: creation succeeds with Version::V2, which shows that
        // mask_clf_v3 is the default plan.
        auto made =
            MedicalMaskEstimator::create(nullptr, dir_.path().c_str(), nurlo::DeviceClass::CPU, {});
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        const auto& estimator = static_cast<const MedicalMaskEstimator&>(*made.value);
        EXPECT_EQ(estimator.version(), Version::V2);
        EXPECT_EQ(estimator.extendedThresholds(), mm::kV3ExtendedDefaults);
        EXPECT_EQ(estimator.basicThresholds(), mm::kV3BasicDefaults);
    }
    // An integer where a float or a text is read is not converted.
    settings_->setValue(kSection, "planName", Value(1));
    // The 1 sits in the section that the default plan reads. Had it been converted, the basic mask
    // threshold would be 1 and the comparison with the defaults would fail.
    settings_->setValue(kV3Section, "maskThreshold", Value(1));
    auto v2 = create();
    ASSERT_EQ(v2.getError(), TOLMError::Ok);
    EXPECT_EQ(static_cast<const MedicalMaskEstimator&>(*v2.value).basicThresholds(),
              mm::kV3BasicDefaults);
    // Replaces the integer planName with a text, so that the same check can be made on the version
    // 1 section.
    settings_->setValue(kSection, "planName", Value("mask_clf_v1"));
    settings_->setValue(kV1Section, "maskThreshold", Value(1));
    auto v1 = create();
    ASSERT_EQ(v1.getError(), TOLMError::Ok);
    EXPECT_EQ(static_cast<const MedicalMaskEstimator&>(*v1.value).extendedThresholds(),
              mm::kV1ExtendedDefaults);
}

TEST_F(MedicalMaskEstimatorTest, CreationFailures) {
    {
        // The device check comes before anything is read or opened.
        nurlo::runtime::LaunchOptions options;
        // Both the device id and the plan name are bad here. InvalidInput together with no message
        // about the name proves that the device check ran first.
        options.deviceId = 16;
        settings_->setValue(kSection, "planName", Value("other"));
        LogCapture log;
        auto made = MedicalMaskEstimator::create(settings_.get(), dir_.path().c_str(),
                                                 nurlo::DeviceClass::GPU, options);
        EXPECT_EQ(made.getError(), TOLMError::InvalidInput);
        EXPECT_FALSE(log.contains("Invalid plan name"));
    }
    // The name is now valid but writePlans has not been called, so creation gets as far as opening
    // the file and fails there with a null value.
    settings_->setValue(kSection, "planName", Value("mask_clf_v1"));
    LogCapture log;
    auto missing = create();
    EXPECT_EQ(missing.getError(), TOLMError::ModelNotLoaded);
    EXPECT_FALSE(missing.value);
    EXPECT_TRUE(log.contains("[MedicalMaskEstimator] failed to open plan " + dir_.path() +
                             "/mask_clf_v1_cpu.plan"));
}

TEST(MedicalMaskImplFactory, MakesTheComponentsOfItsVersion) {
    auto v1 = MedicalMaskEstimator::createImplFactory(Version::V1);
    auto v2 = MedicalMaskEstimator::createImplFactory(Version::V2);
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(v1->createPreProcessParamsHolder()->getTensorSize(), tolm::Vector2<int>(64, 64));
    EXPECT_EQ(v2->createPreProcessParamsHolder()->getTensorSize(), tolm::Vector2<int>(112, 112));
    // A dynamic_cast to the wrong type gives null, so this checks the concrete strategy class and
    // not merely that something was made.
    EXPECT_NE(dynamic_cast<tolm_internal::MedicalMaskV1PostProcessStrategy*>(
                  v1->createPostProcessStrategy().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<tolm_internal::MedicalMaskV2PostProcessStrategy*>(
                  v2->createPostProcessStrategy().get()),
              nullptr);
    LogCapture log;
    // A value outside the enum gives a null factory and a log line instead of falling back to one
    // of the versions.
    EXPECT_FALSE(MedicalMaskEstimator::createImplFactory(static_cast<Version>(3)));
    EXPECT_TRUE(log.contains("[MedicalMaskEstimator] Invalid estimator version: 3"));
}

// ---- Crops -----------------------------------------------------------------------

TEST_F(MedicalMaskEstimatorTest, WarpFormCropsTheVersionsRectangleInOnePush) {
    // Runs each generation on batches of one, three and five warps. The seeds differ within a
    // batch, so swapped items would show as pixel differences.
    for (const Generation& g : kGenerations) {
        auto estimator = make(g.planName);
        for (uint32_t count : {1u, 3u, 5u}) {
            SCOPED_TRACE(std::string(g.planName) + " x" + std::to_string(count));
            std::vector<tolm::Image> warps;
            for (uint32_t i = 0; i < count; ++i)
                warps.push_back(gradient(250, 250, static_cast<int>(i)));
            std::vector<MedicalMaskEstimationExtended> out(count);
            // Recording starts after make(), so runs made during creation are not counted, and
            // ends with the loop pass.
            nurlo::testing::ScopedRecording recording;
            ASSERT_EQ(estimator->estimate(warps, out).getError(), TOLMError::Ok);
            const auto runs = recording.take();
            // Must be fatal, because runs[0] is read next. A size of 1 for five images shows that
            // the batch goes through in one run, not image by image.
            ASSERT_EQ(runs.size(), 1u) << "one push per call";
            EXPECT_EQ(runs[0].kind, nurlo::testing::RunRecord::Kind::Push);
            const nurlo::Tensor* input = runs[0].input("data");
            ASSERT_NE(input, nullptr);
            ASSERT_EQ(input->shape()[0], static_cast<int>(count));
            ASSERT_EQ(input->shape()[2], g.contract->height);
            ASSERT_EQ(input->shape()[3], g.contract->width);
            // The tolerance is 0.002 of a pixel step, scaled like the input: 0.002 for the second
            // generation and 0.002 / 255, about 0.000008, for the first.
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_LT(worstDifference(*input, i, warps[i], g.warpRect, *g.mean, g.deviation),
                          2e-3f / g.deviation)
                    << "item " << i;
        }
    }
}

TEST_F(MedicalMaskEstimatorTest, DetectionFormClipsToTheRecordedSizeThenStretches) {
    const tolm::Image image = gradient(320, 240);
    const struct {
        const char* name;
        tolm::Detection detection;
        // The expected crop fits clipping in floating point first and truncating afterwards. For x
        // = 250.5 at recorded width 300 that leaves 49.5, so 49; truncating first would give 50,
        // and clipping to the real width 320 would give 69. Likewise x = -20.5 with width 100 ends
        // at 79.5, so 79.
        cv::Rect crop;
    } cases[] = {
        {"inside, truncated",
         korvane_test::detection(40.7f, 30.2f, 90.9f, 120.5f, 320, 240),
         {40, 30, 90, 120}},
        // Recorded 300x220 on a 320x240 image: cut at the recorded edges.
        {"past the recorded right and bottom edges",
         korvane_test::detection(250.5f, 180.7f, 100, 100, 300, 220),
         {250, 180, 49, 39}},
        {"negative origin",
         korvane_test::detection(-20.5f, -10, 100, 80, 320, 240),
         {0, 0, 79, 70}},
        {"wide", korvane_test::detection(10, 100, 300, 40, 320, 240), {10, 100, 300, 40}},
    };
    // The wide case, 300x40, also shows that the crop is stretched to the input without padding
    // and without keeping its proportions.
    for (const Generation& g : kGenerations) {
        auto estimator = make(g.planName);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(g.planName) + " " + c.name);
            MedicalMaskEstimation out;
            nurlo::testing::ScopedRecording recording;
            ASSERT_EQ(estimator->estimate(image, c.detection, out).getError(), TOLMError::Ok);
            const auto runs = recording.take();
            ASSERT_EQ(runs.size(), 1u);
            const nurlo::Tensor* input = runs[0].input("data");
            ASSERT_NE(input, nullptr);
            ASSERT_EQ(input->shape()[2], g.contract->height);
            ASSERT_EQ(input->shape()[3], g.contract->width);
            EXPECT_LT(worstDifference(*input, 0, image, c.crop, *g.mean, g.deviation),
                      2e-3f / g.deviation);
        }
    }
}

// ---- Decoding --------------------------------------------------------------------

// The fixture's score row for a uniform input of `value` in every channel.
mm::ScoreRow fixtureRow(const Generation& g, float value) {
    // Computes the average normalised input over the three channels, from which the fixture plan's
    // outputs follow. For 200 in the first generation the channels give about 0.299, 0.328 and
    // 0.378, so the mean is about 0.335; in the second it is simply 200.
    float mean = 0.0f;
    for (int c = 0; c < 3; ++c) mean += (value - (*g.mean)[c]) / g.deviation / 3.0f;
    // Zero-filled first, so entries beyond the plan's number of outputs stay 0.
    mm::ScoreRow row{};
    for (uint32_t j = 0; j < g.contract->outputs[0].valuesPerItem; ++j)
        row[j] = korvane_test::contractValue(*g.contract, 0, j, mean);
    return row;
}

TEST_F(MedicalMaskEstimatorTest, RecordsAreTheVersionsDecisionsOfTheRows) {
    // Each version's own section moves its decision; the other's is ignored.
    settings_->setValue(kV1Section, "occludedFaceThreshold", Value(0.9f));
    settings_->setValue(kV3Section, "maskThreshold", Value(0.01f));
    settings_->setValue(kV3Section, "maskExtendedThreshold", Value(0.01f));
    // Only the overridden entries differ from the defaults. The V1 section sets
    // occludedFaceThreshold to 0.9, yet the same key of the second generation stays at 0.65, so a
    // mix-up of the sections would change the expected records.
    const mm::ExtendedThresholds v1{0.31532f, 0.43823f, 0.14172f, 0.9f};
    const mm::ExtendedThresholds v3Extended{0.01f, 0.65f, 0.65f, 0.5f};
    const mm::BasicThresholds v3Basic{0.01f, 0.65f, 0.65f};

    // One bright and one dark warp give two different rows, so a record taken from the wrong item
    // can be noticed.
    const uint8_t values[] = {200, 60};
    std::vector<tolm::Image> warps;
    for (uint8_t v : values) warps.push_back(uniform(250, 250, v));
    for (const Generation& g : kGenerations) {
        SCOPED_TRACE(g.planName);
        const bool first = g.contract == &tolm_plans::kMedicalMaskV1Plan;
        auto estimator = make(g.planName);
        std::vector<MedicalMaskEstimation> basic(2);
        std::vector<MedicalMaskEstimationExtended> extended(2);
        ASSERT_EQ(estimator->estimate(warps, basic).getError(), TOLMError::Ok);
        ASSERT_EQ(estimator->estimate(warps, extended).getError(), TOLMError::Ok);
        for (size_t i = 0; i < warps.size(); ++i) {
            SCOPED_TRACE(i);
            const mm::ScoreRow row = fixtureRow(g, values[i]);
            // The first generation decides both records from the same four thresholds, while the
            // second has a separate set for each.
            const MedicalMaskEstimation b =
                first ? mm::decideV1Basic(row, v1) : mm::decideV2Basic(row, v3Basic);
            const MedicalMaskEstimationExtended e =
                first ? mm::decideV1Extended(row, v1) : mm::decideV2Extended(row, v3Extended);
            EXPECT_EQ(basic[i].result, b.result);
            EXPECT_EQ(basic[i].subType, b.subType);
            // Scores pass through the runtime in one case and are computed directly in the other,
            // so they are compared with a small tolerance. Results and subtypes must match
            // exactly.
            EXPECT_NEAR(basic[i].mask, b.mask, 1e-4f);
            EXPECT_NEAR(basic[i].noMask, b.noMask, 1e-4f);
            EXPECT_NEAR(basic[i].occludedFace, b.occludedFace, 1e-4f);
            for (int k = 0; k < 6; ++k)
                EXPECT_NEAR(basic[i].normalizedScores[k], b.normalizedScores[k], 1e-4f) << k;
            EXPECT_EQ(extended[i].result, e.result);
            EXPECT_NEAR(extended[i].mask, e.mask, 1e-4f);
            EXPECT_NEAR(extended[i].noMask, e.noMask, 1e-4f);
            EXPECT_NEAR(extended[i].maskNotInPlace, e.maskNotInPlace, 1e-4f);
            EXPECT_NEAR(extended[i].occludedFace, e.occludedFace, 1e-4f);
            // The first generation has no subtype or normalised scores to report, and these fields
            // must be exactly zero.
            if (first) {
                EXPECT_EQ(basic[i].subType, 0);
                for (float s : basic[i].normalizedScores) EXPECT_EQ(s, 0.0f);
            }
        }
        // The comparisons above run the same decision functions on both sides and would miss a
        // mistake inside them, so the results for the bright warp are also pinned to fixed values.
        if (first) {
            // 200 normalises to about 0.335 (r3 about 0.436): the occluded
            // face fails its raised threshold and mask not in place decides.
            EXPECT_EQ(extended[0].result, MedicalMaskExtended::MaskNotInPlace);
            // The same row counts as Mask in the basic record although the extended one says
            // MaskNotInPlace.
            EXPECT_EQ(basic[0].result, MedicalMask::Mask);
        } else {
            // The lowered mask thresholds of the second generation pass first.
            EXPECT_EQ(extended[0].result, MedicalMaskExtended::Mask);
            EXPECT_EQ(basic[0].result, MedicalMask::Mask);
        }
    }
}

TEST_F(MedicalMaskEstimatorTest, OutputsThatDoNotFitTheRowsAreInternal) {
    // The second generation refuses five and seven values per item. The first refuses three and
    // seven but accepts six, so its check is not for one exact count alone.
    const struct {
        const char* name;
        const tolm_plans::PlanContract* contract;
        uint32_t values;
        TOLMError code;
    } cases[] = {
        {"seven for the second generation", &tolm_plans::kMedicalMaskV3Plan, 7,
         TOLMError::Internal},
        {"five for the second generation", &tolm_plans::kMedicalMaskV3Plan, 5, TOLMError::Internal},
        {"seven for the first generation", &tolm_plans::kMedicalMaskV1Plan, 7, TOLMError::Internal},
        {"three for the first generation", &tolm_plans::kMedicalMaskV1Plan, 3, TOLMError::Internal},
        {"six for the first generation", &tolm_plans::kMedicalMaskV1Plan, 6, TOLMError::Ok},
    };
    const std::vector<tolm::Image> warps = {uniform(250, 250, 30), uniform(250, 250, 220),
                                            uniform(250, 250, 120)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate directory for each case keeps the altered plan from meeting one written
        // earlier under the same name.
        korvane_test::TempDir dir;
        tolm_plans::PlanContract contract = *c.contract;
        // Changes a copy, so the shared plan contract stays intact for the other tests.
        contract.outputs[0].valuesPerItem = c.values;
        korvane_test::writeContractPlan(dir, contract, "cpu");
        settings_->setValue(kSection, "planName", Value(c.contract->name));
        auto made = MedicalMaskEstimator::create(settings_.get(), dir.path().c_str(),
                                                 nurlo::DeviceClass::CPU, {});
        // Creation succeeds even with a wrong number of outputs; the mismatch only comes to light
        // when an estimate is run.
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        std::vector<MedicalMaskEstimation> out(3);
        for (auto& o : out) o.subType = 99;
        LogCapture log;
        EXPECT_EQ(made.value->estimate(warps, out).getError(), c.code);
        if (c.code == TOLMError::Ok) continue;
        EXPECT_TRUE(
            log.contains("[MedicalMaskEstimator] Inference result does not fit the score "
                         "rows"));
        for (const auto& o : out) EXPECT_EQ(o.subType, 99) << "nothing written";
    }
}

// ---- Validation ------------------------------------------------------------------

TEST_F(MedicalMaskEstimatorTest, OneImageGivesItsOwnCodeAndLeavesTheErrorSpan) {
    auto estimator = make("mask_clf_v3");
    const tolm::Image warp = uniform(250, 250, 90);
    const tolm::Image image = uniform(320, 240, 90);
    const tolm::Detection face = korvane_test::detection(40, 30, 100, 100, 320, 240);
    tolm::Detection noWidth = face;
    noWidth.rect.width = 0.0f;
    // The box lies inside its recorded 640x480 size, so clipping to that size keeps it, but it is
    // wholly outside the real 320x240 image. That gives InvalidRect and not InvalidDetection.
    const tolm::Detection outside = korvane_test::detection(400, 300, 50, 50, 640, 480);
    const struct {
        const char* name;
        tolm::Image image;
        const tolm::Detection* detection;  // null: the warp form
        TOLMError code;
    } cases[] = {
        {"good warp", warp, nullptr, TOLMError::Ok},
        {"251x250 warp", uniform(251, 250, 90), nullptr, TOLMError::InvalidImageSize},
        {"200x200 warp", uniform(200, 200, 90), nullptr, TOLMError::InvalidImageSize},
        {"BGRX warp", uniform(250, 250, 90, tolm::Format::B8G8R8X8), nullptr,
         TOLMError::InvalidImageFormat},
        {"empty image", tolm::Image(), nullptr, TOLMError::InvalidImage},
        {"good detection", image, &face, TOLMError::Ok},
        {"detection without width", image, &noWidth, TOLMError::InvalidDetection},
        {"detection outside the image", image, &outside, TOLMError::InvalidRect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tolm::Span<const tolm::Image> images(&c.image, 1);
        // Two result slots for one image, filled with Internal, a code that none of the cases
        // returns. With a single image the code comes back directly, and the slots must stay as
        // they were.
        std::vector<tolm::Result<TOLMError>> errors(2,
                                                    tolm::Result<TOLMError>(TOLMError::Internal));
        const TOLMError code =
            c.detection
                ? estimator
                      ->validate(images, tolm::Span<const tolm::Detection>(c.detection, 1), errors)
                      .getError()
                : estimator->validate(images, errors).getError();
        EXPECT_EQ(code, c.code);
        for (const auto& e : errors) EXPECT_EQ(e.getError(), TOLMError::Internal) << "not written";
        // The single forms answer the same code.
        MedicalMaskEstimation out;
        out.subType = 99;
        const TOLMError single = c.detection
                                     ? estimator->estimate(c.image, *c.detection, out).getError()
                                     : estimator->estimate(c.image, out).getError();
        EXPECT_EQ(single, c.code);
        // The marker is checked only on failure, since a successful estimate writes the record.
        if (c.code != TOLMError::Ok) {
            EXPECT_EQ(out.subType, 99);
        }
    }
}

TEST_F(MedicalMaskEstimatorTest, OneImageWithoutItsDetectionIsASpanError) {
    auto estimator = make("mask_clf_v3");
    const tolm::Image image = uniform(320, 240, 90);
    std::vector<tolm::Result<TOLMError>> errors(1, tolm::Result<TOLMError>(TOLMError::Internal));
    LogCapture log;
    // A detection span that is present but empty selects the detection form. The size mismatch is
    // reported for the call as a whole, so even the one result slot stays untouched.
    EXPECT_EQ(estimator->validate(tolm::Span<const tolm::Image>(&image, 1), {}, errors).getError(),
              TOLMError::InvalidSpanSize);
    EXPECT_TRUE(log.contains("[MedicalMaskEstimator] Input spans must be of the same size!"));
    EXPECT_EQ(errors[0].getError(), TOLMError::Internal);
}

TEST_F(MedicalMaskEstimatorTest, BatchesWithAFailingItemWriteNothing) {
    auto estimator = make("mask_clf_v1");
    // The good image comes first, so writing records before the whole batch has been checked would
    // overwrite its marker.
    const std::vector<tolm::Image> warps = {uniform(250, 250, 90), uniform(200, 200, 90)};
    std::vector<MedicalMaskEstimation> basic(2);
    std::vector<MedicalMaskEstimationExtended> extended(2);
    for (auto& b : basic) b.subType = 99;
    for (auto& e : extended) e.mask = 99.0f;
    // A batch answers with the general ValidationFailed. The exact reason, here InvalidImageSize,
    // is available per item through validate with an error span.
    EXPECT_EQ(estimator->estimate(warps, basic).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(estimator->estimate(warps, extended).getError(), TOLMError::ValidationFailed);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(basic[i].subType, 99) << i;
        EXPECT_EQ(extended[i].mask, 99.0f) << i;
    }
    // validate with an error span marks the failing item alone.
    std::vector<tolm::Result<TOLMError>> errors(2);
    EXPECT_EQ(estimator->validate(warps, errors).getError(), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidImageSize);
}

TEST_F(MedicalMaskEstimatorTest, SpanChecksOfTheDetectionForms) {
    auto estimator = make("mask_clf_v3");
    const std::vector<tolm::Image> images(2, uniform(320, 240, 90));
    const std::vector<tolm::Detection> detections(
        2, korvane_test::detection(40, 30, 100, 100, 320, 240));
    const struct {
        const char* name;
        // Lengths of the spans passed in, each a prefix of a two-element vector. The empty message
        // appears when there are no images, even if the other lengths differ too; one image
        // without a detection counts as a size mismatch instead.
        uint32_t images, detections, records;
        const char* message;
    } cases[] = {
        {"all empty", 0, 0, 0, "[MedicalMaskEstimator] one of the input spans was empty!"},
        {"no images", 0, 2, 2, "[MedicalMaskEstimator] one of the input spans was empty!"},
        {"short records", 2, 2, 1, "[MedicalMaskEstimator] Input spans must be of the same size!"},
        {"short detections", 2, 1, 2,
         "[MedicalMaskEstimator] Input spans must be of the same size!"},
        {"no detections", 1, 0, 1, "[MedicalMaskEstimator] Input spans must be of the same size!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two records exist even when a shorter span is passed, so the final check also covers the
        // one beyond its end.
        std::vector<MedicalMaskEstimationExtended> out(2);
        for (auto& o : out) o.mask = 99.0f;
        LogCapture log;
        EXPECT_EQ(estimator
                      ->estimate(tolm::Span<const tolm::Image>(images.data(), c.images),
                                 tolm::Span<const tolm::Detection>(detections.data(), c.detections),
                                 tolm::Span<MedicalMaskEstimationExtended>(out.data(), c.records))
                      .getError(),
                  TOLMError::InvalidSpanSize);
        EXPECT_TRUE(log.contains(c.message));
        for (const auto& o : out) EXPECT_EQ(o.mask, 99.0f);
    }
}

}  // namespace
