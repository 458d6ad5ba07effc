// Readers for decoded tool replies whose shapes vary from tool to tool: a
// number may come as text, a boolean as "false", a message under one of
// several keys. All are pure and never fail.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/model.hpp"

namespace sellbox::agentfriendly {

using Json = nlohmann::ordered_json;
using Keys = std::initializer_list<std::string_view>;

// Text form: "" for null, texts unchanged (not trimmed), numbers in decimal
// without exponent (3.0 as "3"), anything else its compact JSON, never blank.
[[nodiscard]] std::string AnyString(const Json& value);
// Blank: AnyString trimmed is empty (null, "" or a text of blanks).
[[nodiscard]] bool IsBlank(const Json& value);
// The number a value stands for: numbers, and texts that parse as one.
[[nodiscard]] std::optional<double> NumericAny(const Json& value);
// Booleans, and the texts "true"/"false" in any case with blanks around;
// numbers never count.
[[nodiscard]] std::optional<bool> BoolValue(const Json& value);

// The raw value of the first key present and not blank; nullptr when none
// or when `object` is not an object.
[[nodiscard]] const Json* NonEmptyValue(const Json& object, Keys keys);
// Every key in `object` before any key in `fallback`; null objects skipped.
[[nodiscard]] const Json* FirstValue(const Json* object, const Json* fallback, Keys keys);
// AnyString of FirstValue ("" when none), not trimmed.
[[nodiscard]] std::string FirstString(const Json* object, const Json* fallback, Keys keys);

// Parts lowercased, trimmed, "_" as "-", empty parts dropped, joined by " ".
[[nodiscard]] std::string NormalizedName(const std::vector<std::string>& parts);
// The first text that is not blank, trimmed; "" when none.
[[nodiscard]] std::string FirstNonEmpty(const std::vector<std::string>& texts);
// The key tool families are recognised by: NormalizedName of CLI and RPC name.
[[nodiscard]] std::string ToolNameKey(const ir::Tool& tool);

}  // namespace sellbox::agentfriendly
