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

inline constexpr std::string_view kCompetitorFetchTransactionSchema = "competitor_fetch_transaction/v1";

// Ties a fetch to a run, its plan, its input file and the bound store; an
// empty member is left out of the JSON form.
struct CompetitorFetchBinding {
  std::string WorkflowRunID;
  std::string WorkflowPlanSHA256;
  std::string InputSHA256;
  std::string BoundStoreIdentityRef;
  friend bool operator==(const CompetitorFetchBinding&, const CompetitorFetchBinding&) = default;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const CompetitorFetchBinding& binding);
[[nodiscard]] std::expected<CompetitorFetchBinding, errors::Error> competitorFetchBindingFromJSON(
    const nlohmann::ordered_json& value);

struct CompetitorFetchArtifact {
  std::string Path;   // absolute, inside the output directory
  std::string Bytes;  // one JSON value
};

struct CompetitorFetchExisting {
  std::string Bytes;
  bool Exists = false;
};

// Of a non-empty regular file that is not a link.
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchFileSHA256(const std::string& path);
// One SHA-256 over each file's hex checksum and a zero byte, in list order.
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchFileSetSHA256(
    const std::vector<std::string>& paths);
// Absent: no bytes, no error. Present: a non-empty regular file holding JSON.
[[nodiscard]] std::expected<CompetitorFetchExisting, errors::Error> competitorFetchExistingJSON(
    const std::string& path);

// The comparison form of a path: absolute and clean, links of its existing
// part resolved, lower-cased on "windows".
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchPathKeyForOS(std::string_view path,
                                                                                   std::string_view os);
[[nodiscard]] std::expected<bool, errors::Error> competitorFetchPathWithin(std::string_view path,
                                                                           std::string_view root);
[[nodiscard]] bool sameCompetitorFetchTargetSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchTransactionPath(const std::string& outputDir,
                                                                                      std::string_view relative);
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchTransactionStagePath(
    const std::string& outputDir, std::string_view name, std::string_view stagePath);

// Run id and plan checksum when bound; the input's checksum when named.
[[nodiscard]] std::expected<CompetitorFetchBinding, errors::Error> competitorFetchBindingForRun(
    const std::string& outputDir, bool bound, const std::string& inputPath,
    const competitoranalysis::WorkflowPlan& plan);

[[nodiscard]] std::expected<void, errors::Error> publishCompetitorFetchTransaction(
    const ctx::Context& context, const std::string& outputDir, std::string_view name,
    const CompetitorFetchBinding& binding, bool replaceExisting, const std::vector<CompetitorFetchArtifact>& artifacts);

// True when a pending publication under this name was completed. `targets`
// are the absolute paths the caller would publish now.
[[nodiscard]] std::expected<bool, errors::Error> recoverCompetitorFetchTransaction(
    const ctx::Context& context, const std::string& outputDir, std::string_view name,
    const CompetitorFetchBinding& binding, const std::vector<std::string>& targets);

// The bytes the competitor JSON writer puts in a file.
[[nodiscard]] std::expected<std::string, errors::Error> marshalCompetitorFetchArtifact(
    const nlohmann::ordered_json& value);

// A fresh hidden ".<prefix>-<random>" file in `dir` holding `value`; the
// caller removes it.
[[nodiscard]] std::expected<std::string, errors::Error> competitorFetchTemporaryJSON(
    const ctx::Context& context, const std::string& dir, std::string_view prefix,
    const nlohmann::ordered_json& value);

// Tests only: called at each step of a publication ("staged", "recorded",
// "moved:<n>"), so a test can end the process there. Empty unless set.
std::function<void(std::string_view step)>& competitorFetchTransactionStepHook();

}  // namespace sellbox::app::competitor
