// The business session of one invocation, as far as error handling needs it.
#pragma once

#include "errors/error.hpp"

namespace sellbox::app {

// A structured error for a business-session failure, or the very same value
// when `err` is empty, already structured, or not a session failure.
[[nodiscard]] errors::Error normalizeBusinessDomainError(errors::Error err);

}  // namespace sellbox::app
