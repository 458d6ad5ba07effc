// The delivery receipt. A run counts as delivered only while the receipt
// still matches the plan's stem, the current collect snapshot and the
// bytes of the three report files; nothing here updates a stale receipt.
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// Maps each receipt field to its JSON member name; the writer encodes through this one table. It
// is built on the first call and handed out by reference after that.
const auto& FieldsOf(std::type_identity<WorkflowDeliveryReceipt>) {
  using R = WorkflowDeliveryReceipt;
  namespace sf = jsonstrict::fields;
  // Members marked with this leave the file when they are empty or zero, so a run with no warnings
  // and no frozen selection has neither a "warnings" nor a "target_count" key. The unmarked ones
  // are written even when empty.
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table = sf::Record<R>(
      "delivery_receipt", sf::Bytes::Frozen, sf::Member("schema_version", &R::schema_version),
      sf::Member("run_id", &R::run_id), sf::Member("report_stem", &R::report_stem),
      sf::Member("snapshot_run_id", &R::snapshot_run_id), sf::Member("snapshot_fingerprint", &R::snapshot_fingerprint),
      sf::Member("delivery_status", &R::delivery_status), sf::Member("quality_status", &R::quality_status),
      sf::Member("warnings", &R::warnings, omit), sf::Member("artifacts", &R::artifacts),
      sf::Member("target_count", &R::target_count, omit), sf::Member("selected_count", &R::selected_count, omit),
      sf::Member("analyzed_count", &R::analyzed_count, omit), sf::Member("omitted_count", &R::omitted_count, omit),
      sf::Member("selection_policy", &R::selection_policy, omit), sf::Member("selection", &R::selection, omit),
      sf::Member("selection_receipt", &R::selection_receipt, omit),
      sf::Member("selection_handoff", &R::selection_handoff, omit),
      sf::Member("handoff_receipt", &R::handoff_receipt, omit), sf::Member("completed_at", &R::completed_at));
  return table;
}

namespace {

// The label is both the key in the receipt's artifacts map and the word used in error texts; the
// extension is appended to the plan's report stem to get the file name.
struct DeliveryReportFile {
  const char* label;
  const char* extension;
};
// Writer and loader both walk this table, and the loader also demands as many artifacts as it has
// rows. Adding a row therefore makes receipts already on disk fail the count check, whose message
// names the formats by hand.
constexpr DeliveryReportFile kDeliveryReportFiles[] = {
    {"report_md", ".md"}, {"report_html", ".html"}, {"report_xlsx", ".xlsx"}};

// Exact and case-sensitive: "Complete" is refused. The writer and the loader share both status
// checks, so a value that can be written can also be loaded.
bool deliveryStatusKnown(std::string_view s) { return s == "complete" || s == "partial"; }
bool deliveryQualityKnown(std::string_view s) { return s == "pass" || s == "fallback"; }

// Covers the same nine fields as deliveryStoredBindingMatches; a field added to one has to be
// added to the other, or a change in it would go unnoticed on load.
void deliveryCopyBinding(const WorkflowFullSelectionBinding& b, WorkflowDeliveryReceipt& r) {
  r.target_count = b.TargetCount;
  r.selected_count = b.SelectedCount;
  r.analyzed_count = b.AnalyzedCount;
  r.omitted_count = b.OmittedCount;
  r.selection_policy = b.SelectionPolicy;
  r.selection = b.Selection;
  r.selection_receipt = b.SelectionReceipt;
  r.selection_handoff = b.SelectionHandoff;
  r.handoff_receipt = b.HandoffReceipt;
}

// Compares what the receipt stored with a binding computed afresh. The four artifacts are optional
// in the receipt and plain values in the binding, so one that is absent from the file compares
// unequal and the receipt is refused.
bool deliveryStoredBindingMatches(const WorkflowDeliveryReceipt& r, const WorkflowFullSelectionBinding& b) {
  return r.target_count == b.TargetCount && r.selected_count == b.SelectedCount &&
         r.analyzed_count == b.AnalyzedCount && r.omitted_count == b.OmittedCount &&
         r.selection_policy == b.SelectionPolicy && r.selection == b.Selection &&
         r.selection_receipt == b.SelectionReceipt && r.selection_handoff == b.SelectionHandoff &&
         r.handoff_receipt == b.HandoffReceipt;
}

}  // namespace

// Writer and loader both ask this of the plan, not of the receipt, so a file that merely lacks the
// selection members cannot skip the check. Both halves are needed: a positive selection count with
// output level "store_list" gives false.
bool competitorWorkflowDeliveryBindsFullSelection(const WorkflowPlan& plan) {
  return plan.Parameters.SelectionCount > 0 && CompetitorWorkflowOutputLevel(plan) == "full_report";
}

// Builds the whole receipt in memory and writes it as the last step. An error in any earlier step
// returns without touching a receipt that is already in the directory.
std::expected<std::string, errors::Error> WriteCompetitorWorkflowDeliveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan,
    std::string_view delivery_status, std::string_view quality_status, const std::vector<std::string>& warnings) {
  if (auto valid = ValidateCompetitorWorkflowPlan(plan); !valid) {
    return std::unexpected(errors::Wrapf("validate workflow plan for delivery receipt", valid.error()));
  }
  if (!deliveryStatusKnown(delivery_status)) {
    return std::unexpected(errors::New("unsupported workflow delivery status " + strutil::Quote(delivery_status)));
  }
  if (!deliveryQualityKnown(quality_status)) {
    return std::unexpected(errors::New("unsupported workflow quality status " + strutil::Quote(quality_status)));
  }
  // Every path below starts from this resolved directory, including the artifact paths stored in
  // the receipt. The loader resolves its directory the same way before comparing them.
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(errors::Wrapf("resolve workflow delivery directory", dir.error()));
  auto snapshot = LoadCurrentArtifactSnapshotContext(context, *dir);
  if (!snapshot) {
    return std::unexpected(errors::Wrapf("load current workflow snapshot for delivery receipt", snapshot.error()));
  }
  WorkflowDeliveryReceipt receipt;
  // All three files must bind; the first that cannot be bound ends the write, with its label in
  // the error. With stem "r" the files are r.md, r.html and r.xlsx.
  for (const auto& file : kDeliveryReportFiles) {
    auto bound = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, plan.ReportStem + file.extension));
    if (!bound) {
      return std::unexpected(errors::Wrapf(std::string("bind ") + file.label + " delivery artifact", bound.error()));
    }
    receipt.artifacts[file.label] = std::move(*bound);
  }
  receipt.schema_version = std::string(kWorkflowDeliveryReceiptSchema);
  receipt.run_id = plan.RunID;
  receipt.report_stem = plan.ReportStem;
  // The snapshot carries a run id of its own, kept apart from the plan's run_id above; the loader
  // compares each with its own source.
  receipt.snapshot_run_id = snapshot->Manifest.RunID;
  receipt.snapshot_fingerprint = snapshot->Manifest.InputFingerprint;
  receipt.delivery_status = std::string(delivery_status);
  receipt.quality_status = std::string(quality_status);
  receipt.warnings = normalizedWorkflowReceiptWarnings(warnings);
  receipt.completed_at = competitorWorkflowReceiptTime();
  // Without a full selection these fields keep their zero and empty defaults, and the field table
  // then leaves them out of the file.
  if (competitorWorkflowDeliveryBindsFullSelection(plan)) {
    auto binding = competitorWorkflowFullSelectionBindingContext(context, *dir, plan);
    if (!binding) return std::unexpected(errors::Wrapf("bind full-report supplier selection", binding.error()));
    deliveryCopyBinding(*binding, receipt);
  }
  const std::string path = pathutils::JoinPath(*dir, kWorkflowDeliveryReceiptFile);
  if (auto written = writeJSONAtomicContext(context, path, jsonstrict::fields::Encode(receipt)); !written) {
    return std::unexpected(errors::Wrapf("write workflow delivery receipt", written.error()));
  }
  return path;
}

// Takes the receipt's own text first, then the snapshot, then the report files and last the
// selection, stopping at the first mismatch. That order decides which error a caller sees when
// several things have changed at once.
std::expected<WorkflowDeliveryReceipt, errors::Error> LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(errors::Wrapf("resolve workflow delivery directory", dir.error()));
  auto bytes = readFileContext(context, pathutils::JoinPath(*dir, kWorkflowDeliveryReceiptFile));
  if (!bytes) return std::unexpected(errors::Wrapf("read workflow delivery receipt", bytes.error()));
  auto receipt = decodeWorkflowReceiptBytes<WorkflowDeliveryReceipt>(*bytes);
  if (!receipt) return std::unexpected(errors::Wrapf("decode workflow delivery receipt", receipt.error()));
  // For mismatches found here, which have no underlying error. Failures that come from a call are
  // wrapped instead, so their cause, such as a missing file, can still be tested for.
  const auto fail = [](std::string text) { return std::unexpected(errors::New(std::move(text))); };
  if (receipt->schema_version != kWorkflowDeliveryReceiptSchema) {
    return fail("unsupported workflow delivery receipt schema_version " + strutil::Quote(receipt->schema_version));
  }
  // Stands before the path checks, so a plan with a new stem is reported as another identity and
  // not as a wrong artifact path.
  if (receipt->run_id != plan.RunID || receipt->report_stem != plan.ReportStem) {
    return fail("workflow delivery receipt identity does not match the current plan");
  }
  auto snapshot = LoadCurrentArtifactSnapshotContext(context, *dir);
  if (!snapshot) {
    return std::unexpected(errors::Wrapf("load current workflow snapshot for delivery receipt", snapshot.error()));
  }
  // The blank tests matter because two blank values would compare equal: a receipt without a
  // fingerprint must not match a manifest without one.
  if (strutil::Blank(receipt->snapshot_run_id) || strutil::Blank(receipt->snapshot_fingerprint) ||
      receipt->snapshot_run_id != snapshot->Manifest.RunID ||
      receipt->snapshot_fingerprint != snapshot->Manifest.InputFingerprint) {
    return fail("workflow delivery receipt does not match the current immutable snapshot");
  }
  if (!deliveryStatusKnown(receipt->delivery_status)) {
    return fail("unsupported workflow delivery receipt status " + strutil::Quote(receipt->delivery_status));
  }
  if (!deliveryQualityKnown(receipt->quality_status)) {
    return fail("unsupported workflow delivery receipt quality " + strutil::Quote(receipt->quality_status));
  }
  // Checks only the form of the time. A bare date such as "2026-12-17" fails, as RFC 3339 needs a
  // time and an offset too.
  if (!strutil::ParseRFC3339(receipt->completed_at)) return fail("workflow delivery receipt completed_at is invalid");
  // Map keys are unique, so the right count here and a hit for each label below together prove
  // that the keys are exactly the three labels. A renamed key passes the count and fails the
  // lookup.
  if (receipt->artifacts.size() != std::size(kDeliveryReportFiles)) {
    return fail("workflow delivery receipt must bind exactly MD, HTML, and XLSX");
  }
  for (const auto& file : kDeliveryReportFiles) {
    auto stored = receipt->artifacts.find(file.label);
    if (stored == receipt->artifacts.end())
      return fail(std::string("workflow delivery receipt is missing ") + file.label);
    // The path comes from the plan and the directory. The stored one is only compared with it, so
    // an edited receipt cannot choose which file gets read below.
    const std::string expected = pathutils::JoinPath(*dir, plan.ReportStem + file.extension);
    if (!sameCompetitorWorkflowPath(stored->second.Path, expected)) {
      return fail(std::string("workflow delivery receipt ") + file.label +
                  " path does not match the current report stem");
    }
    auto bound = competitorWorkflowDeliveryArtifact(expected);
    if (!bound) {
      return std::unexpected(
          errors::Wrapf(std::string("validate ") + file.label + " delivery artifact", bound.error()));
    }
    // The path was settled above, so size and hash are what is left to compare. An edit that keeps
    // the length still shows in the hash.
    if (bound->Size != stored->second.Size || bound->SHA256 != stored->second.SHA256) {
      return fail(std::string("workflow delivery artifact ") + file.label + " changed after run-report");
    }
  }
  // Two different refusals: the first means the selection files no longer agree among themselves,
  // the second that they agree but are not the ones this receipt was written for.
  if (competitorWorkflowDeliveryBindsFullSelection(plan)) {
    auto binding = competitorWorkflowFullSelectionBindingContext(context, *dir, plan);
    if (!binding) return std::unexpected(errors::Wrapf("validate full-report supplier selection", binding.error()));
    if (!deliveryStoredBindingMatches(*receipt, *binding)) {
      return fail("workflow delivery receipt full selection binding is invalid");
    }
  }
  return receipt;
}

}  // namespace sellbox::competitoranalysis
