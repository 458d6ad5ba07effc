// Renders one answer to standard output in the order: --jq filter, --fields, optional output file, then
// compaction into a receipt when still over budget, then printing (JSON, table, Markdown) while counting bytes.
// The input is printed as it is unless something replaces it, and a failed write never passes as printed.
#include "output/render.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "jsonstrict/json.hpp"
#include "output/field_index.hpp"
#include "output/files.hpp"
#include "output/internal/compaction_store.hpp"
#include "output/filters.hpp"
#include "output/reasons.hpp"
#include "output/writer.hpp"
#include "strutil/strutil.hpp"
#include "strutil/write_buf.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::output {
namespace {

using errors::Error;

// Counts the bytes the wrapped buffer accepts, failed writes included.
class CountingBuf final : public strutil::WriteBuf {
 public:
  // The target is borrowed and must outlive this buffer. It may be null, in which case writes and
  // flushes fail instead of crashing.
  explicit CountingBuf(std::streambuf* target) : target_(target) {}
  std::int64_t count() const { return count_; }

 protected:
  // Counts what the target took, not what was asked for. A short count returned from here makes
  // the stream's write() set its bad bit, which is how callers learn of the failure.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (target_ == nullptr) return 0;
    std::streamsize w = target_->sputn(s, n);
    count_ += w;
    return w;
  }
  // Passes a flush on to the target; a failure here marks the counting stream as bad too.
  int sync() override { return target_ == nullptr ? -1 : target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::int64_t count_ = 0;
};

// Describes the output file of this rendering. An empty path means that none was written, and the
// later steps branch on that.
struct FileIndex {
  std::string path;  // trimmed
  std::int64_t bytes = 0;
  std::string sha256;
};

// Lists the value's field paths and ready-made jq commands that read them from `path`. Quoting
// runs inside out: the shell quoting belongs to the command, and the code span is then fenced
// around the finished command.
void appendFieldsAndRead(std::string& md, const Value& value, const std::string& path) {
  const std::vector<FieldEntry> index = BuildFieldIndex(value);
  md += "\n## Fields\n";
  for (const std::string& f : CompactFieldPaths(index)) md += "- " + markdownCode(f) + "\n";
  md += "\n## Read\n";
  for (const std::string& s : CompactSelectorJQ(index, {})) {
    md += "- " + markdownCode(fmt::format("jq {} {}", shellArg(s), shellArg(path))) + "\n";
  }
}

// Used when the output file already holds the complete value, so the receipt points there and
// nothing is stored a second time.
std::string renderMarkdownFileReceipt(const Value& value, const FileIndex& file) {
  std::string md = "# Result\n";
  md += "- Result kind: `file_reference`\n";
  md += "- Materialized complete: `true`\n";
  md += "- Full JSON: " + markdownCode(file.path) + "\n";
  if (file.bytes > 0) md += "- Bytes: " + markdownCode(std::to_string(file.bytes)) + "\n";
  if (!strutil::Trim(file.sha256).empty()) md += "- SHA256: " + markdownCode(file.sha256) + "\n";
  appendFieldsAndRead(md, value, file.path);
  return md;
}

std::string appendOutputPathIndex(std::string md, const Value& value, const FileIndex& file) {
  if (file.path.empty()) return md;
  // Ends an unfinished last line first, so that the heading below starts on a line of its own; the
  // empty() test guards back().
  if (md.empty() || md.back() != '\n') md += "\n";
  md += "\n## Full JSON\n";
  md += "- Path: " + markdownCode(file.path) + "\n";
  if (file.bytes > 0) md += "- Bytes: " + markdownCode(std::to_string(file.bytes)) + "\n";
  appendFieldsAndRead(md, value, file.path);
  return md;
}

// The size is that of a stored artifact and stays 0 when the receipt refers to the output file.
struct MarkdownReceipt {
  std::string text;
  std::int64_t artifactBytes = 0;
};

// The receipt that stands in for oversized Markdown; nullopt when the store
// cannot take the value (the full Markdown is printed then).
std::optional<MarkdownReceipt> renderMarkdownCompactReceipt(const Value& value, const CompactOptions& options,
                                                            const FileIndex& file) {
  // An output file takes precedence over the store.
  if (!file.path.empty()) return MarkdownReceipt{renderMarkdownFileReceipt(value, file), 0};
  auto stored = output_internal::storeCompactedValue(value, options);
  if (!stored) return std::nullopt;

  const std::vector<FieldEntry> index = BuildFieldIndex(value);
  std::string md = "# Result\n";
  md += "- Full JSON: " + markdownCode(stored->ID) + "\n";
  if (stored->Bytes > 0) md += "- Bytes: " + markdownCode(std::to_string(stored->Bytes)) + "\n";
  md += "\n## Fields\n";
  for (const std::string& f : CompactFieldPaths(index)) md += "- " + markdownCode(f) + "\n";
  md += "\n## Read\n";
  // The same selectors as for a file, but read back through the artifact command with the stored
  // id.
  for (const std::string& s : CompactSelectorJQ(index, {})) {
    md += "- " + markdownCode(fmt::format("sellbox artifact get {} --format json --jq {}", stored->ID, shellArg(s))) +
          "\n";
  }
  return MarkdownReceipt{std::move(md), stored->Bytes};
}

// Reads the original size back out of a finished receipt. A missing or non-numeric member gives 0.
std::int64_t originalBytesOf(const Value& printed) {
  if (!printed.is_object()) return 0;
  // The receipt's members, under data or lifted beside success.
  auto data = printed.find("data");
  // Both branches are existing objects, so the reference binds without copying the value.
  const Value& members = data != printed.end() && data->is_object() ? *data : printed;
  auto ob = members.find("original_bytes");
  if (ob == members.end()) return 0;
  if (ob->is_number_integer() || ob->is_number_unsigned()) return ob->get<std::int64_t>();
  if (ob->is_number_float()) return static_cast<std::int64_t>(ob->get<double>());
  return 0;
}

// Prints the Markdown view, or the value as JSON when there is no view for it; that fallback
// returns before the path index and the compaction. Success is judged by the stream's state after
// the flush, not by the writer's return value.
std::expected<void, Error> renderMarkdown(std::ostream& counting, const Value& value, const RenderOptions& options,
                                          const FileIndex& file, RenderStats& stats) {
  auto rendered = RenderMarkdown(value, options.CommandPath, options.RPCName);
  if (!rendered) {
    // Cleared so that a failure reported below does not carry an errno left over from earlier
    // work.
    errno = 0;
    (void)WriteJSON(counting, value);
    counting.flush();
    if (!counting) return std::unexpected(newResultWriteError(errno));
    return {};
  }
  // Added before the size is measured, so the path index counts towards the budget. A receipt
  // replaces this text as a whole and names the file itself.
  std::string md = appendOutputPathIndex(std::move(rendered->Text), value, file);
  MarkdownMetrics metrics = rendered->Metrics;
  if (options.Compact) {
    auto compact = ShouldCompact(*options.Compact, static_cast<std::int64_t>(md.size()));
    if (!compact) return std::unexpected(errors::New(compact.error().Text()));
    if (*compact) {
      // When no receipt can be made, `md` and the statistics stay as they are and the full text is
      // printed.
      if (auto receipt = renderMarkdownCompactReceipt(value, *options.Compact, file)) {
        md = std::move(receipt->text);
        stats.Compacted = true;
        stats.OriginalBytes = receipt->artifactBytes;
        metrics.Lossy = true;
        metrics.Truncated = true;
        // True when the value went to the store, false when the receipt points to the output file.
        metrics.ArtifactWritten = file.path.empty();
      }
    }
  }
  // Measured after the possible swap, so it is the size of the text really printed.
  metrics.Bytes = static_cast<std::int64_t>(md.size());
  stats.Markdown = metrics;
  errno = 0;
  counting.write(md.data(), static_cast<std::streamsize>(md.size()));
  counting.flush();
  if (!counting) return std::unexpected(newResultWriteError(errno));
  return {};
}

}  // namespace

// Line breaks become spaces to keep the span on one line. A text whose longest backtick run is two
// gets a fence of three; a text with a backtick at either end is also padded with spaces, so that
// it does not merge with the fence.
std::string markdownCode(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  t = strutil::Trim(t);
  size_t longest = 0;
  size_t run = 0;
  for (char c : t) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  if (longest == 0) return "`" + t + "`";
  const std::string fence(longest + 1, '`');
  // front() and back() are valid here because a run longer than zero means the text is not empty.
  if (t.front() == '`' || t.back() == '`') return fence + " " + t + " " + fence;
  return fence + t + fence;
}

// Inside single quotes a shell expands nothing, so the quote itself is the one character to
// handle: it closes the word, adds an escaped quote and reopens. it's becomes 'it'\''s'.
// Surrounding white space is trimmed, and an empty text becomes '' so that it still counts as an
// argument.
std::string shellArg(std::string_view text) {
  const std::string t = strutil::Trim(text);
  if (t.empty()) return "''";
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

namespace {

// An empty list passes, since no element breaks the rule.
bool isListOfRecords(const Value& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Value& e) { return e.is_object(); });
}

Error newTableNeedsRecordsError() {
  return errors::NewValidation(
      "--format table prints a list of records: the --jq filter must yield one",
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("table_needs_records"),
       errors::WithHint("End the --jq filter with a list of objects, e.g. `... | map({name, type})`, or use "
                        "--format json.")});
}

// `taken` is `input` when the caller hands it over, else null.
std::expected<void, Error> render(std::ostream& w, const Value& input, Value* taken, const RenderOptions& options,
                                  RenderStats& stats) {
  // Reset first, so a reused struct shows no old numbers and an early error return leaves just
  // what this call gathered.
  stats = RenderStats{};
  stats.RenderInputBytes = MeasuredJSONBytes(input);
  stats.StdoutFormat = std::string(FormatName(options.Format));

  // The input is printed as it is unless a filter or a receipt replaces it:
  // a large reply is never copied only to be printed.
  const Value* value = &input;
  Value replaced;
  // Takes its argument by value, so a result computed from `*value` is complete before `replaced`,
  // which `value` may already point to, is overwritten.
  auto replace = [&](Value v) {
    replaced = std::move(v);
    value = &replaced;
  };
  JSONForm form = options.Form;
  const bool jsonLike = options.Format == Format::JSON || options.Format == Format::Raw;
  // Filters read the whole answer, never its receipt: a receipt's selectors
  // are the ones --jq takes here and artifact get takes later. What they leave
  // is compacted below when it is still over the budget.
  if (!options.JQ.empty()) {
    const bool sorted = form == JSONForm::Shared;
    // May move the input away, so `input` must not be read after this. The size was measured
    // before, an error returns at once, and on success `value` points to the replacement.
    auto results = taken != nullptr ? ApplyJQ(std::move(*taken), options.JQ, sorted) : ApplyJQ(*value, options.JQ, sorted);
    if (sorted) form = JSONForm::Filtered;
    if (!results) return std::unexpected(results.error());
    // A single result is printed as itself, anything else as a list: `.items[]` over three
    // elements gives a list of three, and a filter that yields nothing gives an empty list.
    if (results->size() == 1) {
      replace(std::move(results->front()));
    } else {
      Value list = Value::array();
      for (auto& r : *results) list.push_back(std::move(r));
      replace(std::move(list));
    }
  }
  // Runs after --jq, so the fields are looked up in the filter's result.
  if (!options.Fields.empty()) replace(SelectFields(*value, options.Fields));
  // Checked after both filters and before the file is written, so a refused table leaves no output
  // file behind.
  if (options.TableOfRecordsOnly && options.Format == Format::Table && !isListOfRecords(*value)) {
    return std::unexpected(newTableNeedsRecordsError());
  }
  // An unreplaced input keeps its first measurement, which saves encoding a large value again.
  stats.FilteredBytes = value == &input ? stats.RenderInputBytes : MeasuredJSONBytes(*value);

  FileIndex file;
  if (!strutil::Trim(options.OutputPath).empty()) {
    // Writes the filtered value before compaction, so the file holds the complete result even when
    // a receipt is printed.
    auto written = writeJSONOutputFileWithPermissions(options.OutputPath, *value, false, {}, form);
    if (!written) return std::unexpected(written.error());
    file.path = strutil::Trim(options.OutputPath);
    file.bytes = written->bytes;
    file.sha256 = written->sha256;
    stats.OutputFileBytes = written->bytes;
    stats.PersistFormat = "json";
  }

  // Markdown is compacted in renderMarkdown, where the size of its text is known; a table is
  // printed without compaction.
  if (options.Compact && jsonLike) {
    auto receipt = file.path.empty() ? output_internal::compactReceipt(*value, *options.Compact)
                                     : output_internal::fileReferenceReceipt(*value, file.path, file.bytes,
                                                                            file.sha256, *options.Compact);
    if (!receipt) return std::unexpected(receipt.error());
    stats.Compacted = receipt->has_value();
    // No receipt means that the value is printed as it stands. A receipt also switches the form
    // back to the shared one.
    if (*receipt) {
      replace(std::move(**receipt));
      form = JSONForm::Shared;
    }
    // Also read when nothing was compacted; ApplyRenderStats passes the number on just for a
    // compacted result.
    if (file.path.empty()) stats.OriginalBytes = originalBytesOf(*value);
  }
  stats.FinalPayloadBytes = value == &input ? stats.RenderInputBytes : MeasuredJSONBytes(*value);

  // Wraps the caller's buffer in a second stream, so write errors show on `counting` and must be
  // taken from there.
  CountingBuf buf(w.rdbuf());
  std::ostream counting(&buf);
  std::expected<void, Error> result;
  if (options.Format == Format::Markdown) {
    result = renderMarkdown(counting, *value, options, file, stats);
  } else {
    // The counting stream is no terminal, so a stray Auto prints JSON.
    errno = 0;
    (void)Write(counting, *value, options.Format, -1, form);
    // Flushed before the state is tested, because an error may not surface until buffered bytes
    // reach the target.
    counting.flush();
    // A full disk or a closed pipe must not pass for a printed result.
    if (!counting) result = std::unexpected(newResultWriteError(errno));
  }
  // Set on failure as well, so a partial print is still counted.
  stats.StdoutBytes = buf.count();
  return result;
}

}  // namespace

std::expected<void, Error> RenderWithStats(std::ostream& w, const Value& input, const RenderOptions& options,
                                           RenderStats& stats) {
  // The null pointer keeps the caller's value intact: a filter works from the const reference.
  return render(w, input, nullptr, options, stats);
}

std::expected<void, Error> RenderWithStats(std::ostream& w, Value&& input, const RenderOptions& options,
                                           RenderStats& stats) {
  // Passes the same object twice, as the value to read and as the permission to move from it.
  // Without a --jq filter nothing is moved.
  return render(w, input, &input, options, stats);
}

void ApplyRenderStats(telemetry::OutputMetrics& m, const RenderStats& s) {
  m.StdoutFormat = s.StdoutFormat;
  m.PersistFormat = s.PersistFormat;
  m.RenderInputBytes = s.RenderInputBytes;
  m.FilteredBytes = s.FilteredBytes;
  m.Compacted = s.Compacted;
  // Reported as zero unless a receipt was printed, whatever the rendering noted as original size.
  m.ArtifactBytes = s.Compacted ? s.OriginalBytes : 0;
  m.FinalPayloadBytes = s.FinalPayloadBytes;
  m.StdoutBytes = s.StdoutBytes;
  m.OutputFileBytes = s.OutputFileBytes;
  m.Markdown = s.Markdown;
}

}  // namespace sellbox::output
