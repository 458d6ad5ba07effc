/*
 * Handles what a run stores around its frozen supplier selection: a one-time marker for the
 * ranking attempt, the slot in which an agent submits stores, and the trimmed subset used for
 * analysis. For the agent's route, the slot is created from a template, filled in from outside,
 * read back strictly and then converted in memory into a selection; writing that selection is left
 * to the caller. Creating, reading and converting all take run id and target count from the plan,
 * so each step needs the same plan. The analysis functions start from the frozen selection file
 * instead and fail if it cannot be read.
 */
#include "competitoranalysis/workflow/receipts/external_selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

namespace xf = jsonstrict::fields;

// These strings are the keys in the slot file, used both to write the template and to read it
// back. Since unknown keys are refused, renaming one makes slots already on disk unreadable.
const auto& FieldsOf(std::type_identity<AgentSupplierSelectionSupplier>) {
  using R = AgentSupplierSelectionSupplier;
  static const auto table = xf::Record<R>(
      "agent_supplier_selection_supplier", xf::Bytes::Frozen, xf::Member("store_url", &R::StoreURL),
      xf::Member("store_name", &R::StoreName, xf::Emit::OmitEmpty),
      xf::Member("selection_reason", &R::SelectionReason, xf::Emit::OmitEmpty));
  return table;
}

// No member is marked OmitEmpty, so a new template shows all five keys, including the two empty
// lists that are to be filled in.
const auto& FieldsOf(std::type_identity<AgentSupplierSelectionInput>) {
  using R = AgentSupplierSelectionInput;
  static const auto table = xf::Record<R>(
      "agent_supplier_selection", xf::Bytes::Frozen, xf::Member("schema_version", &R::SchemaVersion),
      xf::Member("run_id", &R::RunID), xf::Member("requested_count", &R::RequestedCount),
      xf::Member("suppliers", &R::Suppliers), xf::Member("unavailable_criteria", &R::UnavailableCriteria));
  return table;
}

namespace {

// The agent writes the slot by hand: every key must be one of ours.
struct AgentInputDialect {
  using Error = errors::Error;
  // A misspelt key such as "storeurl" therefore stops the read with an error that names it, where
  // ignoring it would silently lose the value.
  static constexpr xf::Rules kRules{.unknown = xf::UnknownKeys::Refuse};
  // The messages here carry no context of their own; the reader wraps them in "decode agent
  // supplier selection input".
  static Error WrongType(const xf::Mismatch& m) {
    return errors::New(fmt::format("cannot read {} {} as {}", m.record, m.field, xf::TypeWord(m.found)));
  }
  static Error Missing(std::string_view key) { return errors::New("missing " + std::string(key)); }
  static Error Unknown(std::string_view, std::string_view key) {
    return errors::New(fmt::format("json: unknown field {}", strutil::Quote(key)));
  }
};

// The OS argument is fixed, so the Windows path rules apply here whatever platform the program
// runs on.
bool agentSelectionSamePath(std::string_view a, std::string_view b) { return sameCompetitorWorkflowPathForOS(a, b, "windows"); }

}  // namespace

const errors::Error& ErrSupplierRankingsAlreadyAttempted() {
  // One static object for all calls: callers recognise this error by identity, and a new error
  // made on each call would never match.
  static const errors::Error err = errors::New("supplier rankings were already attempted");
  return err;
}

std::expected<void, errors::Error> CreateSupplierRankingAttemptContext(const ctx::Context& context,
                                                                       const std::string& runDir,
                                                                       const nlohmann::ordered_json& record) {
  std::string bytes;
  // Encoding comes before any disk access, so a record that cannot be serialized does not use up
  // the run's single attempt.
  try {
    bytes = competitorJSONBytes(record);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(std::string("encode supplier ranking attempt: ") + e.what()));
  }
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  const std::string dir = pathutils::JoinPath(runDir, kWorkflowInternalDir);
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create supplier ranking attempt directory", made.error()));
  }
  const std::string path = pathutils::JoinPath(dir, kSupplierRankingAttemptFile);
  // O_CREAT with O_EXCL makes the existence check and the creation one atomic step. If two
  // processes race, one gets the descriptor and the other EEXIST; a separate check beforehand
  // would let both through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Whatever already sits at the path counts as an attempt, even an empty file, because the
    // content is not looked at.
    if (errno == EEXIST) return std::unexpected(ErrSupplierRankingsAlreadyAttempted());
    return std::unexpected(errors::Wrapf("create supplier ranking attempt", errors::FromErrno("open", path, errno)));
  }
  // Until it is closed whole, a failure takes the new marker away again.
  const auto abandon = [&](errors::Error err) -> std::unexpected<errors::Error> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  };
  // A cancellation noticed here removes the marker that was just created, so the attempt can still
  // be made later.
  if (errors::Error err = ContextErr(context)) return abandon(err);
  if (!pathutils::WriteAll(fd, bytes)) {
    // The error is built before abandon runs, because close and unlink can overwrite errno.
    return abandon(errors::Wrapf("write supplier ranking attempt", errors::FromErrno("write", path, errno)));
  }
  // A finished write may still sit in the system's cache. Without the sync, a crash could leave a
  // marker whose record is missing or cut short.
  if (::fsync(fd) != 0) {
    return abandon(errors::Wrapf("sync supplier ranking attempt", errors::FromErrno("fsync", path, errno)));
  }
  // This failure does not go through abandon, which would close the descriptor a second time; by
  // then its number could belong to another file.
  if (::close(fd) != 0) {
    // Saved first because unlink may change errno.
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(errors::Wrapf("close supplier ranking attempt", errors::FromErrno("close", path, e)));
  }
  // Syncing the file does not make its name in the directory durable, so the directory is synced
  // too. If this fails the error is returned but the marker stays, and a second call reports the
  // rankings as already attempted.
  return syncDirectoryForOS(competitorWorkflowOS(), dir);
}

std::int64_t competitorWorkflowBaseAnalysisCount(const WorkflowPlan& plan) {
  // Count is passed on unchecked, so the result can be zero or negative;
  // EnsureAnalysisSupplierSelectionContext turns that into an error.
  return plan.Parameters.AnalysisCount > 0 ? plan.Parameters.AnalysisCount : plan.Parameters.Count;
}

std::expected<std::int64_t, errors::Error> EffectiveCompetitorWorkflowAnalysisCountContext(
    const ctx::Context& context, const std::string& runDir, const WorkflowPlan& plan) {
  const std::int64_t base = competitorWorkflowBaseAnalysisCount(plan);
  // Without a selection count the base is returned as it is, and neither the receipt nor the
  // selection file is read.
  if (plan.Parameters.SelectionCount == 0) return base;
  // The receipt is validated before the selection is read, because the count below is taken from
  // that file's content.
  if (auto receipt = LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(context, runDir, plan);
      !receipt) {
    return std::unexpected(errors::Wrapf("validate frozen supplier selection", receipt.error()));
  }
  auto selection =
      ReadSupplierCandidateSelectionContext(context, pathutils::JoinPath(runDir, kWorkflowSelectedSuppliersFile));
  if (!selection) return std::unexpected(selection.error());
  // With a base of 10 and 7 frozen stores the result is 7; with a base of 5 it is 5.
  const std::int64_t count = std::min(base, static_cast<std::int64_t>(selection->suppliers.size()));
  // Reached when the selection is empty or the base itself is not positive.
  if (count <= 0) return std::unexpected(errors::New("frozen supplier selection has no analyzable stores"));
  return count;
}

std::expected<std::string, errors::Error> EnsureAnalysisSupplierSelectionContext(const ctx::Context& context,
                                                                                 const std::string& runDir,
                                                                                 const WorkflowPlan& plan) {
  const std::string frozen = pathutils::JoinPath(runDir, kWorkflowSelectedSuppliersFile);
  auto selection = ReadSupplierCandidateSelectionContext(context, frozen);
  if (!selection) return std::unexpected(selection.error());
  const std::int64_t base = competitorWorkflowBaseAnalysisCount(plan);
  if (base <= 0) return std::unexpected(errors::New("workflow analysis count must be positive"));
  if (static_cast<std::int64_t>(selection->suppliers.size()) > base) {
    // Shrinking drops stores from the end, so the order of the frozen selection decides which ones
    // are analyzed.
    selection->suppliers.resize(static_cast<std::size_t>(base));
  }
  // Both counts follow the trimmed list: 10 stores cut to a base of 4 give 4 and 4. The other
  // fields keep the values read from the frozen file.
  selection->requested_count = selection->selected_count = static_cast<std::int64_t>(selection->suppliers.size());
  const std::string target = AnalysisSupplierSelectionPath(runDir, plan);
  // When the target is the frozen file itself nothing is written, so the trimming above stays in
  // memory and the frozen selection keeps its bytes.
  if (agentSelectionSamePath(target, frozen)) return target;
  if (auto w = writeJSONAtomicContext(context, target, toJSON(*selection)); !w) return std::unexpected(w.error());
  return target;
}

std::expected<std::string, errors::Error> EnsureAgentSupplierSelectionInputContext(const ctx::Context& context,
                                                                                   const std::string& runDir,
                                                                                   const WorkflowPlan& plan) {
  const std::string slot = competitorWorkflowInternalPath(runDir, kWorkflowAgentSelectionInputFile);
  struct stat st {};
  // lstat looks at the entry itself, so a symlink counts as an existing slot and goes on to the
  // reader, which refuses it. With stat, a dangling link would look like a missing slot.
  if (::lstat(slot.c_str(), &st) != 0) {
    const int e = errno;
    // Only ENOENT proves that there is no slot. After another error, such as denied access,
    // creating the template could replace an existing submission.
    if (e != ENOENT) {
      return std::unexpected(errors::Wrapf("read agent supplier selection input", errors::FromErrno("lstat", slot, e)));
    }
    // The values are matched to the struct's members by position, so a change in their order has
    // to be repeated here.
    AgentSupplierSelectionInput input{std::string(kAgentSupplierSelectionSchema), plan.RunID,
                                      CompetitorWorkflowSelectionTarget(plan), {}, {}};
    if (auto w = writeJSONAtomicContext(context, slot, xf::Encode(input)); !w) {
      return std::unexpected(errors::Wrapf("create agent supplier selection input", w.error()));
    }
    return slot;
  }
  // The content is read only to check it and then dropped, so the agent's entries stay as they
  // are. An untouched template passes as well, since an empty supplier list is refused only by
  // BuildAgentSupplierSelection.
  if (auto read = ReadAgentSupplierSelectionInputContext(context, slot, runDir, plan); !read) {
    return std::unexpected(
        errors::Wrapf("existing agent supplier selection input is not bound to the current workflow", read.error()));
  }
  return slot;
}

std::expected<AgentSupplierSelectionInput, errors::Error> ReadAgentSupplierSelectionInputContext(
    const ctx::Context& context, const std::string& inputPath, const std::string& runDir, const WorkflowPlan& plan) {
  const std::string slot = competitorWorkflowInternalPath(runDir, kWorkflowAgentSelectionInputFile);
  // Comes before any file access, so a path other than this run's slot is turned away without
  // being opened.
  if (!agentSelectionSamePath(inputPath, slot)) {
    return std::unexpected(errors::New(fmt::format("selection input must be the current workflow slot {}", slot)));
  }
  struct stat st {};
  // lstat does not follow a final symlink, so one fails the regular-file test. The size limit is
  // inclusive: 1048576 bytes pass and 1048577 do not. A missing file gets the same message.
  if (::lstat(inputPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > kMaxAgentSupplierSelectionBytes) {
    return std::unexpected(
        errors::New("agent supplier selection input must be a non-empty regular file, not a directory or symlink"));
  }
  auto bytes = readFileContext(context, inputPath);
  if (!bytes) return std::unexpected(errors::Wrapf("read agent supplier selection input", bytes.error()));
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  std::string_view text = *bytes;
  // Some editors put a UTF-8 byte order mark at the start of a file; it is not part of the JSON
  // text and is skipped. The view points into bytes, which must stay alive until decoding is done.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto value = jsonstrict::DecodeOne(text, jsonstrict::StrictOptions{});
  if (!value) {
    // Both ways of having content after the first value are reported with one message; other
    // decode errors keep their own text.
    if (value.error().kind == jsonstrict::DecodeErrorKind::Trailing ||
        value.error().kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("decode agent supplier selection input: trailing JSON content"));
    }
    return std::unexpected(errors::New("decode agent supplier selection input: " + value.error().message));
  }
  AgentSupplierSelectionInput input;
  if (auto read = xf::Decode<AgentInputDialect>(*value, input); !read) {
    return std::unexpected(errors::Wrapf("decode agent supplier selection input", read.error()));
  }
  // These three values come from the template and must return unchanged. A template made for 10
  // stores is refused if its requested_count is edited to 12, and also if the plan's target has
  // changed since.
  if (input.SchemaVersion != kAgentSupplierSelectionSchema || input.RunID != plan.RunID ||
      input.RequestedCount != CompetitorWorkflowSelectionTarget(plan)) {
    return std::unexpected(errors::New("agent supplier selection input immutable binding was changed"));
  }
  // Counts the list as submitted, before duplicates are dropped: with a target of 5, six entries
  // are refused even if two name the same store.
  if (static_cast<std::int64_t>(input.Suppliers.size()) > input.RequestedCount) {
    return std::unexpected(errors::New(fmt::format("agent supplier selection contains {} suppliers, exceeding requested_count {}",
                                                   input.Suppliers.size(), input.RequestedCount)));
  }
  // Only the criteria are normalized here. Supplier entries are returned as submitted, and their
  // URLs are first checked in BuildAgentSupplierSelection.
  input.UnavailableCriteria = normalizedSelectionStrings(input.UnavailableCriteria);
  return input;
}

std::expected<std::vector<std::int64_t>, errors::Error> BuildAgentSupplierSelection(
    const AgentSupplierSelectionInput& input, std::string_view selectionSource, std::string_view selectionMethod,
    const WorkflowPlan& plan, SupplierCandidateSelection& selection) {
  const std::string source = strutil::Trim(selectionSource);
  const std::string method = strutil::Trim(selectionMethod);
  // Normalized here too, so the result does not depend on the input having come through the
  // reader; a second pass changes nothing.
  std::vector<std::string> criteria = normalizedSelectionStrings(input.UnavailableCriteria);
  // An untouched template reads without error but ends here, so a selection without stores is
  // never produced.
  if (input.Suppliers.empty()) {
    return std::unexpected(errors::New("no_qualified_candidates: external supplier selection is empty"));
  }
  SupplierCandidateSelection out;
  std::vector<std::int64_t> submittedMissing;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < input.Suppliers.size(); ++i) {
    const auto& s = input.Suppliers[i];
    auto store = normalizeVeltrixStore(s.StoreURL);
    if (!store) return std::unexpected(errors::Wrapf(fmt::format("supplier {} store_url", i), store.error()));
    // Stores are compared by lower-cased host, so two URLs on one host count once. A later
    // duplicate is dropped whole, even if it has a reason and the first entry has none.
    if (!seen.insert(strutil::Lower(store->host)).second) continue;
    SupplierCandidateSummaryRow row;
    row.supplier_name = strutil::Trim(s.StoreName);
    if (row.supplier_name.empty()) row.supplier_name = store->host;
    row.store_url = store->url;
    row.domain = store->host;
    row.domain_id = store->label;
    row.main_products = std::vector<std::string>{};
    row.source = source;
    row.selection_reason = strutil::Trim(s.SelectionReason);
    if (row.selection_reason.empty()) {
      // Two kinds of position are recorded. For store A with a reason, A again, then B without
      // one, B is 2 in the submitted list and 1 in the output, so this list gets 2 and
      // missing_reason_indexes gets 1.
      submittedMissing.push_back(static_cast<std::int64_t>(i));
      // Must run before the row is appended: the current size is exactly the index that the row is
      // about to get.
      out.missing_reason_indexes.push_back(static_cast<std::int64_t>(out.suppliers.size()));
    }
    out.suppliers.push_back(std::move(row));
  }
  const auto retained = static_cast<std::int64_t>(out.suppliers.size());
  const std::int64_t target = CompetitorWorkflowSelectionTarget(plan);
  out.schema_version = "selected_supplier_candidates/v1";
  out.run_id = plan.RunID;
  out.purpose = CompetitorWorkflowSelectionPurpose(plan);
  out.selection_metric = "agent_ordered";
  // requested_count holds the number of stores kept, not the plan's target, which goes into
  // target_count.
  out.requested_count = out.selected_count = retained;
  out.target_count = target;
  // With a target of 5, five stores that all have reasons and no unavailable criteria give
  // "complete". Four stores, a single missing reason or a single criterion give "partial".
  out.selection_status =
      retained < target || !criteria.empty() || !out.missing_reason_indexes.empty() ? "partial" : "complete";
  out.selection_source = source;
  out.selection_method = method;
  // Moved only now, because the status above still has to see whether the criteria were empty.
  out.unavailable_criteria = std::move(criteria);
  // The caller's object is assigned only at the end, so any error return above leaves it as it
  // was.
  selection = std::move(out);
  return submittedMissing;
}

std::vector<std::string> normalizedSelectionStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& value : values) {
    std::string trimmed = strutil::Trim(value);
    // The lower-cased form serves only as the key, while the output keeps the spelling of the
    // first occurrence: " Price ", "price" and "" become just "Price".
    if (trimmed.empty() || !seen.insert(strutil::LowerUTF8(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace sellbox::competitoranalysis
