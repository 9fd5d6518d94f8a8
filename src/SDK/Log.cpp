/*
 * Formats log messages, filters them by level and hands each finished line to a replaceable print
 * function. The filter and the function are process-wide atomics, so they can be changed while
 * other threads log. Messages of the nurlo runtime can be routed to the same function, with its
 * severities mapped onto the levels used here.
 */
#include <android/log.h>
#include <nurlo/Logging.h>
#include <tolm/Log.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

namespace tolm {
namespace log {
namespace detail {

void printFunction(int level, const char* line);
void nurloPrintFunction(void* context, nurlo::logging::Severity severity, const char* tag,
                        const char* message);

}  // namespace detail

namespace {

constexpr size_t kMessageSize = 992;
constexpr size_t kLineSize = 1024;
constexpr const char* kTags[] = {"[All]", "[Error]", "[Warn] ", "[Info] ", "[Debug]"};

// Both words hold their initial values before any other code runs (constant
// initialisation).
std::atomic<int> g_maxSeverity{3};
std::atomic<PrintFunction> g_printFunction{&detail::printFunction};

// Levels below 0 have no tag; they are printed with the tag of level 0.
int clampLevel(int level) { return level > 4 ? 4 : (level < 0 ? 0 : level); }

// Keeps an exception from a user's print function out of the code that logs; it is reported
// straight to stderr, since logging it would call the same function again.
void callPrintFunction(PrintFunction function, int level, const char* line) {
    try {
        function(level, line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception caught in print function: %s", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception caught in print function");
    }
}

}  // namespace

namespace detail {

void printFunction(int level, const char* line) {
    // Function-local so it exists on first use and lives until the process ends.
    static std::mutex* mutex = new std::mutex;
    // Held across both outputs, so lines from different threads keep the same order in the system
    // log and in the stream.
    std::lock_guard<std::mutex> lock(*mutex);
    if (level >= 3) {
        __android_log_write(ANDROID_LOG_INFO, "KRT", line);
        std::fputs(line, stdout);
        std::fflush(stdout);
    } else {
        __android_log_write(ANDROID_LOG_ERROR, "KRT", line);
        std::fputs(line, stderr);
    }
}

void nurloPrintFunction(void*, nurlo::logging::Severity severity, const char*,
                        const char* message) {
    PrintFunction function = g_printFunction.load();
    // A null function silences the runtime's messages too.
    if (!function) return;
    // The runtime counts upwards with gravity and the levels here downwards: severity 3 becomes
    // level 1, severity 0 becomes level 4. The message goes on without time stamp or tag.
    callPrintFunction(function, 4 - static_cast<int>(severity), message);
}

}  // namespace detail

void write_va(int level, const char* format, va_list arguments) {
    // Checked before any formatting, so a dropped message costs little. With the initial filter of
    // 3, levels up to 3 pass and 4 is dropped.
    if (g_maxSeverity.load(std::memory_order_relaxed) < level) return;

    char message[kMessageSize];
    // Longer text is cut to 991 characters; a null format gives an empty message.
    std::vsnprintf(message, sizeof message, format ? format : "", arguments);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%02d.%02d.%04d %02d:%02d:%02d]", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);

    const int clamped = clampLevel(level);
    char line[kLineSize];
    // The longest line (21 + 1 + 7 + 1 + 991 + 1 characters) fits with its NUL.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(line, sizeof line, "%s %s %s\n", stamp, kTags[clamped], message);
#pragma GCC diagnostic pop

    // Loaded once into a local, so a concurrent change to null cannot fall between the test and
    // the call.
    if (PrintFunction function = g_printFunction.load()) callPrintFunction(function, clamped, line);
}

void write(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_va(level, format, args);
    va_end(args);
}

#define TOLM_LOG_AT(LEVEL)              \
    va_list args;                       \
    va_start(args, format);             \
    write_va(LEVEL, format, args);      \
    va_end(args)

void error(const char* format, ...) { TOLM_LOG_AT(1); }
void warn(const char* format, ...) { TOLM_LOG_AT(2); }
void info(const char* format, ...) { TOLM_LOG_AT(3); }
void debug(const char* format, ...) { TOLM_LOG_AT(4); }

#undef TOLM_LOG_AT

void setSeverityFilter(int filter) {
    g_maxSeverity.exchange(filter);
    using nurlo::logging::Severity;
    nurlo::logging::enableSeverity(Severity::Fatal, false);
    // Filter v enables runtime severities 4 - v .. 3; none is disabled here,
    // so severities enabled by an earlier, higher filter stay on.
    if (filter >= 1 && filter <= 4) {
        // Filter 2 enables severities 2 and 3, which arrive as levels 2 and 1.
        for (int s = 4 - filter; s <= 3; ++s)
            nurlo::logging::enableSeverity(static_cast<Severity>(s), true);
    }
}

int getSeverityFilter() { return g_maxSeverity.load(); }

void setPrintFunction(PrintFunction function) {
    // Stored before the printer is installed, so the first forwarded message already finds the new
    // function.
    g_printFunction.exchange(function);
    nurlo::logging::setPrinter(&detail::nurloPrintFunction, nullptr);
}

PrintFunction getPrintFunction() { return g_printFunction.load(); }

PrintFunction getDefaultPrintFunction() { return &detail::printFunction; }

void restorePrintFunction() {
    g_printFunction.exchange(&detail::printFunction);
    // Gives the runtime its own printer back. Passing the default function to setPrintFunction
    // instead would keep its messages coming through here.
    nurlo::logging::setPrinter(nurlo::logging::getDefaultPrinter(), nullptr);
}

}  // namespace log
}  // namespace tolm
