// The call trace context the desktop app hands to its agents.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace sellbox::backend::kestrel {

// The string members of the JSON object in TARVO_TRACE_CONTEXT (each at most
// 4096 bytes, at most 64 members); nothing when unset, not an object, or empty.
[[nodiscard]] std::optional<std::map<std::string, std::string>> BuildCallTrace();

}  // namespace sellbox::backend::kestrel
