/*
 * Registers a static printer with the runtime's logging and stores what arrives in a vector, so
 * that a test can run code and then ask what was logged. The constructor saves and raises the
 * severity flags before it registers the object; the runtime passes the object back to print as
 * the context. Writing and reading share one mutex.
 */
#pragma once

#include <nurlo/Logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace korvane_test {

// Captures the inference runtime's log messages (all severities) while it
// lives, then restores the default printer and the enabled severities.
class RuntimeLogCapture {
public:
    struct Message {
        nurlo::logging::Severity severity;
        std::string tag;
        std::string text;
    };

    RuntimeLogCapture() {
        for (int s = 0; s <= 4; ++s) {
            const auto severity = static_cast<nurlo::logging::Severity>(s);
            saved_[s] = nurlo::logging::isSeverityEnabled(severity);
            nurlo::logging::enableSeverity(severity, true);
        }
        nurlo::logging::setPrinter(&RuntimeLogCapture::print, this);
    }
    // The printer holds a raw pointer to this object, so it is replaced before the members go
    // away.
    ~RuntimeLogCapture() {
        nurlo::logging::setPrinter(nurlo::logging::getDefaultPrinter(), nullptr);
        for (int s = 0; s <= 4; ++s)
            nurlo::logging::enableSeverity(static_cast<nurlo::logging::Severity>(s), saved_[s]);
    }

    // Returns a copy made under the lock, so the caller can walk it while other threads still log.
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Whether some message of `severity` contains `part`.
    bool contains(nurlo::logging::Severity severity, const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages_)
            if (m.severity == severity && m.text.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void print(void* context, nurlo::logging::Severity severity, const char* tag,
                      const char* message) {
        auto* self = static_cast<RuntimeLogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A null tag or message is stored as an empty string, since a std::string must not be
        // built from null.
        self->messages_.push_back({severity, tag ? tag : "", message ? message : ""});
    }

    bool saved_[5] = {};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace korvane_test
