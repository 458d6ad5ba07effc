// Kebab-case names and the verb tables shared by the catalog compiler's
// naming and the mutating verdict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sellbox::ir {

// "query_conversation_msg_timeRange" -> "query-conversation-msg-time-range";
// names without ASCII letters or digits give "".
[[nodiscard]] std::string KebabCase(std::string_view name);
// The kebab form split at hyphens.
[[nodiscard]] std::vector<std::string> KebabTokens(std::string_view name);

// Verb tables (lower-case words).
[[nodiscard]] bool IsReadVerb(std::string_view word);   // 13: check ... verify
[[nodiscard]] bool IsWriteVerb(std::string_view word);  // 30: add ... write

}  // namespace sellbox::ir
