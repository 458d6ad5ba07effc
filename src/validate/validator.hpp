// The local check of one call's parameters against the tool's input schema,
// run before anything is sent: required names present, no undeclared name,
// and the minimum length of text values. Types, enumerations, list items and
// nested objects are left to the tool service.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>

#include "errors/error.hpp"

namespace sellbox::ir {
struct Schema;
}

namespace sellbox::validate {

// `schema` may be null (every dictionary passes); `params` is a JSON object
// (anything else counts as empty) and is never changed. The first failure is
// a validation error with reason missing_required_parameter,
// unknown_parameter or invalid_parameter_value (subreason string_too_short,
// or enum_value_not_allowed for a text outside declared choices when
// `checkChoices`). Keys are visited in ascending byte order, so the report is
// deterministic.
[[nodiscard]] std::expected<void, errors::Error> ParamsAgainstSchema(const ir::Schema* schema,
                                                                const nlohmann::ordered_json& params,
                                                                bool checkChoices = true);

}  // namespace sellbox::validate
