// The failure class written into failure records of chat collections.
#pragma once

#include <string>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// "" for no error; else one of source_contract_invalid, permission_denied,
// quota_or_limit, timeout, invalid_checkpoint, service_refused (the service
// turned the call away in words of its own), sellbox_error (anything else).
[[nodiscard]] std::string chatErrorType(const errors::Error& err);

}  // namespace sellbox::app::chatanalysis
