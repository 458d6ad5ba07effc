/*
 * Tests how the desktop commands take input: reading a query from an argument, file or stdin,
 * checking listen addresses and browser origins, and the bridge's HTTP handler. The handler is
 * called as a plain function, with no socket, on requests the fixture builds. Behind it stands a
 * fake analyzer that records each request it is given, so tests can check both the response and
 * what got through. Refused requests must stop before the analyzer, which is why the refusal tests
 * end by checking that nothing was recorded.
 */
#include "app/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::desktop {
namespace {

using J = nlohmann::json;

TEST(DesktopQueryInput, SourcesSizesAndBlanks) {
  strutil::ScopedTempDir dir("desktop-query");
  // Binary mode keeps the byte count exact on every platform, which the size limit tests depend
  // on. The temporary stream is closed at the end of its statement, so the file is complete before
  // its path is returned.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return (dir.path() / name).string();
  };
  const std::string exact = write("exact.txt", std::string(queryMaxBytes(), 'q'));
  // One byte past the limit: 524288 bytes are accepted, 524289 refused.
  const std::string over = write("over.txt", std::string(queryMaxBytes() + 1, 'q'));
  const std::string blank = write("blank.txt", " \n\t\r\n ");

  std::istringstream none("");
  // An argument is passed on as typed, with its outer spaces.
  EXPECT_EQ(*readDesktopQueryInput({"  as typed "}, "", none), "  as typed ");
  std::istringstream piped("from stdin\n");
  // The dash that selects stdin is recognised after trimming, but the text read from stdin keeps
  // its final line feed.
  EXPECT_EQ(*readDesktopQueryInput({}, "  -  ", piped), "from stdin\n");
  EXPECT_EQ(readDesktopQueryInput({}, exact, none)->size(), queryMaxBytes());

  // Every refusal is the caller's to mend: a named reason, never exit 70.
  struct Refused {
    // In the rows below, an input of only spaces counts as not given, so it asks for a query
    // rather than reporting a bad file. The message for a file can name its full size and path,
    // while the one for stdin names only the limit.
    std::vector<std::string> args;
    std::string input, stdinText, message, reason;
    // Expected process exit code: 39 for conflicting flags, 33 for a missing query, and 30 for
    // values that are present but refused.
    int exit;
  } refused[] = {
      {{"a"}, "file.txt", "", "pass the query either as an argument or with --input, not both", "conflicting_flags", 39},
      {{}, " ", "", "query is required; pass it as an argument or with --input", "missing_required_parameter", 33},
      {{}, over, "", "524289 bytes, over the 524288 bytes limit for Desktop query: read " + over,
       "invalid_parameter_value", 30},
      {{}, "-", std::string(queryMaxBytes() + 7, 'x'), "Desktop query exceeds 524288 bytes", "input_limit_exceeded",
       30},
      {{}, blank, "", "Desktop query must not be empty", "invalid_parameter_value", 30},
      {{}, (dir.path() / "missing").string(), "", "no such file or directory: read " + (dir.path() / "missing").string(),
       "invalid_parameter_value", 30},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.message);
    // Each row reads from a fresh stream, so nothing left unread by one row reaches the next.
    std::istringstream in(r.stdinText);
    auto got = readDesktopQueryInput(r.args, r.input, in);
    ASSERT_FALSE(got);
    // These errors already have a reason, so commandError must hand them through unchanged.
    const errors::Error shown = commandError(got.error());
    ASSERT_NE(shown.Find(), nullptr);
    EXPECT_EQ(shown.Find()->Message, r.message);
    EXPECT_EQ(shown.Find()->Reason, r.reason);
    EXPECT_EQ(errors::ExitCode(shown), r.exit);
  }
  // Plain failures reach the agent as the message of an internal error,
  // with a step that is not the message again.
  const errors::Error shown = commandError(errors::New("Desktop query must not be empty"));
  // This is the same text as the blank file gives above, but as a plain error without a reason.
  // commandError then classes it as internal, with exit code 70 instead of 30.
  ASSERT_NE(shown.Find(), nullptr);
  EXPECT_EQ(shown.Find()->Reason, "cli_unclassified_error");
  EXPECT_EQ(shown.Find()->Message, "Desktop query must not be empty");
  EXPECT_NE(shown.Find()->Hint.find("--debug"), std::string::npos) << shown.Find()->Hint;
  EXPECT_EQ(errors::ExitCode(shown), 70);
}

TEST(DesktopBridgeChecks, ListenAddressesAndOrigins) {
  for (const char* ok : {"127.0.0.1:8765", "localhost:1", "[::1]:0", " 127.9.9.9:80 ", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(validateLoopbackListenAddr(ok)) << ok;
  }
  EXPECT_EQ(validateLoopbackListenAddr("0.0.0.0:8765").error().Text(),
            "--listen must use a loopback host, got \"0.0.0.0\"");
  // An empty host commonly means listening on all interfaces, so it is refused like any other host
  // that is not loopback.
  EXPECT_EQ(validateLoopbackListenAddr(":8765").error().Text(), "--listen must use a loopback host, got \"\"");
  EXPECT_EQ(validateLoopbackListenAddr("example.com:80").error().Text(),
            "--listen must use a loopback host, got \"example.com\"");
  EXPECT_EQ(validateLoopbackListenAddr("127.0.0.1").error().Text(),
            "invalid --listen address: address 127.0.0.1: missing port in address");
  // The brackets only separate an IPv6 host from its port and are not part of the host returned.
  EXPECT_EQ(splitListenAddr("[::1]:99"), (std::pair<std::string, std::string>{"::1", "99"}));
  // A wrong host, a missing port and a malformed port are all caller mistakes with the same exit
  // code.
  for (const char* bad : {"0.0.0.0:8765", "127.0.0.1", "localhost:18765x"}) {
    EXPECT_EQ(errors::ExitCode(validateLoopbackListenAddr(bad).error()), 30) << bad;
  }

  // Spaces are trimmed and the scheme is lowered, because the handler later compares a browser's
  // Origin header with these strings exactly.
  auto origins = normalizeAllowedOrigins({" HTTP://localhost:8080 ", "https://127.0.0.1", "http://[::1]:3000"});
  ASSERT_TRUE(origins) << origins.error().Text();
  EXPECT_EQ(*origins, (std::set<std::string>{"http://localhost:8080", "https://127.0.0.1", "http://[::1]:3000"}));
  struct Case {
    const char* origin;
    const char* want;
  };
  // An origin is only scheme, host and optional port, so even a single trailing slash is refused.
  // The last row is well formed and gets the loopback message instead, so the two kinds of refusal
  // can be told apart.
  const Case bad[] = {
      {"http://localhost:8080/", "invalid --allow-origin \"http://localhost:8080/\""},
      {"http://localhost:8080?x", "invalid --allow-origin \"http://localhost:8080?x\""},
      {"ftp://localhost", "invalid --allow-origin \"ftp://localhost\""},
      {"localhost:8080", "invalid --allow-origin \"localhost:8080\""},
      {"http://", "invalid --allow-origin \"http://\""},
      {"http://evil.example", "--allow-origin must be loopback, got \"http://evil.example\""},
  };
  for (const Case& c : bad) EXPECT_EQ(normalizeAllowedOrigins({c.origin}).error().Text(), c.want) << c.origin;
  // An empty list is an error rather than a bridge that no page could use.
  EXPECT_EQ(normalizeAllowedOrigins({}).error().Text(), "at least one --allow-origin is required");
}

// Records each request and answers from `answer`.
class FakeAnalyzer final : public ProductAnalyzer {
 public:
  std::expected<AnalysisResult, errors::Error> Analyze(const ctx::Context&,
                                                              const ProductComparisonRequest& request) const override {
    std::lock_guard guard(mu);
    // Recorded before the failure branch, so a test can also inspect a request whose analysis
    // failed.
    seen.push_back(request);
    if (!fail.empty()) return std::unexpected(errors::New(fail));
    // The request id inside the conversation id lets a test prove that the id was filled in before
    // the analyzer was called. The markup in the analysis is there to exercise escaping.
    return AnalysisResult{"conv-" + request.RequestID, "analysis <b>"};
  }
  // Mutable because Analyze is const in the interface; the lock guards `seen` if calls overlap.
  mutable std::mutex mu;
  mutable std::vector<ProductComparisonRequest> seen;
  // When not empty, each call fails with this text. The handler shares ownership of the same
  // object, so a test can set it after the handler is built.
  std::string fail;
};

const char* kValid = R"({"version":"1","intent":"compare_products","products":[{"id":"a","title":"A"}]})";

class BridgeHandlerTest : public ::testing::Test {
 protected:
  // The defaults describe a request that passes the origin and content type checks, so a test
  // passes only what it wants to change.
  transport::LoopbackHTTPResponse send(std::string method, std::string path, std::string body = "",
                                       std::string origin = "http://localhost:8080",
                                       std::string contentType = "application/json; charset=utf-8") {
    transport::LoopbackHTTPRequest request;
    request.method = std::move(method);
    request.path = path;
    request.target = path;
    // An empty argument leaves the header out altogether, which is a different case from sending
    // it empty.
    if (!origin.empty()) request.headers.emplace_back("Origin", origin);
    if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
    request.body = std::move(body);
    return handler_(request);
  }

  static std::string header(const transport::LoopbackHTTPResponse& r, std::string_view name) {
    return transport::HeaderValue(r.headers, name);
  }

  // Must stay declared before handler_: members are initialised in declaration order, and the
  // handler takes this pointer.
  std::shared_ptr<FakeAnalyzer> analyzer_ = std::make_shared<FakeAnalyzer>();
  transport::LoopbackHTTPHandler handler_ =
      newDesktopBridgeHandler({"http://localhost:8080", "http://127.0.0.1:8080"}, analyzer_);
};

TEST_F(BridgeHandlerTest, OriginsCorsAndRoutes) {
  // The health route answers a GET that has no Origin, and then sends no allow-origin header
  // either.
  auto health = send("GET", "/health", "", "", "");
  EXPECT_EQ(health.status, 200);
  // Compared as text to fix the sorted keys and the final line feed, which parsing would hide.
  EXPECT_EQ(health.body, "{\"ok\":true,\"service\":\"tarvo-desktop-bridge\",\"version\":\"v1\"}\n");
  EXPECT_EQ(header(health, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(health, "Cache-Control"), "no-store");
  EXPECT_EQ(header(health, "Access-Control-Allow-Origin"), "");

  auto foreign = send("POST", "/v1/product-comparisons", kValid, "http://evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(J::parse(foreign.body), J::parse(R"({"error":{"code":"origin_not_allowed",
      "message":"browser origin is not allowed"},"ok":false})"));
  // Without this header a browser also keeps the refusal from the page that asked.
  EXPECT_EQ(header(foreign, "Access-Control-Allow-Origin"), "");
  // The comparison is exact: case and trailing characters count.
  EXPECT_EQ(send("GET", "/health", "", "http://LOCALHOST:8080").status, 403);

  auto anonymous = send("POST", "/v1/product-comparisons", kValid, "");
  EXPECT_EQ(anonymous.status, 403);
  // A POST with no Origin gets its own code, distinct from one with an origin that is not allowed.
  EXPECT_EQ(J::parse(anonymous.body)["error"]["code"], "origin_required");

  // Uses the second of the two configured origins, to show that the one asking is echoed back and
  // not simply the first in the list.
  auto preflight = send("OPTIONS", "/v1/product-comparisons", "", "http://127.0.0.1:8080", "");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
  // Since the answer depends on the asking origin, Vary keeps a cache from serving it to another
  // one.
  EXPECT_EQ(header(preflight, "Vary"), "Origin");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Headers"), "Content-Type");

  auto media = send("POST", "/v1/product-comparisons", kValid, "http://localhost:8080", "text/plain");
  EXPECT_EQ(media.status, 415);
  EXPECT_EQ(J::parse(media.body)["error"]["message"], "Content-Type must be application/json");
  // A refusal to an allowed origin still carries the header, so the page can read the error.
  EXPECT_EQ(header(media, "Access-Control-Allow-Origin"), "http://localhost:8080");

  EXPECT_EQ(send("GET", "/nope").status, 404);
  // The path exists but takes another method, hence 405 and not the 404 of an unknown path.
  EXPECT_EQ(send("GET", "/v1/product-comparisons").status, 405);
  EXPECT_EQ(send("POST", "/health", "", "", "").status, 403);  // a POST needs an Origin first
  EXPECT_TRUE(analyzer_->seen.empty());
}

TEST_F(BridgeHandlerTest, EachRefusalOfTheBody) {
  // One more than the 24 products allowed. The ids differ, so the count is the only thing wrong
  // with the list.
  const std::string products25 = [] {
    std::string list;
    for (int i = 0; i < 25; ++i) list += (i ? "," : "") + fmt::format(R"({{"id":"p{}","title":"t"}})", i);
    return list;
  }();
  // One more than the 32 tags allowed; the first tag goes in without a leading comma.
  const std::string tags33 = [] {
    std::string list;
    for (int i = 0; i < 33; ++i) list += (i ? ",\"t\"" : "\"t\"");
    return list;
  }();
  const auto body = [](const std::string& products) {
    return R"({"version":"1","intent":"compare_products","products":[)" + products + "]}";
  };
  struct Case {
    std::string body;
    std::string code;
    std::string message;  // a prefix
  };
  // Bodies that cannot be decoded give invalid_json, and decoded ones that break a rule give
  // invalid_request. A bare null decodes to an empty request, so it fails on the version and not
  // as bad JSON. Version is checked before intent and intent before products: the row with intent
  // "other" has no products either, yet the intent is reported. Ids are compared after trimming,
  // so " a " duplicates "a".
  const std::vector<Case> cases = {
      {"{", "invalid_json", "unexpected end of JSON input"},
      {R"({"version":"1","extra":1})", "invalid_json", "unknown field \"extra\""},
      {body(R"({"id":"a","title":"A","colour":"red"})"), "invalid_json", "unknown field \"colour\""},
      {body(R"({"id":"a","title":"A","price":"cheap"})"), "invalid_json", "cannot decode string into field"},
      {body(R"({"id":"a","title":"A","reviewCount":1.5})"), "invalid_json", "cannot decode number 1.5"},
      {std::string(kValid) + " {}", "invalid_json", "request body must contain exactly one JSON object"},
      {std::string(kValid) + " x", "invalid_json", "invalid character 'x'"},
      {"[]", "invalid_json", "cannot decode array into field request"},
      {"null", "invalid_request", "version must be \"1\""},
      {R"({"version":"2"})", "invalid_request", "version must be \"1\""},
      {R"({"version":"1","intent":"other"})", "invalid_request", "intent must be \"compare_products\""},
      {body(""), "invalid_request", "products must contain 1-24 items"},
      {body(products25), "invalid_request", "products must contain 1-24 items"},
      {body(R"({"id":" ","title":"A"})"), "invalid_request",
       "products[0].id is required and must not exceed 256 characters"},
      {body(R"({"id":")" + std::string(257, 'i') + R"(","title":"A"})"), "invalid_request",
       "products[0].id is required and must not exceed 256 characters"},
      {body(R"({"id":"a","title":")" + std::string(2001, 't') + R"("})"), "invalid_request",
       "products[0].title is required and must not exceed 2000 characters"},
      {body(R"({"id":"a","title":"A"},{"id":" a ","title":"B"})"), "invalid_request",
       "products[1].id duplicates \"a\""},
      {body(R"({"id":"a","title":"A","tags":[)" + tags33 + "]}"), "invalid_request",
       "products[0].tags must contain at most 32 items"},
  };
  for (const Case& c : cases) {
    auto r = send("POST", "/v1/product-comparisons", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const J doc = J::parse(r.body);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["code"], c.code) << c.body;
    // Only the start is compared, which leaves room for detail after it, such as the field a wrong
    // type was meant for.
    EXPECT_TRUE(doc["error"]["message"].get<std::string>().starts_with(c.message))
        << c.body << " -> " << doc["error"]["message"];
  }
  // A UTF-8 id of 86 three-byte characters is 258 bytes: too long.
  std::string wide;
  for (int i = 0; i < 86; ++i) wide += "\xE5\x95\x86";
  // Counted as characters the id would fit easily within 256, so this refusal shows that the limit
  // is in bytes.
  EXPECT_EQ(send("POST", "/v1/product-comparisons", body(R"({"id":")" + wide + R"(","title":"A"})")).status, 400);
  EXPECT_TRUE(analyzer_->seen.empty());
}

TEST_F(BridgeHandlerTest, AComparisonIsAnsweredWithDefaultsFilled) {
  // Leaves out requestId and locale, so both have to be filled in by the handler.
  auto r = send("POST", "/v1/product-comparisons",
                R"({"version":"1","intent":"compare_products","context":{"page":1},
                    "products":[{"id":" a ","title":"A","price":0,"isVerified":false,"tags":["x"]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body.back(), '\n');
  const J doc = J::parse(r.body);
  EXPECT_TRUE(std::regex_match(doc["requestId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // The fake built this from the request it received, so the generated id in the answer is the one
  // the analyzer saw.
  EXPECT_EQ(doc["conversationId"], "conv-" + doc["requestId"].get<std::string>());
  EXPECT_EQ(doc["analysis"], "analysis <b>");
  // Searches the raw body, because parsing turns the escapes back into plain markup.
  EXPECT_NE(r.body.find("analysis \\u003cb\\u003e"), std::string::npos) << r.body;
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(doc["durationMs"].is_number_integer());
  EXPECT_EQ(doc["ok"], true);
  ASSERT_EQ(analyzer_->seen.size(), 1u);
  const ProductComparisonRequest& seen = analyzer_->seen[0];
  EXPECT_EQ(seen.Locale, "zh-CN");
  EXPECT_EQ(seen.Products[0].ID, " a ");  // trimmed for the check only
  // Zero and false must arrive as set values, while the rating that was not sent stays unset. An
  // empty optional would not equal 0.0 or false, so these lines tell the two apart.
  EXPECT_EQ(seen.Products[0].Price, 0.0);
  EXPECT_EQ(seen.Products[0].IsVerified, false);
  EXPECT_FALSE(seen.Products[0].Rating.has_value());

  analyzer_->fail = "read Desktop response: i/o timeout";
  auto failed = send("POST", "/v1/product-comparisons", R"({"version":"1","intent":"compare_products",
      "requestId":"r1","locale":"en","products":[{"id":"a","title":"A"}]})");
  // A failed analysis is reported as a bad gateway, with the analyzer's own text as the message.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(J::parse(failed.body), J::parse(R"({"error":{"code":"desktop_analysis_failed",
      "message":"read Desktop response: i/o timeout"},"ok":false})"));
  // Values the caller did send are kept; the defaults fill only what is missing.
  EXPECT_EQ(analyzer_->seen.back().RequestID, "r1");
  EXPECT_EQ(analyzer_->seen.back().Locale, "en");

  // Built by hand because `send` has no way to set bodyTooLarge. The body stays empty and the flag
  // alone marks it as over the limit.
  transport::LoopbackHTTPRequest tooLarge;
  tooLarge.method = "POST";
  tooLarge.path = "/v1/product-comparisons";
  tooLarge.headers = {{"Origin", "http://localhost:8080"}, {"Content-Type", "application/json"}};
  tooLarge.bodyTooLarge = true;
  auto capped = handler_(tooLarge);
  // An oversized body is answered like one that cannot be decoded, with 400 and invalid_json
  // rather than a status of its own.
  EXPECT_EQ(capped.status, 400);
  EXPECT_EQ(J::parse(capped.body)["error"]["code"], "invalid_json");
}

}  // namespace
}  // namespace sellbox::app::desktop
