// The selector subset of jq paths that catalogs and artifact manifests may
// declare: fields, quoted keys, indexes and [] iteration, each optionally
// followed by "?".
#pragma once

#include "errors/error.hpp"

#include <expected>
#include <string_view>

namespace sellbox::selector {

[[nodiscard]] std::expected<void, errors::Error> ValidateV1(std::string_view selector);

}  // namespace sellbox::selector
