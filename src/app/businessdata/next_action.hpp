// The next action that every business-data output document ends with, and
// the calls of the agent host's three local data tools. The workflow never
// calls these tools itself: it prints the exact call, the agent makes it with
// the arguments unchanged and hands the saved answer to the next command.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sellbox::app::businessdata {

inline constexpr std::string_view kActionBuiltinTool = "builtin_tool";
inline constexpr std::string_view kActionCLI = "cli";

// The host tools.
inline constexpr std::string_view kToolCheckCoverage = "local_data_check_coverage";
inline constexpr std::string_view kToolImport = "local_data_import";
inline constexpr std::string_view kToolQuery = "local_data_query";

// What `schema` says of the coverage check the workflow hands on: the tool is
// the host's, and the file it writes is what the next step reads.
inline constexpr std::string_view kCoverageNextText =
    "The agent host's own tool local_data_check_coverage (no sellbox command runs it): call it with these arguments "
    "unchanged; it writes the coverage result to coverage_result_path, the file the next step (prepare or "
    "prepare-report --coverage-result) reads";
inline constexpr std::string_view kCoverageResultText =
    "The coverage result (schema local-data-coverage-check/v1) that the agent host's own tool "
    "local_data_check_coverage wrote at coverage_result_path when called with the next.arguments plan, plan-report "
    "or start-query printed; pass that path unchanged. No sellbox command writes it: it is one JSON object {schema, "
    "request_id (the coverage request's), namespace, ready, datasets: [{dataset, ready, snapshot_id, covered, "
    "missing, stale, incomplete: [{start, end_exclusive} as YYYY-MM-DD]}]}, or the host's {success, data} envelope "
    "around it";

// Its shape, for the host (or an agent) that writes it.
inline constexpr std::string_view kCoverageResultSchema = R"json({
  "type": "object",
  "required": ["schema", "request_id", "namespace", "ready", "datasets"],
  "properties": {
    "schema": {"const": "local-data-coverage-check/v1"},
    "request_id": {"type": "string", "description": "The request_id of the coverage request it answers"},
    "namespace": {"type": "string", "description": "The coverage request's namespace"},
    "ready": {"type": "boolean", "description": "Every dataset covered"},
    "datasets": {"type": "array", "items": {"type": "object", "properties": {
      "dataset": {"type": "string"}, "ready": {"type": "boolean"}, "snapshot_id": {"type": "string"},
      "covered": {"type": "array", "items": {"$ref": "#/$defs/range"}},
      "missing": {"type": "array", "items": {"$ref": "#/$defs/range"}},
      "stale": {"type": "array", "items": {"$ref": "#/$defs/range"}},
      "incomplete": {"type": "array", "items": {"$ref": "#/$defs/range"}}}}}
  },
  "$defs": {"range": {"type": "object", "properties": {
    "start": {"type": "string", "description": "YYYY-MM-DD"},
    "end_exclusive": {"type": "string", "description": "YYYY-MM-DD, the first day after the range"}}}},
  "example": {"schema": "local-data-coverage-check/v1",
              "request_id": "<the coverage request's request_id>", "namespace": "<the coverage request's namespace>",
              "ready": false,
              "datasets": [{"dataset": "trade_orders", "ready": false, "snapshot_id": "",
                            "covered": [], "missing": [{"start": "2026-01-01", "end_exclusive": "2026-01-08"}],
                            "stale": [], "incomplete": []}]}
})json";

// The only result mode the workflow asks of local_data_query.
inline constexpr std::string_view kQueryModeJSON = "json";

// One argument value of a host tool call: text or a whole number.
using ActionValue = std::variant<std::string, std::int64_t>;
using ActionArgument = std::pair<std::string, ActionValue>;

struct NextAction {
  std::string Kind;                                  // "builtin_tool" or "cli"
  std::string Name;                                  // host tool name (builtin_tool)
  std::vector<ActionArgument> Arguments;  // exact host tool arguments; keys unique
  std::vector<std::string> Argv;                     // exact command line (cli)
  bool SerialBarrier = false;                        // finish before any other action starts

  [[nodiscard]] bool empty() const { return Kind.empty(); }
};

// JSON form, keys in the order kind, name, arguments, argv, serial_barrier;
// empty members and a false barrier are left out. The arguments object is
// written with its keys in alphabetical order, so two builds of the same
// call print the same bytes however the arguments were assembled.
[[nodiscard]] nlohmann::ordered_json nextActionJSON(const NextAction& action);

// The value of one argument, or null when the action has no such key.
[[nodiscard]] const ActionValue* nextActionArgument(const NextAction& action,
                                                                            std::string_view key);

// local_data_check_coverage {request_path}: the workspace-relative coverage
// request; the host writes its result to the request's output_path.
[[nodiscard]] NextAction checkCoverageAction(std::string_view requestPath);

// local_data_import {bundle_path}, a serial barrier: the import finishes
// before any other action starts.
[[nodiscard]] NextAction importAction(std::string_view bundlePath);

// The five arguments of local_data_query. Nothing else (namespace, datasets,
// requirements) is ever added to the call.
struct LocalQueryCall {
  std::string RequestPath;  // workspace-relative coverage request
  std::string SQL;          // one read-only SQLite statement over local_<dataset> views
  std::string Question;
  std::int64_t MaxRows = 0;
};

// local_data_query {request_path, sql, question, max_rows, mode "json"}.
[[nodiscard]] NextAction localQueryAction(const LocalQueryCall& call);

// A command line of this program (argv copied as given).
[[nodiscard]] NextAction cliAction(std::vector<std::string> argv);

// The keys of the result local_data_query saves: exactly these at the top
// level, and exactly the evidence keys inside `evidence`.
inline constexpr std::string_view kQueryResultKeys[] = {"namespace", "columns",   "rows",
                                                                    "rowCount",  "truncated", "evidence"};
inline constexpr std::string_view kQueryEvidenceKeys[] = {"id", "resultHash", "snapshotIds",
                                                                      "durationMs"};

// Its shape, for the agent that saves the host's answer (no example: only
// the host's own answer is to be passed on).
inline constexpr std::string_view kQueryResultSchema = R"json({
  "type": "object",
  "required": ["namespace", "columns", "rows", "rowCount", "truncated", "evidence"],
  "additionalProperties": false,
  "properties": {
    "namespace": {"type": "string", "description": "The namespace of the coverage request the call named (request_path)"},
    "columns": {"type": "array", "items": {"type": "string"}, "description": "Column names in output order; empty when no row"},
    "rows": {"type": "array", "items": {"type": "object"}, "description": "One object per row, keyed by column name"},
    "rowCount": {"type": "integer", "description": "The number of rows"},
    "truncated": {"type": "boolean", "description": "More rows exist than max_rows"},
    "evidence": {"type": "object", "required": ["id", "resultHash", "snapshotIds", "durationMs"],
                 "additionalProperties": false, "properties": {
      "id": {"type": "string", "description": "Differs between executions"},
      "resultHash": {"type": "string"},
      "snapshotIds": {"type": "array", "items": {"type": "string"}, "description": "One snapshot per dataset read"},
      "durationMs": {"type": "integer"}}}
  }
})json";

}  // namespace sellbox::app::businessdata
