// Pins the masking of registered secrets: environment tokens from six characters, base64 and hex re-encodings,
// every escaped spelling, tokens broken by line breaks or invisible characters, short secrets never masking
// ordinary text, piecewise and windowed masking, the masking stream buffer. SecretsTest empties the registry.
#include "errors/secrets.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/display.hpp"
#include "errors/error.hpp"
#include "errors/secret_stream.hpp"
#include "strutil/base64.hpp"

namespace sellbox::errors {
namespace {

// `text` masked as a stream is: fed in pieces of the sizes `piece` gives
// (the last one cut short), each prefix masked as far as it can be.
template <class Piece>
std::string maskedInPieces(const std::string& text, Piece piece) {
  std::string got, held;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(piece(), text.size() - at);
    held.append(text, at, n);
    at += n;
    held.erase(0, MaskRegisteredSecretsPrefix(held, got));
  }
  got += MaskRegisteredSecrets(held);
  return got;
}

// The registry is process-wide: each test starts and ends with it empty.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetRegisteredSecrets(); }
  void TearDown() override { ForgetRegisteredSecrets(); }
};

// A token handed over in a secret variable is masked however short the
// gateway made it; the same text from anywhere else is not remembered.
TEST_F(SecretsTest, EnvironmentSecretsAreMaskedFromSixCharacters) {
  ::setenv("TARVO_GATEWAY_TOKEN", "k7Q2zx", 1);
  ::setenv("ZEL_WEXO_AK", "tiny", 1);
  ::setenv("SECRETS_TEST_OTHER", "Zq9Wv3", 1);
  RegisterEnvironmentSecrets();
  ::unsetenv("TARVO_GATEWAY_TOKEN");
  ::unsetenv("ZEL_WEXO_AK");
  ::unsetenv("SECRETS_TEST_OTHER");
  EXPECT_EQ(MaskRegisteredSecrets("echo k7Q2zx tiny Zq9Wv3"), "echo [REDACTED] tiny Zq9Wv3");
  EXPECT_TRUE(ContainsRegisteredSecret("x=k7Q2zx"));
  EXPECT_FALSE(ContainsRegisteredSecret("tiny"));
  RegisterSecret("Zq9Wv3");
  EXPECT_FALSE(ContainsRegisteredSecret("Zq9Wv3"));
  EXPECT_TRUE(IsSecretEnvironmentName("TARVO_GATEWAY_TOKEN"));
  EXPECT_FALSE(IsSecretEnvironmentName("PATH"));
}

// A reply or an error that re-encodes a held secret prints it no more than
// one that quotes it.
TEST_F(SecretsTest, MasksTheSecretReencodedInBase64AndHex) {
  const std::string secret("\xfb\xff\x3e\x01signing-key-0123\xfe", 21);  // + and / in Base64, - and _ URL-safe
  RegisterSecret(secret);
  const std::string forms[] = {
      "+/8+AXNpZ25pbmcta2V5LTAxMjP+",  // standard, padded or not (no padding here)
      "-_8-AXNpZ25pbmcta2V5LTAxMjP-",  // URL-safe
      "fbff3e017369676e696e672d6b65792d30313233fe",
      "FBFF3E017369676E696E672D6B65792D30313233FE",
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(MaskRegisteredSecrets("code=401 echo=" + form + ";"), "code=401 echo=[REDACTED];") << form;
  }
  RegisterSecret("gwTok-7Hq2xLmP");  // 14 bytes: Base64 ends in padding, kept or dropped
  EXPECT_EQ(MaskRegisteredSecrets("k=Z3dUb2stN0hxMnhMbVA= u=Z3dUb2stN0hxMnhMbVA&"), "k=[REDACTED] u=[REDACTED]&");
  EXPECT_EQ(MaskRegisteredSecrets("x=677754 6f6b"), "x=677754 6f6b");  // a part is no secret
}

TEST_F(SecretsTest, MasksEveryOccurrenceOfEveryRegisteredSecret) {
  RegisterSecret("  gwTok-7Hq2xLmP\n");  // trimmed
  RegisterSecret("chat-9d8e7f6a5b4c");
  RegisterSecret("5b4cQRSTUVWX");  // shares "5b4c" with the chat token's end
  RegisterSecret("7Hq2");          // too short to be told from a word
  RegisterSecret("ab+cd/ef=gh");   // travels percent-encoded in URLs
  RegisterSecret(R"(qu"ote\back)");  // travels escaped in JSON text
  RegisterSecret("   ");
  const struct {
    std::string text, want;
  } cases[] = {
      {"refused credential gwTok-7Hq2xLmP twice: gwTok-7Hq2xLmP.",
       "refused credential [REDACTED] twice: [REDACTED]."},
      {"http://gw.example/a?k=gwTok-7Hq2xLmP&b=1", "http://gw.example/a?k=[REDACTED]&b=1"},
      {R"({"detail":"bad chat-9d8e7f6a5b4c","n":1})", R"({"detail":"bad [REDACTED]","n":1})"},
      // Overlapping and touching secrets leave no tail of either.
      {"x chat-9d8e7f6a5b4cQRSTUVWX y", "x [REDACTED] y"},
      {"gwTok-7Hq2xLmPchat-9d8e7f6a5b4c", "[REDACTED]"},
      {"7Hq2 stays, so does gwTok-7Hq2", "7Hq2 stays, so does gwTok-7Hq2"},
      {"raw ab+cd/ef=gh url https://h/?t=ab%2Bcd%2Fef%3Dgh", "raw [REDACTED] url https://h/?t=[REDACTED]"},
      {R"({"m":"qu\"ote\\back"} and qu"ote\back)", R"({"m":"[REDACTED]"} and [REDACTED])"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskRegisteredSecrets(c.text), c.want) << c.text;
  }
}

// A secret is masked wherever a text reads as it once its escapes are read
// back: percent-encoded in either case with any of its bytes escaped or
// plain, JSON and HTML escapes, in any mix, and its re-encodings spelled so
// too; the credential a Basic header carries is held as well.
TEST_F(SecretsTest, EverySpellingThatReadsAsTheSecretIsMasked) {
  const std::string token = "gw+Tok/9Qz=4LmP7vRt";
  RegisterSecret(token);
  RegisterBasicCredential("kestrel", token);
  RegisterSecret("k7?>~Q2zx.Lm9");  // its Base64 differs between the alphabets
  std::string everyByte, everyByteLower, entities, hexEntities, unicode;
  for (const unsigned char c : token) {
    everyByte += fmt::format("%{:02X}", c);
    everyByteLower += fmt::format("%{:02x}", c);
    entities += fmt::format("&#{};", c);
    hexEntities += fmt::format("&#x{:x};", c);
    unicode += fmt::format("\\u{:04X}", c);
  }
  const std::string basic = strutil::Base64Encode("kestrel:" + token);
  const struct {
    std::string text, want;
  } cases[] = {
      {"x=" + token + "&y", "x=[REDACTED]&y"},
      {"x=gw%2BTok/9Qz%3D4LmP7vRt&y", "x=[REDACTED]&y"},
      {"x=gw%2BTok%2F9Qz%3D4LmP7vRt&y", "x=[REDACTED]&y"},
      {"x=gw%2bTok%2f9Qz%3d4LmP7vRt&y", "x=[REDACTED]&y"},
      {"x=" + everyByte + "&y", "x=[REDACTED]&y"},
      {"x=" + everyByteLower + "&y", "x=[REDACTED]&y"},
      {"x=gw%2B%54ok/9Qz=4LmP7vRt&y", "x=[REDACTED]&y"},
      {R"({"m":"gw+Tok\/9Qz=4LmP7vRt"})", R"({"m":"[REDACTED]"})"},
      {"x=" + unicode + "&y", "x=[REDACTED]&y"},
      {R"(x=\u0067w+Tok\u002f9Qz\u003D4LmP7vRt&y)", "x=[REDACTED]&y"},
      {"<p>" + entities + "</p>", "<p>[REDACTED]</p>"},
      {"<p>" + hexEntities + "</p>", "<p>[REDACTED]</p>"},
      {"<p>&#103;w&#x2B;Tok&#X2F;9Qz&#61;4LmP7vRt</p>", "<p>[REDACTED]</p>"},
      {"<p>&#00103w+Tok/9Qz=4LmP7vRt</p>", "<p>[REDACTED]</p>"},
      {R"(x=\u0067w%2BTok&#47;9Qz%3d4LmP7vRt&y)", "x=[REDACTED]&y"},
      // An entity or a percent-encoding inside JSON text that escapes '&' or '%'.
      {R"({"m":"\u0026#103;w+Tok/9Qz=4LmP7vRt"})", R"({"m":"[REDACTED]"})"},
      {R"({"m":"gw\u00252BTok/9Qz=4LmP7vRt"})", R"({"m":"[REDACTED]"})"},
      // Its Base64 in either alphabet, padded, not, or with escaped padding.
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA== c", "b=[REDACTED] c"},
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA c", "b=[REDACTED] c"},
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA%3D%3D c", "b=[REDACTED] c"},
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA&#61;&#61; c", "b=[REDACTED] c"},
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA%3d= c", "b=[REDACTED] c"},
      {"b=Z3crVG9rLzlRej00TG1QN3ZSdA c", "b=[REDACTED] c"},
      {"b=Z3c%72VG9rLzlRej00TG1QN3ZSdA c", "b=[REDACTED] c"},
      {"b=azc/Pn5RMnp4LkxtOQ== c", "b=[REDACTED] c"},
      {"b=azc%2FPn5RMnp4LkxtOQ c", "b=[REDACTED] c"},
      {"b=azc_Pn5RMnp4LkxtOQ== c", "b=[REDACTED] c"},
      {"b=azc_Pn5RMnp4LkxtOQ c", "b=[REDACTED] c"},
      {"h=67772b546f6b2f39517a3d344c6d5037765274 c", "h=[REDACTED] c"},
      {"h=67772B546F6B2F39517A3D344C6D5037765274 c", "h=[REDACTED] c"},
      {"h=%36%37772b546f6b2f39517a3d344c6d5037765274 c", "h=[REDACTED] c"},
      // The header the program sent, and its credential re-encoded.
      {"401: Authorization: Basic " + basic, "401: Authorization: Basic [REDACTED]"},
      {"echo " + strutil::Base64Encode(basic), "echo [REDACTED]"},
      // An escape-like run before the raw secret does not hide it.
      {"x=%6" + token, "x=%6[REDACTED]"},
      // An escape a secret's bytes end inside is masked whole.
      {"x=gw+Tok/9Qz=4LmP7vR\\u0074\\u00e9", "x=[REDACTED]\\u00e9"},
      // Near misses stay.
      {"x=gw%2BTok/9Qz%3D4LmP7vRT&y", "x=gw%2BTok/9Qz%3D4LmP7vRT&y"},
      {"x=%%67w+Tok", "x=%%67w+Tok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskRegisteredSecrets(c.text), c.want) << c.text;
    EXPECT_TRUE(ContainsRegisteredSecret(c.text) == (c.want != c.text)) << c.text;
    // Streamed a byte at a time, the same.
    EXPECT_EQ(maskedInPieces(c.text, [] { return 1; }), c.want) << c.text;
  }
}

TEST_F(SecretsTest, NothingRegisteredChangesNothing) {
  EXPECT_EQ(MaskRegisteredSecrets("token gwTok-7Hq2xLmP"), "token gwTok-7Hq2xLmP");
  EXPECT_EQ(RedactSecrets("token gwTok-7Hq2xLmP"), "token gwTok-7Hq2xLmP");
}

TEST_F(SecretsTest, TheSharedRedactionMasksABareSecret) {
  RegisterSecret("gwTok-7Hq2xLmP");
  // Without a key before it the pattern rules alone let it through.
  EXPECT_EQ(RedactSecrets("upstream refused gwTok-7Hq2xLmP; token=gwTok-7Hq2xLmP"),
            "upstream refused [REDACTED]; token=[REDACTED]");
  EXPECT_EQ(SafeUpstreamMessage(R"({"error":{"message":"refused gwTok-7Hq2xLmP"}})"), "refused [REDACTED]");
  EXPECT_EQ(SafeTelemetryUpstreamMessage("refused gwTok-7Hq2xLmP at http://x.example/"),
            "refused [REDACTED] at [REDACTED_URL]");
}

TEST_F(SecretsTest, ErrorDisplayAndPayloadAreMasked) {
  // Registered only after the error was made, as when the record outlives
  // the call that read the token.
  const Error err = NewAPI("call failed", {WithReason("mcp_upstream_internal_error"), WithOperation("tools/call"),
                                           WithUpstreamMessage("refused gwTok-7Hq2xLmP"),
                                           WithHint("retry with gwTok-7Hq2xLmP"),
                                           WithDetails({{"echo", {"gwTok-7Hq2xLmP"}}})});
  RegisterSecret("gwTok-7Hq2xLmP");
  EXPECT_EQ(PublicMessage(err), "MCP 调用失败：上游内部错误（refused [REDACTED]）");
  for (const char* mode : {"compact", "verbose"}) {
    const std::string dumped = PayloadWithDetail(err, mode).dump();
    EXPECT_EQ(dumped.find("gwTok-7Hq2xLmP"), std::string::npos) << mode << ": " << dumped;
    EXPECT_NE(dumped.find("[REDACTED]"), std::string::npos) << mode;
  }
}

// Every text in which the token stands broken by white space: none may
// hold it once the white space is taken out, nor eight of its characters in
// a row.
std::string brokenTokenIn(const std::string& text, const std::string& token) {
  std::string bare;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\r') bare += c;
  }
  for (std::size_t at = 0; at + 8 <= token.size(); ++at) {
    if (bare.find(token.substr(at, 8)) != std::string::npos) return token.substr(at, 8);
  }
  return {};
}

// A line break (LF, CRLF, CR) at every place inside the token, in each text
// an upstream reply carries it in: what the display, the payload and a
// masked text show holds no run of it, whatever the display folds.
TEST_F(SecretsTest, ATokenBrokenByALineBreakAnywhereIsMaskedWhateverTheDisplayFolds) {
  const std::string token = "gw+Tok/9Qz=4LmP7vRt";
  RegisterSecret(token);
  RegisterBasicCredential("kestrel", token);
  const std::string basic = strutil::Base64Encode("kestrel:" + token);
  for (const std::string brk : {"\n", "\r\n", "\r", " \n  ", "\u3000"}) {
    for (std::size_t at = 1; at < token.size(); ++at) {
      const std::string broken = token.substr(0, at) + brk + token.substr(at);
      const std::string basicBroken = basic.substr(0, at) + brk + basic.substr(at);
      const nlohmann::json inJSON = {{"success", false}, {"errorMsg", "refused key=" + broken + " again"}};
      const struct {
        const char* carrier;
        std::string raw;
      } carriers[] = {
          {"text body", "refused key=" + broken + " again"},
          {"JSON message", inJSON.dump()},
          {"header", "refused: Authorization: Basic " + basicBroken + "\r\nX-Echo: key=" + broken + "\r\n"},
      };
      for (const auto& c : carriers) {
        const Error err = NewAPI("call failed", {WithReason("mcp_upstream_internal_error"),
                                                 WithUpstreamMessage(SafeUpstreamMessage(c.raw)),
                                                 WithDetails({{"cause", c.raw}})});
        const Error bare = NewAPI("call failed", {WithReason("mcp_upstream_internal_error"),
                                                  WithDetails({{"cause", c.raw}})});
        std::vector<std::pair<std::string, std::string>> shown = {
            {"SafeUpstreamMessage", SafeUpstreamMessage(c.raw)},
            {"QuoteUpstream", QuoteUpstream(c.raw, 20)},
            {"masked", MaskRegisteredSecrets(c.raw)},
            {"PublicMessage", PublicMessage(err)},
            {"PublicMessage of the cause", PublicMessage(bare)},
        };
        for (const char* mode : {"compact", "verbose"}) {
          shown.emplace_back(mode, PayloadWithDetail(err, mode).dump());
        }
        for (const auto& [where, text] : shown) {
          for (const std::string& held : {token, basic}) {
            EXPECT_EQ(brokenTokenIn(text, held), "")
                << c.carrier << " broken at " << at << " by " << nlohmann::json(brk).dump() << ", " << where
                << ": " << text;
          }
        }
      }
    }
  }
  // A held value with white space of its own is found broken elsewhere too.
  RegisterSecret("pass phrase 42x");
  EXPECT_EQ(MaskRegisteredSecrets("a pass phrase 42x b"), "a [REDACTED] b");
  EXPECT_EQ(MaskRegisteredSecrets("a pass\nphrase\n42x b"), "a [REDACTED] b");
  // Blanks between words that no held value joins stay as they are.
  EXPECT_EQ(MaskRegisteredSecrets("gw Tok 9Q  zz\n"), "gw Tok 9Q  zz\n");
}

// Masked whole and streamed a byte at a time: the two must agree.
std::string maskedBothWays(const std::string& text) {
  const std::string whole = MaskRegisteredSecrets(text);
  EXPECT_EQ(maskedInPieces(text, [] { return 1; }), whole) << text;
  return whole;
}

// A character that draws nothing, at any place inside a held secret, as
// written or escaped, leaves the secret shown whole: it is masked, however
// short the secret. A '+' (a form-encoded blank) breaks a long one as white
// space does.
TEST_F(SecretsTest, ASecretWithAnInvisibleCharacterInsideIsMasked) {
  const std::string token = "tkn-Q7wZ2pL9xR4mV8bN3cK6d";
  const std::string shortToken = "abcd1234";
  RegisterSecret(token);
  RegisterSecret(shortToken);
  const struct {
    const char* name;
    std::string raw, json, html, url;
  } hidden[] = {
      {"U+200B", "\u200b", "\\u200b", "&#8203;", "%E2%80%8B"},
      {"U+00AD", "\u00ad", "\\u00AD", "&#xad;", "%C2%AD"},
      {"U+FEFF", "\ufeff", "\\ufeff", "&#65279;", "%EF%BB%BF"},
      {"U+2060", "\u2060", "\\u2060", "&#x2060;", "%E2%81%A0"},
      {"U+200D", "\u200d", "\\u200d", "&#8205;", "%e2%80%8d"},
      {"U+E0020", "\U000E0020", "\\udb40\\udc20", "&#917536;", "%F3%A0%80%A0"},
  };
  for (const auto& h : hidden) {
    for (const std::string& held : {token, shortToken}) {
      for (std::size_t at = 1; at < held.size(); ++at) {
        for (const std::string& spelled : {h.raw, h.json, h.html, h.url, h.raw + h.raw}) {
          const std::string text = "echo " + held.substr(0, at) + spelled + held.substr(at) + " end";
          EXPECT_EQ(maskedBothWays(text), "echo [REDACTED] end") << h.name << " at " << at << ": " << text;
        }
      }
    }
  }
  for (std::size_t at = 1; at < token.size(); ++at) {
    const std::string text = "q=" + token.substr(0, at) + "+" + token.substr(at) + "&x=1";
    EXPECT_EQ(maskedBothWays(text), "q=[REDACTED]&x=1") << text;
  }
}

// A secret shorter than kMinSpacedSecretLength is found only whole (or with
// invisible characters inside): text that holds its pieces apart is
// ordinary data and comes out unchanged, whatever longer secret is held
// beside it.
TEST_F(SecretsTest, AShortSecretNeverMasksOrdinaryText) {
  RegisterSecret("abcd1234");
  RegisterSecret("k7Q2zx", kMinNamedSecretLength);
  RegisterSecret("zzd1zz-Wq9Lm3Xv7Rt2");  // long, and joins "d" and "1" as the short one does
  const std::string unchanged[] = {
      "a b c d 1 2 3 4",
      "size abcd 1234 cm",
      "abcd\n1234",
      "abcd\r\n1234",
      "abcd+1234",
      "abcd %31234",
      "abcd\u00201234",
      "abcd&#32;1234",
      "abcd\u200b 1234",
      "61 62 63 64 31 32 33 34",  // its hexadecimal form spaced out
      "k7Q 2zx",
      "{\"w\":\"abcd\",\"h\":\"1234\"}",
  };
  for (const std::string& text : unchanged) {
    EXPECT_EQ(maskedBothWays(text), text);
    EXPECT_FALSE(ContainsRegisteredSecret(text)) << text;
  }
  EXPECT_EQ(maskedBothWays("id abcd1234, hex 6162636431323334, k7Q2zx."), "id [REDACTED], hex [REDACTED], [REDACTED].");
  EXPECT_EQ(maskedBothWays("zzd1zz-Wq9L\nm3Xv7Rt2 abcd 1234"), "[REDACTED] abcd 1234");
}

TEST_F(SecretsTest, JSONValuesAreMaskedInEveryString) {
  RegisterSecret("gwTok-7Hq2xLmP");
  nlohmann::ordered_json value = {
      {"gwTok-7Hq2xLmP", 1},
      {"list", {"a gwTok-7Hq2xLmP", 2, nullptr, {{"deep", "gwTok-7Hq2xLmP"}}}},
  };
  MaskRegisteredSecretsIn(value);
  EXPECT_EQ(value.dump(), R"({"gwTok-7Hq2xLmP":1,"list":["a [REDACTED]",2,null,{"deep":"[REDACTED]"}]})");
}

TEST_F(SecretsTest, ConcurrentRegistrationAndMasking) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string secret = "secret-of-thread-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        RegisterSecret(secret);
        EXPECT_EQ(MaskRegisteredSecrets("<" + secret + ">"), "<[REDACTED]>");
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Every occurrence of the values, merged where they overlap or touch, each
// run replaced by the marker: what masking must give for texts in which the
// values appear in no other form. Line breaks inside a value are passed over
// for values long enough to be found broken, never for shorter ones.
std::string maskedByHand(const std::string& text, const std::vector<std::string>& values) {
  std::string bare;
  std::vector<std::size_t> from;  // where each byte of `bare` stands in `text`
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    bare += text[i];
    from.push_back(i);
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const std::string& v : values) {
    if (v.size() < kMinSpacedSecretLength) {
      for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
        ranges.emplace_back(at, at + v.size());
      }
      continue;
    }
    for (std::size_t at = bare.find(v); at != std::string::npos; at = bare.find(v, at + 1)) {
      ranges.emplace_back(from[at], from[at + v.size() - 1] + 1);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    std::size_t end = ranges[i].second;
    const std::size_t start = ranges[i].first;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    out += text.substr(pos, start - pos) + "[REDACTED]";
    pos = end;
  }
  return out + text.substr(pos);
}

// A text masked whole, or handed over in pieces of any size with each
// piece's untaken tail passed again in front of the next, gives every
// occurrence masked once, however short the shortest secret (which sets how
// many positions the search skips).
TEST_F(SecretsTest, WholeAndPiecewiseMaskingFindEveryOccurrence) {
  std::vector<std::string> values = {"tkn-Q7wZ2pL9xR4mV8bN3cK6d", "chat-9d8e7f6a5b4c", "5b4cQRSTUVWX"};
  const std::string parts[] = {values[0], values[1], "QRSTUVWX", "tkn-Q7wZ", "dGtuLVE3d1oy", "x", "\n", "5b4c",
                               "Zq9Wv3", "Zq9W", "yy"};
  std::mt19937 rng(7);
  for (const bool shortOne : {false, true}) {
    if (shortOne) {
      RegisterSecret("Zq9Wv3", kMinNamedSecretLength);
      values.push_back("Zq9Wv3");
    }
    for (const std::string& v : values) RegisterSecret(v);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      for (int k = 0; k < 40; ++k) text += parts[rng() % std::size(parts)];
      const std::string want = maskedByHand(text, values);
      ASSERT_EQ(MaskRegisteredSecrets(text), want) << text;
      ASSERT_EQ(ContainsRegisteredSecret(text), want != text) << text;
      ASSERT_EQ(maskedInPieces(text, [&] { return 1 + rng() % 30; }), want) << text;
    }
  }
}

// Escaped spellings cut anywhere, an escape included, mask in pieces as
// they do whole.
TEST_F(SecretsTest, EscapedSpellingsMaskInPiecesAsWhole) {
  RegisterSecret("gw+Tok/9Qz=4LmP7vRt");
  RegisterSecret("Zq9Wv3", kMinNamedSecretLength);
  const std::string parts[] = {"gw%2BTok/9Qz%3D4LmP7vRt", "\\u0067w+Tok\\/9Qz=4LmP7vRt", "&#103;w&#43;Tok/9Qz=4LmP7vRt", "\\u0026#103;w\\u0026#43;Tok/9Qz=4LmP7vRt",
                               "%5A%71%39Wv3", "Zq9\\u0057v3", "%", "\\x", "&#", "&#x6", "\\ud83d\\ude00", "x", "%2", "\\u00"};
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = 0; k < 30; ++k) text += parts[rng() % std::size(parts)];
    const std::string want = MaskRegisteredSecrets(text);
    ASSERT_EQ(maskedInPieces(text, [&] { return 1 + rng() % 30; }), want) << text;
    ASSERT_EQ(want.find("Tok"), std::string::npos) << want;
  }
}

// A long text is read a window at a time: a spelling across the cut between
// two windows, or a run of touching secrets longer than a window, is masked
// as anywhere else.
TEST_F(SecretsTest, LongTextsMaskAcrossTheirWindows) {
  RegisterSecret("gw+Tok/9Qz=4LmP7vRt");
  const std::string spelled = "\\u0067w%2BTok&#47;9Qz%3d4LmP7vRt";
  std::string text;
  std::size_t placed = 0;
  for (std::size_t cut : {std::size_t{64} * 1024, std::size_t{128} * 1024, std::size_t{192} * 1024}) {
    for (std::size_t back : {std::size_t{1}, std::size_t{7}, spelled.size() - 1}) {
      text.append(cut - back - text.size() % cut, 'x');
      text += spelled + " ";
      ++placed;
    }
  }
  std::string run;
  for (int k = 0; k < 9000; ++k) run += spelled;  // about 280 KiB of one masked run
  const std::string masked = MaskRegisteredSecrets(text + run + " end");
  EXPECT_EQ(masked.find("Tok"), std::string::npos);
  std::size_t markers = 0;
  for (std::size_t at = masked.find("[REDACTED]"); at != std::string::npos; at = masked.find("[REDACTED]", at + 1)) {
    ++markers;
  }
  EXPECT_EQ(markers, placed + 1);
  EXPECT_TRUE(masked.ends_with("[REDACTED] end"));
}

// Whatever is written through the masking buffer, in one call or byte by
// byte, reaches its target masked once flushed.
TEST_F(SecretsTest, TheMaskingStreamBufferMasksAcrossWrites) {
  const std::string token = "tkn-Q7wZ2pL9xR4mV8bN3cK6d";
  RegisterSecret(token);
  const std::string text = std::string(5000, 'a') + token + " \"" + token.substr(0, 10) + "\" " + token;
  const std::string want = MaskRegisteredSecrets(text);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
    std::ostringstream sink;
    {
      MaskingStreamBuf buf(sink.rdbuf());
      std::ostream os(&buf);
      for (std::size_t at = 0; at < text.size(); at += step) {
        if (step == 1) {
          os.put(text[at]);
        } else {
          os.write(text.data() + at, static_cast<std::streamsize>(std::min(step, text.size() - at)));
        }
      }
      os.flush();
      EXPECT_EQ(sink.str(), want) << step;
      os << "late " << token;
    }
    EXPECT_EQ(sink.str(), want + "late [REDACTED]") << step;
  }
}

}  // namespace
}  // namespace sellbox::errors
