/*
 * Runs `ProxyForURL` over a table of environments, each held in a map behind the lookup, so the
 * process's own variables play no part. Each row gives a URL and the proxy expected, with "" for a
 * direct connection.
 */
#include "transport/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sellbox::transport {
namespace {

// The transparent `std::less<>` lets `find` take a `string_view` without building a string.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyForURLTest, SchemeNoProxyAndLoopbackRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string want;
  };
  // In the `example:8080` row the domain fits but the port, 9222, does not, so the proxy stays.
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://cdp.example:9222", "http://proxy:3128"},
      {{{"https_proxy", "http://low:1"}}, "https://cdp.example", "http://low:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://cdp.example", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:9222", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:9222", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, .example"}}, "http://cdp.example", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example:8080"}}, "http://a.example:9222", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://cdp.example", ""},
  };
  for (const Case& c : cases) {
    auto got = ProxyForURL(c.url, envOf(c.env));
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // A proxy value without a host is an error, not a silent direct connection.
  EXPECT_FALSE(ProxyForURL("http://h", envOf({{"HTTP_PROXY", "http://"}})).has_value());
}

}  // namespace
}  // namespace sellbox::transport
