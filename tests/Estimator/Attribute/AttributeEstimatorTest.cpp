/*
 * Covers the attribute estimator in two layers: decoding of hand-made network values, and whole
 * calls on small fixture plans run on the CPU. The decode tests fix how class scores choose the
 * age and which request value fills which part. The estimator tests send uniform warps through the
 * calls, with a recording to see the runs and a log capture to see the messages. The runtime must
 * be initialised and the plan on disk before the estimator is created.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Estimator/Attribute/AttributeEstimator.h"
#include "Estimator/Frame/ContractPlans.h"
#include "support/ComputeThreads.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using tolm::TOLMError;
using tolm_internal::AttributeValues;
using Request = tolm::IAttributeEstimator::EstimationRequest;
using Result = tolm::AttributeEstimationResult;

// Sets only the age and the class scores; a test that reads gender or ethnicity has to fill those
// itself.
AttributeValues withClasses(float age, float c0, float c1, float c2, float c3) {
    AttributeValues v;
    v.age = age;
    v.classes[0] = c0;
    v.classes[1] = c1;
    v.classes[2] = c2;
    v.classes[3] = c3;
    return v;
}

// The regression age is used when c0 is strictly above 0.2, even if another class scores higher,
// as with c0 0.21 against c1 0.9. Otherwise the largest class decides: class 0 gives the
// regression age, and classes 1, 2 and 3 give 16, 10.5 and 6. A later class must be strictly
// larger to take over, so the tie at 0.4 stays with class 1. Comparisons with NaN are false, so a
// NaN c0 fails the threshold but also keeps its place as the largest.
TEST(AttributeAge, AdultClassAboveTheThresholdElseTheFirstLargestClass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        AttributeValues values;
        float age;
    } cases[] = {
        {"c0 equal to the threshold: class 0", withClasses(33, 0.2f, 0.1f, 0.1f, 0.1f), 33},
        {"c0 above the threshold", withClasses(33, 0.21f, 0.9f, 0.1f, 0.1f), 33},
        {"tie of classes 1 and 2", withClasses(33, 0.1f, 0.4f, 0.4f, 0.1f), 16.0f},
        {"class 2", withClasses(33, 0.1f, 0.2f, 0.4f, 0.3f), 10.5f},
        {"class 3", withClasses(33, 0.1f, 0.2f, 0.3f, 0.35f), 6.0f},
        {"all equal", withClasses(33, 0.1f, 0.1f, 0.1f, 0.1f), 33},
        {"NaN c0 never displaced", withClasses(33, nan, 0.5f, 0.9f, 0.1f), 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolm_internal::decodeAge(c.values, 0.2f), c.age);
    }
}

// The value 1 asks for the age, 2 for gender with its score, and 4 for ethnicity. The bit of value
// 8 adds nothing, so 9 decodes like 1.
TEST(AttributeDecode, OnlyTheRequestedPartsAreEngaged) {
    AttributeValues v = withClasses(41, 0.9f, 0, 0, 0);
    v.genderScore = 0.5f;
    for (int k = 0; k < 4; ++k) v.ethnicity[k] = 0.1f * static_cast<float>(k + 1);
    const struct {
        uint32_t request;
        bool age, gender, ethnicity;
    } cases[] = {
        {1, true, false, false}, {9, true, false, false}, {2, false, true, false},
        {4, false, false, true}, {7, true, true, true},   {6, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Result r = tolm_internal::decodeAttributes(v, c.request, 0.5f, 0.2f);
        EXPECT_EQ(r.age.has_value(), c.age);
        EXPECT_EQ(r.gender.has_value(), c.gender);
        EXPECT_EQ(r.genderScore.has_value(), c.gender);
        EXPECT_EQ(r.ethnicity.has_value(), c.ethnicity);
        if (c.age) {
            EXPECT_EQ(*r.age, 41.0f);
        }
        if (c.gender) {
            EXPECT_EQ(*r.gender, 0.0f) << "a score equal to the threshold";
            EXPECT_EQ(*r.genderScore, 0.5f);
        }
        if (c.ethnicity) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(r.ethnicity->scores[k], v.ethnicity[k]);
        }
    }
    // Gender turns to 1 only strictly above its threshold: 0.5 gave 0 in the loop and 0.5001 gives
    // 1.
    v.genderScore = 0.5001f;
    EXPECT_EQ(*tolm_internal::decodeAttributes(v, 2, 0.5f, 0.2f).gender, 1.0f);
}

TEST(AttributeDecode, ResetEmptiesEveryPart) {
    Result r = tolm_internal::decodeAttributes(AttributeValues(), 7, 0.5f, 0.2f);
    tolm_internal::resetResultFields(r);
    EXPECT_FALSE(r.age || r.gender || r.genderScore || r.ethnicity);
}

// A uniform warp of `value`: the fixture plan's values follow the mean x of
// its normalised pixels: age x, gender score x + 0.01, the classes
// x * (1 + 0.1 j) + 0.03 (for 255, x = 2.44; for 120, x = 0.0965, so c0 is
// 0.1265 and class 3 the largest).
tolm::Image warp(uint8_t value) {
    tolm::Image image(250, 250, tolm::Format::R8G8B8);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// A record no call writes.
Result preset() {
    Result r;
    r.age = 99.0f;
    return r;
}

// The other parts must still be empty too, so a partial write fails the check even if the age
// survived.
bool isPreset(const Result& r) {
    return r.age && *r.age == 99.0f && !r.gender && !r.genderScore && !r.ethnicity;
}

// The runtime is initialised once for the suite, while the plan directory is new for each test.
// Injected faults are cleared after each test, so one left unused cannot reach the next.
class AttributeEstimatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    void TearDown() override { nurlo::testing::resetFaults(); }

    // Writes the plan under the file name that create looks for in the directory, so the save has
    // to come first. A second call in the same test replaces the file, which is how
    // RunFailuresWriteNothing goes through its models.
    tolm::IAttributeEstimatorPtr make(const onnx_writer::Model& plan,
                                      const nurlo::runtime::LaunchOptions& options = {}) {
        plan.save(dir_.file("attributes_estimation_v5_cpu.plan"));
        auto made = tolm_internal::AttributeEstimator::create(
            dir_.path().c_str(), nurlo::DeviceClass::CPU, options, 0.5f, 0.2f);
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }
    tolm::IAttributeEstimatorPtr make() {
        return make(korvane_test::contractPlan(tolm_plans::kAttributePlan));
    }

    korvane_test::TempDir dir_;
};

// A request needs at least one of the bits 1, 2 and 4: 0 and 8 are refused, while 9 passes because
// it holds 1 and behaves like it. The single, batch and validate forms must agree on the code for
// each row.
TEST_F(AttributeEstimatorTest, RequestsAcrossTheForms) {
    auto estimator = make();
    const tolm::Image warps[] = {warp(255), warp(120)};
    const struct {
        uint32_t request;
        TOLMError code;
        bool age, gender, ethnicity;
    } cases[] = {
        {0, TOLMError::InvalidInput, false, false, false},
        {8, TOLMError::InvalidInput, false, false, false},
        {9, TOLMError::Ok, true, false, false},
        {2, TOLMError::Ok, false, true, false},
        {7, TOLMError::Ok, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto request = static_cast<Request>(c.request);
        const std::string invalid = "[AttributeEstimator] EstimationRequest is invalid: (" +
                                    std::to_string(c.request) + ")";
        auto parts = [&](const Result& r) {
            EXPECT_EQ(r.age.has_value(), c.age);
            EXPECT_EQ(r.gender.has_value(), c.gender);
            EXPECT_EQ(r.genderScore.has_value(), c.gender);
            EXPECT_EQ(r.ethnicity.has_value(), c.ethnicity);
        };

        LogCapture log;
        Result single = preset();
        EXPECT_EQ(estimator->estimate(warps[0], request, single), c.code);
        Result batch[2] = {preset(), preset()};
        const auto aggregate = estimator->estimate(warps, request, batch);
        EXPECT_EQ(aggregate.getError(), c.code);
        tolm::Result<TOLMError> errors[2];
        EXPECT_EQ(estimator->validate(warps, request, errors), c.code);
        if (c.code != TOLMError::Ok) {
            EXPECT_EQ(log.count(invalid), 3u);
            EXPECT_TRUE(isPreset(single));
            EXPECT_TRUE(isPreset(batch[0]) && isPreset(batch[1])) << "nothing written";
            parts(aggregate.value);
            continue;
        }
        EXPECT_FALSE(log.contains("EstimationRequest is invalid"));
        // The record came in with an age of 99. For request 2 no age may remain, so a valid call
        // also clears the parts that were not asked for.
        parts(single);
        parts(batch[0]);
        parts(batch[1]);
        parts(aggregate.value);
    }
}

TEST_F(AttributeEstimatorTest, OneRunPerCallWithTheStoredLaunchOptions) {
    nurlo::runtime::LaunchOptions given;
    given.batchDivisionSize = 3;
    given.concurrentLaunchOnCpu = false;
    auto estimator = make(korvane_test::contractPlan(tolm_plans::kAttributePlan), given);
    const tolm::Image warps[] = {warp(255), warp(120), warp(30)};
    Result out[3];
    // Recording starts after creation, so only runs made by the estimate call are counted. Three
    // warps make one run with a batch of 3, not three runs.
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(estimator->estimate(warps, tolm::IAttributeEstimator::EstimateAge, out).getError(),
              TOLMError::Ok);
    const auto runs = recording.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].launchOptions.batchDivisionSize, 3);
    EXPECT_FALSE(runs[0].launchOptions.concurrentLaunchOnCpu);
    const nurlo::Tensor* input = runs[0].input("data");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->shape()[0], 3);
    EXPECT_EQ(input->shape()[2], 112);
    // White normalised: (1 - 0.485) / 0.229 in plane 0.
    EXPECT_NEAR(static_cast<const float*>(input->buf(0))[0], 2.2489083f, 1e-5f);
}

TEST_F(AttributeEstimatorTest, AggregateDecodesTheMeanValues) {
    auto estimator = make();
    const auto all = static_cast<Request>(7);
    {
        // One image: the aggregate is its record.
        const tolm::Image one = warp(255);
        Result record;
        const auto aggregate = estimator->estimate({&one, 1}, all, {&record, 1});
        ASSERT_EQ(aggregate.getError(), TOLMError::Ok);
        // The mean of one item is the item itself, so the values must match exactly, without a
        // tolerance.
        EXPECT_EQ(aggregate.value.age, record.age);
        EXPECT_EQ(aggregate.value.gender, record.gender);
        EXPECT_EQ(aggregate.value.genderScore, record.genderScore);
        ASSERT_TRUE(aggregate.value.ethnicity && record.ethnicity);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(aggregate.value.ethnicity->scores[k], record.ethnicity->scores[k]);
    }
    // Warp 120 alone takes its age from class 3; the mean c0 of the pair is
    // above the adult threshold, so the aggregate takes the mean regression
    // age, which is the mean gender score less 0.01.
    const tolm::Image pair[] = {warp(255), warp(120)};
    Result records[2];
    // Network values are averaged first and decoded once. With x of 2.44 and 0.0965 the mean is
    // 1.268, so the mean c0 is 1.298, above 0.2, and the aggregate age is 1.268. Averaging the
    // decoded ages instead would give (2.44 + 6) / 2 = 4.22.
    const auto aggregate = estimator->estimate(pair, all, records);
    ASSERT_EQ(aggregate.getError(), TOLMError::Ok);
    EXPECT_EQ(*records[1].age, 6.0f);
    EXPECT_NEAR(*records[0].age, *records[0].genderScore - 0.01f, 1e-5f) << "regression age";
    ASSERT_TRUE(aggregate.value.age && aggregate.value.genderScore);
    EXPECT_NEAR(*aggregate.value.genderScore,
                (*records[0].genderScore + *records[1].genderScore) / 2.0f, 1e-6f);
    EXPECT_NEAR(*aggregate.value.age, *aggregate.value.genderScore - 0.01f, 1e-5f);
    EXPECT_EQ(*aggregate.value.gender, 1.0f);
}

// The log line gives the number of warps first and the number of results second, here 2 and 1. The
// call stops before it touches the record, so the preset survives.
TEST_F(AttributeEstimatorTest, SpanMismatchIsInvalidInputWithBothCounts) {
    auto estimator = make();
    const tolm::Image warps[] = {warp(255), warp(120)};
    Result record = preset();
    LogCapture log;
    const auto result = estimator->estimate(warps, static_cast<Request>(7), {&record, 1});
    EXPECT_EQ(result.getError(), TOLMError::InvalidInput);
    EXPECT_TRUE(log.contains("[AttributeEstimator] Input spans must be of the same size!"));
    EXPECT_TRUE(
        log.contains("[AttributeEstimator] Differens sizes of results and warps spans: 2 1"));
    EXPECT_TRUE(isPreset(record));
    EXPECT_FALSE(result.value.age || result.value.gender || result.value.ethnicity);

    // Equal but empty spans are refused as well, with the same line and the counts 0 and 0.
    const auto empty = estimator->estimate({}, static_cast<Request>(7), {});
    EXPECT_EQ(empty.getError(), TOLMError::InvalidInput);
    EXPECT_TRUE(
        log.contains("[AttributeEstimator] Differens sizes of results and warps spans: 0 0"));

    // One warp of the wrong size in the batch.
    const tolm::Image mixed[] = {warp(255), tolm::Image(251, 250, tolm::Format::R8G8B8)};
    // The second warp is one pixel too wide. It fails the whole batch, so the valid first warp
    // gets no result either.
    Result two[2] = {preset(), preset()};
    EXPECT_EQ(estimator->estimate(mixed, static_cast<Request>(7), two).getError(),
              TOLMError::ValidationFailed);
    EXPECT_TRUE(isPreset(two[0]) && isPreset(two[1]));
}

// Each row breaks the run in one way: a missing or extra output, an output with too few values, or
// a runtime error. They all surface as Internal, and both records keep their presets, so nothing
// may be written until the outputs have been checked.
TEST_F(AttributeEstimatorTest, RunFailuresWriteNothing) {
    tolm_plans::PlanContract three = tolm_plans::kAttributePlan;
    three.outputCount = 3;
    onnx_writer::Model five = korvane_test::contractPlan(tolm_plans::kAttributePlan);
    five.node("Identity", {"flat"}, {"extra"});
    five.output("extra", onnx_writer::kFloat, {"N", 3});
    const struct {
        const char* name;
        onnx_writer::Model plan;
        nurlo::Status fault;
        const char* message;
    } cases[] = {
        {"three outputs", korvane_test::contractPlan(three), nurlo::Status::Success,
         "[AttributeEstimator] nurlo runtime: wrong number of outputs!"},
        {"five outputs", five, nurlo::Status::Success,
         "[AttributeEstimator] nurlo runtime: wrong number of outputs!"},
        {"too few class scores",
         korvane_test::contractPlan(tolm_plans::kAttributePlan,
                                    korvane_test::ContractVariant::FewValues),
         nurlo::Status::Success, "[AttributeEstimator] nurlo runtime: wrong number of outputs!"},
        {"failed run", korvane_test::contractPlan(tolm_plans::kAttributePlan),
         nurlo::Status::CUDAError, "[AttributeEstimator] nurlo Runtime: CUDA Error"},
    };
    const tolm::Image warps[] = {warp(255), warp(120)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto estimator = make(c.plan);
        // Rows without a fault must skip this call: failNextRun(Success) makes the next run return
        // no result, which is what the end of this test relies on.
        if (c.fault != nurlo::Status::Success) nurlo::testing::failNextRun(c.fault);
        LogCapture log;
        Result records[2] = {preset(), preset()};
        EXPECT_EQ(estimator->estimate(warps, static_cast<Request>(7), records).getError(),
                  TOLMError::Internal);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_TRUE(isPreset(records[0]) && isPreset(records[1]));
    }
    // A run that hands back nothing.
    auto estimator = make();
    nurlo::testing::failNextRun(nurlo::Status::Success);
    LogCapture log;
    Result record = preset();
    EXPECT_EQ(estimator->estimate(warps[0], static_cast<Request>(7), record), TOLMError::Internal);
    EXPECT_TRUE(log.contains("[AttributeEstimator] nurlo runtime : result was not returned!"));
    EXPECT_TRUE(isPreset(record));
}

}  // namespace
