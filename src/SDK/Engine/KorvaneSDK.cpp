/*
 * Implements the engine in two forms: a front engine that holds the settings providers, data
 * directory and runtime options but answers descriptor requests with an error, and a full engine
 * that derives from it and passes those requests to a descriptor factory. The factory is built on
 * first need from the inherited runtime context, so options loaded by the setters before that
 * moment are already in place. The full engine's descriptor operations and the setters stop
 * exceptions at their own boundary and log them. The setters take no lock, so callers must keep
 * them from overlapping with the getters or with each other.
 */
#include "SDK/Engine/KorvaneSDK.h"

#include <tolm/Log.h>

#include <new>

#include "Descriptor/DescriptorFactory.h"
#include "SDK/ExceptionHandler.h"

namespace tolm_internal {

using tolm::TOLMError;

namespace {

// Every engine operation that hands out an object runs its body through this
// guard: an escaping exception is logged and becomes Internal with no object.
template <typename R, typename F>
R guarded(const char* file, int line, const char* function, F&& body) {
    try {
        return body();
    } catch (...) {
        // Must run inside the catch clause, because the handler rethrows the exception in flight
        // to find out its type.
        handleCaughtException(file, line, function);
        return R(TOLMError::Internal);
    }
}

// A macro, so that file, line and function are those of the public method that uses it and not
// those of the shared template.
#define KORVANE_GUARDED(R, body) guarded<R>(__FILE__, __LINE__, __PRETTY_FUNCTION__, body)

// The setters log and swallow every exception; what was stored before stays.
template <typename F>
void guardedSetter(const char* file, int line, const char* function, F&& body) {
    try {
        body();
    } catch (...) {
        handleCaughtException(file, line, function);
    }
}

#define KORVANE_GUARDED_SETTER(body) guardedSetter(__FILE__, __LINE__, __PRETTY_FUNCTION__, body)

}  // namespace

// --- Frontend ----------------------------------------------------------------

// A throwing construction has freed the memory already (failed new-expression).
tolm::Ref<KorvaneSDKFrontend> KorvaneSDKFrontend::create() {
    try {
        // The constructor has already raised the strong count to 1; acquire takes over that first
        // reference, so the handle is the sole owner.
        return tolm::acquire(new KorvaneSDKFrontend());
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return nullptr;
    }
}

KorvaneSDKFrontend::KorvaneSDKFrontend() = default;
KorvaneSDKFrontend::~KorvaneSDKFrontend() = default;

// Descriptor support is the full engine's.
KorvaneSDKFrontend::RV<tolm::IDescriptor> KorvaneSDKFrontend::createDescriptor(uint32_t) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IDescriptor> KorvaneSDKFrontend::createDescriptor(tolm::IArchive*,
                                                                               uint32_t) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IDescriptorBatch> KorvaneSDKFrontend::createDescriptorBatch(int32_t,
                                                                                         uint32_t) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IDescriptorExtractor> KorvaneSDKFrontend::createExtractor(uint32_t,
                                                                                       Options) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IDescriptorMatcher> KorvaneSDKFrontend::createMatcher(uint32_t) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IIndexBuilder> KorvaneSDKFrontend::createIndexBuilder(size_t,
                                                                                   uint32_t) {
    return TOLMError::Unsupported;
}
KorvaneSDKFrontend::RV<tolm::IDenseIndex> KorvaneSDKFrontend::loadDenseIndex(const char*) {
    // The two load operations answer Internal here, while the create operations above answer
    // Unsupported; a caller that tests for Unsupported alone will not recognise this case.
    return TOLMError::Internal;
}
KorvaneSDKFrontend::RV<tolm::IDynamicIndex> KorvaneSDKFrontend::loadDynamicIndex(const char*) {
    return TOLMError::Internal;
}

tolm::KorvaneEdition KorvaneSDKFrontend::getKorvaneEdition() const {
    return tolm::KorvaneEdition::FrontEdition;
}

void KorvaneSDKFrontend::setDataDirectory(const char* path) {
    KORVANE_GUARDED_SETTER([&] {
        if (!path) {
            tolm::log::warn("[KorvaneSDK] Null data directory given; using an empty one.");
            // After this getDataDirectory returns an empty string, not null.
            dataDirectory_.clear();
            return;
        }
        // The string keeps its own copy, so the caller may free its buffer afterwards. If the
        // allocation fails, the previous path is still there.
        dataDirectory_ = path;
    });
}

// The pointer refers to the engine's own string: it is valid until the next setDataDirectory call
// or the end of the engine, and callers that need it longer must copy it.
const char* KorvaneSDKFrontend::getDataDirectory() const { return dataDirectory_.c_str(); }

void KorvaneSDKFrontend::setSettingsProvider(tolm::ISettingsProvider* provider) {
    KORVANE_GUARDED_SETTER([&] {
        if (!provider) {
            tolm::log::warn(
                "[KorvaneSDK] Null settings provider given; the stored one is cleared.");
            // Clearing does not undo earlier effects: the log filter and the loaded runtime
            // options stay as the previous provider left them.
            settings_.reset();
            return;
        }
        // Retain the new provider before releasing the old one: passing the
        // current provider again is harmless.
        settings_.assign(provider);
        // The filter is process-wide, so this affects the logging of every engine, not just this
        // one. If reading the value throws, the new provider is already stored and the reload
        // below is skipped.
        tolm::log::setSeverityFilter(
            settings_->getValue("system", "verboseLogging").asInt(tolm::log::getSeverityFilter()));
        // Loads from the runtime provider, not from the one just given, and is skipped until a
        // runtime provider has been set.
        if (runtimeSettings_) runtimeContext_.loadOptions(runtimeSettings_);
    });
}

void KorvaneSDKFrontend::setRuntimeSettingsProvider(tolm::ISettingsProvider* provider) {
    KORVANE_GUARDED_SETTER([&] {
        if (!provider) {
            tolm::log::warn(
                "[KorvaneSDK] Null runtime settings provider given; the stored one is cleared.");
            // The runtime context is not reloaded here, so it keeps the options read from the
            // former provider.
            runtimeSettings_.reset();
            return;
        }
        // Stored before loading, so an exception from loadOptions leaves the new provider in
        // place.
        runtimeSettings_.assign(provider);
        runtimeContext_.loadOptions(runtimeSettings_);
    });
}

// Gives out a plain pointer that is null until a provider is set. The engine's reference keeps it
// alive, so a caller that holds on to it across a setter call needs its own reference.
tolm::ISettingsProvider* KorvaneSDKFrontend::getSettingsProvider() const { return settings_.get(); }

tolm::ISettingsProvider* KorvaneSDKFrontend::getRuntimeSettingsProvider() const {
    return runtimeSettings_.get();
}

// --- Full engine ---------------------------------------------------------------

tolm::Ref<KorvaneSDKFull> KorvaneSDKFull::create() {
    try {
        return tolm::acquire(new KorvaneSDKFull());
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return nullptr;
    }
}

// Constructor and destructor are defined here because the header only forward-declares
// DescriptorFactory, and releasing the member's reference needs the complete type.
KorvaneSDKFull::KorvaneSDKFull() = default;

KorvaneSDKFull::~KorvaneSDKFull() {
    // The descriptor factory goes first; the base then releases the providers
    // and the data directory, and last the runtime context.
    descriptorFactory_.reset();
}

tolm::KorvaneEdition KorvaneSDKFull::getKorvaneEdition() const {
    return tolm::KorvaneEdition::CompleteEdition;
}

DescriptorFactory* KorvaneSDKFull::getDescriptorFactory() {
    // Simultaneous first callers wait here until one of them has finished the creation. A null
    // result counts as finished; an exception leaves the flag unset and passes to the caller,
    // which for the descriptor operations is their guard.
    std::call_once(descriptorFactoryOnce_, [this] {
        // A failed creation is not retried for the life of the engine.
        descriptorFactory_ = DescriptorFactory::create(runtimeContext_, this);
    });
    return descriptorFactory_.get();
}

// Every descriptor operation: obtain the factory (Internal without one) and
// forward unchanged.
#define KORVANE_FORWARD_TO_FACTORY(I, call)                    \
    return KORVANE_GUARDED(RV<tolm::I>, [&]() -> RV<tolm::I> { \
        DescriptorFactory* factory = getDescriptorFactory();   \
        if (!factory) return TOLMError::Internal;              \
        return factory->call;                                  \
    })

KorvaneSDKFull::RV<tolm::IDescriptor> KorvaneSDKFull::createDescriptor(uint32_t version) {
    // The second argument cannot convert to uint32_t, so this picks a different factory overload
    // from the archive and flags form below.
    KORVANE_FORWARD_TO_FACTORY(IDescriptor, createDescriptor(version, nullptr));
}
KorvaneSDKFull::RV<tolm::IDescriptor> KorvaneSDKFull::createDescriptor(tolm::IArchive* archive,
                                                                       uint32_t flags) {
    KORVANE_FORWARD_TO_FACTORY(IDescriptor, createDescriptor(archive, flags));
}
KorvaneSDKFull::RV<tolm::IDescriptorBatch> KorvaneSDKFull::createDescriptorBatch(int32_t capacity,
                                                                                 uint32_t version) {
    KORVANE_FORWARD_TO_FACTORY(IDescriptorBatch, createDescriptorBatch(capacity, version));
}
KorvaneSDKFull::RV<tolm::IDescriptorExtractor> KorvaneSDKFull::createExtractor(uint32_t version,
                                                                               Options options) {
    KORVANE_FORWARD_TO_FACTORY(IDescriptorExtractor, createExtractor(version, options));
}
KorvaneSDKFull::RV<tolm::IDescriptorMatcher> KorvaneSDKFull::createMatcher(uint32_t version) {
    KORVANE_FORWARD_TO_FACTORY(IDescriptorMatcher, createMatcher(version));
}
KorvaneSDKFull::RV<tolm::IIndexBuilder> KorvaneSDKFull::createIndexBuilder(size_t capacity,
                                                                           uint32_t version) {
    KORVANE_FORWARD_TO_FACTORY(IIndexBuilder, createIndexBuilder(capacity, version));
}
KorvaneSDKFull::RV<tolm::IDenseIndex> KorvaneSDKFull::loadDenseIndex(const char* path) {
    // The path is not checked here, so a null one reaches the factory as it is.
    KORVANE_FORWARD_TO_FACTORY(IDenseIndex, loadDenseIndex(path));
}
KorvaneSDKFull::RV<tolm::IDynamicIndex> KorvaneSDKFull::loadDynamicIndex(const char* path) {
    KORVANE_FORWARD_TO_FACTORY(IDynamicIndex, loadDynamicIndex(path));
}

#undef KORVANE_FORWARD_TO_FACTORY

}  // namespace tolm_internal
