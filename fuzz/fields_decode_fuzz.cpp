// Fuzzes the field-table decoder: a strict and a loose dialect over records
// with every kind of member, with the invariants that tie decode, encode and
// comparison together.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"

namespace f = sellbox::jsonstrict::fields;
namespace js = sellbox::jsonstrict;

namespace fuzzrecords {

enum class Kind { None, Small, Large };

// None pairs with the empty string, the same state a Doc starts in.
constexpr std::array<std::pair<Kind, std::string_view>, 3> kKinds{
    {{Kind::None, ""}, {Kind::Small, "small"}, {Kind::Large, "large"}}};
// The argument carries only a type, so an overload can be chosen without a Kind value. Because
// Kind is its template argument, argument-dependent lookup also searches this namespace.
const auto& EnumNames(std::type_identity<Kind>) { return kKinds; }

struct Range {
  std::string From;
  std::string To;
};

// Count holds 0 to 255, so a JSON number such as 256 cannot be stored in it. Delta is optional,
// which keeps an absent number apart from a 0.
struct Item {
  std::string Name;
  std::uint8_t Count = 0;
  std::optional<std::int32_t> Delta;
};

// The members cover signed and unsigned 64-bit numbers, a double, an enum, optionals, lists, maps
// and nested records, so one input can reach the handling of each. A new kind of member needs a
// line in the table below as well, or it is neither read nor written.
struct Doc {
  std::string ID;
  std::int64_t Size = 0;
  std::uint64_t Total = 0;
  bool Flag = false;
  double Score = 0;
  Kind Mode = Kind::None;
  std::optional<bool> Sealed;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::vector<Item> Items;
  std::map<std::string, Item> Named;
  std::optional<Item> Main;
  // Its keys stand directly in the document's object, not under a key of their own, because the
  // table adds it with Inline.
  Range Window;
};

// The table is built once, on the first call, and handed out by reference; it holds member
// pointers and no record data, so all decodes can share it.
const auto& FieldsOf(std::type_identity<Range>) {
  static const auto table =
      f::Record<Range>("range", f::Bytes::Free, f::Member("from", &Range::From, f::Emit::OmitEmpty),
                       f::Member("to", &Range::To, f::Emit::OmitEmpty));
  return table;
}

// The name is required on reading, so it is written even when empty. Were it omitted like the
// others, an Item with an empty name would encode to something strict decoding refuses.
const auto& FieldsOf(std::type_identity<Item>) {
  static const auto table =
      f::Record<Item>("item", f::Bytes::Free, f::Member("name", &Item::Name, f::Emit::Always, f::Need::Required),
                      f::Member("count", &Item::Count, f::Emit::OmitEmpty),
                      f::Member("delta", &Item::Delta, f::Emit::OmitEmpty));
  return table;
}

// Keys need not match member names: Mode is read and written as "kind". The id is written always
// for the same reason as an item's name. Tags are null when empty, so decoding has to take that
// null back as an empty list for the round trip to hold.
const auto& FieldsOf(std::type_identity<Doc>) {
  static const auto table = f::Record<Doc>(
      "doc", f::Bytes::Free, f::Member("id", &Doc::ID, f::Emit::Always, f::Need::Required),
      f::Member("size", &Doc::Size), f::Member("total", &Doc::Total, f::Emit::OmitEmpty),
      f::Member("flag", &Doc::Flag, f::Emit::OmitEmpty), f::Member("score", &Doc::Score),
      f::Member("kind", &Doc::Mode, f::Emit::OmitEmpty), f::Member("sealed", &Doc::Sealed, f::Emit::OmitEmpty),
      f::Member("tags", &Doc::Tags, f::Emit::NullWhenEmpty), f::Member("labels", &Doc::Labels, f::Emit::OmitEmpty),
      f::Member("items", &Doc::Items, f::Emit::OmitEmpty), f::Member("named", &Doc::Named, f::Emit::OmitEmpty),
      f::Member("main", &Doc::Main), f::Inline(&Doc::Window));
  return table;
}

}  // namespace fuzzrecords

namespace {

// The detail is a string_view with no terminating zero promised, hence the explicit length. abort
// is what makes libFuzzer stop and keep the input.
[[noreturn]] void fuzzFail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// This dialect decides which inputs reach the round-trip checks. Its errors are plain strings,
// mostly the member's key, so a failed re-decode can print what was refused.
struct Strict {
  using Error = std::string;
  static constexpr f::Rules kRules{.unknown = f::UnknownKeys::Refuse, .refuse_duplicate_keys = true,
                                   .null_items_empty = false, .null_record_empty = false};
  // The callback is a check of its own: a mismatch that names no field ends the run, even though
  // refusing the input would be a normal result.
  static Error WrongType(const f::Mismatch& m) {
    if (m.field.empty()) fuzzFail("mismatch without a field", "");
    return std::string(m.field);
  }
  static Error Missing(std::string_view key) { return std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return std::string(key); }
  static Error Syntax(const js::DecodeError& e) { return e.message; }
};

struct Loose {
  using Error = std::string;
  // Rules not named here keep their defaults. Taking keys in any case and in document order must
  // still give the same record for whatever Strict accepts.
  static constexpr f::Rules kRules{.keys = f::Keys::AnyCase, .order = f::Order::Document};
  static Error WrongType(const f::Mismatch& m) { return std::string(m.field); }
  static Error Missing(std::string_view key) { return std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return std::string(key); }
  static Error Syntax(const js::DecodeError& e) { return e.message; }
};

// Members of another type read as absent; nothing but a missing required
// member or a document that is no object fails.
struct Forgiving {
  using Error = std::string;
  // There is no Syntax member here or in UnknownLast, because both are only given values that
  // js::Decode has already parsed.
  static constexpr f::Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const f::Mismatch& m) { return std::string(m.field); }
  static Error Missing(std::string_view key) { return std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return std::string(key); }
};

// The strict rules with unknown keys named after the members and null no
// absent member.
struct UnknownLast {
  using Error = std::string;
  static constexpr f::Rules kRules{.unknown = f::UnknownKeys::Refuse, .null_is_absent = false,
                                   .null_items_empty = false, .null_record_empty = false, .unknown_last = true};
  // ReadingRecord is state kept by the decoder while it works, so it can be asked here, in the
  // middle of a decode. The entry point checks that it is empty again afterwards.
  static Error WrongType(const f::Mismatch& m) {
    // Only a misplaced record at the top is met outside every record.
    if (f::ReadingRecord().empty() && m.expected != f::Expect::Object) fuzzFail("mismatch outside a record", m.field);
    return std::string(m.field);
  }
  static Error Missing(std::string_view key) { return std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return std::string(key); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzrecords::Doc loose;
  // The text is parsed once and the value read under three dialects, each into a fresh record. A
  // refusal is fine, so these results are dropped; what counts is that no callback check fires.
  if (auto value = js::Decode(text)) {
    (void)f::Decode<Loose>(*value, loose);
    fuzzrecords::Doc forgiven;
    (void)f::Decode<Forgiving>(*value, forgiven);
    fuzzrecords::Doc last;
    (void)f::Decode<UnknownLast>(*value, last);
    // Decoding over a record keeps what the input leaves out.
    fuzzrecords::Doc over;
    // The value is planted before decoding so that a reset shows. With {"id":"x"} there is no
    // "from", so "kept" must survive; with {"id":"x","from":"a"} it may be overwritten, which is
    // why the condition leaves that case out.
    over.Window.From = "kept";
    if (f::DecodeOver<Forgiving>(*value, over) && value->is_object() && !value->contains("from") &&
        over.Window.From != "kept") {
      fuzzFail("decode over lost a member", text);
    }
    // libFuzzer runs many inputs in one process, so a scope left set by a refused decode would
    // carry over into the next input.
    if (!f::ReadingRecord().empty()) fuzzFail("reading scope left set", text);
  }

  fuzzrecords::Doc doc;
  // A refusal ends the run without a fault, as most arbitrary bytes are no valid record.
  if (!f::DecodeDocument<Strict>(text, doc)) return 0;

  // What strict decoding accepts, the loose dialect reads the same way.
  fuzzrecords::Doc again;
  // Dereferencing the parse result relies on the strict decode having just accepted the same text,
  // so this must stay after it. Equal runs only if the loose decode succeeded.
  if (!f::Decode<Loose>(*js::Decode(text), again) || !f::Equal(doc, again)) fuzzFail("loose differs", text);

  // Encoding an accepted record gives a document that reads back equal and
  // encodes to the very same bytes.
  const std::string encoded = js::Encode(f::Encode(doc));
  // The encoding is compared with a second encoding and not with the input, which may differ
  // rightly: {"id":"x","flag":false} loses its flag, since a false one is omitted.
  fuzzrecords::Doc back;
  if (auto r = f::DecodeDocument<Strict>(encoded, back); !r) fuzzFail("re-decode failed", encoded + " " + r.error());
  if (!f::Equal(doc, back)) fuzzFail("round trip differs", encoded);
  // Equal compares records while this compares text, so it also catches a key order or number
  // format that changes between two encodings.
  if (js::Encode(f::Encode(back)) != encoded) fuzzFail("encoding not stable", encoded);
  return 0;
}
