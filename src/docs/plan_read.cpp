// An edit plan read from its JSON in one pass of the program's tokenizer.
// Each operation is built as a small tree while it is read and decoded by the
// operation's field table when it closes, so no tree of the whole plan is
// ever held; what a tree would not show (a key given twice, a key nothing
// reads) is noted on the way. The pass is bounded in depth and in what the
// decoded plan holds, as a document's own JSON is.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/plan_fields.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/scanner.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace f = jsonstrict::fields;

namespace {

// Keys in any letter case, the last spelling in the document winning; a
// null field is absent, as is a null operation's every field.
struct PlanDialect {
  using Error = std::string;
  static constexpr f::Rules kRules{.keys = f::Keys::AnyCase, .order = f::Order::Document};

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

// The same for an operation whose keys are all lower-case, as ordinary
// plans write them: matched exactly, the same keys match.
struct LowerCasePlanDialect : PlanDialect {
  static constexpr f::Rules kRules{.keys = f::Keys::Exact, .order = f::Order::Document};
};

// A text field moved out of the operation's tree, which is read once and
// dropped (the tree is the reader's own, never const).
struct TakenText : f::ValueCodec<std::string> {
  template <class D>
  static f::Result<D> Read(const f::Value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return std::unexpected(D::WrongType(f::Mismatch{key, f::Expect::Text, v, {}}));
    out = std::move(const_cast<f::Value&>(v).get_ref<std::string&>());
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
// from the keys the operation was written with.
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

constexpr std::string_view kPlanDecodeFault = "decode docs apply plan: ";
// The keys the plan's own object takes.
constexpr std::array<std::string_view, 3> kPlanTopKeys = {"version", "source_sha256", "operations"};

bool planTopKey(std::string_view lower) {
  return std::find(kPlanTopKeys.begin(), kPlanTopKeys.end(), lower) != kPlanTopKeys.end();
}

// The key among the plan's own that `key` was likely meant as (within two
// edits); empty when none is near.
std::string_view nearestTopKey(std::string_view key) {
  std::string_view best;
  int bestDistance = 3;
  for (std::string_view k : kPlanTopKeys) {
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

void noteGiven(std::vector<std::string>& given, std::string key) {
  if (std::find(given.begin(), given.end(), key) == given.end()) given.push_back(std::move(key));
}

// One operation's tree decoded: its fields by the table, and the keys it
// was given in their order (the plan's own fields lower-cased and only
// when not null, any other key as written, whatever it holds).
// `lowerCase` when no key of it holds an upper-case letter.
std::expected<void, std::string> decodeOperation(const json& tree, bool lowerCase, ApplyOperation& op) {
  if (tree.is_null()) return {};
  if (!tree.is_object()) return std::unexpected(PlanDialect::Fault(tree, "operations", "ApplyOperation"));
  // The record is a new one: decoding starts from it as it is.
  auto read = lowerCase ? f::DecodeOver<LowerCasePlanDialect>(tree, op) : f::DecodeOver<PlanDialect>(tree, op);
  if (!read) return read;
  op.Given.reserve(tree.size());
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    std::string lower = lowerCase ? it.key() : strutil::Lower(it.key());
    const bool known = planFieldIndex(lower) >= 0;
    if (known && it->is_null()) continue;
    noteGiven(op.Given, known ? std::move(lower) : it.key());
  }
  return {};
}

// The text of a string token the tokenizer accepted; nothing for one
// holding a byte that is not UTF-8 or an unpaired surrogate, which a plan
// may not hold.
std::optional<std::string> tokenText(std::string_view bytes, const jsonstrict::Token& t) {
  if ((t.flags & jsonstrict::kTokenIrregular) != 0) return std::nullopt;
  const std::string_view raw = bytes.substr(t.begin, t.end - t.begin);
  if ((t.flags & jsonstrict::kTokenEscaped) != 0) return jsonstrict::UnescapeString(raw);
  return std::string(raw.substr(1, raw.size() - 2));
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
  // strtod, as the library: a number too small to hold reads as zero.
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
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

// The keys of one object, lower-cased: a short list searched in turn, a set
// once it grows. The keys plans define are told apart by their place.
class KeySet {
 public:
  // `field`: the key's place among the plan's fields, -1 for another key.
  bool Insert(const std::string& key, int field) {
    if (field >= 0) {
      const std::uint32_t bit = std::uint32_t{1} << field;
      if ((fields_ & bit) != 0) return false;
      fields_ |= bit;
      return true;
    }
    if (many_) return many_->insert(key).second;
    if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
    few_.push_back(key);
    if (few_.size() > 16) many_ = std::make_unique<std::set<std::string>>(few_.begin(), few_.end());
    return true;
  }

 private:
  std::uint32_t fields_ = 0;
  std::vector<std::string> few_;
  std::unique_ptr<std::set<std::string>> many_;
};

// One key of the plan's own object, by its spelling, with the last value
// given under it: a tree, or for an `operations` list its operations
// decoded as each closed (or the first refusal among them).
struct TopSlot {
  std::string Key;
  json Value;
  bool Listed = false;
  std::vector<ApplyOperation> Operations;
  std::string Fault;
};

class PlanReader {
 public:
  explicit PlanReader(std::string_view bytes) : bytes_(bytes) {}

  // The plan, or the refusal of its JSON.
  std::expected<ApplyPlan, std::string> Read() {
    if (!scan()) return std::unexpected(std::string(kPlanDecodeFault) + fault_);
    return assemble();
  }

 private:
  enum class FrameKind {
    Tree,  // built into Node, or passed over (no Node)
    Root,  // the plan's own object: each key has its slot
    List,  // an `operations` list: each element built apart and decoded when it closes
  };
  struct Frame {
    FrameKind Kind = FrameKind::Tree;
    json* Node = nullptr;  // nullptr inside a value passed over
    bool Operation = false;
    int Number = 0;  // the operation it lies in (from 1), 0 outside any
    KeySet Keys;
  };

  bool scan() {
    // The library reads past a byte-order mark; so does the plan.
    std::string_view text = bytes_;
    std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    jsonstrict::ScanOptions options;
    options.delimited_scalars = true;
    jsonstrict::Scanner scanner(text, options, start);
    jsonstrict::Token t;
    bool started = false;
    for (;;) {
      const bool top = scanner.Depth() == 0;
      if (!scanner.Next(t)) return syntax();
      if (t.kind == jsonstrict::TokenKind::End) return started || syntax();
      if (top) {
        if (started) return syntax();  // a second value
        started = true;
      }
      bool ok = true;
      switch (t.kind) {
        case jsonstrict::TokenKind::BeginObject: ok = open(true); break;
        case jsonstrict::TokenKind::BeginArray: ok = open(false); break;
        case jsonstrict::TokenKind::EndObject:
        case jsonstrict::TokenKind::EndArray: ok = close(); break;
        case jsonstrict::TokenKind::Key:
        case jsonstrict::TokenKind::String: {
          std::optional<std::string> s = tokenText(bytes_, t);
          if (!s) return syntax();
          if (t.kind == jsonstrict::TokenKind::Key) lastKey_ = t;
          ok = t.kind == jsonstrict::TokenKind::Key ? key(std::move(*s)) : string(std::move(*s));
          break;
        }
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
  }

  bool syntax() {
    fault_ = syntaxFault(bytes_);
    return false;
  }

  // A number past a double's range is named by where it stands.
  bool outOfRange(std::string_view number) {
    const int operation = frames_.empty() ? 0 : frames_.back().Number;
    const std::string key = lastKey_.end == 0 ? std::string() : tokenText(bytes_, lastKey_).value_or("");
    fault_ = (operation == 0 ? std::string("the plan") : "operation " + std::to_string(operation)) +
             (key.empty() ? std::string() : " field " + strutil::Quote(key)) + " holds the number " +
             std::string(number) + ", beyond the range a number can hold (about ±1.8e308)";
    return false;
  }

  bool charge(std::size_t bytes) {
    held_ += bytes;
    if (held_ <= kDocumentBudgetBytes) return true;
    fault_ = "the plan expands past the budget of " + std::to_string(kDocumentBudgetBytes >> 20) +
             " MiB (its operations, keys and texts, each with what holding it costs); split it into smaller plans";
    return false;
  }

  [[nodiscard]] bool skipping() const {
    if (skipNext_) return true;
    if (frames_.empty()) return false;
    const Frame& f = frames_.back();
    return f.Kind == FrameKind::Tree && f.Node == nullptr;
  }

  // Where the next value goes: the root, the element of a list being
  // built, the end of the open array or the slot of the key just read;
  // nullptr when it is passed over. Clears the pass-over of one value.
  json* target() {
    const bool skip = skipping();
    skipNext_ = false;
    if (frames_.empty()) return &root_;
    if (skip) return nullptr;
    Frame& f = frames_.back();
    if (f.Kind == FrameKind::List) return &element_;
    if (f.Kind == FrameKind::Root) return &slots_[slot_].Value;
    if (f.Node->is_array()) {
      f.Node->push_back(nullptr);
      return &f.Node->back();
    }
    return slotValue_;
  }

  // An element of an `operations` list is complete: decoded into the list,
  // or its refusal kept (named by its place) when it is the first.
  void elementDone() {
    TopSlot& s = slots_[slot_];
    const bool lowerCase = !upperKey_;
    upperKey_ = false;
    if (!s.Fault.empty()) return;
    if (auto read = decodeOperation(element_, lowerCase, s.Operations.emplace_back()); !read) {
      s.Operations.pop_back();
      s.Fault = "operation " + std::to_string(s.Operations.size() + 1) + ": " + read.error();
    }
  }

  bool inList() const { return !frames_.empty() && frames_.back().Kind == FrameKind::List; }

  bool scalar(json v) {
    if (!skipping() && !charge(kPlanScalarCost)) return false;
    return place(std::move(v));
  }

  bool string(std::string v) {
    if (!skipping() && !charge(kPlanTextCost + v.size())) return false;
    return place(json(std::move(v)));
  }

  bool place(json v) {
    const bool listed = inList() && !skipping();
    if (json* at = target()) *at = std::move(v);
    if (listed) elementDone();
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxDocumentDepth) {
      fault_ = "JSON arrays and objects nest past " + std::to_string(kMaxDocumentDepth) + " levels";
      return false;
    }
    Frame f;
    f.Operation = object && frames_.size() == 2 && topKey_ == "operations";
    if (f.Operation) {
      f.Number = ++operations_;
    } else if (!frames_.empty()) {
      f.Number = frames_.back().Number;
    }
    if (!skipping() && !charge(kDocumentRecordCost)) return false;
    const bool top = frames_.empty();
    // The value of `operations` as a list: its elements go to the slot's
    // operations as each closes, not into a tree of the list.
    const bool list = !object && frames_.size() == 1 && topKey_ == "operations" && !skipping();
    json* at = target();
    if (top && object) {
      f.Kind = FrameKind::Root;
      root_ = json::object();
    } else if (list) {
      f.Kind = FrameKind::List;
      TopSlot& s = slots_[slot_];
      s.Listed = true;
      s.Operations.clear();
      s.Fault.clear();
    } else if (at != nullptr) {
      // An object in the place of one (the operation before, in a list)
      // is emptied, keeping its room.
      if (object && at->is_object()) {
        at->get_ref<json::object_t&>().clear();
      } else {
        *at = object ? json::object() : json::array();
      }
      // An operation names a few fields: room for them saves regrowing.
      if (f.Operation) at->get_ref<json::object_t&>().reserve(6);
      f.Node = at;
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (inList()) elementDone();
    return true;
  }

  bool key(std::string k) {
    Frame& f = frames_.back();
    const bool upper = std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    std::string lowered = upper ? strutil::Lower(k) : std::string();
    const std::string& lower = upper ? lowered : k;
    if (frames_.size() == 1) topKey_ = lower;
    if (frames_.size() > 2) upperKey_ = upperKey_ || upper;
    if (!charge(kPlanTextCost + k.size())) return false;
    const int field = planFieldIndex(lower);
    if (!f.Keys.Insert(lower, field)) {
      const std::string where =
          f.Number == 0 ? "docs apply plan" : "docs apply plan operation " + std::to_string(f.Number);
      repeated_.push_back(where + ": key " + strutil::Quote(k) + " is given twice; only its last value is used");
    }
    if (f.Kind == FrameKind::Root) {
      // A later value under one spelling replaces the earlier, where that
      // spelling first stood.
      auto same = std::find_if(slots_.begin(), slots_.end(), [&](const TopSlot& s) { return s.Key == k; });
      if (same == slots_.end()) {
        slots_.push_back(TopSlot{.Key = k});
        same = slots_.end() - 1;
      }
      slot_ = static_cast<std::size_t>(same - slots_.begin());
      TopSlot& s = *same;
      s.Value = nullptr;
      s.Listed = false;
      // What nothing reads is not kept.
      skipNext_ = !planTopKey(lower);
      return true;
    }
    if (f.Node == nullptr) return true;
    // A key of an operation that plans do not define is noted with its
    // value passed over.
    slotValue_ = &(*f.Node)[std::move(k)];
    skipNext_ = f.Operation && field < 0;
    return true;
  }

  std::expected<ApplyPlan, std::string> assemble() {
    const std::string prefix(kPlanDecodeFault);
    ApplyPlan plan;
    if (root_.is_null()) return plan;
    if (!root_.is_object()) return std::unexpected(prefix + PlanDialect::Fault(root_, "plan", "ApplyPlan"));
    plan.Warnings = std::move(repeated_);
    for (TopSlot& s : slots_) {
      const std::string key = strutil::Lower(s.Key);
      if (!planTopKey(key)) {
        std::string w = "docs apply plan: unknown key " + strutil::Quote(s.Key) + " is ignored";
        const std::string_view near = nearestTopKey(key);
        if (!near.empty()) w += "; did you mean " + strutil::Quote(near) + "?";
        if (near == "operations") plan.MisspeltOperations.push_back(w);
        plan.Warnings.push_back(std::move(w));
        continue;
      }
      if (key == "operations") {
        if (!s.Listed) {
          if (s.Value.is_null()) continue;
          return std::unexpected(prefix + PlanDialect::Fault(s.Value, "operations", "[]ApplyOperation"));
        }
        if (!s.Fault.empty()) return std::unexpected(prefix + s.Fault);
        plan.Operations = std::move(s.Operations);
        continue;
      }
      if (s.Value.is_null()) continue;
      if (!s.Value.is_string()) return std::unexpected(prefix + PlanDialect::Fault(s.Value, key, "string"));
      (key == "version" ? plan.Version : plan.SourceSHA256) = std::move(s.Value.get_ref<std::string&>());
    }
    return plan;
  }

  std::string_view bytes_;
  std::vector<Frame> frames_;
  json root_;
  std::vector<TopSlot> slots_;
  std::size_t slot_ = 0;
  json element_;
  json* slotValue_ = nullptr;
  bool skipNext_ = false;
  bool upperKey_ = false;  // a key of the element being built holds an upper-case letter
  std::string topKey_;   // the last key of the plan's own object, lower-cased
  jsonstrict::Token lastKey_;  // the last key read, worded only for a fault
  int operations_ = 0;
  std::size_t held_ = 0;
  std::vector<std::string> repeated_;
  std::string fault_;
};

}  // namespace

std::expected<ApplyPlan, std::string> ParseApplyPlan(std::string_view bytes) { return PlanReader(bytes).Read(); }

}  // namespace sellbox::docs
