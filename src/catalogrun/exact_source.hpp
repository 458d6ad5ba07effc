// Building blocks for workflows that store, checksum and later decode the
// replies of read-only catalog commands (store analytics collection,
// competitor and market buyer fetches): parameters reshaped to the
// command's live input schema, a strict check that frozen parameters are
// still in that schema, the exact bytes the upstream sent, and a strict
// decode of those bytes.
//
// All functions work on values and are safe from any thread. Every failure
// is a structured validation error (exit code class 30) whose reason is
// "source_contract_unavailable" or "source_contract_invalid".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::catalogrun {

struct WrapperParamsAdaptation {
  ir::JSONValue Params;  // always set: a new object, or a copy of the input
  bool Applied = false;  // the wrapper decided the result
};

// Fits flat parameters to a wrapper object of the schema, or a wrapper
// object of the parameters to the schema's flat properties:
// - schema has `wrapper`: params already holding it are kept; else the
//   listed keys present in params move into a new {wrapper: {...}} object
//   and every other parameter is dropped; params with none of the keys are
//   kept. Applied in all three cases.
// - schema lacks `wrapper` and params hold it as an object: those of its
//   members that are listed and that the schema has become the new flat
//   params (applied when there is at least one).
// - otherwise: not applied.
// `properties` are the schema's top-level properties; `params` an object.
[[nodiscard]] WrapperParamsAdaptation adaptLocalStoreAnalyticsKnownWrapperParams(
    const std::map<std::string, ir::Property>& properties, const nlohmann::ordered_json& params,
    std::string_view wrapper, const std::vector<std::string_view>& keys);

// The parameters reshaped to the tool's input schema: "count" and "token"
// dropped when the schema lacks them; then the first known wrapper object
// that applies (shopProductQueryParam, visitorQueryParam, accountQueryParam,
// fieldName_0, request, flowProfileQueryParam, flowProductQueryParam);
// else paging moved between flat pageIndex/pageSize and a `page` object
// (or dropped when the schema knows none of them); else the channel wrapper
// channelQueryParam. Empty params, or a tool without schema properties,
// come back unchanged. Never changes `params`.
[[nodiscard]] nlohmann::ordered_json adaptLocalStoreAnalyticsSourceParamsForSchema(
    const nlohmann::ordered_json& params, const ir::Tool& tool);

// Whether every parameter name frozen into a plan is still accepted by the
// tool's input schema: a top-level property, or a property of a top-level
// property or of its items (one level deep). Empty params are always valid.
// Fails with "source command \"<path>\" has no usable input schema"
// (source_contract_unavailable / source_input_schema_missing) or "source
// command \"<path>\" schema does not contain frozen params: a, b" (names in
// byte order; source_contract_invalid / source_params_not_in_schema).
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCatalogInputSchema(
    std::string_view commandPath, const nlohmann::ordered_json& params, const ir::Tool& tool);

// A call of a read-only source tool as these workflows send it: submitted
// without waiting for an async task (the --async mode of tool commands), no
// poll interval, no wait limit, no task state directory.
[[nodiscard]] executor::Invocation exactSourceSubmitInvocation(const ir::Product& product, const ir::Tool& tool,
                                                               nlohmann::ordered_json params);

// The exact bytes the upstream sent, in order of preference: the business
// text inside a raw gateway reply (else the raw reply unchanged), the first
// MCP content block's text, a payload held as bytes (possibly empty) or as
// text. Fails with "runner did not expose the exact upstream response bytes"
// (source_contract_invalid / source_raw_bytes_unavailable).
[[nodiscard]] std::expected<std::string, errors::Error> exactLocalStoreAnalyticsRunnerResponse(
    const executor::Result& result);

// The business text of a raw gateway reply {"data": {"content": [{"text"}],
// "result": {"content": [{"text"}]}}}: the first non-empty of the text of
// data.content[0] and of data.result.content[0]; without a content list, the
// bytes of data when data is the tool's own business envelope
// (mcp2cli::IsBusinessEnvelope). nullopt when neither has text or the bytes
// are not a reply of that shape.
[[nodiscard]] std::optional<std::string> localStoreAnalyticsKestrelBusinessBytes(std::string_view bytes);

// Exactly one JSON value (trailing white space allowed) with numbers kept
// exact (an integer too long for a double keeps its text). Fails with
// "source returned an empty raw response" (source_raw_empty), "source raw
// response is not valid JSON: <decoder error>" or "source raw response
// contains multiple JSON values" (both source_raw_json_invalid); reason
// source_contract_invalid.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeLocalStoreAnalyticsRawJSON(
    std::string_view bytes);

}  // namespace sellbox::catalogrun
