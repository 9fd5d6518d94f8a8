#pragma once

#include <tolm/Defines.h>

#include <cstdarg>

// The process-wide logger. Levels: 1 error, 2 warning, 3 information,
// 4 debug; a message is printed when its level is not above the filter
// (default 3). A line is "[dd.mm.yyyy hh:mm:ss] <tag> <message>\n" with the
// tags "[All]", "[Error]", "[Warn] ", "[Info] ", "[Debug]" for levels 0 to 4.
//
// Thread safety: every function may be called from any thread. The filter and
// the print function are single words replaced atomically; a print function
// installed by the caller must itself be safe to call from several threads.
namespace tolm {
namespace log {

using PrintFunction = void (*)(int level, const char* line);

TOLM_API void write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
TOLM_API void write_va(int level, const char* format, va_list arguments);

TOLM_API void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
TOLM_API void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
TOLM_API void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
TOLM_API void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

TOLM_API void setSeverityFilter(int filter);
TOLM_API int getSeverityFilter();

// Installs `function` (null silences all output) and routes the inference
// runtime's messages to it as well.
TOLM_API void setPrintFunction(PrintFunction function);
TOLM_API PrintFunction getPrintFunction();
TOLM_API PrintFunction getDefaultPrintFunction();
// Returns both the library's and the runtime's output to their defaults.
TOLM_API void restorePrintFunction();

}  // namespace log
}  // namespace tolm
