// Failure summary of a messages_*/conversations_* result file: a JSON summary
// and a short merchant message beside it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

struct FailureKind {
  std::string kind;  // "messages" or "conversations"
  std::string scope;
  std::string startDate;
  std::string endDate;
};

// Kind from the file name, scope from meta or the name, dates from meta.
[[nodiscard]] std::expected<FailureKind, errors::Error> detectFailureKind(
    std::string_view inputPath, const nlohmann::ordered_json& document);

// The object records of the document's "failures" list (none when absent).
[[nodiscard]] std::vector<nlohmann::ordered_json> failureRecords(const nlohmann::ordered_json& document);

// The total that failures are measured against.
[[nodiscard]] std::int64_t inferTotal(const nlohmann::ordered_json& meta,
                                                  const std::vector<nlohmann::ordered_json>& failures,
                                                  std::string_view kind);

// A ratio kept to 4 decimal places, halves away from zero.
[[nodiscard]] double roundRatio4(double ratio);
// failed / total so kept; 0 without a total.
[[nodiscard]] double failureRatio(std::int64_t failed, std::int64_t total);

[[nodiscard]] std::string chatMerchantMessage(std::string_view kind, std::int64_t total,
                                              const std::vector<nlohmann::ordered_json>& failures, double ratio);

// Writes failure_summary_<kind>_<scope>.json and its .md into outputDir;
// returns summary_file, merchant_file, total, totalFailures, failureRatio,
// merchantMessage.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> writeFailureSummary(
    std::string_view inputFile, std::string_view outputDir);

// Writes the failure summary of inputFile into outputDir and records it in
// a collection result as failure_summary_file, merchant_file and
// merchantMessage (null when the summary has none).
[[nodiscard]] std::expected<void, errors::Error> attachFailureSummary(nlohmann::ordered_json& result,
                                                                                std::string_view inputFile,
                                                                                std::string_view outputDir);

// The last step of a fetch: when there are failures they are written with
// `debugMeta` to debugFile (diagnostics only: a failed write is ignored),
// named as debug_file, and with `sidecars` the failure summary of
// outputFile is attached. The result comes back with its keys in byte
// order, as the file writer would give them.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> finishFetchResult(
    const nlohmann::ordered_json& result, const nlohmann::ordered_json& failures,
    const nlohmann::ordered_json& debugMeta, const std::string& debugFile, std::string_view outputFile,
    std::string_view outputDir, bool sidecars);

// A fetch's output document: its records (moved in, in order), its
// failures when there are any, and its meta.
[[nodiscard]] nlohmann::ordered_json fetchedDocument(std::vector<nlohmann::ordered_json>& records,
                                                     const nlohmann::ordered_json& failures,
                                                     const nlohmann::ordered_json& meta);

// A fetch result's status and error_reason: "failed" (collection_failed)
// when all of its `total` items failed; "partial_success" when some are
// pending or failed; else "success".
void setFetchStatus(nlohmann::ordered_json& result, std::size_t failed, std::size_t total, bool pending);

}  // namespace sellbox::app::chatanalysis
