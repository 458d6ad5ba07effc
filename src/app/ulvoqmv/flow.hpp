// What every publishflow command shares: the start-of-run checks, the error
// constructors, the clock, the two flag modes, strict JSON input, payload
// normalisation, scalar ids, positive integer flags and the guards that keep
// business files apart from the command's own --output file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app::ulvoqmv {

inline constexpr std::string_view kRPCQueryMaterialAnalysisResult = "qmv_query_material_analysis_result";
inline constexpr std::string_view kRPCNewPublishProduct = "qmv_new_publish_product";
inline constexpr std::string_view kRPCPredictCategory = "qmv_predict_category";
inline constexpr std::string_view kRPCQueryProductByID = "qmv_query_product_by_id";

// Input files read by the strict reader are at most 10 MiB.
inline constexpr std::int64_t kStrictInputLimit = 10 * 1024 * 1024;

// --- start of every run ---

// All eight interfaces present ("ulvo-qmv publishflow dependencies are
// incomplete"), then RequireRPC of the command's procedure.
[[nodiscard]] std::expected<void, errors::Error> checkDependencies(const Dependencies& deps, std::string_view rpc);

// --- error constructors ---

[[nodiscard]] errors::Error validationError(std::string message, std::string subreason, std::string hint);
// "--input is required", subreason missing_input.
[[nodiscard]] errors::Error requiredError(std::string_view flag);
[[nodiscard]] errors::Error upstreamResponseError(std::string message, std::string subreason);
// The same, keeping `cause` reachable (its text is not shown).
[[nodiscard]] errors::Error upstreamResponseError(std::string message, std::string subreason, errors::Error cause);

// --- clock ---

// deps.Now when set, else the system clock.
[[nodiscard]] std::chrono::system_clock::time_point flowNow(const Dependencies& deps);
// UTC RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z".
[[nodiscard]] std::string formatFlowTime(std::chrono::system_clock::time_point t);
// flowNow formatted.
[[nodiscard]] std::string flowTimestamp(const Dependencies& deps);

// --- single-route and batch modes ---

struct BatchFlags {
  bool Enabled = false;
  std::string WorkDir;
  std::string Dirs;
  int BatchIndex = 1;
  int BatchSize = 50;
  bool Force = false;
};

// --batch, --work_dir, --dirs, --batch-index, --batch-size and --force.
void bindBatchFlags(Command& cmd, BatchFlags& flags);

// With --batch on, the first changed flag of `singleRouteFlags` fails; with
// it off, the first changed flag of `batchFlagNames` fails ("--%s is not
// valid in this mode", subreason incompatible_batch_flag).
[[nodiscard]] std::expected<void, errors::Error> validateBatchModeFlags(
    Command& cmd, bool batch, std::initializer_list<std::string_view> singleRouteFlags,
    std::initializer_list<std::string_view> batchFlagNames);

// The trimmed --work_dir, lexically cleaned; blank fails with
// requiredError("--work_dir").
[[nodiscard]] std::expected<std::string, errors::Error> validateBatchWorkDir(std::string_view workDir);

// A trimmed base-10 int64 above zero; blank is requiredError(label).
[[nodiscard]] std::expected<std::int64_t, errors::Error> parsePositiveInt64(std::string_view value,
                                                                           std::string_view label);

// --- strict JSON input ---

struct StrictJSON {
  ir::JSONValue decoded;   // the one value, numbers exact
  std::string normalized;  // compact JSON, object keys sorted
};

// Blank path (requiredError "--input"), unreadable, empty, over `limit`,
// unsupported encoding, not exactly one value with unique keys: each with its
// own validation error.
[[nodiscard]] std::expected<StrictJSON, errors::Error> readStrictJSON(const FileReader& reader, std::string_view path,
                                                                      std::int64_t limit);

// Bytes to UTF-8 (GB18030 only under a Chinese code page or locale), no
// duplicate keys, exactly one value with exact numbers. The encoding failure
// wraps errUnsupportedJSONTextEncoding().
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeJSONText(std::string_view bytes);
[[nodiscard]] const errors::Error& errUnsupportedJSONTextEncoding();

// A non-empty object, or a non-empty array of non-empty objects.
[[nodiscard]] std::expected<void, errors::Error> validateMaterialShape(const nlohmann::ordered_json& value);

// --- remote payloads ---

// Absent (or JSON null) stays absent; a blank text or byte string becomes absent; any other
// text or byte string is decoded strictly ("upstream returned invalid JSON
// data"); other values unchanged.
[[nodiscard]] std::expected<ir::JSONValue, errors::Error> normalizeJSONPayload(const ir::JSONValue& payload);
// Absent, null, {}, [] or a blank text.
[[nodiscard]] bool payloadEmpty(const ir::JSONValue& payload);
// A text's trimmed text, a number's decimal text; "" otherwise.
[[nodiscard]] std::string scalarID(const nlohmann::ordered_json* value);
[[nodiscard]] std::string scalarID(const nlohmann::ordered_json& value);
// Byte strings as this program holds them (binary values that are not
// number literals).
[[nodiscard]] bool isByteString(const nlohmann::ordered_json& value);

// Compact JSON with object keys sorted; absent encodes as null.
[[nodiscard]] std::string compactSortedJSON(const ir::JSONValue& value);
// Lowercase hex SHA-256 of compactSortedJSON.
[[nodiscard]] std::string resultFingerprint(const ir::JSONValue& value);

// --- output collision guards ---

// The framework --output (local flag, else inherited), checked with
// SafeOutputPathForFlag("--output"); "" for none.
[[nodiscard]] std::expected<std::string, errors::Error> resolvedFrameworkOutput(Command& cmd);
// A business path naming the --output file, textually or on disk, fails with
// "workflow artifact path conflicts with --output".
[[nodiscard]] std::expected<void, errors::Error> rejectFrameworkOutputCollision(Command& cmd,
                                                                               const std::vector<std::string>& paths);
// --output inside (or equal to) a managed directory fails with
// "workflow-managed directory conflicts with --output".
[[nodiscard]] std::expected<void, errors::Error> rejectFrameworkOutputTreeCollision(
    Command& cmd, const std::vector<std::string>& directories);

// Joins path components with "/".
[[nodiscard]] std::string joinFlowPath(std::string_view a, std::string_view b);

// --- the commands ---

// A child command: use, short text, no positional arguments.
[[nodiscard]] std::unique_ptr<Command> newFlowCommand(std::string use, std::string shortText);

[[nodiscard]] std::unique_ptr<Command> newFetchMaterialResultCommand(const Dependencies& deps);
[[nodiscard]] std::unique_ptr<Command> newPublishFromJSONCommand(const Dependencies& deps);
[[nodiscard]] std::unique_ptr<Command> newCheckCategoryCommand(const Dependencies& deps);
[[nodiscard]] std::unique_ptr<Command> newQueryTemplateInfoByIDCommand(const Dependencies& deps);

}  // namespace sellbox::app::ulvoqmv
