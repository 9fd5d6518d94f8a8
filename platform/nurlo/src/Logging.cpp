#include "nurlo/Logging.h"

// The runtime's log hooks are the support library's; this unit keeps the
// runtime library non-empty until its other parts land.
namespace nurlo {
namespace logging {
__attribute__((visibility("default"))) const char* tag() { return "nurlo"; }
}  // namespace logging
}  // namespace nurlo
