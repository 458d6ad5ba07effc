/*
 * Maps the optimisation flow's state records to and from JSON through one field table per type, so
 * that writing and reading share the same names. The submit, diagnosis and preview decoders and
 * the group status go through one forgiving reader, which gives empty values where the shape is
 * wrong. The apply record is read with exact types and can fail, because it tells which groups
 * were already written. The tables have deduced return types, so they stand above the functions
 * that need them.
 */
#include "execpipeline/optimize/optimize_records.hpp"

#include <type_traits>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"

namespace sellbox::execpipeline {

namespace optrecf = jsonstrict::fields;

// The files are ours, but a reader has always taken what it could from one
// edited by hand: a member of another type reads as absent.
using OptrecForgiving = optrecf::PassFail<optrecf::Rules{.wrong_type_absent = true}>;
// Types as written, unknown members passed over.
using OptrecExact = optrecf::PassFail<optrecf::Rules{}>;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The quoted names are the keys on disk: after renaming one, existing files read as if that
// member were absent.
const auto& FieldsOf(std::type_identity<OptimizeSubmitRecord>) {
  static const auto table = optrecf::Record<OptimizeSubmitRecord>(
      "submit", optrecf::Bytes::Frozen, optrecf::Member("requestKey", &OptimizeSubmitRecord::RequestKey),
      optrecf::Member("submittedAt", &OptimizeSubmitRecord::SubmittedAt));
  return table;
}

// Describes the object nested in the diagnosis record, and so comes ahead of the table that has it
// as a member.
const auto& FieldsOf(std::type_identity<OptimizeDescUpgrade>) {
  static const auto table = optrecf::Record<OptimizeDescUpgrade>(
      "descUpgrade", optrecf::Bytes::Frozen, optrecf::Member("available", &OptimizeDescUpgrade::Available),
      optrecf::Member("reason", &OptimizeDescUpgrade::Reason));
  return table;
}

// In the order later steps and the report see the members.
const auto& FieldsOf(std::type_identity<OptimizeDiagnosisRecord>) {
  using R = OptimizeDiagnosisRecord;
  // descUpgrade is the one member left out when empty; the others are written even without
  // content, as in "errors": [].
  static const auto table = optrecf::Record<R>(
      "candidates", optrecf::Bytes::Frozen, optrecf::Member("valid", &R::Valid), optrecf::Member("errors", &R::Errors),
      optrecf::Member("warnings", &R::Warnings), optrecf::Member("finalScore", &R::FinalScore),
      optrecf::Member("branch", &R::Branch), optrecf::Member("branchLabel", &R::BranchLabel),
      optrecf::Member("candidates", &R::Candidates), optrecf::Member("unsupportedItems", &R::UnsupportedItems),
      optrecf::Member("manualItems", &R::ManualItems), optrecf::Member("ruleScores", &R::RuleScores),
      optrecf::Member("hitProblemKeys", &R::HitProblemKeys),
      optrecf::Member("descUpgrade", &R::DescUpgrade, optrecf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<OptimizeApplyGroup>) {
  using R = OptimizeApplyGroup;
  // An entry without a failReason holds just three keys: tool, appliedAt and status.
  static const auto table = optrecf::Record<R>(
      "applyGroup", optrecf::Bytes::Frozen, optrecf::Member("tool", &R::Tool),
      optrecf::Member("appliedAt", &R::AppliedAt), optrecf::Member("status", &R::Status),
      optrecf::Member("failReason", &R::FailReason, optrecf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<OptimizeApplyRecord>) {
  static const auto table = optrecf::Record<OptimizeApplyRecord>(
      "applyResult", optrecf::Bytes::Frozen, optrecf::Member("groups", &OptimizeApplyRecord::Groups));
  return table;
}

const auto& FieldsOf(std::type_identity<OptimizePreviewRecord>) {
  using R = OptimizePreviewRecord;
  // itemOutcomes has no omit rule, so a null one is written as null and its key stays in the file.
  static const auto table = optrecf::Record<R>("preview", optrecf::Bytes::Frozen,
                                               optrecf::Member("preview", &R::Preview),
                                               optrecf::Member("previewEntries", &R::PreviewEntries),
                                               optrecf::Member("itemOutcomes", &R::ItemOutcomes));
  return table;
}

namespace {

template <class R>
R optrecForgivingRead(const nlohmann::ordered_json& file) {
  R record;
  // When Decode fails, for example on a file that is a list, a fresh R{} is returned, so no partly
  // filled record gets out.
  if (!optrecf::Decode<OptrecForgiving>(file, record)) return R{};
  return record;
}

}  // namespace

nlohmann::ordered_json optimizeEncodeRecord(const OptimizeSubmitRecord& record) { return optrecf::Encode(record); }

OptimizeSubmitRecord optimizeDecodeSubmitRecord(const nlohmann::ordered_json& file) {
  return optrecForgivingRead<OptimizeSubmitRecord>(file);
}

nlohmann::ordered_json optimizeEncodeRecord(const OptimizeDiagnosisRecord& record) { return optrecf::Encode(record); }

OptimizeDiagnosisRecord optimizeDecodeDiagnosisRecord(const nlohmann::ordered_json& file) {
  return optrecForgivingRead<OptimizeDiagnosisRecord>(file);
}

// Gives the JSON form in which OptimizeApplyRecord::Groups holds its entries.
nlohmann::ordered_json optimizeEncodeRecord(const OptimizeApplyGroup& group) { return optrecf::Encode(group); }

nlohmann::ordered_json optimizeEncodeRecord(const OptimizeApplyRecord& record) {
  // An empty map is still written: the file always holds its groups object.
  return optrecf::Encode(record);
}

// {} and {"groups": null} give a record without groups, while {"groups": []} gives nullopt. Under
// the forgiving rules that list would read as no groups at all, and groups already applied could
// be sent again.
std::optional<OptimizeApplyRecord> optimizeDecodeApplyRecord(const nlohmann::ordered_json& file) {
  // A null file is no record; a null groups member is an empty one.
  if (!file.is_object()) return std::nullopt;
  OptimizeApplyRecord record;
  if (!optrecf::Decode<OptrecExact>(file, record)) return std::nullopt;
  return record;
}

// The whole entry is decoded forgivingly, so a wrongly typed tool or failReason does not cost the
// status.
std::string optimizeApplyGroupStatus(const nlohmann::ordered_json& entry) {
  return optrecForgivingRead<OptimizeApplyGroup>(entry).Status;
}

// Members are handed on as they are; sorting happens only when the value is written to its file.
nlohmann::ordered_json optimizeEncodeRecord(const OptimizePreviewRecord& record) { return optrecf::Encode(record); }

OptimizePreviewRecord optimizeDecodePreviewRecord(const nlohmann::ordered_json& file) {
  return optrecForgivingRead<OptimizePreviewRecord>(file);
}

}  // namespace sellbox::execpipeline
