#pragma once

#include <orix/Logging.h>

// The runtime's logging hooks: logging::setPrinter, logging::enableSeverity
// and logging::getDefaultPrinter, over the support library's switchboard.
namespace nurlo {
namespace logging {
using orix::logging::enableSeverity;
using orix::logging::getDefaultPrinter;
using orix::logging::isSeverityEnabled;
using orix::logging::Printer;
using orix::logging::setPrinter;
using orix::logging::Severity;
}  // namespace logging
}  // namespace nurlo
