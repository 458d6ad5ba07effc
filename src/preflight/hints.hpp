// The record that tells an agent how to call one catalog tool and read its
// result without trial and error: the local checks run before a call, how
// success and business failure show, useful jq selectors and field paths,
// large-result and pagination rules, workflow position and the shape of a
// local validation error. Built from catalog data only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ir/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::preflight {

// The declared shape of the payload the tool's answer prints: its output
// schema with a declared reply envelope unwrapped as the reply itself is
// (the schema of its business data key); nullopt when none is declared.
[[nodiscard]] std::optional<ir::Property> PrintedPayloadSchema(const ir::Tool& tool);

// A selector written against the full envelope (".data.items[]", as
// providers declare their output views), for the tool's answer as printed in
// this mode: in agent mode a reply of the declared object shape is read
// lifted, unless it declares an envelope key; a bare list under data
// (".data[]") never is.
[[nodiscard]] std::string AnswerSelector(const ir::Tool& tool, std::string_view selector);

// A JSON object with the members preflight_checks, preflight_rules,
// success_criteria, business_error_signals, normalized_output and
// error_contract. Never fails; missing schemas or metadata leave members out.
[[nodiscard]] nlohmann::ordered_json AgentHints(const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::preflight
