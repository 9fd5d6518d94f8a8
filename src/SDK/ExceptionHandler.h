#pragma once

namespace tolm_internal {

// Call only from inside a catch clause. Logs the exception being handled at
// error level with the catching file, line and function, and returns
// normally; no exception escapes. Standard exceptions are logged with their
// text, anything else (a tolm::Exception included) without.
void handleCaughtException(const char* file, int line, const char* function) noexcept;

}  // namespace tolm_internal

// The catch-all of every public entry point:
//   try { ... } catch (...) { TOLM_HANDLE_CAUGHT_EXCEPTION(); return TOLMError::Internal; }
#define TOLM_HANDLE_CAUGHT_EXCEPTION() \
    ::tolm_internal::handleCaughtException(__FILE__, __LINE__, __PRETTY_FUNCTION__)
