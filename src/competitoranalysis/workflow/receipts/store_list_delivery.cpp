// What a store-list run delivers: the Markdown list, its workbook, the public handoff and its receipt, bound
// together by `store_list_delivery_receipt.json`; also the frozen selection a full report appends, and its recovery
// for an extension. The receipt counts only while every delivered file still matches it and the run's own handoff.
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding_codec.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "xlsx/sheet_replace.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::competitoranalysis {

namespace lf = jsonstrict::fields;

// The single table of JSON keys for the receipt, found through the type tag. Writing and reading
// share it, so a renamed key also makes receipts already on disk unreadable. The static table is
// built on the first call and reused.
const auto& FieldsOf(std::type_identity<StoreListDeliveryReceipt>) {
  using R = StoreListDeliveryReceipt;
  static const auto table = lf::Record<R>(
      "store_list_delivery_receipt", lf::Bytes::Frozen, lf::Member("schema_version", &R::SchemaVersion),
      lf::Member("run_id", &R::RunID), lf::Member("delivery_status", &R::DeliveryStatus),
      lf::Member("target_count", &R::TargetCount), lf::Member("selected_count", &R::SelectedCount),
      lf::Member("selection_status", &R::SelectionStatus), lf::Member("markdown", &R::Markdown),
      lf::Member("workbook", &R::Workbook), lf::Member("selection_handoff", &R::SelectionHandoff),
      lf::Member("handoff_receipt", &R::HandoffReceipt));
  return table;
}

namespace {

// These texts are shared by the workbook rows and the Markdown section, so both show the same
// wording for the same store.
constexpr std::string_view kBlankReason = "入选原因未完整提供";
constexpr std::string_view kAnalysed = "进入本轮深度分析";
constexpr std::string_view kListedOnly = "已入选清单，未进入本轮深度分析";
constexpr std::string_view kUnverified = "未共同验证条件";

// Passes "windows" whatever the host is, so that a path comparison in this file gives the same
// answer on every platform.
bool storeListSamePath(std::string_view a, std::string_view b) { return sameCompetitorWorkflowPathForOS(a, b, "windows"); }

// A reason made only of whitespace counts as missing and gets the placeholder, so the reason
// column is never empty.
std::string storeListReasonCell(const SupplierCandidateSummaryRow& row) {
  std::string reason = strutil::Trim(row.selection_reason);
  return reason.empty() ? std::string(kBlankReason) : reason;
}

// Joins with a full-width semicolon and adds none at the ends: "A" and "B" become "A；B". An empty
// list gives an empty string, so callers test for that before they print the label.
std::string storeListCriteria(const std::vector<std::string>& criteria) {
  std::string out;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    if (i > 0) out += "；";
    out += criteria[i];
  }
  return out;
}

// The list's rows; with `analysed` at zero or more, the fifth column marks
// the first `analysed` stores as analysed in depth.
void storeListFillSheet(xlsx::Sheet& sheet, const SupplierCandidateSelection& selection, std::int64_t analysed) {
  // Zero is a real count and differs from a negative one: -1 gives four columns, while 0 gives
  // five with every store marked as listed only.
  const bool scope = analysed >= 0;
  std::vector<std::string> headers = {"序号", "店铺/公司名称", "店铺链接", "入选原因"};
  std::vector<double> widths = {8, 36, 50, 72};
  if (scope) {
    headers.emplace_back("分析范围");
    widths.push_back(34);
  }
  for (std::size_t c = 0; c < headers.size(); ++c) {
    sheet.cells[{0, static_cast<std::uint16_t>(c)}] = {headers[c], {}};
    sheet.columnWidths[static_cast<std::uint16_t>(c)] = widths[c];
  }
  // Row 0 holds the headers, so the row index doubles as the store's 1-based position. With
  // `analysed` at 2, rows 1 and 2 are marked as analysed and row 3 as listed only.
  std::uint32_t row = 1;
  for (const auto& s : selection.suppliers) {
    sheet.cells[{row, 0}] = {static_cast<std::int64_t>(row), {}};
    sheet.cells[{row, 1}] = {s.supplier_name, {}};
    sheet.cells[{row, 2}] = {s.store_url, {}};
    sheet.cells[{row, 3}] = {storeListReasonCell(s), {}};
    if (scope) sheet.cells[{row, 4}] = {std::string(row <= analysed ? kAnalysed : kListedOnly), {}};
    ++row;
  }
  // After the loop `row` is the first free row, 4 for three stores. The serial column stays empty
  // there, so the note does not read as one more store.
  if (!selection.unavailable_criteria.empty()) {
    sheet.cells[{row, 1}] = {std::string(kUnverified), {}};
    sheet.cells[{row, 2}] = {storeListCriteria(selection.unavailable_criteria), {}};
  }
}

// Replaces `path` with `bytes` through a staging file "<prefix><digits>"
// beside it, checking the context before the rename.
std::expected<void, errors::Error> storeListReplaceWorkbook(const ctx::Context& context, const std::string& path,
                                                       std::string_view bytes, std::string_view prefix) {
  pathutils::AtomicWriteOptions opts;
  opts.tempPrefix = std::string(prefix);
  opts.tempDecimal = true;
  // Keeps the permissions of a workbook that is being replaced, which a fresh staging file would
  // not have by itself.
  opts.keepExistingMode = true;
  opts.dirSyncBestEffort = true;
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(bytes); !w) return w;
  if (auto f = file->Flush(); !f) return f;
  // The last point at which cancelling has an effect. All bytes are staged by now, but the target
  // changes only in Commit, so returning here leaves the earlier workbook in place.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return file->Commit();
}

// An empty status is not accepted, which is why the receipt writer turns an empty selection status
// into "complete" first.
bool storeListStatus(std::string_view s) { return s == "complete" || s == "partial"; }

// The receipt's own fields hold together.
bool storeListReceiptShapeOK(const StoreListDeliveryReceipt& r) {
  // Needs at least one store and a target no smaller than the selection, and both statuses must
  // tell the same story. Target 5 with 3 selected and both "partial" passes; target 2 with 3
  // selected fails, as does "complete" beside "partial".
  return storeListStatus(r.DeliveryStatus) && storeListStatus(r.SelectionStatus) && r.SelectedCount >= 1 &&
         r.TargetCount >= r.SelectedCount && ((r.DeliveryStatus == "complete") == (r.SelectionStatus == "complete"));
}

// The receipt decoded with its schema and shape checked; false when it is
// not one.
bool storeListDecodeReceipt(std::string_view bytes, StoreListDeliveryReceipt& r) {
  // The schema and shape are tested after the fields are filled, so `r` can hold decoded values
  // even when the result is false. The loader relies on this to hand back what it read.
  auto value = jsonstrict::Decode(bytes);
  return value && lf::Decode<WorkflowFileDialect>(*value, r) && r.SchemaVersion == kStoreListDeliveryReceiptSchema &&
         storeListReceiptShapeOK(r);
}

std::expected<SupplierCandidateSelection, errors::Error> storeListFrozenSelection(const ctx::Context& context,
                                                                                  const std::string& runDir) {
  return ReadSupplierCandidateSelectionContext(context, pathutils::JoinPath(runDir, kWorkflowSelectedSuppliersFile));
}

// Only reads and decodes. Callers must still run validatePublicStoreSelection and compare the
// counts with the receipt.
std::expected<StoreSelectionHandoff, errors::Error> storeListReadHandoff(const ctx::Context& context, const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeStoreSelectionHandoff(*bytes);
}

std::expected<StoreSelectionHandoffReceipt, errors::Error> storeListReadHandoffReceipt(const ctx::Context& context,
                                                                              const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeStoreSelectionHandoffReceipt(*bytes);
}

// The extension of a path: from the last dot after the last separator.
std::string_view storeListExtension(std::string_view path) {
  // The separator test keeps a dot in a directory name from counting: "a.b/list" has no extension,
  // while "out/list.md" gives ".md" with its dot. Both slash styles are recognised.
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

// The shared gate of the two append functions, so a report and its workbook either both get the
// full list or both stay as they are.
bool storeListFullSelectionApplies(const WorkflowPlan& plan) {
  return plan.Parameters.SelectionCount != 0 && CompetitorWorkflowOutputLevel(plan) == "full_report";
}

std::int64_t storeListAnalysedCount(const WorkflowPlan& plan, const SupplierCandidateSelection& selection) {
  // Capped by the stores there are: 10 stores with a base count of 4 give 4, and 3 stores with the
  // same base give 3. The result can thus be compared directly with list positions.
  return std::min<std::int64_t>(static_cast<std::int64_t>(selection.suppliers.size()),
                                competitorWorkflowBaseAnalysisCount(plan));
}

}  // namespace

std::string markdownSelectionCell(std::string_view text) {
  const std::string trimmed = strutil::Trim(text);
  std::string out;
  out.reserve(trimmed.size());
  // Each input byte is handled once, so a backslash added before "|" is not escaped again. Going
  // byte by byte is sound for UTF-8, because the characters handled specially are ASCII and do not
  // occur inside a longer sequence. A CR LF pair becomes two spaces.
  for (const char c : trimmed) {
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

std::expected<void, errors::Error> WriteStoreListWorkbookContext(const ctx::Context& context, const std::string& path,
                                                                 const SupplierCandidateSelection& selection) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
  // The negative count leaves out the scope column, since a store-list delivery has no in-depth
  // analysis to tell stores apart by.
  storeListFillSheet(*wb.sheets().front(), selection, -1);
  // The directory has to exist before the workbook is serialised, which is given it as an
  // argument, and before the staging file is created in it.
  const std::string dir = pathutils::SlashDir(path);
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) return made;
  auto bytes = wb.bytes(dir);
  if (!bytes) return std::unexpected(bytes.error());
  return storeListReplaceWorkbook(context, path, *bytes, ".store-list-");
}

std::expected<std::string, errors::Error> WriteStoreListDeliveryReceiptContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID, const std::string& markdownPath,
    const std::string& workbookPath, const std::string& handoffPath, const std::string& handoffReceiptPath,
    const SupplierCandidateSelection& selection) {
  StoreListDeliveryReceipt r;
  // Pairs each path with the receipt field it fills. The four files must be finished before this
  // call, since later changes make validation fail, and one that cannot be bound ends the call
  // before a receipt is written.
  for (auto [path, slot] : {std::pair{&markdownPath, &r.Markdown}, std::pair{&workbookPath, &r.Workbook},
                            std::pair{&handoffPath, &r.SelectionHandoff},
                            std::pair{&handoffReceiptPath, &r.HandoffReceipt}}) {
    auto bound = competitorWorkflowDeliveryArtifact(*path);
    if (!bound) return std::unexpected(bound.error());
    *slot = std::move(*bound);
  }
  r.SchemaVersion = std::string(kStoreListDeliveryReceiptSchema);
  r.RunID = runID;
  // An empty selection status becomes "complete" in both status fields; only "partial" gives a
  // partial delivery. This keeps the pair in the agreement that storeListReceiptShapeOK demands.
  r.SelectionStatus = selection.selection_status.empty() ? std::string("complete") : selection.selection_status;
  r.DeliveryStatus = selection.selection_status == "partial" ? "partial" : "complete";
  // Takes the larger of the two counts, so a selection that fills in only one still gets its
  // target: requested 5 with target 0 records 5.
  r.TargetCount = std::max(selection.target_count, selection.requested_count);
  // Counted from the rows themselves and not from the selection's selected_count field.
  r.SelectedCount = static_cast<std::int64_t>(selection.suppliers.size());
  const std::string path = pathutils::JoinPath(runDir, kStoreListDeliveryReceiptFile);
  if (auto w = writeJSONAtomicContext(context, path, lf::Encode(r)); !w) return std::unexpected(w.error());
  return path;
}

std::expected<StoreListDeliveryReceipt, errors::Error> LoadAndValidateStoreListDeliveryReceiptContext(
    const ctx::Context& context, const std::string& runDir, const std::string& runID,
    StoreListDeliveryReceipt* decoded) {
  auto bytes = readFileContext(context, pathutils::JoinPath(runDir, kStoreListDeliveryReceiptFile));
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  StoreListDeliveryReceipt r;
  // Captures `r` by reference, so `decoded` receives whatever was read up to the failing check.
  // Read and cancellation errors above return without it and leave `decoded` untouched.
  const auto fail = [&](std::string_view text) -> std::unexpected<errors::Error> {
    if (decoded) *decoded = r;
    return std::unexpected(errors::New(std::string(text)));
  };
  // The run ID check stops a well-formed receipt of another run from being accepted in this
  // directory.
  if (!storeListDecodeReceipt(*bytes, r) || r.RunID != runID) {
    return fail("invalid store-list delivery receipt");
  }
  // Binds each file afresh from its recorded path and compares the whole binding. This precedes
  // the content checks below, so the handoff is decoded only once its bytes match the receipt.
  for (const WorkflowDeliveryArtifact* recorded : {&r.Markdown, &r.Workbook, &r.SelectionHandoff, &r.HandoffReceipt}) {
    auto again = competitorWorkflowDeliveryArtifact(recorded->Path);
    if (!again || !(*again == *recorded)) return fail("store-list delivery artifact changed after receipt creation");
  }
  auto canonical = canonicalCompetitorWorkflowOutputDir(runDir);
  // A view into r.Markdown.Path, so that string must not change while `ext` is in use. The
  // workbook has to be the Markdown path with the extension swapped: "list.md" calls for
  // "list.xlsx" in the same directory.
  const std::string_view ext = storeListExtension(r.Markdown.Path);
  if (!canonical || !storeListSamePath(pathutils::SlashDir(r.Markdown.Path), *canonical) || !strutil::EqualFold(ext, ".md") ||
      r.Workbook.Path != r.Markdown.Path.substr(0, r.Markdown.Path.size() - ext.size()) + ".xlsx" ||
      !storeListSamePath(r.SelectionHandoff.Path, pathutils::JoinPath(*canonical, kStoreSelectionHandoffFile)) ||
      !storeListSamePath(r.HandoffReceipt.Path, pathutils::JoinPath(*canonical, kStoreSelectionHandoffReceiptFile))) {
    return fail("store-list delivery artifact paths are not canonical");
  }
  auto handoff = storeListReadHandoff(context, r.SelectionHandoff.Path);
  // Matching bytes show only that the file is unchanged. The handoff must also be valid by itself
  // and agree with the receipt on target, selected count and status.
  if (!handoff || !validatePublicStoreSelection(*handoff) || handoff->TargetCount != r.TargetCount ||
      handoff->SelectedCount != r.SelectedCount || handoff->SelectionStatus != r.SelectionStatus) {
    return fail("store-list delivery receipt does not match its public selection handoff");
  }
  auto handoffReceipt = storeListReadHandoffReceipt(context, r.HandoffReceipt.Path);
  // Ties the handoff receipt to this run and to the handoff just checked. The digest is compared
  // without regard to case, as hex digits may be written either way.
  if (!handoffReceipt || handoffReceipt->SchemaVersion != kStoreSelectionHandoffReceiptSchema ||
      handoffReceipt->RunID != runID || !storeListSamePath(handoffReceipt->SelectionPath, r.SelectionHandoff.Path) ||
      !strutil::EqualFold(handoffReceipt->SelectionSHA256, r.SelectionHandoff.SHA256)) {
    return fail("store-list delivery handoff receipt is invalid");
  }
  SupplierCandidateSelection source;
  // Follows the chain back to the run's own selection receipt: its binding must equal the one
  // recorded at handoff time, and the stores of the public handoff must match the selection read
  // from there.
  auto sourceBinding =
      readStoreSelectionSourceContext(context, handoffReceipt->SourceSelectionReceipt.Path, runID, &source);
  if (!sourceBinding || !(*sourceBinding == handoffReceipt->SourceSelectionReceipt) ||
      !validateStoreSelectionIdentityBinding(*handoff, source)) {
    return fail("store-list delivery handoff source binding is invalid");
  }
  if (decoded) *decoded = r;
  return r;
}

std::expected<void, errors::Error> AppendFullSelectionReportContext(const ctx::Context& context,
                                                                    const std::string& runDir,
                                                                    const std::string& reportPath,
                                                                    const WorkflowPlan& plan) {
  // A plan that does not call for the list is a success, not an error, and returns before any file
  // is read.
  if (!storeListFullSelectionApplies(plan)) return {};
  auto selection = storeListFrozenSelection(context, runDir);
  if (!selection) return std::unexpected(errors::Wrapf("read full frozen supplier selection", selection.error()));
  auto report = readFileContext(context, reportPath);
  if (!report) return std::unexpected(report.error());
  // The marker makes a repeated call harmless: a report that already has the section is left as it
  // is, even if the selection or the analysis count has changed since.
  if (report->find(kFullSelectionMarker) != std::string::npos) return {};

  const std::int64_t selected = static_cast<std::int64_t>(selection->suppliers.size());
  const std::int64_t analysed = storeListAnalysedCount(plan, *selection);
  std::string section = fmt::format("\n\n{}\n## 完整入选店铺清单\n\n", kFullSelectionMarker);
  // The explanation is needed only when some stores were left out, for example 10 selected and 4
  // analysed. When all were analysed the table follows the heading directly.
  if (analysed < selected) {
    section += fmt::format(
        "本轮共入选 {} 家店铺；仅冻结顺序前 {} 家进入深度分析，其余店铺不展示未经正式取数验证的深度指标。\n\n", selected,
        analysed);
  }
  section += "| 序号 | 店铺/公司名称 | 店铺链接 | 入选原因 | 分析范围 |\n|---:|---|---|---|---|\n";
  std::int64_t position = 0;
  for (const auto& s : selection->suppliers) {
    ++position;
    // Every text cell passes through markdownSelectionCell, because a raw "|" or line break in a
    // store name would split the row.
    section += fmt::format("| {} | {} | {} | {} | {} |\n", position, markdownSelectionCell(s.supplier_name),
                           markdownSelectionCell(s.store_url), markdownSelectionCell(storeListReasonCell(s)),
                           markdownSelectionCell(position <= analysed ? kAnalysed : kListedOnly));
  }
  if (!selection->unavailable_criteria.empty()) {
    section += fmt::format("\n{}：{}。\n", kUnverified,
                           markdownSelectionCell(storeListCriteria(selection->unavailable_criteria)));
  }
  // Rewrites the whole report, old text first, in one atomic step, so a failure does not leave
  // half a section behind the marker.
  return writeFileAtomicContext(context, reportPath, *report + section, 0600);
}

std::expected<void, errors::Error> AppendFullSelectionWorkbookContext(const ctx::Context& context,
                                                                      const std::string& runDir,
                                                                      const std::string& workbookPath,
                                                                      const WorkflowPlan& plan) {
  if (!storeListFullSelectionApplies(plan)) return {};
  auto selection = storeListFrozenSelection(context, runDir);
  if (!selection) return std::unexpected(selection.error());
  auto workbook = readFileContext(context, workbookPath);
  if (!workbook) return std::unexpected(errors::Wrapf("open full report workbook", workbook.error()));
  xlsx::Sheet sheet;
  sheet.name = std::string(kFullSelectionSheet);
  // The count is zero or more here, so the sheet has the scope column, with the same cut-off as
  // the Markdown section.
  storeListFillSheet(sheet, *selection, storeListAnalysedCount(plan, *selection));
  // Works on the bytes in memory; the file on disk stays as it was until storeListReplaceWorkbook
  // commits.
  auto replaced = xlsx::ReplaceSheet(*workbook, sheet);
  if (!replaced) return std::unexpected(errors::Wrapf("open full report workbook", replaced.error()));
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return storeListReplaceWorkbook(context, workbookPath, *replaced, ".full-selection-");
}

std::expected<StoreSelectionExtendFallback, errors::Error> LoadStoreSelectionExtendFallbackContext(
    const ctx::Context& context, const std::string& parentRunDir) {
  auto canonical = canonicalCompetitorWorkflowOutputDir(parentRunDir);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string handoffPath = pathutils::JoinPath(*canonical, kStoreSelectionHandoffFile);
  const std::string handoffReceiptPath = pathutils::JoinPath(*canonical, kStoreSelectionHandoffReceiptFile);
  const auto urlsOf = [](const StoreSelectionHandoff& h) {
    std::vector<std::string> urls;
    for (const auto& s : h.Suppliers) urls.push_back(s.StoreURL);
    return urls;
  };

  SupplierCandidateSelection reused;
  // The preferred route. Its error is dropped on purpose of the fallback: a handoff that cannot be
  // reused leads on to the delivery receipt, and the caller sees only errors from that second
  // route.
  if (auto receipt = ReadStoreSelectionHandoffContext(context, handoffPath, &reused)) {
    auto handoff = std::make_shared<StoreSelectionHandoff>(newStoreSelectionHandoff(reused));
    return StoreSelectionExtendFallback{"validated_handoff", receipt->RunID, handoff, handoffPath,
                                        receipt->SelectionSHA256, urlsOf(*handoff)};
  }

  auto bytes = readFileContext(context, pathutils::JoinPath(*canonical, kStoreListDeliveryReceiptFile));
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  StoreListDeliveryReceipt r;
  // The caller names no run ID, so the receipt supplies it. It must not be blank, and the handoff
  // receipt has to carry the same one further down.
  if (!storeListDecodeReceipt(*bytes, r) || strutil::Blank(r.RunID)) {
    return std::unexpected(errors::New("invalid public store-list delivery receipt"));
  }
  // The recorded paths must be the parent's own two files. The reads below use the paths derived
  // from the directory, not those in the receipt.
  if (!storeListSamePath(r.SelectionHandoff.Path, handoffPath) || !storeListSamePath(r.HandoffReceipt.Path, handoffReceiptPath)) {
    return std::unexpected(errors::New("public store-list handoff paths are not canonical"));
  }
  // Binds the file now and keeps the result, since its digest is compared with the handoff receipt
  // and returned to the caller.
  auto handoffBound = competitorWorkflowDeliveryArtifact(handoffPath);
  if (!handoffBound || !(*handoffBound == r.SelectionHandoff)) {
    return std::unexpected(errors::New("public store-list handoff changed after delivery"));
  }
  auto receiptBound = competitorWorkflowDeliveryArtifact(handoffReceiptPath);
  if (!receiptBound || !(*receiptBound == r.HandoffReceipt)) {
    return std::unexpected(errors::New("public store-list handoff receipt changed after delivery"));
  }
  auto handoff = storeListReadHandoff(context, handoffPath);
  if (!handoff || !validatePublicStoreSelection(*handoff) || handoff->TargetCount != r.TargetCount ||
      handoff->SelectedCount != r.SelectedCount || handoff->SelectionStatus != r.SelectionStatus) {
    return std::unexpected(errors::New("public store-list handoff is not recoverable"));
  }
  auto handoffReceipt = storeListReadHandoffReceipt(context, handoffReceiptPath);
  // Closes the circle between the two files: the handoff receipt must name this run, this path and
  // the digest just computed, not merely the one recorded at delivery.
  if (!handoffReceipt || handoffReceipt->SchemaVersion != kStoreSelectionHandoffReceiptSchema ||
      handoffReceipt->RunID != r.RunID || !storeListSamePath(handoffReceipt->SelectionPath, handoffPath) ||
      !strutil::EqualFold(handoffReceipt->SelectionSHA256, handoffBound->SHA256)) {
    return std::unexpected(errors::New("public store-list handoff receipt is not recoverable"));
  }
  // Handoff stays null on this route, so callers must test FallbackSource or the pointer before
  // using it. What they get is the store URLs, in the order of the public handoff.
  return StoreSelectionExtendFallback{"revalidated_canonical_urls", r.RunID, nullptr, handoffPath,
                                      handoffBound->SHA256, urlsOf(*handoff)};
}

}  // namespace sellbox::competitoranalysis
