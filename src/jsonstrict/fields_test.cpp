// Pins field tables (FieldsOf) and their dialects: encoding in table order, strict faults per bad input, loose
// any-case keys, forgiving reads of wrong types, raw members, level order of faults, where a fault sits,
// member-wise reads. Small records (Span, Box, Sheet and others) each declare a table for the test.
#include "jsonstrict/fields_detail.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sellbox::jsonstrict::fields {
namespace {

// Each text of `cases` fails to read into a fresh T under dialect D, with
// the fault beside it.
template <class D, class T>
void expectDecodeFaults(std::span<const std::pair<const char*, const char*>> cases) {
  // Texts must be valid JSON, since the parsed result is dereferenced unchecked. A failed ASSERT
  // leaves only this helper, so the calling test carries on with its next statement.
  for (const auto& [text, want] : cases) {
    T value;
    auto r = Decode<D>(*jsonstrict::Decode(text), value);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

enum class Color { None, Red, Blue };

// Maps both ways between enumerator and stored text: Blue writes as "blue", and a text with no
// entry here, such as "green", faults as a wrong `name`.
constexpr std::array<std::pair<Color, std::string_view>, 3> kColors{
    {{Color::None, ""}, {Color::Red, "red"}, {Color::Blue, "blue"}}};
const auto& EnumNames(std::type_identity<Color>) { return kColors; }

// Box takes this in through Inline, so "from" and "to" sit among the box's own keys and no
// "window" key exists.
struct Span {
  std::string From;
  std::string To;
};

struct Part {
  std::string Name;
  // The width sets the accepted range: 255 is the largest count, and both 256 and -1 fault as
  // "integer in range" instead of wrapping.
  std::uint8_t Count = 0;
};

struct Box {
  std::string ID;
  std::int64_t Size = 0;
  bool Open = false;
  double Weight = 0;
  Color Tint = Color::None;
  // Being optional separates unset from false: an engaged false is written as "sealed":false,
  // while a plain false in Open is left out under the same Emit::OmitEmpty.
  std::optional<bool> Sealed;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::vector<Part> Parts;
  std::map<std::string, Part> Spares;
  std::optional<Part> Lid;
  Span Window;
  std::string Local;  // not stored
};

const auto& FieldsOf(std::type_identity<Span>) {
  static const auto table = Record<Span>("span", Bytes::Free, Member("from", &Span::From, Emit::OmitEmpty),
                                         Member("to", &Span::To, Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<Part>) {
  static const auto table = Record<Part>("part", Bytes::Free, Member("name", &Part::Name, Emit::Always, Need::Required),
                                         Member("count", &Part::Count, Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<Box>) {
  // Output follows the order of these entries. A member with no Emit argument is written even when
  // empty, so Box{} still gives "size":0, "weight":0 and "lid":null, while NullWhenEmpty turns an
  // empty tags list into null. Local has no entry, so neither encoding nor Equal looks at it.
  static const auto table = Record<Box>(
      "box", Bytes::Frozen, Member("id", &Box::ID, Emit::Always, Need::Required), Member("size", &Box::Size),
      Member("open", &Box::Open, Emit::OmitEmpty), Member("weight", &Box::Weight),
      Member("tint", &Box::Tint, Emit::OmitEmpty), Member("sealed", &Box::Sealed, Emit::OmitEmpty),
      Member("tags", &Box::Tags, Emit::NullWhenEmpty), Member("labels", &Box::Labels, Emit::OmitEmpty),
      Member("parts", &Box::Parts, Emit::OmitEmpty), Member("spares", &Box::Spares, Emit::OmitEmpty),
      Member("lid", &Box::Lid), Inline(&Box::Window));
  return table;
}

std::string describe(const Mismatch& m) {
  // Indexed by the numeric value of m.expected, so the words must stay in the order of the Expect
  // enumerators. An enumerator added in the middle needs its word at the same position, or the
  // later faults are worded wrongly.
  static constexpr const char* kWords[] = {"object", "text",      "bool", "integer", "integer in range",
                                           "number", "list",      "text item", "map", "text value", "name"};
  std::string text = std::string(m.field) + ": want " + kWords[static_cast<int>(m.expected)] + ", got " +
                     std::string(TypeWord(m.found));
  // Only some mismatches carry an item, the record name of a container's elements: an object given
  // for parts reads "parts: want list, got object of part".
  if (!m.item.empty()) text += " of " + std::string(m.item);
  return text;
}

struct Strict {
  using Error = std::string;
  // With the two null rules off, null inside a list is a fault: "tags":[null] wants a text item
  // and "parts":[null] wants an object.
  static constexpr Rules kRules{.unknown = UnknownKeys::Refuse, .refuse_duplicate_keys = true,
                                .null_items_empty = false, .null_record_empty = false};
  static Error WrongType(const Mismatch& m) { return describe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
  // DecodeDocument starts from text, so it needs a wording for parse errors, and a repeated key
  // arrives here as well. Forgiving, used only with Decode on parsed values, does without this
  // function.
  static Error Syntax(const DecodeError& e) { return "syntax: " + e.message; }
};

// Keys in any case, read in document order, unknown keys ignored.
struct Loose {
  using Error = std::string;
  // The null rules stay at their defaults here, which read a null list item as an empty element
  // and a null record as an empty record.
  static constexpr Rules kRules{.keys = Keys::AnyCase, .order = Order::Document};
  static Error WrongType(const Mismatch& m) { return describe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
  static Error Syntax(const DecodeError& e) { return "syntax: " + e.message; }
};

// Fills the members with values that tell the Emit rules apart: Sealed is engaged but false, and
// the spare "q" has count 0, which OmitEmpty drops, giving {"name":"q"}.
Box fullBox() {
  Box box;
  box.ID = "b1";
  box.Size = -3;
  box.Open = true;
  box.Weight = 0.1;
  box.Tint = Color::Blue;
  box.Sealed = false;
  box.Tags = {"x", "y"};
  box.Labels = {{"k", "v"}};
  box.Parts = {{"p", 2}};
  box.Spares = {{"s", {"q", 0}}};
  box.Lid = Part{"lid", 1};
  box.Window = {"a", "b"};
  // Set only to show that it is lost: the record read back has an empty Local and still compares
  // equal.
  box.Local = "scratch";
  return box;
}

TEST(Fields, EncodesInTableOrderAndReadsBack) {
  // The inner Encode turns the record into a Value by its table, and the outer one turns that
  // Value into text.
  EXPECT_EQ(jsonstrict::Encode(Encode(fullBox())),
            R"({"id":"b1","size":-3,"open":true,"weight":0.1,"tint":"blue","sealed":false,"tags":["x","y"],)"
            R"("labels":{"k":"v"},"parts":[{"name":"p","count":2}],"spares":{"s":{"name":"q"}},)"
            R"("lid":{"name":"lid","count":1},"from":"a","to":"b"})");
  EXPECT_EQ(jsonstrict::Encode(Encode(Box{})), R"({"id":"","size":0,"weight":0,"tags":null,"lid":null})");

  Box back;
  ASSERT_TRUE(DecodeDocument<Strict>(jsonstrict::Encode(Encode(fullBox())), back));
  EXPECT_TRUE(Equal(back, fullBox()));  // Local is no stored member
  EXPECT_EQ(back.Local, "");
  // Changes a record inside a map, so the next check proves that Equal goes down into nested
  // records and does not stop at keys or sizes.
  back.Spares["s"].Count = 9;
  EXPECT_FALSE(Equal(back, fullBox()));
}

TEST(Fields, StrictDecodeNamesTheFaultOfEachBadInput) {
  // Three numeric faults differ. 1.5 and 1e400 are not integers, while 18446744073709551615 is a
  // whole number above the int64 maximum of 9223372036854775807 and so faults for its range. A
  // null id counts as absent here, hence "missing id" and not a wrong type.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "box: want object, got array"},
      {R"({"id":"a","extra":1})", "unknown extra"},
      {R"({"id":"a","id":"b"})", "syntax: duplicate key \"id\""},
      {R"({"size":1})", "missing id"},
      {R"({"id":null})", "missing id"},
      {R"({"id":1})", "id: want text, got number"},
      {R"({"id":"a","size":1.5})", "size: want integer, got number"},
      {R"({"id":"a","size":1e400})", "size: want integer, got number"},
      {R"({"id":"a","size":18446744073709551615})", "size: want integer in range, got number"},
      {R"({"id":"a","parts":[{"name":"p","count":-1}]})", "count: want integer in range, got number"},
      {R"({"id":"a","parts":[{"name":"p","count":256}]})", "count: want integer in range, got number"},
      {R"({"id":"a","parts":[{"count":1}]})", "missing name"},
      {R"({"id":"a","parts":[null]})", "part: want object, got null"},
      {R"({"id":"a","parts":{}})", "parts: want list, got object of part"},
      {R"({"id":"a","spares":[]})", "spares: want map, got array of part"},
      {R"({"id":"a","tags":[null]})", "tags: want text item, got null"},
      {R"({"id":"a","labels":{"k":2}})", "labels: want text value, got number"},
      {R"({"id":"a","tint":"green"})", "tint: want name, got string"},
      {R"({"id":"a","weight":"1"})", "weight: want number, got string"},
      {R"({"id":"a","open":"yes"})", "open: want bool, got string"},
      {R"({"id":"a","from":7})", "from: want text, got number"},
  };
  for (const auto& [text, want] : cases) {
    // A new box for each text keeps members read before one fault from reaching the next case.
    Box box;
    auto r = DecodeDocument<Strict>(text, box);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(Fields, LooseDialectMatchesAnyCaseAndKeepsTheLastSpelling) {
  Box box;
  auto r = Decode<Loose>(*jsonstrict::Decode(R"({"ID":"a","id":"b","Extra":1,"tags":[null,"t"],"lid":null,
                                                  "FROM":"f","parts":[null]})"),
                         box);
  ASSERT_TRUE(r) << r.error();
  // "ID" and "id" are two distinct keys to the parser but match one member here, so the later
  // value "b" replaces "a".
  EXPECT_EQ(box.ID, "b");
  EXPECT_EQ(box.Tags, (std::vector<std::string>{"", "t"}));
  EXPECT_FALSE(box.Lid.has_value());
  // Matching in any case reaches inlined members too: "FROM" fills Window.From.
  EXPECT_EQ(box.Window.From, "f");
  ASSERT_EQ(box.Parts.size(), 1u);
  // The null element became an empty Part, and its required name was not asked for.
  EXPECT_EQ(box.Parts[0].Name, "");
  // Document order: the first bad key in the input is the one reported.
  r = Decode<Loose>(*jsonstrict::Decode(R"({"open":1,"id":2})"), box);
  // Both members have a wrong type. The table lists id first, but open comes first in the input,
  // so open is the one named.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open: want bool, got number");
  // A whole document of null is accepted under the same default rule as a null element, even
  // though Box has a required id.
  EXPECT_TRUE(Decode<Loose>(*jsonstrict::Decode("null"), box));
}

struct Forgiving {
  using Error = std::string;
  // A value of the wrong type is treated as if its key were not there. An optional member then
  // passes without a fault, and a required one is reported through Missing.
  static constexpr Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const Mismatch& m) { return describe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
};

struct Note {
  std::string Text;
  std::string Old;  // read from older files, never written
  std::int64_t Count = 0;
};

const auto& FieldsOf(std::type_identity<Note>) {
  // Emit::Never stops writing only: "old" is still read into Old but does not show up when the
  // note is encoded.
  static const auto table =
      Record<Note>("note", Bytes::Free, Member("text", &Note::Text, Emit::Always, Need::Required),
                   Member("old", &Note::Old, Emit::Never), Member("count", &Note::Count));
  return table;
}

TEST(Fields, ForgivingDialectReadsAWrongTypeAsAbsentAndNeverWritesAReadOnlyMember) {
  Note note;
  // "parts" is no key of Note and passes because unknown keys are ignored by default; "many" is
  // text where an integer belongs, so count reads as absent.
  ASSERT_TRUE(Decode<Forgiving>(*jsonstrict::Decode(R"({"text":"t","old":"o","count":"many","parts":[1]})"), note));
  EXPECT_EQ(note.Text, "t");
  EXPECT_EQ(note.Old, "o");
  EXPECT_EQ(note.Count, 0);
  EXPECT_EQ(jsonstrict::Encode(Encode(note)), R"({"text":"t","count":0})");
  // Out of range is a wrong type too; a required member so read is missing.
  ASSERT_TRUE(Decode<Forgiving>(*jsonstrict::Decode(R"({"text":"t","count":18446744073709551615})"), note));
  EXPECT_EQ(note.Count, 0);
  // The text is present but is a number, so it counts as absent, and being required it faults as
  // missing and not as a wrong type.
  auto r = Decode<Forgiving>(*jsonstrict::Decode(R"({"text":7})"), note);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing text");
}


// Raw members and the level-by-level fault order.
struct Cell {
  std::string Name;
  // Held as a Value, so the number keeps its spelling. The codec in the table wants a whole number
  // but sets no range: 18446744073709551615 passes, 1.5 faults.
  Value Size;
};

struct Sheet {
  std::string Title;
  Value Body;
  Value Any;
  // Checked against the table of Cell on reading but kept as the raw value, so its own key order
  // survives. Head goes through a real Cell and is written in table order instead.
  Value Spec;
  std::optional<Cell> Head;
  std::vector<std::string> Names;
  std::vector<Value> Rows;
};

const auto& FieldsOf(std::type_identity<Cell>) {
  static const auto table =
      Record<Cell>("cell", Bytes::Frozen, Member("name", &Cell::Name, Emit::Always, Need::Required),
                   MemberWith<RawOf<Expect::Integer>>("size", &Cell::Size, Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<Sheet>) {
  // The codecs given to MemberWith decide what is checked and what is kept. ListWith applies its
  // inner codec per element, so [{},2] faults under "rows" for the number. OrNull lets names be
  // null even in a dialect where null is a value and a null title is refused.
  static const auto table = Record<Sheet>(
      "sheet", Bytes::Frozen, Member("title", &Sheet::Title, Emit::Always, Need::Required),
      MemberWith<RawOf<Expect::Map>>("body", &Sheet::Body, Emit::OmitEmpty),
      Member("any", &Sheet::Any, Emit::OmitEmpty), MemberWith<RawRecord<Cell>>("spec", &Sheet::Spec, Emit::OmitEmpty),
      Member("head", &Sheet::Head, Emit::OmitEmpty),
      MemberWith<OrNull<ValueCodec<std::vector<std::string>>>>("names", &Sheet::Names, Emit::NullWhenEmpty),
      MemberWith<ListWith<RawOf<Expect::Map>>>("rows", &Sheet::Rows, Emit::OmitEmpty));
  return table;
}

struct Levels {
  using Error = std::string;
  // Within one record the faults come in stages: unknown keys, then missing members, then wrong
  // types of its own members, and only then the records inside it. As null is not absent here, a
  // null title is a wrong type and not a missing member.
  static constexpr Rules kRules{.order = Order::Levels, .unknown = UnknownKeys::Refuse, .null_is_absent = false,
                                .null_items_empty = false, .null_record_empty = false};
  static Error WrongType(const Mismatch& m) { return describe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  // Optional for a dialect: where it is declared, a missing member is worded by it together with
  // the record name. Strict lacks it, and its fault for the same record is plain "missing title".
  static Error MissingIn(std::string_view record, std::string_view key) {
    return "missing " + std::string(key) + " in " + std::string(record);
  }
  static Error Unknown(std::string_view record, std::string_view key) {
    return "unknown " + std::string(key) + " in " + std::string(record);
  }
};

TEST(Fields, RawMembersKeepWhatWasReadAndWriteItBack) {
  // Written in the table's member order, so the output can be compared with it byte for byte. The
  // forms that could get lost are 1.50, "z" before "a" in body, "size" before "name" in spec, and
  // an integer beyond int64.
  const std::string text =
      R"({"title":"t","body":{"z":1,"a":1.50},"any":[1,"x",null],"spec":{"size":18446744073709551615,"name":"n"},)"
      R"("head":{"name":"h","size":-2},"names":null,"rows":[{"b":[]},{}]})";
  Sheet sheet;
  auto r = Decode<Levels>(*jsonstrict::Decode(text), sheet);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(jsonstrict::Encode(Encode(sheet)), text);  // key order and number forms as read
  EXPECT_TRUE(sheet.Names.empty());
  ASSERT_TRUE(sheet.Head);
  EXPECT_EQ(sheet.Head->Size, -2);
  Sheet other = sheet;
  EXPECT_TRUE(Equal(sheet, other));
  // Adds a key to the empty second row, showing that Equal compares the contents of raw values as
  // well.
  other.Rows[1]["c"] = 1;
  EXPECT_FALSE(Equal(sheet, other));
  // A raw member never set counts as empty and is left out under OmitEmpty, while names still
  // writes null through NullWhenEmpty.
  Sheet bare;
  bare.Title = "t";
  EXPECT_EQ(jsonstrict::Encode(Encode(bare)), R"({"title":"t","names":null})");
}

TEST(Fields, LevelsOrderReportsEachRecordWholeBeforeTheRecordsInside) {
  // In the fourth case spec holds an unknown key and comes first in the input, yet body is
  // reported, because its type belongs to the sheet's own level. In the fifth, spec precedes head
  // in the table, so the missing name in spec wins over the unknown "q" in head.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"body":[],"zz":1})", "unknown zz in sheet"},
      {R"({"body":[]})", "missing title in sheet"},                                   // missing before types
      {R"({"title":1,"spec":{"x":1}})", "title: want text, got number"},              // own types before records
      {R"({"title":"t","spec":{"x":1},"body":[]})", "body: want map, got array"},
      {R"({"title":"t","head":{"q":1},"spec":{"size":1}})", "missing name in cell"},  // then records in table order
      {R"({"title":"t","spec":{"name":"n","size":1.5}})", "size: want integer, got number"},
      {R"({"title":"t","spec":null})", "cell: want object, got null"},
      {R"({"title":"t","head":[]})", "cell: want object, got array"},
      {R"({"title":"t","rows":[{},2]})", "rows: want map, got number"},
      {R"({"title":"t","names":["a",null]})", "names: want text item, got null"},
      {R"({"title":"t","names":"a"})", "names: want list, got string"},
      {R"({"title":null})", "title: want text, got null"},  // null is a value here
  };
  expectDecodeFaults<Levels, Sheet>(cases);
  // The same record under table order reads (and fails) member by member,
  // and a dialect without MissingIn words a missing member by its key alone.
  Sheet sheet;
  // The title is wrong as well, but the unknown key is reported before any member is read.
  auto r = Decode<Strict>(*jsonstrict::Decode(R"({"title":1,"zz":1})"), sheet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown zz");
  // Here the sheet lacks its title and the empty spec lacks its name; title comes first in the
  // table and is the one named.
  r = Decode<Strict>(*jsonstrict::Decode(R"({"spec":{}})"), sheet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing title");
}


struct Shelf {
  std::vector<Part> Rows;
  std::map<std::string, Part> Bins;
  std::optional<Part> Top;
  std::map<std::string, Part> Extra;  // only the wider document's reader takes it
};

// An empty tag: a dialect that derives from it gets to read the members wrapped in
// ReadWhen<WideShelf, ...>.
struct WideShelf {};

const auto& FieldsOf(std::type_identity<Shelf>) {
  // For a dialect without the tag, "extra" is passed over without a fault and Extra stays empty.
  // Emit::Never keeps it out of the output whichever dialect filled it.
  static const auto table = Record<Shelf>(
      "shelf", Bytes::Free, Member("rows", &Shelf::Rows), Member("bins", &Shelf::Bins), Member("top", &Shelf::Top),
      MemberWith<ReadWhen<WideShelf, ValueCodec<std::map<std::string, Part>>>>("extra", &Shelf::Extra, Emit::Never));
  return table;
}

struct Placed {
  using Error = std::string;
  // The two null rules cover different containers: a null record in a list is a fault, while a
  // null map value is dropped together with its key.
  static constexpr Rules kRules{.null_record_empty = false, .null_values_absent = true};
  static Error WrongType(const Mismatch& m) {
    // Indexed by the numeric value of m.place, so the order must match the enumerators of that
    // type.
    static constexpr const char* kPlaces[] = {"member", "list item", "map value"};
    return describe(m) + " as " + kPlaces[static_cast<int>(m.place)] + " under " + std::string(m.member);
  }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
};

// Takes its rules and fault wording from Placed; the second base alone makes it differ, by
// switching on the read of "extra".
struct PlacedWide : Placed, WideShelf {};

TEST(Fields, FaultsSayWhereTheValueSitsAndNullMapValuesAreLeftOut) {
  // The fault names the record, "part", while m.member gives the key of the container that holds
  // it. In the last case the bad value lies inside a part, where no container key is set, so the
  // text ends after "under ".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"rows":[{"name":"a"},1]})", "part: want object, got number as list item under rows"},
      {R"({"rows":[null]})", "part: want object, got null as list item under rows"},
      {R"({"bins":{"b":[]}})", "part: want object, got array as map value under bins"},
      {R"({"top":"x"})", "part: want object, got string as member under top"},
      // inside an element the place is the member's again
      {R"({"bins":{"b":{"name":"n","count":"2"}}})", "count: want integer, got string as member under "},
  };
  expectDecodeFaults<Placed, Shelf>(cases);
  Shelf shelf;
  const auto doc = *jsonstrict::Decode(R"({"bins":{"a":null,"b":{"name":"n"}},"extra":{"e":{"name":"e"}}})");
  ASSERT_TRUE(Decode<Placed>(doc, shelf));
  // Only "b" remains: the null under "a" made no entry, not even an empty Part.
  ASSERT_EQ(shelf.Bins.size(), 1u);
  EXPECT_EQ(shelf.Bins.at("b").Name, "n");
  EXPECT_TRUE(shelf.Extra.empty());  // a reader of the narrower document leaves it alone
  ASSERT_TRUE(Decode<PlacedWide>(doc, shelf));
  ASSERT_EQ(shelf.Extra.size(), 1u);
  EXPECT_EQ(shelf.Extra.at("e").Name, "e");
  // Extra holds an entry by now and is still not written, while the unset top is written as null.
  EXPECT_EQ(jsonstrict::Encode(Encode(shelf)), R"({"rows":[],"bins":{"b":{"name":"n"}},"top":null})");
  // Without the rule a null map value reads as its record reads null.
  auto strict = Decode<Strict>(*jsonstrict::Decode(R"({"bins":{"a":null}})"), shelf);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "part: want object, got null");
}

struct Jot {
  std::string Title;
  std::string Body;  // its bytes as written
  std::int64_t N = 0;
};

const auto& FieldsOf(std::type_identity<Jot>) {
  // RawText stores the JSON text of body in a plain string and writes it back as JSON, not as a
  // quoted string.
  static const auto table =
      Record<Jot>("jot", Bytes::Free, Member("title", &Jot::Title), MemberWith<RawText>("body", &Jot::Body),
                   Member("n", &Jot::N, Emit::Always, Need::Required));
  return table;
}

struct MemberWise {
  using Error = std::string;
  // The keys of the record are checked in document order before any member is read, so an unknown
  // or repeated key anywhere wins over a wrong type earlier in the input.
  static constexpr Rules kRules{.order = Order::Document, .unknown = UnknownKeys::Refuse,
                                .refuse_duplicate_keys = true, .null_is_absent = false};
  static Error WrongType(const Mismatch& m) { return describe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
  // Receives the record name as well as the key, which gives "repeated n in jot".
  static Error Duplicate(std::string_view record, std::string_view key) {
    return "repeated " + std::string(key) + " in " + std::string(record);
  }
};

struct Hollow {};

// A table may have no members at all: {} then reads, and any key is unknown.
const auto& FieldsOf(std::type_identity<Hollow>) {
  static const auto table = Record<Hollow>("hollow", Bytes::Free);
  return table;
}

TEST(Fields, MemberWiseReadKeepsRawBytesAndChecksKeysInOrder) {
  Hollow hollow;
  EXPECT_TRUE(DecodeMembers<MemberWise>(" {} ", hollow));
  EXPECT_EQ(DecodeMembers<MemberWise>(R"({"a":1})", hollow).error(), "unknown a");  // a record of no members

  Jot note;
  auto r = DecodeMembers<MemberWise>(R"( {"body": {"b":1.50,"a":"\u0041"} ,"title":"t","n":2} )", note);
  ASSERT_TRUE(r) << r.error();
  // The bytes run from the opening to the closing brace: the spaces around the value are gone, but
  // 1.50 and the escape stay as written.
  EXPECT_EQ(note.Body, R"({"b":1.50,"a":"\u0041"})");
  EXPECT_EQ(note.Title, "t");
  // Writing parses the stored bytes again, so the escape comes out as A, while the number keeps
  // its form 1.50.
  EXPECT_EQ(jsonstrict::Encode(Encode(note)), R"({"title":"t","body":{"b":1.50,"a":"A"},"n":2})");
  ASSERT_TRUE(DecodeMembers<MemberWise>(R"({"n":1,"body":null})", note));
  EXPECT_EQ(note.Body, "null");  // null is a value under this dialect
  // Decoded from a value, the member holds its compact text.
  ASSERT_TRUE(Decode<MemberWise>(*jsonstrict::Decode(R"({"n":1,"body":[1, 2]})"), note));
  EXPECT_EQ(note.Body, "[1,2]");

  // In the first two cases the key met first decides: "zz" stands before the second n in one and
  // after it in the other.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n":1,"zz":1,"n":2})", "unknown zz"},           // keys in document order
      {R"({"n":1,"n":2,"zz":1})", "repeated n in jot"},
      {R"({"title":5,"zz":1})", "unknown zz"},             // keys before members
      {R"({"title":5,"n":"x"})", "title: want text, got number"},
      {R"({"body":1})", "missing n"},
      {R"({"title":null,"n":1})", "title: want text, got null"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeMembers<MemberWise>(text, note);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

struct InPlace : MemberWise {
  // Hides the rules of MemberWise completely, so what is not repeated falls back to its default.
  // Null counts as absent again, which is why a null title reads without a fault below.
  static constexpr Rules kRules{.order = Order::Document, .unknown = UnknownKeys::Refuse, .unknown_in_place = true};
};

TEST(Fields, UnknownKeyInPlaceIsNamedWhereTheInputMeetsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":5,"zz":1,"n":1})", "title: want text, got number"},  // the bad member comes first
      {R"({"zz":1,"title":5,"n":1})", "unknown zz"},
      {R"({"title":"t","zz":null,"n":1})", "unknown zz"},  // null or not, the key is unknown
      {R"({"title":"t","n":1,"zz":1})", "unknown zz"},     // after every member read well
      {R"({"title":"t"})", "missing n"},
  };
  // Reads each text both from its bytes and from a parsed value, as the two paths must report the
  // same fault.
  for (const auto& [text, want] : cases) {
    Jot byMembers;
    auto members = DecodeMembers<InPlace>(text, byMembers);
    ASSERT_FALSE(members) << text;
    EXPECT_EQ(members.error(), want) << text;
    Jot byValue;
    auto value = Decode<InPlace>(*jsonstrict::Decode(text), byValue);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), want) << text;
  }
  Jot note;
  ASSERT_TRUE(DecodeMembers<InPlace>(R"({"n":3,"title":null,"body":[1 ]})", note));
  EXPECT_EQ(note.N, 3);
  // The space before the bracket is part of the value's bytes and is kept.
  EXPECT_EQ(note.Body, "[1 ]");
}

struct Late {
  Cell Early;
  Cell Tail;
  std::string Z;
};

const auto& FieldsOf(std::type_identity<Late>) {
  // ReadLast delays only the reading of tail, past z, which follows it in the table. Encoding
  // still writes tail before z.
  static const auto table = Record<Late>("late", Bytes::Free, Member("early", &Late::Early),
                                         MemberWith<ReadLast<ValueCodec<Cell>>>("tail", &Late::Tail),
                                         Member("z", &Late::Z));
  return table;
}

TEST(Fields, ReadLastTakesAMemberAfterThePlainOnesItsTypeIncluded) {
  // Early and tail are both cells, but the shape of early is checked along with the plain members.
  // With 1 for tail and 2 for z, the fault of z is therefore reported first, and that of tail
  // shows only when z raises none.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"early":1,"tail":1,"z":2})", "cell: want object, got number"},  // a record's shape comes with the level
      {R"({"tail":1,"z":2})", "z: want text, got number"},                  // ReadLast's comes after it
      {R"({"tail":1})", "cell: want object, got number"},
      {R"({"tail":{"name":"n"},"early":{}})", "missing name in cell"},
  };
  expectDecodeFaults<Levels, Late>(cases);
  Late late;
  ASSERT_TRUE(Decode<Levels>(*jsonstrict::Decode(R"({"tail":{"name":"n","size":2},"z":"z"})"), late));
  EXPECT_EQ(late.Tail.Name, "n");
  // The input had no "early", and it is written all the same, with the empty name its table emits
  // and without the unset size.
  EXPECT_EQ(jsonstrict::Encode(Encode(late)), R"({"early":{"name":""},"tail":{"name":"n","size":2},"z":"z"})");
}


// --- members read from their bytes alone ---

// Keeps a member's bytes and the JSON type of the value it was handed.
struct BytesSeen {
  std::string Bytes;
  std::string Type;
};

struct BytesOnlyCodec {
  // Tells the member-wise read that this codec needs the bytes only, so it is handed an empty
  // value of the right JSON type and not the decoded contents.
  static constexpr bool kBytesOnly = true;
  static bool Empty(const BytesSeen& v) { return v.Bytes.empty(); }
  // Compares the bytes alone; Type only records what the last read was handed.
  static bool Same(const BytesSeen& a, const BytesSeen& b) { return a.Bytes == b.Bytes; }
  // Bytes must hold valid JSON, because the parse result is dereferenced unchecked.
  static Value Write(const BytesSeen& v) { return *jsonstrict::Decode(v.Bytes); }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, BytesSeen& out) {
    out.Type = TypeWord(v);
    // Builds the empty value that matches the type of v and compares. They differ only if v came
    // with contents, so the added words reveal a value that was decoded in full.
    if (v != detail::Hollow(jsonstrict::Encode(v))) out.Type += " with contents";
    return RawText::Read<D>(v, key, out.Bytes);
  }
};

struct Sack {
  BytesSeen Items;
  std::vector<std::int64_t> Counts;
};

const auto& FieldsOf(std::type_identity<Sack>) {
  // The second member has an ordinary codec, which shows that the bytes-only treatment goes by
  // member and not by record.
  static const auto table = Record<Sack>("sack", Bytes::Free, MemberWith<BytesOnlyCodec>("items", &Sack::Items),
                                         Member("counts", &Sack::Counts));
  return table;
}

TEST(Fields, BytesOnlyMemberIsHandedAnEmptyValueOfItsType) {
  // The expected bytes keep the inner spacing, the escape and the exponent form, while the type
  // comes from the empty value alone.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"items": [ {"a": [1, 2]}, 3 ], "counts": [4]})", R"([ {"a": [1, 2]}, 3 ])", "array"},
      {R"({"items":{"b":{"c":1.50}}})", R"({"b":{"c":1.50}})", "object"},
      {R"({"items":"x\u0041"})", R"("x\u0041")", "string"},
      {R"({"items":-1.5e3})", "-1.5e3", "number"},
      {R"({"items":true})", "true", "bool"},
      {R"({"items":null})", "null", "null"},  // null is a value under this dialect
  };
  for (const auto& [text, bytes, type] : cases) {
    Sack sack;
    auto r = DecodeMembers<MemberWise>(text, sack);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sack.Items.Bytes, bytes) << text;
    EXPECT_EQ(sack.Items.Type, type) << text;
  }
  // The other members are decoded as ever; read from a value, the codec sees it whole.
  Sack sack;
  ASSERT_TRUE(DecodeMembers<MemberWise>(R"({"items":[1],"counts":[4, 5]})", sack));
  EXPECT_EQ(sack.Counts, (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(DecodeMembers<MemberWise>(R"({"items":[1],"counts":"x"})", sack).error(), "counts: want list, got string");
  // A parsed value has no source bytes, so the codec gets the full array and stores its compact
  // text, "[1,2]" without the space.
  ASSERT_TRUE(Decode<MemberWise>(*jsonstrict::Decode(R"({"items":[1, 2]})"), sack));
  EXPECT_EQ(sack.Items.Type, "array with contents");
  EXPECT_EQ(sack.Items.Bytes, "[1,2]");
}

}  // namespace
}  // namespace sellbox::jsonstrict::fields
