#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <future>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/pdf_form.hpp"
#include "docs/plan_fields.hpp"
#include "docs/text_tables.hpp"
#include "docs/workbook.hpp"
#include "jsonstrict/scanner.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

using json = nlohmann::ordered_json;  // document order: the last spelling of a key wins

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

std::string decodeFault(const json& v, std::string_view field, std::string_view want) {
  return "cannot decode " + std::string(jsonTypeName(v)) + " into field " + std::string(field) + " of type " +
         std::string(want);
}

// Lenient decoding: a null leaves the field as it was, as do unknown keys.
// The string is moved out of the tree, which is read once.
std::expected<void, std::string> decodeString(json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(decodeFault(v, field, "string"));
  out = std::move(v.get_ref<std::string&>());
  return {};
}

std::expected<void, std::string> decodeStrings(json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(decodeFault(v, field, "[]string"));
  out.clear();
  out.reserve(v.size());
  for (json& item : v) {
    std::string s;
    if (auto ok = decodeString(item, field, s); !ok) return ok;
    out.push_back(std::move(s));
  }
  return {};
}

// `value` as text, with the JSON type it was given as.
std::expected<void, std::string> decodeValue(json& v, ApplyOperation& op) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    op.ValueKind = ApplyOperation::ValueType::Text;
    return decodeString(v, "value", op.Value);
  }
  if (v.is_boolean()) {
    op.ValueKind = ApplyOperation::ValueType::Boolean;
    op.Value = v.get<bool>() ? "TRUE" : "FALSE";
    return {};
  }
  if (!v.is_number()) return std::unexpected(decodeFault(v, "value", "string, number or bool"));
  op.ValueKind = ApplyOperation::ValueType::Number;
  if (v.is_number_unsigned()) {
    op.Value = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    op.Value = std::to_string(v.get<std::int64_t>());
  } else {
    // The form every workbook writer stores a number in.
    op.Value = cellNumberText(v.get<double>());
  }
  return {};
}

void noteGiven(ApplyOperation& op, const std::string& key) {
  if (std::find(op.Given.begin(), op.Given.end(), key) == op.Given.end()) op.Given.push_back(key);
}

// The member of `op` a string field `key` fills (`value` as text); nullptr
// for any other key.
std::string* stringField(ApplyOperation& op, std::string_view key) {
  if (key == "op") return &op.Op;
  if (key == "cell") return &op.Cell;
  if (key == "value") {
    op.ValueKind = ApplyOperation::ValueType::Text;
    return &op.Value;
  }
  if (key == "target") return &op.Target;
  if (key == "sheet") return &op.Sheet;
  if (key == "name") return &op.Name;
  if (key == "old") return &op.Old;
  if (key == "text") return &op.Text;
  if (key == "column") return &op.Column;
  if (key == "formula") return &op.Formula;
  if (key == "field") return &op.Field;
  return nullptr;
}

// One key of an operation and its value decoded into `op`: `key` is the
// key lower-cased, `rawKey` as written.
std::expected<void, std::string> decodeField(ApplyOperation& op, const std::string& key, const std::string& rawKey,
                                             json& value) {
  // A plan field given as null is taken as absent; a key plans do not
  // define is noted whatever it holds, to be refused by name.
  const bool known = planFieldKind(key) != nullptr;
  if (!value.is_null() || !known) noteGiven(op, known ? key : rawKey);
  if (!known) return {};
  if (key == "op") return decodeString(value, "op", op.Op);
  if (key == "cell") return decodeString(value, "cell", op.Cell);
  if (key == "value") return decodeValue(value, op);
  if (key == "target") return decodeString(value, "target", op.Target);
  if (key == "sheet") return decodeString(value, "sheet", op.Sheet);
  if (key == "name") return decodeString(value, "name", op.Name);
  if (key == "old") return decodeString(value, "old", op.Old);
  if (key == "text") return decodeString(value, "text", op.Text);
  if (key == "column") return decodeString(value, "column", op.Column);
  if (key == "formula") return decodeString(value, "formula", op.Formula);
  if (key == "field") return decodeString(value, "field", op.Field);
  if (key == "values") return decodeStrings(value, "values", op.Values);
  if (key == "row") {
    if (value.is_number_integer()) {
      op.Row = value.get<std::int64_t>();
    } else if (!value.is_null()) {
      return std::unexpected(decodeFault(value, "row", "int"));
    }
    return {};
  }
  if (key == "replace_all") {
    if (value.is_boolean()) {
      op.ReplaceAll = value.get<bool>();
    } else if (!value.is_null()) {
      return std::unexpected(decodeFault(value, "replace_all", "bool"));
    }
    return {};
  }
  // rows
  if (value.is_array()) {
    op.Rows.clear();
    op.Rows.reserve(value.size());
    for (json& row : value) {
      std::vector<std::string> cells;
      if (auto r = decodeStrings(row, "rows", cells); !r) return std::unexpected(r.error());
      op.Rows.push_back(std::move(cells));
    }
  } else if (!value.is_null()) {
    return std::unexpected(decodeFault(value, "rows", "[][]string"));
  }
  return {};
}

std::expected<ApplyOperation, std::string> decodeOperation(json& v) {
  ApplyOperation op;
  if (v.is_null()) return op;
  if (!v.is_object()) return std::unexpected(decodeFault(v, "operations", "ApplyOperation"));
  op.Given.reserve(v.size());
  for (auto& [rawKey, value] : v.items()) {
    if (auto ok = decodeField(op, strutil::Lower(rawKey), rawKey, value); !ok) return std::unexpected(ok.error());
  }
  return op;
}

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

// The keys the plan's own object takes.
constexpr std::array<std::string_view, 3> kPlanTopKeys = {"version", "source_sha256", "operations"};

// The key among `keys` that `key` was likely meant as (within two edits);
// empty when none is near.
std::string_view nearestKey(std::string_view key, std::span<const std::string_view> keys) {
  std::string_view best;
  int bestDistance = 3;
  for (std::string_view k : keys) {
    const int d = strutil::EditDistance(key, k, strutil::EditCase::FoldASCII);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

// What the plan's decoded form holds is counted as a document's is (each
// text with what holding it costs, each array and object a record) against
// the same budget, and it nests no deeper than a document's JSON: so a
// short plan cannot grow to gigabytes or nest without end.
constexpr std::size_t kPlanTextCost = sizeof(std::string);  // a key or string beside its bytes
constexpr std::size_t kPlanScalarCost = 16;                 // a number, a truth value, a null

// The plan's JSON decoded in one pass: the tree the decoder reads, with
// what the tree would not show noted on the way. A key given twice in one
// object (letter case does not tell keys apart) keeps its last value,
// which may drop an edit the first carried: each is named in `Repeated`.
// The values of keys no plan reads are passed over, not kept. Past the
// depth or size bound the pass stops, and `Fault` says why.
//
// `Direct`, the way of an ordinary plan: each operation is decoded as it is
// read, into `Operations`, with no tree of it. It holds only while every key
// is given once and every value decodes, when reading in order is decoding
// the tree; anything else stops it (`Irregular`), and the plan is read
// again the other way, whose messages and warnings are the plan's.
class PlanReader {
 public:
  using string_t = json::string_t;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using binary_t = json::binary_t;

  PlanReader(std::vector<std::string>& repeated, bool direct) : repeated_(repeated), direct_(direct) {}

  json Root;
  std::string Fault;
  bool Irregular = false;
  std::vector<ApplyOperation> Operations;

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) { return scalar(v); }
  bool binary(binary_t&) { return scalar(nullptr); }
  bool string(string_t& v) {
    if (!skipping() && !charge(kPlanTextCost + v.size())) return false;
    // An operation's text field, read directly: the string goes to its member.
    if (!skipNext_ && !frames_.empty() && frames_.back().Kind == FrameKind::DirectOperation) {
      if (std::string* field = stringField(Operations.back(), key_)) {
        noteGiven(Operations.back(), key_);
        *field = std::move(v);
        return true;
      }
    }
    return place(std::move(v));
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    const bool upper = std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    std::string lowered = upper ? strutil::Lower(k) : std::string();
    const std::string& lower = upper ? lowered : k;
    if (frames_.size() == 1) topKey_ = lower;
    lastKey_ = k;
    if (!charge(kPlanTextCost + k.size())) return false;
    if (f.Kind == FrameKind::DirectOperation) {
      // The keys plans define are told apart by their place; any other
      // goes to the key set.
      const int field = planFieldIndex(lower);
      const std::uint32_t bit = field < 0 ? 0 : std::uint32_t{1} << field;
      if (field < 0 ? !f.Keys.Insert(lower) : (f.Fields & bit) != 0) return irregular();
      f.Fields |= bit;
      key_ = lower;
      skipNext_ = field < 0;
      // A key plans do not define is noted, as written, whatever it holds.
      if (skipNext_) noteGiven(Operations.back(), k);
      return true;
    }
    if (!f.Keys.Insert(lower)) {
      if (direct_) return irregular();
      const std::string where =
          f.Operation == 0 ? "docs apply plan" : "docs apply plan operation " + std::to_string(f.Operation);
      repeated_.push_back(where + ": key " + strutil::Quote(k) + " is given twice; only its last value is used");
    }
    if (f.Node == nullptr) return true;
    // What nothing reads is not kept: a key of the plan's own object other
    // than its three, a key of an operation that plans do not define.
    const bool ignored = frames_.size() == 1 ? std::find(kPlanTopKeys.begin(), kPlanTopKeys.end(), lower) == kPlanTopKeys.end()
                                             : f.IsOperation && planFieldKind(lower) == nullptr;
    slot_ = &(*f.Node)[k];
    skipNext_ = ignored;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string& token, const Exception& e) {
    syntax_ = e.what();
    // A number past a double's range is named by where it stands.
    if constexpr (std::is_same_v<Exception, json::out_of_range>) {
      const int operation = frames_.empty() ? 0 : frames_.back().Operation;
      Fault = (operation == 0 ? std::string("the plan") : "operation " + std::to_string(operation)) +
              (lastKey_.empty() ? std::string() : " field " + strutil::Quote(lastKey_)) + " holds the number " +
              token + ", beyond the range a number can hold (about ±1.8e308)";
    }
    return false;
  }
  // The parser's own message when the text is not one JSON value.
  [[nodiscard]] const std::string& Syntax() const { return syntax_; }

 private:
  // The keys of one object, lower-cased: a short list searched in turn,
  // a set once it grows.
  class KeySet {
   public:
    bool Insert(const std::string& key) {
      if (many_) return many_->insert(key).second;
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      if (few_.empty()) few_.reserve(8);
      few_.push_back(key);
      if (few_.size() > 16) many_ = std::make_unique<std::set<std::string>>(few_.begin(), few_.end());
      return true;
    }

   private:
    std::vector<std::string> few_;
    std::unique_ptr<std::set<std::string>> many_;
  };
  enum class FrameKind {
    Tree,             // built as a tree (Node), or passed over (no Node)
    DirectList,       // the operations list, decoded directly
    DirectOperation,  // one operation, decoded directly
    DirectField,      // an operation's field whose value is a list: built, then decoded
  };
  struct Frame {
    json* Node = nullptr;  // nullptr inside a value passed over
    FrameKind Kind = FrameKind::Tree;
    bool IsOperation = false;
    int Operation = 0;  // the operation it lies in (from 1), 0 outside any
    std::uint32_t Fields = 0;  // a directly decoded operation's defined keys, by place
    KeySet Keys;
  };

  bool irregular() {
    Irregular = true;
    return false;
  }

  bool skipping() const {
    if (skipNext_) return true;
    if (frames_.empty()) return false;
    const Frame& f = frames_.back();
    return f.Node == nullptr && f.Kind == FrameKind::Tree;
  }

  bool charge(std::size_t bytes) {
    held_ += bytes;
    if (held_ <= kDocumentBudgetBytes) return true;
    Fault = "the plan expands past the budget of " + std::to_string(kDocumentBudgetBytes >> 20) +
            " MiB (its operations, keys and texts, each with what holding it costs); split it into smaller plans";
    return false;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // slot of the key just read; nullptr when it is passed over.
  json* target() {
    if (frames_.empty()) return &Root;
    if (skipping()) return nullptr;
    json* parent = frames_.back().Node;
    if (parent->is_array()) {
      parent->push_back(nullptr);
      return &parent->back();
    }
    return slot_;
  }

  // A value read inside the directly decoded operations: an operation's
  // scalar field, or a list item that is no object.
  bool direct(json v) {
    Frame& f = frames_.back();
    if (f.Kind == FrameKind::DirectList) {
      if (!v.is_null()) return irregular();
      Operations.emplace_back();  // a null operation is one with no field
      return true;
    }
    if (!decodeField(Operations.back(), key_, key_, v)) return irregular();
    return true;
  }

  bool directFrame() const {
    if (frames_.empty()) return false;
    const FrameKind k = frames_.back().Kind;
    return k == FrameKind::DirectList || k == FrameKind::DirectOperation;
  }

  template <class V>
  bool place(V&& v) {
    if (directFrame()) {
      if (skipNext_) {
        skipNext_ = false;
        return true;
      }
      return direct(json(std::forward<V>(v)));
    }
    json* at = target();
    if (!frames_.empty() && frames_.back().Node != nullptr) skipNext_ = false;
    if (at != nullptr) *at = json(std::forward<V>(v));
    return true;
  }

  template <class V>
  bool scalar(V&& v) {
    if (!skipping() && !charge(kPlanScalarCost)) return false;
    return place(std::forward<V>(v));
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxDocumentDepth) {
      Fault = "JSON arrays and objects nest past " + std::to_string(kMaxDocumentDepth) + " levels";
      return false;
    }
    Frame f;
    f.IsOperation = object && frames_.size() == 2 && topKey_ == "operations";
    if (f.IsOperation) {
      f.Operation = ++operation_;
    } else if (!frames_.empty()) {
      f.Operation = frames_.back().Operation;
    }
    if (!skipping() && !charge(kDocumentRecordCost)) return false;
    if (directFrame()) {
      const FrameKind parent = frames_.back().Kind;
      if (skipNext_) {
        skipNext_ = false;  // an unknown key's value, passed over
      } else if (parent == FrameKind::DirectList) {
        if (!object) return irregular();
        f.Kind = FrameKind::DirectOperation;
        Operations.emplace_back().Given.reserve(4);
      } else {
        field_ = object ? json::object() : json::array();
        f.Kind = FrameKind::DirectField;
        f.Node = &field_;
      }
      frames_.push_back(std::move(f));
      return true;
    }
    const bool list = direct_ && !object && frames_.size() == 1 && topKey_ == "operations" && !skipping();
    json* at = target();
    if (!frames_.empty() && frames_.back().Node != nullptr) skipNext_ = false;
    if (at != nullptr) {
      *at = object ? json::object() : json::array();
      // An operation names a few fields: room for them saves regrowing.
      if (f.IsOperation) at->get_ref<json::object_t&>().reserve(6);
      if (list) {
        // The list stays empty in the tree: its operations go to Operations.
        f.Kind = FrameKind::DirectList;
        Operations.clear();
      } else {
        f.Node = at;
      }
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    const bool field = frames_.back().Kind == FrameKind::DirectField;
    frames_.pop_back();
    if (field) return direct(std::move(field_));
    return true;
  }

  std::vector<std::string>& repeated_;
  const bool direct_;
  std::vector<Frame> frames_;
  json* slot_ = nullptr;
  bool skipNext_ = false;
  std::string topKey_;
  std::string lastKey_;  // the last key read, as written
  std::string key_;  // the directly decoded operation's key just read, lower-cased
  json field_;                // the list value being built for it
  int operation_ = 0;
  std::size_t held_ = 0;
  std::string syntax_;
};

constexpr std::string_view kPlanDecodeFault = "decode docs apply plan: ";

// The text of a string token, or nothing for one the direct way leaves to
// the JSON library (a byte that is not UTF-8, an unpaired surrogate).
std::optional<std::string> tokenText(std::string_view bytes, const jsonstrict::Token& t) {
  if ((t.flags & jsonstrict::kTokenIrregular) != 0) return std::nullopt;
  const std::string_view raw = bytes.substr(t.begin, t.end - t.begin);
  if ((t.flags & jsonstrict::kTokenEscaped) != 0) return jsonstrict::UnescapeString(raw);
  return std::string(raw.substr(1, raw.size() - 2));
}

// A number token handed to `reader` as the JSON library reads it: an
// integer that fits as a signed or unsigned integer, anything else as a
// double; false for a number past a double's range, which the library
// refuses.
bool scanNumber(std::string_view text, std::uint8_t flags, PlanReader& reader) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if ((flags & (jsonstrict::kTokenFraction | jsonstrict::kTokenExponent)) == 0) {
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return reader.number_integer(v);
      }
    } else {
      std::uint64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return reader.number_unsigned(v);
      }
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
  return reader.number_float(d, std::string());
}

// The plan read with the program's JSON tokenizer, its values handed to
// `reader` as the JSON library hands them; false where the tokenizer finds
// a fault, where the text holds what the library may read otherwise, or
// where the reader stops. The library then reads the plan, in its own words.
bool scanPlan(std::string_view bytes, PlanReader& reader) {
  // The tokenizer marks a string holding a byte that is not UTF-8; bytes
  // outside strings are faults.
  jsonstrict::ScanOptions options;
  options.delimited_scalars = true;
  jsonstrict::Scanner scanner(bytes, options);
  jsonstrict::Token t;
  bool started = false;
  for (;;) {
    const bool top = scanner.Depth() == 0;
    if (!scanner.Next(t)) return false;
    if (t.kind == jsonstrict::TokenKind::End) return started;
    if (top) {
      if (started) return false;  // a second value
      started = true;
    }
    bool ok = true;
    switch (t.kind) {
      case jsonstrict::TokenKind::BeginObject: ok = reader.start_object(static_cast<std::size_t>(-1)); break;
      case jsonstrict::TokenKind::EndObject: ok = reader.end_object(); break;
      case jsonstrict::TokenKind::BeginArray: ok = reader.start_array(static_cast<std::size_t>(-1)); break;
      case jsonstrict::TokenKind::EndArray: ok = reader.end_array(); break;
      case jsonstrict::TokenKind::Key:
      case jsonstrict::TokenKind::String: {
        std::optional<std::string> text = tokenText(bytes, t);
        ok = text && (t.kind == jsonstrict::TokenKind::Key ? reader.key(*text) : reader.string(*text));
        break;
      }
      case jsonstrict::TokenKind::Number:
        ok = scanNumber(bytes.substr(t.begin, t.end - t.begin), t.flags, reader);
        break;
      case jsonstrict::TokenKind::True: ok = reader.boolean(true); break;
      case jsonstrict::TokenKind::False: ok = reader.boolean(false); break;
      case jsonstrict::TokenKind::Null: ok = reader.null(); break;
      case jsonstrict::TokenKind::End: break;
    }
    if (!ok) return false;
  }
}

// The plan `reader` read, decoded.
std::expected<ApplyPlan, std::string> assemblePlan(PlanReader& reader, std::vector<std::string>& repeated) {
  const std::string prefix(kPlanDecodeFault);
  json doc = std::move(reader.Root);
  ApplyPlan plan;
  if (doc.is_null()) return plan;
  if (!doc.is_object()) return std::unexpected(prefix + decodeFault(doc, "plan", "ApplyPlan"));
  plan.Warnings = std::move(repeated);
  for (auto& [rawKey, value] : doc.items()) {
    const std::string key = strutil::Lower(rawKey);
    if (std::find(kPlanTopKeys.begin(), kPlanTopKeys.end(), key) == kPlanTopKeys.end()) {
      std::string w = "docs apply plan: unknown key " + strutil::Quote(rawKey) + " is ignored";
      if (const std::string_view near = nearestKey(key, kPlanTopKeys); !near.empty()) {
        w += "; did you mean " + strutil::Quote(near) + "?";
      }
      plan.Warnings.push_back(std::move(w));
      continue;
    }
    if (key == "version") {
      if (auto ok = decodeString(value, "version", plan.Version); !ok) return std::unexpected(prefix + ok.error());
    } else if (key == "source_sha256") {
      if (auto ok = decodeString(value, "source_sha256", plan.SourceSHA256); !ok) {
        return std::unexpected(prefix + ok.error());
      }
    } else if (key == "operations") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::unexpected(prefix + decodeFault(value, "operations", "[]ApplyOperation"));
      plan.Operations.clear();
      if (value.empty() && !reader.Operations.empty()) {
        plan.Operations = std::move(reader.Operations);
        continue;
      }
      plan.Operations.reserve(value.size());
      for (json& item : value) {
        auto op = decodeOperation(item);
        // Named by its place, as the field check names an operation.
        if (!op) {
          return std::unexpected(prefix + "operation " + std::to_string(plan.Operations.size() + 1) + ": " +
                                 op.error());
        }
        plan.Operations.push_back(std::move(*op));
      }
    }
  }
  return plan;
}

}  // namespace

std::expected<ApplyPlan, std::string> ParseApplyPlan(std::string_view bytes) {
  // Read directly first; a plan that way cannot take is read again as a
  // tree by the JSON library, and any refusal comes from that reading.
  {
    std::vector<std::string> repeated;
    PlanReader reader(repeated, /*direct=*/true);
    if (scanPlan(bytes, reader) && !reader.Irregular) {
      if (auto plan = assemblePlan(reader, repeated)) return plan;
    }
  }
  std::vector<std::string> repeated;
  PlanReader reader(repeated, /*direct=*/false);
  if (!json::sax_parse(bytes.begin(), bytes.end(), &reader)) {
    return std::unexpected(std::string(kPlanDecodeFault) + (reader.Fault.empty() ? reader.Syntax() : reader.Fault));
  }
  return assemblePlan(reader, repeated);
}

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
    for (const std::string& w : plan.Warnings) {
      if (w.find("did you mean \"operations\"") != std::string::npos) message += " (" + w + ")";
    }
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
