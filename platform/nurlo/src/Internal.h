#pragma once

#include <orix/Logging.h>

// Shared by the runtime's units: its log tag and the one-time setup of the
// compute library.
namespace nurlo {
namespace detail {

constexpr const char* kLogTag = "nurlo";

// Messages carry their own "[nurlo] " prefix, since the SDK's bridge prints
// the message text without the tag.
#define NURLO_LOG(SEVERITY, ...) \
    ::orix::logging::log(::orix::logging::Severity::SEVERITY, ::nurlo::detail::kLogTag, __VA_ARGS__)

// Silences the compute library's own log (once per process).
void quietComputeLibrary();

}  // namespace detail
}  // namespace nurlo
