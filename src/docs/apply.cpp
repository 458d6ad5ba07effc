// docs apply: the plan's checks, then each document type's edit engine.
// The plan itself is read in plan_read.cpp.
#include <algorithm>
#include <array>
#include <future>
#include <optional>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/pdf_form.hpp"
#include "docs/plan_fields.hpp"
#include "docs/text_tables.hpp"
#include "docs/workbook.hpp"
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

std::expected<std::string, std::string> applyBlock(const Document& source, const std::string& text,
                                                   const ApplyOperation& op) {
  const std::string target = strutil::Trim(op.Target);
  ChunkOptions options;
  const Extracted found = ExtractTarget({source.Path, text, source.Type}, target, options);
  if (!found.Found) return std::unexpected(op.Op + " target not found: " + target);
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

std::expected<std::string, std::string> applyDelimited(std::string_view content, char delimiter,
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
      return std::unexpected("unsupported delimited operation " + strutil::Quote(op.Op));
    }
  }
  // A table whose every line ends in CR LF, as spreadsheets write them, keeps them.
  return writeDelimited(records, delimiter, crlfThroughout(content) ? "\r\n" : "\n");
}

std::expected<std::string, std::string> applyText(const Document& doc, const std::vector<ApplyOperation>& ops) {
  std::string text(doc.Content);
  for (const ApplyOperation& op : ops) {
    if (op.Op == "replace_text") {
      if (op.Old.empty()) return std::unexpected("replace_text requires old");
      std::size_t at = text.find(op.Old);
      if (at == std::string::npos) return std::unexpected("replace_text target text not found");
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
      return std::unexpected("unsupported text operation " + strutil::Quote(op.Op));
    }
  }
  return text;
}

namespace {

// A plan's operations packed into one text and read back one operation at a
// time: a long workbook plan is held this way while the workbook is edited,
// so that the records of its operations (each several hundred bytes before
// its texts) do not stay beside the document's tree until the package is
// written. Each field is marked as the previous operation's, empty, or given
// (a length and its bytes): a long plan repeats its kind of operation, and
// reading one into the record of the one before touches only what changed.
class PackedPlanOperations {
 public:
  explicit PackedPlanOperations(const std::vector<ApplyOperation>& ops) {
    const ApplyOperation none;
    const ApplyOperation* previous = &none;
    bytes_.reserve(ops.size() * 16);  // a short operation's marks and texts
    for (const ApplyOperation& op : ops) {
      const auto texts = fields(op);
      const auto before = fields(*previous);
      std::uint64_t marks = 0;
      for (std::size_t i = 0; i < texts.size(); ++i) marks |= mark(*texts[i], *before[i]) << (2 * i);
      marks |= mark(op.Values, previous->Values) << (2 * kTexts);
      marks |= mark(op.Rows, previous->Rows) << (2 * kTexts + 2);
      marks |= mark(op.Given, previous->Given) << (2 * kTexts + 4);
      putCount(marks);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (((marks >> (2 * i)) & 3) == kGiven) putText(*texts[i]);
      }
      if (((marks >> (2 * kTexts)) & 3) == kGiven) putList(op.Values);
      if (((marks >> (2 * kTexts + 2)) & 3) == kGiven) {
        putCount(op.Rows.size());
        for (const auto& row : op.Rows) putList(row);
      }
      if (((marks >> (2 * kTexts + 4)) & 3) == kGiven) putList(op.Given);
      putCount(static_cast<std::uint64_t>(op.Row));
      putCount(static_cast<std::uint64_t>(op.ValueKind) << 1 | (op.ReplaceAll ? 1 : 0));
      previous = &op;
    }
    bytes_.shrink_to_fit();
  }

  // The next operation into `op`, which holds the one before (or nothing,
  // for the first); false past the last.
  bool next(ApplyOperation& op) {
    if (at_ >= bytes_.size()) return false;
    const std::uint64_t marks = takeCount();
    const auto texts = fields(op);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto m = (marks >> (2 * i)) & 3;
      if (m == kEmpty) texts[i]->clear();
      if (m == kGiven) takeText(*texts[i]);
    }
    takeList((marks >> (2 * kTexts)) & 3, op.Values);
    if (const auto m = (marks >> (2 * kTexts + 2)) & 3; m == kEmpty) {
      op.Rows.clear();
    } else if (m == kGiven) {
      op.Rows.resize(takeCount());
      for (auto& row : op.Rows) takeList(kGiven, row);
    }
    takeList((marks >> (2 * kTexts + 4)) & 3, op.Given);
    op.Row = static_cast<std::int64_t>(takeCount());
    const std::uint64_t flags = takeCount();
    op.ValueKind = static_cast<ApplyOperation::ValueType>(flags >> 1);
    op.ReplaceAll = (flags & 1) != 0;
    return true;
  }

  std::vector<ApplyOperation> unpack() {
    std::vector<ApplyOperation> ops;
    ApplyOperation op;
    at_ = 0;
    while (next(op)) ops.push_back(op);
    return ops;
  }

 private:
  static constexpr std::size_t kTexts = 11;
  static constexpr std::uint64_t kSame = 0, kEmpty = 1, kGiven = 2;

  template <class Op>
  static auto fields(Op& op) -> std::array<decltype(&op.Op), kTexts> {
    return std::array{&op.Op, &op.Target, &op.Sheet, &op.Name, &op.Old, &op.Text, &op.Cell, &op.Column,
                      &op.Formula, &op.Field, &op.Value};
  }
  template <class T>
  static std::uint64_t mark(const T& now, const T& before) {
    if (now == before) return kSame;
    return now.empty() ? kEmpty : kGiven;
  }

  void putCount(std::uint64_t n) {
    for (; n >= 0x80; n >>= 7) bytes_.push_back(static_cast<char>(n | 0x80));
    bytes_.push_back(static_cast<char>(n));
  }
  void putText(const std::string& s) {
    putCount(s.size());
    bytes_ += s;
  }
  void putList(const std::vector<std::string>& items) {
    putCount(items.size());
    for (const std::string& s : items) putText(s);
  }
  std::uint64_t takeCount() {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(bytes_[at_++]);
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return n;
    }
  }
  void takeText(std::string& s) {
    const auto n = static_cast<std::size_t>(takeCount());
    s.assign(bytes_.data() + at_, n);
    at_ += n;
  }
  void takeList(std::uint64_t m, std::vector<std::string>& items) {
    if (m == kEmpty) items.clear();
    if (m != kGiven) return;
    items.resize(static_cast<std::size_t>(takeCount()));
    for (std::string& s : items) takeText(s);
  }

  std::string bytes_;
  std::size_t at_ = 0;
};

bool supportedApplyType(const DocumentType& kind) {
  const std::string& t = kind.Name;
  return t == "md" || t == "txt" || t == "log" || t == "text" || t == "csv" || t == "tsv" ||
         kind.Format == DocumentFormat::Workbook || kind.Format == DocumentFormat::DOCX ||
         kind.Format == DocumentFormat::PPTX || kind.Format == DocumentFormat::PDF;
}

// The edited bytes of `doc` after `ops`, its type one docs apply supports.
std::expected<std::string, std::string> applyOperations(const Document& doc, const std::vector<ApplyOperation>& ops,
                                                        std::vector<std::string>* warnings = nullptr) {
  const DocumentType& kind = doc.Type;
  const std::string& type = kind.Name;
  std::expected<std::string, std::string> out;
  if (type == "md" || type == "txt" || type == "log" || type == "text") {
    out = applyText(doc, ops);
  } else if (type == "csv" || type == "tsv") {
    out = applyDelimited(doc.Content, type == "csv" ? ',' : '\t', ops);
  } else if (kind.Format == DocumentFormat::Workbook) {
    out = applyXLSX(doc.Content, ops);
  } else if (kind.Format == DocumentFormat::DOCX || kind.Format == DocumentFormat::PPTX) {
    out = applyOOXMLText(type, doc.Content, ops);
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

// `message`, the refusal of the plan's operations, with the number of the
// operation that failed. The engines stop at the first operation that
// fails, and a prefix of the plan fails exactly when that operation is in
// it, so the shortest failing prefix names it; that search runs only on a
// refusal, under a budget of its own.
std::string namedOperationError(const Document& doc, const std::vector<ApplyOperation>& ops, std::string message) {
  if (ops.empty() || message.starts_with("docs apply plan operation ") ||
      message.find(kPDFEncryptedRefusal) != std::string::npos ||
      message.find(kPDFDamagedRefusal) != std::string::npos) {
    return message;
  }
  std::size_t failing = ops.size();  // 1-based: the shortest failing prefix
  if (ops.size() > 1) {
    const DocumentBudget* outer = currentDocumentBudget();
    DocumentBudget scratch(outer ? outer->Limit() : kDocumentBudgetBytes,
                           outer ? outer->StopToken() : std::stop_token{});
    std::size_t lo = 1, hi = ops.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::vector<ApplyOperation> prefix(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(mid));
      const bool fails = !applyOperations(doc, prefix).has_value();
      if (scratch.Exceeded()) return message;
      if (fails) hi = mid;
      else lo = mid + 1;
    }
    failing = lo;
  }
  return "docs apply plan operation " + std::to_string(failing) + " (" + ops[failing - 1].Op + "): " + message;
}

}  // namespace

std::expected<Applied, std::string> Apply(const Document& doc, const ApplyPlan& plan, std::string_view outPath) {
  return Apply(doc, ApplyPlan(plan), outPath);
}

std::expected<Applied, std::string> Apply(const Document& doc, ApplyPlan&& plan, std::string_view outPath) {
  const std::string_view path = doc.Path;
  const std::string_view content = doc.Content;
  if (plan.Version != "docs-plan/v1") return std::unexpected("unsupported plan version " + strutil::Quote(plan.Version));
  const std::string sha = strutil::SHA256Hex(content);
  if (strutil::Trim(plan.SourceSHA256).empty()) return std::unexpected("source_sha256 is required");
  if (!strutil::EqualFold(plan.SourceSHA256, sha)) return std::unexpected("source_sha256 mismatch");
  if (plan.Operations.empty()) {
    // A misspelt key is the likely reason; name it.
    std::string message = "operations must not be empty";
    for (const std::string& w : plan.MisspeltOperations) message += " (" + w + ")";
    return std::unexpected(message);
  }
  const DocumentType& kind = doc.Type;
  const std::string& type = kind.Name;
  // The whole plan is checked before any operation runs.
  if (auto checked = checkPlanOperations(type, plan.Operations); !checked) return std::unexpected(checked.error());
  const std::size_t count = plan.Operations.size();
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
  std::expected<std::string, std::string> out;
  std::vector<std::string> warnings;
  if (kind.Format == DocumentFormat::Text && !strutil::ValidUTF8(content)) {
    // Edits are UTF-8: written into text of another encoding they would
    // leave a file of two encodings.
    out = std::unexpected("the " + type + " text is neither UTF-8 nor UTF-16: save it as UTF-8, then make the plan again");
  } else if (!supportedApplyType(kind)) {
    out = std::unexpected("docs apply does not support file type " + strutil::Quote(type) + " yet");
  } else if (kind.Format == DocumentFormat::Workbook) {
    // The operations are read packed, one record reused for each in turn;
    // a refusal unpacks them to name the operation it comes from.
    PackedPlanOperations packed(plan.Operations);
    std::vector<ApplyOperation>().swap(plan.Operations);
    ApplyOperation current;
    out = applyXLSXEach(content, [&]() -> const ApplyOperation* { return packed.next(current) ? &current : nullptr; });
    if (!out) {
      plan.Operations = packed.unpack();
      out = std::unexpected(namedOperationError(doc, plan.Operations, out.error()));
    }
  } else {
    out = applyOperations(doc, plan.Operations, &warnings);
    if (!out) out = std::unexpected(namedOperationError(doc, plan.Operations, out.error()));
  }
  const Counted counted = lineCount.get();
  foldDocumentBudget(counted.Budget);
  const int lines = counted.Lines;
  if (!out) return std::unexpected(out.error());
  Applied a;
  a.Result.File = {std::string(path), type, static_cast<std::int64_t>(content.size()), sha, lines};
  a.Result.OutPath = std::string(outPath);
  a.Result.OperationCount = static_cast<int>(count);
  a.Result.AppliedCount = a.Result.OperationCount;
  a.Result.SourceSHA256 = sha;
  a.Result.GeneratedSHA256 = strutil::SHA256Hex(*out);
  a.Result.Warnings = std::move(warnings);
  a.Bytes = std::move(*out);
  return a;
}

}  // namespace sellbox::docs
