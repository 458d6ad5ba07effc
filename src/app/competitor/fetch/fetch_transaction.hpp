// Staged, checksum-bound publication of a fetch command's artifacts: every
// artifact is staged, a transaction record names them with their SHA-256,
// then they are moved into place; recovery completes an interrupted
// publication, or refuses it when the record belongs to another run, plan,
// input or target set, or when a committed file changed. A name is
// published and recovered under a lock on it, so two commands never move
// files of one transaction at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

inline constexpr std::string_view kFetchTransactionSchema = "competitor_fetch_transaction/v1";

// Ties a fetch to a run, its plan, its input file and the bound store; an
// empty member is left out of the JSON form.
struct FetchBinding {
  std::string WorkflowRunID;
  std::string WorkflowPlanSHA256;
  std::string InputSHA256;
  std::string BoundStoreIdentityRef;
  friend bool operator==(const FetchBinding&, const FetchBinding&) = default;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const FetchBinding& binding);
[[nodiscard]] std::expected<FetchBinding, errors::Error> fetchBindingFromJSON(
    const nlohmann::ordered_json& value);

struct FetchArtifact {
  std::string Path;   // absolute, inside the output directory
  std::string Bytes;  // one JSON value
};

struct FetchExisting {
  std::string Bytes;
  bool Exists = false;
};

// Of a non-empty regular file that is not a link.
[[nodiscard]] std::expected<std::string, errors::Error> fetchFileSHA256(const std::string& path);
// One SHA-256 over each file's hex checksum and a zero byte, in list order.
[[nodiscard]] std::expected<std::string, errors::Error> fetchFileSetSHA256(
    const std::vector<std::string>& paths);
// Absent: no bytes, no error. Present: a non-empty regular file holding JSON.
[[nodiscard]] std::expected<FetchExisting, errors::Error> fetchExistingJSON(
    const std::string& path);

// The comparison form of a path: absolute and clean, links of its existing
// part resolved, lower-cased on "windows".
[[nodiscard]] std::expected<std::string, errors::Error> fetchPathKeyForOS(std::string_view path,
                                                                                   std::string_view os);
[[nodiscard]] std::expected<bool, errors::Error> fetchPathWithin(std::string_view path,
                                                                           std::string_view root);
[[nodiscard]] bool sameCompetitorFetchTargetSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
[[nodiscard]] std::expected<std::string, errors::Error> fetchTransactionPath(const std::string& outputDir,
                                                                                      std::string_view relative);
[[nodiscard]] std::expected<std::string, errors::Error> fetchTransactionStagePath(
    const std::string& outputDir, std::string_view name, std::string_view stagePath);

// Run id and plan checksum when bound; the input's checksum when named.
[[nodiscard]] std::expected<FetchBinding, errors::Error> fetchBindingForRun(
    const std::string& outputDir, bool bound, const std::string& inputPath,
    const competitoranalysis::WorkflowPlan& plan);

[[nodiscard]] std::expected<void, errors::Error> publishCompetitorFetchTransaction(
    const ctx::Context& context, const std::string& outputDir, std::string_view name,
    const FetchBinding& binding, bool replaceExisting, const std::vector<FetchArtifact>& artifacts);

// True when a pending publication under this name was completed. `targets`
// are the absolute paths the caller would publish now.
[[nodiscard]] std::expected<bool, errors::Error> recoverCompetitorFetchTransaction(
    const ctx::Context& context, const std::string& outputDir, std::string_view name,
    const FetchBinding& binding, const std::vector<std::string>& targets);

// The bytes the competitor JSON writer puts in a file.
[[nodiscard]] std::expected<std::string, errors::Error> marshalCompetitorFetchArtifact(
    const nlohmann::ordered_json& value);

// A fresh hidden ".<prefix>-<random>" file in `dir` holding `value`; the
// caller removes it.
[[nodiscard]] std::expected<std::string, errors::Error> fetchTemporaryJSON(
    const ctx::Context& context, const std::string& dir, std::string_view prefix,
    const nlohmann::ordered_json& value);

// Tests only: called at each step of a publication ("staged", "recorded",
// "moved:<n>"), so a test can end the process there. Empty unless set.
std::function<void(std::string_view step)>& fetchTransactionStepHook();

}  // namespace sellbox::app::competitor
