// The canonical JSON of stored objects: resource limits, the duplicate-key and depth check, exact-member
// decoding, and the canonical writer (sorted names, canonical numbers, two-space indent). Records are written
// straight from their raw text, never as a tree, and may be drained a block at a time so a comparison need
// not hold the whole text.
#include "objectcontract/canonicaljson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/json_tokenizer.hpp"
#include "objectcontract/internal/text.hpp"
#include "jsonstrict/canonical.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::objectcontract {

namespace {

using objectcontract::tokens::JSONTokenizer;
using objectcontract_internal::quoteText;
using objectcontract::tokens::Token;
using objectcontract::tokens::TokenKind;
using CjValue = jsonstrict::Value;

// Applies to the number as it was written, before it is turned into its canonical form.
constexpr std::size_t kCjMaxNumberChars = 256;

std::unexpected<errors::Error> cjFail(std::string_view detail) { return std::unexpected(ContractError(detail)); }

// A number past the canonical limits reads as a contract error of its own
// inside the marshal error.
std::unexpected<errors::Error> cjMarshalFail(const jsonstrict::CanonicalError& err) {
  return cjFail(fmt::format("marshal canonical JSON: {}", err.number ? ContractError(err.text).Text() : err.text));
}

bool cjIsScalar(TokenKind kind) {
  return kind == TokenKind::String || kind == TokenKind::Number || kind == TokenKind::True ||
         kind == TokenKind::False || kind == TokenKind::Null;
}

std::string_view cjKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::BeginObject: return "object";
    case TokenKind::BeginArray: return "array";
    case TokenKind::String: return "string";
    case TokenKind::Number: return "number";
    case TokenKind::True:
    case TokenKind::False: return "bool";
    case TokenKind::Null: return "null";
    default: return "delimiter";
  }
}

std::string cjTokenText(const Token& tok) {
  switch (tok.kind) {
    case TokenKind::BeginObject: return "{";
    case TokenKind::EndObject: return "}";
    case TokenKind::BeginArray: return "[";
    case TokenKind::EndArray: return "]";
    default: return tok.text;
  }
}

// The one value of `data` as a raw span; syntax and trailing text checked.
struct CjRawValue {
  TokenKind kind = TokenKind::Null;
  std::string_view raw;
};

// The span covers the value itself without the blanks around it, so " [1] " gives "[1]" with the
// kind BeginArray. Empty or blank text is an error of its own, since the tokenizer reports it as
// End and not as a fault.
std::expected<CjRawValue, std::string> cjReadOne(std::string_view data) {
  JSONTokenizer t(data);
  auto first = t.Next();
  if (!first) return std::unexpected(first.error().message);
  if (first->kind == TokenKind::End) return std::unexpected(std::string("unexpected end of JSON input"));
  auto span = objectcontract::tokens::skipValue(t, *first);
  if (!span) return std::unexpected(span.error().message);
  auto trailing = t.Next();
  if (!trailing) return std::unexpected(trailing.error().message);
  // Anything but End means a second value or stray text; the message names the byte where it
  // starts.
  if (trailing->kind != TokenKind::End) {
    return std::unexpected(fmt::format("invalid character {} after top-level value",
                                       objectcontract::tokens::describeByte(
                                           static_cast<unsigned char>(data[trailing->begin]))));
  }
  return CjRawValue{first->kind, data.substr(span->begin, span->end - span->begin)};
}

bool cjValidNumberText(std::string_view text) {
  JSONTokenizer t(text);
  auto tok = t.Next();
  if (!tok || tok->kind != TokenKind::Number) return false;
  auto end = t.Next();
  // The offset check refuses a number with blanks before it, which the tokenizer would otherwise
  // skip.
  return end && end->kind == TokenKind::End && tok->begin == 0;
}

void cjIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The canonical text of one raw JSON value (which RejectDuplicateJSONKeys
// has passed), written as it is read, so no tree of it is ever held: array
// elements keep their order, numbers become canonical, and the members of an
// object are written as they come; should they not come sorted, their
// finished texts are put in order when the object closes.
// With `drain`, what is written so far is handed to it (and `out` emptied)
// between the elements of the outermost array once it passes a block, so
// that a reader comparing the text holds a block of it, not all of it.
using CjDrain = std::function<void(std::string&)>;
// 65536 bytes. The size is looked at between elements, so a block handed over can be longer by as
// much as the last element.
constexpr std::size_t kCjDrainBytes = std::size_t{64} << 10;

// `level` is the depth of the line the value starts on. The opening bracket is not indented,
// because it follows text already in `out`: at level 1, [1] becomes "[", a line with four spaces
// and 1, then a line with two spaces and "]". Writing stops when the outermost value ends and
// whatever follows is not read, so trailing text must have been refused beforehand. On failure
// `out` keeps what was written so far, and the caller has to deal with it.
std::expected<void, errors::Error> cjWriteRaw(std::string& out, std::string_view raw, int level,
                                              const CjDrain* drain = nullptr) {
  struct Member {
    std::string name;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Frame {
    bool object = false;
    int level = 0;
    bool expectName = false;
    bool sorted = true;
    std::size_t count = 0;
    std::vector<Member> members;
  };
  std::vector<Frame> stack;
  JSONTokenizer t(raw);
  const auto separate = [&](Frame& frame) {
    // The count lives in the frame and not in the text, so the comma is still right after a drain
    // has emptied `out`.
    out += frame.count++ == 0 ? "\n" : ",\n";
    cjIndent(out, frame.level + 1);
  };
  // Ends the value just written: the member it belongs to ends with it.
  // Between two elements of the outermost array no member is open, so what
  // is written may go to the drain.
  const auto finished = [&] {
    if (stack.empty()) return;
    if (!stack.back().object) {
      // Member offsets point into `out`, so it may be emptied just while no object is open. With
      // one frame on the stack, and that an array, this holds.
      if (drain != nullptr && stack.size() == 1 && out.size() >= kCjDrainBytes) (*drain)(out);
      return;
    }
    // The value may have been a whole container; its closing bracket is already in `out`, so the
    // member's text includes it.
    stack.back().members.back().end = out.size();
    stack.back().expectName = true;
  };
  while (true) {
    auto tok = t.Next();
    if (!tok) return cjFail(fmt::format("decode records: {}", tok.error().message));
    if (tok->kind == TokenKind::End) return cjFail("decode records: unexpected end of JSON input");
    if (tok->kind == TokenKind::EndObject || tok->kind == TokenKind::EndArray) {
      Frame& frame = stack.back();
      // An empty container closes on the same line, as {} or [].
      if (frame.count > 0) {
        // For {"b":1,"a":2} at level 0 the text of b takes bytes 2 to 10 of `out` and that of a
        // bytes 12 to 20, with a comma and newline between. The texts are joined again as a,
        // separator, b: 18 bytes, the same length as before, so the reserve is exact.
        if (!frame.sorted) {
          std::vector<const Member*> order;
          order.reserve(frame.members.size());
          for (const Member& m : frame.members) order.push_back(&m);
          // Names compare byte by byte, so "B" comes before "a". Equal names would end up in no
          // fixed order, which is one reason duplicates must be refused before this point.
          std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
          const std::size_t from = frame.members.front().begin;
          std::string sorted;
          sorted.reserve(out.size() - from);
          for (const Member* m : order) {
            if (!sorted.empty()) sorted += ",\n";
            sorted.append(out, m->begin, m->end - m->begin);
          }
          // Cuts back to the first member's indentation; the opening brace and its newline stay in
          // place.
          out.resize(from);
          out += sorted;
        }
        out += '\n';
        cjIndent(out, frame.level);
      }
      out += frame.object ? '}' : ']';
      stack.pop_back();
      // Returns without going through the drain, so the last part of the text is left in `out` for
      // the caller to take.
      if (stack.empty()) return {};
      finished();
      continue;
    }
    if (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.object && frame.expectName) {
        separate(frame);
        // Comparing with the previous name is enough: if no neighbours are out of order, the whole
        // object is sorted, and closing it costs no copy.
        if (!frame.members.empty() && tok->text < frame.members.back().name) frame.sorted = false;
        // Steps back over the indentation that `separate` has just written, so a member's text
        // carries its own indentation but not the comma and newline before it. That is what lets
        // the texts change places.
        frame.members.push_back(Member{tok->text, out.size() - static_cast<std::size_t>(frame.level + 1) * 2, 0});
        jsonstrict::AppendCanonicalString(out, tok->text);
        out += ": ";
        frame.expectName = false;
        continue;
      }
      // Elements get their separator here; a member's value does not, as it goes on the same line
      // as its name.
      if (!frame.object) separate(frame);
    }
    switch (tok->kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray: {
        const bool object = tok->kind == TokenKind::BeginObject;
        out += object ? '{' : '[';
        // The outermost container takes the caller's level, an inner one lies one below its
        // parent.
        const int at = stack.empty() ? level : stack.back().level + 1;
        stack.push_back(Frame{object, at, object, true, 0, {}});
        continue;
      }
      case TokenKind::String: jsonstrict::AppendCanonicalString(out, tok->text); break;
      case TokenKind::Number: {
        auto text = canonicalizeJSONNumber(tok->text);
        // A number past the canonical limits keeps its own error, without the "decode records"
        // prefix.
        if (!text) return std::unexpected(text.error());
        out += *text;
        break;
      }
      case TokenKind::True: out += "true"; break;
      case TokenKind::False: out += "false"; break;
      default: out += "null"; break;
    }
    if (stack.empty()) return {};
    finished();
  }
}

}  // namespace

// --- resource limits -------------------------------------------------------

ResourceLimits DefaultResourceLimits() { return ResourceLimits{16777216, 4194304, 64, 500000, 10000}; }

// The ceilings that Validate holds a limit against. The values go by position, so moving a field
// of the struct would silently change what a number limits. The third value is the same as in
// DefaultResourceLimits, leaving no room above the default there.
ResourceLimits HardResourceLimits() { return ResourceLimits{67108864, 16777216, 64, 2000000, 100000}; }

bool ResourceLimits::IsZero() const { return *this == ResourceLimits{}; }

// Reports the first bad field in the order of the table. Zero is refused like a negative value, so
// a default left at zero does not mean "no limit"; a value equal to its ceiling passes.
std::expected<void, errors::Error> ResourceLimits::Validate() const {
  const ResourceLimits hard = HardResourceLimits();
  const struct {
    std::string_view name;
    std::int64_t value;
    std::int64_t ceiling;
  } fields[] = {
      {"MaxObjectBytes", MaxObjectBytes, hard.MaxObjectBytes}, {"MaxIndexBytes", MaxIndexBytes, hard.MaxIndexBytes},
      {"MaxJSONDepth", MaxJSONDepth, hard.MaxJSONDepth},       {"MaxJSONTokens", MaxJSONTokens, hard.MaxJSONTokens},
      {"MaxRecords", MaxRecords, hard.MaxRecords},
  };
  for (const auto& f : fields) {
    if (f.value <= 0) return cjFail(fmt::format("ResourceLimits.{} must be positive", f.name));
    if (f.value > f.ceiling) return cjFail(fmt::format("ResourceLimits.{} exceeds hard ceiling {}", f.name, f.ceiling));
  }
  return {};
}

std::expected<void, errors::Error> ValidateObjectStoreDocumentSize(std::string_view data, std::int64_t limit,
                                                                  std::string_view label) {
  // The sign is tested before the cast, since -1 turned into an unsigned number would be huge and
  // admit everything. A size equal to the limit passes, and a limit of zero admits just empty
  // data.
  if (limit >= 0 && data.size() <= static_cast<std::uint64_t>(limit)) return {};
  return cjFail(fmt::format("{} exceeds {}-byte safety limit", label, limit));
}

// --- structure --------------------------------------------------------------

std::expected<void, errors::Error> RejectDuplicateJSONKeys(std::string_view data, std::int64_t maxDepth,
                                                          std::int64_t maxTokens) {
  if (!strutil::ValidUTF8(data)) return cjFail("JSON must be valid UTF-8");

  JSONTokenizer t(data);
  std::int64_t budget = maxTokens;
  struct Frame {
    bool object = false;
    // The names met so far; records hold a handful, so a list is searched
    // until it grows long enough for a set to pay.
    std::vector<std::string> list;
    std::unordered_set<std::string> names;
    bool insert(std::string name) {
      constexpr std::size_t kListed = 16;
      // The 17th distinct name copies the 16 listed ones into the set, and from then on the set
      // alone decides. The list stays as it is, so its size keeps sending later names that way.
      if (list.size() < kListed) {
        if (std::find(list.begin(), list.end(), name) != list.end()) return false;
        list.push_back(std::move(name));
        return true;
      }
      if (names.empty()) names.insert(list.begin(), list.end());
      return names.insert(std::move(name)).second;
    }
  };
  // Iterative, so the walk's stack is the heap's, whatever maxDepth is.
  std::vector<Frame> stack;

  const auto readCounted = [&]() -> std::expected<Token, std::string> {
    // Brackets, names and scalars each cost one: {"a":[1]} takes 6. The budget is tested before
    // reading, so a document with exactly maxTokens passes, and the final look for trailing text
    // is not charged.
    if (budget <= 0) return std::unexpected(fmt::format("JSON exceeds maximum token count {}", maxTokens));
    auto tok = t.Next();
    if (!tok) return std::unexpected(tok.error().message);
    --budget;
    return std::move(*tok);
  };
  // Begins the value at `depth`: a scalar ends it, a container opens a frame.
  const auto beginValue = [&](std::int64_t depth) -> std::expected<void, std::string> {
    // A scalar counts at the depth where it stands. With maxDepth 1, [] passes but [1] fails,
    // because the 1 is at depth 2.
    if (depth > maxDepth) return std::unexpected(fmt::format("JSON exceeds maximum depth {}", maxDepth));
    auto tok = readCounted();
    if (!tok) return std::unexpected(tok.error());
    if (cjIsScalar(tok->kind)) return {};
    if (tok->kind == TokenKind::BeginArray || tok->kind == TokenKind::BeginObject) {
      stack.push_back(Frame{tok->kind == TokenKind::BeginObject, {}, {}});
      return {};
    }
    if (tok->kind == TokenKind::End) return std::unexpected(std::string("unexpected end of JSON input"));
    return std::unexpected(fmt::format("unexpected delimiter {}", quoteText(cjTokenText(*tok))));
  };
  const auto walk = [&]() -> std::expected<void, std::string> {
    if (auto r = beginValue(1); !r) return r;
    while (!stack.empty()) {
      const auto next = t.PeekNonSpace();
      // Also false at the end of the text or on a failed peek; the read that follows then reports
      // the fault, or finds that it got no closing bracket.
      const bool more = next.has_value() && *next != ']' && *next != '}';
      // Derived from the open containers, so a value inside the outermost one is at depth 2. It
      // must be taken before beginValue, which may push a frame.
      const auto childDepth = static_cast<std::int64_t>(stack.size()) + 1;
      if (!stack.back().object) {
        if (more) {
          if (auto r = beginValue(childDepth); !r) return r;
          continue;
        }
        auto close = readCounted();
        if (!close) return std::unexpected(close.error());
        if (close->kind != TokenKind::EndArray) return std::unexpected(std::string("array is not closed"));
        stack.pop_back();
        continue;
      }
      if (more) {
        auto name = readCounted();
        if (!name) return std::unexpected(name.error());
        if (name->kind != TokenKind::String) return std::unexpected(std::string("object key is not a string"));
        // Checked within the innermost open object, so the same name may appear again in another
        // object, nested or next to it.
        if (!stack.back().insert(name->text)) {
          return std::unexpected(fmt::format("duplicate object key {}", quoteText(name->text)));
        }
        if (auto r = beginValue(childDepth); !r) return r;
        continue;
      }
      auto close = readCounted();
      if (!close) return std::unexpected(close.error());
      if (close->kind != TokenKind::EndObject) return std::unexpected(std::string("object is not closed"));
      stack.pop_back();
    }
    return {};
  };
  if (auto r = walk(); !r) return cjFail(fmt::format("invalid JSON: {}", r.error()));

  auto trailing = t.Next();
  if (!trailing) return cjFail(fmt::format("invalid trailing JSON: {}", trailing.error().message));
  if (trailing->kind != TokenKind::End) return cjFail("JSON has multiple top-level values");
  return {};
}

// --- strict decoding --------------------------------------------------------

std::expected<jsonstrict::Value, errors::Error> DecodeStrictJSON(std::string_view data) {
  auto v = objectcontract::tokens::decodeJSONValue(data);
  // A plain error with the tokenizer's message, not a ContractError as cjFail would make.
  if (!v) return std::unexpected(errors::New(v.error().message));
  return std::move(*v);
}

namespace {

template <class Fields>
std::expected<Fields, errors::Error> cjDecodeExactFields(std::string_view data,
                                                         std::span<const std::string_view> allowed,
                                                         std::span<const std::string_view> required,
                                                         std::string_view label) {
  const auto notObject = [&](std::string_view why) {
    return cjFail(fmt::format("{} must be a JSON object: {}", label, why));
  };
  Fields fields;
  // An object is read in one walk, its members kept as they pass; the
  // tokenizer names a fault at the same place as a separate syntax pass.
  JSONTokenizer t(data);
  auto first = t.Next();
  // A tokenizer fault on the first token also takes the other branch, where cjReadOne reads from
  // the start again and reports it.
  if (first && first->kind == TokenKind::BeginObject) {
    while (true) {
      auto key = t.Next();
      if (!key) return notObject(key.error().message);
      if (key->kind == TokenKind::EndObject) break;
      auto value = t.Next();
      if (!value) return notObject(value.error().message);
      auto span = objectcontract::tokens::skipValue(t, *value);
      if (!span) return notObject(span.error().message);
      // If the mapped type is a view, the value points into `data` and is good just as long as
      // that text. A repeated name replaces the earlier value here; refusing duplicates is the job
      // of RejectDuplicateJSONKeys.
      fields[key->text] = typename Fields::mapped_type(data.substr(span->begin, span->end - span->begin));
    }
    auto trailing = t.Next();
    if (!trailing) return notObject(trailing.error().message);
    if (trailing->kind != TokenKind::End) {
      return notObject(fmt::format("invalid character {} after top-level value",
                                   objectcontract::tokens::describeByte(
                                       static_cast<unsigned char>(data[trailing->begin]))));
    }
  } else {
    auto one = cjReadOne(data);
    if (!one) return notObject(one.error());
    // A null gets the plain message, while another kind such as an array also has its kind named.
    if (one->kind == TokenKind::Null || strutil::TrimSpace(data) == "null") {
      return cjFail(fmt::format("{} must be a JSON object", label));
    }
    return notObject(fmt::format("json: cannot unmarshal {} into an object", cjKindName(one->kind)));
  }
  // Unknown names are looked for before missing ones, so a misspelled required field is reported
  // as unknown. The match is exact, including letter case.
  for (const auto& [name, raw] : fields) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return cjFail(fmt::format("{} contains unknown or non-canonical field {}", label, quoteText(name)));
    }
  }
  for (const auto& name : required) {
    if (fields.find(name) == fields.end()) return cjFail(fmt::format("{} requires field {}", label, quoteText(name)));
  }
  return fields;
}

}  // namespace

std::expected<RawObjectFields, errors::Error> DecodeExactObjectFields(std::string_view data,
                                                                     std::span<const std::string_view> allowed,
                                                                     std::span<const std::string_view> required,
                                                                     std::string_view label) {
  return cjDecodeExactFields<RawObjectFields>(data, allowed, required, label);
}

std::expected<RawObjectFieldViews, errors::Error> DecodeExactObjectFieldViews(std::string_view data,
                                                                             std::span<const std::string_view> allowed,
                                                                             std::span<const std::string_view> required,
                                                                             std::string_view label) {
  return cjDecodeExactFields<RawObjectFieldViews>(data, allowed, required, label);
}

// The same list serves as allowed and required at all three levels, so the names must match
// exactly, with none extra and none missing. Scope and window are taken apart just for this check;
// their values, and those of the schema version and records, are not examined, and the caller gets
// the top-level fields.
std::expected<RawObjectFieldViews, errors::Error> validateExactObjectEnvelope(std::string_view data) {
  static constexpr std::string_view kTop[] = {"schemaVersion", "scope", "window", "records"};
  static constexpr std::string_view kScope[] = {"domain", "accountId"};
  static constexpr std::string_view kWindow[] = {"start", "endExclusive"};
  auto top = DecodeExactObjectFieldViews(data, kTop, kTop, "Object");
  if (!top) return std::unexpected(top.error());
  if (auto r = DecodeExactObjectFieldViews(top->at("scope"), kScope, kScope, "Object.scope"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = DecodeExactObjectFieldViews(top->at("window"), kWindow, kWindow, "Object.window"); !r) {
    return std::unexpected(r.error());
  }
  return top;
}

// --- canonical form ---------------------------------------------------------

std::expected<std::string, errors::Error> canonicalizeJSONNumber(std::string_view text) {
  // Tested before the text is tokenized or quoted in a message, so an overlong number is neither
  // scanned nor echoed. An empty text gives this same error.
  if (text.empty() || text.size() > kCjMaxNumberChars) return cjFail("JSON number exceeds canonical size limit");
  if (!cjValidNumberText(text)) return cjFail(fmt::format("invalid JSON number {}", quoteText(text)));
  auto canonical = jsonstrict::CanonicalDecimalNumber(text);
  if (!canonical) return cjFail(canonical.error().text);
  return std::move(*canonical);
}

std::expected<jsonstrict::Value, errors::Error> canonicalizeJSONValue(const jsonstrict::Value& value) {
  auto canonical = jsonstrict::CanonicalValue(value, jsonstrict::CanonicalNumbers::Decimal);
  if (!canonical) return cjFail(canonical.error().text);
  return std::move(*canonical);
}

jsonstrict::Value SortedJSONObjects(const jsonstrict::Value& value) { return jsonstrict::SortedObjects(value); }

std::expected<std::string, errors::Error> MarshalCanonicalJSON(const jsonstrict::Value& value,
                                                              CanonicalMemberOrder order) {
  auto bytes = jsonstrict::EncodeCanonical(value, order);
  if (!bytes) return cjMarshalFail(bytes.error());
  return std::move(*bytes);
}

std::expected<void, errors::Error> AppendCanonicalJSON(std::string& out, const jsonstrict::Value& value, int level,
                                                      CanonicalMemberOrder order) {
  if (auto r = jsonstrict::AppendCanonical(out, value, level, order); !r) return cjMarshalFail(r.error());
  return {};
}

namespace {

// `checked` says that RejectDuplicateJSONKeys has already passed these records, under limits the
// caller accepts. Depth, token count, duplicates and trailing text are then not looked at again,
// though the size still is.
std::expected<void, errors::Error> cjAppendRecords(std::string& out, std::string_view records, int level,
                                                   const ResourceLimits& limits, bool checked) {
  const std::string_view trimmed = strutil::TrimSpace(records);
  // Tested ahead of the JSON check so that absent or null records read as "must be an array" and
  // not as a syntax error.
  if (records.empty() || trimmed == "null") return cjFail("records must be an array");
  if (auto r = ValidateObjectStoreDocumentSize(records, limits.MaxObjectBytes, "Object.records"); !r) {
    return std::unexpected(r.error());
  }
  if (!checked) {
    if (auto r = RejectDuplicateJSONKeys(records, limits.MaxJSONDepth, limits.MaxJSONTokens); !r) {
      return std::unexpected(r.error());
    }
  }
  // Runs after the JSON check, so in the unchecked case malformed text is reported as invalid JSON
  // even if it is not an array.
  if (trimmed.empty() || trimmed.front() != '[') return cjFail("records must be an array");
  // A number can fail halfway through the records; cutting back to this mark leaves the caller's
  // text as it was before the call.
  const std::size_t mark = out.size();
  if (auto r = cjWriteRaw(out, records, level); !r) {
    out.resize(mark);
    return r;
  }
  return {};
}

}  // namespace

std::size_t CanonicalRecordsSizeHint(std::string_view records, int level) {
  // cjWriteRaw's layout: a line of its own, indented two spaces a level,
  // for every element and for the closing bracket of a container that has
  // any, and ": " after each name. Shorter numbers only make it a little
  // long; escapes written longer than they came get the slack.
  std::size_t size = 0;
  std::size_t depth = level > 0 ? static_cast<std::size_t>(level) : 0;
  bool inString = false;
  bool escaped = false;
  bool opened = false;  // a container just began: its first element has no line yet
  const auto line = [&] { size += 1 + 2 * depth; };
  for (const char c : records) {
    if (inString) {
      ++size;
      // Tracks the escape, so the quote in \" does not end the string and brackets inside a string
      // are not taken for structure.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '}' || c == ']') {
      // Lowered before the line is counted, because a closing bracket is indented like the line
      // that opened its container.
      if (depth > 0) --depth;
      // Still set when nothing came after the opening bracket: an empty container gets no line of
      // its own.
      if (!opened) line();
      opened = false;
      ++size;
      continue;
    }
    if (c == ',') {
      ++size;
      line();
      continue;
    }
    if (opened) {
      line();
      opened = false;
    }
    ++size;
    if (c == ':') {
      // For the blank written after the colon.
      ++size;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      opened = true;
    }
  }
  return size + size / 64 + 64;
}

std::expected<void, errors::Error> AppendCanonicalRecords(std::string& out, std::string_view records, int level,
                                                          const ResourceLimits& limits) {
  return cjAppendRecords(out, records, level, limits, false);
}

std::expected<void, errors::Error> AppendCheckedCanonicalRecords(std::string& out, std::string_view records,
                                                                 int level, const ResourceLimits& limits) {
  return cjAppendRecords(out, records, level, limits, true);
}

// Compares while writing, so `expected` is not copied and the canonical records are not held
// whole. The result is the number of bytes of `expected` they took up, which may be fewer than it
// has, or npos if they differ. The records must have passed RejectDuplicateJSONKeys, as this does
// not run it.
std::expected<std::size_t, errors::Error> MatchCheckedCanonicalRecords(std::string_view expected,
                                                                      std::string_view records, int level,
                                                                      const ResourceLimits& limits) {
  const std::string_view trimmed = strutil::TrimSpace(records);
  if (records.empty() || trimmed == "null") return cjFail("records must be an array");
  if (auto r = ValidateObjectStoreDocumentSize(records, limits.MaxObjectBytes, "Object.records"); !r) {
    return std::unexpected(r.error());
  }
  if (trimmed.empty() || trimmed.front() != '[') return cjFail("records must be an array");
  std::size_t at = 0;
  bool same = true;
  const CjDrain compare = [&](std::string& part) {
    // substr throws if the offset lies past the end. While `same` holds, the text so far has
    // matched and `at` is within `expected`; after a mismatch the short circuit skips the call
    // although `at` goes on growing.
    same = same && expected.substr(at).starts_with(part);
    at += part.size();
    // Must be emptied here: the writer goes on appending to this string, and what stayed would be
    // compared twice.
    part.clear();
  };
  std::string part;
  // Twice the block, so an element that runs past the threshold by up to another block needs no
  // reallocation.
  part.reserve(kCjDrainBytes * 2);
  // Writing goes on after a mismatch, so a bad number later in the records still comes back as an
  // error and not as a plain difference.
  if (auto r = cjWriteRaw(part, records, level, &compare); !r) return std::unexpected(r.error());
  // The writer does not drain its last part, and short records are not drained at all, so the
  // remainder is compared here.
  compare(part);
  return same ? at : std::string_view::npos;
}

bool IsSHA256Checksum(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // 71 characters in all. The length is tested first, and upper-case hex digits are refused, so a
  // digest has one accepted spelling.
  if (text.size() != kPrefix.size() + 64 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace sellbox::objectcontract
