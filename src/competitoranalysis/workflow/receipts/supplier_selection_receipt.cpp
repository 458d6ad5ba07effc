// The supplier selection receipt. The writer binds only the canonical input
// of its stage, named through the same-path test, so a receipt can never
// vouch for a file outside the run; the loader binds everything afresh.
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"

#include <nlohmann/json.hpp>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

// Describes the receipt's JSON form as one table that pairs each member name with its field. The
// parameter carries no data and only selects the overload for this type. A field added to the
// struct needs an entry here to become part of the file.
const auto& FieldsOf(std::type_identity<WorkflowSupplierSelectionReceipt>) {
  using R = WorkflowSupplierSelectionReceipt;
  namespace sf = jsonstrict::fields;
  // Marks members that are left out of the JSON when empty. The input bindings need this: ranking,
  // parent_ranking and discovery fill candidate_summary, external fills selection_input, and the
  // two stages without an input file fill neither.
  constexpr auto omit = sf::Emit::OmitEmpty;
  // Built once, on the first call, and kept until the program ends, so the reference returned
  // below stays valid.
  static const auto table = sf::Record<R>(
      "supplier_selection_receipt", sf::Bytes::Frozen, sf::Member("schema_version", &R::schema_version),
      sf::Member("run_id", &R::run_id), sf::Member("plan_sha256", &R::plan_sha256),
      sf::Member("producer_stage", &R::producer_stage), sf::Member("candidate_summary", &R::candidate_summary, omit),
      sf::Member("selection_input", &R::selection_input, omit), sf::Member("selection", &R::selection),
      sf::Member("requested_count", &R::requested_count), sf::Member("selection_metric", &R::selection_metric),
      sf::Member("target_count", &R::target_count, omit), sf::Member("selected_count", &R::selected_count, omit),
      sf::Member("selection_status", &R::selection_status, omit),
      sf::Member("selection_source", &R::selection_source, omit),
      sf::Member("selection_method", &R::selection_method, omit),
      sf::Member("applied_criteria", &R::applied_criteria, omit),
      sf::Member("unavailable_criteria", &R::unavailable_criteria, omit),
      sf::Member("missing_reason_indexes", &R::missing_reason_indexes, omit),
      sf::Member("completed_at", &R::completed_at));
  return table;
}

namespace {

// Bare file names that are joined to the run directory before use. The first two are the inputs of
// the ranking stages, the last two the alternatives of the discovery stage.
constexpr std::string_view kSelectionCandidateSummary = "supplier_candidate_summary.json";
constexpr std::string_view kSelectionParentCandidateSummary = "parent_supplier_candidate_summary.json";
constexpr std::string_view kSelectionProductSearchReceipt = "product_supplier_search_receipt.json";
constexpr std::string_view kSelectionKeywordReceipt = "keyword_supplier_discovery_receipt.json";

// The writer and the loader both take the path from here, so they cannot disagree on where the
// agent's input belongs.
std::string selectionAgentInputPath(const std::string& dir) {
  return competitorWorkflowInternalPath(dir, kWorkflowAgentSelectionInputFile);
}

// Ignores surrounding space and letter case, so " Explicit_URL " counts as explicit_url.
bool selectionExplicitMetric(std::string_view metric) {
  return strutil::EqualFold(strutil::TrimView(metric), "explicit_url");
}

// The selection's metadata as the receipt copies it, in one fixed order.
nlohmann::json selectionMetadata(std::int64_t target, std::int64_t selected, const std::string& status,
                                 const std::string& source, const std::string& method,
                                 const std::vector<std::string>& applied, const std::vector<std::string>& unavailable,
                                 const std::vector<std::int64_t>& missing) {
  // Packing the values into one array lets the loader compare both sides with a single !=. Values
  // are matched by position, so a new metadata value must be added here and at the same place in
  // both of the loader's calls.
  return nlohmann::json::array({target, selected, status, source, method, applied, unavailable, missing});
}

// Binds the stage's input into the receipt.
std::expected<void, errors::Error> selectionBindInput(const std::string& dir, std::string_view stage,
                                                      const std::string& input, const WorkflowPlan& plan,
                                                      const SupplierCandidateSelection& selection,
                                                      WorkflowSupplierSelectionReceipt& receipt) {
  // Shared by the two ranking stages. The caller's path is only compared, and the artifact is then
  // taken from the canonical path, so the receipt does not depend on how the caller spelled it. On
  // failure the receipt is left unchanged.
  const auto bindCanonical = [&](std::string_view name, const char* bind_error,
                                 const char* path_error) -> std::expected<void, errors::Error> {
    const std::string canonical = pathutils::JoinPath(dir, name);
    if (!sameCompetitorWorkflowPath(input, canonical)) return std::unexpected(errors::New(path_error));
    auto bound = competitorWorkflowDeliveryArtifact(canonical);
    if (!bound) return std::unexpected(errors::Wrapf(bind_error, bound.error()));
    receipt.candidate_summary = std::move(*bound);
    return {};
  };
  if (stage == "ranking") {
    return bindCanonical(kSelectionCandidateSummary, "read candidate summary artifact",
                         "ranking supplier selection must bind the canonical candidate summary");
  }
  // Uses the same receipt field as ranking. Only producer_stage tells the two apart, and the
  // loader picks the expected file name from it.
  if (stage == "parent_ranking") {
    return bindCanonical(kSelectionParentCandidateSummary, "read parent candidate summary artifact",
                         "parent ranking supplier selection must bind the canonical parent candidate summary");
  }
  // The agent's input goes into selection_input and not candidate_summary, because the loader
  // treats the two differently: a summary must still match byte for byte, the agent's input need
  // not.
  if (stage == "external") {
    const std::string canonical = selectionAgentInputPath(dir);
    if (!sameCompetitorWorkflowPath(input, canonical)) {
      return std::unexpected(errors::New("external supplier selection must bind the workflow agent input"));
    }
    auto bound = competitorWorkflowDeliveryArtifact(canonical);
    if (!bound) return std::unexpected(errors::Wrapf("read external selection input artifact", bound.error()));
    receipt.selection_input = std::move(*bound);
    return {};
  }
  if (stage == "discovery") {
    // Lexical on purpose: a legacy discovery input is taken only under its
    // own name in the run directory, never through a link or another case.
    const std::string cleaned = validate::CleanPath(input);
    // After this test the cleaned path equals one of the two permitted names, so binding it below
    // records a canonical path.
    if (cleaned != pathutils::JoinPath(dir, kSelectionProductSearchReceipt) &&
        cleaned != pathutils::JoinPath(dir, kSelectionKeywordReceipt)) {
      return std::unexpected(errors::New("discovery supplier selection must bind its canonical discovery receipt"));
    }
    auto bound = competitorWorkflowDeliveryArtifact(cleaned);
    if (!bound) return std::unexpected(errors::Wrapf("read discovery receipt artifact", bound.error()));
    receipt.candidate_summary = std::move(*bound);
    return {};
  }
  // Has no input file, so a non-blank input is an error and nothing is added to the receipt. The
  // URLs come from the plan, which the receipt already binds through plan_sha256.
  if (stage == "explicit_plan") {
    if (!strutil::Blank(input) || !selectionExplicitMetric(selection.selection_metric) ||
        plan.Parameters.CompetitorURLs.empty()) {
      return std::unexpected(errors::New("explicit supplier selection must be bound to explicit workflow URLs"));
    }
    return {};
  }
  // Also without an input file. It needs a plan with both a selection count and competitor URLs,
  // and a selection that names its run.
  if (stage == "inherited_selection") {
    if (plan.Parameters.SelectionCount == 0 || !strutil::Blank(input) || plan.Parameters.CompetitorURLs.empty() ||
        strutil::Blank(selection.run_id)) {
      return std::unexpected(errors::New("inherited supplier selection must be bound to a v2 extension plan"));
    }
    return {};
  }
  // An unknown stage ends here, before the writer has written anything.
  return std::unexpected(errors::New("unsupported supplier selection producer stage " + strutil::Quote(stage)));
}

// The stage's part of the loader's checks.
std::expected<void, errors::Error> selectionCheckStage(const ctx::Context& context, const std::string& dir,
                                                       const WorkflowPlan& plan,
                                                       const SupplierCandidateSelection& selection,
                                                       const WorkflowSupplierSelectionReceipt& receipt) {
  // The stage is read from the receipt file itself, so it can hold any text. A value that matches
  // none of the branches reaches the failure at the end.
  const std::string& stage = receipt.producer_stage;
  const auto fail = [](const char* text) { return std::unexpected(errors::New(text)); };
  // Binds the named file again as it is now and compares the result with the recorded one. It
  // gives false when the file cannot be bound, when no summary was recorded and when the two
  // differ, so callers that want separate messages must test for a missing summary first.
  const auto freshEquals = [&](std::string_view name) {
    auto bound = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(dir, name));
    return bound && receipt.candidate_summary && *bound == *receipt.candidate_summary;
  };
  if (stage == "ranking" || stage == "parent_ranking") {
    const bool parent = stage == "parent_ranking";
    if (!receipt.candidate_summary) {
      return fail(parent ? "parent ranking supplier selection receipt is missing its candidate summary"
                         : "ranking supplier selection receipt is missing its candidate summary");
    }
    // The stage decides which file is compared, so a parent_ranking receipt cannot be satisfied by
    // the ordinary candidate summary.
    if (!freshEquals(parent ? kSelectionParentCandidateSummary : kSelectionCandidateSummary)) {
      return fail(parent ? "supplier selection receipt parent candidate summary binding is invalid"
                         : "supplier selection receipt candidate summary binding is invalid");
    }
    return {};
  }
  if (stage == "external") {
    // The input is an audit record: its path and presence are checked, not
    // its bytes, so the agent may tidy its own file after submitting.
    const auto& input = receipt.selection_input;
    if (!input) return fail("external supplier selection receipt is missing its input binding");
    // Size and digest are only checked for being filled in. They are not compared with the file,
    // which may have changed since.
    if (!sameCompetitorWorkflowPath(input->Path, selectionAgentInputPath(dir)) || input->Size <= 0 ||
        strutil::Blank(input->SHA256)) {
      return fail("external supplier selection input audit binding is invalid");
    }
    // With the input's bytes left unchecked, the frozen selection has to prove that it belongs to
    // this run. A shortfall is allowed: if the plan's target is 5 and three suppliers were found,
    // a target_count of 5, a selected_count of 3 and the status "partial" pass. A selected_count
    // of 5 with three suppliers fails.
    if (selection.run_id != plan.RunID || selection.target_count != CompetitorWorkflowSelectionTarget(plan) ||
        selection.selected_count != static_cast<std::int64_t>(selection.suppliers.size()) ||
        (selection.selection_status != "complete" && selection.selection_status != "partial")) {
      return fail("external supplier selection metadata is invalid");
    }
    return {};
  }
  if (stage == "discovery") {
    // Discovery receipts load only for plans without a selection count.
    if (plan.Parameters.SelectionCount > 0)
      return fail("new supplier-selection workflows do not accept legacy discovery receipts");
    if (!receipt.candidate_summary)
      return fail("discovery supplier selection receipt is missing its discovery receipt");
    // Pairs each file with the search mode its receipt is loaded under, so a matching file is also
    // checked as the right kind of discovery.
    const struct {
      std::string_view file, mode;
    } sources[] = {{kSelectionProductSearchReceipt, "product_supplier_search"}, {kSelectionKeywordReceipt, "keyword"}};
    // Looks for the file that the recorded binding still matches. The first match decides: if its
    // discovery turns out incomplete the check fails at once, and the other name is not tried.
    for (const auto& source : sources) {
      if (!freshEquals(source.file)) continue;
      WorkflowSupplierDiscoveryReceiptLoad load =
          LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(context, dir, source.mode, plan);
      // A matching digest only shows that the file is unchanged. The discovery must also load
      // without error, be complete and have enough candidates: with a requirement of 20, a count
      // of 20 passes and 19 fails.
      if (load.err || load.receipt.status != "complete" ||
          load.receipt.candidate_count < CompetitorWorkflowCandidateRequirement(plan)) {
        return fail("discovery supplier selection receipt source is not a complete bound discovery");
      }
      return {};
    }
    return fail("discovery supplier selection receipt source binding is invalid");
  }
  if (stage == "explicit_plan") {
    // A recorded summary is an error here, since the writer binds no file for this stage. The
    // metric may be taken from the receipt because the loader has already matched it with the
    // selection's.
    if (receipt.candidate_summary || !selectionExplicitMetric(receipt.selection_metric) ||
        plan.Parameters.CompetitorURLs.empty()) {
      return fail("explicit supplier selection receipt is invalid");
    }
    return {};
  }
  if (stage == "inherited_selection") {
    // The selection must carry this plan's own run_id and target, so a selection still bearing
    // another run's id is refused.
    if (plan.Parameters.SelectionCount == 0 || receipt.candidate_summary || plan.Parameters.CompetitorURLs.empty() ||
        selection.run_id != plan.RunID || selection.target_count != CompetitorWorkflowSelectionTarget(plan)) {
      return fail("inherited supplier selection receipt is invalid");
    }
    return {};
  }
  return fail("supplier selection receipt producer stage is invalid");
}

}  // namespace

// The ordered JSON type keeps members in the order they were inserted, where plain nlohmann::json
// would sort them by name.
nlohmann::ordered_json toJSON(const WorkflowSupplierSelectionReceipt& receipt) {
  return jsonstrict::fields::Encode(receipt);
}

// Called by both the writer and the loader, so a change here also decides which existing receipts
// still load. One of three size rules applies, tried in this order: the plan's selection count,
// the store list limit, the exact workflow count.
std::expected<void, errors::Error> validateCompetitorWorkflowSupplierSelection(
    const WorkflowPlan& plan, const SupplierCandidateSelection& selection) {
  // The requested count must be positive and equal to the number of suppliers, so an empty
  // selection fails for every kind of plan. The rules below can therefore compare requested_count
  // alone.
  if (selection.schema_version != "selected_supplier_candidates/v1" || selection.requested_count <= 0 ||
      selection.requested_count != static_cast<std::int64_t>(selection.suppliers.size()) ||
      strutil::Blank(selection.selection_metric)) {
    return std::unexpected(errors::New("selected supplier candidates are malformed"));
  }
  const auto& p = plan.Parameters;
  // Only an upper limit: with a SelectionCount of 5, three suppliers pass and six fail. The plan's
  // Count plays no part once this branch is taken.
  if (p.SelectionCount > 0) {
    if (selection.requested_count > p.SelectionCount) {
      return std::unexpected(errors::New("selected supplier candidates exceed the immutable selection_count"));
    }
    return {};
  }
  if (CompetitorWorkflowOutputLevel(plan) == "store_list") {
    // A limit of zero or less means that the list may have any length.
    if (p.StoreListLimit > 0 && selection.requested_count > p.StoreListLimit) {
      return std::unexpected(errors::New("selected supplier candidates exceed the immutable store_list_limit"));
    }
    return {};
  }
  // The remaining plans need an exact match: with a Count of 5, four suppliers fail just as six
  // do.
  if (selection.requested_count != p.Count) {
    return std::unexpected(errors::New("selected supplier candidates do not match the immutable workflow count"));
  }
  return {};
}

// Expects the plan file and the selected suppliers file to be in the run directory already, and
// derives the receipt from them. The receipt is written in the last step, so a failure before that
// leaves an earlier receipt as it was. Returns the path of the receipt.
std::expected<std::string, errors::Error> WriteCompetitorWorkflowSupplierSelectionReceiptContext(
    const ctx::Context& context, const std::string& outputDir, std::string_view producerStage,
    const std::string& inputPath, const WorkflowPlan& plan) {
  if (auto valid = ValidateCompetitorWorkflowPlan(plan); !valid) {
    return std::unexpected(errors::Wrapf("validate workflow plan", valid.error()));
  }
  auto dir = canonicalCompetitorWorkflowOutputDir(outputDir);
  if (!dir) return std::unexpected(dir.error());
  // The digest is taken from the plan file on disk and not from the plan argument, because the
  // loader later compares it with that file again.
  auto plan_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowPlanFile));
  if (!plan_file) return std::unexpected(errors::Wrapf("read workflow plan artifact", plan_file.error()));
  const std::string selection_path = pathutils::JoinPath(*dir, kWorkflowSelectedSuppliersFile);
  auto selection_file = competitorWorkflowDeliveryArtifact(selection_path);
  if (!selection_file) return std::unexpected(errors::Wrapf("read selected supplier artifact", selection_file.error()));
  auto selection = ReadSupplierCandidateSelectionContext(context, selection_path);
  if (!selection) {
    // The reader already names a failed read so; only its other failures
    // (decode, schema, count) still need the step named.
    constexpr std::string_view kStep = "read selected supplier candidates";
    if (selection.error().Text().starts_with(std::string(kStep) + ": ")) return std::unexpected(selection.error());
    return std::unexpected(errors::Wrapf(kStep, selection.error()));
  }
  // Checked before the receipt is filled in, so a selection that breaks the plan's limits gets no
  // receipt.
  if (auto valid = validateCompetitorWorkflowSupplierSelection(plan, *selection); !valid) {
    return std::unexpected(valid.error());
  }
  WorkflowSupplierSelectionReceipt receipt;
  receipt.schema_version = std::string(kWorkflowSelectionReceiptSchema);
  receipt.run_id = plan.RunID;
  receipt.plan_sha256 = plan_file->SHA256;
  receipt.producer_stage = std::string(producerStage);
  receipt.selection = std::move(*selection_file);
  receipt.requested_count = selection->requested_count;
  receipt.selection_metric = selection->selection_metric;
  receipt.target_count = selection->target_count;
  // Counted from the suppliers and not copied from the selection's own selected_count. The loader
  // counts in the same way when it compares the metadata.
  receipt.selected_count = static_cast<std::int64_t>(selection->suppliers.size());
  receipt.selection_status = selection->selection_status;
  receipt.selection_source = selection->selection_source;
  receipt.selection_method = selection->selection_method;
  receipt.applied_criteria = selection->applied_criteria;
  receipt.unavailable_criteria = selection->unavailable_criteria;
  receipt.missing_reason_indexes = selection->missing_reason_indexes;
  receipt.completed_at = competitorWorkflowReceiptTime();
  // Comes after the other fields are set and before the write. It adds the input binding where the
  // stage has one, and it is where an unknown stage or a wrong input path is turned down.
  if (auto bound = selectionBindInput(*dir, producerStage, inputPath, plan, *selection, receipt); !bound) {
    return std::unexpected(bound.error());
  }
  const std::string path = pathutils::JoinPath(*dir, kWorkflowSelectionReceiptFile);
  if (auto written = writeJSONAtomicContext(context, path, toJSON(receipt)); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

// Trusts nothing in the receipt by itself: the plan file and the frozen selection are bound again
// from disk and compared with what was recorded. The checks run from the receipt's own fields to
// the files and then to the stage, and the first one that fails gives the error.
std::expected<WorkflowSupplierSelectionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(const ctx::Context& context,
                                                                 const std::string& output_dir,
                                                                 const WorkflowPlan& plan) {
  if (auto valid = ValidateCompetitorWorkflowPlan(plan); !valid) return std::unexpected(valid.error());
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  // A failed read is passed on with its own error, unlike the later checks, which replace the
  // cause with a fixed text.
  auto bytes = readFileContext(context, pathutils::JoinPath(*dir, kWorkflowSelectionReceiptFile));
  if (!bytes) return std::unexpected(bytes.error());
  auto receipt = decodeWorkflowReceiptBytes<WorkflowSupplierSelectionReceipt>(*bytes);
  if (!receipt) return std::unexpected(receipt.error());
  const auto fail = [](const char* text) { return std::unexpected(errors::New(text)); };
  if (receipt->schema_version != kWorkflowSelectionReceiptSchema || receipt->run_id != plan.RunID ||
      receipt->requested_count <= 0 || strutil::Blank(receipt->selection_metric)) {
    return fail("supplier selection receipt identity is invalid");
  }
  // The time only has to parse as RFC 3339. It is not compared with a clock or with file times.
  if (!strutil::ParseRFC3339(receipt->completed_at)) return fail("supplier selection receipt completed_at is invalid");
  auto plan_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowPlanFile));
  // Any byte changed in the plan file since the receipt was written voids the receipt, even if the
  // plan still means the same.
  if (!plan_file || plan_file->SHA256 != receipt->plan_sha256) {
    return fail("supplier selection receipt plan binding is invalid");
  }
  const std::string selection_path = pathutils::JoinPath(*dir, kWorkflowSelectedSuppliersFile);
  auto selection_file = competitorWorkflowDeliveryArtifact(selection_path);
  // Compares the whole artifact record and not just the digest. From here on the selection file is
  // known to match the one the receipt was written for.
  if (!selection_file || *selection_file != receipt->selection) {
    return fail("supplier selection receipt selection binding is invalid");
  }
  auto selection = ReadSupplierCandidateSelectionContext(context, selection_path);
  // The test for a failed read must stay first, since the later ones dereference the selection.
  // The metric is compared without regard to letter case, the requested count exactly.
  if (!selection || !validateCompetitorWorkflowSupplierSelection(plan, *selection) ||
      selection->requested_count != receipt->requested_count ||
      !strutil::EqualFold(selection->selection_metric, receipt->selection_metric)) {
    return fail("selected supplier candidates do not match their receipt");
  }
  // Plans without a selection count skip this comparison, so for them differing metadata does not
  // make the load fail here.
  if (plan.Parameters.SelectionCount > 0) {
    const auto& s = *selection;
    const auto& r = *receipt;
    // Both calls must list their values in the same order. The number of suppliers is counted
    // afresh on the selection's side and set against the recorded selected_count.
    if (selectionMetadata(s.target_count, static_cast<std::int64_t>(s.suppliers.size()), s.selection_status,
                          s.selection_source, s.selection_method, s.applied_criteria, s.unavailable_criteria,
                          s.missing_reason_indexes) !=
        selectionMetadata(r.target_count, r.selected_count, r.selection_status, r.selection_source, r.selection_method,
                          r.applied_criteria, r.unavailable_criteria, r.missing_reason_indexes)) {
      return fail("supplier selection receipt metadata does not match its frozen selection");
    }
  }
  // Runs last because the stage rules rely on the selection and the receipt already agreeing, and
  // so look at whichever of the two holds the value they need.
  if (auto checked = selectionCheckStage(context, *dir, plan, *selection, *receipt); !checked) {
    return std::unexpected(checked.error());
  }
  return receipt;
}

}  // namespace sellbox::competitoranalysis
