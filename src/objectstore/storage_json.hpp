// Internal to the objectstore package: do not include from outside it.
#pragma once

#include <expected>
#include <string_view>

#include "objectcontract/canonicaljson.hpp"
#include "errors/error.hpp"

namespace sellbox::objectstore::storage_internal {

// Decodes the one JSON value of `data` (already checked for structure) into
// `target` leniently: a member matches a field by exact name or, failing
// that, regardless of ASCII letter case; members without a field are
// ignored. The value must be an object or null (null sets nothing).
[[nodiscard]] std::expected<void, errors::Error> decodeLenientJSON(std::string_view data,
                                                                   const objectcontract::StrictRecord& target);

}  // namespace sellbox::objectstore::storage_internal
