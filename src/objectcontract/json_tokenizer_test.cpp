/*
 * Pins down the tokenizer's spans, decoded texts and fault messages, and the tree decoder's
 * treatment of repeated names, numbers and depth. A helper turns a whole token run into one
 * string, so a table row can compare the tokens, and a fault that follows valid ones, in a single
 * check.
 */
#include "objectcontract/json_tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::objectcontract::tokens {
namespace {

// Every token as "kind@begin-end" (with its text for strings and numbers),
// space separated, up to End or the first fault ("! " and its text).
std::string jttTokens(std::string_view data) {
  // Indexed by the numeric value of TokenKind, so the order must follow the enum: Null is 8 and
  // End is 9.
  static constexpr const char* kNames[] = {"{", "}", "[", "]", "str", "num", "true", "false", "null", "end"};
  JSONTokenizer t(data);
  std::string out;
  // Stops after 64 tokens, so a tokenizer that never reaches End fails the comparison instead of
  // hanging the test.
  for (int guard = 0; guard < 64; ++guard) {
    auto tok = t.Next();
    if (!out.empty()) out += ' ';
    if (!tok) return out + "! " + tok.error().message;
    out += kNames[static_cast<int>(tok->kind)];
    out += "@" + std::to_string(tok->begin) + "-" + std::to_string(tok->end);
    if (tok->kind == TokenKind::String || tok->kind == TokenKind::Number) out += ":" + tok->text;
    if (tok->kind == TokenKind::End) return out;
  }
  return out;
}

TEST(JSONTokenizerTest, TokensCarrySpansAndDecodedText) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"( {"a\u0041" : [ -1.5e+3, true,false ,null, "x\ty"] } )",
       "{@1-2 str@2-11:aA [@14-15 num@16-23:-1.5e+3 true@25-29 false@30-35 null@37-41 str@43-49:x\ty ]@49-50 "
       "}@51-52 end@53-53"},
      {"", "end@0-0"},
      {"1 {}\n\"s\"", "num@0-1:1 {@2-3 }@3-4 str@5-8:s end@8-8"},
      {R"("\ud83d\ude00|\ud800|\udc00x|\ud800\u0041")",
       "str@0-42:\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD" "A end@42-42"},
      {"\"\xff\xC3\xA9\"", "str@0-5:\xEF\xBF\xBD\xC3\xA9 end@5-5"},
      {R"("\/\b\f\n\r\"\\")", "str@0-16:/\b\f\n\r\"\\ end@16-16"},
  };
  for (const auto& c : cases) EXPECT_EQ(jttTokens(c.in), c.want) << c.in;
}

TEST(JSONTokenizerTest, FaultTexts) {
  struct Case {
    std::string in, want;
  };
  // Input that stops too early gives the end message, while a wrong byte is named with the place
  // it was found in. Valid tokens before the fault still appear: [1x] reports the bracket first,
  // but not the 1, because a number must end at a delimiter before it counts as a token.
  const std::vector<Case> cases = {
      {"[1x]", "[@0-1 ! invalid character 'x' after scalar value"},
      {"truex", "! invalid character 'x' after scalar value"},
      {"1\"", "! invalid character '\"' after scalar value"},
      {"[1:2]", "[@0-1 num@1-2:1 ! invalid character ':' after array element"},
      {"tru", "! unexpected end of JSON input"},
      {"trux", "! invalid character 'x' in literal true (expecting 'e')"},
      {"nu\x01l", "! invalid character byte 0x01 in literal null (expecting 'l')"},
      {"-", "! unexpected end of JSON input"},
      {"-x", "! invalid character 'x' in numeric literal"},
      {"1.", "! unexpected end of JSON input"},
      {"1.x", "! invalid character 'x' after decimal point in numeric literal"},
      {"1e", "! unexpected end of JSON input"},
      {"1e+x", "! invalid character 'x' in exponent of numeric literal"},
      {"\x7f", "! invalid character byte 0x7f looking for beginning of value"},
      {"'", "! invalid character '\\'' looking for beginning of value"},
      {"\"a\x1f", "! invalid character byte 0x1f in string literal"},
      {R"("\q")", "! invalid character 'q' in string escape code"},
      {"\"\\\xff\"", "! invalid character byte 0xff in string escape code"},
      {R"("\u12g4")", "! invalid character in \\u hexadecimal character escape"},
      {R"("\u12)", "! unexpected end of JSON input"},
      {R"("\u1x")", "! unexpected end of JSON input"},
      {R"("\ud800\u12g4")", "! invalid character in \\u hexadecimal character escape"},
      {"\"ab", "! unexpected end of JSON input"},
      {"\"\\", "! unexpected end of JSON input"},
      {"{", "{@0-1 ! unexpected end of JSON input"},
      {"{\"a\"", "{@0-1 str@1-4:a ! unexpected end of JSON input"},
      {"{\"a\":", "{@0-1 str@1-4:a ! unexpected end of JSON input"},
      {"{\"a\" 1}", "{@0-1 str@1-4:a ! invalid character '1' after object key"},
      {"{\"a\":1 2}", "{@0-1 str@1-4:a num@5-6:1 ! invalid character '2' after object key:value pair"},
      {"{\"a\":1,}", "{@0-1 str@1-4:a num@5-6:1 ! invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "{@0-1 ! invalid character '1' looking for beginning of object key string"},
      {"[1,", "[@0-1 num@1-2:1 ! unexpected end of JSON input"},
      {"[1 ,]", "[@0-1 num@1-2:1 ! invalid character ']' looking for beginning of value"},
      {"[", "[@0-1 ! unexpected end of JSON input"},
      {"[1", "[@0-1 num@1-2:1 ! unexpected end of JSON input"},
      {"{} x", "{@0-1 }@1-2 ! invalid character 'x' looking for beginning of value"},
      {"]", "! invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(jttTokens(c.in), c.want) << c.in;
}

TEST(JSONTokenizerTest, DecodeValueKeepsLastOfRepeatedMembersAndLimitsDepth) {
  // The 2.50 must come back with its zero, which shows that numbers keep their source text, and
  // "a" stays ahead of "b" although its value came last.
  auto v = decodeJSONValue(R"({"a":1,"b":[2.50,"x"],"a":{"c":null}})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(jsonstrict::Encode(*v), R"({"a":{"c":null},"b":[2.50,"x"]})");
  struct Case {
    std::string in, want;
  };
  // The two depth rows sit on either side of the limit: 10001 brackets fail at the last one, while
  // 10000 balanced levels decode.
  const std::vector<Case> cases = {
      {"1 2", "multiple JSON values"},
      {"", "unexpected end of JSON input"},
      {std::string(kDecodeMaxDepth + 1, '['), "exceeded max depth"},
      {std::string(kDecodeMaxDepth, '[') + std::string(kDecodeMaxDepth, ']'), "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = decodeJSONValue(c.in);
    // The failure message shows 20 characters at most, since the depth rows are thousands long.
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.want) << c.in.substr(0, 20);
  }
}

}  // namespace
}  // namespace sellbox::objectcontract::tokens
