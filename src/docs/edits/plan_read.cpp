// An edit plan read from its JSON by the program's tokenizer. Each member of
// an operation is kept as it is read, under its spelling, and the operation
// is decoded by its field table when it closes, so no tree of the plan or of
// an operation is ever built.

// What a tree would not show (a key given twice, a key nothing reads) is
// noted on the way. A reading is bounded in depth and in what the decoded
// plan holds, as a document's own JSON is. The same reader collects a plan's
// operations, reads a plan through for its facts without holding them, or
// reads its list of operations again one at a time for the edit.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/edits/plan_fields.hpp"
#include "docs/edits/plan_operations.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/scanner.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace f = jsonstrict::fields;

namespace {

// Keys match in any letter case: the reader hands each to the table as the
// plan's own lower-case name, in the document's order, so the last spelling
// wins. A null field is absent, as is a null operation's every field.
struct PlanDialect {
  using Error = std::string;
  static constexpr f::Rules kRules{.keys = f::Keys::Exact, .order = f::Order::Document};

  static Error Fault(const f::Value& found, std::string_view field, std::string_view want) {
    return "cannot decode " + std::string(f::TypeWord(found)) + " into field " + std::string(field) + " of type " +
           std::string(want);
  }
  static Error WrongType(const f::Mismatch& m) {
    std::string_view want = "string";
    switch (m.expected) {
      case f::Expect::Integer:
      case f::Expect::IntegerRange: want = "int"; break;
      case f::Expect::Bool: want = "bool"; break;
      // A row of `rows` is a list of texts, `rows` itself a list of them.
      case f::Expect::List: want = m.field == "rows" && m.place == f::Place::Member ? "[][]string" : "[]string"; break;
      default: break;
    }
    return Fault(m.found, m.field, want);
  }
  static Error Missing(std::string_view key) { return std::string(key) + " is required"; }
  static Error Unknown(std::string_view, std::string_view key) { return "unknown key " + strutil::Quote(key); }
};

// A text field taken from the member the reader kept, which is its own and
// never const: the two texts change places, so each keeps its room for the
// next operation.
struct TakenText : f::ValueCodec<std::string> {
  template <class D>
  static f::Result<D> Read(const f::Value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return std::unexpected(D::WrongType(f::Mismatch{key, f::Expect::Text, v, {}}));
    out.swap(const_cast<f::Value&>(v).get_ref<std::string&>());
    return {};
  }
};

// `value`: a text, a number or a truth value, held as text with the JSON
// type it was given as (a number in the form every workbook writer stores).
struct ScalarValueField {
  static constexpr std::string_view kKey = "value";

  [[nodiscard]] bool Knows(std::string_view input, f::Keys keys) const { return f::KeyMatches(input, kKey, keys); }
  [[nodiscard]] bool ReadsBytes(std::string_view, f::Keys) const { return false; }
  void Write(f::Value& object, const ApplyOperation& op) const {
    if (op.Value.empty() && op.ValueKind == ApplyOperation::ValueType::Text) return;
    if (op.ValueKind == ApplyOperation::ValueType::Boolean) {
      object[std::string(kKey)] = op.Value == "TRUE";
    } else if (op.ValueKind == ApplyOperation::ValueType::Number) {
      object[std::string(kKey)] = std::strtod(op.Value.c_str(), nullptr);
    } else {
      object[std::string(kKey)] = op.Value;
    }
  }
  template <class D>
  f::Result<D> Read(const f::Value& v, ApplyOperation& op) const {
    if (v.is_string()) {
      op.ValueKind = ApplyOperation::ValueType::Text;
      return TakenText::Read<D>(v, kKey, op.Value);
    } else if (v.is_boolean()) {
      op.ValueKind = ApplyOperation::ValueType::Boolean;
      op.Value = v.get<bool>() ? "TRUE" : "FALSE";
    } else if (v.is_number()) {
      op.ValueKind = ApplyOperation::ValueType::Number;
      if (v.is_number_unsigned()) {
        op.Value = std::to_string(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        op.Value = std::to_string(v.get<std::int64_t>());
      } else {
        op.Value = cellNumberText(v.get<double>());
      }
    } else {
      return std::unexpected(D::Fault(v, kKey, "string, number or bool"));
    }
    return {};
  }
  template <class D>
  f::Result<D> ReadFrom(const f::Value& object, ApplyOperation& op) const {
    const f::Value* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (Knows(it.key(), D::kRules.keys) && !it->is_null()) found = &*it;
    }
    return found == nullptr ? f::Result<D>{} : Read<D>(*found, op);
  }
  template <class D>
  std::optional<f::Result<D>> ReadKey(std::string_view input, const f::Value& v, ApplyOperation& op) const {
    if (!Knows(input, D::kRules.keys)) return std::nullopt;
    return Read<D>(v, op);
  }
  template <class D>
  f::Result<D> CheckPresent(const f::Value&) const {
    return {};
  }
  template <class D>
  f::Result<D> ReadShallow(const f::Value& object, ApplyOperation& op) const {
    return ReadFrom<D>(object, op);
  }
  template <class D>
  f::Result<D> ReadDeep(const f::Value&, ApplyOperation&) const {
    return {};
  }
  [[nodiscard]] bool Same(const ApplyOperation& a, const ApplyOperation& b) const {
    return a.Value == b.Value && a.ValueKind == b.ValueKind;
  }
};

// A row of `rows`: a null row is an empty one.
struct RowCodec : f::ValueCodec<std::vector<std::string>> {
  template <class D>
  static f::Result<D> Read(const f::Value& v, std::string_view key, std::vector<std::string>& out) {
    if (v.is_null()) return {};
    return f::ValueCodec<std::vector<std::string>>::Read<D>(v, key, out);
  }
};

}  // namespace

// The fields of one operation, as plans spell them; `Given` is noted apart,
// from the keys the operation was written with. The keys match those of
// planFieldName.
const auto& FieldsOf(std::type_identity<ApplyOperation>) {
  using O = ApplyOperation;
  // The fields ordinary plans use most come first: a key is matched
  // against them in turn.
  static const auto table = f::Record<O>(
      "ApplyOperation", f::Bytes::Free, f::MemberWith<TakenText>("op", &O::Op),
      f::MemberWith<TakenText>("cell", &O::Cell), ScalarValueField{}, f::MemberWith<TakenText>("target", &O::Target),
      f::MemberWith<TakenText>("sheet", &O::Sheet), f::MemberWith<TakenText>("old", &O::Old),
      f::MemberWith<TakenText>("text", &O::Text), f::MemberWith<f::ListWith<RowCodec>>("rows", &O::Rows),
      f::Member("row", &O::Row), f::MemberWith<TakenText>("name", &O::Name),
      f::MemberWith<TakenText>("column", &O::Column), f::MemberWith<TakenText>("formula", &O::Formula),
      f::MemberWith<TakenText>("field", &O::Field), f::Member("values", &O::Values),
      f::Member("replace_all", &O::ReplaceAll));
  return table;
}


namespace {

using json = f::Value;

// The table's reading of one member into an operation.
using MemberReader = f::Result<PlanDialect> (*)(const json&, ApplyOperation&);

template <class F>
constexpr std::string_view fieldKey(const F& field) {
  if constexpr (requires { F::kKey; }) {
    return F::kKey;
  } else {
    return field.key;
  }
}

template <std::size_t I>
f::Result<PlanDialect> readMember(const json& value, ApplyOperation& op) {
  return std::get<I>(FieldsOf(std::type_identity<ApplyOperation>{}).fields).template Read<PlanDialect>(value, op);
}

// The table's reading of each field, by the field's place among the keys
// plans define: a member is read by the field its key names, with no search
// of the table.
const std::array<MemberReader, kPlanFieldCount>& memberReaders() {
  static const auto readers = [] {
    const auto& table = FieldsOf(std::type_identity<ApplyOperation>{});
    std::array<MemberReader, kPlanFieldCount> out{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto set = [&](int place, MemberReader read) {
        if (place >= 0) out[static_cast<std::size_t>(place)] = read;
      };
      (set(planFieldIndex(fieldKey(std::get<I>(table.fields))), &readMember<I>), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(table.fields)>>>{});
    return out;
  }();
  return readers;
}

constexpr std::string_view kPlanDecodeFault = "decode docs apply plan: ";
// The keys the plan's own object takes.
constexpr std::array<std::string_view, 3> kPlanTopKeys = {"version", "source_sha256", "operations"};

bool planTopKey(std::string_view lower) {
  return std::find(kPlanTopKeys.begin(), kPlanTopKeys.end(), lower) != kPlanTopKeys.end();
}

// What the plan's decoded form holds is counted as a document's is (each
// text with what holding it costs, each array and object a record) against
// the same budget, and it nests no deeper than a document's JSON: so a
// short plan cannot grow to gigabytes or nest without end.
constexpr std::size_t kPlanTextCost = sizeof(std::string);  // a key or string beside its bytes
constexpr std::size_t kPlanScalarCost = 16;                 // a number, a truth value, a null

// The text of a string token the tokenizer accepted and that is regular
// (UTF-8, no unpaired surrogate), into `out`.
void tokenTextInto(std::string_view bytes, const jsonstrict::Token& t, std::string& out) {
  const std::string_view raw = bytes.substr(t.begin, t.end - t.begin);
  if ((t.flags & jsonstrict::kTokenEscaped) != 0) {
    out = jsonstrict::UnescapeString(raw);
  } else {
    // Appended to the emptied text: the shortest road for a text that fits
    // the room it has.
    out.clear();
    out.append(raw.data() + 1, raw.size() - 2);
  }
}

// A number token as the JSON library reads it: an integer that fits as a
// signed or unsigned integer, anything else as a double; nothing for a
// number past a double's range.
std::optional<json> numberValue(std::string_view text, std::uint8_t flags) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if ((flags & (jsonstrict::kTokenFraction | jsonstrict::kTokenExponent)) == 0) {
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return json(v);
    } else {
      std::uint64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return json(v);
    }
  }
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  // A number too small to hold reads as zero: a written 0 is one, 1e-400 is not.
  if (d == 0 && text.substr(0, text.find_first_of("eE")).find_first_of("123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return json(d);
}

// The JSON library's own words for a text that is not one JSON value.
std::string syntaxFault(std::string_view bytes) {
  struct Wording : nlohmann::json_sax<json> {
    std::string What;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
      What = e.what();
      return false;
    }
  } wording;
  json::sax_parse(bytes.begin(), bytes.end(), &wording);
  return wording.What.empty() ? "the plan is not one JSON value" : wording.What;
}

}  // namespace

// The reader's own types; named, as the reader's handle is.
namespace planread {

// The keys of one object, lower-cased: a short list searched in turn, a set
// once it grows. The keys plans define are told apart by their place.
class KeySet {
 public:
  // `field`: the key's place among the plan's fields, -1 for another key.
  bool Insert(std::string_view key, int field) {
    if (field >= 0) {
      const std::uint32_t bit = std::uint32_t{1} << field;
      if ((fields_ & bit) != 0) return false;
      fields_ |= bit;
      return true;
    }
    if (many_) return many_->emplace(key).second;
    if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
    few_.emplace_back(key);
    if (few_.size() > 16) many_ = std::make_unique<std::set<std::string, std::less<>>>(few_.begin(), few_.end());
    return true;
  }

 private:
  std::uint32_t fields_ = 0;
  std::vector<std::string> few_;
  std::unique_ptr<std::set<std::string, std::less<>>> many_;
};

// One key of the operation being read as it was written, with the last
// value given under that spelling (as an object holds it); a key plans do
// not define has its value passed over.
struct StagedMember {
  std::string_view Key;  // in the plan's text, or in the reader's keys held for escapes
  int Field = -1;        // its place among the plan's fields, -1 for another key
  json Value;
};

// One key of the plan's own object, by its spelling, with the last value
// given under it: a tree, or for an `operations` list what its operations
// came to as each closed.
struct TopSlot {
  std::string Key;
  json Value;
  bool Listed = false;
  std::size_t At = 0;     // where the list opens in the text
  std::size_t Count = 0;  // its operations decoded
  std::vector<ApplyOperation> Operations;  // held only when the reader collects them
  std::vector<std::string> Kinds;
  std::set<std::string, std::less<>> KindSet;
  std::optional<PlanRefusal> FieldFault;  // the first its type's fields refuse
  std::string Fault;                      // the first refusal of its decoding
};

}  // namespace planread

namespace {

// The record emptied for the next operation, each text keeping its room.
void blankOperation(ApplyOperation& op) {
  for (std::string* text : {&op.Op, &op.Target, &op.Sheet, &op.Name, &op.Old, &op.Text, &op.Cell, &op.Column,
                            &op.Formula, &op.Field, &op.Value}) {
    text->clear();
  }
  op.Row = 0;
  op.ValueKind = ApplyOperation::ValueType::Text;
  op.Values.clear();
  op.Rows.clear();
  op.ReplaceAll = false;
  // `Given` is rewritten in place by the decoding.
}

}  // namespace

namespace planread {

// What reading a plan came to besides its operations.
struct Assembled {
  std::string Version;
  std::string SourceSHA256;
  TopSlot* Operations = nullptr;  // the list that counts, if any, held by the reader
  std::vector<std::string> Warnings;
  std::vector<std::string> MisspeltOperations;
};

class PlanReader {
 public:
  enum class Mode {
    Collect,  // the whole plan, its operations held
    Outline,  // the whole plan, each operation checked against a type's fields and dropped
    Stream,   // the list of operations alone, handed out one at a time
  };

  PlanReader(std::string_view bytes, Mode mode, std::string_view type = {}, std::size_t at = 0)
      : bytes_(bytes), mode_(mode), check_(type), listDepth_(mode == Mode::Stream ? 0 : 1),
        scanner_(bytes, scanOptions(), mode == Mode::Stream ? at : bomLength(bytes)) {}

  // The plan read to its end and assembled, or its refusal.
  std::expected<Assembled, PlanRefusal> Read() {
    if (!pump()) return std::unexpected(PlanRefusal{faultKind_, std::string(kPlanDecodeFault) + fault_});
    return assemble();
  }

  // Streaming: the next operation, nullptr past the last.
  const ApplyOperation* Next() {
    ready_ = false;
    if (done_ || failed_) return nullptr;
    if (!pump()) failed_ = true;
    return ready_ ? &op_ : nullptr;
  }

 private:
  enum class FrameKind {
    Tree,       // built into Node, or passed over (no Node)
    Root,       // the plan's own object: each key has its slot
    List,       // an `operations` list: each element decoded when it closes
    Operation,  // an object of that list: its members kept under their spellings
  };
  struct Frame {
    FrameKind Kind = FrameKind::Tree;
    json* Node = nullptr;  // nullptr inside a value passed over
    // An object where operations stand in an `operations` value that is no
    // list: the values of keys plans do not define are passed over there too.
    bool SkipsUnknown = false;
    int Number = 0;  // the operation it lies in (from 1), 0 outside any
    KeySet Keys;
  };

  static jsonstrict::ScanOptions scanOptions() {
    jsonstrict::ScanOptions options;
    options.delimited_scalars = true;
    return options;
  }
  // The library reads past a byte-order mark; so does the plan.
  static std::size_t bomLength(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

  // Tokens until an operation is ready (streaming), the plan ends, or a
  // refusal (false).
  bool pump() {
    jsonstrict::Token t;
    while (!done_ && !ready_) {
      const bool top = scanner_.Depth() == 0;
      if (!scanner_.Next(t)) return syntax();
      if (t.kind == jsonstrict::TokenKind::End) {
        done_ = true;
        return started_ || syntax();
      }
      if (top) {
        if (started_) return syntax();  // a second value
        started_ = true;
      }
      bool ok = true;
      switch (t.kind) {
        case jsonstrict::TokenKind::BeginObject: ok = open(true, t); break;
        case jsonstrict::TokenKind::BeginArray: ok = open(false, t); break;
        case jsonstrict::TokenKind::EndObject:
        case jsonstrict::TokenKind::EndArray: ok = close(); break;
        case jsonstrict::TokenKind::Key: ok = key(t); break;
        case jsonstrict::TokenKind::String: ok = string(t); break;
        case jsonstrict::TokenKind::Number: {
          const std::string_view number = bytes_.substr(t.begin, t.end - t.begin);
          std::optional<json> v = numberValue(number, t.flags);
          if (!v) return outOfRange(number);
          ok = scalar(std::move(*v));
          break;
        }
        case jsonstrict::TokenKind::True: ok = scalar(json(true)); break;
        case jsonstrict::TokenKind::False: ok = scalar(json(false)); break;
        case jsonstrict::TokenKind::Null: ok = scalar(json(nullptr)); break;
        case jsonstrict::TokenKind::End: break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool refuse(PlanFault kind, std::string what) {
    faultKind_ = kind;
    fault_ = std::move(what);
    return false;
  }

  bool syntax() { return refuse(PlanFault::Syntax, syntaxFault(bytes_)); }

  // A number past a double's range, or too small to be told from 0, is
  // named by where it stands.
  bool outOfRange(std::string_view number) {
    const int operation = frames_.empty() ? 0 : frames_.back().Number;
    std::string key;
    if (lastKey_.end != 0) tokenTextInto(bytes_, lastKey_, key);
    const PlanFault kind = operation != 0         ? PlanFault::Operation
                           : key == "source_sha256" ? PlanFault::Source
                                                    : PlanFault::Syntax;
    return refuse(kind, (operation == 0 ? std::string("the plan") : "operation " + std::to_string(operation)) +
                            (key.empty() ? std::string() : " field " + strutil::Quote(key)) + " holds the number " +
                            std::string(number) +
                            (std::isfinite(std::strtod(std::string(number).c_str(), nullptr))
                                 ? ", too small for a number to hold (below about 4.9e-324): it would be stored as 0"
                                 : ", beyond the range a number can hold (about ±1.8e308)"));
  }

  bool charge(std::size_t bytes) {
    held_ += bytes;
    if (held_ <= kDocumentBudgetBytes) return true;
    return refuse(PlanFault::Size,
                  "the plan expands past the budget of " + std::to_string(kDocumentBudgetBytes >> 20) +
                      " MiB (its operations, keys and texts, each with what holding it costs); split it into "
                      "smaller plans");
  }

  [[nodiscard]] bool skipping() const {
    if (skipNext_) return true;
    if (frames_.empty()) return false;
    const Frame& f = frames_.back();
    return f.Kind == FrameKind::Tree && f.Node == nullptr;
  }

  // Where the next value goes: the root, the element of a list (one that
  // is no object), the member of an operation, the end of the open array or
  // the slot of the key just read; nullptr when it is passed over. Clears
  // the pass-over of one value.
  json* target() {
    const bool skip = skipping();
    skipNext_ = false;
    if (frames_.empty()) return &root_;
    if (skip) return nullptr;
    Frame& f = frames_.back();
    switch (f.Kind) {
      case FrameKind::List: return &element_;
      case FrameKind::Root: return &slots_[slot_].Value;
      case FrameKind::Operation: return &staged_[member_].Value;
      case FrameKind::Tree: break;
    }
    if (f.Node->is_array()) {
      f.Node->push_back(nullptr);
      return &f.Node->back();
    }
    return slotValue_;
  }

  [[nodiscard]] bool inList() const { return !frames_.empty() && frames_.back().Kind == FrameKind::List; }

  TopSlot& listSlot() { return mode_ == Mode::Stream ? streamed_ : slots_[slot_]; }

  bool scalar(json v) {
    const bool skip = skipping();
    if (!skip && !charge(kPlanScalarCost)) return false;
    const bool listed = inList() && !skip;
    if (json* at = target()) *at = std::move(v);
    return !listed || elementDone(false);
  }

  bool string(const jsonstrict::Token& t) {
    // A plan holds no byte that is not UTF-8 and no unpaired surrogate.
    if ((t.flags & jsonstrict::kTokenIrregular) != 0) return syntax();
    const bool listed = inList() && !skipping();
    json* at = target();
    if (at == nullptr) return true;
    // Into the text the slot holds, keeping its room.
    if (!at->is_string()) *at = json::string_t();
    std::string& text = at->get_ref<std::string&>();
    tokenTextInto(bytes_, t, text);
    if (!charge(kPlanTextCost + text.size())) return false;
    return !listed || elementDone(false);
  }

  bool open(bool object, const jsonstrict::Token& t) {
    if (frames_.size() >= kMaxDocumentDepth) {
      return refuse(PlanFault::Size, "JSON arrays and objects nest past " + std::to_string(kMaxDocumentDepth) +
                                         " levels");
    }
    const bool stream = mode_ == Mode::Stream;
    Frame f;
    const bool operationLike =
        object && frames_.size() == listDepth_ + 1 && (stream || topKey_ == "operations");
    if (operationLike) {
      f.Number = ++operations_;
    } else if (!frames_.empty()) {
      f.Number = frames_.back().Number;
    }
    const bool skip = skipping();
    if (!skip && !charge(kDocumentRecordCost)) return false;
    const bool top = frames_.empty();
    // The value of `operations` as a list: its elements are decoded as each
    // closes, not built into a tree of the list.
    const bool list = !object && !skip && frames_.size() == listDepth_ && (stream ? top : topKey_ == "operations");
    const bool element = object && inList() && !skip;
    json* at = target();
    if (list) {
      f.Kind = FrameKind::List;
      TopSlot& s = listSlot();
      s.Listed = true;
      s.At = t.begin;
      s.Count = 0;
      s.Operations.clear();
      s.Kinds.clear();
      s.KindSet.clear();
      s.FieldFault.reset();
      s.Fault.clear();
    } else if (element) {
      f.Kind = FrameKind::Operation;
      stagedCount_ = 0;
      if (!escapedKeys_.empty()) escapedKeys_.clear();
    } else if (top && object && !stream) {
      f.Kind = FrameKind::Root;
      root_ = json::object();
    } else if (at != nullptr) {
      *at = object ? json::object() : json::array();
      f.Node = at;
      f.SkipsUnknown = operationLike;
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    const FrameKind kind = frames_.back().Kind;
    frames_.pop_back();
    if (mode_ == Mode::Stream && frames_.empty()) done_ = true;
    if (inList()) return elementDone(kind == FrameKind::Operation);
    return true;
  }

  bool key(const jsonstrict::Token& t) {
    if ((t.flags & jsonstrict::kTokenIrregular) != 0) return syntax();
    lastKey_ = t;
    std::string_view k;
    if ((t.flags & jsonstrict::kTokenEscaped) != 0) {
      tokenTextInto(bytes_, t, key_);
      k = key_;
    } else {
      k = bytes_.substr(t.begin + 1, t.end - t.begin - 2);
    }
    std::string_view lower = k;
    if (std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lower_.assign(k);
      for (char& c : lower_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      lower = lower_;
    }
    Frame& f = frames_.back();
    if (f.Kind == FrameKind::Root) topKey_ = lower;
    if (!charge(kPlanTextCost + k.size())) return false;
    const int field = planFieldIndex(lower);
    const bool first = f.Keys.Insert(lower, field);
    if (!first && mode_ != Mode::Stream) {
      const std::string where =
          f.Number == 0 ? "docs apply plan" : "docs apply plan operation " + std::to_string(f.Number);
      repeated_.push_back(where + ": key " + strutil::Quote(k) + " is given twice; only its last value is used");
    }
    switch (f.Kind) {
      case FrameKind::Root: return rootKey(std::string(k), lower);
      case FrameKind::Operation: return memberKey(k, field, first, (t.flags & jsonstrict::kTokenEscaped) != 0);
      case FrameKind::List: return true;  // not reached: a list holds no keys
      case FrameKind::Tree: break;
    }
    if (f.Node == nullptr) return true;
    slotValue_ = &(*f.Node)[std::string(k)];
    skipNext_ = f.SkipsUnknown && field < 0;
    return true;
  }

  // A later value under one spelling replaces the earlier, where that
  // spelling first stood.
  bool rootKey(std::string k, std::string_view lower) {
    auto same = std::find_if(slots_.begin(), slots_.end(), [&](const TopSlot& s) { return s.Key == k; });
    if (same == slots_.end()) {
      slots_.push_back(TopSlot{.Key = std::move(k)});
      same = slots_.end() - 1;
    }
    slot_ = static_cast<std::size_t>(same - slots_.begin());
    same->Value = nullptr;
    same->Listed = false;
    // What nothing reads is not kept.
    skipNext_ = !planTopKey(lower);
    return true;
  }

  // A member of an operation, kept as an object keeps it: a spelling given
  // again takes its first place. A key plans do not define is noted with
  // its value passed over.
  bool memberKey(std::string_view k, int field, bool first, bool escaped) {
    member_ = stagedCount_;
    if (!first) {
      for (std::size_t i = 0; i < stagedCount_; ++i) {
        if (staged_[i].Key == k) member_ = i;
      }
    }
    if (member_ == stagedCount_) {
      if (stagedCount_ == staged_.size()) staged_.emplace_back();
      StagedMember& m = staged_[stagedCount_++];
      // An escaped key is held by the reader until the operation closes.
      m.Key = escaped ? std::string_view(escapedKeys_.emplace_back(k)) : k;
      m.Field = field;
    }
    skipNext_ = field < 0;
    return true;
  }

  // An operation's members decoded by the field table in the order they
  // stood, then the keys it was given noted in that order (the plan's own
  // fields by their names and only when not null, any other key as
  // written, whatever it holds).
  std::expected<void, std::string> decodeMembers(ApplyOperation& op) {
    const auto& readers = memberReaders();
    for (std::size_t i = 0; i < stagedCount_; ++i) {
      StagedMember& m = staged_[i];
      if (m.Field < 0 || m.Value.is_null()) continue;
      if (auto read = readers[static_cast<std::size_t>(m.Field)](m.Value, op); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    // The edit reads no `Given`: a plan's operations read again for it were
    // checked by the first reading.
    if (mode_ == Mode::Stream) return {};
    // Written over the keys the record held before, keeping their room.
    std::size_t given = 0;
    auto note = [&](std::string_view key) {
      if (given < op.Given.size()) {
        op.Given[given].clear();
        op.Given[given].append(key);
      } else {
        op.Given.emplace_back(key);
      }
      ++given;
    };
    std::uint32_t noted = 0;
    for (std::size_t i = 0; i < stagedCount_; ++i) {
      const StagedMember& m = staged_[i];
      if (m.Field >= 0) {
        const std::uint32_t bit = std::uint32_t{1} << m.Field;
        if (m.Value.is_null() || (noted & bit) != 0) continue;
        noted |= bit;
        note(planFieldName(m.Field));
      } else if (std::find(op.Given.begin(), op.Given.begin() + static_cast<std::ptrdiff_t>(given), m.Key) ==
                 op.Given.begin() + static_cast<std::ptrdiff_t>(given)) {
        note(m.Key);
      }
    }
    op.Given.resize(given);
    return {};
  }

  // An element of an `operations` list is complete: decoded, or its
  // refusal kept (named by its place) when it is the first. `members`: an
  // object, whose members were kept; else the element is a value that no
  // operation is (a null one is an operation of no fields).
  bool elementDone(bool members) {
    TopSlot& s = listSlot();
    if (!s.Fault.empty()) return true;
    ApplyOperation& op = mode_ == Mode::Collect ? s.Operations.emplace_back() : op_;
    if (mode_ != Mode::Collect) blankOperation(op);
    std::expected<void, std::string> read;
    if (members) {
      read = decodeMembers(op);
    } else {
      op.Given.clear();
      if (!element_.is_null()) read = std::unexpected(PlanDialect::Fault(element_, "operations", "ApplyOperation"));
    }
    if (!read) {
      if (mode_ == Mode::Collect) s.Operations.pop_back();
      s.Fault = "operation " + std::to_string(s.Count + 1) + ": " + read.error();
      return true;
    }
    ++s.Count;
    if (mode_ == Mode::Outline) {
      // Long plans repeat one kind.
      if ((s.Kinds.empty() || s.Kinds.back() != op.Op) && s.KindSet.insert(op.Op).second) s.Kinds.push_back(op.Op);
      if (!s.FieldFault) {
        if (auto checked = check_(op, s.Count); !checked) s.FieldFault = std::move(checked.error());
      }
    }
    if (mode_ == Mode::Stream) ready_ = true;
    return true;
  }

  std::expected<Assembled, PlanRefusal> assemble() {
    const std::string prefix(kPlanDecodeFault);
    auto refused = [&](PlanFault kind, std::string what) {
      return std::unexpected(PlanRefusal{kind, prefix + what});
    };
    Assembled plan;
    if (root_.is_null()) return plan;
    if (!root_.is_object()) return refused(PlanFault::Syntax, PlanDialect::Fault(root_, "plan", "ApplyPlan"));
    plan.Warnings = std::move(repeated_);
    for (TopSlot& s : slots_) {
      const std::string key = strutil::Lower(s.Key);
      if (!planTopKey(key)) {
        std::string w = "docs apply plan: unknown key " + strutil::Quote(s.Key) + " is ignored";
        const std::string_view near = nearestKey(key, kPlanTopKeys);
        if (!near.empty()) w += "; did you mean " + strutil::Quote(near) + "?";
        if (near == "operations") plan.MisspeltOperations.push_back(w);
        plan.Warnings.push_back(std::move(w));
        continue;
      }
      if (key == "operations") {
        if (!s.Listed) {
          if (s.Value.is_null()) continue;
          return refused(PlanFault::Syntax, PlanDialect::Fault(s.Value, "operations", "[]ApplyOperation"));
        }
        if (!s.Fault.empty()) return refused(PlanFault::Operation, s.Fault);
        plan.Operations = &s;
        continue;
      }
      if (s.Value.is_null()) continue;
      if (!s.Value.is_string()) {
        return refused(key == "version" ? PlanFault::Version : PlanFault::Source,
                       PlanDialect::Fault(s.Value, key, "string"));
      }
      (key == "version" ? plan.Version : plan.SourceSHA256) = std::move(s.Value.get_ref<std::string&>());
    }
    return plan;
  }

  std::string_view bytes_;
  Mode mode_;
  PlanOperationCheck check_;
  std::size_t listDepth_;  // how many frames hold the list of operations
  jsonstrict::Scanner scanner_;
  bool started_ = false;
  bool done_ = false;
  bool ready_ = false;   // streaming: op_ holds the next operation
  bool failed_ = false;
  std::vector<Frame> frames_;
  json root_;
  std::vector<TopSlot> slots_;
  std::size_t slot_ = 0;
  TopSlot streamed_;  // streaming: the one list read
  json element_;
  std::vector<StagedMember> staged_;  // kept beyond stagedCount_ for their room
  std::size_t stagedCount_ = 0;
  std::size_t member_ = 0;
  ApplyOperation op_;
  json* slotValue_ = nullptr;
  bool skipNext_ = false;
  std::deque<std::string> escapedKeys_;  // the escaped keys of the operation being read, decoded
  std::string key_;    // the key just read, when escaped
  std::string lower_;  // a key just read that held an upper-case letter, lower-cased
  std::string topKey_;  // the last key of the plan's own object, lower-cased
  jsonstrict::Token lastKey_;  // the last key read, worded only for a fault
  int operations_ = 0;
  std::size_t held_ = 0;
  std::vector<std::string> repeated_;
  PlanFault faultKind_ = PlanFault::Syntax;
  std::string fault_;
};

}  // namespace planread

using planread::PlanReader;
using planread::TopSlot;

PlanOperations::PlanOperations(std::string_view text, std::size_t at)
    : reader_(std::make_unique<PlanReader>(text, PlanReader::Mode::Stream, std::string_view{}, at)) {}

PlanOperations::~PlanOperations() = default;

const ApplyOperation* PlanOperations::Next() { return reader_->Next(); }

std::expected<ApplyPlan, PlanRefusal> ParseApplyPlan(std::string_view bytes) {
  PlanReader reader(bytes, PlanReader::Mode::Collect);
  auto read = reader.Read();
  if (!read) return std::unexpected(std::move(read.error()));
  ApplyPlan plan;
  plan.Version = std::move(read->Version);
  plan.SourceSHA256 = std::move(read->SourceSHA256);
  if (read->Operations != nullptr) plan.Operations = std::move(read->Operations->Operations);
  plan.Warnings = std::move(read->Warnings);
  plan.MisspeltOperations = std::move(read->MisspeltOperations);
  return plan;
}

std::expected<ReadPlan, PlanRefusal> ReadApplyPlan(std::string text, std::string_view type) {
  ReadPlan plan;
  {
    PlanReader reader(text, PlanReader::Mode::Outline, type);
    auto read = reader.Read();
    if (!read) return std::unexpected(std::move(read.error()));
    plan.Version = std::move(read->Version);
    plan.SourceSHA256 = std::move(read->SourceSHA256);
    if (const TopSlot* list = read->Operations) {
      plan.OperationCount = list->Count;
      plan.OperationsAt = list->At;
      plan.OperationKinds = list->Kinds;
      plan.FieldRefusal = list->FieldFault;
    }
    plan.Warnings = std::move(read->Warnings);
    plan.MisspeltOperations = std::move(read->MisspeltOperations);
  }
  plan.Text = std::move(text);
  plan.Type = std::string(type);
  return plan;
}

}  // namespace sellbox::docs
