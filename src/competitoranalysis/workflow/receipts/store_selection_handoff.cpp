// The public store selection of a run: `store_selection_handoff.json`, the ranked stores of its frozen supplier
// selection that a later run may take as input, and its receipt, which binds it by SHA-256 to the run and to the
// run's supplier selection receipt. A handoff is read only from a delivered run whose state names both files.
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

namespace hf = jsonstrict::fields;

// Maps the record to its JSON member names; the tag argument selects the overload by type. The
// static table is built on the first call and lives on, so returning a reference to it is valid.
const auto& FieldsOf(std::type_identity<StoreSelectionHandoffSupplier>) {
  using R = StoreSelectionHandoffSupplier;
  static const auto table = hf::Record<R>(
      "store_selection_handoff_supplier", hf::Bytes::Frozen, hf::Member("rank", &R::Rank),
      hf::Member("store_name", &R::StoreName), hf::Member("domain", &R::Domain),
      hf::Member("store_url", &R::StoreURL), hf::Member("selection_reason", &R::SelectionReason, hf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreSelectionHandoff>) {
  using R = StoreSelectionHandoff;
  // The names are the file format, so renaming one would no longer match handoffs already written.
  // The two optional lists disappear from the file when empty, while the counts and the status are
  // written even when zero or blank.
  static const auto table = hf::Record<R>(
      "store_selection_handoff", hf::Bytes::Frozen, hf::Member("schema_version", &R::SchemaVersion),
      hf::Member("target_count", &R::TargetCount), hf::Member("selected_count", &R::SelectedCount),
      hf::Member("selection_status", &R::SelectionStatus),
      hf::Member("unavailable_criteria", &R::UnavailableCriteria, hf::Emit::OmitEmpty),
      hf::Member("missing_reason_indexes", &R::MissingReasonIndexes, hf::Emit::OmitEmpty),
      hf::Member("suppliers", &R::Suppliers));
  return table;
}

const auto& FieldsOf(std::type_identity<StoreSelectionHandoffReceipt>) {
  using R = StoreSelectionHandoffReceipt;
  // The last member nests a whole artifact record with path, size and SHA-256, not just a path, so
  // a reader can tell whether the source receipt is still the same file.
  static const auto table = hf::Record<R>(
      "store_selection_handoff_receipt", hf::Bytes::Frozen, hf::Member("schema_version", &R::SchemaVersion),
      hf::Member("run_id", &R::RunID), hf::Member("selection_path", &R::SelectionPath),
      hf::Member("selection_sha256", &R::SelectionSHA256),
      hf::Member("source_selection_receipt", &R::SourceSelectionReceipt));
  return table;
}

namespace {

// What the handoff needs of a run's supplier selection receipt.
struct HandoffSourceReceipt {
  // RunID ties the receipt to one run; Selection is the fingerprint of the frozen selection file
  // that the receipt vouches for.
  std::string SchemaVersion, RunID;
  WorkflowDeliveryArtifact Selection;
};

const auto& FieldsOf(std::type_identity<HandoffSourceReceipt>) {
  using R = HandoffSourceReceipt;
  static const auto table =
      hf::Record<R>("supplier_selection_receipt", hf::Bytes::Free, hf::Member("schema_version", &R::SchemaVersion),
                    hf::Member("run_id", &R::RunID), hf::Member("selection", &R::Selection));
  return table;
}

// Works in two steps: the bytes are parsed as strict JSON, then the value is read into the record.
// A failure in either returns an error, so a half-filled record never gets out. Schema version,
// counts and ranges are not looked at here; the callers check those.
template <class R>
std::expected<R, errors::Error> handoffDecode(std::string_view bytes) {
  auto value = jsonstrict::Decode(bytes);
  if (!value) return std::unexpected(errors::New(value.error().message));
  R record;
  if (auto read = hf::Decode<WorkflowFileDialect>(*value, record); !read) return std::unexpected(read.error());
  return record;
}

// The fixed "windows" argument applies the same path rules whatever system the program runs on, so
// a recorded path is judged alike on each of them.
bool handoffSamePath(std::string_view a, std::string_view b) { return sameCompetitorWorkflowPathForOS(a, b, "windows"); }

}  // namespace

nlohmann::ordered_json toJSON(const StoreSelectionHandoff& handoff) { return hf::Encode(handoff); }
nlohmann::ordered_json toJSON(const StoreSelectionHandoffReceipt& receipt) { return hf::Encode(receipt); }

// Success says only that the bytes have the form of a handoff. Counts, ranks and store identities
// still have to pass validatePublicStoreSelection.
std::expected<StoreSelectionHandoff, errors::Error> decodeStoreSelectionHandoff(std::string_view bytes) {
  return handoffDecode<StoreSelectionHandoff>(bytes);
}

std::expected<StoreSelectionHandoffReceipt, errors::Error> decodeStoreSelectionHandoffReceipt(
    std::string_view bytes) {
  return handoffDecode<StoreSelectionHandoffReceipt>(bytes);
}

// Converts without checking and cannot report an error. An empty selection, for instance, yields
// SelectedCount 0, which validatePublicStoreSelection then refuses.
StoreSelectionHandoff newStoreSelectionHandoff(const SupplierCandidateSelection& selection) {
  StoreSelectionHandoff h;
  h.SchemaVersion = std::string(kStoreSelectionHandoffSchema);
  // The larger number wins: a target of 0 with 3 requested gives 3, and a target of 8 with 3
  // requested gives 8.
  h.TargetCount = std::max(selection.target_count, selection.requested_count);
  // Counted from the list itself and not copied from the selection's own selected_count, so it
  // agrees with the suppliers written below.
  h.SelectedCount = static_cast<std::int64_t>(selection.suppliers.size());
  h.SelectionStatus = strutil::Trim(selection.selection_status);
  if (h.SelectionStatus.empty()) h.SelectionStatus = "complete";
  h.UnavailableCriteria = selection.unavailable_criteria;
  // These indexes count from 0 while Rank counts from 1: index 1 refers to the store of rank 2.
  h.MissingReasonIndexes = selection.missing_reason_indexes;
  for (std::size_t i = 0; i < selection.suppliers.size(); ++i) {
    const auto& row = selection.suppliers[i];
    StoreSelectionHandoffSupplier s;
    s.Rank = static_cast<std::int64_t>(i) + 1;
    s.StoreName = strutil::Trim(row.supplier_name);
    // If the domain is blank too, the name stays empty and validation refuses the handoff.
    if (s.StoreName.empty()) s.StoreName = strutil::Trim(row.domain);
    s.Domain = row.domain;
    s.StoreURL = row.store_url;
    s.SelectionReason = row.selection_reason;
    h.Suppliers.push_back(std::move(s));
  }
  return h;
}

// Stops at the first rule broken. Messages number suppliers from 1, like Rank, although the loop
// and the missing indexes count from 0.
std::expected<void, errors::Error> validatePublicStoreSelection(const StoreSelectionHandoff& h) {
  const auto n = static_cast<std::int64_t>(h.Suppliers.size());
  // Taken together: at least one store, SelectedCount equal to the list length, and a target no
  // smaller than that. Three stores for a target of 8 pass; three for a target of 2 do not.
  if (h.SchemaVersion != kStoreSelectionHandoffSchema || h.TargetCount < 1 || h.SelectedCount < 1 ||
      h.TargetCount < h.SelectedCount || h.SelectedCount != n ||
      (h.SelectionStatus != "complete" && h.SelectionStatus != "partial")) {
    return std::unexpected(errors::New("invalid public store selection shape"));
  }
  std::set<std::int64_t> missing;
  for (const std::int64_t index : h.MissingReasonIndexes) {
    // With three stores the valid indexes are 0 to 2. An index listed twice is refused as well,
    // because the second insert reports that nothing was added.
    if (index < 0 || index >= n || !missing.insert(index).second) {
      return std::unexpected(errors::New("invalid missing_reason_indexes in public store selection"));
    }
  }
  std::set<std::string> hosts;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& s = h.Suppliers[static_cast<std::size_t>(i)];
    auto store = normalizeVeltrixStore(s.StoreURL);
    // The URL must already be in its normalised form, not merely be convertible to it; only outer
    // blanks are ignored. The domain may also differ in letter case. Testing `store` first keeps a
    // failed normalisation from being dereferenced.
    if (!store || !strutil::EqualFold(store->host, strutil::TrimView(s.Domain)) ||
        store->url != strutil::TrimView(s.StoreURL) || s.Rank != i + 1) {
      return std::unexpected(
          errors::New(fmt::format("store selection supplier {} does not contain one canonical Veltrix identity", i + 1)));
    }
    // A blank reason passes only when its index is listed as missing. The reverse is not an error:
    // a listed index may still have a reason.
    if (strutil::Blank(s.StoreName) || (strutil::Blank(s.SelectionReason) && !missing.contains(i))) {
      return std::unexpected(
          errors::New(fmt::format("store selection supplier {} is missing name or selection reason", i + 1)));
    }
    // Keyed by the normalised host, so the same store is caught even when its two Domain texts
    // differ in letter case.
    if (!hosts.insert(store->host).second) {
      return std::unexpected(errors::New(fmt::format("store selection supplier {} duplicates {}", i + 1, store->host)));
    }
  }
  return {};
}

// Compares position by position, so the same stores in another order fail. Names are left out on
// purpose of the rule: newStoreSelectionHandoff may have replaced a blank one by the domain.
std::expected<void, errors::Error> validateStoreSelectionIdentityBinding(const StoreSelectionHandoff& h,
                                                                         const SupplierCandidateSelection& source) {
  // SelectedCount is held against the source's requested_count, not its target_count. The equal
  // list lengths established here also make index i valid in both lists below.
  if (h.SelectedCount != source.requested_count || h.Suppliers.size() != source.suppliers.size()) {
    return std::unexpected(errors::New("store selection handoff does not match its source selection"));
  }
  for (std::size_t i = 0; i < h.Suppliers.size(); ++i) {
    const auto& a = h.Suppliers[i];
    const auto& b = source.suppliers[i];
    if (!strutil::EqualFold(strutil::TrimView(a.Domain), strutil::TrimView(b.domain)) ||
        strutil::TrimView(a.StoreURL) != strutil::TrimView(b.store_url) ||
        strutil::TrimView(a.SelectionReason) != strutil::TrimView(b.selection_reason)) {
      return std::unexpected(
          errors::New(fmt::format("store selection handoff supplier {} differs from its source selection", i + 1)));
    }
  }
  return {};
}

// Follows the chain from receipt to selection: fingerprint and decode the receipt, check its
// identity, then fingerprint and read the selection it names. The returned artifact describes the
// receipt, not the selection. On failure the caller's `selection` is left untouched.
std::expected<WorkflowDeliveryArtifact, errors::Error> readStoreSelectionSourceContext(
    const ctx::Context& context, const std::string& receiptPath, const std::string& runID,
    SupplierCandidateSelection* selection) {
  auto bound = competitorWorkflowDeliveryArtifact(receiptPath);
  if (!bound) return std::unexpected(errors::Wrapf("fingerprint source supplier selection receipt", bound.error()));
  auto bytes = readFileContext(context, receiptPath);
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto receipt = handoffDecode<HandoffSourceReceipt>(*bytes);
  // The selection has to lie next to its receipt, so a receipt cannot lead to the selection of
  // another run directory.
  const std::string beside =
      pathutils::JoinPath(pathutils::SlashDir(bound->Path), "selected_supplier_candidates.json");
  // A receipt that fails to decode gives the same message as one with the wrong schema or run;
  // testing it first guards the member accesses that follow.
  if (!receipt || receipt->SchemaVersion != "competitor_workflow_selection_receipt/v1" || receipt->RunID != runID ||
      receipt->Selection.Size < 1 || !handoffSamePath(receipt->Selection.Path, beside)) {
    return std::unexpected(errors::New("source supplier selection receipt identity is invalid"));
  }
  auto frozen = competitorWorkflowDeliveryArtifact(receipt->Selection.Path);
  // Takes the fingerprint anew and compares the whole record, so a changed selection file is
  // refused before it is parsed.
  if (!frozen || !(*frozen == receipt->Selection)) {
    return std::unexpected(errors::New("source supplier selection receipt no longer binds its selection"));
  }
  auto read = ReadSupplierCandidateSelectionContext(context, receipt->Selection.Path);
  if (!read) return std::unexpected(errors::Wrapf("read source supplier selection", read.error()));
  if (selection) *selection = std::move(*read);
  return *bound;
}

// All checks run before the first write, so a refused selection leaves the run directory as it
// was. Both paths are returned for the caller to record; ReadStoreSelectionHandoffContext later
// insists that the run's state names them.
std::expected<StoreSelectionHandoffPaths, errors::Error> WriteStoreSelectionHandoffContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID,
    const std::string& selectionReceiptPath, const SupplierCandidateSelection& selection) {
  if (strutil::Blank(runID)) return std::unexpected(errors::New("store selection handoff requires run_id"));
  const StoreSelectionHandoff handoff = newStoreSelectionHandoff(selection);
  if (auto ok = validatePublicStoreSelection(handoff); !ok) return std::unexpected(ok.error());
  const std::string canonicalReceipt = pathutils::JoinPath(runDir, "supplier_selection_receipt.json");
  if (!handoffSamePath(validate::CleanPath(selectionReceiptPath), canonicalReceipt)) {
    return std::unexpected(errors::New("source supplier selection receipt must be the canonical Workflow receipt"));
  }
  SupplierCandidateSelection source;
  // Reads the frozen selection back from disk, so the caller's `selection` is compared with what
  // the receipt binds and cannot slip in other stores, URLs or reasons.
  auto sourceBinding = readStoreSelectionSourceContext(context, selectionReceiptPath, runID, &source);
  if (!sourceBinding) return std::unexpected(sourceBinding.error());
  if (auto ok = validateStoreSelectionIdentityBinding(handoff, source); !ok) return std::unexpected(ok.error());

  StoreSelectionHandoffPaths paths{pathutils::JoinPath(runDir, kStoreSelectionHandoffFile),
                                   pathutils::JoinPath(runDir, kStoreSelectionHandoffReceiptFile)};
  // The handoff goes first because the receipt carries its hash. If a later step fails, a handoff
  // without a receipt may remain, which the reader does not accept.
  if (auto w = writeJSONAtomicContext(context, paths.Handoff, toJSON(handoff)); !w) {
    return std::unexpected(errors::Wrapf("write public store selection handoff", w.error()));
  }
  // Hashes the stored file, not the JSON in memory, so the sum covers exactly the bytes a reader
  // will hash.
  auto sum = fileSHA256Context(context, paths.Handoff);
  if (!sum) return std::unexpected(errors::Wrapf("fingerprint public store selection handoff", sum.error()));
  // Filled by position: the order must follow the struct's fields, and since the first four are
  // all strings, swapping two would still compile.
  StoreSelectionHandoffReceipt receipt{std::string(kStoreSelectionHandoffReceiptSchema), runID, paths.Handoff, *sum,
                                       *sourceBinding};
  if (auto w = writeJSONAtomicContext(context, paths.Receipt, toJSON(receipt)); !w) {
    return std::unexpected(errors::Wrapf("write public store selection handoff receipt", w.error()));
  }
  return paths;
}

namespace {

// A partial delivery counts as delivered, just as a "partial" selection status is valid in a
// handoff.
bool handoffDeliveredStage(std::string_view stage) { return stage == "delivered" || stage == "delivered_partial"; }

// The run behind a handoff is one delivered store-list run, or a run whose
// frozen selection is its deliverable, and its state names both files.
bool handoffRunIsDelivered(const WorkflowState& state, const WorkflowPlan& plan, const std::string& runID,
                           const std::string& handoffPath, const std::string& receiptPath) {
  // The run id comes from the handoff receipt, so receipt, state and plan must all name the same
  // run.
  if (state.RunID != runID || plan.RunID != runID) return false;
  const std::string level = CompetitorWorkflowOutputLevel(plan);
  const bool selecting = plan.Parameters.SelectionCount > 0;
  // A store_list run passes this test at any stage and is held to its stage below. A full_report
  // run needs both a selection count and a delivered stage.
  const bool levelOK = level == "store_list" || (selecting && level == "full_report" && handoffDeliveredStage(state.Stage));
  // Resting means that status and stage are the same selection value, such as "selection_ready" in
  // both. Since a full_report run needs a delivered stage above, a resting run gets through only
  // at the store_list level.
  const bool resting = selecting && CompetitorWorkflowSelectionPurpose(plan) == "selection" &&
                       state.Status == state.Stage &&
                       (state.Stage == "selection_ready" || state.Stage == "selection_partial");
  if (!levelOK || !(handoffDeliveredStage(state.Stage) || resting)) return false;
  // A missing key yields an empty path instead of the exception that the map's own at() would
  // throw.
  const auto at = [&](const char* key) {
    auto it = state.Artifacts.find(key);
    return it == state.Artifacts.end() ? std::string() : it->second;
  };
  return handoffSamePath(at("selection_handoff"), handoffPath) && handoffSamePath(at("selection_handoff_receipt"), receiptPath);
}

}  // namespace

// Works from the outside in: file name, handoff receipt, state and plan, hash of the handoff,
// source receipt, frozen selection and finally the handoff's content. Each step relies on the ones
// before it, and `selection` is written only after the last has passed.
std::expected<StoreSelectionHandoffReceipt, errors::Error> ReadStoreSelectionHandoffContext(
    const ctx::Context& context, const std::string& handoffPath, SupplierCandidateSelection* selection) {
  const std::string path = validate::CleanPath(handoffPath);
  // Checked before any file is read; the comparison is exact, including letter case.
  if (pathutils::BaseName(path) != kStoreSelectionHandoffFile) {
    return std::unexpected(errors::New(fmt::format("--selected-input must be the CLI-generated {}",
                                                   kStoreSelectionHandoffFile)));
  }
  // Receipt, state and plan are all looked up beside the handoff, so a copy placed in a directory
  // without them is refused.
  const std::string runDir = pathutils::SlashDir(path);
  const std::string receiptPath = pathutils::JoinPath(runDir, kStoreSelectionHandoffReceiptFile);
  auto receiptBytes = readFileContext(context, receiptPath);
  if (!receiptBytes) return std::unexpected(errors::Wrapf("read store selection handoff receipt", receiptBytes.error()));
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  auto receipt = decodeStoreSelectionHandoffReceipt(*receiptBytes);
  if (!receipt) return std::unexpected(errors::Wrapf("decode store selection handoff receipt", receipt.error()));
  // The blank run id is refused here, so that the later comparison cannot succeed merely because
  // state and plan have none either.
  if (receipt->SchemaVersion != kStoreSelectionHandoffReceiptSchema || strutil::Blank(receipt->RunID)) {
    return std::unexpected(errors::New("invalid store selection handoff receipt"));
  }
  WorkflowStateLoad state = LoadCompetitorWorkflowStateContext(context, runDir);
  if (state.Err) return std::unexpected(errors::Wrapf("load store selection handoff Workflow state", state.Err));
  WorkflowPlanLoad plan = LoadCompetitorWorkflowPlanContext(context, runDir);
  if (plan.Err) return std::unexpected(errors::Wrapf("load store selection handoff Workflow plan", plan.Err));
  if (!handoffRunIsDelivered(state.State, plan.Plan, receipt->RunID, path, receiptPath)) {
    return std::unexpected(errors::New("store selection handoff is not bound to one delivered store_list Workflow run"));
  }
  if (!handoffSamePath(receipt->SelectionPath, path)) {
    return std::unexpected(errors::New("store selection handoff receipt path mismatch"));
  }
  auto sum = fileSHA256Context(context, path);
  if (!sum) return std::unexpected(errors::Wrapf("fingerprint store selection handoff", sum.error()));
  // Ignores letter case because hex digits mean the same in either case.
  if (!strutil::EqualFold(*sum, receipt->SelectionSHA256)) {
    return std::unexpected(errors::New("store selection handoff changed after Workflow delivery"));
  }
  const WorkflowDeliveryArtifact& source = receipt->SourceSelectionReceipt;
  const auto stateSource = state.State.Artifacts.find("supplier_selection_receipt");
  // The recorded source path must agree with two places, the fixed name in this run directory and
  // the entry in the run's state. The find result is tested against end() before it is
  // dereferenced.
  if (!handoffSamePath(source.Path, pathutils::JoinPath(runDir, "supplier_selection_receipt.json")) ||
      stateSource == state.State.Artifacts.end() || !handoffSamePath(source.Path, stateSource->second) || source.Size < 1 ||
      strutil::Blank(source.SHA256)) {
    return std::unexpected(errors::New("store selection handoff source receipt is missing"));
  }
  SupplierCandidateSelection frozen;
  auto rebound = readStoreSelectionSourceContext(context, source.Path, receipt->RunID, &frozen);
  // Equality covers the whole artifact record, so the source receipt must be the one that was
  // bound when the handoff was written. The same call has filled `frozen` from the selection
  // behind it.
  if (!rebound || !(*rebound == source)) {
    return std::unexpected(errors::New("store selection handoff source receipt changed or is unavailable"));
  }
  auto bytes = readFileContext(context, path);
  auto handoff = bytes ? decodeStoreSelectionHandoff(*bytes) : std::unexpected(bytes.error());
  if (!handoff) return std::unexpected(errors::New("decode store selection handoff"));
  if (auto ok = validatePublicStoreSelection(*handoff); !ok) return std::unexpected(ok.error());
  // Also needed for the overlay below: it proves that both supplier lists have the same length and
  // order, which makes indexing them together valid.
  if (auto ok = validateStoreSelectionIdentityBinding(*handoff, frozen); !ok) return std::unexpected(ok.error());
  if (selection) {
    // Starts from the frozen selection, so domains, URLs and the other source members stay, and
    // lays the handoff's counts, status, names and reasons over it. A store with a blank source
    // name thus comes back named after its domain.
    frozen.target_count = handoff->TargetCount;
    frozen.selected_count = handoff->SelectedCount;
    frozen.selection_status = handoff->SelectionStatus;
    frozen.unavailable_criteria = handoff->UnavailableCriteria;
    frozen.missing_reason_indexes = handoff->MissingReasonIndexes;
    for (std::size_t i = 0; i < frozen.suppliers.size(); ++i) {
      frozen.suppliers[i].supplier_name = handoff->Suppliers[i].StoreName;
      frozen.suppliers[i].selection_reason = handoff->Suppliers[i].SelectionReason;
    }
    *selection = std::move(frozen);
  }
  return std::move(*receipt);
}

}  // namespace sellbox::competitoranalysis
