// Pins the strict JSON reader and writer: accepted values and faults with their position, containers without
// spare room, duplicate keys only when asked, depth, token and size limits, exact numbers, encode modes,
// byte-sorted keys, size and stream forms agreeing with Encode, escapes at every offset, per-object redaction.
#include "jsonstrict/encoder.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>

#include <functional>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

namespace sellbox::jsonstrict {
namespace {

using Kind = DecodeErrorKind;

// Default options: compact, stored key order, no extra escapes. Comparing this text therefore also
// checks the order in which the decoder kept the keys.
std::string compact(const Value& v) { return Encode(v); }

// The kind is printed as its enum number, so the fault of an empty input reads: kind 0 "unexpected
// end of JSON input" at 0 (1:1).
std::string describe(const DecodeError& e) {
  return "kind " + std::to_string(static_cast<int>(e.kind)) + " \"" + e.message + "\" at " +
         std::to_string(e.offset) + " (" + std::to_string(e.line) + ":" + std::to_string(e.column) + ")";
}

// Each input is decoded and written back compactly, so the expected text covers both directions:
// blanks between tokens are gone, and an escape such as \/ comes back in the writer's own form.
TEST(Decode, AcceptsValues) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" {\"a\" : [1, true, null, \"x\", -2]} \r\n\t ", R"({"a":[1,true,null,"x",-2]})"},
      {"[[], {}, [{}]]", "[[],{},[{}]]"},
      {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\""},
      // Unpaired surrogates and invalid UTF-8 inside strings become U+FFFD.
      {R"(["\ud800x", "\udc00", "\ud800\u0041"])", "[\"\xEF\xBF\xBDx\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD" "A\"]"},
      {"{\"k\xFF\":\"a\xE2\x82\"}", "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      // Without the option a repeated key keeps its place and the last value.
      {R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v) << c.in << ": " << describe(v.error());
    EXPECT_EQ(compact(*v), c.want) << c.in;
  }
}

// Containers are decoded with exactly the room they need: a reply's decoded
// size depends on it.
TEST(Decode, ContainersHoldNoSpareRoom) {
  // The string "x,]}" holds bytes that elsewhere separate or close containers; they must not
  // affect the room reserved.
  const char* inputs[] = {
      R"({"a":[1,[2,3],{},[]],"b":{"c":"x,]}","d":[[[]],{"e":[4,5,6,7,8]}]},"f":null})",
      "[{\"k\":\"\\ud800\"},\"bad \xFF\xFE\",1e400,[1e400,-0]]",
  };
  std::function<void(const Value&)> check = [&](const Value& v) {
    if (v.is_object()) {
      // Ordered objects keep their members in a vector, so they have a capacity just as arrays do.
      // For an empty container it must be 0.
      EXPECT_EQ(v.get_ref<const Value::object_t&>().capacity(), v.size()) << Encode(v);
      for (const auto& m : v.items()) check(m.value());
    } else if (v.is_array()) {
      EXPECT_EQ(v.get_ref<const Value::array_t&>().capacity(), v.size()) << Encode(v);
      for (const auto& e : v) check(e);
    }
  };
  for (const char* in : inputs) {
    auto v = Decode(in);
    ASSERT_TRUE(v) << in << ": " << describe(v.error());
    check(*v);
  }
}

TEST(Decode, RejectsWithPosition) {
  struct Case {
    std::string in;
    Kind kind;
    std::string message;
    std::int64_t offset, line, column;
  };
  // Past a complete first value the kind depends on what follows: "1 2" has a second whole value,
  // while "1 [" has an unfinished one and is Trailing. "01" is the value 0 directly followed by
  // the value 1, hence MultipleValues at byte 1.
  const Case cases[] = {
      {"", Kind::Syntax, "unexpected end of JSON input", 0, 1, 1},
      {" \n ", Kind::Syntax, "unexpected end of JSON input", 3, 2, 2},
      {"{", Kind::Syntax, "unexpected end of JSON input", 1, 1, 2},
      {"[1,\n 2,\n x]", Kind::Syntax, "invalid character 'x' looking for beginning of value", 9, 3, 2},
      {"[1,]", Kind::Syntax, "invalid character ']' looking for beginning of value", 3, 1, 4},
      {"[1 2]", Kind::Syntax, "invalid character '2' after array element", 3, 1, 4},
      {R"({"a" 1})", Kind::Syntax, "invalid character '1' after object key", 5, 1, 6},
      {R"({"a":1,})", Kind::Syntax, "invalid character '}' looking for beginning of object key string", 7, 1, 8},
      {R"({"a":1 "b":2})", Kind::Syntax, "invalid character '\"' after object key:value pair", 7, 1, 8},
      {"{1:2}", Kind::Syntax, "invalid character '1' looking for beginning of object key string", 1, 1, 2},
      {"trux", Kind::Syntax, "invalid character 'x' in literal true (expecting 'e')", 3, 1, 4},
      {"nul", Kind::Syntax, "unexpected end of JSON input", 3, 1, 4},
      {"-x", Kind::Syntax, "invalid character 'x' in numeric literal", 1, 1, 2},
      {"1.e5", Kind::Syntax, "invalid character 'e' after decimal point in numeric literal", 2, 1, 3},
      {"[1e+]", Kind::Syntax, "invalid character ']' in exponent of numeric literal", 4, 1, 5},
      {"\"a\nb\"", Kind::Syntax, "invalid character '\\n' in string literal", 2, 1, 3},
      {R"("\x")", Kind::Syntax, "invalid character 'x' in string escape code", 2, 1, 3},
      {R"("\u12g4")", Kind::Syntax, "invalid character 'g' in \\u hexadecimal character escape", 5, 1, 6},
      {R"("\u12)", Kind::Syntax, "unexpected end of JSON input", 5, 1, 6},
      {R"("\ud800\u12g4")", Kind::Syntax, "invalid character 'g' in \\u hexadecimal character escape", 11, 1, 12},
      {"\"a\x01\"", Kind::Syntax, "invalid character '\\x01' in string literal", 2, 1, 3},
      {"\"\\\xff\"", Kind::Syntax, "invalid character '\\xff' in string escape code", 2, 1, 3},
      {"[1.]", Kind::Syntax, "invalid character ']' after decimal point in numeric literal", 3, 1, 4},
      {"1e", Kind::Syntax, "unexpected end of JSON input", 2, 1, 3},
      {"\xEF\xBB\xBF{}", Kind::Syntax, "invalid character '\\xef' looking for beginning of value", 0, 1, 1},
      // After a complete value.
      {"{\"a\":1}\n  x", Kind::Trailing, "invalid character 'x' looking for beginning of value", 10, 2, 3},
      {"\"\xC3\xA9\" x", Kind::Trailing, "invalid character 'x' looking for beginning of value", 5, 1, 5},
      {"1 [", Kind::Trailing, "unexpected end of JSON input", 3, 1, 4},
      {"1 2", Kind::MultipleValues, "multiple JSON values", 2, 1, 3},
      {"{}\n{}", Kind::MultipleValues, "multiple JSON values", 3, 2, 1},
      {"01", Kind::MultipleValues, "multiple JSON values", 1, 1, 2},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    // The test must stop here if decoding succeeded: calling error() on a result that holds a
    // value is undefined behaviour.
    ASSERT_FALSE(v) << c.in;
    const DecodeError& e = v.error();
    EXPECT_EQ(e.kind, c.kind) << c.in << ": " << describe(e);
    EXPECT_EQ(e.message, c.message) << c.in;
    EXPECT_EQ(e.offset, c.offset) << c.in;
    EXPECT_EQ(e.line, c.line) << c.in;
    EXPECT_EQ(e.column, c.column) << c.in;
  }
}

// Decoding stops at the end of the first value, so an unfinished object, a stray letter or a
// second value after it is no error. A fault inside the first value still is.
TEST(Decode, FirstIgnoresWhatFollows) {
  for (std::string in : {"{\"a\":1} {", "{\"a\":1}x", "{\"a\":1}{\"b\":2}"}) {
    auto v = DecodeFirst(in);
    ASSERT_TRUE(v) << in << ": " << describe(v.error());
    EXPECT_EQ(compact(*v), R"({"a":1})");
  }
  // A number has no closing byte; it ends at the first byte that cannot continue it, here the x.
  auto num = DecodeFirst("12x");
  ASSERT_TRUE(num);
  EXPECT_EQ(compact(*num), "12");
  auto bad = DecodeFirst("[1, x] 2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset, 4);
}

TEST(Decode, DuplicateKeysRefusedOnlyWhenAsked) {
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;

  // Same name in sibling or nested objects is fine.
  const std::string fine = R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})";
  // The key a occurs four times, each time in a different object: the outer one, the one in b and
  // the two elements of c.
  EXPECT_TRUE(Decode(fine, strict));

  // Names are compared after unescaping.
  const std::string dup = R"({"x":{"a":1, "\u0061":2}})";
  auto e = Decode(dup, strict);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::DuplicateKey);
  EXPECT_EQ(e.error().message, R"(duplicate key "a")");
  // The reported byte is the opening quote of the second key, 13 here. The search uses the key as
  // spelled in the input, escape included.
  EXPECT_EQ(e.error().offset, static_cast<std::int64_t>(dup.find("\"\\u0061")));
  EXPECT_TRUE(Decode(dup));

  // A wide object takes the indexed path, in both modes.
  std::string wide = "{";
  // Forty different keys, k0 to k39, and then k7 once more, so the match is neither the first key
  // nor the one just before.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k7\":\"again\"}";
  auto w = Decode(wide, strict);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, R"(duplicate key "k7")");
  EXPECT_EQ(w.error().offset, static_cast<std::int64_t>(wide.rfind("\"k7\"")));
  auto lenient = Decode(wide);
  ASSERT_TRUE(lenient);
  // Without the option the repeat overwrites in place: there are still 40 members, k7 holds the
  // last value and k0 stays in front.
  EXPECT_EQ(lenient->size(), 40u);
  EXPECT_EQ((*lenient)["k7"], "again");
  EXPECT_EQ(lenient->begin().key(), "k0");
}

TEST(Decode, DepthLimit) {
  DecodeOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(Decode("[[]]", two));
  EXPECT_TRUE(Decode(R"({"a":[]})", two));
  // The arrays have depths 1 and 2, so the number has depth 3. The limit applies to scalars too,
  // and the fault is at the number's own byte, 2.
  auto e = Decode("[[1]]", two);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::Depth);
  EXPECT_EQ(e.error().message, "JSON exceeds maximum depth 2");
  EXPECT_EQ(e.error().offset, 2);
  EXPECT_EQ(Decode(R"({"a":{"b":1}})", two).error().offset, 10);

  // All n arrays are opened before one is closed, so the innermost has depth n. The default limit
  // is inclusive: 10000 levels pass and 10001 fail.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Decode(nested(10000)));
  EXPECT_EQ(Decode(nested(10001)).error().kind, Kind::Depth);
  DecodeOptions unlimited;
  // Zero switches the check off instead of refusing every value.
  unlimited.max_depth = 0;
  EXPECT_TRUE(Decode(nested(50000), unlimited));
}

TEST(Decode, TokenAndSizeLimits) {
  DecodeOptions four;
  four.max_tokens = 4;
  EXPECT_TRUE(Decode(R"({"a":1})", four));
  // The opening bracket and the three numbers use up the four tokens, so the fault falls on the
  // closing bracket at byte 6. Commas are not tokens.
  auto e = Decode("[1,2,3]", four);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::Tokens);
  EXPECT_EQ(e.error().message, "JSON exceeds maximum token count 4");
  EXPECT_EQ(e.error().offset, 6);
  // The look past the value is not counted.
  EXPECT_EQ(Decode(R"({"a":1} 2)", four).error().kind, Kind::MultipleValues);

  DecodeOptions three;
  three.max_bytes = 3;
  EXPECT_TRUE(Decode("[1]", three));
  // The limit covers the whole input, so the trailing blank counts. The offset is that of the
  // first byte past the limit.
  auto big = Decode("[1] ", three);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Kind::Size);
  EXPECT_EQ(big.error().offset, 3);
}

// Release frees values of any shape and depth, past the depth it walks
// itself included, and leaves null.
TEST(Release, FreesEveryShapeAndDepth) {
  Value deep = Value::array();
  // Follows the deepest container while the value grows in place. The address stays valid because
  // an outer container is not changed again once the pointer has moved into it.
  Value* inner = &deep;
  for (int i = 0; i < 100000; ++i) {
    // Even steps add an array, odd steps an object whose member k holds an array, so the next
    // push_back finds an array again. That makes 1 + 50000 + 2 * 50000 = 150001 levels.
    inner->push_back(i % 2 == 0 ? Value::array() : Value::object());
    inner = &inner->back();
    if (inner->is_object()) {
      (*inner)["k"] = Value::array();
      inner = &(*inner)["k"];
    }
  }
  // The deep value is moved in, since a copy would recurse once per level. Moving leaves a null
  // behind, so no second deep value remains to be destroyed at the end of the test.
  Value values[] = {
      std::move(deep),
      *Decode(R"({"a":[1,"a long string beyond the short form",{"b":{"c":[[],{}]}}],"d":"e","f":null})"),
      Value("text"),
      Value(3),
      Value(),
  };
  for (Value& v : values) {
    Release(v);
    EXPECT_TRUE(v.is_null());
  }
}

TEST(NonBlank, StringsWithMoreThanWhiteSpace) {
  // Member c is a no-break space: text by the ASCII rule, blank by the Unicode one. NonBlankText
  // trims ASCII blanks, so it returns the character's two bytes unchanged.
  const Value doc = Value::parse(R"({"a":" x\t","b":" \n","c":"\u00a0","d":7,"e":null,"f":["x"]})");
  struct Case {
    const char* key;
    bool ascii;
    bool unicode;
    const char* text;
  } cases[] = {
      {"a", true, true, "x"},     {"b", false, false, ""}, {"c", true, false, "\xC2\xA0"},
      {"d", false, false, ""},    {"e", false, false, ""}, {"f", false, false, ""},
      {"missing", false, false, ""},
  };
  for (const auto& c : cases) {
    // For the key "missing" this is a null pointer, which both helpers must treat like a value
    // that is no string.
    const Value* v = Member(doc, c.key);
    EXPECT_EQ(NonBlankString(v), c.ascii) << c.key;
    EXPECT_EQ(NonBlankString(v, Blanks::Unicode), c.unicode) << c.key;
    EXPECT_EQ(NonBlankText(v), c.text) << c.key;
  }
}

TEST(Numbers, ExactRoundTrip) {
  // A double printing 12.5 cannot stand for 12.50, nor the integer 0 for -0, so such spellings
  // must survive as literals. The first three numbers fit 64 bits, the next two do not.
  const char* literals[] = {
      "1234567890123456789",        // int64
      "-9223372036854775808",       // int64 minimum
      "12345678901234567890",       // uint64
      "18446744073709551616",       // 2^64
      "1234567890123456789012345",  // 25 digits
      "12.50", "0.1000", "1e400", "-1e400", "1e-400", "1E5", "-0", "0.1", "12.5", "-0.0", "1.0",
  };
  for (const char* lit : literals) {
    auto v = Decode(lit);
    ASSERT_TRUE(v) << lit << ": " << describe(v.error());
    EXPECT_TRUE(IsNumber(*v)) << lit;
    EXPECT_EQ(NumberText(*v), lit);
    EXPECT_EQ(compact(*v), lit);
  }
  // Mixed in containers, where the decoder must match each number to its
  // own literal.
  const std::string mixed = R"({"a":[1e400,-0,1.5,1e999,"1e400",12.50,7],"b":-1e400})";
  // 1e400 and 1e999 both overflow a double, so their text is all that tells them apart. The string
  // "1e400" among them must stay a string and not shift the matching.
  auto m = Decode(mixed);
  ASSERT_TRUE(m) << describe(m.error());
  EXPECT_EQ(compact(*m), mixed);

  EXPECT_TRUE(Decode("1234567890123456789")->is_number_integer());
  // 12345678901234567890 is above the signed maximum 9223372036854775807 but below 2^64, so it is
  // stored unsigned.
  EXPECT_TRUE(Decode("12345678901234567890")->is_number_unsigned());
  EXPECT_TRUE(Decode("12.5")->is_number_float());
  EXPECT_TRUE(IsNumberLiteral(*Decode("1234567890123456789012345")));
  EXPECT_TRUE(IsNumberLiteral(*Decode("12.50")));
  EXPECT_FALSE(IsNumberLiteral(*Decode("12.5")));
}

TEST(Numbers, NativeMode) {
  DecodeOptions native;
  native.numbers = NumberMode::Native;
  auto v = Decode(R"([12.50, 1234567890123456789012345, 7])", native);
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), "[12.5,1.2345678901234568e+24,7]");
  // Native mode keeps no literal text, so a number beyond the double range is an error at its
  // first byte instead of becoming infinity.
  auto over = Decode(R"([1, 1e400])", native);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "number 1e400 overflows a double");
  EXPECT_EQ(over.error().offset, 4);
}

TEST(Numbers, LiteralHelpers) {
  EXPECT_EQ(NumberText(Value(-42)), "-42");
  EXPECT_EQ(NumberText(Value(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(NumberText(Value(0.5)), "0.5");
  EXPECT_EQ(NumberText(Value("12")), "");
  EXPECT_FALSE(IsNumber(Value("12")));

  Value lit = MakeNumberLiteral("-3.140");
  EXPECT_TRUE(IsNumberLiteral(lit));
  EXPECT_EQ(Encode(Value::array({lit})), "[-3.140]");
  // The whole text must be a JSON number: leading zeros, a plus sign, a blank, or a missing digit
  // after the point or the e each give null.
  for (const char* bad : {"", "abc", "007", "1.", "+1", "1e", " 1"}) {
    EXPECT_TRUE(MakeNumberLiteral(bad).is_null()) << bad;
  }
  // A literal is recognised by its private subtype, so a binary value without it must not pass for
  // a number.
  EXPECT_FALSE(IsNumberLiteral(Value::binary(std::vector<std::uint8_t>{1, 2})));
}

TEST(Encode, Modes) {
  auto v = Decode(R"({"b":[1,{"d":null,"c":"<&>"}],"a":{},"e":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"b":[1,{"d":null,"c":"<&>"}],"a":{},"e":[]})");

  EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Encode(*v, sorted), R"({"a":{},"b":[1,{"c":"<&>","d":null}],"e":[]})");

  EncodeOptions html;
  html.escape_html = true;
  // By default the markup characters and U+2028 pass through. The expected text joins a raw
  // literal to an ordinary one because hex escapes are not read inside a raw literal.
  EXPECT_EQ(Encode(Value("<a&b> \xE2\x80\xA8")), R"("<a&b> )" "\xE2\x80\xA8\"");
  EXPECT_EQ(Encode(Value("<a&b> \xE2\x80\xA8"), html), R"("\u003ca\u0026b\u003e \u2028")");

  EncodeOptions pretty;
  pretty.indent = 2;
  // Empty containers stay on one line as {} and [], while each member or element of the others
  // gets its own.
  EXPECT_EQ(Encode(*v, pretty),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"c\": \"<&>\"\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": []\n"
            "}");

  EncodeOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_EQ(Encode(Value("\xC3\xA9\xF0\x9F\x98\x80"), ascii), R"("\u00e9\ud83d\ude00")");
  // DEL (0x7f) is written raw here, though the fingerprint form escapes it.
  EXPECT_EQ(Encode(Value(std::string("\x01\x1f\x7f", 3))), "\"\\u0001\\u001f\x7f\"");

  // nlohmann::json stores its keys sorted, so a comes first even without sort_keys.
  nlohmann::json plain = {{"z", 1}, {"a", {1.5, "x"}}};
  EXPECT_EQ(Encode(plain), R"({"a":[1.5,"x"],"z":1})");
}

TEST(Encode, DoublesPrintAsNlohmannDoes) {
  const double values[] = {1.0, 0.1, -0.0, 1e21, 1.5e-7, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5};
  for (double d : values) {
    EXPECT_EQ(Encode(Value(d)), Value(d).dump()) << d;
  }
  EXPECT_EQ(Encode(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(Encode(Value(std::nan(""))), "null");
}

TEST(Encode, SortsByBytes) {
  Value v = Value::object();
  // The keys start with the bytes 0x42 (B), 0x61 (a), 0x62 (b) and 0xC3. Bytes must compare as
  // unsigned; as signed chars the last key would come first.
  v["b"] = 1;
  v["\xC3\xA9"] = 2;
  v["B"] = 3;
  v["a"] = Value::object({{"y", 1}, {"x", 2}});
  EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Encode(v, sorted), "{\"B\":3,\"a\":{\"x\":2,\"y\":1},\"b\":1,\"\xC3\xA9\":2}");
}

TEST(Encode, InvalidUTF8IsReplacedNotThrown) {
  Value v = Value::object();
  v["k\xFF"] = "a\xC3(b\xED\xA0\x80";
  const std::string fffd = "\xEF\xBF\xBD";
  // C3 lacks its continuation byte, so it alone is replaced and the parenthesis is kept. ED A0 80
  // would encode a surrogate; no byte of it starts a valid character, so it gives three U+FFFD.
  EXPECT_EQ(Encode(v), "{\"k" + fffd + "\":\"a" + fffd + "(b" + fffd + fffd + fffd + "\"}");
  EncodeOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_EQ(Encode(Value("\xFF"), ascii), R"("\ufffd")");
  // Non-finite doubles have no JSON form.
  EXPECT_EQ(Encode(Value(std::numeric_limits<double>::infinity())), "null");
}

// The size-only and the streaming forms must agree with Encode byte for byte
// under every option, including texts longer than the stream's buffer.
TEST(Encode, SizeAndStreamMatchText) {
  Value nested = Value::object();
  nested["z"] = Value::array({Value::object({{"y", "<b>"}, {"a", Value::array()}}), Value::object()});
  nested["\xC3\xA9"] = MakeNumberLiteral("123456789012345678901234567890");
  nested["a"] = -0.0;
  Value many = Value::array();
  for (int i = 0; i < 5000; ++i) many.push_back(Value::object({{"k", i}, {"s", "\xE6\x96\x87&"}}));
  // The string of length 12 takes in the terminating zero of its 11-character literal, so a NUL
  // byte is written too. The invalid samples include a code point past U+10FFFF and a character
  // cut off at the end.
  const Value values[] = {
      Value(),
      Value(true),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(0.1),
      Value(std::numeric_limits<double>::quiet_NaN()),
      MakeNumberLiteral("-1.50e+400"),
      Value(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 12)),
      Value("<&> \xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80"),
      Value("bad \xFF \xC3( \xED\xA0\x80 \xF4\x90\x80\x80 end\xE6\x96"),
      Value::object({{"k\xFF", "v"}, {"B", 1}, {"a", 2}}),
      nested,
      Value(std::string(40000, 'x') + "<"),
      many,
  };
  for (int indent : {-1, 2}) {
    for (bool sortKeys : {false, true}) {
      for (bool html : {false, true}) {
        for (bool ascii : {false, true}) {
          const EncodeOptions o{.indent = indent, .sort_keys = sortKeys, .escape_html = html, .ensure_ascii = ascii};
          // One Encoder over every value twice: the second pass meets
          // each object's shape remembered.
          Encoder encoder(o);
          // Both begin with the same text, so Append must add to what the string already holds and
          // not replace it.
          std::string appended = "start", expected = "start";
          for (int pass = 0; pass < 2; ++pass) {
            for (const Value& v : values) {
              const std::string text = Encode(v, o);
              std::ostringstream os;
              EncodeTo(os, v, o);
              // Cut to 80 bytes because some of the values print tens of thousands.
              SCOPED_TRACE(text.substr(0, 80));
              EXPECT_EQ(EncodedSize(v, o), text.size());
              EXPECT_EQ(os.str(), text);
              encoder.Append(appended, v);
              expected += text;
            }
          }
          EXPECT_TRUE(appended == expected);  // megabytes: no diff printed
        }
      }
    }
  }
  // The nlohmann::json overloads are declared separately, so they get a check of their own, with
  // markup and an invalid byte in one string.
  const nlohmann::json plain = {{"z", "<\xFF>"}, {"a", {1.5, nullptr}}};
  const EncodeOptions sortedHTML{.sort_keys = true, .escape_html = true};
  std::ostringstream os;
  EncodeTo(os, plain, sortedHTML);
  EXPECT_EQ(os.str(), Encode(plain, sortedHTML));
  EXPECT_EQ(EncodedSize(plain, sortedHTML), Encode(plain, sortedHTML).size());
}

// The key is compared as decoded, before escaping: the one printed as pass\"word holds a plain
// quote. Whole keys are compared, so "tokens" does not match.
bool jsonTestSecretKey(std::string_view key) { return key == "token" || key == "pass\"word"; }

// Plain runs are scanned eight bytes at a time: a character that needs
// care at any offset of a word must still be caught. nlohmann's dump()
// escapes valid text the same way.
TEST(Encode, EscapesAtEveryOffsetOfALongRun) {
  const std::string specials[] = {"\"", "\\", "\x1f", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7f", "<"};
  for (std::size_t run = 0; run < 20; ++run) {
    for (const std::string& special : specials) {
      // The first special character starts at byte 0 to 19, so it meets each position within a
      // group of eight at least twice. The second ends the text: with a run of 3 and a one-byte
      // special it is byte 20.
      const std::string text = std::string(run, 'a') + special + std::string(19 - run, 'b') + special;
      SCOPED_TRACE(run);
      EXPECT_EQ(Encode(Value(text)), Value(text).dump());
    }
  }
  EXPECT_EQ(Encode(Value(std::string(13, 'a') + "<b>&"), {.escape_html = true}),
            "\"" + std::string(13, 'a') + "\\u003cb\\u003e\\u0026\"");
}

// Shapes are remembered by depth and stored key order: objects that share
// some keys, reorder them or nest differently must each still come out as
// Encode writes them, with redaction and non-finite counting per object.
TEST(Encode, EncoderRedactsAndCountsPerObject) {
  const double inf = std::numeric_limits<double>::infinity();
  // The first two cases are equal, so the second meets a remembered shape. The third stores the
  // same keys in another order, and the fourth has "tokens", which must not be redacted. The last
  // is a string equal to a secret key: keys are matched, values are not.
  struct Case {
    Value value;
    const char* want;  // compact, sorted
    // Non-finite doubles inside a redacted value count as well: in the case with 3, b holds one
    // and token hides two, though the output shows a single null.
    std::size_t nonFinite;
  } cases[] = {
      {Value::object({{"b", 1}, {"token", "t"}, {"a", 2}}), R"({"a":2,"b":1,"token":"[X]"})", 0},
      {Value::object({{"b", 1}, {"token", "t"}, {"a", 2}}), R"({"a":2,"b":1,"token":"[X]"})", 0},
      {Value::object({{"a", 2}, {"token", "t"}, {"b", 1}}), R"({"a":2,"b":1,"token":"[X]"})", 0},
      {Value::object({{"b", 1}, {"tokens", "t"}, {"a", 2}}), R"({"a":2,"b":1,"tokens":"t"})", 0},
      {Value::object({{"b", inf}, {"token", {1.0, inf, {{"x", inf}}}}, {"a", 2}}), R"({"a":2,"b":null,"token":"[X]"})",
       3},
      {Value::object({{"b", {{"token", 1}, {"c", inf}}}, {"pass\"word", "p"}}),
       R"({"b":{"c":null,"token":"[X]"},"pass\"word":"[X]"})", 1},
      {Value::array({Value::object({{"token", 1}}), Value::object({{"token", 2}, {"z", {{"token", 3}}}})}),
       R"([{"token":"[X]"},{"token":"[X]","z":{"token":"[X]"}}])", 0},
      {Value::object({{"b", 1}, {"token", "t"}}), R"({"b":1,"token":"[X]"})", 0},
      {Value("token"), R"("token")", 0},
  };
  // One encoder serves all the cases, so whatever it remembers from one object is in force for the
  // next.
  Encoder encoder({.sort_keys = true}, jsonTestSecretKey, "[X]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    // The count returned is for this call alone, even though the encoder is shared.
    EXPECT_EQ(encoder.Append(out, c.value), c.nonFinite);
    EXPECT_EQ(out, c.want);
  }
  // Nesting past the depths whose shapes are remembered is redacted alike.
  Value deep = Value::object({{"token", inf}, {"k", 1}});
  // Value and expected text are wrapped together 40 times. The key token sorts before v, so it
  // leads in the text though it is stored second.
  std::string want = R"({"k":1,"token":"[X]"})";
  for (int i = 0; i < 40; ++i) {
    deep = Value::object({{"v", deep}, {"token", "t"}});
    want = R"({"token":"[X]","v":)" + want + "}";
  }
  std::string out;
  // The one infinity lies under token in the innermost of 41 objects, and it is counted although
  // the output shows [X] in its place.
  EXPECT_EQ(encoder.Append(out, deep), 1u);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace sellbox::jsonstrict
