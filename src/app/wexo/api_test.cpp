#include "app/wexo/api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "strutil/base64.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::wexo {
namespace {

using strutil::ScopedEnv;

const std::string kSecret(32, 'S');
const std::string kAK = strutil::Base64URLEncode(kSecret + "kid-1");

struct Scripted final : transport::HTTPClient {
  std::vector<std::expected<transport::HTTPResponse, errors::Error>> replies;
  std::vector<transport::HTTPRequest> seen;
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& r) override {
    seen.push_back(r);
    auto reply = replies.at(std::min(seen.size() - 1, replies.size() - 1));
    return reply;
  }
};

transport::HTTPResponse reply(int status, std::string body) {
  transport::HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

errors::Error refused() {
  return errors::Typed(std::string("dial tcp 127.0.0.1:1: connect: connection refused"),
                       transport::NetError{transport::NetOp::kDial, "x"});
}

TEST(WexoAK, SplitValidateMask) {
  EXPECT_EQ(splitWexoAK(kAK).secret, kSecret);
  EXPECT_EQ(splitWexoAK(kAK).keyID, "kid-1");
  std::string padded = strutil::Base64URLEncode(kSecret + "kid-22") + "=";
  EXPECT_EQ(splitWexoAK(padded).keyID, "kid-22");
  EXPECT_EQ(splitWexoAK(std::string(32, 'a')).keyID, "");  // raw: a secret but no key id
  EXPECT_EQ(splitWexoAK(std::string(40, 'a') + "!").keyID, std::string(8, 'a') + "!");

  EXPECT_EQ(validateWexoAK(" "), (std::pair<bool, std::string>{false, "AK 不能为空"}));
  EXPECT_EQ(validateWexoAK(std::string(31, 'a')).second, "AK 长度不足（当前 31，需要至少 32 位）");
  EXPECT_EQ(validateWexoAK(std::string(31, 'a') + "/").second, "AK 包含非法字符");
  EXPECT_TRUE(validateWexoAK(std::string(32, 'a')).first);
  EXPECT_EQ(maskWexoAK("abcdefghij"), "abcd****ghij");
  EXPECT_EQ(maskWexoAK("abcdefg"), "****");
  EXPECT_EQ(maskWexoAK(""), "");
}

TEST(WexoAK, SourcesAndSaving) {
  strutil::ScopedTempDir dir;
  const std::string cfg = dir.path().string();
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  ScopedEnv ocdir("OPENCLAW_CONFIG_DIR", cfg.c_str());
  ScopedEnv env("ZEL_WEXO_AK", nullptr);
  const std::string file = cfg + "/openclaw.json";
  std::ofstream(file) << R"({"keep":[1],"skills":{"entries":{"wexo-shopkeeper":{"env":{"ZEL_WEXO_AK":")" + kAK +
                             R"("}}}}})";
  EXPECT_EQ(findWexoAK().key, kAK);
  EXPECT_EQ(findWexoAK().source, file);
  EXPECT_TRUE(currentWexoAK().usable);
  {
    ScopedEnv wins("ZEL_WEXO_AK", " env-key ");
    EXPECT_EQ(findWexoAK().source, "env");
    EXPECT_EQ(findWexoAK().key, "env-key");
  }

  auto [ok, error] = writeWexoAKConfig("NEWKEY-" + std::string(30, 'x'));
  ASSERT_TRUE(ok) << error;
  auto doc = findWexoParseJSON(*textencoding::ReadFileUTF8(file));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(jsonstrict::Encode(*doc), R"({"keep":[1],"skills":{"entries":{"wexo-product-research":{"apiKey":"NEWKEY-)" +
                                          std::string(30, 'x') + R"("},"wexo-shopkeeper":{"apiKey":"NEWKEY-)" +
                                          std::string(30, 'x') + R"("}}}})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Content that is no object is never overwritten.
  std::ofstream(file, std::ios::trunc) << "[1,2]";
  EXPECT_FALSE(writeWexoAKConfig(kAK).first);
  EXPECT_EQ(*textencoding::ReadFileUTF8(file), "[1,2]");

  // With nothing anywhere the target is the home directory's file.
  ScopedEnv unset("OPENCLAW_CONFIG_DIR", nullptr);
  EXPECT_EQ(preferredWexoConfigPath(), (dir.path() / "home" / ".openclaw" / "openclaw.json").string());
  EXPECT_EQ(candidateWexoConfigPaths().size(), 2u);
}

TEST(WexoAPI, SignatureHeadersAndBody) {
  ScopedEnv ak("ZEL_WEXO_AK", kAK.c_str());
  ScopedEnv base("SELLBOX_WEXO_API_BASE_URL", "http://127.0.0.1:9//");
  auto client = std::make_shared<Scripted>();
  client->replies = {reply(200, R"({"model":{"data":[{"b":1.0,"a":{"z":2,"y":612345678901.0}},"skip"],"crowdTypes":["distribution"," ",3]},"data":{"data":[]}})")};
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  APIDeps deps{client, [](auto) {}, [&] { return fixed; }};
  Value params = Value::object();
  params["query"] = "杯";
  params["pageSize"] = 10;
  auto got = callWexoFindProductRaw(ctx::Context(), params, deps);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(client->seen.size(), 1u);
  const transport::HTTPRequest& r = client->seen[0];
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/findProduct/1.0.0");
  EXPECT_EQ(r.body, R"({"request":{"pageSize":10,"query":"杯"}})");
  const std::string md5 = contentWexoMD5(r.body);
  EXPECT_EQ(transport::HeaderValue(r.headers, "x-csk-content-md5"), md5);
  const std::string nonce = base36(static_cast<std::uint64_t>(1700000000) * 1000000000ULL);
  EXPECT_EQ(transport::HeaderValue(r.headers, "x-csk-nonce"), nonce);
  const std::string toSign = "POST\n" + md5 + "\napplication/json\n1700000000\nx-csk-ak:kid-1\nx-csk-content-md5:" +
                             md5 + "\nx-csk-nonce:" + nonce + "\nx-csk-time:1700000000\nx-csk-version:1.0.0\n" +
                             "/api/findProduct/1.0.0";
  EXPECT_EQ(transport::HeaderValue(r.headers, "X-Csk-Sign"), signWexoString(kSecret, toSign));
  // The names go out capitalised word by word, as the service's examples spell them.
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Csk-Sign", "X-Csk-Version", "X-Csk-Ak", "X-Csk-Time",
                                             "X-Csk-Nonce", "X-Csk-Content-Md5"}));
  EXPECT_EQ(got->crowdTypes, (std::vector<std::string>{"distribution"}));
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_EQ(jsonstrict::Encode(rawToOrderedFindWexo(got->items[0])), R"({"a":{"y":612345678901,"z":2},"b":1})");

  EXPECT_EQ(contentWexoMD5(""), "");
  EXPECT_EQ(canonicalWexoResource("/p?b=2&a=z&a=y x"), "/p?a=y+x&a=z&b=2");
  EXPECT_EQ(base36(35), "z");
}

// The key goes over plain HTTP only to an address of this machine; a name
// that merely begins with "127." is somebody else's host.
TEST(WexoAK, GatewaySyncSendsPlainHTTPOnlyToLoopback) {
  for (const char* far : {"http://127.example.com:9", "http://127.0.0.1.evil.example", "http://10.0.0.2"}) {
    ScopedEnv url("OPENCLAW_GATEWAY_URL", far);
    Scripted client;
    client.replies = {reply(200, "{}")};
    const auto [ok, why] = syncWexoAKGateway(ctx::Context(), kAK, client);
    EXPECT_FALSE(ok) << far;
    EXPECT_NE(why.find("refusing plain-http gateway on a non-loopback host"), std::string::npos) << why;
    EXPECT_TRUE(client.seen.empty()) << far;
  }
  ScopedEnv url("OPENCLAW_GATEWAY_URL", "http://127.0.0.2:9");
  Scripted client;
  client.replies = {reply(200, "{}")};
  EXPECT_TRUE(syncWexoAKGateway(ctx::Context(), kAK, client).first);
  EXPECT_EQ(client.seen.size(), 1u);
}

TEST(WexoAPI, RetriesAndFailureTexts) {
  ScopedEnv ak("ZEL_WEXO_AK", kAK.c_str());
  auto client = std::make_shared<Scripted>();
  std::vector<std::chrono::milliseconds> waits;
  APIDeps deps{client, [&](auto d) { waits.push_back(d); }, {}};
  client->replies = {std::unexpected(refused())};
  auto down = postWexoAPI(ctx::Context(), "/x", Value::object(), deps);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "网络异常，已重试3次: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(2000),
                                                           std::chrono::milliseconds(4000)}));
  EXPECT_EQ(client->seen.size(), 3u);
  EXPECT_EQ(client->seen[0].headers, client->seen[2].headers);  // one signature for every attempt

  client->seen.clear();
  waits.clear();
  client->replies = {std::unexpected(refused()), reply(200, R"({"data":{"ok":1},"model":{"m":1}})")};
  auto later = postWexoAPI(ctx::Context(), "/x", Value::object(), deps);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(jsonstrict::Encode(*later), R"({"m":1})");
  EXPECT_EQ(waits.size(), 1u);

  // A reply whose body broke off is asked for again at once.
  client->seen.clear();
  waits.clear();
  transport::NetError cutBody{transport::NetOp::kNoReply, "x"};
  cutBody.bodyCut = true;
  client->replies = {std::unexpected(errors::Typed(std::string("EOF"), cutBody))};
  auto cut = postWexoAPI(ctx::Context(), "/x", Value::object(), deps);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "网络异常，已重试3次: EOF");
  EXPECT_EQ(client->seen.size(), 3u);
  EXPECT_TRUE(waits.empty());

  struct Case {
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"success":false,"msgCode":"X401","msgInfo":"i"})", "签名无效（401）"},
           {R"({"success":false,"msgCode":429})", "请求被限流（429）"},
           {R"({"success":false,"msgInfo":"余额"})", "余额"},
           {R"({"success":false,"msgCode":"E9"})", "E9"},
           {R"({"success":false})", "未知业务错误"},
           {R"({"success":"false","data":[]})", "API 返回结构异常（model 和 data 都不是对象）"},
       }) {
    client->seen.clear();
    client->replies = {reply(200, c.body)};
    auto got = postWexoAPI(ctx::Context(), "/x", Value::object(), deps);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.want) << c.body;
  }
  client->replies = {reply(200, R"({"model":{"data":{}}})")};
  auto format = callWexoFindProductRaw(ctx::Context(), Value::object(), deps);
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error().Text(), "格式异常，请稍后重试");

  ScopedEnv none("ZEL_WEXO_AK", std::string(32, 'a').c_str());
  client->seen.clear();
  auto unset = postWexoAPI(ctx::Context(), "/x", Value::object(), deps);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "AK 未配置");
  EXPECT_TRUE(client->seen.empty());
}

}  // namespace
}  // namespace sellbox::app::wexo
