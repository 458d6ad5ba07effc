#include "transport/gateway_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace sellbox::transport::gateway {
namespace {

using ::testing::ElementsAre;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ResolveURLsTest, ChoosesFirstApplicableSource) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"TARVO_LOCAL_GATEWAY_URL", "  http://127.0.0.1:5000// "}}, {"http://127.0.0.1:5000"}},
      {{{"TARVO_LOCAL_GATEWAY_URL", "   "}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "https://gw.example/"}},
       {"https://gw.example"}},
      {{{"TARVO_LOCAL_GATEWAY_URL", "http://localhost:1"}, {"GATEWAY_PORT", "4100"}}, {"http://localhost:1"}},
      {{{"GATEWAY_PORT", " 4100 "}}, {"http://127.0.0.1:4100"}},
      {{{"GATEWAY_PORT", "65535"}}, {"http://127.0.0.1:65535"}},
      // A port that is not a plain decimal 1-65535 cannot steer the host.
      {{{"GATEWAY_PORT", "1@evil.example"}}, {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"GATEWAY_PORT", "0"}}, {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"GATEWAY_PORT", "65536"}}, {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"GATEWAY_PORT", "+80"}}, {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveURLs(envOf(c.env)), c.want) << testing::PrintToString(c.env);
  }
  EXPECT_EQ(ResolveURL(envOf({})), "http://127.0.0.1:4097");
}

TEST(ResolveURLsTest, ExplicitAddressIgnoresEnvironment) {
  auto env = envOf({{"TARVO_LOCAL_GATEWAY_URL", "http://127.0.0.1:1"}});
  EXPECT_THAT(gatewayURLCandidates(" https://x.example/// ", env), ElementsAre("https://x.example"));
  EXPECT_THAT(gatewayURLCandidates("  ", env), ElementsAre("http://127.0.0.1:1"));
}

TEST(ValidateGatewayURLTest, LoopbackOrHTTPS) {
  for (const char* ok : {"http://127.0.0.1:4097", "http://localhost", "HTTP://localhost:9/x", "http://[::1]:4098",
                         "https://anything.example", "https://10.0.0.1:443/p", "http://user@127.0.0.1:1"}) {
    EXPECT_TRUE(ValidateGatewayURL(ok).has_value()) << ok;
  }
  struct Bad {
    const char* url;
    const char* text;
  };
  const Bad bad[] = {
      {"http://10.0.0.1:4097",
       "gateway URL \"http://10.0.0.1:4097\" uses plain HTTP on non-loopback host; use HTTPS or a loopback address"},
      {"http://LOCALHOST:1",
       "gateway URL \"http://LOCALHOST:1\" uses plain HTTP on non-loopback host; use HTTPS or a loopback address"},
      // "127.0.0.1:1" is user information here; the text names the real host and never echoes it.
      {"http://127.0.0.1:1@evil.example",
       "gateway URL \"http://evil.example\" uses plain HTTP on non-loopback host; use HTTPS or a loopback address"},
      {"ftp://user:secret@127.0.0.1",
       "gateway URL \"ftp://127.0.0.1\" has unsupported scheme \"ftp\"; expected http or https"},
      {"http://user:secret@127.0.0.1:abc",
       "invalid gateway URL: parse \"http://127.0.0.1:abc\": invalid port \":abc\" after host"},
      {"localhost/x", "gateway URL \"localhost/x\" has unsupported scheme \"\"; expected http or https"},
      {"ftp://127.0.0.1", "gateway URL \"ftp://127.0.0.1\" has unsupported scheme \"ftp\"; expected http or https"},
      {"http://127.0.0.1:abc", "invalid gateway URL: parse \"http://127.0.0.1:abc\": invalid port \":abc\" after host"},
      {"127.0.0.1:4097",
       "invalid gateway URL: parse \"127.0.0.1:4097\": first path segment in URL cannot contain colon"},
      {"http://127.0.0.1\n", "invalid gateway URL: parse \"http://127.0.0.1\\n\": invalid control character in URL"},
      // Neither the query nor the fragment is echoed: they may carry tokens.
      {"http://example.com/mcp?token=abc#sig",
       "gateway URL \"http://example.com/mcp\" uses plain HTTP on non-loopback host; use HTTPS or a loopback address"},
      {"http://u:pw@127.0.0.1:abc/?token=abc",
       "invalid gateway URL: parse \"http://127.0.0.1:abc/\": invalid port \":abc\" after host"},
  };
  for (const auto& b : bad) {
    auto got = ValidateGatewayURL(b.url);
    ASSERT_FALSE(got.has_value()) << b.url;
    EXPECT_EQ(got.error().Text(), b.text);
    EXPECT_FALSE(got.error().IsStructured());
  }
}

TEST(CheckGatewayURLCandidatesTest, RefusedAddressIsAStructuredDiscoveryError) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string explicitURL;
    bool ok;
  } cases[] = {
      {{}, "", true},  // the loopback defaults
      {{{"TARVO_LOCAL_GATEWAY_URL", "https://gw.example"}}, "", true},
      {{{"TARVO_LOCAL_GATEWAY_URL", "http://example.com"}}, "", false},
      {{{"TARVO_LOCAL_GATEWAY_URL", "file:///etc/passwd"}}, "", false},
      {{{"KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "127.0.0.1:4097"}}, "", false},
      {{{"TARVO_LOCAL_GATEWAY_URL", "http://example.com"}}, "http://127.0.0.1:9", true},  // explicit wins
      {{}, "http://user:secret@example.com", false},
      {{}, "http://example.com/?secret=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.explicitURL + testing::PrintToString(c.env));
    auto got = CheckGatewayURLCandidates(c.explicitURL, envOf(c.env));
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) continue;
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "backend_url_invalid");
    EXPECT_EQ(errors::ExitCode(got.error()), 50);
    EXPECT_NE(s->Message.find("invalid gateway address: "), std::string::npos);
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos);
    EXPECT_FALSE(s->Hint.empty());
  }
}

}  // namespace
}  // namespace sellbox::transport::gateway
