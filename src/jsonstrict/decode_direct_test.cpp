// The direct reader against the checked way: on every text it takes, the
// very same value (types, number kinds, bits of doubles, literals, key
// order); on every text, Decode's answer is the checked way's, errors
// included byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "jsonstrict/decode_ways.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::CheckedDecode;
using jsonstrict_internal::DirectDecode;

// Why two values differ, or "" when they are the same in every respect
// nlohmann's == overlooks (1 and 1u and 1.0 compare equal there).
std::string sameOrWhy(const Value& a, const Value& b, const std::string& at = "$") {
  // Once the types match, a's type stands for both sides, so the get and size calls in each case
  // fit b as well.
  if (a.type() != b.type()) return at + ": type " + a.type_name() + " vs " + b.type_name();
  switch (a.type()) {
    case Value::value_t::number_float:
      // Bit patterns are compared because == on doubles calls 0.0 and -0.0 equal, while their sign
      // bits differ.
      if (std::bit_cast<std::uint64_t>(a.get<double>()) != std::bit_cast<std::uint64_t>(b.get<double>())) {
        return at + ": double bits differ";
      }
      return "";
    case Value::value_t::object: {
      if (a.size() != b.size()) return at + ": member counts differ";
      // Members are paired by position, not looked up by name, so a changed order shows up as a
      // key mismatch. The equal sizes checked above keep ib in range, since the loop tests only ia
      // against its end.
      auto ia = a.items().begin();
      auto ib = b.items().begin();
      for (; ia != a.items().end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return at + ": key " + ia.key() + " vs " + ib.key();
        if (auto d = sameOrWhy(ia.value(), ib.value(), at + "." + ia.key()); !d.empty()) return d;
      }
      return "";
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return at + ": element counts differ";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto d = sameOrWhy(a[i], b[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
      }
      return "";
    }
    default:
      // Strings, booleans, integers, and literals with their subtype.
      return a == b ? "" : at + ": " + a.dump() + " vs " + b.dump();
  }
}

// Folds every field the tests compare into one string, so a single equality check covers kind,
// message and position, and a failure prints both errors whole.
std::string errorText(const DecodeError& e) {
  return std::to_string(static_cast<int>(e.kind)) + " \"" + e.message + "\" at " + std::to_string(e.offset) + " (" +
         std::to_string(e.line) + ":" + std::to_string(e.column) + ")";
}

// Even levels are arrays and odd ones objects; the second loop runs backwards with the same
// parity, so the closers mirror the openers. nestedDoc(3, "1") gives [{"k":[1]}], whose 1 is met
// with three containers open and is therefore refused by the direct reader at max_depth 3.
std::string nestedDoc(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
  return s;
}

// The repeat comes last and adds a member: wideDoc(15, true) has 16, enough for the reader's hash
// set, while wideDoc(15, false) stays with its pairwise comparison. With repeatFirst, keys must be
// at least 1, as the repeat starts with a comma.
std::string wideDoc(int keys, bool repeatFirst) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) {
    s += (i > 0 ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  }
  if (repeatFirst) s += ",\"key0\":true";
  return s + "}";
}

std::vector<std::string> trickyDocs() {
  std::vector<std::string> docs = {
      // Structure and white space.
      "{}", "[]", " { } ", "[ ]", "{\"a\":1}", " \t\r\n{\"a\" : [1, 2.5, -3, true, false, null, \"x\"]} \n",
      "[[], {}, [{}], {\"a\":[]}]", R"({"a":{"b":{"c":[{}, [], [[1]]]}}})", "[1,2]\t", "{\"a\":1} \n ",
      // Faults and what follows a value.
      "", "  ", "[", "{", "{\"a\"", "{\"a\":", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "[1 2]", "{1:2}", "[,1]", "]",
      "[1]]", "{\"a\":1}}", "1 2", "{} {}", "{}x", "[]  [", "{\"a\":1}\x01", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF",
      "nul", "tru", "truex", "true false", "[true,false,null]", "[nulL]", "{\"a\":tRue}",
      // Scalars at the top.
      "1", "  -7  ", "\"s\"", "true", "null", "1x", "\"a\"\"b\"",
      // Strings: escapes, surrogates, NUL, raw UTF-8 and the bytes that are not.
      R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u0041\u00e9\u4e2D\uFFFF")", R"("\ud83d\ude00")",
      R"("\uD83D\uDE00 and \uDBFF\uDFFF")", R"("\u0000")", R"("a\u0000b\u001f")", R"(["\ud800"])", R"("\udc00")",
      R"("\ud800\u0041")", R"("\ud800\ud800")", R"("\ud800x")", R"("\ud800\")", R"("\ude00\ud83d")", R"("\u12")",
      R"("\u12G4")", R"("\x")", R"("\)", "\"\\", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\"\x7F\"",
      "\"\xFF\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\xE4\xB8\"", "\"\xE4\xB8", "\"\xF0\x9F\x98\"", "\"\x80\"", "\"tab\there\"", "\"nl\nhere\"", "\"\x01\"",
      // Runs of sixteen and more, the stop byte at each side of a block.
      "\"0123456789abcde\"", "\"0123456789abcdef\"", "\"0123456789abcdefg\"", "\"0123456789abcdef\\n0123456789abcdef\"",
      "\"0123456789abcde\xE4\xB8\xAD\"", "\"0123456789abcdef\xE4\xB8\xAD" "0123456789abcdef\"",
      "\"0123456789abcdef\xFF" "0123456789abcdef\"", "\"0123456789abcdefghijklmnopqrstuvwxyz",
      "\"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\\t\"",
      // Keys.
      R"({"a":1,"a":2})", R"({"a":1,"b":{"a":2}})", R"({"a":1,"\u0061":2})", R"({"":1,"":2})", R"({"":0})",
      "{\"\xE4\xB8\xAD\":1,\"k\\n\":2}", "{\"k\xFF\":1}", R"({"b":1,"a":2,"c":{"z":1,"y":2}})",
      R"([{"a":1},{"a":2}])", wideDoc(15, false), wideDoc(16, false), wideDoc(40, false),
      wideDoc(15, true), wideDoc(16, true), wideDoc(40, true),
      // Numbers: the 64-bit edges, negative zero, exponents, doubles that do
      // and do not print back, and the range of a double.
      "0", "-0", "-0.0", "0.0", "0e0", "-0e0", "1E5", "1e+5", "1e-5", "1.5", "12.50", "0.1", "100", "1.0", "1e2",
      "2.5e-3", "-2.5E+3", "123.456e-7", "3.141592653589793", "0.30000000000000004", "1e22", "1e23",
      "9007199254740993", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551616",
      "123456789012345678901234567890", "1e400", "-1e400", "1.8e308", "1.7976931348623157e308",
      "1.7976931348623159e308", "1e-400", "-1e-400", "5e-324", "4.9e-324", "2e-324", "2.2250738585072014e-308",
      "2.225073858507201e-308", "1" + std::string(400, '0'), "0." + std::string(400, '0') + "1",
      "[1e400, -0, 1.5, 1e-400, 5e-324]", "{\"n\":-0,\"m\":-0.0}",
      "-", "01", "-01", "1.", ".5", "1e", "1e+", "+1", "0x10", "1.5e5x", "[1.]", "[-]", "[01]", "1.e5", "-a",
      // Depth.
      nestedDoc(2, "1"), nestedDoc(3, "1"), nestedDoc(4, "[]"), nestedDoc(64, "\"x\""), nestedDoc(3000, "null"),
  };
  return docs;
}

// Crosses 2 duplicate rules, 2 number modes, 5 depths and 4 token limits into 80 sets, plus one
// with a byte limit. For the direct reader, 0 turns off the depth or token limit.
std::vector<DecodeOptions> decodeOptionSets() {
  std::vector<DecodeOptions> sets;
  for (const bool reject : {false, true}) {
    for (const NumberMode numbers : {NumberMode::Exact, NumberMode::Native}) {
      for (const std::int64_t depth : {std::int64_t{10000}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2},
                                       std::int64_t{3}}) {
        // Small limits fall right at the edge of short texts: [true,false,null] counts three
        // values and two brackets, so it is refused at 4 tokens and fits at 5.
        for (const std::size_t tokens : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}}) {
          DecodeOptions o;
          o.reject_duplicate_keys = reject;
          o.numbers = numbers;
          o.max_depth = depth;
          o.max_tokens = tokens;
          sets.push_back(o);
        }
      }
    }
  }
  // Kept out of the cross product because the direct reader does not look at max_bytes; this set
  // compares only Decode and DecodeFirst with the checked way.
  DecodeOptions bounded;
  bounded.max_bytes = 5;
  sets.push_back(bounded);
  return sets;
}

// Takes the checked way as the reference. A nullopt from the direct reader is no failure here, so
// a reader that gave up on everything would still pass; TakesTheCommonCase guards against that.
void expectLikeChecked(const std::string& doc, const DecodeOptions& o, bool single) {
  const std::string label = (single ? "Decode " : "DecodeFirst ") + std::string("depth ") +
                            std::to_string(o.max_depth) + " tokens " + std::to_string(o.max_tokens) +
                            (o.reject_duplicate_keys ? " no-dups" : "") +
                            (o.numbers == NumberMode::Native ? " native" : "") + ": " + doc.substr(0, 80);
  const auto checked = CheckedDecode(doc, o, single);
  // Under a byte limit the direct reader is not asked, since it would take a text longer than the
  // limit that the checked way may refuse.
  const auto direct = o.max_bytes > 0 ? std::nullopt : DirectDecode(doc, o, single);
  if (direct) {
    // The message calls error(), which is valid only when there is no value; gtest evaluates it
    // only on failure. A failed ASSERT leaves this helper alone, so the remaining texts still run.
    ASSERT_TRUE(checked) << label << " taken directly, refused checked: " << errorText(checked.error());
    EXPECT_EQ(sameOrWhy(*direct, *checked), "") << label;
  }
  const auto got = single ? Decode(doc, o) : DecodeFirst(doc, o);
  ASSERT_EQ(got.has_value(), checked.has_value()) << label;
  if (got) {
    EXPECT_EQ(sameOrWhy(*got, *checked), "") << label;
  } else {
    EXPECT_EQ(errorText(got.error()), errorText(checked.error())) << label;
  }
}

TEST(DirectDecode, SameValuesAndErrorsAsTheCheckedWay) {
  const auto docs = trickyDocs();
  for (const DecodeOptions& o : decodeOptionSets()) {
    for (const std::string& doc : docs) {
      for (const bool single : {true, false}) expectLikeChecked(doc, o, single);
    }
  }
}

// Every lead byte above ASCII with continuation bytes at the edges of their
// ranges: the reader checks characters as the shared UTF-8 decoder does.
TEST(DirectDecode, UTF8AsTheSharedDecoderJudgesIt) {
  // The second byte's limits depend on the lead: E0 needs A0 or more, ED at most 9F, F0 at least
  // 90 and F4 at most 8F. The edges sit on both sides of these, and the loops make 128 * 11 * 4 *
  // 3 = 16896 texts.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (const unsigned char b1 : edges) {
      for (const unsigned char b2 : {0x7F, 0x80, 0xBF, 0xC0}) {
        for (const unsigned char b3 : {0x41, 0x80, 0xC0}) {
          std::string doc = "[\"x";
          // The cast gives all four elements one type, without which the braced list has no
          // deducible type. Shorter characters leave later bytes over, so E4 80 80 41 is one
          // character and then an A.
          for (const unsigned char c : {static_cast<unsigned char>(b0), b1, b2, b3}) {
            doc.push_back(static_cast<char>(c));
          }
          doc += "y\"]";
          expectLikeChecked(doc, DecodeOptions{}, true);
        }
      }
    }
  }
}

// The common case is the direct reader's: texts like the program's own
// files and replies never take the checked way.
TEST(DirectDecode, TakesTheCommonCase) {
  // Covers escaped slashes and quotes, raw UTF-8, a surrogate pair, the largest unsigned 64-bit
  // number, and numbers such as -0 that Exact mode keeps as literals.
  const std::string docs[] = {
      R"({"productId":100001,"basicInfo":{"productTitle":"Bottle \"S\"",)"
      R"("images":[{"imageIndex":0,"newImageUrl":"https:\/\/x.test\/a.jpg"}]},)"
      R"("trade":{"sku":[{"unitPrice":12.5,"skuAttributes":[{"attrName":"颜色","attrValue":null}]}]},)"
      R"("n":-3,"big":18446744073709551615})",
      "[1e2, 0.1, -0, 123456789012345678901234567890, \"\\u00e9\\ud83d\\ude00\\u0000\"]",
      nestedDoc(3000, "{}"),
  };
  for (const std::string& doc : docs) {
    DecodeOptions o;
    // Lifts the depth limit, as the last text has 3000 containers open when its innermost {} is
    // read.
    o.max_depth = 0;
    EXPECT_TRUE(DirectDecode(doc, o, true).has_value()) << doc.substr(0, 60);
  }
  // No object in the first text repeats a name, so refusing duplicates must not turn the reader
  // away, nor must native numbers.
  DecodeOptions rejecting;
  rejecting.reject_duplicate_keys = true;
  EXPECT_TRUE(DirectDecode(docs[0], rejecting, true).has_value());
  EXPECT_TRUE(DirectDecode(docs[0], kNativeNumbers, true).has_value());
}

}  // namespace
}  // namespace sellbox::jsonstrict
