#include "errors/secrets.hpp"

#include <gtest/gtest.h>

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

namespace sellbox::errors {
namespace {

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
// values appear in no other form.
std::string maskedByHand(const std::string& text, const std::vector<std::string>& values) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const std::string& v : values) {
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
      ranges.emplace_back(at, at + v.size());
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
      std::string got, held;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 30, text.size() - at);
        held.append(text, at, n);
        at += n;
        held.erase(0, MaskRegisteredSecretsPrefix(held, got));
      }
      got += MaskRegisteredSecrets(held);
      ASSERT_EQ(got, want) << text;
    }
  }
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
