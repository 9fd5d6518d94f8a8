/*
 * Calls the engine's factory methods with chosen settings and checks how far each gets: refused by
 * a setting, stopped by a missing provider or runtime, or passed on to a component that finds no
 * plan files. The fixture gives each test a bare engine and an empty provider that the test and
 * the engine share, so a value set through one is seen by the other. Because the engine has no
 * plans, many tests accept any code other than the refusal, and the captured log tells which step
 * was reached. Tests that inject runtime faults clear them before going on.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/IKorvane.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "SDK/Engine/KorvaneSDK.h"
#include "support/FakeCpu.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;
using Value = tolm::ISettingsProvider::Value;

// An engine with an empty settings provider that tests fill.
class FactoriesTest : public ::testing::Test {
protected:
    // The engine is made directly, without createKorvane, so no configuration or data directory is
    // loaded for it. A factory whose checks pass therefore usually ends at a missing plan.
    void SetUp() override {
        engine_ = tolm_internal::KorvaneSDKFull::create();
        auto provider = tolm::createSettingsProvider(
            dir_.write("k.conf", "<?xml version=\"1.0\"?>\n<settings/>\n").c_str());
        // Stops the test before an empty provider pointer could be handed to the engine.
        ASSERT_TRUE(provider.isOk());
        // The test and the engine refer to the same provider object, so later setValue calls take
        // effect without setting the provider again.
        settings_ = provider.value;
        engine_->setSettingsProvider(settings_.get());
    }

    // Declared first and so destroyed last, after the engine and the provider are released.
    TempDir dir_;
    tolm::IKorvanePtr engine_;
    tolm::ISettingsProviderPtr settings_;
};

using Factory = std::function<TOLMError(tolm::IKorvane&)>;

// Turns a pointer to a factory method into a function that returns just the error code, so
// factories with different result types fit in one table. It suits methods taking a single pointer
// argument, which is passed as null; those that also need a sensor or detector type are wrapped in
// their own lambdas. An object that was created is released before the code is returned.
template <typename F>
Factory call(F f) {
    return [f](tolm::IKorvane& e) { return (e.*f)(nullptr).getError(); };
}

struct RangeRow {
    const char* name;
    Factory factory;
    const char* section;
    const char* key;
    float outside;   // just out of range
    float boundary;  // the inclusive bound, passes
    // Must be logged exactly once for the outside value and not at all for the boundary value.
    const char* message;
};

TEST_F(FactoriesTest, RangeChecksWithTheirMessages) {
    // NaN makes both "less than 0" and "greater than 1" false, so a check written only with those
    // two comparisons would let it through. Its row demands a refusal and uses 0.5 as the value
    // that passes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The bounds are inclusive: for fishEyeThreshold 1.0001 and -0.0001 are refused while 1.0 and
    // 0.0 pass. The messages follow no common pattern, so each is written out in full and has to
    // change together with the factory's text.
    const RangeRow rows[] = {
        {"fisheye high", call(&tolm::IKorvane::createFishEyeEstimator),
         "FishEyeEstimator::Settings", "fishEyeThreshold", 1.0001f, 1.0f,
         "[EstimatorFactory] FishEyeEstimator::fishEyeThreshold should be between 0 and 1!"},
        {"fisheye low", call(&tolm::IKorvane::createFishEyeEstimator), "FishEyeEstimator::Settings",
         "fishEyeThreshold", -0.0001f, 0.0f,
         "[EstimatorFactory] FishEyeEstimator::fishEyeThreshold should be between 0 and 1!"},
        {"fisheye NaN", call(&tolm::IKorvane::createFishEyeEstimator), "FishEyeEstimator::Settings",
         "fishEyeThreshold", nan, 0.5f,
         "[EstimatorFactory] FishEyeEstimator::fishEyeThreshold should be between 0 and 1!"},
        {"natural light", call(&tolm::IKorvane::createNaturalLightEstimator),
         "NaturalLightEstimator::Settings", "naturalLightThreshold", 1.5f, 1.0f,
         "[EstimatorFactory] NaturalLightEstimator::naturalLightThreshold should be between 0 and "
         "1!"},
        {"credibility", call(&tolm::IKorvane::createCredibilityCheckEstimator),
         "CredibilityEstimator::Settings", "reliableThreshold", -1.0f, 0.0f,
         "[EstimatorFactory] Invalid score threshold for CredibilityCheckEstimator! Should be "
         "between 0 an 1!"},
        {"flying faces real", call(&tolm::IKorvane::createLivenessFlyingFacesEstimator),
         "LivenessFlyingFacesEstimator::Settings", "realThreshold", 1.01f, 1.0f,
         "[EstimatorFactory] LivenessFlyingFacesEstimator::realThreshold should be between 0 and "
         "1!"},
        {"flying faces aggregation", call(&tolm::IKorvane::createLivenessFlyingFacesEstimator),
         "LivenessFlyingFacesEstimator::Settings", "aggregationCoeff", 2.0f, 0.0f,
         "[EstimatorFactory] LivenessFlyingFacesEstimator::aggregationCoeff should be between 0 "
         "and 1!"},
        {"portrait hidden shoulders", call(&tolm::IKorvane::createPortraitStyleEstimator),
         "PortraitStyleEstimator::Settings", "hiddenShouldersThreshold", 1.2f, 1.0f,
         "[EstimatorFactory] PortraitStyleEstimator::hiddenShouldersThreshold should be between 0 "
         "and 1!"},
        {"background color", call(&tolm::IKorvane::createBackgroundEstimator),
         "BackgroundEstimator::Settings", "backgroundColorThreshold", -0.5f, 1.0f,
         "[EstimatorFactory] BackgroundEstimator::backgroundColorThreshold should be between 0 and "
         "1!"},
        {"depth zero", call(&tolm::IKorvane::createDepthEstimator), "DepthEstimator::Settings",
         "zeroDepthThreshold", 1.1f, 1.0f,
         "[EstimatorFactory] zero depth threshold should be between 0 and 1!"},
        {"depth confidence", call(&tolm::IKorvane::createDepthEstimator),
         "DepthEstimator::Settings", "confidenceThreshold", -0.1f, 0.0f,
         "[EstimatorFactory] confidence threshold should be between 0 and 1!"},
        {"one-shot real", call(&tolm::IKorvane::createLivenessOneShotRGBEstimator),
         "LivenessOneShotRGBEstimator::Settings", "realThreshold", 1.5f, 1.0f,
         "[EstimatorFactory] real threshold should be between 0 and 1!"},
        {"one-shot calibration", call(&tolm::IKorvane::createLivenessOneShotRGBEstimator),
         "LivenessOneShotRGBEstimator::Settings", "calibrationCoeff", 1.5f, 1.0f,
         "[EstimatorFactory] calibration value should be between 0 and 1!"},
        {"one-shot quality", call(&tolm::IKorvane::createLivenessOneShotRGBEstimator),
         "LivenessOneShotRGBEstimator::Settings", "qualityThreshold", -2.0f, 0.0f,
         "[EstimatorFactory] quality threshold should be between 0 and 1!"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes the previous row's keys, so a refusal can come only from the key under test; the
        // others are absent.
        settings_->clear();
        settings_->setValue(r.section, r.key, Value(r.outside));
        {
            // This capture ends with its block, so the refusal's message is not counted in the
            // second half.
            LogCapture capture;
            EXPECT_EQ(r.factory(*engine_), TOLMError::InvalidConfig);
            EXPECT_EQ(capture.count(r.message), 1u);
        }
        // Replaces the outside value under the same key.
        settings_->setValue(r.section, r.key, Value(r.boundary));
        LogCapture capture;
        // Compared with "not InvalidConfig" instead of Ok, because the component may still fail
        // for want of its plan after the range check has passed.
        EXPECT_NE(r.factory(*engine_), TOLMError::InvalidConfig);
        EXPECT_EQ(capture.count(r.message), 0u);
    }
}

TEST_F(FactoriesTest, DepthThresholdOrderChecks) {
    settings_->setValue("DepthEstimator::Settings", "maxDepthThreshold", Value(3000.0f));
    // Equal thresholds are allowed: 3000 against 3000 passes.
    settings_->setValue("DepthEstimator::Settings", "minDepthThreshold", Value(3000.0f));
    EXPECT_NE(engine_->createDepthEstimator(nullptr).getError(), TOLMError::InvalidConfig);
    // One more than the maximum, 3001 against 3000, is the smallest whole step that breaks the
    // order.
    settings_->setValue("DepthEstimator::Settings", "minDepthThreshold", Value(3001.0f));
    {
        LogCapture capture;
        EXPECT_EQ(engine_->createDepthEstimator(nullptr).getError(), TOLMError::InvalidConfig);
        EXPECT_TRUE(capture.contains(
            "[EstimatorFactory] min depth threshold can't be greater than max depth threshold!"));
    }
    // The minimum is still 3001, so the maximum of -1 breaks the order rule as well as the sign
    // rule. The message about negative values must appear even so.
    settings_->setValue("DepthEstimator::Settings", "maxDepthThreshold", Value(-1.0f));
    LogCapture capture;
    EXPECT_EQ(engine_->createDepthEstimator(nullptr).getError(), TOLMError::InvalidConfig);
    EXPECT_TRUE(
        capture.contains("[EstimatorFactory] max and min depth thresholds can't be nagetive!"));
}

TEST_F(FactoriesTest, WithoutProviderOnlyProviderFreeFactoriesGetThrough) {
    // Drops the engine's reference; the fixture's provider still exists, but the factories can no
    // longer reach it.
    engine_->setSettingsProvider(nullptr);
    struct Row {
        const char* name;
        Factory factory;
        // Says whether the factory must refuse with InvalidConfig. A factory that gains or loses
        // its need for settings has to change its row here.
        bool needsProvider;
        // Null where no provider is needed, and not read in that case. The wording and the tag
        // differ between factories, so each row carries its own.
        const char* message;
    } rows[] = {
        {"ppe", call(&tolm::IKorvane::createPPEEstimator), false, nullptr},
        {"face flow", call(&tolm::IKorvane::createFaceFlowEstimator), false, nullptr},
        {"head wear", call(&tolm::IKorvane::createHeadWearEstimator), false, nullptr},
        {"emotions", call(&tolm::IKorvane::createEmotionsEstimator), false, nullptr},
        {"gaze",
         [](tolm::IKorvane& e) {
             // Wrapped by hand because this factory takes a sensor type before the options
             // pointer.
             return e.createGazeEstimator(tolm::SensorType::Visible, nullptr).getError();
         },
         false, nullptr},
        {"rgbm", call(&tolm::IKorvane::createLivenessRGBMEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"fisheye", call(&tolm::IKorvane::createFishEyeEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"background", call(&tolm::IKorvane::createBackgroundEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"portrait style", call(&tolm::IKorvane::createPortraitStyleEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"black-white", call(&tolm::IKorvane::createBlackWhiteEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"overlap", call(&tolm::IKorvane::createOverlapEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        // It reads no settings, yet needs the provider.
        {"orientation", call(&tolm::IKorvane::createOrientationEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"quality", call(&tolm::IKorvane::createQualityEstimator), true,
         "[EstimatorFactory] settings provider was nullptr"},
        {"depth", call(&tolm::IKorvane::createDepthEstimator), true,
         "[EstimatorFactory] Failed to find settings provider!"},
        {"eyebrow", call(&tolm::IKorvane::createEyeBrowEstimator), true,
         "[EstimatorFactory] Failed to find settings provider!"},
        {"medical mask", call(&tolm::IKorvane::createMedicalMaskEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"human detector", call(&tolm::IKorvane::createHumanDetector), true,
         "[HumanDetectorFactory] failed to init ISettingsProvider"},
        {"human attributes", call(&tolm::IKorvane::createHumanAttributeEstimator), true,
         "[EstimatorFactory] Failed to find settings provider"},
        {"detector",
         [](tolm::IKorvane& e) {
             // Needs a detector type and a sensor type, so it cannot go through the helper either.
             return e
                 .createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                 tolm::SensorType::Visible, nullptr)
                 .getError();
         },
         true, "[DetectorFactory] failed to init ISettingsProvider"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture capture;
        const TOLMError code = r.factory(*engine_);
        if (r.needsProvider) {
            EXPECT_EQ(code, TOLMError::InvalidConfig);
            EXPECT_EQ(capture.count(r.message), 1u);
        } else {
            // Getting past the provider is all that is asked; a missing plan may still make the
            // factory fail.
            EXPECT_NE(code, TOLMError::InvalidConfig);
        }
    }
}

TEST_F(FactoriesTest, SwitchesAndGates) {
    // The switch accepts 0 and 1 only. Unlike the head pose switches, it does not treat another
    // non-zero number as true.
    settings_->setValue("LivenessOneShotRGBEstimator::Settings", "useMobileNet", Value(2));
    // The mobile switch is refused before any threshold is read.
    settings_->setValue("LivenessOneShotRGBEstimator::Settings", "realThreshold", Value(7.0f));
    {
        LogCapture capture;
        EXPECT_EQ(engine_->createLivenessOneShotRGBEstimator(nullptr).getError(),
                  TOLMError::InvalidConfig);
        EXPECT_TRUE(capture.contains("[EstimatorFactory] useMobileNet should be 0 or 1!"));
        // The threshold of 7 is out of range too, so a message about it would mean that the
        // thresholds were read before the switch.
        EXPECT_FALSE(capture.contains("real threshold"));
    }
    // With the mobile network the mobile keys are read; the backend key is ignored.
    settings_->setValue("LivenessOneShotRGBEstimator::Settings", "useMobileNet", Value(1));
    // The realThreshold of 7 is still set, yet the call is no longer refused, which shows that
    // this key is not checked on the mobile path.
    EXPECT_NE(engine_->createLivenessOneShotRGBEstimator(nullptr).getError(),
              TOLMError::InvalidConfig);

    {
        LogCapture capture;
        // The betaMode key has not been set at this point, and an absent key counts as off.
        EXPECT_EQ(engine_->createHeadAndShouldersLivenessEstimator(nullptr).getError(),
                  TOLMError::BetaModeOff);
        EXPECT_TRUE(capture.contains(
            "[EstimatorFactory] HeadAndShouldersLivenessEstimator available only in betaMode."));
    }
    // 3 opens the gate, so this key need not be exactly 1.
    settings_->setValue("system", "betaMode", Value(3));
    EXPECT_NE(engine_->createHeadAndShouldersLivenessEstimator(nullptr).getError(),
              TOLMError::BetaModeOff);

    const char* irMessage =
        "[EstimatorFactory] Failed to create IREstimator, LivenessIREstimator::Settings, \"name\" "
        "is incorrect. Use \"universal\" or \"ambarella\"";
    // Names must match exactly. These cover an empty name, a different case, a trailing space and
    // a valid name with an extra character.
    for (const char* name : {"", "Universal", "universal ", "ambarella2"}) {
        SCOPED_TRACE(name);
        settings_->setValue("LivenessIREstimator::Settings", "name", Value(name));
        LogCapture capture;
        EXPECT_EQ(engine_->createIREstimator(nullptr).getError(), TOLMError::InvalidConfig);
        EXPECT_TRUE(capture.contains(irMessage));
    }
    for (const char* name : {"universal", "ambarella"}) {
        settings_->setValue("LivenessIREstimator::Settings", "name", Value(name));
        // Neither valid name is refused; what happens after that depends on the plan files.
        EXPECT_NE(engine_->createIREstimator(nullptr).getError(), TOLMError::InvalidConfig);
    }
}

// The head pose switches are integers read as booleans: a mode whose value is
// not 0 is made (and here, with no model file or plan, fails to load); both
// 0 make an estimator with neither mode.
TEST_F(FactoriesTest, HeadPoseSwitchesTurnTheModesOn) {
    // The values 2 and -1 show that any non-zero integer, negative ones included, switches its
    // mode on. The expected line tells which mode tried to load its data.
    const struct {
        int byLandmarks, byImage;
        TOLMError code;
        const char* line;  // null: none of the two
    } rows[] = {
        {0, 0, TOLMError::Ok, nullptr},
        {2, 0, TOLMError::ModelNotLoaded, "[HeadPoseEstimator] Failed to load pdm data from "},
        {0, -1, TOLMError::ModelNotLoaded, "[HeadPoseEstimator] failed to open plan "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.byLandmarks << " " << r.byImage);
        settings_->setValue("HeadPoseEstimator::Settings", "useEstimationByLandmarks",
                            Value(r.byLandmarks));
        settings_->setValue("HeadPoseEstimator::Settings", "useEstimationByImage",
                            Value(r.byImage));
        LogCapture capture;
        auto made = engine_->createHeadPoseEstimator(nullptr);
        EXPECT_EQ(made.getError(), r.code);
        EXPECT_TRUE(capture.contains("[EstimatorFactory] Creating angle estimator."));
        if (r.line) {
            EXPECT_TRUE(capture.contains(r.line));
            // These rows failed to create an estimator, so there is nothing to call below.
            continue;
        }
        ASSERT_TRUE(made.value);
        // With both switches at 0 neither mode may even try to load its data, so none of its
        // failure text may appear.
        EXPECT_FALSE(capture.contains("pdm data"));
        EXPECT_FALSE(capture.contains("plan"));
        tolm::HeadPoseEstimation out;
        // Creation succeeds without a mode, but the estimator cannot answer: a landmark request
        // returns Internal. An Ok from the factory is therefore no promise that estimates will
        // work.
        EXPECT_EQ(made.value->estimate(tolm::Landmarks68(), out).getError(), TOLMError::Internal);
    }
}

struct DetectorTypeRow {
    tolm::ObjectDetectorClassType type;
    tolm::SensorType sensor;
    const char* configured;  // "system"/"defaultDetectorType", or null
    TOLMError expected;      // InvalidConfig/InvalidInput; anything else: not refused here
    // Here -1 means that the line is not checked.
    int typeLine;            // the "Detector type is %d" value, or -1
    // Here -1 means more than for the field above: the message must be absent.
    int invalidTypeLine;     // the invalid-type message's value, or -1
};

TEST_F(FactoriesTest, DetectorTypeHandling) {
    using T = tolm::ObjectDetectorClassType;
    using S = tolm::SensorType;
    // In the first row the configured FaceDetV1 turns the default request into type 4, which is
    // reported as invalid and replaced by FaceDetV2. Without a configured name the type is 5. A
    // lower-case name fails to parse. In the last row type 6 is reported as replaced, and the call
    // is still refused, as FACE_DET_V2 is with the NIR sensor.
    const DetectorTypeRow rows[] = {
        {T::FACE_DET_DEFAULT, S::Visible, "FaceDetV1", TOLMError::Ok, 4, 4},
        {T::FACE_DET_DEFAULT, S::Visible, nullptr, TOLMError::Ok, 5, -1},
        {T::FACE_DET_DEFAULT, S::Visible, "facedetv2", TOLMError::InvalidConfig, -1, -1},
        {T::FACE_DET_V2, S::NIR, nullptr, TOLMError::InvalidInput, -1, -1},
        {T::FACE_DET_V3, S::NIR, nullptr, TOLMError::InvalidInput, -1, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.configured ? r.configured : "default") + " type " +
                     std::to_string(static_cast<int>(r.type)));
        // Keeps the default type of one row from deciding the next.
        settings_->clear();
        if (r.configured) settings_->setValue("system", "defaultDetectorType", Value(r.configured));
        LogCapture capture;
        const TOLMError code = engine_->createDetector(r.type, r.sensor, nullptr).getError();
        if (r.expected == TOLMError::Ok) {
            // Ok in the table stands for "not refused": the detector may still fail on its plan,
            // so only the two refusal codes are ruled out.
            EXPECT_NE(code, TOLMError::InvalidConfig);
            EXPECT_NE(code, TOLMError::InvalidInput);
        } else {
            EXPECT_EQ(code, r.expected);
        }
        // Logged even when the call is refused, and with the type that was requested, not the one
        // that replaced it.
        EXPECT_TRUE(capture.contains("[DetectorFactory] Creating detector. Type " +
                                     std::to_string(static_cast<int>(r.type))));
        if (r.typeLine >= 0)
            EXPECT_TRUE(capture.contains("Detector type is " + std::to_string(r.typeLine)));
        const std::string invalid = "[DetectorFactory] Invalid detector type: ";
        // When the table names a type, the message must also say that FaceDetV2 took its place.
        if (r.invalidTypeLine >= 0)
            EXPECT_TRUE(capture.contains(invalid + std::to_string(r.invalidTypeLine) +
                                         "! FaceDetV2 was set instead!"));
        else
            EXPECT_FALSE(capture.contains(invalid));
        // Of the rows here, just the one with the unparsable name expects this code, so the name
        // is written into the message.
        if (r.expected == TOLMError::InvalidConfig)
            EXPECT_TRUE(
                capture.contains("[DetectorFactory] failed to parse detectorType: facedetv2"));
    }
}

TEST_F(FactoriesTest, HumanDetectorReadsItsSettingsAfterItsPlans) {
    // The engine's data directory has no plans: the detector's first plan
    // fails before its out-of-range setting is looked at.
    settings_->setValue("HumanDetector::Settings", "ScoreThreshold", Value(2.0f));
    LogCapture capture;
    auto detector = engine_->createHumanDetector(nullptr);
    // The plan's failure wins over the bad setting. Reading the settings before the plans would
    // change which error a caller sees when both are wrong.
    EXPECT_EQ(detector.getError(), TOLMError::ModelNotLoaded);
    EXPECT_FALSE(detector.value);
    EXPECT_TRUE(capture.contains("[HumanDetectorFactory] Creating human detector."));
    EXPECT_TRUE(capture.contains("[HumanDetector] Failed to open plan from "));
    // Matches just the start of a range message, so that its exact limits need not be known here.
    EXPECT_FALSE(capture.contains("ScoreThreshold should be"));
}

TEST_F(FactoriesTest, MedicalMaskReadsItsPlanNameFromTheProvider) {
    // The engine's data directory has no plans: a known name gets as far as
    // its plan, any other stops at the name.
    const struct {
        const char* planName;
        TOLMError code;
        // For the known names this is a piece of the plan's path, which ties the setting to the
        // file that is tried. The unknown name expects the full refusal message instead.
        const char* line;
    } rows[] = {
        {"mask_clf_v1", TOLMError::ModelNotLoaded, "/mask_clf_v1_"},
        {"mask_clf_v3", TOLMError::ModelNotLoaded, "/mask_clf_v3_"},
        {"mask_clf_v4", TOLMError::InvalidConfig,
         "[MedicalMaskEstimator] Invalid plan name for MedicalMaskEstimator: mask_clf_v4"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.planName);
        // Overwrites the previous row's name; no other key is set.
        settings_->setValue("MedicalMaskEstimator::Settings", "planName", Value(r.planName));
        LogCapture capture;
        auto made = engine_->createMedicalMaskEstimator(nullptr);
        EXPECT_EQ(made.getError(), r.code);
        EXPECT_FALSE(made.value);
        // Logged before the name is examined, so it appears for the refused name too.
        EXPECT_TRUE(capture.contains("[EstimatorFactory] Creating medical mask estimator."));
        EXPECT_TRUE(capture.contains(r.line));
    }
}

TEST_F(FactoriesTest, AsyncContextNeedsThreads) {
    // Zero threads is refused with an error code and an empty value.
    EXPECT_EQ(engine_->createAsyncContext(0).getError(), TOLMError::Internal);
    EXPECT_FALSE(engine_->createAsyncContext(0).value);
    auto pool = engine_->createAsyncContext(2);
    EXPECT_EQ(pool.getError(), TOLMError::Ok);
    ASSERT_TRUE(pool.value);
    // The result holds the sole reference, so the context is released along with it unless a
    // caller copies the pointer.
    EXPECT_EQ(pool.value->getRefCount(), 1);
}

}  // namespace

namespace {

TEST_F(FactoriesTest, WarpersNeedTheRuntimeNotTheProvider) {
    // Takes the settings out of the picture, leaving the runtime as the condition under test.
    engine_->setSettingsProvider(nullptr);
    struct Row {
        const char* name;
        // Returns the code together with whether an object was made, since the two warper types
        // cannot share one result type.
        std::function<std::pair<TOLMError, bool>(tolm::IKorvane&)> create;
    };
    const Row rows[] = {
        {"face warper",
         [](tolm::IKorvane& e) {
             auto made = e.createWarper();
             return std::make_pair(made.getError(), static_cast<bool>(made.value));
         }},
        {"human warper",
         [](tolm::IKorvane& e) {
             auto made = e.createHumanWarper();
             return std::make_pair(made.getError(), static_cast<bool>(made.value));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.create(*engine_), std::make_pair(TOLMError::Ok, true));

        // Stops the runtime so that the next creation has to start it again. That start is where
        // the injected failure takes effect.
        nurlo::runtime::term();
        nurlo::testing::failNextInit(nurlo::Status::Error);
        EXPECT_EQ(r.create(*engine_), std::make_pair(TOLMError::Internal, false));
        // Clears the injected failure before the next row, whose first creation must succeed.
        nurlo::testing::resetFaults();
    }
}

TEST_F(FactoriesTest, LivenessFactoriesMakeTheirWarperFirst) {
    // A warper that cannot be made ends the one-shot factory with the
    // warper's code, and the FPR factory with Internal and its message.
    nurlo::runtime::term();
    // The 2 covers both factory calls below, each of which tries to start the runtime for its
    // warper.
    nurlo::testing::failNextInit(nurlo::Status::Error, 2);
    EXPECT_EQ(engine_->createLivenessOneShotRGBEstimator(nullptr).getError(), TOLMError::Internal);
    {
        LogCapture capture;
        EXPECT_EQ(engine_->createLivenessFPREstimator(nullptr).getError(), TOLMError::Internal);
        EXPECT_TRUE(capture.contains("[EstimatorFactory] failed to create warper inside!"));
    }
    // From here on the runtime can start again, so the same two calls get past their warpers.
    nurlo::testing::resetFaults();
    // With a warper the factories reach their component (whose plans this
    // engine's data directory lacks).
    EXPECT_EQ(engine_->createLivenessFPREstimator(nullptr).getError(), TOLMError::ModelNotLoaded);
    // No thresholds are set in the provider, so the factory's own defaults pass its range checks
    // and the missing plan is what stops it.
    EXPECT_EQ(engine_->createLivenessOneShotRGBEstimator(nullptr).getError(),
              TOLMError::ModelNotLoaded);
}

}  // namespace

namespace {

TEST_F(FactoriesTest, LaunchOptionsWithAnInvalidClassAreLoggedAndPassedOn) {
    tolm::LaunchOptions options;
    // 9 is forced into the enum by the cast to stand for a class the engine reports as invalid.
    options.deviceClass = static_cast<tolm::DeviceClass>(9);
    LogCapture capture;
    // The factory logs the bad class but does not stop there; the error comes later. The options
    // are a local object, passed by pointer.
    auto detector = engine_->createDetector(tolm::ObjectDetectorClassType::FACE_DET_V2,
                                            tolm::SensorType::Visible, &options);
    EXPECT_TRUE(capture.contains("Invalid device class 9!"));
    EXPECT_TRUE(detector.isError()) << "the component refuses the invalid class";
}

}  // namespace

namespace {

// The liveness factories hand what they read to their component, which looks
// for its plans in the engine's data directory (which has none here).
TEST_F(FactoriesTest, SynchronousLivenessFactoriesReachTheirComponents) {
    // Two of the factories would stop early without these settings: the infrared one needs a valid
    // name, and the head and shoulders one needs beta mode.
    settings_->setValue("LivenessIREstimator::Settings", "name", Value("ambarella"));
    settings_->setValue("system", "betaMode", Value(1));
    const struct {
        const char* name;
        Factory factory;
        const char* line;
    } rows[] = {
        {"depth", call(&tolm::IKorvane::createDepthEstimator),
         "[DepthEstimator] failed to open plan "},
        {"infrared", call(&tolm::IKorvane::createIREstimator),
         "[IREstimator] failed to open plan "},
        {"head and shoulders", call(&tolm::IKorvane::createHeadAndShouldersLivenessEstimator),
         "[HeadAndShouldersLivenessEstimator] failed to open plan "},
    };
    // Paired with the rows by index, so both lists must keep the same order and length. The
    // infrared entry contains "ambarella" because of the name set above.
    const char* plans[] = {"/depth_estimation_v2_1_", "/ir_liveness_ambarella_",
                           "/hs_head_liveness_estimation_nrlo_"};
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        LogCapture capture;
        EXPECT_EQ(rows[i].factory(*engine_), TOLMError::ModelNotLoaded);
        // Joins the row's message, the engine's directory and the start of the plan's file name
        // into one string. They must appear in the log without a gap, which proves that the
        // component looks in the engine's own directory. The rest of the file name is left
        // unchecked.
        EXPECT_TRUE(capture.contains(std::string(rows[i].line) + engine_->getDataDirectory() +
                                     plans[i]));
    }
}

}  // namespace
