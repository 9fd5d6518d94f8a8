/*
 * Tests the one-shot RGB liveness estimator with its set of seven networks and its set of six,
 * from plan loading to the engine's factory. Constant plans ignore the pixels, so scores follow by
 * hand from the table values, while the cropping tests ignore the scores and read the recorded
 * input tensors. Plans must be written before the estimator is created, under names built from
 * each network's contract. Records preset to state 7 show that a failing call leaves outputs and
 * mean untouched.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>
#include <tolm/IKorvane.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Estimator/Frame/PlanContracts.h"
#include "Estimator/LivenessOneShotRGBEstimator/LivenessOneShotRGBEstimator.h"
#include "Estimator/LivenessOneShotRGBEstimator/OneShotGeometry.h"
#include "Warper/Warper.h"
#include "support/ComputeThreads.h"
#include "support/Detections.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using tolm::LivenessOneShotRGBEstimation;
using tolm::TOLMError;
using tolm_internal::LivenessOneShotRGBEstimator;
using Strategy = LivenessOneShotRGBEstimator::Strategy;

// The position in this array is the loading order and also the index into the value tables below,
// so the arrays and tables have to be changed together.
const tolm_plans::PlanContract* const kBackend[] = {
    &tolm_plans::kOneShot1Plan, &tolm_plans::kOneShot2Plan, &tolm_plans::kOneShot3Plan,
    &tolm_plans::kOneShot4Plan, &tolm_plans::kOneShot5Plan, &tolm_plans::kOneShot6Plan,
    &tolm_plans::kOneShot7Plan};
const tolm_plans::PlanContract* const kMobile[] = {
    &tolm_plans::kOneShotMobile1Plan, &tolm_plans::kOneShotMobile2Plan,
    &tolm_plans::kOneShotMobile3Plan, &tolm_plans::kOneShotMobile4Plan,
    &tolm_plans::kOneShotMobile5Plan, &tolm_plans::kOneShotMobile6Plan};

// Any strategy other than Backend gets the six mobile contracts.
std::vector<const tolm_plans::PlanContract*> contracts(Strategy strategy) {
    if (strategy == Strategy::Backend) return {std::begin(kBackend), std::end(kBackend)};
    return {std::begin(kMobile), std::end(kMobile)};
}

// A plan of `contract`'s input whose output 0 holds `values` for every item,
// whatever the pixels; `oneRow` makes it a single row for any batch.
onnx_writer::Model constantPlan(const tolm_plans::PlanContract& contract,
                                const std::vector<float>& values, bool oneRow = false) {
    // The three channel averages are multiplied by zero weights, so each row of the output is the
    // bias itself. Only the batch size and the input dimensions of the contract still matter.
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, contract.height, contract.width});
    m.node("GlobalAveragePool", {"data"}, {"gap"});
    m.node("Flatten", {"gap"}, {"flat"}).attr("axis", 1);
    const int count = static_cast<int>(values.size());
    m.initializer("w", {count, 3}, std::vector<float>(values.size() * 3, 0.0f));
    m.initializer("b", {count}, values);
    m.node("Gemm", {"flat", "w", "b"}, {oneRow ? "rows" : "scores"}).attr("transB", 1);
    if (oneRow) {
        // The mean over the batch axis leaves the values as they are, because all rows are equal,
        // but reduces N rows to one.
        m.node("ReduceMean", {"rows"}, {"scores"}).attr("axes", {0}).attr("keepdims", 1);
        m.output("scores", onnx_writer::kFloat, {1, count});
    } else {
        m.output("scores", onnx_writer::kFloat, {"N", count});
    }
    return m;
}

// The same path is used to write a plan, to delete it and to find its run among the records, so a
// change in the naming takes effect in all three places.
std::string planPath(const korvane_test::TempDir& dir, const tolm_plans::PlanContract& contract,
                     const char* suffix = "cpu") {
    return dir.file(std::string(contract.name) + "_" + suffix + ".plan");
}

// Output 0 of each network: (value read at index 0, value read at index 1).
// Each network reads one of them; the other is a decoy that would change D.
const std::vector<std::vector<float>> kBackendValues = {{0.9f, 0.05f}, {0.8f, 0.05f}, {0.7f, 0.05f},
                                                        {0.6f, 0.05f}, {0.5f, 0.05f}, {0.3f, 0.4f},
                                                        {0.25f, 1.0f}};
// Networks 1 to 4 are read at index 0, the last two at index 1. The fifth therefore contributes
// 0.4 and the sixth 1.0. The backend table follows the same idea, with index 1 for its last two
// networks.
const std::vector<std::vector<float>> kMobileValues = {{0.9f, 0.05f}, {0.8f, 0.05f}, {0.7f, 0.05f},
                                                       {0.6f, 0.05f}, {0.3f, 0.4f},  {0.2f, 1.0f}};

const std::vector<std::vector<float>>& valuesOf(Strategy strategy) {
    return strategy == Strategy::Backend ? kBackendValues : kMobileValues;
}

// Every network of the set's constant plan, with `values` in place of the
// set's usual ones where given.
void writePlans(const korvane_test::TempDir& dir, Strategy strategy, const char* suffix = "cpu",
                const std::vector<std::vector<float>>* values = nullptr) {
    // The values are looked up by plan position, so a replacement table needs at least as many
    // rows as the set has networks.
    const auto plans = contracts(strategy);
    for (size_t k = 0; k < plans.size(); ++k)
        constantPlan(*plans[k], (values ? *values : valuesOf(strategy))[k])
            .save(planPath(dir, *plans[k], suffix));
}

// Backend values whose D reaches 1: (0.18 * 5 + 0.1) * 1.
const std::vector<std::vector<float>> kUnitValues(7, {1.0f, 1.0f});

// Aligning the face needs a warper, so each estimator is created with a new one. A failure is only
// noted here, since a function that returns a value cannot use ASSERT.
tolm::IWarperPtr warper() {
    auto made = tolm_internal::Warper::create();
    EXPECT_EQ(made.getError(), TOLMError::Ok);
    return made.value;
}

// The real threshold is fixed at 0.5 here, so the expected states depend on calibration and
// quality alone. Other real thresholds are tried through the factory at the end. The result is
// returned unchecked, because some tests expect creation to fail.
tolm::ResultValue<TOLMError, tolm::ILivenessOneShotRGBEstimatorPtr> make(
    const korvane_test::TempDir& dir, Strategy strategy, float calibration, float quality = 0.5f,
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
    const nurlo::runtime::LaunchOptions& options = {}) {
    return LivenessOneShotRGBEstimator::create(dir.path().c_str(), 0.5f, calibration, quality,
                                               strategy, warper(), deviceClass, options);
}

// A 640x480 picture whose red and green bytes are the column and row (each
// modulo 256) and whose blue byte is 77.
tolm::Image coordinates() {
    // The bytes of a pixel tell where it came from, up to multiples of 256: column 300, row 100 is
    // stored as (44, 100, 77). A crop can thus be checked by position, and the constant third byte
    // exposes swapped channels.
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    uint8_t* p = static_cast<uint8_t*>(image.getData());
    // The pointer runs on from one row to the next, which relies on rows of 640 * 3 bytes without
    // padding.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x, p += 3) {
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 77;
        }
    return image;
}

// All bytes are equal, so the resizing of areas inside the picture returns the same value and only
// parts outside it can differ.
tolm::Image uniform(uint8_t value) {
    tolm::Image image(640, 480, tolm::Format::R8G8B8);
    std::memset(image.getData(), value, static_cast<size_t>(image.getDataSize()));
    return image;
}

// A face at (200, 100, 168, 200) with its five points relative to the box.
tolm::Detection face() { return korvane_test::detection(200.0f, 100.0f, 168.0f, 200.0f); }
// The points are offsets from the corner of the box, so with face() the first lies at (250, 180)
// in the picture.
tolm::Landmarks5 points() {
    tolm::Landmarks5 l{};
    l.landmarks[0] = {50.0f, 80.0f};
    l.landmarks[1] = {118.0f, 78.0f};
    l.landmarks[2] = {84.0f, 115.0f};
    l.landmarks[3] = {58.0f, 150.0f};
    l.landmarks[4] = {110.0f, 149.0f};
    return l;
}

// There is no shared plan directory in this fixture. Tests create their own, often one for each
// case, because the cases need different sets or damaged plans.
class OneShotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // Injected faults belong to the runtime and not to the fixture, so they are removed after each
    // test.
    void TearDown() override { nurlo::testing::resetFaults(); }
};

// ---- Creation -----------------------------------------------------------------

TEST_F(OneShotTest, CreationLoadsThePlansInOrderAndStopsAtTheFirstFailure) {
    // Strategy and device class are plain integers so that the table can hold 2, a strategy
    // without an enumerator. Device class 6 is the one for which the warning about GPU_MOBILE is
    // expected.
    const struct {
        const char* name;
        int strategy;
        int deviceClass;
        const char* suffix;
        int missing;  // the plan index left out, or -1
        TOLMError expected;
    } cases[] = {
        {"backend", 0, 0, "cpu", -1, TOLMError::Ok},
        {"mobile", 1, 0, "cpu", -1, TOLMError::Ok},
        {"backend fourth missing", 0, 0, "cpu", 3, TOLMError::ModelNotLoaded},
        {"mobile first missing", 1, 0, "cpu", 0, TOLMError::ModelNotLoaded},
        {"backend on GPU_MOBILE", 0, 6, "cpu", -1, TOLMError::Ok},
        {"mobile on GPU_MOBILE", 1, 6, "cpu", -1, TOLMError::Ok},
        // Known only once the six plans it loads are there.
        {"strategy 2", 2, 0, "cpu", -1, TOLMError::InvalidInput},
        {"strategy 2, a plan missing", 2, 0, "cpu", 5, TOLMError::ModelNotLoaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::TempDir dir;
        // The odd strategy 2 gets the mobile plans, since those are the six files it tries to load
        // before it is refused.
        const Strategy set = c.strategy == 0 ? Strategy::Backend : Strategy::Mobile;
        writePlans(dir, set, c.suffix);
        const auto plans = contracts(set);
        if (c.missing >= 0) std::remove(planPath(dir, *plans[c.missing], c.suffix).c_str());
        korvane_test::LogCapture log;
        auto made = LivenessOneShotRGBEstimator::create(
            dir.path().c_str(), 0.5f, 0.94f, 0.5f, static_cast<Strategy>(c.strategy), warper(),
            static_cast<nurlo::DeviceClass>(c.deviceClass), {});
        EXPECT_EQ(made.getError(), c.expected);
        EXPECT_EQ(static_cast<bool>(made.value), c.expected == TOLMError::Ok);
        // The fallback is visible in two ways: the warning is logged, and the plans are then
        // opened with the cpu suffix. For the other device class the warning must be absent.
        EXPECT_EQ(log.contains("[LivenessOneShotRGBEstimator] GPU_MOBILE is not supported. CPU "
                               "is used."),
                  c.deviceClass == 6);
        for (size_t k = 0; k < plans.size(); ++k) {
            const std::string path = planPath(dir, *plans[k], c.suffix);
            // Loading stops at the first gap. With index 3 missing, plans 0 to 2 are logged as
            // loaded, plan 3 as failed, and plans 4 to 6 appear in neither form.
            const bool loaded = c.missing < 0 || static_cast<int>(k) < c.missing;
            EXPECT_EQ(log.contains("[LivenessOneShotRGBEstimator] model loaded: " + path), loaded)
                << k;
            EXPECT_EQ(log.contains("[LivenessOneShotRGBEstimator] failed to open plan " + path),
                      static_cast<int>(k) == c.missing)
                << k;
        }
        EXPECT_EQ(log.contains("[LivenessOneShotRGBEstimator] Invalid strategy 2"),
                  c.expected == TOLMError::InvalidInput);
        EXPECT_FALSE(log.contains("LaunchOptions")) << "no launch-options dump";
    }
}

TEST_F(OneShotTest, GpuDeviceIdIsCheckedBeforeAnyPlan) {
    korvane_test::TempDir dir;
    // The gpu plans are all present, so the refusal below can only come from the device id.
    writePlans(dir, Strategy::Backend, "gpu");
    nurlo::runtime::LaunchOptions options;
    options.deviceId = 16;
    korvane_test::LogCapture log;
    EXPECT_EQ(
        make(dir, Strategy::Backend, 0.94f, 0.5f, nurlo::DeviceClass::GPU, options).getError(),
        TOLMError::InvalidInput);
    EXPECT_FALSE(log.contains("model loaded"));
    // GPU with a sound id is made; every estimate then fails, the transfer
    // to GPU memory being refused.
    options.deviceId = 0;
    auto made = make(dir, Strategy::Backend, 0.94f, 0.5f, nurlo::DeviceClass::GPU, options);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    // State 7 is a marker that no expected result uses, so finding it after the call proves that
    // the record was not written.
    LivenessOneShotRGBEstimation out{0.25f, 7, 0.25f};
    const tolm::Image image = uniform(100);
    EXPECT_EQ(made.value->estimate(image, face(), points(), out), TOLMError::Internal);
    EXPECT_EQ(out.state, 7);
}

// ---- Combination, calibration, thresholds ------------------------------------------

TEST_F(OneShotTest, EachStrategyCombinesItsNetworksValuesIntoTheRecords) {
    // A negative call threshold selects the configured one, while zero or more replaces it. With
    // quality 0.687814 and a configured 0.9, a call with -1 gives state 2 but a call with 0 gives
    // 1. State 2 also wins when the score is below the real threshold. In the rows written with
    // pow, the base is twice the distance of the score from 0.5: 2 * (0.67 - 0.5) = 0.34 and 2 *
    // (0.5 - 0.38) = 0.24.
    const struct {
        const char* name;
        Strategy strategy;
        float calibration;
        float configuredQuality;
        float qualityThreshold;  // of the call
        float score, quality;
        int32_t state;
        const std::vector<std::vector<float>>* values = nullptr;  // null: the set's own
    } cases[] = {
        // D = (0.18 (0.9 + 0.8 + 0.7 + 0.6 + 0.5) + 0.1 * 0.4) * 1.0 = 0.67;
        // 0.67 / (2 * 0.94).
        {"backend", Strategy::Backend, 0.94f, 0.5f, -1.0f, 0.356383f, 0.687814f, 1},
        {"backend, configured threshold", Strategy::Backend, 0.94f, 0.9f, -1.0f, 0.356383f,
         0.687814f, 2},
        {"backend, no quality gate", Strategy::Backend, 0.94f, 0.9f, 0.0f, 0.356383f, 0.687814f, 1},
        {"backend, threshold above 1", Strategy::Backend, 0.94f, 0.5f, 1.5f, 0.356383f, 0.687814f,
         2},
        // From c up: D / (2 (1 - c)) + (0.5 - c) / (1 - c), with c 0.5 D itself.
        {"backend, c 0.5", Strategy::Backend, 0.5f, 0.5f, -1.0f, 0.67f, std::pow(0.34f, 0.06f), 0},
        // D = 0.18 (0.7 + 0.8 + 0.6 + 0.9 + 1.0) + 0.1 * 0.4 = 0.76; 0.76 / (2 * 0.99).
        {"mobile", Strategy::Mobile, 0.99f, 0.5f, -1.0f, 0.383838f, 0.768947f, 1},
        // A unit coefficient and D below it: D / 2.
        {"mobile, c 1", Strategy::Mobile, 1.0f, 0.5f, 0.2f, 0.38f, std::pow(0.24f, 0.18f), 1},
        // A unit coefficient and D at (or, rounded, just above) it: the end of
        // the upper branch, never a division by 1 - c = 0.
        {"backend, c 1, D 1", Strategy::Backend, 1.0f, 0.5f, -1.0f, 1.0f, 1.0f, 0, &kUnitValues},
    };
    // The two images differ, but the plans ignore pixels, so both records must come out the same
    // and the mean must equal them.
    const tolm::Image images[2] = {uniform(40), uniform(200)};
    const tolm::Detection detections[2] = {face(), face()};
    const tolm::Landmarks5 landmarks[2] = {points(), points()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::TempDir dir;
        writePlans(dir, c.strategy, "cpu", c.values);
        auto made = make(dir, c.strategy, c.calibration, c.configuredQuality);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        LivenessOneShotRGBEstimation out[2];
        LivenessOneShotRGBEstimation mean{};
        ASSERT_EQ(
            made.value->estimate(images, detections, landmarks, out, c.qualityThreshold, &mean),
            TOLMError::Ok);
        for (const LivenessOneShotRGBEstimation& o : out) {
            // The case with coefficient 1 and D near 1 is the one at risk here, as dividing by 1 -
            // c would give NaN or infinity.
            EXPECT_FALSE(std::isnan(o.score));
            EXPECT_NEAR(o.score, c.score, 1e-5f);
            EXPECT_NEAR(o.quality, c.quality, 1e-5f);
            EXPECT_EQ(o.state, c.state);
        }
        // The mean of equal scores, judged with the call's threshold.
        EXPECT_NEAR(mean.score, c.score, 1e-5f);
        EXPECT_EQ(mean.state, c.state);
        LivenessOneShotRGBEstimation single{};
        ASSERT_EQ(made.value->estimate(images[0], face(), points(), single, c.qualityThreshold),
                  TOLMError::Ok);
        // The comparison is exact: an image must score the same alone as it does in a batch.
        EXPECT_EQ(single.score, out[0].score);
        EXPECT_EQ(single.state, c.state);
    }
}

// ---- What each network sees --------------------------------------------------------

struct Seen {
    // The records are stored by value, so pointers returned by of() stay valid only while this
    // object lives.
    std::vector<nurlo::testing::RunRecord> runs;

    // Finds the first run of the network by its plan path, so tests do not depend on the order in
    // which the pushes were recorded. The result is null when the network was not pushed, and
    // callers assert on that.
    const nurlo::testing::RunRecord* of(const korvane_test::TempDir& dir,
                                        const tolm_plans::PlanContract& contract) const {
        for (const auto& run : runs)
            if (run.planPath == planPath(dir, contract)) return &run;
        return nullptr;
    }
};

Seen runOnce(const tolm::ILivenessOneShotRGBEstimatorPtr& estimator, const tolm::Image& image,
             const tolm::Detection& detection, const tolm::Landmarks5& landmarks) {
    // The recording covers this single call, and its records are moved out before it ends.
    nurlo::testing::ScopedRecording recording;
    LivenessOneShotRGBEstimation out;
    EXPECT_EQ(estimator->estimate(image, detection, landmarks, out), TOLMError::Ok);
    return {recording.take()};
}

// Plane c of item 0 of a recorded input, at row y and column x.
float at(const nurlo::Tensor& t, int c, int y, int x) {
    const float* data = static_cast<const float*>(t.buf(0));
    // The layout is item, channel, row, column. For a 224x224 input, channel 2, row 1, column 3 is
    // element (2 * 224 + 1) * 224 + 3 = 100579. The batch index is left out, so only item 0 can be
    // read.
    return data[(static_cast<size_t>(c) * t.shape()[2] + y) * t.shape()[3] + x];
}

TEST_F(OneShotTest, OnePushPerNetworkOfItsInputSize) {
    for (Strategy strategy : {Strategy::Backend, Strategy::Mobile}) {
        korvane_test::TempDir dir;
        writePlans(dir, strategy);
        auto made = make(dir, strategy, 0.94f);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        const tolm::Image images[3] = {uniform(10), uniform(20), uniform(30)};
        const tolm::Detection detections[3] = {face(), face(), face()};
        const tolm::Landmarks5 landmarks[3] = {points(), points(), points()};
        LivenessOneShotRGBEstimation out[3];
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(made.value->estimate(images, detections, landmarks, out), TOLMError::Ok);
        const auto runs = recording.take();
        const auto plans = contracts(strategy);
        // The number of pushes equals the number of networks although there are three images: the
        // batch is not split into one push per image.
        ASSERT_EQ(runs.size(), plans.size());
        const Seen seen{runs};
        for (const tolm_plans::PlanContract* plan : plans) {
            SCOPED_TRACE(plan->name);
            const auto* run = seen.of(dir, *plan);
            ASSERT_NE(run, nullptr);
            EXPECT_EQ(run->kind, nurlo::testing::RunRecord::Kind::Push);
            const nurlo::Tensor* input = run->input("data");
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->shape()[0], 3) << "the batch in one tensor";
            EXPECT_EQ(input->shape()[1], 3);
            EXPECT_EQ(input->shape()[2], plan->height);
            EXPECT_EQ(input->shape()[3], plan->width);
        }
    }
}

TEST_F(OneShotTest, SquaresAreCutAroundTheirCentreWithRawValues) {
    // Detections whose square (twice the longer side) is the network's crop
    // size, so the crop is not resized and the cut shows the source pixels:
    // width 168 makes the 336 square of networks 2 to 4, 163 the 326 one of
    // network 5 and 156 the 312 one of network 7.
    const struct {
        // The offset is half of what the crop has over the network's input. A 336 crop of which
        // the middle 300 pixels are kept gives (336 - 300) / 2 = 18.
        float width;
        const tolm_plans::PlanContract* plan;
        int offset;  // of the cut in the crop
    } cases[] = {
        {168.0f, &tolm_plans::kOneShot2Plan, 18}, {168.0f, &tolm_plans::kOneShot3Plan, 8},
        {168.0f, &tolm_plans::kOneShot4Plan, 8},  {163.0f, &tolm_plans::kOneShot5Plan, 13},
        {156.0f, &tolm_plans::kOneShot7Plan, 76},
    };
    korvane_test::TempDir dir;
    writePlans(dir, Strategy::Backend);
    auto made = make(dir, Strategy::Backend, 0.94f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    const tolm::Image image = coordinates();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan->name);
        // x 200, y 90, h 100: the square's corner is (200 - 0, 90 - (s - 100) / 2).
        const tolm::Detection detection = korvane_test::detection(200.0f, 90.0f, c.width, 100.0f);
        // For width 168 the square has side 336 and is centred on the box, so it starts at x = 200
        // - 84 = 116 and y = 90 - 118 = -28. With offset 18 the first row of the cut is source row
        // -10, above the image.
        const tolm::Rect square = tolm_internal::oneshot::squareAround(detection.rect, 0.5f);
        const Seen seen = runOnce(made.value, image, detection, points());
        const auto* run = seen.of(dir, *c.plan);
        ASSERT_NE(run, nullptr);
        const nurlo::Tensor& input = *run->input("data");
        const int side = c.plan->width;
        // First, middle and last positions on both axes give nine samples, enough to notice a
        // shift or a change of scale.
        for (int y : {0, side / 2, side - 1}) {
            for (int x : {0, side / 2, side - 1}) {
                const int sx = square.x + c.offset + x;
                const int sy = square.y + c.offset + y;
                SCOPED_TRACE(testing::Message() << x << ", " << y);
                if (sy < 0) {
                    // The third plane is tested too, because its byte is 77 all over the picture.
                    // A zero there cannot have been copied from a pixel, as it could in the first
                    // plane at column 0.
                    EXPECT_EQ(at(input, 0, y, x), 0.0f) << "zero above the image";
                    EXPECT_EQ(at(input, 2, y, x), 0.0f);
                    continue;
                }
                // The mask repeats the modulo 256 of the picture. Exact equality also shows that
                // the networks receive raw byte values, without scaling or mean subtraction.
                EXPECT_EQ(at(input, 0, y, x), static_cast<float>(sx & 255));
                EXPECT_EQ(at(input, 1, y, x), static_cast<float>(sy & 255));
                EXPECT_EQ(at(input, 2, y, x), 77.0f);
            }
        }
    }
}

TEST_F(OneShotTest, SquaresReachingPastTheImageAreZeroThere) {
    // x 10, y 5, w 40, h 41: the square (-11, -15, 82, 82), resized to 336,
    // its centre 300 kept.
    korvane_test::TempDir dir;
    writePlans(dir, Strategy::Backend);
    auto made = make(dir, Strategy::Backend, 0.94f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    // The fractions are dropped before the square is computed: 10.9 becomes 10 and 41.2 becomes
    // 41, so the side is 2 * 41 = 82. Rounding would give a different square.
    const tolm::Detection detection = korvane_test::detection(10.9f, 5.5f, 40.7f, 41.2f);
    const Seen seen = runOnce(made.value, uniform(200), detection, points());
    const auto* run = seen.of(dir, tolm_plans::kOneShot2Plan);
    ASSERT_NE(run, nullptr);
    const nurlo::Tensor& input = *run->input("data");
    // Crop column 18 + x samples source column about (18 + x) * 82 / 336 - 11.
    for (int c = 0; c < 3; ++c) {
        // Crop row 18 samples source row 18 * 82 / 336 - 15, about -10.6, and crop column 18
        // samples column -6.6, both outside. Position (20, 20) maps to about row -5.7 and column
        // -1.7, still outside, while (150, 150) lands near row 26 and column 30.
        EXPECT_EQ(at(input, c, 0, 150), 0.0f) << "rows above the image";
        EXPECT_EQ(at(input, c, 150, 0), 0.0f) << "columns left of it";
        EXPECT_EQ(at(input, c, 20, 20), 0.0f);
        EXPECT_EQ(at(input, c, 150, 150), 200.0f);
        EXPECT_EQ(at(input, c, 299, 299), 200.0f);
    }
}

TEST_F(OneShotTest, WholeFrameAndEyeStripAreCutAsTheyAre) {
    korvane_test::TempDir dir;
    writePlans(dir, Strategy::Mobile);
    auto made = make(dir, Strategy::Mobile, 0.99f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    const tolm::Image image = coordinates();
    const Seen seen = runOnce(made.value, image, face(), points());

    // The strip around the eyes of the aligned face, at its own size.
    const tolm::IWarperPtr w = warper();
    // The expected strip is rebuilt with the same steps on a separate warper: transform from box
    // and points, warp of the picture, warp of the points, then the strip from the warped points.
    // The points must be moved by the same transform as the picture, or the strip would miss the
    // eyes.
    const tolm::Transformation t = w->createTransformation(face(), points());
    tolm::Image aligned;
    ASSERT_EQ(w->warp(image, t, aligned), TOLMError::Ok);
    tolm::Landmarks5 warped{};
    ASSERT_EQ(w->warp(points(), t, warped), TOLMError::Ok);
    const tolm::Rect strip = tolm_internal::oneshot::eyeStrip(warped, {124, 50});
    // The strip's corner is used as an index into the aligned pixels below, so a negative one must
    // stop the test before memory in front of the buffer is read.
    ASSERT_GE(strip.x, 0);
    ASSERT_GE(strip.y, 0);
    const auto* eyes = seen.of(dir, tolm_plans::kOneShotMobile5Plan);
    ASSERT_NE(eyes, nullptr);
    const nurlo::Tensor& input = *eyes->input("data");
    const uint8_t* pixels = static_cast<const uint8_t*>(aligned.getData());
    // The samples take both ends and a middle position of the 124x50 strip. The aligned face is
    // 250 pixels wide, hence the row step in the index, and exact equality shows that the strip is
    // not resized.
    for (int y : {0, 25, 49})
        for (int x : {0, 61, 123})
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(at(input, c, y, x), pixels[((strip.y + y) * 250 + strip.x + x) * 3 + c])
                    << x << ", " << y << ", " << c;

    // The whole 640x480 frame squeezed to 224x224: its corners stay corners.
    const auto* whole = seen.of(dir, tolm_plans::kOneShotMobile1Plan);
    ASSERT_NE(whole, nullptr);
    const nurlo::Tensor& frame = *whole->input("data");
    // With pixel centres aligned, the first output pixel samples column 0.5 * 640 / 224 - 0.5,
    // about 0.9, and row 0.5 * 480 / 224 - 0.5, about 0.6. The wide tolerance leaves room for the
    // way the resize interpolates.
    EXPECT_NEAR(at(frame, 0, 0, 0), 1.0f, 1.5f);
    EXPECT_NEAR(at(frame, 1, 0, 0), 0.5f, 1.5f);
    // The third byte is constant, so interpolation cannot change it and the comparison can be
    // exact.
    EXPECT_EQ(at(frame, 2, 100, 100), 77.0f);
}

// ---- Spans and validation ----------------------------------------------------------

TEST_F(OneShotTest, SpansAndValidation) {
    korvane_test::TempDir dir;
    writePlans(dir, Strategy::Backend);
    auto made = make(dir, Strategy::Backend, 0.94f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    const auto& estimator = made.value;
    const tolm::Image images[2] = {uniform(50), uniform(60)};
    const tolm::Detection good[2] = {face(), face()};
    // Only the second detection is bad, so the test can see that the first one, which is fine, is
    // not written either.
    tolm::Detection thin[2] = {face(), face()};
    thin[1].rect.width = 0.0f;
    const tolm::Landmarks5 landmarks[2] = {points(), points()};
    const LivenessOneShotRGBEstimation preset{0.25f, 7, 0.125f};

    // The counts are lengths of spans over arrays that always hold two items, so a short span
    // never means a read past the end. The row of zeros has equal counts and is still refused,
    // which makes emptiness an error of its own.
    const struct {
        const char* name;
        uint32_t images, detections, landmarks, outputs;
        const tolm::Detection* detectionData;
        TOLMError expected;
    } cases[] = {
        {"landmarks one short", 2, 2, 1, 2, good, TOLMError::InvalidSpanSize},
        {"detections one short", 2, 1, 2, 2, good, TOLMError::InvalidSpanSize},
        {"outputs one short", 2, 2, 2, 1, good, TOLMError::InvalidSpanSize},
        {"no images", 0, 0, 0, 0, good, TOLMError::InvalidSpanSize},
        {"a detection of width 0", 2, 2, 2, 2, thin, TOLMError::ValidationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LivenessOneShotRGBEstimation out[2] = {preset, preset};
        LivenessOneShotRGBEstimation mean = preset;
        EXPECT_EQ(estimator->estimate(
                      tolm::Span<const tolm::Image>(images, c.images),
                      tolm::Span<const tolm::Detection>(c.detectionData, c.detections),
                      tolm::Span<const tolm::Landmarks5>(landmarks, c.landmarks),
                      tolm::Span<LivenessOneShotRGBEstimation>(out, c.outputs), -1.0f, &mean),
                  c.expected);
        for (const auto* o : {&out[0], &out[1], &mean}) {
            EXPECT_EQ(o->score, preset.score);
            EXPECT_EQ(o->state, preset.state);
        }
    }

    // validate does not look at the landmarks.
    EXPECT_EQ(
        estimator->validate(images, good, tolm::Span<const tolm::Landmarks5>(landmarks, 1), {}),
        TOLMError::Ok);
    // The landmark span is empty in the call below, and the detection error is still found. Each
    // item gets its own code, while the return value only says that at least one failed.
    tolm::Result<TOLMError> errors[2];
    EXPECT_EQ(estimator->validate(images, thin, {}, errors), TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidDetection);
    // The single form answers with the item's own code.
    LivenessOneShotRGBEstimation out = preset;
    EXPECT_EQ(estimator->estimate(images[1], thin[1], points(), out), TOLMError::InvalidDetection);
    EXPECT_EQ(out.score, preset.score);
}

// ---- Failures ----------------------------------------------------------------------

TEST_F(OneShotTest, AnyFailingNetworkFailsTheWholeCallAfterEveryNetworkEnded) {
    korvane_test::TempDir dir;
    writePlans(dir, Strategy::Backend);
    auto made = make(dir, Strategy::Backend, 0.94f);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    // Each of the seven networks takes a turn at failing, so an error is noticed whether it comes
    // from the first, a middle or the last push.
    for (int failing = 0; failing < 7; ++failing) {
        SCOPED_TRACE(failing);
        // The caller's own pixels, wrapped without a copy and freed as soon
        // as the call returns: no network may still read them.
        constexpr size_t kBytes = 640 * 480 * 3;  // a multiple of the 32-byte alignment
        // Memory from aligned_alloc must be given back with free, so the default deleter, which
        // uses delete, would be wrong here. Both images wrap this one buffer.
        std::unique_ptr<uint8_t, void (*)(void*)> pixels(
            static_cast<uint8_t*>(std::aligned_alloc(32, kBytes)), &std::free);
        ASSERT_TRUE(pixels);
        std::memset(pixels.get(), 90, kBytes);
        const tolm::Image images[2] = {
            tolm::Image(640, 480, tolm::Format::R8G8B8, pixels.get(), false),
            tolm::Image(640, 480, tolm::Format::R8G8B8, pixels.get(), false)};
        const tolm::Detection detections[2] = {face(), face()};
        const tolm::Landmarks5 landmarks[2] = {points(), points()};
        LivenessOneShotRGBEstimation out[2] = {{0.25f, 7, 0.125f}, {0.25f, 7, 0.125f}};
        LivenessOneShotRGBEstimation mean{0.25f, 7, 0.125f};
        // The third argument lets that many pushes pass before one fails: with 2, networks 1 and 2
        // are pushed normally and the third push returns the error.
        nurlo::testing::failNextPush(nurlo::Status::Error, 1, failing);
        nurlo::testing::ScopedRecording recording;
        EXPECT_EQ(made.value->estimate(images, detections, landmarks, out, -1.0f, &mean),
                  TOLMError::Internal);
        // Seven records, even when the first push fails, mean that the call does not return early
        // and leave later networks unpushed.
        EXPECT_EQ(recording.take().size(), 7u) << "every network was pushed";
        // The buffer is freed while the estimator is still alive. A network still working on the
        // wrapped pixels would now read freed memory, which is why the call has to wait for every
        // push before it returns.
        pixels.reset();
        for (const auto* o : {&out[0], &out[1], &mean}) EXPECT_EQ(o->state, 7);
        // Clears the fault before the next round sets a new position, so the two cannot add up.
        nurlo::testing::resetFaults();
    }
}

TEST_F(OneShotTest, ResultsShorterThanTheDecodeReadsAreInternal) {
    const struct {
        const char* name;
        const tolm_plans::PlanContract* plan;
        std::vector<float> values;
        bool oneRow;
        TOLMError expected;
    } cases[] = {
        // Network 1 reads value 0 of its rows, network 6 value 1.
        {"one value where index 0 is read",
         &tolm_plans::kOneShot1Plan,
         {0.9f},
         false,
         TOLMError::Ok},
        {"one value where index 1 is read",
         &tolm_plans::kOneShot6Plan,
         {0.4f},
         false,
         TOLMError::Internal},
        {"one row for two images",
         &tolm_plans::kOneShot2Plan,
         {0.8f, 0.05f},
         true,
         TOLMError::Internal},
        {"one row where index 1 is read",
         &tolm_plans::kOneShot7Plan,
         {0.25f, 1.0f},
         true,
         TOLMError::Internal},
    };
    const tolm::Image images[2] = {uniform(50), uniform(60)};
    const tolm::Detection detections[2] = {face(), face()};
    const tolm::Landmarks5 landmarks[2] = {points(), points()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::TempDir dir;
        writePlans(dir, Strategy::Backend);
        // The whole set is written first and then one plan is replaced, so exactly one network has
        // an unexpected output shape.
        constantPlan(*c.plan, c.values, c.oneRow).save(planPath(dir, *c.plan));
        auto made = make(dir, Strategy::Backend, 0.94f);
        // Creation succeeds even with the odd plan. The mismatch is found only when results are
        // decoded, and the log capture therefore starts after this point.
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        LivenessOneShotRGBEstimation out[2] = {{0.25f, 7, 0.125f}, {0.25f, 7, 0.125f}};
        korvane_test::LogCapture log;
        // What counts is whether the element that is read exists. One value per row is enough for
        // network 1, which reads index 0, but not for network 6, which reads index 1.
        EXPECT_EQ(made.value->estimate(images, detections, landmarks, out), c.expected);
        EXPECT_EQ(log.contains("Inference result does not match the plan"),
                  c.expected == TOLMError::Internal);
        if (c.expected == TOLMError::Internal) EXPECT_EQ(out[0].state, 7);
    }
}

// ---- The engine's factory ----------------------------------------------------------

std::string param(const char* name, const char* type, const std::string& value) {
    // Builds one entry of the settings XML, with the value in the x attribute. Nothing is escaped,
    // so names and values must be free of quotes and angle brackets.
    return std::string("<param name=\"") + name + "\" type=\"" + type + "\" x=\"" + value +
           "\" desc=\"\" />";
}

TEST_F(OneShotTest, TheFactoryHandsItsSettingsToTheEstimator) {
    // Each variation changes one outcome. Lowering the real threshold to 0.3 turns state 1 into 0,
    // because 0.356383 is above it. A quality threshold of 0.7 gives state 2, as the quality is
    // 0.687814. A mobile calibration of 0.76 equals D, so the score is 0.76 / (2 * 0.76) = 0.5;
    // its distance from 0.5 is about zero, which makes the quality too low and the state 2.
    const struct {
        const char* name;
        int useMobileNet;
        float real, quality, calibration;  // of the set the switch selects
        // The number of pushes shows which set the switch selected: seven networks for the
        // backend, six for mobile.
        size_t pushes;
        float score;
        int32_t state;
    } cases[] = {
        // Backend D 0.67, mobile D 0.76 (see the combination test).
        {"backend defaults", 0, 0.5f, 0.5f, 0.94f, 7, 0.356383f, 1},
        {"backend real threshold", 0, 0.3f, 0.5f, 0.94f, 7, 0.356383f, 0},
        {"backend quality threshold", 0, 0.3f, 0.7f, 0.94f, 7, 0.356383f, 2},
        {"backend calibration", 0, 0.5f, 0.5f, 0.5f, 7, 0.67f, 0},
        {"mobile", 1, 0.5f, 0.5f, 0.99f, 6, 0.383838f, 1},
        {"mobile real threshold", 1, 0.38f, 0.5f, 0.99f, 6, 0.383838f, 0},
        {"mobile calibration", 1, 0.5f, 0.5f, 0.76f, 6, 0.5f, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane_test::TempDir dir;
        const Strategy set = c.useMobileNet ? Strategy::Mobile : Strategy::Backend;
        // The engine resolves the CPU class by the processor.
        for (const char* suffix : {"cpu", "cpu-avx2"}) writePlans(dir, set, suffix);
        const std::string prefix = c.useMobileNet ? "mobile" : "";
        // Turns a setting name into the key of the selected set. For mobile, the prefix is added
        // and the letter after it is made upper case, so realThreshold becomes
        // mobileRealThreshold. For the backend the name stays as it is.
        auto key = [&](const char* name) {
            std::string k = prefix.empty() ? name : prefix + name;
            if (!prefix.empty())
                k[prefix.size()] = static_cast<char>(std::toupper(k[prefix.size()]));
            return k;
        };
        // The other set's keys hold values that would change the records.
        const std::string section =
            "<section name=\"LivenessOneShotRGBEstimator::Settings\">" +
            param("useMobileNet", "Value::Int1", std::to_string(c.useMobileNet)) +
            param(key("realThreshold").c_str(), "Value::Float1", std::to_string(c.real)) +
            param(key("qualityThreshold").c_str(), "Value::Float1", std::to_string(c.quality)) +
            param(key("calibrationCoeff").c_str(), "Value::Float1", std::to_string(c.calibration)) +
            param(c.useMobileNet ? "realThreshold" : "mobileRealThreshold", "Value::Float1",
                  "0.0") +
            param(c.useMobileNet ? "calibrationCoeff" : "mobileCalibrationCoeff", "Value::Float1",
                  "0.1") +
            "</section>";
        // Values of the unselected set would be noticed if they were used. With the decoy
        // coefficient 0.1, a backend D of 0.67 would give 0.67 / 1.8 + 0.4 / 0.9, about 0.82, in
        // place of 0.356383.
        dir.write("korvane.conf",
                  "<?xml version=\"1.0\"?>\n<settings>" + section + "</settings>\n");
        dir.write("runtime.conf", "<?xml version=\"1.0\"?>\n<settings/>\n");
        // Started first, the runtime keeps the tests' OpenCV thread count (the
        // previous engine stopped it).
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        // The engine reads its settings from this directory, so both files have to be written
        // before it is created.
        auto engine = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
        ASSERT_EQ(engine.getError(), TOLMError::Ok);
        auto made = engine.value->createLivenessOneShotRGBEstimator(nullptr);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        const tolm::Image image = uniform(120);
        LivenessOneShotRGBEstimation out;
        // The recording starts after creation, so the count covers the pushes of this one estimate
        // only.
        nurlo::testing::ScopedRecording recording;
        ASSERT_EQ(made.value->estimate(image, face(), points(), out), TOLMError::Ok);
        EXPECT_EQ(recording.take().size(), c.pushes);
        EXPECT_NEAR(out.score, c.score, 1e-5f);
        EXPECT_EQ(out.state, c.state);
    }
}

}  // namespace
