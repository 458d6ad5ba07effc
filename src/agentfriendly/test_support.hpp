// Shared fixtures of the agentfriendly tests; not part of the library.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::agentfriendly::testing {

// Test inputs are known to be valid JSON.
inline nlohmann::ordered_json parse(std::string_view text) { return *jsonstrict::Decode(text); }

}  // namespace sellbox::agentfriendly::testing
