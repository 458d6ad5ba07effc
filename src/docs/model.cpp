/*
 * Supplies the groundwork the document readers share: typing a path by its extension, describing
 * content in a manifest, and cutting text into lines and words. The three line functions must
 * agree on what ends a line, namely LF, CR LF or a lone CR, since line numbers from one are used
 * with lines from another. Apart from the text budget that splitLines charges, results depend on
 * the arguments alone.
 */
#include "docs/model.hpp"

#include <algorithm>

#include "docs/budget.hpp"

#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {

std::string inferType(std::string_view path) {
  std::string ext;
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    // A separator ends the search, so the dot in "v1.2/readme" is not taken for an extension and
    // the type is "text".
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = std::string(path.substr(i));
      break;
    }
  }
  ext = strutil::Lower(ext);
  if (ext.empty()) return "text";
  if (ext == "markdown") return "md";
  if (ext == "htm") return "html";
  return ext;
}

DocumentType documentType(std::string_view path) {
  DocumentType t;
  t.Name = inferType(path);
  if (t.Name == "docx") {
    t.Format = DocumentFormat::DOCX;
  } else if (t.Name == "xlsx" || t.Name == "xlsm") {
    // Name keeps "xlsm" while Format is shared with "xlsx", so results still show the file's own
    // extension.
    t.Format = DocumentFormat::Workbook;
  } else if (t.Name == "pptx" || t.Name == "pptm") {
    // A deck with macros holds its slides as any deck does.
    t.Format = DocumentFormat::PPTX;
  } else if (t.Name == "pdf") {
    t.Format = DocumentFormat::PDF;
  }
  return t;
}

FileManifest Manifest(const Document& doc, int lineCount) {
  FileManifest m;
  m.Path = std::string(doc.Path);
  m.Type = doc.Type.Name;
  m.Size = static_cast<std::int64_t>(doc.Content.size());
  m.SHA256 = strutil::SHA256Hex(doc.Content);
  m.LineCount = lineCount;
  return m;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      // Millions of short lines cost far more than their bytes.
      if (!chargeDocumentText(cur.size())) return out;
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A text ending in a line break leaves an empty last piece, which is not a line.
  const char last = text.back();
  // "a\n\n" gives "a" and one empty line, while "a\nb" gives "a" and "b".
  if (last != '\n' && last != '\r') out.push_back(std::move(cur));
  return out;
}

int countLines(std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++n;
    }
  }
  // Mirrors the last step of splitLines: text after the final break counts as one more line.
  return text.back() == '\n' || text.back() == '\r' ? n : n + 1;
}

int lineOfOffset(std::string_view text, std::size_t offset) {
  int line = 1;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

std::string joinLines(const std::vector<std::string>& lines) { return strutil::Join(lines, "\n"); }

std::string trimSpace(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

std::vector<std::string> unicodeFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    const strutil::Rune r = strutil::DecodeRune(s, i);
    if (r.valid && strutil::IsSpaceRune(r.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      // Invalid bytes are not white space, so they stay inside their field unchanged.
      cur.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int runeCount(std::string_view s) { return static_cast<int>(strutil::RuneCount(s)); }

}  // namespace sellbox::docs
