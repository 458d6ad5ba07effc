/*
 * Checks Scanner against hand-counted byte offsets. Two of the tests flatten a whole scan, final
 * fault included, into one string, so a single comparison covers kinds, spans, flags and the place
 * of failure. The others call Next themselves, to gather irregular spots and unescaped strings, or
 * to reach a fault and read its wording.
 */
#include "jsonstrict/scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sellbox::jsonstrict {
namespace {

// Every token as "kind@begin-end" plus its flags ("+e" escaped, "+f"
// fraction, "+x" exponent, "+i" irregular), space separated, up to End or
// the fault ("! kind/at offset start depth byte").
std::string sctTokens(std::string_view text, ScanOptions options = {}) {
  // Indexed by the number of the TokenKind, so the order here has to match the enum's.
  static constexpr const char* kNames[] = {"{", "}", "[", "]", "key", "str", "num", "true", "false", "null", "end"};
  Scanner sc(text, options);
  std::string out;
  Token tok;
  // Caps the scan at 64 tokens: a scanner that never reached End or a fault would yield a
  // mismatching string instead of hanging the test.
  for (int guard = 0; guard < 64; ++guard) {
    if (!out.empty()) out += ' ';
    if (!sc.Next(tok)) {
      const Fault& f = sc.fault();
      return out + "! " + std::to_string(static_cast<int>(f.kind)) + "/" + std::to_string(static_cast<int>(f.at)) +
             " " + std::to_string(f.offset) + " " + std::to_string(f.start) + " " + std::to_string(f.depth) + " " +
             std::to_string(f.byte);
    }
    out += kNames[static_cast<int>(tok.kind)];
    out += "@" + std::to_string(tok.begin) + "-" + std::to_string(tok.end);
    if (tok.flags & kTokenEscaped) out += "+e";
    if (tok.flags & kTokenFraction) out += "+f";
    if (tok.flags & kTokenExponent) out += "+x";
    if (tok.flags & kTokenIrregular) out += "+i";
    if (tok.kind == TokenKind::End) return out;
  }
  return out;
}

TEST(Scanner, TokensSpansAndFlags) {
  struct Case {
    std::string in, want;
  };
  // String spans include both quotes and end one past the last byte: the escaped key fills bytes 2
  // to 6, hence 2-7. The trailing 7 is a token too, as default options let another top-level value
  // follow. In the bad escape case the fault sits on the q at 39, not on its backslash at 38.
  const std::vector<Case> cases = {
      {R"( {"a\n" : [-1.5, 2e3, "x", true, null], "b":{}} 7)",
       "{@1-2 key@2-7+e [@10-11 num@11-15+f num@17-20+x str@22-25 true@27-31 null@33-37 ]@37-38 key@40-43 {@44-45 "
       "}@45-46 }@46-47 num@48-49 end@49-49"},
      {"", "end@0-0"},
      {"\"\xff\" \"\\ud800\" \"\\ud83d\\ude00\" \"\xC3\xA9\"",
       "str@0-3+i str@4-12+e+i str@13-27+e str@28-32 end@32-32"},
      // A long plain run crosses the vector path's blocks.
      {"\"" + std::string(40, 'a') + "\x01\"", "! 1/10 41 0 0 1"},
      {"\"" + std::string(37, 'b') + "\\q\"", "! 1/11 39 0 0 113"},
  };
  for (const auto& c : cases) EXPECT_EQ(sctTokens(c.in), c.want) << c.in;
}

// Kinds: 0 End, 1 Byte, 2 Depth, 3 Tokens. Places follow FaultAt's order.
TEST(Scanner, FaultsSayWhatWhereAndWhichByte) {
  struct Case {
    std::string in;
    ScanOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[1,", {}, "[@0-1 num@1-2 ! 0/0 3 0 1 0"},
      {"[1 2", {}, "[@0-1 num@1-2 ! 1/3 3 0 1 50"},
      {"{\"a\"", {}, "{@0-1 key@1-4 ! 0/2 4 0 1 0"},
      {"{\"a\":1,]", {}, "{@0-1 key@1-4 num@5-6 ! 1/1 7 0 1 93"},
      {"[tRue]", {}, "[@0-1 ! 1/6 2 1 1 82"},
      {"-", {}, "! 0/7 1 0 0 0"},
      {"1.x", {}, "! 1/8 2 0 0 120"},
      {"1e+", {}, "! 0/9 3 0 0 0"},
      {"\"\\u00G0\"", {}, "! 1/12 5 1 0 71"},
      {"\"\\ud800\\u1", {}, "! 0/12 10 7 0 0"},
      {"1x", {}, "num@0-1 ! 1/0 1 0 0 120"},
      {"1x", {0, 0, true}, "! 1/5 1 0 0 120"},
      {"[null]", {0, 0, true}, "[@0-1 null@1-5 ]@5-6 end@6-6"},
      // Depth counts the value due; the token limit counts closing brackets too.
      {"[[1]]", {2, 0, false}, "[@0-1 [@1-2 ! 2/0 2 0 2 49"},
      {"[[]]", {2, 0, false}, "[@0-1 [@1-2 ]@2-3 ]@3-4 end@4-4"},
      {"[1,2]", {0, 3, false}, "[@0-1 num@1-2 num@3-4 ! 3/0 4 0 1 93"},
      {"[x", {1, 1, false}, "[@0-1 ! 2/0 1 0 1 120"},
  };
  for (const auto& c : cases) EXPECT_EQ(sctTokens(c.in, c.options), c.want) << c.in;
}

TEST(Scanner, RecordsIrregularSpotsAndUnescapes) {
  const std::string text = "[\"a\xff\", \"\\udc00\\ud83d\\ude00\", \"\\ud800\\u0041\\t\\/\"]";
  Scanner sc(text);
  std::vector<Irregular> spots;
  sc.RecordIrregular(&spots);
  std::vector<std::string> strings;
  Token tok;
  while (sc.Next(tok) && tok.kind != TokenKind::End) {
    // The token's span still has its quotes, and UnescapeString takes them off.
    if (tok.kind == TokenKind::String) strings.push_back(UnescapeString(text.substr(tok.begin, tok.end - tok.begin)));
  }
  ASSERT_EQ(spots.size(), 3u);
  EXPECT_EQ(spots[0].start, 3u);
  EXPECT_FALSE(spots[0].escape);
  EXPECT_EQ(spots[1].start, 8u);
  EXPECT_EQ(spots[1].end, 14u);
  EXPECT_TRUE(spots[2].escape);
  const std::vector<std::string> want = {"a\xEF\xBF\xBD", "\xEF\xBF\xBD\xF0\x9F\x98\x80", "\xEF\xBF\xBD" "A\t/"};
  EXPECT_EQ(strings, want);
}

TEST(Scanner, DescribeFaultWordsTheSharedTexts) {
  const auto quote = [](unsigned char c) { return "<" + std::string(1, static_cast<char>(c)) + ">"; };
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"nuLl", "invalid character <L> in literal null (expecting <l>)"},
      {"{\"a\" 1}", "invalid character <1> after object key"},
      {"\"ab", "unexpected end of JSON input"},
      {"[1.]", "invalid character <]> after decimal point in numeric literal"},
  };
  for (const auto& c : cases) {
    Scanner sc(c.in);
    Token tok;
    while (sc.Next(tok) && tok.kind != TokenKind::End) {
    }
    // The unary plus turns the captureless lambda into a plain function pointer.
    EXPECT_EQ(DescribeFault(sc.fault(), +quote), c.want) << c.in;
  }
}

}  // namespace
}  // namespace sellbox::jsonstrict
