#include "app/wexo/api.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

#include "jsonstrict/values.hpp"
#include "app/wexo/settings.hpp"
#include "errors/secrets.hpp"
#include "strutil/base64.hpp"
#include "strutil/sha256.hpp"
#include "strutil/url.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {
namespace {

constexpr int kAPIAttempts = 3;
constexpr std::chrono::seconds kAPITimeout{30};
constexpr std::string_view kContentType = "application/json";

// "x-csk-ak" -> "X-Csk-Ak": each dash-separated word capitalised.
std::string canonicalHeaderName(std::string_view name) {
  std::vector<std::string> words = strutil::Split(strutil::Lower(name), "-");
  for (std::string& word : words) {
    if (!word.empty()) word = strutil::Upper(word.substr(0, 1)) + word.substr(1);
  }
  return strutil::Join(words, "-");
}

std::chrono::system_clock::time_point nowOf(const APIDeps& deps) {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}

}  // namespace

std::map<std::string, std::vector<std::string>> parseWexoQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& pair : strutil::Split(rawQuery, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = strutil::QueryUnescapeKeepingBadEscapes(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : strutil::QueryUnescapeKeepingBadEscapes(pair.substr(eq + 1));
    out[name].push_back(std::move(value));
  }
  return out;
}

std::string contentWexoMD5(std::string_view body) {
  if (body.empty()) return "";
  const auto digest = strutil::MD5(body);
  return strutil::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string signWexoString(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &n);
  return strutil::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

std::string base36(std::uint64_t value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    value /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string canonicalWexoResource(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string base(path.substr(0, q));
  auto params = parseWexoQuery(path.substr(q + 1));
  std::vector<std::string> pairs;
  for (auto& [name, values] : params) {
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& v : sorted) pairs.push_back(strutil::QueryEscape(name) + "=" + strutil::QueryEscape(v));
  }
  return base + "?" + strutil::Join(pairs, "&");
}

std::string stringWexo(const Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) return findWexoIDStr(value);
  return jsonstrict::defaultTextForm(value);
}

std::string mapWexoBizError(const Value& response) {
  std::string code = stringWexo(findWexoGet(response, "msgCode"));
  std::string info = stringWexo(findWexoGet(response, "msgInfo"));
  if (strutil::Contains(code, "401")) return "签名无效（401）";
  if (strutil::Contains(code, "429")) return "请求被限流（429）";
  if (strutil::Contains(code, "400")) return "请求参数不合法（400）";
  if (strutil::Contains(code, "500")) return "服务异常（500），请稍后重试";
  // The remote's own words are shown; a gateway that echoes the request
  // back must not carry the key id or the signing secret out with them.
  if (!info.empty()) return errors::MaskRegisteredSecrets(info);
  if (!code.empty()) return errors::MaskRegisteredSecrets(code);
  return "未知业务错误";
}

std::expected<transport::Headers, errors::Error> authWexoHeaders(std::string_view method, std::string_view path,
                                                                 std::string_view body, const APIDeps& deps) {
  AKState ak = currentWexoAK();
  if (!ak.usable) return std::unexpected(errors::New("AK 未配置"));
  const auto now = nowOf(deps);
  const std::string time =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const auto again = deps.now ? deps.now() : std::chrono::system_clock::now();
  const std::string nonce = base36(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(again.time_since_epoch()).count()));
  const std::string md5 = contentWexoMD5(body);
  std::vector<std::pair<std::string, std::string>> signing = {
      {"x-csk-version", "1.0.0"}, {"x-csk-ak", ak.keyID}, {"x-csk-time", time},
      {"x-csk-nonce", nonce},     {"x-csk-content-md5", md5},
  };
  std::vector<std::pair<std::string, std::string>> sorted = signing;
  std::sort(sorted.begin(), sorted.end());
  std::string canonical;
  for (const auto& [name, value] : sorted) canonical += strutil::Lower(name) + ":" + strutil::Trim(value) + "\n";
  const std::string toSign = strutil::Upper(method) + "\n" + md5 + "\n" + std::string(kContentType) + "\n" + time + "\n" +
                             canonical + canonicalWexoResource(path);
  transport::Headers headers;
  headers.emplace_back("Content-Type", std::string(kContentType));
  headers.emplace_back(canonicalHeaderName("x-csk-sign"), signWexoString(ak.secret, toSign));
  for (const auto& [name, value] : signing) headers.emplace_back(canonicalHeaderName(name), value);
  return headers;
}

std::string apiBaseURL() {
  std::string base = jsonstrict::firstNonEmptyString({strutil::EnvTrimmed("SELLBOX_WEXO_API_BASE_URL"), kAPIBaseURL});
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<Value, errors::Error> postWexoAPI(const ctx::Context& context, std::string_view path, const Value& body,
                                               const APIDeps& deps) {
  jsonstrict::EncodeOptions sorted;
  sorted.sort_keys = true;
  const std::string text = jsonstrict::Encode(body, sorted);
  auto headers = authWexoHeaders("POST", path, text, deps);
  if (!headers) return std::unexpected(headers.error());
  std::shared_ptr<transport::HTTPClient> client = deps.client ? deps.client : transport::NewCurlClient();
  transport::HTTPRequest request;
  request.method = "POST";
  request.url = apiBaseURL() + std::string(path);
  request.headers = *headers;
  request.body = text;
  request.timeout = kAPITimeout;

  std::optional<transport::HTTPResponse> response;
  errors::Error last;
  for (int attempt = 1; attempt <= kAPIAttempts; ++attempt) {
    auto got = client->Do(context, request);
    if (got) {
      response = std::move(*got);
      break;
    }
    last = got.error();
    if (context.StopToken().stop_requested()) break;
    const transport::NetError* net = errors::As<transport::NetError>(last);
    // A reply whose body could not be read is asked for again at once.
    if (net && (net->op == transport::NetOp::kTooLarge || net->bodyCut)) continue;
    std::chrono::milliseconds wait{1000LL << (attempt - 1)};
    if (deps.sleep) {
      deps.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  if (!response) return std::unexpected(errors::Wrap(fmt::format("网络异常，已重试3次: {}", last.Text()), last));
  const int status = response->status;
  if (status == 401) return std::unexpected(errors::New("签名无效或已过期（401）"));
  if (status == 429) return std::unexpected(errors::New("请求被限流（429），请稍后重试"));
  if (status == 400) return std::unexpected(errors::New("请求参数不合法（400）"));
  if (status < 200 || status > 299) return std::unexpected(errors::New(fmt::format("HTTP 错误 {}", status)));
  jsonstrict::DecodeOptions native;
  native.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(response->body, native);
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  if (!decoded->is_object()) {
    return std::unexpected(errors::New("json: cannot unmarshal non-object response into an object"));
  }
  const Value& success = findWexoGet(*decoded, "success");
  if (success.is_boolean() && !success.get<bool>()) return std::unexpected(errors::New(mapWexoBizError(*decoded)));
  if (const Value& model = findWexoGet(*decoded, "model"); model.is_object()) return model;
  if (const Value& data = findWexoGet(*decoded, "data"); data.is_object()) return data;
  return std::unexpected(errors::New("API 返回结构异常（model 和 data 都不是对象）"));
}

std::expected<FindResult, errors::Error> callWexoFindProductRaw(const ctx::Context& context, const Value& params,
                                                                   const APIDeps& deps) {
  Value body = Value::object();
  body["request"] = params;
  auto result = postWexoAPI(context, kFindProductPath, body, deps);
  if (!result) return std::unexpected(result.error());
  FindResult out;
  if (const Value& crowd = findWexoGet(*result, "crowdTypes"); crowd.is_array()) {
    for (const Value& c : crowd) {
      if (c.is_string() && !strutil::Blank(c.get_ref<const std::string&>())) out.crowdTypes.push_back(c.get<std::string>());
    }
  }
  const Value& data = findWexoGet(*result, "data");
  if (!data.is_array()) return std::unexpected(errors::New("格式异常，请稍后重试"));
  for (const Value& item : data) {
    if (item.is_object()) out.items.push_back(item);
  }
  return out;
}

Value rawToOrderedFindWexo(const Value& item) {
  if (item.is_object()) {
    Value out = Value::object();
    for (const std::string& key : jsonstrict::SortedKeys(item)) out[key] = rawToOrderedFindWexo(item.at(key));
    return out;
  }
  if (item.is_array()) {
    Value out = Value::array();
    for (const Value& e : item) out.push_back(rawToOrderedFindWexo(e));
    return out;
  }
  if (item.is_number_float()) {
    double d = item.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) return jsonstrict::MakeNumberLiteral(findWexoIDStr(item));
  }
  return item;
}

}  // namespace sellbox::app::wexo
