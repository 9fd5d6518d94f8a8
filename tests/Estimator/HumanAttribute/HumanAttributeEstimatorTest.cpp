/*
 * Checks how the fifteen outputs of the attribute network become an age, four class attributes and
 * a set of colour flags, and how the estimator around them behaves. The decode tests work on
 * hand-made outputs, so thresholds and ties can be hit exactly. The fixture tests write a plan
 * with predictable outputs to a temporary directory, create an estimator from it and from the
 * settings, and run uniform images through it. Result records are often filled beforehand with
 * impossible values, so that a part left alone can be told from one that was written.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Estimator/Frame/ContractPlans.h"
#include "Estimator/HumanAttribute/HumanAttributeEstimator.h"
#include "Settings/Config.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::HumanAttributeRequest;
using tolm::HumanAttributeResult;
using tolm::TOLMError;
using tolm_internal::HumanAttributeEstimator;
using tolm_internal::HumanAttributeTraits;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Casts raw bits, so the tests can also form requests that name no part, such as 0x40.
HumanAttributeRequest request(uint32_t bits) { return static_cast<HumanAttributeRequest>(bits); }

// Hand-made values of the 15 outputs of one item.
struct Outputs {
    // Output 0. With the adult score below at 0.99, above the threshold of 0.967, the default age
    // of 30 passes through unclamped.
    float age = 30.0f;
    // Outputs 1 to 4, with three class scores for each attribute.
    float classes[4][3] = {};
    // Outputs 5 to 13, one score each, in the order black, blue, green, grey, orange, purple, red,
    // white, yellow.
    float colours[9] = {};
    // Output 14, which decides the range the age is clamped to.
    float adult = 0.99f;

    // The output slots point at this object's own fields, so a test can change a field and decode
    // again without further setup.
    HumanAttributeResult decode(const HumanAttributeTraits::Settings& t = {}) const {
        tolm_internal::frame::ItemOutputs values;
        values.outputs[0] = &age;
        for (int k = 0; k < 4; ++k) values.outputs[1 + k] = classes[k];
        for (int k = 0; k < 9; ++k) values.outputs[5 + k] = &colours[k];
        values.outputs[14] = &adult;
        return HumanAttributeTraits::decode(t, values);
    }
};

// An adult score strictly above 0.967 clamps the age to 14 to 100; otherwise, NaN included, the
// range is 0 to 14. Age 35 with score 0.5 therefore gives 14, age 10 with 0.99 is raised to 14,
// and age 50 at exactly 0.967 is cut to 14.
TEST(HumanAttributeDecode, AgeIsClampedByTheAdultScore) {
    const struct {
        float age, adult, expected;
    } rows[] = {
        {35.0f, 0.98f, 35.0f}, {35.0f, 0.5f, 14.0f},   {-3.0f, 0.5f, 0.0f},
        {120.0f, 0.99f, 100.0f}, {10.0f, 0.99f, 14.0f}, {50.0f, 0.967f, 14.0f},  // equal: not adult
        {50.0f, kNaN, 14.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.age << " " << r.adult);
        Outputs o;
        o.age = r.age;
        o.adult = r.adult;
        const HumanAttributeResult result = o.decode();
        EXPECT_TRUE(result.age.present);
        EXPECT_EQ(result.age.value, r.expected);
    }
}

// A tie goes to the lowest index, so 0.5, 0.1, 0.5 gives class 0. The scores need not be
// probabilities: -1, 3, 2 gives class 1, and the values are passed on without normalising.
TEST(HumanAttributeDecode, ClassesTakeTheFirstHighestScore) {
    const struct {
        float scores[3];
        int32_t expected;
    } rows[] = {
        {{0.4f, 0.4f, 0.2f}, 0}, {{0.2f, 0.4f, 0.4f}, 1}, {{0.1f, 0.2f, 0.7f}, 2},
        {{0.5f, 0.1f, 0.5f}, 0}, {{-1.0f, 3.0f, 2.0f}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.scores[0] << " " << r.scores[1] << " " << r.scores[2]);
        Outputs o;
        // The same scores in each attribute, in turn.
        for (int k = 0; k < 4; ++k) std::copy(r.scores, r.scores + 3, o.classes[k]);
        const HumanAttributeResult result = o.decode();
        // All four attributes hold the same scores here; TheRequestPicksThePartsOfTheWholeRun
        // tells them apart by the output each one reads.
        for (const auto* part :
             {&result.attribute1, &result.attribute2, &result.attribute3, &result.attribute4}) {
            EXPECT_TRUE(part->present);
            EXPECT_EQ(part->value.classIndex, r.expected);
            EXPECT_EQ(part->value.scores[2], r.scores[2]) << "as the network gives them";
        }
    }
}

TEST(HumanAttributeDecode, ColoursAreStrictlyAboveTheirOwnThresholds) {
    HumanAttributeTraits::Settings t;
    // Listed in the order of outputs 5 to 13, so index k means the same colour in the thresholds,
    // the scores and the flags.
    const float thresholds[9] = {t.blackThreshold,  t.blueThreshold,   t.greenThreshold,
                                 t.greyThreshold,   t.orangeThreshold, t.purpleThreshold,
                                 t.redThreshold,    t.whiteThreshold,  t.yellowThreshold};
    const float defaults[9] = {0.885f, 0.18f, 0.12f, 0.38f, 0.04f, 0.08f, 0.16f, 0.285f, 0.1f};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(thresholds[k], defaults[k]) << k;
    EXPECT_EQ(t.adultThreshold, 0.967f);

    Outputs equal, above;
    for (int k = 0; k < 9; ++k) {
        equal.colours[k] = thresholds[k];
        // The next float above the threshold is the smallest score that may set the flag. Together
        // with the equal score it pins the comparison down as strictly greater.
        above.colours[k] = std::nextafter(thresholds[k], 1.0f);
    }
    const HumanAttributeResult atThreshold = equal.decode();
    const HumanAttributeResult overThreshold = above.decode();
    ASSERT_TRUE(atThreshold.colors.present);
    // The record has 14 colour slots but the network fills nine, so slots 9 to 13 stay at false
    // and 0.
    for (uint32_t k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        if (k < 9) {
            EXPECT_FALSE(atThreshold.colors.value.flags[k]);
            EXPECT_EQ(atThreshold.colors.value.scores[k], thresholds[k]);
            EXPECT_TRUE(overThreshold.colors.value.flags[k]);
        } else {
            EXPECT_FALSE(overThreshold.colors.value.flags[k]);
            EXPECT_EQ(overThreshold.colors.value.scores[k], 0.0f);
        }
    }
    // A threshold of its own settles the flag.
    t.whiteThreshold = 0.9f;
    // White is slot 7. Its score 0.5 lies between the default threshold 0.285 and the raised 0.9,
    // so the same outputs give opposite flags under the two settings.
    Outputs white;
    white.colours[7] = 0.5f;
    EXPECT_FALSE(white.decode(t).colors.value.flags[7]);
    EXPECT_TRUE(white.decode().colors.value.flags[7]);
}

// The bits do not follow the order of the parts: 0x20 selects attribute3, 0x08 attribute4 and 0x10
// the colours. Code that shifts a bit along to reach the next attribute would pick the wrong one.
TEST(HumanAttributeRequestBits, EachBitSelectsItsPart) {
    Outputs o;
    const HumanAttributeResult all = o.decode();
    const struct {
        uint32_t bits;
        bool age, a1, a2, a3, a4, colours;
    } rows[] = {
        {0x01, true, false, false, false, false, false},
        {0x02, false, true, false, false, false, false},
        {0x04, false, false, true, false, false, false},
        {0x20, false, false, false, true, false, false},
        {0x08, false, false, false, false, true, false},
        {0x10, false, false, false, false, false, true},
        {0xFFC1, true, false, false, false, false, false},  // other bits are ignored
        {0x3F, true, true, true, true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        const HumanAttributeResult picked = tolm_internal::requestedParts(all, request(r.bits));
        EXPECT_EQ(picked.age.present, r.age);
        EXPECT_EQ(picked.attribute1.present, r.a1);
        EXPECT_EQ(picked.attribute2.present, r.a2);
        EXPECT_EQ(picked.attribute3.present, r.a3);
        EXPECT_EQ(picked.attribute4.present, r.a4);
        EXPECT_EQ(picked.colors.present, r.colours);
    }
}

// An estimator over a fixture plan (ContractPlans.h: output k, value j of a
// uniform warp of value v is v / 255 (1 + 0.1 j) + 0.01 k).
class HumanAttributeEstimatorTest : public ::testing::Test {
protected:
    // The runtime is set up once for the suite, before a test opens a plan.
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Each test gets new settings, so a threshold changed in one does not reach the next.
    void SetUp() override { settings_ = tolm_internal::Config::create(); }

    // Writes the plan for the cpu whichever device class is asked for, which is what lets the
    // GPU_MOBILE test show the fallback. A failed creation is only recorded here, so callers check
    // the returned reference before using it.
    tolm::Ref<HumanAttributeEstimator> made(
        const tolm_plans::PlanContract& contract = tolm_plans::kHumanAttributesPlan,
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU) {
        korvane_test::writeContractPlan(dir_, contract, "cpu");
        auto created = HumanAttributeEstimator::create(settings_.get(), dir_.path().c_str(),
                                                       deviceClass, {});
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        // create hands back an interface pointer. The downcast gives the tests access to
        // settings(), and it holds because the object comes from this class's own create.
        return tolm::Ref<HumanAttributeEstimator>(
            static_cast<HumanAttributeEstimator*>(created.value.get()));
    }
    // The default size is the one the estimator accepts; other sizes serve the refusal tests. One
    // byte value fills all channels, which gives the uniform image that the expected values
    // assume.
    static tolm::Image warp(uint8_t value, int width = 128, int height = 256) {
        tolm::Image image(width, height, tolm::Format::R8G8B8);
        std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
        return image;
    }
    // Every part present with a value no estimate gives.
    static HumanAttributeResult preset() {
        // Decoded ages are at least 0 and class indexes run from 0 to 2, so an age of -7 or a
        // class of 9 still there after a call proves that the field was not written.
        HumanAttributeResult r;
        r.age = {-7.0f, true};
        for (auto* part : {&r.attribute1, &r.attribute2, &r.attribute3, &r.attribute4})
            *part = {{9, {-1.0f, -1.0f, -1.0f}}, true};
        r.colors.present = true;
        r.colors.value.scores[0] = -5.0f;
        return r;
    }

    // A member, so the directory with the plan outlives the estimators made in a test body.
    korvane_test::TempDir dir_;
    // Read while an estimator is created, so a test sets its values before calling made().
    tolm::ISettingsProviderPtr settings_;
};

TEST_F(HumanAttributeEstimatorTest, CreationReadsTheThresholdsAndFallsBackFromTheMobileGpu) {
    settings_->setValue("HumanAttributeEstimator::Settings", "adultThreshold",
                        tolm::ISettingsProvider::Value(0.5f));
    settings_->setValue("HumanAttributeEstimator::Settings", "yellowThreshold",
                        tolm::ISettingsProvider::Value(7));  // another type: the default
    // Capturing starts before creation, because the fallback message and the plan's name are
    // logged there.
    LogCapture capture;
    auto estimator = made(tolm_plans::kHumanAttributesPlan, nurlo::DeviceClass::GPU_MOBILE);
    ASSERT_TRUE(estimator);
    EXPECT_EQ(estimator->settings().adultThreshold, 0.5f);
    EXPECT_EQ(estimator->settings().yellowThreshold, 0.1f);
    EXPECT_EQ(estimator->settings().blackThreshold, 0.885f);
    EXPECT_EQ(capture.count("[HumanAttributeEstimator] GPU_MOBILE is not supported. CPU is used."),
              1u);
    // The name of the cpu plan in the log shows that the fallback also settles which file is
    // opened.
    EXPECT_TRUE(capture.contains("human_attributes_v1_cpu.plan"));
}

TEST_F(HumanAttributeEstimatorTest, TheRequestPicksThePartsOfTheWholeRun) {
    auto estimator = made();
    ASSERT_TRUE(estimator);
    const tolm::Image bright = warp(255);
    const tolm::IHumanAttributeEstimator& e = *estimator;

    // Age alone: the other five parts are marked absent, their values kept.
    HumanAttributeResult result = preset();
    ASSERT_EQ(e.estimate(bright, request(0x01), result).getError(), TOLMError::Ok);
    EXPECT_TRUE(result.age.present);
    // For the bright warp output 0 gives 1.0 + 0.00 and output 14, the adult score, 1.0 + 0.14. As
    // 1.14 is above 0.967 the lower bound of 14 applies.
    EXPECT_FLOAT_EQ(result.age.value, 14.0f) << "1.0 with adult score 1.14 clamps to 14";
    for (const auto* part :
         {&result.attribute1, &result.attribute2, &result.attribute3, &result.attribute4}) {
        EXPECT_FALSE(part->present);
        EXPECT_EQ(part->value.classIndex, 9);
    }
    EXPECT_FALSE(result.colors.present);
    EXPECT_EQ(result.colors.value.scores[0], -5.0f);

    // 0x20 reads output 3 into attribute3, 0x08 output 4 into attribute4.
    const struct {
        uint32_t bits;
        // A pointer to member lets one loop read whichever part the row's bit selects.
        tolm::HumanAttributePart<tolm::HumanAttributeClass> HumanAttributeResult::*part;
        uint32_t output;
    } rows[] = {
        {0x02, &HumanAttributeResult::attribute1, 1},
        {0x04, &HumanAttributeResult::attribute2, 2},
        {0x20, &HumanAttributeResult::attribute3, 3},
        {0x08, &HumanAttributeResult::attribute4, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        // Two different warps in one call show that each result is taken from its own item of the
        // batch.
        std::vector<HumanAttributeResult> out(2, preset());
        const std::vector<tolm::Image> warps = {bright, warp(0)};
        ASSERT_EQ(e.estimate(warps, request(r.bits), out).getError(), TOLMError::Ok);
        const auto& part = out[0].*r.part;
        ASSERT_TRUE(part.present);
        for (uint32_t j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(part.value.scores[j],
                            korvane_test::contractValue(tolm_plans::kHumanAttributesPlan, r.output,
                                                        j, 255.0f));
        // On the bright warp the scores rise with the index, for output 1 as 1.01, 1.11, 1.21, so
        // the last class wins.
        EXPECT_EQ(part.value.classIndex, 2);
        EXPECT_FALSE(out[0].age.present);
        // A black warp leaves only 0.01 times the output number, 0.03 for output 3, so the score
        // itself tells which output was read.
        EXPECT_FLOAT_EQ((out[1].*r.part).value.scores[0], 0.01f * static_cast<float>(r.output));
    }

    // Every colour of the bright warp is above its threshold; the dark one's
    // orange score 0.09 passes 0.04, its black 0.05 does not pass 0.885.
    std::vector<HumanAttributeResult> colours(2);
    const std::vector<tolm::Image> pair = {bright, warp(0)};
    // Colour c is output 5 + c. On the black warp that gives 0.05 for black, colour 0, and 0.09
    // for orange, colour 4.
    ASSERT_EQ(e.estimate(pair, request(0x10), colours).getError(), TOLMError::Ok);
    EXPECT_TRUE(colours[0].colors.value.flags[0]);
    EXPECT_FALSE(colours[1].colors.value.flags[0]);
    EXPECT_TRUE(colours[1].colors.value.flags[4]);
    EXPECT_FALSE(colours[0].colors.value.flags[9]);
}

// Each row breaks one rule, and the call must refuse it before it writes a result. A request is
// invalid when none of its bits names a part: 0x40 lies just above the highest one, 0x20. The
// logged message is checked too, because several rows share the same error code.
TEST_F(HumanAttributeEstimatorTest, RefusalsLeaveTheResultsUntouched) {
    auto estimator = made();
    ASSERT_TRUE(estimator);
    const tolm::IHumanAttributeEstimator& e = *estimator;
    const tolm::Image good = warp(100);
    const struct {
        const char* name;
        std::vector<tolm::Image> warps;
        uint32_t bits;
        // Kept apart from the number of warps, so that a mismatch can be formed.
        size_t outputs;
        TOLMError expected;
        const char* message;
    } rows[] = {
        {"request 0", {good}, 0x00, 1, TOLMError::InvalidInput,
         "[HumanAttributeEstimator] Request is invalid: (0)"},
        {"request 0x40", {good}, 0x40, 1, TOLMError::InvalidInput,
         "[HumanAttributeEstimator] Request is invalid: (64)"},
        {"no warps", {}, 0x01, 1, TOLMError::InvalidInput,
         "[HumanAttributeEstimator] one of the input spans was empty!"},
        {"one output for two", {good, good}, 0x01, 1, TOLMError::InvalidInput,
         "[HumanAttributeEstimator] Input spans must be of the same size!"},
        {"a face warp", {good, warp(100, 250, 250)}, 0x01, 2, TOLMError::ValidationFailed,
         "[HumanAttributeEstimator] Wrong image size (250x250); should be (128x256)."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<HumanAttributeResult> out(r.outputs, preset());
        LogCapture capture;
        EXPECT_EQ(e.estimate(r.warps, request(r.bits), out).getError(), r.expected);
        EXPECT_TRUE(capture.contains(r.message));
        for (const HumanAttributeResult& o : out) {
            EXPECT_TRUE(o.age.present);
            EXPECT_EQ(o.age.value, -7.0f);
        }
    }
    // The single form checks the image only; validate checks the request
    // before the images and leaves the errors alone then.
    HumanAttributeResult one = preset();
    // For a span the same wrong size gives ValidationFailed, and the code of the single image is
    // found in the error list that validate fills.
    EXPECT_EQ(e.estimate(warp(100, 250, 250), request(0x01), one).getError(),
              TOLMError::InvalidImageSize);
    EXPECT_EQ(e.estimate(good, request(0x00), one).getError(), TOLMError::InvalidInput);
    // Internal serves as a marker. It has to survive the refused request and give way to
    // InvalidImageSize once the request is valid and the 1 x 1 image is looked at.
    std::vector<tolm::Result<TOLMError>> errors(1, TOLMError::Internal);
    const std::vector<tolm::Image> tiny = {warp(1, 1, 1)};
    EXPECT_EQ(e.validate(tiny, request(0), errors).getError(), TOLMError::InvalidInput);
    EXPECT_EQ(errors[0].getError(), TOLMError::Internal);
    EXPECT_EQ(e.validate(tiny, request(1), errors).getError(),
              TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::InvalidImageSize);
}

// Creation succeeds with each of these plans. The mismatch comes out at the first estimate, as
// Internal, and the results keep their old values.
TEST_F(HumanAttributeEstimatorTest, PlansShortOfTheOutputsAreInternal) {
    tolm_plans::PlanContract fourteen = tolm_plans::kHumanAttributesPlan;
    // Outputs 0 to 13 remain, so the adult score is missing.
    fourteen.outputCount = 14;
    tolm_plans::PlanContract twoScores = tolm_plans::kHumanAttributesPlan;
    // Output 2 feeds attribute2, which needs three scores. The number of outputs stays right, so
    // this reaches a different check from the other two rows.
    twoScores.outputs[2].valuesPerItem = 2;
    // The full plan with a 16th output.
    onnx_writer::Model sixteen = korvane_test::contractPlan(tolm_plans::kHumanAttributesPlan);
    // The Relu only serves to make one more valid output; the count alone is enough for the
    // refusal.
    sixteen.node("Relu", {"adult"}, {"extra"});
    sixteen.output("extra", onnx_writer::kFloat, {"N", 1});
    const struct {
        const char* name;
        onnx_writer::Model plan;
        const char* message;
    } rows[] = {
        {"14 outputs", korvane_test::contractPlan(fourteen),
         "[HumanAttributeEstimator] Inference output num mismatch! Got 14 but should be 15!"},
        {"16 outputs", sixteen,
         "[HumanAttributeEstimator] Inference output num mismatch! Got 16 but should be 15!"},
        {"two scores of a class part", korvane_test::contractPlan(twoScores),
         "[HumanAttributeEstimator] Inference result does not match the plan"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir;
        // Written here and not through made(), because the plan with 16 outputs exists as a model
        // and not as a contract. The file has to carry the name the estimator looks for.
        dir.write("human_attributes_v1_cpu.plan", r.plan.serialize());
        auto created = HumanAttributeEstimator::create(settings_.get(), dir.path().c_str(),
                                                       nurlo::DeviceClass::CPU, {});
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        std::vector<HumanAttributeResult> out(2, preset());
        const std::vector<tolm::Image> warps = {warp(10), warp(20)};
        LogCapture capture;
        EXPECT_EQ(created.value->estimate(warps, request(0x3F), out).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(capture.contains(r.message));
        EXPECT_EQ(out[0].age.value, -7.0f);
    }
}

// A part is averaged over the results that have it, and the class index and the colour flags are
// then worked out again from the averaged scores.
TEST_F(HumanAttributeEstimatorTest, AggregationAveragesTheRequestedPresentParts) {
    auto estimator = made();
    ASSERT_TRUE(estimator);
    const tolm::IHumanAttributeEstimator& e = *estimator;

    HumanAttributeResult a, b, noAge;
    a.age = {10.0f, true};
    b.age = {12.0f, true};
    noAge.age = {90.0f, false};
    // With the scores of b the averages are 0.3, 0.2 and 0.5, so class 2 wins although a on its
    // own has class 0.
    a.attribute2 = {{0, {0.5f, 0.1f, 0.4f}}, true};
    b.attribute2 = {{2, {0.1f, 0.3f, 0.6f}}, true};
    a.colors.present = b.colors.present = true;
    a.colors.value.scores[0] = 0.9f;
    b.colors.value.scores[0] = 0.8f;
    // The average stays 0.05, above orange's threshold of 0.04, so the flag comes out set although
    // neither input sets it.
    a.colors.value.scores[4] = 0.05f;
    b.colors.value.scores[4] = 0.05f;
    a.colors.value.scores[12] = 1.0f;  // past the nine colours: not averaged
    // The result without an age stands in the middle, so the loop has to skip it and go on.
    // Counting it would give 112 / 3, about 37.3, and not 11.
    const std::vector<HumanAttributeResult> results = {a, noAge, b};

    HumanAttributeResult out = preset();
    // Marked absent here because preset() marks it present; together with attribute3 this covers
    // both states of the flag.
    out.attribute1 = {{7, {3.0f, 3.0f, 3.0f}}, false};
    ASSERT_EQ(e.aggregate(results, request(0x3F), out).getError(), TOLMError::Ok);
    EXPECT_TRUE(out.age.present);
    EXPECT_EQ(out.age.value, 11.0f) << "the result without an age does not count";
    EXPECT_TRUE(out.attribute2.present);
    EXPECT_FLOAT_EQ(out.attribute2.value.scores[0], 0.3f);
    EXPECT_FLOAT_EQ(out.attribute2.value.scores[2], 0.5f);
    EXPECT_EQ(out.attribute2.value.classIndex, 2);
    // Absent everywhere: left exactly as it was, flag included.
    EXPECT_FALSE(out.attribute1.present);
    EXPECT_EQ(out.attribute1.value.classIndex, 7);
    // No input has attribute3 either, yet it stays present with class 9: aggregation does not
    // clear the flag of a part it finds nothing for.
    EXPECT_TRUE(out.attribute3.present);
    EXPECT_EQ(out.attribute3.value.classIndex, 9);
    EXPECT_TRUE(out.colors.present);
    EXPECT_FLOAT_EQ(out.colors.value.scores[0], 0.85f);
    EXPECT_FALSE(out.colors.value.flags[0]) << "0.85 is not above 0.885";
    EXPECT_TRUE(out.colors.value.flags[4]);
    EXPECT_EQ(out.colors.value.scores[12], 0.0f);
    EXPECT_FALSE(out.colors.value.flags[12]);

    // Only requested parts are aggregated.
    HumanAttributeResult ageOnly = preset();
    // The inputs do hold attribute2 and colours, so their preset values survive only because the
    // request leaves them out.
    ASSERT_EQ(e.aggregate(results, request(0x01), ageOnly).getError(), TOLMError::Ok);
    EXPECT_EQ(ageOnly.age.value, 11.0f);
    EXPECT_EQ(ageOnly.attribute2.value.classIndex, 9);
    EXPECT_EQ(ageOnly.colors.value.scores[0], -5.0f);

    // Nothing to aggregate is not a failure.
    for (uint32_t bits : {0x3Fu, 0x00u, 0x40u}) {
        SCOPED_TRACE(bits);
        HumanAttributeResult untouched = preset();
        // The full request is paired with an empty span, the other two with real results but bits
        // that select no part. estimate refuses such calls with InvalidInput, while aggregate
        // returns Ok and writes nothing.
        const tolm::Span<const HumanAttributeResult> some =
            bits == 0x3F ? tolm::Span<const HumanAttributeResult>() : results;
        EXPECT_EQ(e.aggregate(some, request(bits), untouched).getError(), TOLMError::Ok);
        EXPECT_EQ(untouched.age.value, -7.0f);
        EXPECT_EQ(untouched.colors.value.scores[0], -5.0f);
    }
}

}  // namespace
