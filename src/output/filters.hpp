// The --fields and --jq filters.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::output {

// A map keeps, in the given order, each named member found (a name without
// "." falls back to the members of "data", "meta" and "error"; a dotted name
// walks nested maps and stays one flat key); a list is filtered element by
// element; anything else comes back unchanged. A name written as the
// selectors a receipt's `fields` print (`.items[].id`, `.[].id`,
// `.["a-b"]`) keeps what it names in its place: {"items":[{"id":1},...]}.
// Never fails.
[[nodiscard]] nlohmann::ordered_json SelectFields(const nlohmann::ordered_json& value,
                                                  const std::vector<std::string>& fields);

// Runs a jq expression over the value and returns every result in order.
// Integers and number literals that a double cannot hold come back with
// their original digits, and two of them that round to one double stay
// apart (in equality, order and selection, against literals of the
// expression too). The environment ($ENV, env), further inputs (input,
// inputs), module directives (import, include, module) and halting are not
// available. Failures are validation errors with operation "jq": "parse jq
// expression: ..." (reason jq_parse_error) before anything runs, "jq
// evaluation: ..." (reason jq_eval_error), which discards the results
// collected so far; among them a filter that runs out of memory or past 10
// seconds of processor time. A crash inside the jq library ends the process
// with exit code 70 and a line on standard error.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, errors::Error> ApplyJQ(
    const nlohmann::ordered_json& value, std::string_view expression);
// The same, taking `value` over: it is released while the filter's input is
// built from it, so a large value is not held twice. It is null once the
// filter has started, as it is left when the filter fails before that.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, errors::Error> ApplyJQ(
    nlohmann::ordered_json&& value, std::string_view expression);
// As above; with `sortInputKeys` the input's objects enter the filter with
// their keys in byte order (the order the shared JSON form prints), so the
// results keep that order for what passes through, and objects the filter
// builds keep the order they were built in.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, errors::Error> ApplyJQ(
    const nlohmann::ordered_json& value, std::string_view expression, bool sortInputKeys);
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, errors::Error> ApplyJQ(
    nlohmann::ordered_json&& value, std::string_view expression, bool sortInputKeys);

// Interrupts of the running invocation: once `token` is stopped, ApplyJQ
// stops waiting for its evaluation (which is left to the process's end, as
// at the time limit) and fails with reason cli_wait_cancelled.
void SetJQInterrupt(std::stop_token token);

// Whether the expression would be accepted by ApplyJQ: nothing, or its
// "parse jq expression: ..." error. Runs nothing.
[[nodiscard]] std::expected<void, errors::Error> ParseJQ(std::string_view expression);

// Lets the artifact store check selector snapshots with ParseJQ; call once
// at start-up.
void InstallJQParser();

}  // namespace sellbox::output
