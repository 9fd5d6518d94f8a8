/*
 * Logs the exception being handled, rethrowing it locally to sort it by type.
 */
#include "SDK/ExceptionHandler.h"

#include <tolm/Log.h>

#include <exception>

namespace tolm_internal {

void handleCaughtException(const char* file, int line, const char* function) noexcept {
    try {
        // With no exception being handled, a bare throw calls std::terminate, which the clauses
        // below cannot stop.
        throw;
    } catch (const std::exception& e) {
        tolm::log::error("Exception caught! \nFile: \"%s\"\nLine: \"%d\"\nFunc: \"%s\"\nWhat: \"%s\"",
                         file, line, function, e.what());
    } catch (...) {
        tolm::log::error("Unknown exception caught! \nFile: \"%s\"\nLine: \"%d\"\nFunc: \"%s\"",
                         file, line, function);
    }
}

}  // namespace tolm_internal
