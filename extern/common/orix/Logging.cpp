/*
 * Filters log messages by severity and hands the formatted text to one replaceable printer. Calls
 * to log go through logv, which tests the severity bit, copies the printer slot, then formats and
 * prints. The enabled mask is a separate atomic, so a disabled message takes no lock.
 */
#include "orix/Logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace orix {
namespace logging {
namespace {

void defaultPrinter(void*, Severity, const char* tag, const char* message) {
    std::fprintf(stderr, "[%s] %s\n", tag ? tag : "", message ? message : "");
}

struct PrinterSlot {
    Printer printer;
    void* context;
};

// Printer and context change together under a mutex; readers take a copy.
std::mutex g_printerMutex;
PrinterSlot g_printer{&defaultPrinter, nullptr};
// Bit i set: severity i enabled. Warnings and above by default.
std::atomic<unsigned> g_enabled{(1u << 2) | (1u << 3) | (1u << 4)};

// Keeps out-of-range casts from becoming invalid shift counts.
bool validSeverity(Severity s) {
    return static_cast<int>(s) >= 0 && static_cast<int>(s) <= 4;
}

}  // namespace

void setPrinter(Printer printer, void* context) {
    std::lock_guard<std::mutex> lock(g_printerMutex);
    g_printer = PrinterSlot{printer, context};
}

Printer getDefaultPrinter() { return &defaultPrinter; }

void enableSeverity(Severity severity, bool enabled) {
    if (!validSeverity(severity)) return;
    const unsigned bit = 1u << static_cast<int>(severity);
    if (enabled)
        g_enabled.fetch_or(bit);
    else
        g_enabled.fetch_and(~bit);
}

bool isSeverityEnabled(Severity severity) {
    if (!validSeverity(severity)) return false;
    // With the starting mask 28, severity 1 gives 14 & 1 = 0 and severity 2 gives 7 & 1 = 1.
    return (g_enabled.load() >> static_cast<int>(severity)) & 1u;
}

void logv(Severity severity, const char* tag, const char* format, va_list arguments) {
    if (!isSeverityEnabled(severity)) return;
    PrinterSlot slot;
    {
        // Released before the call, so a printer may itself log or call setPrinter; a replaced
        // context can still be in use by a message that copied it earlier.
        std::lock_guard<std::mutex> lock(g_printerMutex);
        slot = g_printer;
    }
    if (!slot.printer) return;
    char message[1024];
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(message, sizeof message, format, arguments);
    slot.printer(slot.context, severity, tag, message);
}

void log(Severity severity, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logv(severity, tag, format, args);
    va_end(args);
}

}  // namespace logging
}  // namespace orix
