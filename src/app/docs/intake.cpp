/*
 * Turns the path given to a docs command into a loaded document, and holds the error, note and
 * JSON helpers that the commands share. readDocsFile is the spine: it checks the path, reads the
 * bytes, refuses formats it cannot read, decodes text to UTF-8 and then, unless the caller is
 * examining, refuses a document that does not open. The resulting IntakeFile carries the resolved
 * path, content, type, text form and encoding, from which encodingNote, budgetError and
 * refusedError later build their messages. Failures come back as errors that pair a reason with a
 * subreason and usually a hint saying what to do next.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/docs/flags.hpp"
#include "app/docs/reasons.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::app::docs {
namespace {

// Scans backwards from the end and stops at the first separator of either kind, so a dot in a
// directory name is not taken for an extension: "a.b/Report.DOC" gives ".doc", "a.b/report" gives
// an empty string. The result keeps its dot and is lower case, which the comparisons below rely
// on.
std::string intakeExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return strutil::Lower(path.substr(i - 1));
  }
  return {};
}

}  // namespace

// Returns the extension itself when it matches, so callers use an empty string as "no" and
// otherwise have the name to print. The match is on the whole extension: ".docx" is not taken for
// ".doc".
std::string legacyOfficeType(std::string_view path) {
  const std::string ext = intakeExtension(path);
  return ext == ".doc" || ext == ".xls" || ext == ".ppt" ? ext : std::string();
}

std::string openDocumentType(std::string_view path) {
  const std::string ext = intakeExtension(path);
  return ext == ".odt" || ext == ".ods" || ext == ".odp" ? ext : std::string();
}

// Text formats pass whether or not the library is loaded, as they need no unpacking.
std::expected<void, errors::Error> packageLibraryCheck(const sellbox::docs::DocumentType& type,
                                                           const ziplib::ZipLib& zip) {
  // Without libzip every package would read as empty: say so instead.
  if (type.Package() && !zip.loaded) return std::unexpected(ziplib::zipUnavailable(zip));
  return {};
}

// The order of the steps matters: the path is vetted before anything is read, the extension is
// judged before the content, and decoding comes before the open check, which works on the final
// content. Messages about what to retry quote the path as the user typed it, while reading and
// type detection use the vetted one.
std::expected<IntakeFile, errors::Error> readDocsFile(std::string_view file, Intake intake) {
  if (strutil::Blank(file)) {
    return std::unexpected(errors::NewValidation(
        "--file is required", {errors::WithReason(reasons::kMissingRequiredParameter),
                               errors::WithHint("Pass --file <document path>, then retry.")}));
  }
  auto safe = validate::SafeReadablePathForFlag(file, "--file");
  if (!safe) return std::unexpected(safe.error());
  auto bytes = pathutils::ReadInputFile(*safe, {.bound = pathutils::kDocumentInput});
  if (!bytes) {
    // The lookup gives null when the error is of another kind, hence the null test before the kind
    // is read. A missing file gets its own hint; other read failures are passed on unchanged.
    const auto* refusal = errors::As<pathutils::InputRefusal>(bytes.error());
    if (refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::Missing) {
      const std::string action = fmt::format(
          "Run `sellbox doctor path --path {} --format json` to inspect path resolution, then retry with an "
          "existing local path.",
          shellArg(file));
      return std::unexpected(errors::NewValidation(
          fmt::format("document file not found: {}", file),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("input_file_unreadable"),
           errors::WithHint(action), errors::WithActions({action})}));
    }
    return std::unexpected(bytes.error());
  }
  // A format the docs commands do not read is named as such, with the one
  // to convert it to, not judged as damaged text.
  {
    // At most one of the two is non-empty, since the extension lists do not overlap; which one it
    // is picks the wording and the subreason below.
    const std::string legacy = legacyOfficeType(*safe), odf = openDocumentType(*safe);
    if (!legacy.empty() || !odf.empty()) {
      const std::string ext = legacy.empty() ? odf : legacy;
      // Both families map to the same three targets: .doc and .odt to .docx, .xls and .ods to
      // .xlsx, and what is left, .ppt and .odp, to .pptx.
      const char* modern = ext == ".doc" || ext == ".odt"   ? ".docx"
                           : ext == ".xls" || ext == ".ods" ? ".xlsx"
                                                            : ".pptx";
      const std::string action = fmt::format("Convert {} to {}, then rerun the docs command.", shellArg(file), modern);
      return std::unexpected(errors::NewValidation(
          fmt::format("{} format {} is not supported by sellbox docs: {}",
                      legacy.empty() ? "OpenDocument" : "legacy Office", ext, file),
          {errors::WithReason(reasons::kInvalidParameterValue),
           errors::WithSubreason(legacy.empty() ? "unsupported_format" : "unsupported_legacy_format"),
           errors::WithHint(action), errors::WithActions({action})}));
    }
  }
  sellbox::docs::DocumentType type = sellbox::docs::documentType(*safe);
  if (type.Package()) {
    if (auto ready = packageLibraryCheck(type, ziplib::ziplib()); !ready) return std::unexpected(ready.error());
  }
  // Every document read as text is decoded, whatever its extension: the
  // readers see UTF-8 (a UTF-16 file of any name reads as its text). Bytes
  // that are neither are read in the charset a page declares, or as GB18030
  // where the system's code page is Chinese, and said so; any other text is
  // refused rather than read with its letters replaced.
  std::string content, encoding, encodingFault;
  // Stays AsIs for packages and other formats that are not text, whose bytes are kept untouched.
  textencoding::TextForm form = textencoding::TextForm::AsIs;
  if (type.Format == sellbox::docs::DocumentFormat::Text) {
    form = textencoding::TextFormOf(*bytes);
    auto decoded = textencoding::DecodeInForm(*bytes, form);
    std::string fault;
    if (!decoded) {
      // A fault is only recorded here, not returned: the raw bytes are still needed by Examine
      // callers and by the open check further down. Branches that set it leave content unset.
      fault = decoded.error().Text();
    } else if (strutil::ValidUTF8(*decoded)) {
      content = std::move(*decoded);
    } else if (form == textencoding::TextForm::AsIs && type.Name == "html" &&
               !(encoding = sellbox::docs::htmlReadCharset(*decoded)).empty()) {
      // The reader decodes the page itself; an edit refuses it as not UTF-8.
      content = std::move(*decoded);
    } else if (form == textencoding::TextForm::AsIs && textencoding::PlatformJSONDecodeOptions().AllowGB18030Fallback) {
      // An html page whose charset lookup came back empty also arrives here, with encoding still
      // empty from the assignment in that test. The name is set only after decoding succeeds,
      // because a non-empty encoding is what makes encodingNote speak.
      auto gb = textencoding::DecodeNegotiatedGB18030ToUTF8(*decoded);
      if (gb) {
        content = std::move(*gb);
        encoding = "GB18030";
      } else {
        std::string why = gb.error().Text();
        // Drops the general prefix of the decoder's message, so that the sentence built below does
        // not state the encoding problem twice. A message without that prefix is kept whole.
        if (const std::string sentinel = textencoding::ErrInvalidJSONTextEncoding().Text() + ": ";
            why.starts_with(sentinel)) {
          why.erase(0, sentinel.size());
        }
        fault = "the text is neither UTF-8, UTF-16 nor GB18030 (" + why + ")";
      }
    } else {
      // The text has already failed the UTF-8 test, so the valid prefix is shorter than the text
      // and indexing at its end stays in bounds.
      const std::size_t at = strutil::ValidUTF8Prefix(*decoded);
      // The offset is given as a position in the file. A UTF-8 mark takes three bytes that the
      // decoded text no longer has, so a bad byte at decoded index 10 is reported at offset 13.
      fault = fmt::format("the text is neither UTF-8 nor UTF-16 (the byte 0x{:02X} at offset {} is not UTF-8)",
                          static_cast<unsigned char>((*decoded)[at]),
                          at + (form == textencoding::TextForm::UTF8Mark ? 3 : 0));
    }
    if (!fault.empty()) {
      // Judged as the bytes are: binary data is named as such below (and
      // validate reports it invalid); other text is refused after that.
      content = std::move(*bytes);
      encodingFault = std::move(fault);
    }
  } else {
    content = std::move(*bytes);
  }
  // From here on the type, content and encoding are read through out, as the locals have been
  // moved from.
  IntakeFile out{*safe, std::move(content), std::move(type), form, std::move(encoding)};
  // A file that is no document of its type, or holds a part past the bound
  // of one part (found before any part is inflated), would read as an empty
  // one, or as pages of binary "text": every view refuses it, and validate
  // reports it as a finding.
  if (intake == Intake::Examine) return out;
  // Runs ahead of the encodingFault test on purpose: a binary file with a text extension should be
  // reported as what it is, not told to save itself again as UTF-8.
  auto fault = sellbox::docs::documentOpenFault(out.Type, out.Content);
  // Parts past the document's budget are refused as every view refuses them.
  if (fault && fault->OverBudget) {
    return std::unexpected(budgetPassed(out.Path, sellbox::docs::kDocumentBudgetBytes, false));
  }
  if (fault) {
    const std::string format = strutil::Upper(out.Type.Name);
    // The hint is chosen from the most specific to the most general: the fault's own, then the one
    // for an encrypted PDF, then the advice to check that the file is complete.
    std::string action = fault->Hint;
    if (action.empty() && fault->Code == "pdf_encrypted") {
      action = fmt::format("Save a decrypted copy of {} with the PDF's password, then rerun the docs command on it.",
                           shellArg(file));
    } else if (action.empty()) {
      action = fmt::format(
          "Check that {} is a complete {} file (not another format renamed, nor cut short): save it again from the "
          "program that made it, then retry.",
          shellArg(file), format);
    }
    return std::unexpected(errors::NewValidation(
        fmt::format("document {} does not open as {}: {}", out.Path, format, fault->Message),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(fault->Code),
         errors::WithHint(action), errors::WithActions({action})}));
  }
  // Reached when the open check found nothing wrong, so the bytes pass as text but could not be
  // decoded.
  if (!encodingFault.empty()) {
    const std::string action =
        fmt::format("Save {} again as UTF-8 (or complete UTF-16) text, then retry.", shellArg(file));
    return std::unexpected(errors::NewValidation(
        fmt::format("document {} does not open as text: {}", out.Path, encodingFault),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_text_encoding"),
         errors::WithHint(action), errors::WithActions({action})}));
  }
  return out;
}

// An empty Encoding means that no fallback was used and gives an empty note. GB18030 gets its own
// sentence because it was chosen by the system's code page rather than declared by the page.
std::string encodingNote(const IntakeFile& file) {
  if (file.Encoding.empty()) return {};
  if (file.Encoding == "GB18030") {
    return "The text is not UTF-8: it was read as GB18030, the legacy encoding of this system's Chinese code page.";
  }
  return fmt::format("The page is not UTF-8: it was read in the charset it declares ({}).", file.Encoding);
}

// Leaves the key out when there is nothing to say, so its presence alone tells a reader that a
// fallback was used.
void noteEncoding(nlohmann::ordered_json& data, const IntakeFile& file) {
  if (std::string note = encodingNote(file); !note.empty()) data["encoding_note"] = std::move(note);
}

std::stop_token interrupt() { return cli::CommandContext().StopToken(); }

// Carries the Canceled condition, so that callers can tell a stopped run from a document that
// failed.
errors::Error interruptedError() {
  return errors::WithCondition("document work stopped: context canceled", errors::Condition::Canceled);
}

// Depth is tested first because it needs different advice: splitting off sheets or pages does not
// help a document that nests too deep. Otherwise the budget's own limit and kind of excess go into
// the message.
errors::Error budgetError(const IntakeFile& file, const sellbox::docs::DocumentBudget& budget) {
  if (!budget.TooDeep().empty()) {
    return errors::NewValidation(
        fmt::format("document {} nests too deep to read: {}", file.Path, budget.TooDeep()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("document_budget_exceeded"),
         errors::WithHint("Flatten the nesting (or split the document where it nests deepest), then retry.")});
  }
  return budgetPassed(file.Path, budget.Limit(), budget.HoldingExceeded());
}

// holding selects which of two measures ran out: what the read texts and records cost in memory,
// or the inflated size of the parts. The shift turns bytes into whole MiB, rounding down:
// 268435456 is shown as 256.
errors::Error budgetPassed(std::string_view path, std::size_t limit, bool holding) {
  const char* what = holding
                         ? "what is read from it: its texts, rows, lines and records, each with what holding it costs"
                         : "its parts, pictures and streams as inflated, each counted once";
  return errors::NewValidation(
      fmt::format("document {} expands past the budget of {} MiB for one document ({})", path, limit >> 20, what),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("document_budget_exceeded"),
       errors::WithHint("Split the document into smaller files, or save only the sheets, slides or pages that are "
                        "needed as a new file, then retry.")});
}

// why is set in the middle of a sentence, so it has to be a noun phrase that "which an office
// package never carries" can follow.
errors::Error refusedError(const IntakeFile& file, std::string_view why) {
  return errors::NewValidation(
      fmt::format("document {} is refused: {}, which an office package never carries; its entities are neither "
                  "expanded nor fetched",
                  file.Path, why),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("document_type_declaration_refused"),
       errors::WithHint("Open the document in an office program and save it again (which writes its parts without "
                        "a document type declaration), then retry.")});
}

// Zero passes, as it stands for the default or for no limit; the hint says so to a user who tried
// a negative number for that.
std::expected<void, errors::Error> validateDocsNonNegativeFlag(int value, std::string_view flag) {
  if (value >= 0) return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("{} must be non-negative", flag),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("negative_limit_value"),
       errors::WithHint(fmt::format(
           "Use {} 0 for the command default/all behavior, or pass a positive integer limit.", flag))}));
}

// Raised as an internal error rather than a validation one, since the document and flags are not
// at fault. The underlying failure is kept as the cause.
errors::Error artifactWriteError(std::string_view label, const errors::Error& cause) {
  return errors::NewInternal(
      fmt::format("{} could not write its artifact", label),
      {errors::WithReason("artifact_write_failed"), errors::WithSubreason("artifact_store_unavailable"),
       errors::WithHint("Set SELLBOX_CONFIG_DIR to a writable directory or fix permissions on the current sellbox "
                        "config directory, then retry."),
       errors::WithCause(cause)});
}

// Counts characters, not bytes, so a cut never splits a UTF-8 sequence. The second trim removes a
// space left at the cut: "hello world" with limit 6 gives "hello" and the ellipsis. That ellipsis
// comes on top of the limit, and a limit of zero or less returns the whole trimmed text.
std::string compactMarkdownPreview(std::string_view text, int limit) {
  const std::string t(strutil::TrimSpace(text));
  if (limit <= 0 || static_cast<std::size_t>(limit) >= strutil::RuneCount(t)) return t;
  std::string cut(strutil::TrimSpace(strutil::RunePrefix(t, static_cast<std::size_t>(limit))));
  return cut + "\xE2\x80\xA6";
}

// Line endings are first reduced to a single newline, with CRLF and a lone CR each counting once.
// One final newline ends the last line rather than starting another: "a\r\nb\n" counts 2, a lone
// newline 0, and two newlines 2.
int contentLineCount(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      s.push_back('\n');
    } else {
      s.push_back(text[i]);
    }
  }
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return 0;
  int n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Prefers the path as the user typed it, trimmed, so that printed commands match what was entered;
// the resolved path stands in when that is blank.
std::string displayFileOf(std::string_view file, std::string_view resolved) {
  const std::string t = strutil::Trim(file);
  return t.empty() ? std::string(resolved) : t;
}

// The flag writes into the caller's string, which therefore has to outlive the command's run. It
// is registered before it is described, because the description is attached by flag name.
void addDocsFileFlag(cobracmd::Command& cmd, std::string* file) {
  cmd.Flags().StringVar(file, flagnames::kFlagFile, "", "", "Document file path");
  (void)describeInputFileFlag(cmd, flagnames::kFlagFile, "Document");
  registerOutputFlagsWithDefault(cmd, "json");
}

// The file block that inspect, markdown and validation results share, so a key changed here
// changes in all three.
nlohmann::ordered_json manifestJSON(const sellbox::docs::FileManifest& m) {
  return nlohmann::ordered_json{{"path", m.Path},
                                {"type", m.Type},
                                {"size", m.Size},
                                {"sha256", m.SHA256},
                                {"line_count", m.LineCount}};
}

// Level 0, a false Hidden and an empty Content are left out, so a missing "hidden" reads as false.
// A chunk whose body was cleared is thus listed without a content key instead of with an empty
// string.
nlohmann::ordered_json chunkJSON(const sellbox::docs::Chunk& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["kind"] = c.Kind;
  if (c.Level != 0) j["level"] = c.Level;
  j["line_start"] = c.LineStart;
  j["line_end"] = c.LineEnd;
  j["char_count"] = c.CharCount;
  j["token_estimate"] = c.TokenEstimate;
  j["preview"] = c.Preview;
  if (c.Hidden) j["hidden"] = true;
  if (!c.Content.empty()) j["content"] = c.Content;
  return j;
}

}  // namespace sellbox::app::docs
