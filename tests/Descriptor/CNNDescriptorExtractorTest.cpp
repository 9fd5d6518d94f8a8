/*
 * Tests how CNNDescriptorExtractor is created and run, using small generated networks whose
 * outputs echo their inputs, so that tensors, descriptor bytes and scores can be worked out by
 * hand. A test fills in a Conf, writes it as XML beside an ONNX plan in the fixture's directory,
 * and then creates an extractor from those files, directly or through DescriptorFactory. Both
 * files have to be in place before creation. Results are read from return codes, captured log
 * lines, recorded network inputs and descriptor bytes. The simulated processor and the injected
 * faults outlive a single call, so the fixture clears them after each test.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <onnx_writer/OnnxWriter.h>
#include <quintar/Matcher.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Descriptor/Buffer.h"
#include "Descriptor/CNNDescriptorExtractor.h"
#include "DescriptorFixture.h"
#include "SDK/RuntimeContext.h"
#include "support/ComputeThreads.h"
#include "support/FakeCpu.h"
#include "support/NetFixtures.h"

namespace korvane_test {
namespace {

using tolm::TOLMError;
using tolm_internal::CNNDescriptorExtractor;

// Colours of the four quadrants of the fixture warp (grey, every channel):
// top left, top right, bottom left, bottom right.
constexpr uint8_t kQuadrants[4] = {0, 64, 128, 255};
// The normalised value of a grey level with mean 0.5 and sigma 0.5.
float normalised(uint8_t v) { return (v - 127.5f) / 127.5f; }

// A rectangle travels as one Int4 value, with width in z and height in w. For example {125, 0,
// 125, 125} is written as x="125" y="0" z="125" w="125".
std::string rectParam(const char* name, const tolm::Rect& r) {
    return std::string("\t\t<param name=\"") + name + "\" type=\"Value::Int4\" x=\"" +
           std::to_string(r.x) + "\" y=\"" + std::to_string(r.y) + "\" z=\"" +
           std::to_string(r.width) + "\" w=\"" + std::to_string(r.height) + "\" />\n";
}
// The values are text and go into the file unchanged, and the type is free, so a test can write a
// parameter under a type the extractor does not expect. v may hold at most four values, because
// there are only four axis names to index.
std::string numbers(const char* name, const char* type, const std::vector<std::string>& v) {
    static const char* const axes[] = {"x", "y", "z", "w"};
    std::string p = std::string("\t\t<param name=\"") + name + "\" type=\"Value::" + type + "\"";
    for (size_t i = 0; i < v.size(); ++i) p += std::string(" ") + axes[i] + "=\"" + v[i] + "\"";
    return p + " />\n";
}

// One configuration file: a face model of one 2x2 part fed the whole warp,
// mean and sigma 0.5, descriptor length 12 (the flattened input).
struct Conf {
    std::string type = "face";
    int numCrops = 1;
    tolm::Rect center{0, 0, 250, 250};
    std::vector<tolm::Rect> parts{{0, 0, 250, 250}};
    std::string planName = "fx_descriptor";
    std::string mobileName = "fxm_descriptor";
    std::string gpuInt8 = "off";
    // This and the next two members hold the whole parameter line rather than its numbers. Setting
    // one to an empty string removes the parameter from the file, and building it with another
    // type keeps the name but spoils the value.
    std::string mean = numbers("mean", "Float3", {"0.5", "0.5", "0.5"});
    std::string sigma = numbers("sigma", "Float3", {"0.5", "0.5", "0.5"});
    std::string inputSize = numbers("inputSize", "Int2", {"2", "2"});
    // Must equal channels times width times height of the echoed input, here 3 * 2 * 2 = 12. A
    // larger value makes extraction fail even though creation succeeds.
    int length = 12;
    // Further parameter lines, appended inside the descriptor section.
    std::string extra;

    // The crop sections are counted from parts and not from numCrops, so the two can be made to
    // disagree. With parts empty no crop section is written at all, which is how a missing part is
    // tested.
    std::string text() const {
        std::string d = textParam("type", type.c_str()) + intParam("numCrops", numCrops) +
                        rectParam("centerROI", center) + textParam("planName", planName.c_str()) +
                        textParam("planNameMobileNet", mobileName.c_str()) +
                        textParam("gpuInt8", gpuInt8.c_str()) + mean + sigma + inputSize +
                        intParam("length", length) +
                        numbers("garbageScorePlatt", "Float2", {"-1", "0"}) + extra;
        std::string s = "<?xml version=\"1.0\"?>\n<settings>\n\t<section name=\"descriptor\">\n" +
                        d + "\t</section>\n";
        for (size_t i = 0; i < parts.size(); ++i)
            s += "\t<section name=\"crop_" + std::to_string(i) + "\">\n" +
                 rectParam("ROI", parts[i]) + "\t</section>\n";
        return s + "</settings>\n";
    }
};

// A plan that echoes its inputs: "descriptor" is the first input flattened,
// "aggregation" the last one flattened, "garbage" (and with 4 outputs
// "weight") the mean of the last one. Inputs "data", or "data0", "data1",
// ... (N, 3, height, width).
onnx_writer::Model echoNet(uint32_t parts, int width, int height, uint32_t outputs) {
    // The inputs are declared in part order, and "descriptor" and "aggregation" read opposite ends
    // of that list. With one part both echo the same tensor; with two, the descriptor comes from
    // part 0 and the garbage value from part 1.
    onnx_writer::Model m;
    std::vector<std::string> inputs;
    for (uint32_t p = 0; p < parts; ++p) {
        inputs.push_back(parts == 1 ? std::string("data") : "data" + std::to_string(p));
        m.input(inputs.back(), onnx_writer::kFloat, {"N", 3, height, width});
    }
    // Number of values per image once the three planes are flattened, 12 for a 2x2 input and 24
    // for a 2x4 one.
    const int length = 3 * width * height;
    m.node("Flatten", {inputs.front()}, {"descriptor"}).attr("axis", 1);
    m.node("Flatten", {inputs.back()}, {"flat_last"}).attr("axis", 1);
    m.node("Identity", {"flat_last"}, {"aggregation"});
    // A mean written as a matrix product: one row of equal weights 1 / length, 1/12 for a 2x2
    // input. With transB set, Gemm multiplies (N, length) by (length, 1) and yields one mean per
    // image.
    m.initializer("mean_w", {1, length}, std::vector<float>(length, 1.0f / length));
    m.initializer("mean_b", {1}, {0.0f});
    m.node("Gemm", {"flat_last", "mean_w", "mean_b"}, {"garbage"}).attr("transB", 1);
    m.output("descriptor", onnx_writer::kFloat, {"N", length});
    m.output("garbage", onnx_writer::kFloat, {"N", 1});
    m.output("aggregation", onnx_writer::kFloat, {"N", length});
    // Only the value 4 adds the extra output; any other count leaves the three declared above.
    // "weight" is computed exactly like "garbage", so both carry the same number.
    if (outputs == 4) {
        m.node("Gemm", {"flat_last", "mean_w", "mean_b"}, {"weight"}).attr("transB", 1);
        m.output("weight", onnx_writer::kFloat, {"N", 1});
    }
    return m;
}

// Fixture that writes configurations and plans into the temporary directory and builds extractors
// from them. The static helpers produce the test warp and the network input expected from it.
class CNNDescriptorExtractorTest : public DescriptorFactoryTest {
protected:
    // The last runtime context of a test ends the runtime: each test starts
    // it again (its factory's context keeps it up meanwhile).
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, so no test runs on a
        // runtime that did not start.
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // The fake processors are local variables of the test bodies and are gone by the time this
    // runs. Clearing the pointer keeps the next test from reading a dead object, and clearing the
    // faults keeps an armed refusal from hitting an unrelated call.
    void TearDown() override {
        nurlo::testing::resetFaults();
        tolm_internal::RuntimeContext::setCpuInfoForTesting(nullptr);
    }

    // The version is part of the file name, so configurations of several versions can lie side by
    // side. Tests write the same version again to change what the next creation reads.
    void writeConf(uint32_t version, const Conf& conf) {
        dir.write("cnndescriptor_" + std::to_string(version) + ".conf", conf.text());
    }
    // The suffix names the device class the plan is for, so "fx_descriptor" with "cpu" becomes
    // fx_descriptor_cpu.plan. A plan has to exist for the class that the extractor finally settles
    // on, not just for the one requested.
    void writePlan(const std::string& name, const onnx_writer::Model& model,
                   const char* suffix = "cpu") {
        writeModel(dir, name + "_" + suffix + ".plan", model);
    }
    // Version 54, CPU, no mobile network, unless asked.
    tolm::ResultValue<TOLMError, tolm::IDescriptorExtractorPtr> create(
        uint32_t version = 54, bool mobile = false,
        nurlo::DeviceClass deviceClass = nurlo::DeviceClass::CPU,
        nurlo::runtime::LaunchOptions options = {}) {
        return CNNDescriptorExtractor::create(dir.path().c_str(), version, mobile, deviceClass,
                                              options);
    }
    // The default configuration and echo plan of `version`, and its extractor.
    tolm::IDescriptorExtractorPtr ready(uint32_t version = 54, const Conf& conf = Conf(),
                                        uint32_t outputs = 3) {
        // The plan gets one input per entry of conf.parts and is 2x2 whatever conf.inputSize says,
        // so a test with another input size has to write its own plan.
        writeConf(version, conf);
        writePlan(conf.planName, echoNet(static_cast<uint32_t>(conf.parts.size()), 2, 2, outputs));
        auto made = create(version);
        // A non-fatal check, since the fatal form cannot be used in a function that returns a
        // value. After a failed creation the test goes on with whatever value the result holds.
        EXPECT_EQ(made.getError(), TOLMError::Ok);
        return made.value;
    }

    // A 250x250 warp of the four grey quadrants.
    static tolm::Image quadrantWarp() {
        tolm::Image image(250, 250, tolm::Format::R8G8B8);
        uint8_t* p = static_cast<uint8_t*>(image.getData());
        // The index adds 2 for the lower half and 1 for the right half: pixel x=200, y=10 takes
        // entry 1, which is 64, and x=10, y=200 takes entry 2, which is 128. The offset assumes
        // rows packed without padding, 750 bytes each.
        for (int y = 0; y < 250; ++y)
            for (int x = 0; x < 250; ++x)
                for (int c = 0; c < 3; ++c)
                    p[(y * 250 + x) * 3 + c] = kQuadrants[(y >= 125 ? 2 : 0) + (x >= 125 ? 1 : 0)];
        return image;
    }
    static std::vector<float> inputOf(const nurlo::testing::RunRecord& record,
                                      const std::string& name) {
        // An input the network does not have gives an empty vector, which then fails the size
        // check in expectValues instead of crashing. The values are copied, so they stay usable
        // apart from the record.
        const nurlo::Tensor* t = record.input(name);
        if (!t) return {};
        const float* v = static_cast<const float*>(t->buf(0));
        return std::vector<float>(v, v + t->elementCount());
    }
    static void expectValues(const std::vector<float>& actual, const std::vector<float>& expected) {
        // The size check is fatal so that the loop cannot index past the shorter vector. It leaves
        // only this helper, and the calling test carries on.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << i;
    }
    // The 2x2 input of the whole quadrant warp, three identical planes.
    static std::vector<float> wholeWarpInput() {
        // Each cell of the 2x2 input covers one quadrant of a single colour, so resizing leaves
        // the greys unchanged. One plane is about -1, -0.498, 0.004 and 1, and the planes follow
        // one another rather than being interleaved by pixel.
        std::vector<float> v;
        for (int c = 0; c < 3; ++c)
            for (uint8_t q : kQuadrants) v.push_back(normalised(q));
        return v;
    }
};

// Each case changes one setting of a configuration that works, so the code and message can be tied
// to that setting. The plan is written once, which leaves the cases that alter its name as the
// only ones that can miss it.
TEST_F(CNNDescriptorExtractorTest, CreationRefusesWhatTheConfigurationGetsWrong) {
    writePlan("fx_descriptor", echoNet(1, 2, 2, 3));
    struct Case {
        const char* what;
        Conf conf;
        TOLMError code;
        const char* message;
    };
    // Applies one change to a fresh default Conf and returns it, so no case sees the change of
    // another.
    auto with = [](auto change) {
        Conf c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"numCrops 0", with([](Conf& c) { c.numCrops = 0; }), TOLMError::InvalidConfig,
         "[CNNDescriptorExtractor] Incorrect number of networks specified: 0."},
        {"numCrops 17", with([](Conf& c) { c.numCrops = 17; }), TOLMError::InvalidConfig,
         "[CNNDescriptorExtractor] Incorrect number of networks specified: 17."},
        {"centre past the warp", with([](Conf& c) {
             // 0 + 251 passes the right edge of the 250 pixel warp by one.
             c.center = {0, 0, 251, 250};
         }),
         TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [0,0,251,250]."},
        {"centre inside", with([](Conf& c) {
             // 10 + 240 = 250 touches the edge exactly and is accepted, which fixes the bound as
             // inclusive. It also shows that the centre need not start at the corner.
             c.center = {10, 10, 240, 240};
         }),
         TOLMError::Ok, nullptr},
        {"negative x", with([](Conf& c) {
             // The right edge, -1 + 200 = 199, lies inside the warp, so only a check of the origin
             // itself can refuse this one.
             c.center = {-1, 0, 200, 200};
         }),
         TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [-1,0,200,200]."},
        {"zero width", with([](Conf& c) {
             c.center = {0, 0, 0, 250};
         }),
         TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [0,0,0,250]."},
        {"negative width", with([](Conf& c) {
             // 100 - 50 = 50 would pass a test of the far edge alone, so the width needs its own
             // check for being positive.
             c.center = {100, 0, -50, 250};
         }),
         TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [100,0,-50,250]."},
        {"part past the warp", with([](Conf& c) {
             // 200 + 51 = 251 crosses the right edge by one. Part regions obey the same bound as
             // the centre but are reported with their part number.
             c.parts = {{200, 0, 51, 10}};
         }),
         TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect part network ROI specified: [200,0,51,10] for part "
         "0."},
        {"part missing", with([](Conf& c) { c.parts.clear(); }), TOLMError::Internal,
         "[CNNDescriptorExtractor] Incorrect part network ROI specified: [0,0,0,0] for part 0."},
        {"empty plan name", with([](Conf& c) { c.planName = ""; }), TOLMError::InvalidConfig,
         "[CNNDescriptorExtractor] planName option isn't specified"},
        {"plan name with a slash", with([](Conf& c) { c.planName = "sub/fx_descriptor"; }),
         TOLMError::InvalidConfig, "planName option isn't a plain file name: sub/fx_descriptor"},
        {"plan name with ..", with([](Conf& c) { c.planName = "..fx_descriptor"; }),
         TOLMError::InvalidConfig, "planName option isn't a plain file name: ..fx_descriptor"},
        {"unknown type", with([](Conf& c) { c.type = "dog"; }), TOLMError::Unsupported,
         "[CNNDescriptorExtractor] Unsupported type of descriptor: dog"},
        {"sigma missing", with([](Conf& c) { c.sigma = ""; }), TOLMError::InvalidConfig,
         "[CNNDescriptorExtractor] Incorrect sigma specified: [0.000000,0.000000,0.000000]."},
        {"sigma of another type", with([](Conf& c) {
             // A value of the wrong type reads as zeros and not as converted numbers. The message
             // therefore shows 0.000000 although the file says 1.
             c.sigma = numbers("sigma", "Int3", {"1", "1", "1"});
         }),
         TOLMError::InvalidConfig, "Incorrect sigma specified: [0.000000,0.000000,0.000000]."},
        {"negative sigma", with([](Conf& c) {
             // One bad component is enough to refuse the whole triple.
             c.sigma = numbers("sigma", "Float3", {"0.5", "-1", "0.5"});
         }),
         TOLMError::InvalidConfig, "Incorrect sigma specified"},
        {"input size missing", with([](Conf& c) { c.inputSize = ""; }), TOLMError::InvalidConfig,
         "[CNNDescriptorExtractor] Incorrect input size specified: [0,0]."},
        {"input size of another type", with([](Conf& c) {
             c.inputSize = numbers("inputSize", "Float2", {"2", "2"});
         }),
         TOLMError::InvalidConfig, "Incorrect input size specified: [0,0]."},
        {"plan missing", with([](Conf& c) { c.planName = "absent"; }), TOLMError::ModelNotLoaded,
         "[CNNDescriptorExtractor] Failed to open network from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeConf(54, c.conf);
        // Made anew for each case, so a message logged by an earlier case cannot satisfy this one.
        LogCapture log;
        auto made = create();
        EXPECT_EQ(made.getError(), c.code);
        // The result must carry an extractor exactly when the code is Ok; a refusal may not hand
        // out a half-built one.
        EXPECT_EQ(static_cast<bool>(made.value), c.code == TOLMError::Ok);
        if (c.message) EXPECT_TRUE(log.contains(c.message)) << c.message;
    }

    // "mean" of another type reads as zeros.
    Conf intMean;
    // The same mistake that makes sigma invalid is accepted here, because a mean of zero is a
    // usable value while a sigma of zero is not.
    intMean.mean = numbers("mean", "Int3", {"1", "1", "1"});
    writeConf(54, intMean);
    LogCapture log;
    ASSERT_EQ(create().getError(), TOLMError::Ok);
    EXPECT_TRUE(
        log.contains("[CNNDescriptorExtractor]     mean      : [0.000000,0.000000,0.000000]"));
    for (const char* line :
         {"[CNNDescriptorExtractor] Configuration:", "[CNNDescriptorExtractor]     version   : 54",
          "[CNNDescriptorExtractor]     useMobNet : 0",
          "[CNNDescriptorExtractor]     centerROI : [0,0,250,250]",
          "[CNNDescriptorExtractor]     inputSize : [2,2]",
          "[CNNDescriptorExtractor]     type : [face]",
          "[CNNDescriptorExtractor] Part [0] configuration:",
          "[CNNDescriptorExtractor]     roi  : [0,0,250,250]"})
        EXPECT_TRUE(log.contains(line)) << line;

    log.take();
    // Neither version 43 nor version 57 has a file, yet their codes differ: 43 is refused for its
    // number, while 57 gets as far as looking for its configuration.
    EXPECT_EQ(create(43).getError(), TOLMError::InvalidConfig);
    EXPECT_EQ(create(57).getError(), TOLMError::ModelNotLoaded) << "no file";
    EXPECT_TRUE(log.contains("[CNNDescriptorExtractor] Failed to load CNN descriptor config from " +
                             dir.path() + "/cnndescriptor_57.conf."));
    // No GPU plan has been written in this test. Getting InvalidInput rather than ModelNotLoaded
    // shows that the device id is refused before the missing plan matters.
    nurlo::runtime::LaunchOptions badGpu;
    badGpu.deviceId = 16;
    EXPECT_EQ(create(54, false, nurlo::DeviceClass::GPU, badGpu).getError(),
              TOLMError::InvalidInput);
}

// Every case asks for the 8-bit GPU class, and the configuration, processor and network decide
// whether it is granted or lowered to plain GPU.
TEST_F(CNNDescriptorExtractorTest, EightBitGpuPlansOnlyWhereAllowed) {
    const onnx_writer::Model net = echoNet(1, 2, 2, 3);
    // Both networks get both plans, so the class chosen depends on the rules and never on which
    // file happens to be there.
    for (const char* suffix : {"gpu", "gpu-int8"}) {
        writePlan("fx_descriptor", net, suffix);
        writePlan("fxm_descriptor", net, suffix);
    }
    const FakeCpu arm = FakeCpu::arm();
    const FakeCpu x86 = FakeCpu::withAvx2();
    const char* warning =
        "[DescriptorFactory] GPU on ARM64 doesnt support gpuint8 plans, mobilenet is not "
        "supported too";
    struct Case {
        const char* what;
        const char* gpuInt8;
        const FakeCpu* cpu;
        bool mobile;
        nurlo::DeviceClass expected;
        bool warns;
    };
    // The comparison with "on" is case sensitive, and any other text turns 8-bit plans off without
    // a warning. The warning appears only when the configuration allowed them but the processor or
    // the mobile network did not, and it has the same wording on x86.
    const Case cases[] = {
        {"on, x86", "on", &x86, false, nurlo::DeviceClass::GPU_INT8, false},
        {"on, ARM", "on", &arm, false, nurlo::DeviceClass::GPU, true},
        {"ON is not on", "ON", &x86, false, nurlo::DeviceClass::GPU, false},
        {"mobile network", "on", &x86, true, nurlo::DeviceClass::GPU, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conf conf;
        conf.gpuInt8 = c.gpuInt8;
        writeConf(54, conf);
        tolm_internal::RuntimeContext::setCpuInfoForTesting(c.cpu);
        LogCapture log;
        auto made = create(54, c.mobile, nurlo::DeviceClass::GPU_INT8);
        ASSERT_EQ(made.getError(), TOLMError::Ok);
        // The device class is not reached through the interface pointer here, so the test casts
        // down to the concrete type that create() builds.
        const auto* extractor = static_cast<const CNNDescriptorExtractor*>(made.value.get());
        EXPECT_EQ(extractor->deviceClass(), c.expected);
        EXPECT_EQ(log.contains(warning), c.warns);
        // The logged path proves which file was opened, not merely which class the extractor
        // reports.
        const std::string plan =
            c.expected == nurlo::DeviceClass::GPU ? "_gpu.plan" : "_gpu-int8.plan";
        EXPECT_TRUE(log.contains("[CNNDescriptorExtractor] model loaded: " + dir.path() + "/" +
                                 (c.mobile ? "fxm_descriptor" : "fx_descriptor") + plan));
    }
}

// Follows the device class from its two sources, the launch options of the caller and the runtime
// context, down to the extractor that the factory returns.
TEST_F(CNNDescriptorExtractorTest, FactoryPlacesExtractorsByOptionsOrTheRuntime) {
    const onnx_writer::Model net = echoNet(1, 2, 2, 3);
    for (const char* suffix : {"cpu", "cpu-avx2", "gpu", "gpu-int8"})
        writePlan("fx_descriptor", net, suffix);
    Conf conf;
    conf.gpuInt8 = "on";
    writeConf(54, conf);
    // Plans are written for fx_descriptor only, so the mobile network has to be off for the
    // factory to find one.
    setSetting("useMobileNet", tolm::ISettingsProvider::Value(0));
    const FakeCpu x86 = FakeCpu::withAvx2();
    tolm_internal::RuntimeContext::setCpuInfoForTesting(&x86);
    auto runtimeSettings = tolm_internal::Config::create();
    runtimeSettings->setValue("Runtime", "deviceClass", tolm::ISettingsProvider::Value("gpu"));
    tolm_internal::RuntimeContext gpu;
    gpu.loadOptions(tolm::ISettingsProviderPtr(runtimeSettings.get()));
    auto gpuFactory = tolm_internal::DescriptorFactory::create(gpu, engine.get());
    auto placed = [](const tolm::IDescriptorExtractorPtr& e) {
        return static_cast<const CNNDescriptorExtractor*>(e.get())->deviceClass();
    };
    // Null options leave the placement to the runtime context. The same extractor must also report
    // concurrent CPU launches as on, in contrast to the explicit options further down.
    auto made = gpuFactory->createExtractor(54, nullptr);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(placed(made.value), nurlo::DeviceClass::GPU_INT8) << "a GPU runtime asks for 8 bits";
    EXPECT_TRUE(static_cast<const CNNDescriptorExtractor*>(made.value.get())
                    ->launchOptions()
                    .concurrentLaunchOnCpu);
    // The existing factory picks up the rewritten file, so the configuration is read at each
    // creation and not kept from the first one.
    conf.gpuInt8 = "off";
    writeConf(54, conf);
    made = gpuFactory->createExtractor(54, nullptr);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(placed(made.value), nurlo::DeviceClass::GPU);

    // Both fields differ from what the GPU context gave above, so each check below can pass only
    // if the options passed in were used.
    tolm::LaunchOptions options;
    options.deviceClass = tolm::DeviceClass::CPU;
    options.runConcurrently = false;
    made = gpuFactory->createExtractor(54, &options);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(placed(made.value), nurlo::DeviceClass::CPU) << "the caller's options win";
    EXPECT_FALSE(static_cast<const CNNDescriptorExtractor*>(made.value.get())
                     ->launchOptions()
                     .concurrentLaunchOnCpu);
    const tolm_internal::RuntimeContext cpu;  // "auto" on the fake AVX2 processor
    made =
        tolm_internal::DescriptorFactory::create(cpu, engine.get())->createExtractor(54, nullptr);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(placed(made.value), nurlo::DeviceClass::CPU_AVX2) << "a CPU runtime on AVX2";
}

// The mobile network ignores numCrops but still takes its region from section crop_0, and it uses
// its own coefficients for the garbage score.
TEST_F(CNNDescriptorExtractorTest, MobileNetworkIsOnePartReadingPartZerosRegion) {
    writePlan("fxm_descriptor", echoNet(1, 2, 2, 3));
    Conf conf;
    conf.numCrops = 5;  // not read
    // The file also holds the ordinary pair (-1, 0). Having the opposite sign here makes the score
    // tell which pair was read.
    conf.extra = numbers("garbageScorePlattMobile", "Float2", {"1", "0"});
    // The height, 0 + 251, passes the warp by one. The refusal shows that the region of part 0 is
    // checked even for the mobile network.
    conf.parts = {{0, 0, 250, 251}};
    writeConf(54, conf);
    LogCapture log;
    EXPECT_EQ(create(54, true).getError(), TOLMError::Internal);
    EXPECT_TRUE(log.contains("Incorrect part network ROI specified: [0,0,250,251] for part 0."));

    conf.parts = {{0, 0, 250, 250}};
    writeConf(54, conf);
    auto made = create(54, true);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(static_cast<const CNNDescriptorExtractor*>(made.value.get())->numCrops(), 1u);
    // The mobile coefficients (1, 0) score the mean m as platt(m, 1, 0).
    auto d = descriptor(54);
    writeConf(54, conf);
    auto score = made.value->extractFromWarpedImage(quadrantWarp(), d.get());
    ASSERT_EQ(score.getError(), TOLMError::Ok);
    const std::vector<float> input = wholeWarpInput();
    // The greys average (0 + 64 + 128 + 255) / 4 = 111.75, which normalises to about -0.124.
    // Because this is not zero, the sign of the first coefficient changes the score.
    float mean = 0;
    for (float v : input) mean += v / input.size();
    EXPECT_NEAR(score.value, matcher::platt(mean, 1.0f, 0.0f), 1e-5f);
}

// Records what the network is fed, to check the input names, the order of parts and the pixels of
// each region.
TEST_F(CNNDescriptorExtractorTest, PartsBindInPartOrderFromTheirRegions) {
    const tolm::Image warp = quadrantWarp();
    // One whole-warp part: "data", the centre region of the warp itself.
    {
        auto extractor = ready();
        auto d = descriptor(54);
        // Opened after the extractor is ready, just ahead of the extraction whose network run is
        // to be inspected.
        nurlo::testing::ScopedRecording recording;
        auto score = extractor->extractFromWarpedImage(warp, d.get());
        ASSERT_EQ(score.getError(), TOLMError::Ok);
        const auto records = recording.take();
        ASSERT_EQ(records.size(), 1u);
        expectValues(inputOf(records[0], "data"), wholeWarpInput());
        EXPECT_FALSE(records[0].input("data0"));
        // Output 0 echoes the input: quantised, 1.0 wrapping to 0.
        const std::vector<uint8_t> plane = {0, 64, 128, 0};
        // The expected bytes match v * 128 + 128 with the fraction dropped: -1 gives 0, -0.498
        // gives 64, 0.004 gives 128, and 1 gives 256, which is 0 in eight bits.
        std::vector<uint8_t> expected;
        for (int c = 0; c < 3; ++c) expected.insert(expected.end(), plane.begin(), plane.end());
        EXPECT_EQ(bytesOf(*d), expected);
        EXPECT_EQ(d->getModelVersion(), 54u);
    }
    // Two parts: the whole warp, then its top right quadrant cut out and
    // resized; and the canvas of the warp's size under a smaller centre.
    Conf conf;
    conf.numCrops = 2;
    // The second region lies wholly within the top right quadrant, so its crop is a single grey of
    // 64 whatever the resizing does.
    conf.parts = {{0, 0, 250, 250}, {125, 0, 125, 125}};
    auto extractor = ready(54, conf);
    auto b = batch(2, 54);
    const tolm::Image warps[2] = {warp, warp};
    float scores[2];
    nurlo::testing::ScopedRecording recording;
    ASSERT_EQ(extractor
                  ->extractFromWarpedImageBatch(tolm::Span<const tolm::Image>(warps, 2), b.get(),
                                                tolm::Span<float>(scores, 2))
                  .getError(),
              TOLMError::Ok);
    const auto records = recording.take();
    // Both images go through in one run, as N = 2, instead of one run per image.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].input("data"));
    std::vector<float> both = wholeWarpInput();
    both.insert(both.end(), both.begin(), both.end());
    expectValues(inputOf(records[0], "data0"), both);
    // Two images of 12 values each, all about -0.498. Their mean is that same number, which makes
    // the expected garbage score below exact.
    expectValues(inputOf(records[0], "data1"), std::vector<float>(24, normalised(kQuadrants[1])));
    EXPECT_NEAR(scores[1], matcher::platt(normalised(kQuadrants[1]), -1.0f, 0.0f), 1e-5f)
        << "the garbage value is the mean of part 1";

    // A centre of the top left quadrant sits on a canvas of the warp's size:
    // the quadrant fills the top left of the input, zeros the rest.
    Conf centre;
    centre.center = {0, 0, 125, 125};
    centre.inputSize = numbers("inputSize", "Int2", {"2", "2"});
    auto centred = ready(54, centre);
    auto d = descriptor(54);
    ASSERT_EQ(centred->extractFromWarpedImage(warp, d.get()).getError(), TOLMError::Ok);
    // Reading the records earlier emptied the recorder, so the single record counted here belongs
    // to the centred extractor, and creating that extractor added none.
    const auto canvas = recording.take();
    ASSERT_EQ(canvas.size(), 1u);
    // The canvas is filled with grey 0 before normalisation, so padding reaches the network as -1
    // and not as 0.
    const float zero = (0 - 127.5f) / 127.5f;
    std::vector<float> expected;
    for (int c = 0; c < 3; ++c)
        for (float v : {normalised(kQuadrants[0]), zero, zero, zero}) expected.push_back(v);
    expectValues(inputOf(canvas[0], "data"), expected);
}

// Each bad call is made through the asynchronous form, which must throw, and through the
// synchronous forms, which must return the same code.
TEST_F(CNNDescriptorExtractorTest, BatchChecksInOrderThrownAndReturned) {
    auto extractor = ready();
    writeConf(45, Conf());
    // This extractor loads the plan that ready() wrote for version 54, since both configurations
    // name the same plan.
    auto old = create(45);
    ASSERT_EQ(old.getError(), TOLMError::Ok);
    writeConf(46, Conf());
    const tolm::Image warp = quadrantWarp();
    const tolm::Image small(100, 100, tolm::Format::R8G8B8);
    const tolm::Image three[3] = {warp, warp, warp};
    auto b3 = batch(3, 54);
    auto b2 = batch(2, 54);
    auto b46 = batch(3, 46);
    auto d46 = descriptor(46);
    const tolm::IDescriptorPtr callerDescriptor = CallerDescriptor::create();
    const tolm::IDescriptorBatchPtr callerBatch = CallerBatch::create();
    float scores[3];
    // The image and score counts are kept apart from the arrays, so a case can pass spans of
    // unequal or zero length. The extractor is held as a pointer to the smart pointer, which lets
    // a case choose between versions 54 and 45.
    struct Case {
        const char* what;
        const tolm::IDescriptorExtractorPtr* extractor;
        uint32_t images;
        const tolm::Image* list;
        tolm::IDescriptorBatch* batch;
        tolm::IDescriptor* aggregation;
        uint32_t scores;
        TOLMError code;
        const char* message;
    };
    const tolm::Image mixed[2] = {warp, small};
    // Several cases break more than one rule, and the code they expect shows which check comes
    // first. With 3 images, 2 scores and a batch of 2, the span mismatch wins over the capacity;
    // with mixed sizes at version 45 and null outputs, the image size wins over both other errors.
    const Case cases[] = {
        {"no images", &extractor, 0, three, b3.get(), nullptr, 0, TOLMError::InvalidSpanSize,
         "[CNNDescriptorExtractor] one of the input spans was empty!"},
        {"score span of another size before the batch size", &extractor, 3, three, b2.get(),
         nullptr, 2, TOLMError::InvalidSpanSize,
         "[CNNDescriptorExtractor] Input spans must be of the same size!"},
        {"an empty score span", &extractor, 3, three, b3.get(), nullptr, 0,
         TOLMError::InvalidSpanSize, "Input spans must be of the same size!"},
        {"an image of another size before the version", &old.value, 2, mixed, nullptr, nullptr, 2,
         TOLMError::ValidationFailed, "Wrong image size (100x100); should be (250x250)."},
        {"two images at version 45 before the null outputs", &old.value, 2, three, nullptr, nullptr,
         2, TOLMError::Internal,
         "[CNNDescriptorExtractor] Model of version 45 doesnt support batch computing"},
        {"neither batch nor aggregation", &extractor, 3, three, nullptr, nullptr, 3,
         TOLMError::InvalidInput,
         "[CNNDescriptorExtractor] descriptor batch or aggregated descriptor must be not "
         "nullptr."},
        {"capacity 2 for 3 images", &extractor, 3, three, b2.get(), nullptr, 3,
         TOLMError::InvalidDescriptorBatch,
         "[CNNDescriptorExtractor] batch is too small. Actual size 2. Need: 3"},
        {"a batch of another version", &extractor, 3, three, b46.get(), nullptr, 3,
         TOLMError::IncompatibleModelVersions,
         "[CNNDescriptorExtractor] Invalid batch model version 46; should be (54)."},
        {"a batch made elsewhere", &extractor, 3, three, callerBatch.get(), nullptr, 3,
         TOLMError::InvalidDescriptorBatch,
         "[CNNDescriptorExtractor] batch was not made by this library."},
        {"an aggregation made elsewhere", &extractor, 3, three, b3.get(), callerDescriptor.get(), 3,
         TOLMError::InvalidDescriptor,
         "[CNNDescriptorExtractor] Aggregation descriptor was not made by this library."},
        {"an aggregation of another version", &extractor, 3, three, b3.get(), d46.get(), 3,
         TOLMError::IncompatibleModelVersions,
         "[CNNDescriptorExtractor] Invalid aggregation model version 46; should be (54)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tolm::Span<const tolm::Image> images(c.list, c.images);
        const tolm::Span<float> span(scores, c.scores);
        LogCapture log;
        // The error must come out of the call itself and not out of the returned future, because
        // these checks precede any work on the images.
        try {
            (void)(*c.extractor)
                ->extractFromWarpedImageBatchAsync(images, c.batch, c.aggregation, span);
            ADD_FAILURE() << "not thrown";
        } catch (const tolm::Exception& e) {
            EXPECT_EQ(e.getError(), c.code);
        }
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_EQ((*c.extractor)
                      ->extractFromWarpedImageBatch(images, c.batch, c.aggregation, span)
                      .getError(),
                  c.code);
        // The overload without an aggregation can be compared only when the case passes none.
        if (!c.aggregation)
            EXPECT_EQ((*c.extractor)->extractFromWarpedImageBatch(images, c.batch, span).getError(),
                      c.code);
    }
    EXPECT_EQ(b3->getCount(), 0u) << "nothing ran";

    // One image works at version 45.
    auto b45 = batch(1, 45);
    float one = 0;
    EXPECT_EQ(old.value
                  ->extractFromWarpedImageBatch(tolm::Span<const tolm::Image>(&warp, 1), b45.get(),
                                                tolm::Span<float>(&one, 1))
                  .getError(),
              TOLMError::Ok);

    // The single form: the image's own code, then the descriptor.
    EXPECT_EQ(extractor->extractFromWarpedImage(small, descriptor(54).get()).getError(),
              TOLMError::InvalidImageSize);
    // A missing descriptor is InvalidDescriptor in this form, whereas the batch form with neither
    // output given answers InvalidInput.
    EXPECT_EQ(extractor->extractFromWarpedImage(warp, nullptr).getError(),
              TOLMError::InvalidDescriptor);
    EXPECT_EQ(extractor->extractFromWarpedImage(warp, d46.get()).getError(),
              TOLMError::IncompatibleModelVersions);
    EXPECT_EQ(extractor->extractFromWarpedImage(warp, callerDescriptor.get()).getError(),
              TOLMError::InvalidDescriptor)
        << "only this library's descriptors are written";
    // The overall code only says that some image failed, and the second span tells which: entry 0
    // stays Ok and entry 1 names the wrong size.
    tolm::Result<TOLMError> errors[2];
    EXPECT_EQ(extractor
                  ->validate(tolm::Span<const tolm::Image>(mixed, 2),
                             tolm::Span<tolm::Result<TOLMError>>(errors, 2))
                  .getError(),
              TOLMError::ValidationFailed);
    EXPECT_EQ(errors[0].getError(), TOLMError::Ok);
    EXPECT_EQ(errors[1].getError(), TOLMError::InvalidImageSize);
}

// Body extractors skip the centre, the crop sections and the normalisation, so a configuration
// without them must still load.
TEST_F(CNNDescriptorExtractorTest, HumanExtractorsTakeBodyWarpsAndScoreOne) {
    Conf conf;
    conf.type = "human";
    conf.center = {0, 0, 0, 0};  // not read for bodies
    conf.parts.clear();
    conf.sigma = "";  // bodies are not normalised
    conf.inputSize = numbers("inputSize", "Int2", {"2", "4"});
    // 3 planes of 2 by 4 pixels make 24 values, matching the width 2 and height 4 given to the
    // plan below.
    conf.length = 24;
    writeConf(60, conf);
    writePlan("fx_descriptor", echoNet(1, 2, 4, 3));
    auto made = create(60);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    EXPECT_EQ(made.value->getDescriptorType(), tolm::DescriptorType::Human);
    auto d = descriptor(60);
    // The face warp size is refused here, so the accepted image size depends on the descriptor
    // type.
    EXPECT_EQ(made.value->extractFromWarpedImage(quadrantWarp(), d.get()).getError(),
              TOLMError::InvalidImageSize);
    tolm::Image body(128, 256, tolm::Format::R8G8B8);
    std::memset(body.getData(), 0, 128 * 256 * 3);
    LogCapture log;
    auto score = made.value->extractFromWarpedImage(body, d.get());
    ASSERT_EQ(score.getError(), TOLMError::Ok);
    // The plan has a garbage output and the file has coefficients for it, yet the score is the
    // constant 1.
    EXPECT_EQ(score.value, 1.0f);
    EXPECT_TRUE(log.contains("Loaded model doesn't support Garbage score computing"));
    // A normalised zero would be -1 and give byte 0, so 128 in each place tells the two apart.
    EXPECT_EQ(bytesOf(*d), std::vector<uint8_t>(24, 128)) << "raw zeros, not normalised";
}

// The mismatch between the configured length and the plan is not noticed at creation. It surfaces
// only when the outputs are decoded, and then nothing of the caller's may have changed.
TEST_F(CNNDescriptorExtractorTest, ShortOutputsFailWithNothingWritten) {
    Conf conf;
    conf.length = 16;  // the plan gives 12 values per image
    auto extractor = ready(54, conf);
    auto d = descriptor(54);
    // Filled with known bytes first, so that even a partial write would show in the comparison
    // after the failed call.
    d->setDescriptor(run(3, 16).data());
    const tolm::Image warp = quadrantWarp();
    LogCapture log;
    EXPECT_EQ(extractor->extractFromWarpedImage(warp, d.get()).getError(), TOLMError::Internal);
    EXPECT_EQ(bytesOf(*d), run(3, 16));
    auto b = batch(1, 54);
    // An arbitrary start value that must survive the failed call.
    float score = 7;
    EXPECT_EQ(extractor
                  ->extractFromWarpedImageBatch(tolm::Span<const tolm::Image>(&warp, 1), b.get(),
                                                tolm::Span<float>(&score, 1))
                  .getError(),
              TOLMError::Internal);
    EXPECT_EQ(b->getCount(), 0u);
    EXPECT_EQ(score, 7.0f);
    // Unlike the argument checks, this failure arises after the call has returned its future, so
    // it has to be delivered by get().
    auto future = extractor->extractFromWarpedImageBatchAsync(
        tolm::Span<const tolm::Image>(&warp, 1), b.get(), nullptr, tolm::Span<float>(&score, 1));
    try {
        future.get();
        ADD_FAILURE() << "decoded";
    } catch (const tolm::Exception& e) {
        EXPECT_EQ(e.getError(), TOLMError::Internal);
    }
}

TEST_F(CNNDescriptorExtractorTest, AFailingPartEndsTheCallOnlyAfterTheOthers) {
    // Part 0's cut is refused (the first host task of the call) while part 1
    // still crops the caller's wrapped pixels, which are freed as soon as the
    // call returns (ASan watches).
    Conf conf;
    conf.numCrops = 2;
    // Part 0 covers only a quadrant and has to be cut out, while part 1 takes the whole warp. The
    // two therefore read the same pixels through separate tasks.
    conf.parts = {{0, 0, 125, 125}, {0, 0, 250, 250}};
    auto extractor = ready(54, conf);
    auto b = batch(4, 54);
    // Whether a surviving task is still reading when the call returns depends on timing, so the
    // sequence is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto pixels = std::make_unique<tolm_internal::AlignedBytes>(250 * 250 * 3, uint8_t{90});
        const tolm::Image wrapped(250, 250, tolm::Format::R8G8B8, pixels->data(), false);
        const tolm::Image images[4] = {wrapped, wrapped, wrapped, wrapped};
        float scores[4];
        // Set again on every round, immediately before the call it is meant to hit, because the
        // refusal applies to the next push only.
        nurlo::testing::refuseNextPushAsync(1);
        LogCapture log;
        EXPECT_EQ(extractor
                      ->extractFromWarpedImageBatch(tolm::Span<const tolm::Image>(images, 4),
                                                    b.get(), tolm::Span<float>(scores, 4))
                      .getError(),
                  TOLMError::Internal);
        // Freed straight after the return, so a crop still running at this point would read
        // released memory.
        pixels.reset();
        EXPECT_TRUE(log.contains("Failed to push async function"));
        // The same batch serves all rounds, and a failed call must leave it empty for the next.
        EXPECT_EQ(b->getCount(), 0u);
    }
}

// Here the failure arises while the inputs are being handed to the device, and it must still wait
// for the part already at work on the host.
TEST_F(CNNDescriptorExtractorTest, ARefusedDeviceTransferFailsTheFutureAfterTheCutParts) {
    // On a GPU class the whole-warp part's transfer is refused at once, while
    // the cut part before it already reads the caller's wrapped pixels.
    Conf conf;
    conf.numCrops = 2;
    conf.parts = {{0, 0, 125, 125}, {0, 0, 250, 250}};
    writeConf(54, conf);
    // The plan takes two inputs, one per part, and is written for the GPU class only, matching the
    // class requested next.
    writePlan("fx_descriptor", echoNet(2, 2, 2, 3), "gpu");
    auto made = create(54, false, nurlo::DeviceClass::GPU);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    auto b = batch(2, 54);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto pixels = std::make_unique<tolm_internal::AlignedBytes>(250 * 250 * 3, uint8_t{90});
        const tolm::Image wrapped(250, 250, tolm::Format::R8G8B8, pixels->data(), false);
        const tolm::Image images[2] = {wrapped, wrapped};
        float scores[2];
        auto future = made.value->extractFromWarpedImageBatchAsync(
            tolm::Span<const tolm::Image>(images, 2), b.get(), nullptr,
            tolm::Span<float>(scores, 2));
        // get() passes on the original std::logic_error, while the synchronous form below turns
        // the same failure into the code Internal.
        EXPECT_THROW(future.get(), std::logic_error) << "held by the future, not thrown";
        EXPECT_EQ(made.value
                      ->extractFromWarpedImageBatch(tolm::Span<const tolm::Image>(images, 2),
                                                    b.get(), tolm::Span<float>(scores, 2))
                      .getError(),
                  TOLMError::Internal);
        // Both calls above have finished by now, the first through get() and the second by
        // returning, so no part may still be using the pixels.
        pixels.reset();
        EXPECT_EQ(b->getCount(), 0u);
    }
}

}  // namespace
}  // namespace korvane_test
