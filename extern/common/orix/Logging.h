#pragma once

#include <cstdarg>

#include "orix/Defines.h"

// The logging switchboard shared by the support library and the inference
// runtime. Severities 0 (debug) to 4 (fatal); a message is passed to the
// installed printer only when its severity is enabled.
//
// Thread safety: all functions may be called from any thread; the printer and
// the enabled set are read and replaced atomically.
namespace orix {
namespace logging {

enum class Severity : int {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Fatal = 4,
};

using Printer = void (*)(void* context, Severity severity, const char* tag, const char* message);

// Installs `printer` (null silences output) with the context passed back to it.
ORIX_API void setPrinter(Printer printer, void* context);
// The printer installed at start: writes "[tag] message" to standard error.
ORIX_API Printer getDefaultPrinter();
ORIX_API void enableSeverity(Severity severity, bool enabled);
ORIX_API bool isSeverityEnabled(Severity severity);

// Formats and prints a message when its severity is enabled.
ORIX_API void log(Severity severity, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ORIX_API void logv(Severity severity, const char* tag, const char* format, va_list arguments);

}  // namespace logging
}  // namespace orix
