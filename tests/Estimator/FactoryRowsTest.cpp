// The engine's estimator factories hand every setting they read to the
// component they create.
#include <gtest/gtest.h>
#include <tolm/IAttributeEstimator.h>
#include <tolm/IBackgroundEstimator.h>
#include <tolm/IBlackWhiteEstimator.h>
#include <tolm/ICredibilityCheckEstimator.h>
#include <tolm/IEyeEstimator.h>
#include <tolm/IFishEyeEstimator.h>
#include <tolm/IGlassesEstimator.h>
#include <tolm/IHeadAndShouldersLivenessEstimator.h>
#include <tolm/IKorvane.h>
#include <tolm/IKorvaneMobile.h>
#include <tolm/ILivenessDepthEstimator.h>
#include <tolm/ILivenessIREstimator.h>
#include <tolm/IMedicalMaskEstimator.h>
#include <tolm/IMouthEstimator.h>
#include <tolm/INaturalLightEstimator.h>
#include <tolm/IOverlapEstimator.h>
#include <tolm/IRedEyeEstimator.h>

#include <cstring>
#include <string>

#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/TempDir.h"

namespace {

using tolm::TOLMError;

// Writes one setting in the form the engine's settings file uses. std::to_string prints six
// decimals, so 0.005 becomes "0.005000", and a value much smaller than a millionth would be
// written as zero. The name goes in as it is, without XML escaping.
std::string floatParam(const char* name, float value) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Float1\" x=\"" +
           std::to_string(value) + "\" desc=\"\" />";
}

// An engine over fixture plans and a settings file with the given sections.
tolm::IKorvanePtr engineWith(const korvane_test::TempDir& dir, const std::string& sections) {
    // Settings and plans share one directory, which is the path given to the engine. The settings
    // file is written before the engine is created, so a test that needs other settings makes a
    // new engine in a new directory.
    dir.write("korvane.conf", "<?xml version=\"1.0\"?>\n<settings>" + sections + "</settings>\n");
    dir.write("runtime.conf", "<?xml version=\"1.0\"?>\n<settings/>\n");
    // Started first, the runtime keeps the tests' OpenCV thread count.
    EXPECT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    auto engine = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
    EXPECT_EQ(engine.getError(), TOLMError::Ok);
    return engine.value;
}

// With the same value in every pixel, a crop or a resize gives the same value again, so the
// expected scores do not depend on where the estimator cuts.
tolm::Image uniformWarp(uint8_t value) {
    tolm::Image warp(250, 250, tolm::Format::R8G8B8);
    std::memset(warp.getData(), value, static_cast<size_t>(warp.getDataSize()));
    return warp;
}

// A warp estimator with one threshold: its plan, settings and whether the
// engine's estimator finds the warp above the threshold.
struct ThresholdRow {
    const char* name;
    const tolm_plans::PlanContract* plan;
    const char* section;
    const char* key;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the engine
    // and the warp arrive as arguments. Because it returns a bool, the checks inside have to be
    // EXPECT and not ASSERT.
    bool (*above)(tolm::IKorvane& engine, const tolm::Image& warp);
};

// Estimators with a single threshold and a warp as input differ just in their plan, their setting
// and the field that carries the verdict, so one test can run them from this table. A new
// estimator of that kind needs a row here and no new test.
const ThresholdRow kThresholdRows[] = {
    {"natural light", &tolm_plans::kNaturalLightPlan, "NaturalLightEstimator::Settings",
     "naturalLightThreshold",
     [](tolm::IKorvane& engine, const tolm::Image& warp) {
         auto made = engine.createNaturalLightEstimator(nullptr);
         EXPECT_EQ(made.getError(), TOLMError::Ok);
         tolm::NaturalLightEstimation out;
         EXPECT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
         return out.status == 1;
     }},
    {"credibility", &tolm_plans::kCredibilityCheckPlan, "CredibilityEstimator::Settings",
     "reliableThreshold",
     [](tolm::IKorvane& engine, const tolm::Image& warp) {
         auto made = engine.createCredibilityCheckEstimator(nullptr);
         EXPECT_EQ(made.getError(), TOLMError::Ok);
         tolm::CredibilityCheckEstimation out;
         EXPECT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
         return out.status == tolm::CredibilityStatus::Reliable;
     }},
};

TEST(EstimatorFactoryRows, TheThresholdReachesTheEstimator) {
    // The fixture scores a uniform warp of 128 as 128 / 255, about 0.502.
    const tolm::Image warp = uniformWarp(128);
    // The two thresholds lie on either side of the score of 0.502, so the verdict has to change
    // between them. A threshold that did not arrive would leave both runs with the same answer,
    // and one of them would fail.
    for (const ThresholdRow& row : kThresholdRows) {
        for (float threshold : {0.4f, 0.6f}) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(threshold));
            korvane_test::TempDir dir;
            // Written under both CPU suffixes, so the test does not depend on which of the two the
            // engine opens on a given machine.
            for (const char* suffix : {"cpu", "cpu-avx2"})
                korvane_test::writeContractPlan(dir, *row.plan, suffix);
            auto engine = engineWith(dir, std::string("<section name=\"") + row.section + "\">" +
                                              floatParam(row.key, threshold) + "</section>");
            EXPECT_EQ(row.above(*engine, warp), threshold < 0.5f);
        }
    }
}

// Each row puts one threshold below its own score and leaves the other two at 0.99, above all
// three scores. The answer therefore names the threshold that was passed.
TEST(EstimatorFactoryRows, GlassesThresholdsReachTheEstimatorInOrder) {
    // The fixture scores a uniform warp of 204 as 0.8, 0.88 and 0.96.
    const tolm::Image warp = uniformWarp(204);
    const struct {
        float no, eye, sun;
        tolm::GlassesEstimation expected;
    } cases[] = {
        {0.7f, 0.99f, 0.99f, tolm::GlassesEstimation::NoGlasses},
        {0.99f, 0.85f, 0.99f, tolm::GlassesEstimation::EyeGlasses},
        {0.99f, 0.99f, 0.9f, tolm::GlassesEstimation::SunGlasses},
    };
    for (const auto& c : cases) {
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kGlassesPlan, suffix);
        auto engine = engineWith(dir, "<section name=\"GlassesEstimator::Settings\">" +
                                          floatParam("noGlassesThreshold", c.no) +
                                          floatParam("eyeGlassesThreshold", c.eye) +
                                          floatParam("sunGlassesThreshold", c.sun) + "</section>");
        auto made = engine->createGlassesEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        auto result = made.value->estimate(warp);
        ASSERT_EQ(result.getError(), TOLMError::Ok);
        EXPECT_EQ(result.value, c.expected);
    }
}

// Each row sets one threshold below its score and the others above theirs, so exactly one flag is
// expected. Checking all three flags also catches a threshold that landed in a neighbour's place.
TEST(EstimatorFactoryRows, MouthThresholdsReachTheEstimatorInOrder) {
    // The fixture scores a uniform warp of 102 as occlusion 0.4, smile
    // calibration 0.41 (a smile of about 0.447) and opening 0.42.
    const tolm::Image warp = uniformWarp(102);
    const struct {
        float occlusion, smile, open;
        bool isOccluded, isSmiling, isOpened;
    } cases[] = {
        {0.3f, 0.9f, 0.9f, true, false, false},
        {0.9f, 0.4f, 0.9f, false, true, false},
        {0.9f, 0.9f, 0.41f, false, false, true},
    };
    for (const auto& c : cases) {
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kMouthPlan, suffix);
        auto engine = engineWith(dir, "<section name=\"MouthEstimator::Settings\">" +
                                          floatParam("occlusionThreshold", c.occlusion) +
                                          floatParam("smileThreshold", c.smile) +
                                          floatParam("openThreshold", c.open) + "</section>");
        auto made = engine->createMouthEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::MouthEstimation out;
        ASSERT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
        EXPECT_EQ(out.isOccluded, c.isOccluded);
        EXPECT_EQ(out.isSmiling, c.isSmiling);
        EXPECT_EQ(out.isOpened, c.isOpened);
    }
}

TEST(EstimatorFactoryRows, FishEyeThresholdReachesTheEstimator) {
    // A uniform image of 128 around the face's square scores about 0.502.
    const tolm::Image image = uniformWarp(128);
    // The face lies well inside the image, leaving room around it for the area the estimator cuts.
    const tolm::Detection face = korvane_test::detection(100, 100, 50, 50, 250, 250);
    for (float threshold : {0.4f, 0.6f}) {
        SCOPED_TRACE(threshold);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kFishEyePlan, suffix);
        auto engine = engineWith(dir, "<section name=\"FishEyeEstimator::Settings\">" +
                                          floatParam("fishEyeThreshold", threshold) + "</section>");
        auto made = engine->createFishEyeEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::FishEyeEstimation out;
        ASSERT_EQ(made.value->estimate(image, face, out), TOLMError::Ok);
        // The status is a number and not a bool, hence the explicit 1 and 0: 0.502 is above 0.4
        // and below 0.6.
        EXPECT_EQ(out.status, threshold < 0.5f ? 1 : 0);
    }
}

// The scores are so close together that the order of the two thresholds decides the outcome. With
// 0.5 and 0.51 both scores pass; with the same numbers exchanged, 0.502 stays below 0.51 and the
// status is 0. Handing them over in the wrong order would turn both rows around.
TEST(EstimatorFactoryRows, BackgroundThresholdsReachTheEstimatorInOrder) {
    // A uniform image of 128 around the face scores about 0.502 and 0.512.
    const tolm::Image image = uniformWarp(128);
    const tolm::Detection face = korvane_test::detection(100, 100, 50, 50, 250, 250);
    const struct {
        float background, color;
        uint8_t status;
    } cases[] = {{0.5f, 0.51f, 1}, {0.51f, 0.5f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.background);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kBackgroundPlan, suffix);
        auto engine =
            engineWith(dir, "<section name=\"BackgroundEstimator::Settings\">" +
                                floatParam("backgroundThreshold", c.background) +
                                floatParam("backgroundColorThreshold", c.color) + "</section>");
        auto made = engine->createBackgroundEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::BackgroundEstimation out;
        ASSERT_EQ(made.value->estimate(image, face, out), TOLMError::Ok);
        EXPECT_EQ(out.status, c.status);
    }
}

// Here a setting selects the network itself. Both plan files are present in both rounds, so the
// choice rests on the name in the settings and not on which file can be opened.
TEST(EstimatorFactoryRows, MedicalMaskPlanNameAndThresholdsReachTheEstimator) {
    // The second generation's fixture scores a uniform warp of 128 about
    // 0.023 as mask, which passes a "maskThreshold" of 0.005; the first
    // generation reads no key of that section and finds an occluded face.
    const tolm::Image warp = uniformWarp(128);
    // This section is written in both rounds, including the one that selects the first generation,
    // to show that it has no effect there.
    const std::string v3 = "<section name=\"MedicalMaskEstimatorV3::Settings\">" +
                           floatParam("maskThreshold", 0.005f) + "</section>";
    for (const char* planName : {"mask_clf_v1", "mask_clf_v3"}) {
        SCOPED_TRACE(planName);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"}) {
            korvane_test::writeContractPlan(dir, tolm_plans::kMedicalMaskV1Plan, suffix);
            korvane_test::writeContractPlan(dir, tolm_plans::kMedicalMaskV3Plan, suffix);
        }
        auto engine = engineWith(dir, std::string("<section name=\"MedicalMaskEstimator::Settings\">"
                                                  "<param name=\"planName\" type=\"Value::String\" "
                                                  "text=\"") +
                                          planName + "\" desc=\"\" /></section>" + v3);
        auto made = engine->createMedicalMaskEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::MedicalMaskEstimation out;
        ASSERT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
        // Two signs are checked for the generation in use: the verdict, and the entry at index 5
        // of the normalised scores, which is zero after the first generation's run and nonzero
        // after the second's.
        const bool second = std::string(planName) == "mask_clf_v3";
        EXPECT_EQ(out.result == tolm::MedicalMask::Mask, second);
        EXPECT_EQ(out.normalizedScores[5] != 0.0f, second);

        // The mobile engine always asks for the second generation.
        auto mobile = tolm::createKorvaneMobile(dir.path().c_str(), nullptr, nullptr);
        ASSERT_EQ(mobile.getError(), TOLMError::Ok);
        auto forced = mobile.value->createMedicalMaskEstimator();
        ASSERT_EQ(forced.getError(), TOLMError::Ok);
        tolm::MedicalMaskEstimation viaMobile;
        ASSERT_EQ(forced.value->estimate(warp, viaMobile), TOLMError::Ok);
        // The round with "mask_clf_v1" is the telling one. Both engines read the same directory
        // and the same settings, yet the mobile one still finds a mask, so the plan name in the
        // file has no say there.
        EXPECT_EQ(viaMobile.result, tolm::MedicalMask::Mask);
        EXPECT_NE(viaMobile.normalizedScores[5], 0.0f);
    }
}

// The three colour channels start from the same 0.502 but are normalised with different constants,
// giving about 0.074, 0.205 and 0.427. Their mean is the 0.235 that the thresholds 0.2 and 0.3 lie
// around.
TEST(EstimatorFactoryRows, OverlapThresholdReachesTheEstimator) {
    // A uniform image of 128 normalised with the ImageNet mean and deviation
    // scores about 0.235.
    const tolm::Image image = uniformWarp(128);
    const tolm::Detection face = korvane_test::detection(100, 100, 50, 50, 250, 250);
    for (float threshold : {0.2f, 0.3f}) {
        SCOPED_TRACE(threshold);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kOverlapPlan, suffix);
        auto engine = engineWith(dir, "<section name=\"OverlapEstimator::Settings\">" +
                                          floatParam("overlapThreshold", threshold) + "</section>");
        auto made = engine->createOverlapEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::OverlapEstimation out;
        ASSERT_EQ(made.value->estimate(image, face, out), TOLMError::Ok);
        // Compared with the score itself, so another threshold can be added to the list without a
        // new expected value, as long as it is not right at 0.235.
        EXPECT_EQ(out.overlapped, threshold < 0.235f);
    }
}

// The three rows cover the three possible types: just infrared above its threshold gives 2, just
// colour gives 0, and neither gives 1. Exchanging the two thresholds would swap the first two
// rows.
TEST(EstimatorFactoryRows, BlackWhiteThresholdsReachTheEstimatorInOrder) {
    // A uniform warp of 128 scores about 0.502 for colour, 0.512 for
    // infrared.
    const tolm::Image warp = uniformWarp(128);
    const struct {
        float color, infrared;
        uint8_t type;
    } cases[] = {{0.6f, 0.4f, 2}, {0.4f, 0.6f, 0}, {0.6f, 0.6f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.color << " " << c.infrared);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kBlackWhitePlan, suffix);
        auto engine = engineWith(dir, "<section name=\"BlackWhiteEstimator::Settings\">" +
                                          floatParam("colorThreshold", c.color) +
                                          floatParam("irThreshold", c.infrared) + "</section>");
        auto made = engine->createBlackWhiteEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::ImageColorEstimation out;
        ASSERT_EQ(made.value->estimate(warp, out), TOLMError::Ok);
        EXPECT_EQ(out.colorType, c.type);
    }
}

// The two outputs show their thresholds differently. Gender turns into 1 or 0, while the adult
// threshold decides where the age comes from: the network's own value or the class with the
// largest score.
TEST(EstimatorFactoryRows, AttributeThresholdsReachTheEstimatorInOrder) {
    // A uniform warp of 128 normalises to a mean of about 0.235: gender score
    // 0.245, adult class 0.265 with class 3 the largest (age 6.0 when the
    // adult class is not above its threshold). A threshold written as an
    // integer is not read: the default 0.5 applies.
    const tolm::Image warp = uniformWarp(128);
    // An x of 0 makes the two outcomes distinct. Were it read as a threshold, the gender score of
    // 0.245 would be above it and give 1; with the default of 0.5 the result is 0.
    const std::string integer =
        "<param name=\"genderThreshold\" type=\"Value::Int1\" x=\"0\" desc=\"\" />";
    const struct {
        const char* name;
        std::string params;
        float gender;
        bool regressionAge;
    } cases[] = {
        {"both low", floatParam("genderThreshold", 0.2f) + floatParam("adultThreshold", 0.2f), 1.0f,
         true},
        {"gender low", floatParam("genderThreshold", 0.2f) + floatParam("adultThreshold", 0.3f),
         1.0f, false},
        {"adult low", floatParam("genderThreshold", 0.3f) + floatParam("adultThreshold", 0.2f),
         0.0f, true},
        {"integer gender threshold", integer + floatParam("adultThreshold", 0.2f), 0.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kAttributePlan, suffix);
        auto engine = engineWith(
            dir, "<section name=\"AttributeEstimator::Settings\">" + c.params + "</section>");
        auto made = engine->createAttributeEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::AttributeEstimationResult out;
        // The request value 3 brings back both gender and age, as the assertion after it requires.
        ASSERT_EQ(made.value->estimate(
                      warp, static_cast<tolm::IAttributeEstimator::EstimationRequest>(3), out),
                  TOLMError::Ok);
        // Both results are optional, so they have to be present before they are read through the
        // pointer syntax below.
        ASSERT_TRUE(out.gender && out.age);
        EXPECT_EQ(*out.gender, c.gender);
        // The two age sources are far apart, about 0.235 against 6.0, so the value tells which one
        // was used. The first is a computed mean and needs a tolerance; the second is compared
        // exactly.
        if (c.regressionAge) {
            EXPECT_NEAR(*out.age, 0.235f, 0.01f);
        } else {
            EXPECT_EQ(*out.age, 6.0f);
        }
    }
}

}  // namespace

namespace {

// Wraps parameters in a named section. The results can be joined with + to put several sections
// into one settings file.
std::string section(const char* name, const std::string& params) {
    return std::string("<section name=\"") + name + "\">" + params + "</section>";
}

// Text settings carry their value in the "text" attribute, unlike numbers, which use "x". Neither
// string is escaped, so quotes or angle brackets in them would break the file.
std::string stringParam(const char* name, const char* text) {
    return std::string("<param name=\"") + name + "\" type=\"Value::String\" text=\"" + text +
           "\" desc=\"\" />";
}

// Depth is stored as one 16-bit value per pixel, so the buffer is filled through a uint16_t
// pointer; memset could only repeat a single byte. The flat index assumes that rows follow each
// other without padding.
tolm::Image depthMap(uint16_t depth) {
    tolm::Image map(250, 250, tolm::Format::R16);
    auto* pixels = static_cast<uint16_t*>(map.getData());
    for (int i = 0; i < 250 * 250; ++i) pixels[i] = depth;
    return map;
}

// Four thresholds go through one call, so the rows change them in ways that give different
// outcomes. The first two show that confidence is compared strictly: 0.5 is above 0.49, but not
// above 0.5. The next two move one depth limit just past 500, which removes every pixel. In the
// fifth, 450 and 600 enclose the map, and exchanging them would remove it.
TEST(EstimatorFactoryRows, DepthThresholdsReachTheEstimatorInOrder) {
    // The fixture scores a constant map as 0.5; a map of 500 keeps every
    // pixel unless a depth limit removes it (then the hole test fails).
    const struct {
        float maxDepth, minDepth, zero, confidence;
        TOLMError code;
        bool real;
    } cases[] = {
        {3000.0f, 100.0f, 0.66f, 0.49f, TOLMError::Ok, true},
        {3000.0f, 100.0f, 0.66f, 0.5f, TOLMError::Ok, false},
        {499.0f, 100.0f, 0.66f, 0.0f, TOLMError::InvalidInput, false},
        {3000.0f, 501.0f, 0.66f, 0.0f, TOLMError::InvalidInput, false},
        {600.0f, 450.0f, 0.66f, 0.0f, TOLMError::Ok, true},
        {3000.0f, 100.0f, 1.0f, 0.0f, TOLMError::Ok, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxDepth << " " << c.minDepth << " " << c.zero << " "
                                        << c.confidence);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kDepthPlan, suffix);
        auto engine = engineWith(
            dir, section("DepthEstimator::Settings",
                         floatParam("maxDepthThreshold", c.maxDepth) +
                             floatParam("minDepthThreshold", c.minDepth) +
                             floatParam("zeroDepthThreshold", c.zero) +
                             floatParam("confidenceThreshold", c.confidence)));
        auto made = engine->createDepthEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::DepthEstimation out;
        // Some rows expect a failure, so the code is compared without stopping the test.
        EXPECT_EQ(made.value->estimate(depthMap(500), out).getError(), c.code);
        // Checked after failures too: a map that was refused must not be left marked as real.
        EXPECT_EQ(out.isReal, c.real);
    }
}

// A wrong mapping from name to plan or threshold fails in one of two ways: just the chosen plan is
// on disk, so another choice cannot be created, and just the chosen threshold is below the score
// of 0, so the other one would report the warp as not real.
TEST(EstimatorFactoryRows, InfraredNameChoosesThePlanAndItsThreshold) {
    // A uniform warp standardises to zeros, which the fixture scores 0.
    tolm::Image warp(250, 250, tolm::Format::R8);
    std::memset(warp.getData(), 90, static_cast<size_t>(warp.getDataSize()));
    for (const char* name : {"universal", "ambarella"}) {
        SCOPED_TRACE(name);
        // One flag picks the plan and both thresholds, which keeps the two rounds mirror images of
        // each other.
        const bool universal = std::string(name) == "universal";
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(
                dir, universal ? tolm_plans::kIRUniversalPlan : tolm_plans::kIRAmbarellaPlan,
                suffix);
        // Only the chosen variant's threshold is below the score.
        auto engine = engineWith(
            dir, section("LivenessIREstimator::Settings",
                         stringParam("name", name) +
                             floatParam("irUniversalThreshold", universal ? -0.1f : 0.5f) +
                             floatParam("irAmbarellaThreshold", universal ? 0.5f : -0.1f)));
        auto made = engine->createIREstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::IREstimation out;
        ASSERT_EQ(made.value->estimate(warp, out).getError(), TOLMError::Ok);
        EXPECT_EQ(out.score, 0.0f);
        // A score of 0 is above -0.1 and below 0.5, so this is true just when the matching
        // threshold was used.
        EXPECT_TRUE(out.isReal);
    }
}

// This estimator takes proportions and not score thresholds from the settings, so extreme
// proportions are used to make the cut itself fail. The two failures have different codes, which
// ties each one to its own setting.
TEST(EstimatorFactoryRows, HeadAndShouldersReadTheirKoefficientsFromTheEngine) {
    korvane_test::TempDir dir;
    for (const char* suffix : {"cpu", "cpu-avx2"}) {
        korvane_test::writeContractPlan(dir, tolm_plans::kHeadLivenessPlan, suffix);
        korvane_test::writeContractPlan(dir, tolm_plans::kShouldersLivenessPlan, suffix);
    }
    // Shoulders a twentieth of the face tall are too small; a head grown by a
    // billion faces cannot be cut.
    auto engine = engineWith(
        dir, section("HeadAndShouldersLivenessEstimator::Settings",
                     floatParam("headWidthKoeff", 1e9f) +
                         floatParam("shouldersHeightKoeff", 0.05f)) +
                 "<section name=\"system\"><param name=\"betaMode\" type=\"Value::Int1\" "
                 "x=\"1\" desc=\"\" /></section>");
    auto made = engine->createHeadAndShouldersLivenessEstimator(nullptr);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    std::memset(image.getData(), 90, static_cast<size_t>(image.getDataSize()));
    const tolm::Detection face = korvane_test::detection(200, 100, 100, 100);
    // The face is 100 tall, so a factor of 0.05 gives shoulders 5 pixels high, and the rectangle
    // is refused.
    EXPECT_EQ(made.value->estimateShouldersLiveness(image, face).getError(),
              TOLMError::InvalidRect);
    // A factor of 1e9 on a face 100 wide asks for about 1e11 pixels, far beyond the range of a
    // 32-bit int. The call must answer with a code here and not crash.
    EXPECT_EQ(made.value->estimateHeadLiveness(image, face).getError(), TOLMError::Internal);
}

TEST(EstimatorFactoryRows, AnyRedEyeThresholdReachesTheEstimator) {
    // Both eye crops of a uniform warp of 128 score about 0.502.
    const tolm::Image warp = uniformWarp(128);
    tolm::Landmarks5 face;
    // The two eye points are the ones this test supplies. With a uniform warp both crops look the
    // same, so the two eyes must get the same status.
    face.landmarks[0] = {100, 120};
    face.landmarks[1] = {150, 120};
    const struct {
        float threshold;
        // The last two rows use thresholds outside 0 to 1. The engine still creates the estimator:
        // 1.5 cannot be reached by a score of 0.502, and -1 is passed by it.
        bool status;
    } cases[] = {{0.4f, true}, {0.6f, false}, {1.5f, false}, {-1.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kRedEyePlan, suffix);
        auto engine = engineWith(dir, "<section name=\"RedEyeEstimator::Settings\">" +
                                          floatParam("redEyeThreshold", c.threshold) +
                                          "</section>");
        auto made = engine->createRedEyeEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        tolm::RedEyeEstimation out;
        ASSERT_EQ(made.value->estimate(warp, face, out).getError(), TOLMError::Ok);
        EXPECT_EQ(out.leftEye.status, c.status);
        EXPECT_EQ(out.rightEye.status, c.status);
    }
}

// The status plan is left off the disk on purpose, so the result of creation reveals whether it
// was asked for, and no image has to be run.
TEST(EstimatorFactoryRows, EyeStatusPlanSettingReachesTheEstimator) {
    // Without the status plan's file only "useStatusPlan" 0 creates.
    const struct {
        int useStatusPlan;
        TOLMError expected;
    } cases[] = {{0, TOLMError::Ok}, {1, TOLMError::ModelNotLoaded},
                 {-3, TOLMError::ModelNotLoaded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.useStatusPlan);
        korvane_test::TempDir dir;
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kEyesPlan, suffix);
        auto engine = engineWith(
            dir, "<section name=\"EyeEstimator::Settings\"><param name=\"useStatusPlan\" "
                 "type=\"Value::Int1\" x=\"" +
                     std::to_string(c.useStatusPlan) + "\" desc=\"\" /></section>");
        EXPECT_EQ(engine->createEyeEstimator(tolm::SensorType::Visible, nullptr).getError(),
                  c.expected);
        // Infrared never asks for the status plan.
        for (const char* suffix : {"cpu", "cpu-avx2"})
            korvane_test::writeContractPlan(dir, tolm_plans::kEyesIRPlan, suffix);
        // The infrared plan was written after the engine was created and is still found, so plan
        // files are opened when an estimator is created. It succeeds for all three settings,
        // including those that made the visible estimator fail.
        EXPECT_EQ(engine->createEyeEstimator(tolm::SensorType::NIR, nullptr).getError(),
                  TOLMError::Ok);
    }
}

}  // namespace
