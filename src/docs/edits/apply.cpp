// docs apply: the plan's checks, then each document type's edit engine.
// The plan itself is read in plan_read.cpp; a plan read through from its
// text hands its operations to the edit as they are read again.
#include <algorithm>
#include <future>
#include <optional>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/edits/plan_fields.hpp"
#include "docs/edits/plan_operations.hpp"
#include "docs/readers/pdf_form.hpp"
#include "docs/readers/text_tables.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

bool fieldNeedsQuotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  // Leading white space, Unicode's included: a sentinel keeps trailing
  // white space out of the comparison.
  const std::string probe = std::string(field) + "x";
  return trimSpace(probe).size() != probe.size();
}

std::vector<std::string> splitTextLines(std::string_view text) { return splitLines(text); }

bool crlfThroughout(std::string_view text) {
  std::size_t ends = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      ++ends;
      ++i;
    } else if (text[i] == '\n') {
      return false;
    }
  }
  return ends > 0;
}

std::expected<std::string, EditRefusal> applyBlock(const Document& source, const std::string& text,
                                                   const ApplyOperation& op) {
  const std::string target = strutil::Trim(op.Target);
  ChunkOptions options;
  const Extracted found = ExtractTarget({source.Path, text, source.Type}, target, options);
  if (!found.Found) return std::unexpected(EditRefusal(EditFault::Target, op.Op + " target not found: " + target));
  const Chunk& c = found.Chunk;
  if (c.LineStart >= 1 && c.LineEnd >= c.LineStart) {
    const std::vector<std::string> lines = splitTextLines(text);
    const std::vector<std::string> added = splitTextLines(op.Text);
    const auto first = static_cast<std::size_t>(c.LineStart - 1);
    const auto last = std::min(static_cast<std::size_t>(c.LineEnd), lines.size());
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())));
    if (op.Op == "insert_before") {
      out.insert(out.end(), added.begin(), added.end());
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end());
    } else if (op.Op == "insert_after") {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
                 lines.begin() + static_cast<std::ptrdiff_t>(last));
      out.insert(out.end(), added.begin(), added.end());
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
    } else if (op.Op == "replace_block") {
      out.insert(out.end(), added.begin(), added.end());
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
    } else {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
    }
    // A text whose every line ends in CR LF keeps them; any other comes out
    // with LF.
    const std::string eol = crlfThroughout(text) ? "\r\n" : "\n";
    std::string joined = strutil::Join(out, eol);
    if (!text.empty() && text.back() == '\n' && !joined.empty()) joined += eol;
    return joined;
  }
  if (c.Content.empty()) return std::unexpected(op.Op + " target has empty content: " + target);
  const std::size_t b = text.find(c.Content);
  if (b == std::string::npos) return std::unexpected(op.Op + " target content not found: " + target);
  const std::size_t e = b + c.Content.size();
  if (op.Op == "insert_before") return text.substr(0, b) + op.Text + text.substr(b);
  if (op.Op == "insert_after") return text.substr(0, e) + op.Text + text.substr(e);
  if (op.Op == "replace_block") return text.substr(0, b) + op.Text + text.substr(e);
  return text.substr(0, b) + text.substr(e);
}

}  // namespace

std::string writeDelimited(const std::vector<std::vector<std::string>>& records, char delimiter,
                           std::string_view eol) {
  std::string out;
  for (const auto& record : records) {
    for (std::size_t k = 0; k < record.size(); ++k) {
      if (k > 0) out += delimiter;
      const std::string& f = record[k];
      if (!fieldNeedsQuotes(f, delimiter)) {
        out += f;
        continue;
      }
      out += '"';
      for (char c : f) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += eol;
  }
  return out;
}

std::expected<std::string, EditRefusal> applyDelimited(std::string_view content, char delimiter,
                                                       const std::vector<ApplyOperation>& ops) {
  // Fields the plan does not touch are written back as they were read.
  CSVRecords read = readCSV(content, delimiter, /*forWriteBack=*/true);
  if (read.Error) return std::unexpected(read.Error->Text());
  auto& records = read.Records;
  for (const ApplyOperation& op : ops) {
    if (op.Op == "set_cell") {
      const A1Cell cell = parseA1Cell(op.Cell);
      if (!cell.ok) return std::unexpected("set_cell requires A1 cell");
      // The workbook format's own bounds keep a typo from padding gigabytes.
      if (cell.Row > kMaxDelimitedRows || cell.Column > kMaxDelimitedColumns) {
        return std::unexpected("set_cell cell " + strutil::Trim(op.Cell) + " is beyond row " +
                               std::to_string(kMaxDelimitedRows) + " or column " + std::to_string(kMaxDelimitedColumns));
      }
      while (records.size() < static_cast<std::size_t>(cell.Row)) records.emplace_back();
      auto& record = records[static_cast<std::size_t>(cell.Row - 1)];
      while (record.size() < static_cast<std::size_t>(cell.Column)) record.emplace_back();
      record[static_cast<std::size_t>(cell.Column - 1)] = op.Value;
    } else if (op.Op == "append_rows") {
      if (op.Rows.empty()) return std::unexpected("append_rows requires rows");
      records.insert(records.end(), op.Rows.begin(), op.Rows.end());
    } else {
      return std::unexpected(
          EditRefusal(EditFault::Unsupported, "unsupported delimited operation " + strutil::Quote(op.Op)));
    }
  }
  // A table whose every line ends in CR LF, as spreadsheets write them, keeps them.
  return writeDelimited(records, delimiter, crlfThroughout(content) ? "\r\n" : "\n");
}

std::expected<std::string, EditRefusal> applyText(const Document& doc, const std::vector<ApplyOperation>& ops) {
  std::string text(doc.Content);
  for (const ApplyOperation& op : ops) {
    if (op.Op == "replace_text") {
      if (op.Old.empty()) return std::unexpected("replace_text requires old");
      std::size_t at = text.find(op.Old);
      if (at == std::string::npos) {
        return std::unexpected(EditRefusal(EditFault::TargetText, "replace_text target text not found"));
      }
      if (!op.ReplaceAll) {
        text.replace(at, op.Old.size(), op.Text);
        continue;
      }
      std::string out;
      std::size_t from = 0;
      for (; at != std::string::npos; at = text.find(op.Old, from)) {
        out.append(text, from, at - from);
        out += op.Text;
        from = at + op.Old.size();
      }
      out.append(text, from);
      text = std::move(out);
    } else if (op.Op == "insert_before" || op.Op == "insert_after" || op.Op == "replace_block" ||
               op.Op == "delete_block") {
      auto edited = applyBlock(doc, text, op);
      if (!edited) return edited;
      text = std::move(*edited);
    } else {
      return std::unexpected(
          EditRefusal(EditFault::Unsupported, "unsupported text operation " + strutil::Quote(op.Op)));
    }
  }
  return text;
}

namespace {

bool supportedApplyType(const DocumentType& kind) {
  const std::string& t = kind.Name;
  return t == "md" || t == "txt" || t == "log" || t == "text" || t == "csv" || t == "tsv" ||
         kind.Format == DocumentFormat::Workbook || kind.Format == DocumentFormat::DOCX ||
         kind.Format == DocumentFormat::PPTX || kind.Format == DocumentFormat::PDF;
}

// The edited bytes of `doc` after `ops`, its type one docs apply supports.
std::expected<std::string, EditRefusal> applyOperations(const Document& doc, const std::vector<ApplyOperation>& ops,
                                                        std::vector<std::string>* warnings = nullptr) {
  const DocumentType& kind = doc.Type;
  const std::string& type = kind.Name;
  std::expected<std::string, EditRefusal> out;
  if (type == "md" || type == "txt" || type == "log" || type == "text") {
    out = applyText(doc, ops);
  } else if (type == "csv" || type == "tsv") {
    out = applyDelimited(doc.Content, type == "csv" ? ',' : '\t', ops);
  } else if (kind.Format == DocumentFormat::Workbook) {
    out = applyXLSX(doc.Content, ops);
  } else if (kind.Format == DocumentFormat::DOCX || kind.Format == DocumentFormat::PPTX) {
    // A deck with macros (.pptm) is edited as the deck it is.
    out = applyOOXMLText(kind.Format == DocumentFormat::PPTX ? "pptx" : type, doc.Content, ops);
  } else {
    out = applyPDF(doc.Content, ops, doc.Path, warnings);
  }
  if (out && kind.Format == DocumentFormat::Text) {
    // Never write a text that the views, or the format's own readers, would
    // refuse as binary: a NUL anywhere, or what the intake calls no text.
    std::optional<DocumentOpenFault> fault = documentOpenFault(kind, *out);
    if (!fault && out->find('\0') != std::string::npos) {
      fault = DocumentOpenFault{"binary_content", "it would hold a NUL character", ""};
    }
    if (fault) out = std::unexpected("the edited " + type + " would not read back as text: " + fault->Message);
  }
  return out;
}

// Where a plan's operations come from as the edit takes them: a list held,
// or the plan's text, read again in turn.
class OperationFeed {
 public:
  explicit OperationFeed(const std::vector<ApplyOperation>& held) : held_(&held), count_(held.size()) {}
  OperationFeed(std::string_view text, std::size_t at, std::size_t count) : text_(text), at_(at), count_(count) {}

  [[nodiscard]] std::size_t Count() const { return count_; }

  // The first `n` operations as a list.
  [[nodiscard]] std::vector<ApplyOperation> First(std::size_t n) const {
    n = std::min(n, count_);
    if (held_ != nullptr) return {held_->begin(), held_->begin() + static_cast<std::ptrdiff_t>(n)};
    std::vector<ApplyOperation> out;
    out.reserve(n);
    PlanOperations ops(text_, at_);
    while (out.size() < n) {
      const ApplyOperation* op = ops.Next();
      if (op == nullptr) break;
      out.push_back(*op);
    }
    return out;
  }

  // The `op` of operation `number` (from 1).
  [[nodiscard]] std::string KindOf(std::size_t number) const {
    if (held_ != nullptr) return (*held_)[number - 1].Op;
    PlanOperations ops(text_, at_);
    const ApplyOperation* op = nullptr;
    for (std::size_t i = 0; i < number; ++i) op = ops.Next();
    return op == nullptr ? std::string() : op->Op;
  }

  // `doc` edited by every operation. A workbook read from the plan's text
  // takes them one at a time, so only the record of the one being applied
  // stays beside the workbook's tree; any other document takes a list.
  [[nodiscard]] std::expected<std::string, EditRefusal> Edit(const Document& doc,
                                                             std::vector<std::string>* warnings) const {
    if (held_ != nullptr) return applyOperations(doc, *held_, warnings);
    if (doc.Type.Format != DocumentFormat::Workbook) return applyOperations(doc, First(count_), warnings);
    PlanOperations ops(text_, at_);
    return applyXLSXEach(doc.Content, [&ops] { return ops.Next(); });
  }

 private:
  const std::vector<ApplyOperation>* held_ = nullptr;
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t count_ = 0;
};

// `refused`, the refusal of the plan's operations, with the number of the
// operation that failed where the engine did not name it. The engines stop
// at the first operation that fails, and a prefix of the plan fails exactly
// when that operation is in it, so the shortest failing prefix names it;
// that search runs only on a refusal, under a budget of its own. A fault of
// the file is no operation's.
EditRefusal namedOperationError(const Document& doc, const OperationFeed& ops, EditRefusal refused) {
  if (ops.Count() == 0 || refused.Operation != 0 || refused.Fault == EditFault::PDFEncrypted ||
      refused.Fault == EditFault::PDFDamaged) {
    return refused;
  }
  std::size_t failing = ops.Count();  // 1-based: the shortest failing prefix
  if (ops.Count() > 1) {
    const DocumentBudget* outer = currentDocumentBudget();
    DocumentBudget scratch(outer ? outer->Limit() : kDocumentBudgetBytes,
                           outer ? outer->StopToken() : std::stop_token{});
    std::size_t lo = 1, hi = ops.Count();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const bool fails = !applyOperations(doc, ops.First(mid)).has_value();
      if (scratch.Exceeded()) return refused;
      if (fails) hi = mid;
      else lo = mid + 1;
    }
    failing = lo;
  }
  refused.Message = "docs apply plan operation " + std::to_string(failing) + " (" + ops.KindOf(failing) + "): " +
                    refused.Message;
  refused.Operation = failing;
  return refused;
}

// The refusal of a plan by its own fields, checked before its operations:
// `sha` is the document's.
std::optional<PlanRefusal> planRefusal(std::string_view version, std::string_view source, std::string_view sha,
                                       std::size_t count, const std::vector<std::string>& misspelt) {
  if (version != "docs-plan/v1") {
    return PlanRefusal{PlanFault::Version, "unsupported plan version " + strutil::Quote(version)};
  }
  if (strutil::Trim(source).empty()) return PlanRefusal{PlanFault::Source, "source_sha256 is required"};
  if (!strutil::EqualFold(source, sha)) return PlanRefusal{PlanFault::Source, "source_sha256 mismatch"};
  if (count == 0) {
    // A misspelt key is the likely reason; name it.
    std::string message = "operations must not be empty";
    for (const std::string& w : misspelt) message += " (" + w + ")";
    return PlanRefusal{PlanFault::Empty, std::move(message)};
  }
  return std::nullopt;
}

// The edit of a plan that passed every check, `sha` the document's.
std::expected<Applied, PlanRefusal> applyChecked(const Document& doc, const OperationFeed& ops, const std::string& sha) {
  const std::string_view path = doc.Path;
  const std::string_view content = doc.Content;
  const DocumentType& kind = doc.Type;
  const std::string& type = kind.Name;
  // The source's line count needs a full parse, as long as the edit itself
  // for a large workbook; it runs beside the edit. A budget is the calling
  // thread's, so that parse works under one made like it there, whose
  // outcome counts for the document too.
  const DocumentBudget* outer = currentDocumentBudget();
  struct Counted {
    int Lines = 0;
    DocumentBudgetOutcome Budget;
  };
  std::future<Counted> lineCount = std::async(std::launch::async, [&doc, outer] {
    if (outer == nullptr) return Counted{static_cast<int>(parseDocument(doc).Lines.size()), {}};
    DocumentBudget budget(outer->Limit(), outer->StopToken());
    const int n = static_cast<int>(parseDocument(doc).Lines.size());
    return Counted{n, budget.Outcome()};
  });
  std::expected<std::string, EditRefusal> out;
  std::vector<std::string> warnings;
  if (kind.Format == DocumentFormat::Text && !strutil::ValidUTF8(content)) {
    // Edits are UTF-8: written into text of another encoding they would
    // leave a file of two encodings.
    out = std::unexpected("the " + type + " text is neither UTF-8 nor UTF-16: save it as UTF-8, then make the plan again");
  } else if (!supportedApplyType(kind)) {
    out = std::unexpected("docs apply does not support file type " + strutil::Quote(type) + " yet");
  } else {
    out = ops.Edit(doc, &warnings);
    if (!out) out = std::unexpected(namedOperationError(doc, ops, std::move(out.error())));
  }
  const Counted counted = lineCount.get();
  foldDocumentBudget(counted.Budget);
  const int lines = counted.Lines;
  if (!out) return std::unexpected(PlanRefusal{PlanFault::Edit, std::move(out.error().Message), out.error().Fault});
  Applied a;
  a.Result.File = {std::string(path), type, static_cast<std::int64_t>(content.size()), sha, lines};
  a.Result.OperationCount = static_cast<int>(ops.Count());
  a.Result.AppliedCount = a.Result.OperationCount;
  a.Result.SourceSHA256 = sha;
  a.Result.GeneratedSHA256 = strutil::SHA256Hex(*out);
  a.Result.Warnings = std::move(warnings);
  a.Bytes = std::move(*out);
  return a;
}

}  // namespace

std::expected<Applied, PlanRefusal> Apply(const Document& doc, const ApplyPlan& plan, std::string_view outPath) {
  const std::string sha = strutil::SHA256Hex(doc.Content);
  if (auto refused = planRefusal(plan.Version, plan.SourceSHA256, sha, plan.Operations.size(), plan.MisspeltOperations)) {
    return std::unexpected(std::move(*refused));
  }
  // The whole plan is checked before any operation runs.
  if (auto checked = checkPlanOperations(doc.Type.Name, plan.Operations); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto applied = applyChecked(doc, OperationFeed(plan.Operations), sha);
  if (applied) applied->Result.OutPath = std::string(outPath);
  return applied;
}

std::expected<Applied, PlanRefusal> Apply(const Document& doc, const ReadPlan& plan, std::string_view outPath) {
  const std::string sha = strutil::SHA256Hex(doc.Content);
  if (auto refused = planRefusal(plan.Version, plan.SourceSHA256, sha, plan.OperationCount, plan.MisspeltOperations)) {
    return std::unexpected(std::move(*refused));
  }
  // The whole plan is checked before any operation runs: as it was read,
  // when read for this type.
  if (plan.Type == doc.Type.Name) {
    if (plan.FieldRefusal) return std::unexpected(*plan.FieldRefusal);
  } else {
    PlanOperations ops(plan.Text, plan.OperationsAt);
    PlanOperationCheck check(doc.Type.Name);
    std::size_t number = 0;
    while (const ApplyOperation* op = ops.Next()) {
      if (auto checked = check(*op, ++number); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
  }
  auto applied = applyChecked(doc, OperationFeed(plan.Text, plan.OperationsAt, plan.OperationCount), sha);
  if (applied) applied->Result.OutPath = std::string(outPath);
  return applied;
}

}  // namespace sellbox::docs
