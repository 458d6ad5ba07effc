/*
 * Turns the documents of a work folder into plain text and stores the result both as JSON files
 * and as flow values. stepExtractTexts drives it: it picks a reader by file extension, collects
 * the texts and merges the picture addresses that JSON documents name into the image list. The
 * readers load their file through one bounded read, and the Word and PowerPoint readers share a
 * single XML walker. A document that can't be read costs a warning on stderr, whereas a failed
 * write of a result file ends the step. The flow values are set after the files are written.
 */
#include "execpipeline/material/document_text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "docs/package/xml.hpp"
#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Material documents are found inside an input folder: the bounded reader
// refuses a pipe, device or oversized file before a parser sees the bytes.
std::expected<std::string, errors::Error> readWhole(const std::string& path) {
  return pathutils::ReadInputFile(path, {.bound = pathutils::kDocumentInput});
}

// Numbers as double-precision values in shortest form: integral ones print
// without a fraction.
Json asDoubles(const Json& v) {
  if (v.is_object()) {
    // An ordered_json keeps insertion order, so inserting the keys sorted is what makes the
    // encoded text sorted: {"z":1,"a":2} comes out with "a" first.
    Json out = Json::object();
    for (const std::string& k : jsonstrict::SortedKeys(v)) out[k] = asDoubles(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(asDoubles(e));
    return out;
  }
  if (v.is_number()) {
    double d = v.get<double>();
    // Below 9.0e15, which is under 2^53, an integral double converts to a 64-bit integer exactly.
    // So 3.0 becomes 3, while 2.50 stays the double 2.5 and larger values stay doubles too. The
    // finite test comes first because casting an infinity or NaN would be undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    return d;
  }
  return v;
}

bool isBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// An empty directory leaves the name relative to the current one, and a trailing slash isn't
// doubled: "a/" and "b" give "a/b".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// Asks for the native vector first, then for a JSON list. Elements of that list that aren't
// strings are skipped, the rest keep their order, and duplicates stay.
std::vector<std::string> valueList(const FlowState& state, std::string_view key) {
  if (const auto* l = state.Find<std::vector<std::string>>(key)) return *l;
  if (const Json* j = state.Find<Json>(key); j != nullptr && j->is_array()) {
    std::vector<std::string> out;
    for (const Json& e : *j) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }
  return {};
}

std::string decodeUTF8OrGBK(std::string bytes) {
  // UTF-8 must be tested first: many UTF-8 byte sequences also decode as GBK, but into the wrong
  // characters. Plain ASCII leaves here as well.
  if (strutil::ValidUTF8(bytes)) return bytes;
  if (auto gbk = textencoding::DecodeNegotiatedGB18030ToUTF8(bytes)) return std::move(*gbk);
  return bytes;
}

std::expected<void, errors::Error> writeMaterialJSON(const std::string& path, const Json& value,
                                                     bool finalLineBreak) {
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  enc.escape_html = true;
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  return pathutils::WriteFileAtomic(path, jsonstrict::Encode(value, enc) + (finalLineBreak ? "\n" : ""), opts);
}

// Walks the XML once with a small state machine. Elements are matched by local name, so Word's w:p
// and PowerPoint's a:p take the same path. Outside a table a closing paragraph makes a line;
// inside one, text gathers until the cell closes and a line is made when the row closes. The
// handlers hold references to the locals below, so they must not outlive this call.
std::string parseOfficeOpenXMLText(std::string_view xml) {
  std::string current;
  std::vector<std::string> lines;
  std::vector<std::string> cells;
  bool inTable = false;
  docs::XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<docs::XMLAttr>&) {
    if (local == "p") {
      if (!inTable) current.clear();
    } else if (local == "tbl") {
      inTable = true;
      // A closing paragraph leaves its text in the buffer. Without this clear, a paragraph "Intro"
      // before a table whose first cell is "A" would make that cell "IntroA".
      current.clear();
    } else if (local == "tr") {
      cells.clear();
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    current.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "p") {
      // The line is added when the paragraph closes, so a paragraph cut off by a fault in the XML
      // is left out, as is one of mere white space.
      if (!inTable && !isBlank(current)) lines.emplace_back(strutil::TrimSpace(current));
    } else if (local == "tc") {
      // Empty cells are kept to hold the columns in place: A, nothing and C give "A |  | C".
      if (inTable) {
        cells.emplace_back(strutil::TrimSpace(current));
        current.clear();
      }
    } else if (local == "tr") {
      if (!cells.empty()) lines.push_back(strutil::Join(cells, " | "));
    } else if (local == "tbl") {
      inTable = false;
    }
    return true;
  };
  (void)docs::walkXML(xml, h);
  return strutil::Join(lines, "\n");
}

std::expected<std::string, errors::Error> extractTextFromTXT(const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeUTF8OrGBK(std::move(*bytes));
}

// Fails just when the file can't be read. Text that doesn't parse as JSON is still a result: it is
// returned as it stands, with no pictures. Parsed JSON is written anew with sorted keys,
// normalized numbers and two-space indentation.
std::expected<std::pair<std::string, std::vector<std::string>>, errors::Error> extractTextFromJSON(
    const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text = *bytes;
  // When the conversion fails, the raw bytes go on to the parser.
  if (auto converted = normalizeExternalBytes(*bytes, path)) text = std::move(*converted);
  jsonstrict::DecodeOptions opts;
  opts.numbers = jsonstrict::NumberMode::Native;
  auto parsed = jsonstrict::Decode(text, opts);
  if (!parsed) return std::make_pair(std::move(text), std::vector<std::string>{});
  std::vector<std::string> pictures;
  if (parsed->is_object()) {
    auto list = parsed->find("image_list");
    if (list != parsed->end() && list->is_array()) {
      for (const Json& e : *list) {
        if (!e.is_string()) continue;
        const std::string& s = e.get_ref<const std::string&>();
        // Local names and non-text elements don't count as pictures, but they remain in the
        // encoded text. The prefix test is case-sensitive.
        if (s.starts_with("http://") || s.starts_with("https://")) pictures.push_back(s);
      }
    }
  }
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  return std::make_pair(jsonstrict::Encode(asDoubles(*parsed), enc), std::move(pictures));
}

std::expected<std::string, errors::Error> extractTextFromXLSX(const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto sheets = xlsx::ReadWorkbook(*bytes);
  if (!sheets) return std::unexpected(sheets.error());
  std::vector<std::string> lines;
  for (const xlsx::ReadSheet& sheet : *sheets) {
    // The heading is written before the rows are looked at, so an empty sheet still shows up by
    // name.
    lines.push_back(fmt::format("[Sheet: {}]", sheet.name));
    for (const auto& row : sheet.rows) {
      std::vector<std::string> cells;
      for (const std::string& c : row) {
        std::string_view t = strutil::TrimSpace(c);
        // Unlike the Word table rows, blank cells are dropped here: " name ", an empty cell and
        // "price" give "name | price", so a value's place in the line doesn't tell its column.
        if (!t.empty()) cells.emplace_back(t);
      }
      if (!cells.empty()) lines.push_back(strutil::Join(cells, " | "));
    }
  }
  return strutil::Join(lines, "\n");
}

std::expected<std::string, errors::Error> extractTextFromDOCX(const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto zip = docs::ZipArchive::Open(*bytes);
  if (!zip) return std::unexpected(errors::New(fmt::format("open zip archive {}: not a readable ZIP archive", path)));
  const auto& names = zip->Names();
  // Looking through the names first lets a missing part and an unreadable one be reported with
  // different messages.
  if (std::find(names.begin(), names.end(), "word/document.xml") == names.end()) {
    return std::unexpected(errors::New(fmt::format("word/document.xml not found in {}", path)));
  }
  auto part = docs::readZipEntry(*zip, "word/document.xml");
  if (!part) return std::unexpected(errors::New(fmt::format("open word/document.xml in {}: unreadable entry", path)));
  return parseOfficeOpenXMLText(*part);
}

std::expected<std::string, errors::Error> extractTextFromPPTX(const std::string& path) {
  auto bytes = readWhole(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto zip = docs::ZipArchive::Open(*bytes);
  if (!zip) return std::unexpected(errors::New(fmt::format("open zip archive {}: not a readable ZIP archive", path)));
  // The whole name has to match, which keeps out relationship parts such as
  // ppt/slides/_rels/slide2.xml.rels.
  static const re2::RE2 slideName(R"(^ppt/slides/slide(\d+)\.xml$)");
  struct SlideEntry {
    long long num;
    std::string f;
  };
  std::vector<SlideEntry> slides;
  for (const std::string& name : zip->Names()) {
    std::string digits;
    if (!re2::RE2::FullMatch(name, slideName, &digits)) continue;
    // A number too long for an integer sorts last rather than failing.
    long long n = digits.size() > 17 ? std::numeric_limits<long long>::max() : std::stoll(digits);
    slides.push_back({n, name});
  }
  if (slides.empty()) return std::unexpected(errors::New(fmt::format("no slides found in {}", path)));
  // Slides may be stored in any order in the archive, and comparing names would put slide10 before
  // slide2, so the number decides. Equal numbers, as in slide1 and slide01, keep their archive
  // order.
  std::stable_sort(slides.begin(), slides.end(), [](const SlideEntry& a, const SlideEntry& b) { return a.num < b.num; });
  std::vector<std::string> lines;
  for (const SlideEntry& s : slides) {
    auto part = docs::readZipEntry(*zip, s.f);
    // A slide that can't be read is passed over without a heading, while one without text still
    // gets its "[Slide n]" line.
    if (!part) continue;
    lines.push_back(fmt::format("[Slide {}]", s.num));
    std::string text = parseOfficeOpenXMLText(*part);
    if (std::string_view t = strutil::TrimSpace(text); !t.empty()) lines.emplace_back(t);
  }
  return strutil::Join(lines, "\n");
}

std::expected<void, errors::Error> stepExtractTexts(const ctx::Context&, FlowState& state) {
  const std::string workDir = state.GetString("work_dir");
  const std::string resultDir = state.GetString("result_dir");
  std::vector<ExtractedText> texts;
  std::vector<std::string> pictures;
  for (const std::string& name : valueList(state, "doc_files")) {
    const std::string path = joinPath(workDir, name);
    const std::string ext = lowerExtension(name);
    // Starts as a success with empty text; the chosen branch replaces it with a text or an error,
    // and both are judged after the chain.
    std::expected<std::string, errors::Error> text = std::string();
    if (ext == ".txt" || ext == ".md" || ext == ".markdown") {
      text = extractTextFromTXT(path);
    } else if (ext == ".json") {
      auto j = extractTextFromJSON(path);
      if (j) {
        pictures.insert(pictures.end(), j->second.begin(), j->second.end());
        text = std::move(j->first);
      } else {
        text = std::unexpected(j.error());
      }
    } else if (ext == ".docx") {
      text = extractTextFromDOCX(path);
    } else if (ext == ".pptx") {
      text = extractTextFromPPTX(path);
    } else if (ext == ".xlsx") {
      text = extractTextFromXLSX(path);
    } else if (ext == ".ppt") {
      // This note is an ordinary text from here on, so the file appears in extracted_texts.json
      // and no warning is printed.
      text = "[Unsupported: .ppt text extraction not yet available in sellbox]";
    } else if (ext == ".xls") {
      text = "[Unsupported: .xls text extraction not yet available in sellbox]";
    } else {
      // Other extensions, .pdf among them, are skipped silently, with neither an entry nor a
      // warning.
      continue;
    }
    if (!text) {
      std::cerr << fmt::format("WARN: extract text from {}: {}\n", name, text.error().Text());
      continue;
    }
    // Blankness is judged on the trimmed text, but the text is stored untrimmed.
    if (!isBlank(*text)) texts.push_back({name, std::move(*text)});
  }
  Json list = Json::array();
  for (const ExtractedText& t : texts) list.push_back(Json{{"filename", t.filename}, {"content", t.content}});
  // Written even when no text was found; the file then holds an empty list.
  if (auto w = writeMaterialJSON(joinPath(resultDir, "extracted_texts.json"), list); !w) {
    return std::unexpected(errors::Wrapf("write extracted_texts.json", w.error()));
  }
  if (!pictures.empty()) {
    std::vector<std::string> images = valueList(state, "image_list");
    // Addresses already in the list keep their place, and new ones are appended once, in document
    // order. With [local.jpg, y] in the list and x, y, x found, the result is [local.jpg, y, x].
    // If no document named a picture, neither the file nor the value is touched.
    std::set<std::string, std::less<>> seen(images.begin(), images.end());
    for (const std::string& p : pictures) {
      if (seen.insert(p).second) images.push_back(p);
    }
    if (auto w = writeMaterialJSON(joinPath(resultDir, "image_list.json"), Json(images)); !w) {
      return std::unexpected(errors::Wrapf("write image_list.json", w.error()));
    }
    // Values is optional, and emplace() on a filled one would discard what it holds, so it is
    // called only when there is none.
    if (!state.Values) state.Values.emplace();
    (*state.Values)["image_list"] = images;
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)["extracted_texts"] = std::move(texts);
  return {};
}

}  // namespace sellbox::execpipeline
