#include "strutil/url.hpp"

#include <gtest/gtest.h>

namespace sellbox::strutil {
namespace {

// A text given and the text wanted back.
struct TextCase {
  const char* in;
  const char* want;
};

TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("HTTPS://user:pw@Example.com:8443/a%2Fb/c?q=1&x=%zz#frag");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Userinfo, "user:pw");
  EXPECT_EQ(u->Host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/a/b/c");
  EXPECT_EQ(u->RawQuery, "q=1&x=%zz");
  EXPECT_EQ(u->Fragment, "frag");

  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
}

TEST(ParseURL, RejectsMalformedReferences) {
  struct Case {
    const char* in;
    const char* text;  // "" when only the failure matters
  } cases[] = {
      {"https://exa mple.com", R"(parse "https://exa mple.com": invalid character " " in host name)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"127.0.0.1:4097", R"(parse "127.0.0.1:4097": first path segment in URL cannot contain colon)"},
      {"http://h\n", R"(parse "http://h\n": invalid control character in URL)"},
      {"http://h/%g1", ""},
      {"http://h/#%", ""},
      {"a:b/c\x7f", ""},
      {"http://u ser@h/", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    if (*c.text != 0) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(ParseURL, AuthorityForms) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"HTTP://LOCALHOST:9/x", "http", "LOCALHOST", "9"},
      {"http://127.0.0.1:1@evil.example", "http", "evil.example", ""},
      {"http://[::1]", "http", "::1", ""},
      {"https://h?q=1#f", "https", "h", ""},
      {"https:///path", "https", "", ""},
      {"localhost:8080", "localhost", "", ""},
      {"h.example/mcp", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(URLString, KeepsValidEncodingAndEscapesTheRest) {
  const TextCase cases[] = {
      {"HTTP://Example.com/a%2Fb?x=中#top", "http://Example.com/a%2Fb?x=中#top"},
      {"https://h/商品/1", "https://h/%E5%95%86%E5%93%81/1"},
      {"https://h/a%41<b", "https://h/aA%3Cb"},
      {"https://h", "https://h"},
      {"mailto:someone@h", "mailto:someone@h"},
      {"//h/p", "//h/p"},
      {"/rel/p?q", "/rel/p?q"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(URLString(*u), c.want) << c.in;
  }
}

TEST(QueryEscape, FormEncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b&c=d/e"), "a+b%26c%3Dd%2Fe");
  EXPECT_EQ(QueryEscape("\xE4\xB8\xAD+%"), "%E4%B8%AD%2B%25");
  EXPECT_EQ(QueryEscape(std::string_view("\0\x7f", 2)), "%00%7F");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(QueryUnescape, UndoesQueryEscapeAndRefusesBrokenEscapes) {
  for (const char* text : {"a b&c=d/e", "\xE4\xB8\xAD+%", ""}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(text)), text) << text;
  }
  EXPECT_EQ(PathUnescape("a+b%20c"), "a+b c");  // "+" is a blank only in a query
  for (const char* bad : {"%", "%4", "a%G1", "%%41"}) {
    EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
    EXPECT_EQ(PathUnescape(bad), std::nullopt) << bad;
  }
}

TEST(QueryUnescape, KeepingBadEscapesDecodesTheGoodOnesAndLeavesTheRest) {
  const TextCase cases[] = {
      {"a+b%20c%2B", "a b c+"}, {"%", "%"},         {"%4", "%4"},       {"a%G1%41", "a%G1A"},
      {"%%41", "%A"},           {"%+1", "% 1"},     {"100%", "100%"},   {"%e4%B8%ad", "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryUnescapeKeepingBadEscapes(c.in), c.want) << c.in;
}

TEST(QueryUnescape, FirstBadEscapeNamesTheEscapeAsWritten) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b+c", std::nullopt}, {"", std::nullopt}, {"%", "%"},         {"ab%4", "%4"},
      {"%41%zz%", "%zz"},        {"%%41", "%%4"},    {"%+1x", "%+1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstBadEscape(c.in), c.want) << c.in;
}

TEST(URLWithoutUserinfo, CutsCredentialsOutOfEveryAddress) {
  const TextCase cases[] = {
      {"http://user:secret@127.0.0.1:4097", "http://127.0.0.1:4097"},
      {"http://user:secret@127.0.0.1:4097/mcp/proxy?x=1#f", "http://127.0.0.1:4097/mcp/proxy?x=1#f"},
      {"https://a%40b:p@ss@host", "https://host"},  // the last "@" ends the user information
      {"http://127.0.0.1:4097/a@b", "http://127.0.0.1:4097/a@b"},  // "@" in the path is kept
      {"curl -s http://u:p@localhost/health or curl -s http://v:q@localhost:4098/health",
       "curl -s http://localhost/health or curl -s http://localhost:4098/health"},
      {"gateway URL \"ftp://u:p@h\" has unsupported scheme", "gateway URL \"ftp://h\" has unsupported scheme"},
      {"user:secret@127.0.0.1:4097", "user:secret@127.0.0.1:4097"},  // no scheme: not an address we can read
      {"", ""},
      {"no address here", "no address here"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(URLWithoutUserinfo(c.in), c.want) << c.in;
}

TEST(URLForDisplay, KeepsNeitherCredentialsNorQuery) {
  const TextCase cases[] = {
      {"http://user:secret@example.com:8080/mcp?token=abc#frag", "http://example.com:8080/mcp"},
      {"https://gw.example/p#token=abc", "https://gw.example/p"},
      {"http://u:p?w@host/x", "http://host/x"},  // an unencoded "?" in the password is no query
      {"http://host/a@b?c", "http://host/a@b"},  // "@" in the path is kept
      {"localhost:4097?k=v", "localhost:4097"},
      {"http://127.0.0.1:4097", "http://127.0.0.1:4097"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(URLForDisplay(c.in), c.want) << c.in;
}

TEST(ResolveReference, ResolvesTheStandardExamples) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      // The examples of RFC 3986 5.4 against http://a/b/c/d;p?q.
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},        {"/g", "http://a/g"},
      {"//g", "http://g/"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},       {".", "http://a/b/c/"},
      {"..", "http://a/b/"},            {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},     {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},     {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"https://x:8/p?q#f", "https://x:8/p?q"},
      {"mailto:m@x", "mailto:m@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveReference("http://a/b/c/d;p?q", c.ref), c.want) << c.ref;
  EXPECT_EQ(ResolveReference("/relative", "g"), std::nullopt);
}

// Every trust check asks this one question; a name that only looks like an
// address must not pass.
TEST(URLTest, LoopbackHostIsAnAddressOrLocalhost) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"LocalHost", true},          {"127.0.0.1", true},
      {"127.8.0.1", true},        {"::1", true},                {"[::1]", true},
      {"::ffff:127.0.0.2", true}, {"127.example.com", false},   {"127.0.0.1.example.com", false},
      {"localhost.evil", false},  {"10.0.0.2", false},          {"::ffff:10.0.0.1", false},
      {"", false},                {"0.0.0.0", false},           {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_TRUE(IsLoopbackURL("http://[::1]:9222/json"));
  EXPECT_FALSE(IsLoopbackURL("http://127.example.com:80/"));
  EXPECT_FALSE(IsLoopbackURL("not a url at all ::"));
}

TEST(URLTest, WebURLIsAbsoluteHTTPWithAHost) {
  for (const char* ok : {"https://img.example/a.jpg", "HTTP://d.example/1?x=2", "http://[::1]:8/p"}) {
    EXPECT_TRUE(IsWebURL(ok)) << ok;
  }
  for (const char* bad : {"javascript:alert(1)", "JaVaScRiPt:alert(1)", "data:image/png;base64,AA", "file:///etc/passwd",
                          "//evil.example/x", "/relative", "https://", "vbscript:x", ""}) {
    EXPECT_FALSE(IsWebURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace sellbox::strutil
