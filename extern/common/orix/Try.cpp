#include "orix/Try.h"

namespace orix {

// Out-of-line destructors anchor the type information in this library.
TryException::TryException(const char* message) : std::logic_error(message) {}
TryException::~TryException() = default;

TryUninitialized::TryUninitialized() : TryException("Try is not initialized") {}
TryUninitialized::~TryUninitialized() = default;

}  // namespace orix
