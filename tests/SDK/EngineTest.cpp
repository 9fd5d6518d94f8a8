/*
 * Creates engines through the public creation functions and through the internal classes, then
 * checks the returned code, the providers and data directory the engine holds, the log text and
 * the reference counts. Tests that load configuration mostly write it to a fresh temporary
 * directory first, so which files exist and whether they parse decides the outcome. A LogCapture
 * has to be alive before the call whose messages are checked. The log severity filter and the
 * runtime's instance count are shared by the whole process, so tests restore the first and count
 * on the second starting at zero.
 */
#include <gtest/gtest.h>
#include <nurlo/Runtime.h>
#include <nurlo/testing/FaultHooks.h>
#include <tolm/IKorvane.h>
#include <tolm/IKorvaneMobile.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "Descriptor/DescriptorFactory.h"
#include "SDK/Engine/KorvaneSDK.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using korvane_test::LogCapture;
using korvane_test::TempDir;
using tolm::TOLMError;

// An engine that takes a provider with this key moves the log severity filter to the key's value,
// here 4, so tests that care about the filter save and restore it.
const char* kMainConf = R"(<?xml version="1.0"?>
<settings>
	<section name="system">
		<param name="verboseLogging" type="Value::Int1" x="4" desc="" />
	</section>
</settings>
)";

const char* kRuntimeConf = R"(<?xml version="1.0"?>
<settings>
	<section name="Runtime">
		<param name="numThreads" type="Value::Int1" x="2" desc="" />
	</section>
</settings>
)";

// A data directory holding both settings files.
struct SampleDir : TempDir {
    SampleDir() {
        write("korvane.conf", kMainConf);
        write("runtime.conf", kRuntimeConf);
    }
};

// The creation ladder: what is loaded, what comes back, what the engine holds.
struct LadderCase {
    const char* name;
    bool writeMain;
    // Read only when writeMain is true; the "missing main" row sets it without effect.
    bool mainValid;
    bool writeRuntime;
    TOLMError expected;
    // Selects which group of expectations runs. One bad file leaves the engine with neither
    // provider, so there is no half-configured state to expect.
    bool configured;
    // Text that must appear in the log when the engine is not configured. It is null on the
    // success row, where it is not read.
    const char* warning;
};

TEST(CreateKorvane, CreationLadder) {
    const LadderCase cases[] = {
        {"both files", true, true, true, TOLMError::Ok, true, nullptr},
        {"missing main", false, true, true, TOLMError::InvalidConfig, false,
         "[createKorvane] Could not load configuration file, will use defaults."},
        {"malformed main", true, false, true, TOLMError::InvalidConfig, false,
         "[createKorvane] Could not load configuration file, will use defaults."},
        {"missing runtime", true, true, false, TOLMError::InvalidConfig, false,
         "[createKorvane] Could not create runtime configuration file, will use defaults."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The malformed text is an unclosed element: the file exists but cannot be parsed. It must
        // give the same code and warning as an absent file.
        if (c.writeMain) dir.write("korvane.conf", c.mainValid ? kMainConf : "<settings><oops");
        if (c.writeRuntime) dir.write("runtime.conf", kRuntimeConf);
        // Taken before the engine is created, because loading verboseLogging can change the
        // process-wide filter.
        const int filter = tolm::log::getSeverityFilter();
        LogCapture capture;
        auto result = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
        EXPECT_EQ(result.getError(), c.expected);
        // The value is set even when the code is InvalidConfig, so callers have to look at the
        // code and not just at the pointer. The assertion also guards the dereferences that
        // follow.
        ASSERT_TRUE(result.value) << "an engine comes back on every step of the ladder";
        EXPECT_EQ(result.value->getKorvaneEdition(), tolm::KorvaneEdition::CompleteEdition);
        if (c.configured) {
            EXPECT_NE(result.value->getSettingsProvider(), nullptr);
            EXPECT_NE(result.value->getRuntimeSettingsProvider(), nullptr);
            EXPECT_EQ(std::string(result.value->getDataDirectory()), dir.path());
            // Success allows exactly two messages at level 3, so adding another one at that level
            // to engine creation breaks this check.
            EXPECT_EQ(capture.countAtLevel(3), 2u);
            EXPECT_TRUE(capture.contains("[createKorvane] Created Korvane Full"));
            const auto lines = capture.snapshot();
            bool versionLine = false;
            // One matching message is enough. The numbers and the hash are matched by shape, so a
            // version change does not break the test, but the message must end with a newline
            // right after forty lower-case hex digits.
            for (const auto& l : lines)
                versionLine |= std::regex_search(
                    l.text,
                    std::regex(R"(\[createKorvane\] Version: \d+\.\d+\.\d+ [0-9a-f]{40}\n$)"));
            EXPECT_TRUE(versionLine);
        } else {
            // A failure in either file clears both sides: with a missing runtime.conf the main
            // provider is absent too, although korvane.conf was valid.
            EXPECT_EQ(result.value->getSettingsProvider(), nullptr);
            EXPECT_EQ(result.value->getRuntimeSettingsProvider(), nullptr);
            EXPECT_STREQ(result.value->getDataDirectory(), "");
            EXPECT_TRUE(capture.contains(c.warning));
            EXPECT_FALSE(capture.contains("Created Korvane Full"));
        }
        // Put back for the next row, which would otherwise start with the filter this row's
        // configuration set.
        tolm::log::setSeverityFilter(filter);
    }
}

// The default file names are joined to the directory with a slash and no clean-up. A directory
// passed as "/tmp/d/" gives "/tmp/d//korvane.conf", and the engine reports the directory exactly
// as it was passed.
TEST(CreateKorvane, DerivedPathsArePlainConcatenation) {
    SampleDir dir;
    LogCapture capture;
    const std::string withSlash = dir.path() + "/";
    auto result = tolm::createKorvane(withSlash.c_str(), nullptr, nullptr);
    EXPECT_EQ(result.getError(), TOLMError::Ok);
    EXPECT_TRUE(capture.contains("Trying to load '" + dir.path() + "//korvane.conf'."));
    EXPECT_TRUE(capture.contains("Trying to load '" + dir.path() + "//runtime.conf'."));
    EXPECT_EQ(std::string(result.value->getDataDirectory()), withSlash);
}

// Explicit file paths and the data directory are independent: both files load from the temporary
// directory while the null directory falls back to the built-in one.
TEST(CreateKorvane, NullDataPathUsesDefaultDirectory) {
    TempDir dir;
    const std::string mainPath = dir.write("main.conf", kMainConf);
    const std::string runtimePath = dir.write("rt.conf", kRuntimeConf);
    auto result = tolm::createKorvane(nullptr, mainPath.c_str(), runtimePath.c_str());
    EXPECT_EQ(result.getError(), TOLMError::Ok);
    EXPECT_STREQ(result.value->getDataDirectory(), "/opt/quellant/data");

    LogCapture capture;
    // With no paths at all, the file names are derived from the default directory. The result code
    // depends on what the machine has there, so only the attempted path is checked.
    auto defaults = tolm::createKorvane(nullptr, nullptr, nullptr);
    EXPECT_TRUE(capture.contains("Trying to load '/opt/quellant/data/korvane.conf'."));
}

// Where createKorvane returns an unconfigured engine next to InvalidConfig, the mobile function
// returns the code with an empty value. The same directory is used twice, first empty and then
// with both files, so the files alone make the difference.
TEST(CreateKorvane, MobileTurnsUnconfiguredEngineIntoFailure) {
    TempDir dir;
    auto mobile = tolm::createKorvaneMobile(dir.path().c_str(), nullptr, nullptr);
    EXPECT_EQ(mobile.getError(), TOLMError::InvalidConfig);
    EXPECT_FALSE(mobile.value);

    dir.write("korvane.conf", kMainConf);
    dir.write("runtime.conf", kRuntimeConf);
    auto ok = tolm::createKorvaneMobile(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(ok.getError(), TOLMError::Ok);
    EXPECT_EQ(ok.value->getKorvaneEdition(), tolm::KorvaneEdition::CompleteEdition);
}

TEST(Version, RecordMatchesString) {
    const tolm::Version v = tolm::getVersion();
    // Joins the numeric parts with dots, so a record of 1, 2 and 3 must read "1.2.3"; nothing may
    // be added before or after.
    const std::string expected =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    EXPECT_EQ(expected, tolm::getVersionString());
    // Checked at compile time: a field that grows or is added so that the record is no longer four
    // bytes stops the build.
    static_assert(sizeof(tolm::Version) == 4, "four-byte record");
    EXPECT_TRUE(std::regex_match(tolm::getVersionHash(), std::regex("[0-9a-f]{40}")));
    EXPECT_NE(tolm::getBuildInfo(), nullptr);
}

// A provider holding only what the test puts in.
tolm::ISettingsProviderPtr emptyProvider(const TempDir& dir) {
    // A root element without sections is a valid file, so a provider is made, but a lookup in it
    // finds nothing until the test sets a value.
    auto path = dir.write("empty.conf", "<?xml version=\"1.0\"?>\n<settings/>\n");
    auto r = tolm::createSettingsProvider(path.c_str());
    // The local result goes away on return, which leaves the caller's pointer as the sole owner.
    // The reference counts checked below start from that one.
    return r.value;
}

TEST(Engine, SettersAndNullArguments) {
    TempDir dir;
    // Made directly, without createKorvane, so no configuration is loaded and the engine starts
    // with no provider and an empty directory.
    tolm::IKorvanePtr engine = tolm_internal::KorvaneSDKFull::create();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getSettingsProvider(), nullptr);
    EXPECT_STREQ(engine->getDataDirectory(), "");

    auto provider = emptyProvider(dir);
    const int filter = tolm::log::getSeverityFilter();
    // Set to a value different from the 4 used later, so that keeping the filter and changing it
    // can be told apart.
    tolm::log::setSeverityFilter(2);
    engine->setSettingsProvider(provider.get());
    EXPECT_EQ(tolm::log::getSeverityFilter(), 2) << "a missing verboseLogging keeps the filter";
    EXPECT_EQ(engine->getSettingsProvider(), provider.get());
    engine->setSettingsProvider(provider.get());
    // One reference is the local pointer and the other the engine's. A setter that took a new
    // reference without dropping the old one would give 3.
    EXPECT_EQ(provider->getRefCount(), 2) << "setting the same provider again keeps one reference";
    provider->setValue("system", "verboseLogging", tolm::ISettingsProvider::Value(4));
    // Passing the provider again is what applies the new value: the setter reads verboseLogging
    // even when the pointer has not changed.
    engine->setSettingsProvider(provider.get());
    EXPECT_EQ(tolm::log::getSeverityFilter(), 4);
    tolm::log::setSeverityFilter(filter);

    {
        LogCapture capture;
        engine->setSettingsProvider(nullptr);
        engine->setRuntimeSettingsProvider(nullptr);
        engine->setDataDirectory(nullptr);
        // The three null calls together log three messages at level 2. Null is accepted as a
        // request to clear, and a null directory becomes an empty string rather than a null
        // pointer.
        EXPECT_EQ(capture.countAtLevel(2), 3u);
    }
    EXPECT_EQ(engine->getSettingsProvider(), nullptr);
    EXPECT_EQ(engine->getRuntimeSettingsProvider(), nullptr);
    EXPECT_STREQ(engine->getDataDirectory(), "");
    // Back to the local pointer alone, which shows that clearing the provider released the
    // engine's reference.
    EXPECT_EQ(provider->getRefCount(), 1);
}

// The refusals use two codes: making descriptors or matchers gives Unsupported, loading an index
// gives Internal. Code that looks only for Unsupported would miss the second kind.
TEST(Engine, FrontendRefusesDescriptorOperations) {
    tolm::IKorvanePtr engine = tolm_internal::KorvaneSDKFrontend::create();
    EXPECT_EQ(engine->getKorvaneEdition(), tolm::KorvaneEdition::FrontEdition);
    EXPECT_EQ(engine->createDescriptor(0u).getError(), TOLMError::Unsupported);
    EXPECT_EQ(engine->createDescriptorBatch(4, 0).getError(), TOLMError::Unsupported);
    EXPECT_EQ(engine->createMatcher(0).getError(), TOLMError::Unsupported);
    EXPECT_EQ(engine->loadDenseIndex("x").getError(), TOLMError::Internal);
    EXPECT_EQ(engine->loadDynamicIndex("x").getError(), TOLMError::Internal);
}

TEST(KorvaneMobile, ForcedSettingsPersistInTheSharedProvider) {
    SampleDir dir;
    auto mobile = tolm::createKorvaneMobile(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    // A borrowed pointer to the engine's own provider. Values set through it are seen by the
    // factories, and values the factories force are seen here.
    tolm::ISettingsProvider* settings = mobile.value->getSettingsProvider();
    ASSERT_NE(settings, nullptr);
    // Both keys are first given values that the mobile factories must overwrite. The factories'
    // results are ignored, because the effect on the provider is what is tested.
    settings->setValue("HeadPoseEstimator::Settings", "useEstimationByLandmarks",
                       tolm::ISettingsProvider::Value(1));
    settings->setValue("MedicalMaskEstimator::Settings", "planName",
                       tolm::ISettingsProvider::Value("other_plan"));
    (void)mobile.value->createHeadPoseEstimator();
    (void)mobile.value->createMedicalMaskEstimator();
    // The fallback 7 differs from the expected 0, so a missing key cannot pass for a forced one.
    EXPECT_EQ(
        settings->getValue("HeadPoseEstimator::Settings", "useEstimationByLandmarks").asInt(7), 0);
    EXPECT_STREQ(settings->getValue("MedicalMaskEstimator::Settings", "planName").asString(""),
                 "mask_clf_v3");
}

TEST(KorvaneMobile, ForcingFactoriesNeedAProvider) {
    SampleDir dir;
    auto mobile = tolm::createKorvaneMobile(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    // Mobile creation refuses an unconfigured engine, so the provider has to be removed after a
    // successful creation to reach this state.
    mobile.value->setSettingsProvider(nullptr);
    LogCapture capture;
    EXPECT_EQ(mobile.value->createHeadPoseEstimator().getError(), TOLMError::InvalidConfig);
    EXPECT_EQ(mobile.value->createMedicalMaskEstimator().getError(), TOLMError::InvalidConfig);
    // One message for each of the two refused calls.
    EXPECT_EQ(capture.count("[KorvaneMobile] Failed to find settings provider"), 2u);
}

TEST(EngineDescriptorFactory, MadeOnceUnderConcurrentFirstRequests) {
    SampleDir dir;
    auto created = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    // The cast is unchecked and relies on createKorvane returning the full engine.
    auto* full = static_cast<tolm_internal::KorvaneSDKFull*>(created.value.get());
    // A baseline, because the engine may already have weak references before the factory exists.
    const int32_t weakBefore = full->getWeakRefCount();

    std::vector<std::thread> threads;
    // Sized before the threads start and written at one index per thread, so the slots need no
    // lock and do not move.
    std::vector<tolm_internal::DescriptorFactory*> seen(8, nullptr);
    // Holds the threads back until they have been started, so that their first requests overlap.
    // Without it the first thread could make the factory before the others run.
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            (void)full->createMatcher(0);
            seen[i] = full->getDescriptorFactory();
        });
    go = true;
    // Joining makes the threads' writes visible here, so it must come before the slots are read.
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* f : seen) EXPECT_EQ(f, seen[0]);
    // The one factory holds one weak reference to the engine.
    EXPECT_EQ(full->getWeakRefCount(), weakBefore + 1);
}

TEST(EngineDescriptorFactory, RuntimeStopsWhenEngineAndFactoryAreBothGone) {
    // The count covers the whole process, so an engine or factory leaked by an earlier test fails
    // here instead of confusing the later checks.
    ASSERT_EQ(tolm_internal::RuntimeContext::instanceCount(), 0);
    SampleDir dir;
    auto created = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    auto* full = static_cast<tolm_internal::KorvaneSDKFull*>(created.value.get());
    ASSERT_TRUE(full->runtimeContext().init());
    // A strong reference of the test's own, which lets the factory outlive the engine that made
    // it.
    tolm::Ref<tolm_internal::DescriptorFactory> factory(full->getDescriptorFactory());
    ASSERT_TRUE(factory);
    // One context belongs to the engine and the other is the factory's copy.
    EXPECT_EQ(tolm_internal::RuntimeContext::instanceCount(), 2);

    // Releases the engine, so the raw pointer taken above must not be used from here on.
    created.value.reset();
    EXPECT_TRUE(nurlo::runtime::initialized()) << "the factory's copy keeps the runtime up";
    EXPECT_EQ(factory->createDescriptor(0u, nullptr).getError(), TOLMError::ModuleNotInitialized)
        << "a factory whose engine is gone does not reach it";
    // Drops the last context, and that is what stops the runtime.
    factory.reset();
    EXPECT_FALSE(nurlo::runtime::initialized());
    EXPECT_EQ(tolm_internal::RuntimeContext::instanceCount(), 0);
}

TEST(EngineDescriptorFactory, DescriptorsComeFromTheFactory) {
    SampleDir dir;
    {
        std::ifstream sample(std::string(KORVANE_SOURCE_DIR) + "/data/cnndescriptor_44.conf");
        std::stringstream text;
        // Copies the file's text unchanged into the temporary data directory, before the engine is
        // created there.
        text << sample.rdbuf();
        dir.write("cnndescriptor_44.conf", text.str());
    }
    auto created = tolm::createKorvane(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(created.getError(), TOLMError::Ok);
    auto descriptor = created.value->createDescriptor(0u);
    EXPECT_EQ(descriptor.getError(), TOLMError::Ok);
    auto batch = created.value->createDescriptorBatch(4, 0u);
    EXPECT_EQ(batch.getError(), TOLMError::Ok);
    // The full edition gives the same code for this call as the front edition.
    EXPECT_EQ(created.value->loadDenseIndex("x").getError(), TOLMError::Internal);
}

}  // namespace
