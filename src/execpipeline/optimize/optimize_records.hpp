// The optimisation flow's own state records, each written and read back
// through one field table: submit.json, candidates.json, apply-result.json
// and preview.json. Marketplace answers kept as they came (result.json,
// items.json, context.json, score.json) are no records of ours and stay
// plain JSON values.
//
// The files go through optimizeWriteJSON, which sorts keys; the encoders
// give each record's members in the order callers hand them on.
// Include only from .cpp files: the records hold JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sellbox::execpipeline {

// submit.json: the marketplace's task key and when it was taken.
struct OptimizeSubmitRecord {
  nlohmann::ordered_json RequestKey;  // a text when written; read as found
  std::string SubmittedAt;
};
[[nodiscard]] nlohmann::ordered_json optimizeEncodeRecord(const OptimizeSubmitRecord& record);
// Never fails: a file of another shape, or a member of another type, reads
// as the empty record (or member).
[[nodiscard]] OptimizeSubmitRecord optimizeDecodeSubmitRecord(const nlohmann::ordered_json& file);

// candidates.json: the diagnosis record. The candidates and item lists are
// handed on to later steps whole, so they stay JSON values.
struct OptimizeDescUpgrade {
  bool Available = false;
  std::string Reason;
};
struct OptimizeDiagnosisRecord {
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  nlohmann::ordered_json FinalScore;  // the number as the marketplace wrote it
  std::string Branch;
  std::string BranchLabel;
  nlohmann::ordered_json Candidates;
  nlohmann::ordered_json UnsupportedItems;
  nlohmann::ordered_json ManualItems;
  nlohmann::ordered_json RuleScores;
  nlohmann::ordered_json HitProblemKeys;
  std::optional<OptimizeDescUpgrade> DescUpgrade;  // left out when none
};
[[nodiscard]] nlohmann::ordered_json optimizeEncodeRecord(const OptimizeDiagnosisRecord& record);
// Never fails, as optimizeDecodeSubmitRecord.
[[nodiscard]] OptimizeDiagnosisRecord optimizeDecodeDiagnosisRecord(const nlohmann::ordered_json& file);

// apply-result.json: one entry per edit group sent. Entries of groups not
// sent in a run are carried over as they were, so they stay JSON values.
struct OptimizeApplyGroup {
  std::string Tool;
  std::string AppliedAt;
  std::string Status;      // "applied" or "failed"
  std::string FailReason;  // left out when empty
};
struct OptimizeApplyRecord {
  std::map<std::string, nlohmann::ordered_json> Groups;
};
[[nodiscard]] nlohmann::ordered_json optimizeEncodeRecord(const OptimizeApplyGroup& group);
[[nodiscard]] nlohmann::ordered_json optimizeEncodeRecord(const OptimizeApplyRecord& record);
// Empty when `file` is no object or its groups member is neither an object
// nor null: such a record must stop the run.
[[nodiscard]] std::optional<OptimizeApplyRecord> optimizeDecodeApplyRecord(const nlohmann::ordered_json& file);
// The entry's status; "" when it is no object or its status no text.
[[nodiscard]] std::string optimizeApplyGroupStatus(const nlohmann::ordered_json& entry);

// preview.json: the rendered preview and the entries and outcomes behind it,
// handed on whole.
struct OptimizePreviewRecord {
  std::string Preview;
  nlohmann::ordered_json PreviewEntries;
  nlohmann::ordered_json ItemOutcomes;  // null when no item was selected
};
[[nodiscard]] nlohmann::ordered_json optimizeEncodeRecord(const OptimizePreviewRecord& record);
// Never fails, as optimizeDecodeSubmitRecord.
[[nodiscard]] OptimizePreviewRecord optimizeDecodePreviewRecord(const nlohmann::ordered_json& file);

}  // namespace sellbox::execpipeline
