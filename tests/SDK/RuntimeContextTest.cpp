/*
 * Writes small settings files, loads them into a RuntimeContext and checks the options, processor
 * class, log lines and device class that result. An invalid value makes the context drop the whole
 * section for fixed fallback values, which differ from the defaults used for absent keys. The
 * processor is replaced by a fake through a static pointer, so it must be set before a load and
 * cleared before the fake goes away. The last tests cover lifetime: init starts the nurlo runtime,
 * a copied context keeps it up, and the last context to go stops it.
 */
#include <gtest/gtest.h>
#include <nurlo/Logging.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>

#include <memory>
#include <string>

#include "SDK/RuntimeContext.h"
#include "support/FakeCpu.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm_internal::CpuClass;
using tolm_internal::RuntimeContext;

// A provider holding exactly the given "Runtime" params.
tolm::ISettingsProviderPtr runtimeProvider(const TempDir& dir, const std::string& params) {
    // params is inserted as it stands, so callers pass complete param elements, one after another.
    const std::string xml = "<?xml version=\"1.0\"?>\n<settings>\n<section name=\"Runtime\">\n" +
                            params + "</section>\n</settings>\n";
    auto r = tolm::createSettingsProvider(dir.write("runtime.conf", xml).c_str());
    // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and
    // r.value is returned regardless.
    EXPECT_TRUE(r.isOk());
    return r.value;
}

std::string intParam(const char* name, int v) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Int1\" x=\"" +
           std::to_string(v) + "\" />\n";
}
// Nothing is escaped, so v must not contain quotes or other characters with a meaning in XML.
std::string textParam(const char* name, const char* v) {
    return std::string("<param name=\"") + name + "\" type=\"Value::String\" text=\"" + v +
           "\" />\n";
}

// Gives each test an AVX2 processor, so the class a context picks for itself does not depend on
// the host machine.
class RuntimeContextTest : public ::testing::Test {
protected:
    void SetUp() override { RuntimeContext::setCpuInfoForTesting(&avx2_); }
    // SetUp handed over the address of a member, so the static pointer has to be cleared before
    // the fixture is destroyed.
    void TearDown() override { RuntimeContext::setCpuInfoForTesting(nullptr); }

    korvane_test::FakeCpu avx2_ = korvane_test::FakeCpu::withAvx2();
    TempDir dir_;
};

TEST_F(RuntimeContextTest, EmptySectionGivesKeyDefaultsWithoutWarning) {
    RuntimeContext ctx;
    LogCapture capture;
    ctx.loadOptions(runtimeProvider(dir_, ""));
    EXPECT_EQ(ctx.cpuClass(), tolm_internal::CC_AVX2);
    EXPECT_EQ(ctx.deviceClass(), 0);
    // These are the values for absent keys. They are not the fallback values: after an invalid
    // entry the next test expects -1 threads and 1 stream instead of 12 and 4.
    EXPECT_EQ(ctx.initOptions().numThreads, 12);
    EXPECT_EQ(ctx.initOptions().numComputeStreams, 4);
    EXPECT_EQ(ctx.initOptions().programCacheSize, 128);
    EXPECT_EQ(ctx.initOptions().defaultGpuDevice, 0);
    EXPECT_EQ(ctx.initOptions().defaultNpuDevice, 0);
    EXPECT_EQ(ctx.logVerbosity(), 1);
    // Level 2 carries the fallback warning and level 1 the errors about single values, so absent
    // keys must cause neither.
    EXPECT_EQ(capture.countAtLevel(2), 0u);
    EXPECT_EQ(capture.countAtLevel(1), 0u);
}

// One section body and its outcome. fallsBack means that the whole section is discarded, and error
// may be just a fragment of the logged line.
struct OptionsCase {
    const char* name;
    std::string params;
    bool fallsBack;
    const char* error;  // expected error line, or null
};

TEST_F(RuntimeContextTest, EdgeValuesAndTheSingleFallback) {
    // Many cases sit on either side of a limit: programCacheSize 9999 passes and 10000 fails,
    // numThreads -1 passes and -2 fails. One limit depends on another key, as numThreads 1 is
    // valid for cpu but refused for gpu. A value of the wrong type counts as absent, so it causes
    // no fallback.
    const OptionsCase cases[] = {
        {"numThreads -1 with gpu", intParam("numThreads", -1) + textParam("deviceClass", "gpu"),
         false, nullptr},
        {"numThreads 1 with gpu", intParam("numThreads", 1) + textParam("deviceClass", "gpu"), true,
         "[SharedRuntime] Invalid numThreads value! deviceClass=gpu requires at least "
         "numThreads = 2!"},
        {"numThreads 1 with cpu", intParam("numThreads", 1), false, nullptr},
        {"numThreads -2", intParam("numThreads", -2), true,
         "[SharedRuntime] Invalid numThreads value! Should be greater or equal to -1 , but got -2"},
        {"programCacheSize 9999", intParam("programCacheSize", 9999), false, nullptr},
        {"programCacheSize 10000", intParam("programCacheSize", 10000), true,
         "[SharedRuntime] Invalid programCacheSize value! Should be greater than 0 and less than "
         "10000, but got 10000. Please check the value of programCacheSize in runtime.conf"},
        {"programCacheSize 0", intParam("programCacheSize", 0), true, "but got 0. Please check"},
        {"numComputeStreams 0", intParam("numComputeStreams", 0), true,
         "[SharedRuntime] Invalid numComputeStreams value! Should be greater than 0, but got 0"},
        {"numComputeStreams -3", intParam("numComputeStreams", -3), true, "but got -3"},
        {"upper-case GPU", textParam("deviceClass", "GPU"), true,
         "[SharedRuntime] Failed to parse config device class GPU!"},
        {"gpu_mobile", textParam("deviceClass", "gpu_mobile"), false, nullptr},
        {"verbosity 5", intParam("verboseLogging", 5), true,
         "[SharedRuntime] Invalid log verbosity level! Should be between 0 and 4, but got 5"},
        {"defaultGpuDevice -2", intParam("defaultGpuDevice", -2), true,
         "[SharedRuntime] Invalid defaultGpuDevice value! Should be greater or equal to -1, but "
         "got -2"},
        {"defaultNpuDevice -1", intParam("defaultNpuDevice", -1), true,
         "[SharedRuntime] Invalid defaultNpuDevice value! Should be greater or equal to 0, but got "
         "-1"},
        {"bad cpuClass discards valid values",
         intParam("numThreads", 8) + textParam("cpuClass", "avx512"), true,
         "[SharedRuntime] Failed to parse config cpu class avx512!"},
        {"wrong type is a default, not a failure", textParam("numThreads", "eight"), false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case keeps the values of one case from showing up in the next.
        RuntimeContext ctx;
        LogCapture capture;
        ctx.loadOptions(runtimeProvider(dir_, c.params));
        const size_t fallbackLines = capture.count(
            "[SharedRuntime] failed to correctly parse runtime configuration file, falling back to "
            "defaults.");
        EXPECT_EQ(fallbackLines, c.fallsBack ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(capture.count(c.error), 1u);
        }
        // Valid entries are lost along with the bad one: numThreads 8 next to cpuClass avx512 ends
        // as -1, not 8.
        if (c.fallsBack) {
            EXPECT_EQ(ctx.deviceClass(), 0);
            EXPECT_EQ(ctx.initOptions().numThreads, -1);
            EXPECT_EQ(ctx.initOptions().numComputeStreams, 1);
            EXPECT_EQ(ctx.initOptions().programCacheSize, 128);
            EXPECT_EQ(ctx.initOptions().mklThreads, -1);
            EXPECT_EQ(ctx.logVerbosity(), 0);
            EXPECT_EQ(ctx.cpuClass(), tolm_internal::CC_AVX2);
        }
    }
}

TEST_F(RuntimeContextTest, EveryInvalidValueIsLoggedBeforeOneWarning) {
    RuntimeContext ctx;
    LogCapture capture;
    // Checking goes on after the first bad value, so three bad keys give three errors but still a
    // single warning.
    ctx.loadOptions(runtimeProvider(dir_, intParam("numThreads", -5) +
                                              intParam("numComputeStreams", 0) +
                                              intParam("defaultNpuDevice", -1)));
    EXPECT_EQ(capture.countAtLevel(1), 3u);
    EXPECT_EQ(capture.countAtLevel(2), 1u);
    const auto lines = capture.snapshot();
    // Must stop the test when nothing was captured, because back() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, 2) << "the fallback warning comes after the errors";
}

TEST_F(RuntimeContextTest, LowerVerbosityKeepsEarlierSeverities) {
    using nurlo::logging::Severity;
    RuntimeContext ctx;
    ctx.loadOptions(runtimeProvider(dir_, intParam("verboseLogging", 4)));
    for (int s = 0; s <= 3; ++s)
        EXPECT_TRUE(nurlo::logging::isSeverityEnabled(static_cast<Severity>(s))) << s;
    // The same context is loaded again, going from 4 down to 0. Fatal, which lies outside 0 to 3,
    // is switched off, while severities 0 to 3 stay enabled.
    ctx.loadOptions(runtimeProvider(dir_, intParam("verboseLogging", 0)));
    EXPECT_FALSE(nurlo::logging::isSeverityEnabled(Severity::Fatal));
    for (int s = 0; s <= 3; ++s)
        EXPECT_TRUE(nurlo::logging::isSeverityEnabled(static_cast<Severity>(s))) << s;
}

// expected is the value left in the output argument, and it is checked for refused texts too. The
// fake is held by value, so the table owns it.
struct CpuCase {
    const char* text;
    korvane_test::FakeCpu cpu;
    bool ok;
    CpuClass expected;
    size_t warnings;
};

TEST(ParseCpuClass, TextsOnFakeProcessors) {
    using korvane_test::FakeCpu;
    // Only avx2 and auto look at the processor. avx is accepted even on the plain fake, whereas
    // avx2 drops to SSE4 with a warning when only SSE4.2 is there, and to CC_CPU without that
    // warning on the plain one. Matching is case-sensitive, so AVX2 is refused.
    const CpuCase cases[] = {
        {"cpu", FakeCpu::withAvx2(), true, tolm_internal::CC_CPU, 0},
        {"sse4", FakeCpu::plain(), true, tolm_internal::CC_SSE4, 0},
        {"avx", FakeCpu::plain(), true, tolm_internal::CC_AVX, 0},
        {"arm", FakeCpu::withAvx2(), true, tolm_internal::CC_ARM, 0},
        {"avx2", FakeCpu::withAvx2(), true, tolm_internal::CC_AVX2, 0},
        {"avx2", FakeCpu::withSse42(), true, tolm_internal::CC_SSE4, 1},
        {"avx2", FakeCpu::plain(), true, tolm_internal::CC_CPU, 0},
        {"auto", FakeCpu::withAvx2(), true, tolm_internal::CC_AVX2, 0},
        {"auto", FakeCpu::withAvx(), true, tolm_internal::CC_AVX, 0},
        {"auto", FakeCpu::withSse42(), true, tolm_internal::CC_SSE4, 0},
        {"auto", FakeCpu::plain(), true, tolm_internal::CC_CPU, 0},
        {"AVX2", FakeCpu::withAvx2(), false, tolm_internal::CC_CPU, 0},
        {"", FakeCpu::withAvx2(), false, tolm_internal::CC_CPU, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        LogCapture capture;
        // Starts at a value that no refused case expects, which proves that the parser stores
        // CC_CPU even when it returns false.
        CpuClass out = tolm_internal::CC_ARM;
        EXPECT_EQ(tolm_internal::parseCpuClass(c.text, out, c.cpu), c.ok);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(capture.count("[parseCpuClass] AVX2 is not supported. Falling back to SSE4.2"),
                  c.warnings);
    }
}

TEST(RuntimeContextDevice, CpuClassRefinesDeviceClass) {
    korvane_test::FakeCpu avx2 = korvane_test::FakeCpu::withAvx2();
    korvane_test::FakeCpu avxOnly = korvane_test::FakeCpu::withAvx();
    TempDir dir;
    // With device cpu the result depends on both the text and the processor: avx gives 3 on the
    // AVX2 fake but 0 on the AVX-only one, and arm gives 2. The numbers line up with the suffix
    // table in RuntimeHelpersTest.cpp, where 3 is cpu-avx2 and 6 is gpu-mobile.
    struct Row {
        const char* cpuText;
        const korvane_test::FakeCpu* cpu;
        const char* device;
        int32_t expected;
    } rows[] = {
        {"cpu", &avx2, "cpu", 0}, {"sse4", &avx2, "cpu", 0},   {"avx2", &avx2, "cpu", 3},
        {"avx", &avx2, "cpu", 3}, {"avx", &avxOnly, "cpu", 0}, {"auto", &avxOnly, "cpu", 0},
        {"arm", &avx2, "cpu", 2}, {"cpu", &avx2, "gpu", 1},    {"cpu", &avx2, "gpu_mobile", 6},
        {"cpu", &avx2, "npu", 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cpuText) + " / " + r.device);
        // Has to come before loadOptions, which chooses the processor class.
        RuntimeContext::setCpuInfoForTesting(r.cpu);
        RuntimeContext ctx;
        ctx.loadOptions(runtimeProvider(
            dir, textParam("cpuClass", r.cpuText) + textParam("deviceClass", r.device)));
        EXPECT_EQ(ctx.resolveDeviceClass(), r.expected);
    }
    // No fixture does this here, and the fakes are locals, so the static pointer would dangle
    // after the test.
    RuntimeContext::setCpuInfoForTesting(nullptr);
}

TEST(RuntimeContextLifetime, RuntimeStopsWithTheLastContext) {
    ASSERT_EQ(RuntimeContext::instanceCount(), 0) << "no other context may live in this test";
    auto first = std::make_unique<RuntimeContext>();
    ASSERT_TRUE(first->init());
    EXPECT_TRUE(nurlo::runtime::initialized());
    // Copying an initialized context raises the count from 1 to 2, and the copy needs no init call
    // of its own.
    auto copy = std::make_unique<RuntimeContext>(*first);
    EXPECT_EQ(RuntimeContext::instanceCount(), 2);
    first.reset();
    EXPECT_TRUE(nurlo::runtime::initialized()) << "the copy keeps the runtime up";
    copy.reset();
    EXPECT_FALSE(nurlo::runtime::initialized());
    EXPECT_EQ(RuntimeContext::instanceCount(), 0);
}

TEST(RuntimeContextLifetime, FailedInitIsLoggedAndRetried) {
    RuntimeContext ctx;
    // Applies to one attempt only: the first init below fails with this status and the second goes
    // through.
    nurlo::testing::failNextInit(nurlo::Status::DeviceInitializationError);
    {
        LogCapture capture;
        EXPECT_FALSE(ctx.init());
        EXPECT_TRUE(capture.contains(
            "[SharedRuntime] Failed to initialise global runtime! reason Device Initialization "
            "Error"));
    }
    // A new capture, so the checks below see only what the second attempt logs.
    LogCapture capture;
    EXPECT_TRUE(ctx.init());
    EXPECT_TRUE(capture.contains("[SharedRuntime] Initializing nurlo runtime."));
    // No settings were loaded into this context, so this is the device list it starts with.
    EXPECT_TRUE(capture.contains("[SharedRuntime]     useGpuDevices   : [0|1|2|3]"));
}

}  // namespace
