// Walking a JSON value by a dot-separated list of member names.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace sellbox::jsonstrict {

// The value `path` names below `root` ("a.b" is member b of member a); null
// where a member is missing or a step is no object.
[[nodiscard]] const nlohmann::ordered_json* MemberAtDottedPath(const nlohmann::ordered_json& root,
                                                              std::string_view path);

}  // namespace sellbox::jsonstrict
