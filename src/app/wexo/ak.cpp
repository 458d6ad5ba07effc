#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <climits>

#include "app/wexo/api.hpp"
#include "app/wexo/settings.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::wexo {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::string_view kSkillEntries[] = {"wexo-product-research", "wexo-shopkeeper"};
constexpr std::chrono::seconds kGatewayTimeout{5};

std::string configFile(std::string_view dir) {
  return pathutils::JoinPath(pathutils::JoinPath(dir, ".openclaw"), "openclaw.json");
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> decodeKey(std::string_view text) {
  // Padded URL-safe text: whole quanta, padding only at the end.
  if (text.size() % 4 == 0) {
    std::string_view body = text;
    int pads = 0;
    while (!body.empty() && body.back() == '=' && pads < 2) {
      body.remove_suffix(1);
      ++pads;
    }
    if (body.find('=') == std::string_view::npos) {
      if (auto d = strutil::Base64URLDecode(body); d && !d->empty() && jsonstrict::ValidUTF8(*d)) return d;
    }
  }
  if (auto d = strutil::Base64URLDecode(text); d && !d->empty() && jsonstrict::ValidUTF8(*d)) return d;
  return std::nullopt;
}

// The key's bytes when it reads as URL-safe Base64 (padded or not), text or
// not.
std::optional<std::string> anyDecoding(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  if (body.empty()) return std::nullopt;
  return strutil::Base64URLDecode(body);
}

}  // namespace

AKSplit splitWexoAK(std::string_view key) {
  std::string text = strutil::Trim(key);
  if (text.empty()) return {};
  std::string decoded = decodeKey(text).value_or(text);
  if (decoded.size() < kSecretBytes) return {};
  return {decoded.substr(kSecretBytes), decoded.substr(0, kSecretBytes)};
}

std::vector<std::string> candidateWexoConfigPaths() {
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (std::string dir = strutil::EnvTrimmed("OPENCLAW_CONFIG_DIR"); !dir.empty()) {
    add(pathutils::JoinPath(dir, "openclaw.json"));
  }
  if (auto home = pathutils::UserHomeDir()) add(configFile(*home));
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) add(configFile(cwd));
  return out;
}

std::string preferredWexoConfigPath() {
  std::vector<std::string> candidates = candidateWexoConfigPaths();
  for (const std::string& c : candidates) {
    if (exists(c)) return c;
  }
  if (!candidates.empty()) return candidates.front();
  return configFile("");
}

std::pair<std::string, bool> readWexoAKFromConfig(const std::string& path) {
  auto text = textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes);
  if (!text) return {"", false};
  auto doc = findWexoParseJSON(*text);
  if (!doc || !doc->is_object()) return {"", false};
  const Value& skills = findWexoGet(*doc, "skills");
  const Value& entries = findWexoGet(skills, "entries");
  for (std::string_view name : kSkillEntries) {
    const Value& entry = findWexoGet(entries, name);
    if (std::string key = stringWexo(findWexoGet(entry, "apiKey")); !key.empty()) return {key, true};
    if (std::string key = stringWexo(findWexoGet(findWexoGet(entry, "env"), "ZEL_WEXO_AK")); !key.empty()) {
      return {key, true};
    }
  }
  return {"", false};
}

AKFound findWexoAK() {
  if (std::string env = strutil::EnvTrimmed("ZEL_WEXO_AK"); !env.empty()) return {env, "env"};
  for (const std::string& path : candidateWexoConfigPaths()) {
    auto [key, found] = readWexoAKFromConfig(path);
    if (found) return {key, path};
  }
  return {};
}

AKState currentWexoAK() {
  const std::string key = findWexoAK().key;
  AKSplit split = splitWexoAK(key);
  // Held from here on: whatever the process prints, logs or stores masks
  // the key and both of its halves.
  errors::RegisterSecret(key);
  errors::RegisterSecret(split.keyID);
  errors::RegisterSecret(split.secret);
  // The decoded key whole: a reply that re-encodes it in another alphabet
  // than the one configured is masked too.
  errors::RegisterSecret(split.secret + split.keyID);
  // A key whose bytes are no text is used as configured, never decoded; its
  // bytes are still the secret a reply may echo, in any encoding.
  if (std::optional<std::string> bytes = anyDecoding(strutil::Trim(key))) {
    errors::RegisterSecret(*bytes);
    if (bytes->size() > kSecretBytes) {
      errors::RegisterSecret(bytes->substr(0, kSecretBytes));
      errors::RegisterSecret(bytes->substr(kSecretBytes));
    }
  }
  return {split.keyID, split.secret, !split.keyID.empty() && !split.secret.empty()};
}

std::pair<bool, std::string> validateWexoAK(std::string_view keyIn) {
  std::string key = strutil::Trim(keyIn);
  if (key.empty()) return {false, "AK 不能为空"};
  if (key.size() < kSecretBytes) return {false, fmt::format("AK 长度不足（当前 {}，需要至少 32 位）", key.size())};
  for (unsigned char c : key) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '=')) return {false, "AK 包含非法字符"};
  }
  return {true, ""};
}

std::string maskWexoAK(std::string_view keyIn) {
  std::string key = strutil::Trim(keyIn);
  if (key.empty()) return "";
  if (key.size() < 8) return "****";
  return key.substr(0, 4) + "****" + key.substr(key.size() - 4);
}

std::string gatewayURL() {
  std::string url = strutil::EnvTrimmed("OPENCLAW_GATEWAY_URL");
  return url.empty() ? std::string(kOpenClawGatewayDefault) : url;
}

Value getWexoConfigDetail() {
  Value detail = Value::object();
  std::string env = strutil::EnvTrimmed("ZEL_WEXO_AK");
  Value envVar = Value::object();
  envVar["available"] = !env.empty();
  envVar["value"] = maskWexoAK(env);
  detail["env_var"] = std::move(envVar);
  const std::string target = preferredWexoConfigPath();
  Value files = Value::array();
  for (const std::string& path : candidateWexoConfigPaths()) {
    auto [key, found] = readWexoAKFromConfig(path);
    Value f = Value::object();
    f["path"] = path;
    f["exists"] = exists(path);
    f["is_write_target"] = path == target;
    f["available"] = found;
    f["ak"] = found ? maskWexoAK(key) : std::string();
    files.push_back(std::move(f));
  }
  detail["config_files"] = std::move(files);
  detail["write_path"] = target;
  Value gateway = Value::object();
  gateway["url"] = gatewayURL();
  detail["gateway"] = std::move(gateway);
  AKFound active = findWexoAK();
  detail["active_ak"] = maskWexoAK(active.key);
  detail["active_source"] = active.source;
  return detail;
}

std::string formatWexoConfigDetail(const Value& detail) {
  std::vector<std::string> lines = {"**AK 配置详情**", ""};
  std::string active = stringWexo(findWexoGet(detail, "active_ak"));
  lines.push_back(active.empty() ? std::string("当前生效 AK: **无**")
                                 : fmt::format("当前生效 AK: `{}`（来源: {}）", active,
                                               stringWexo(findWexoGet(detail, "active_source"))));
  lines.emplace_back("");
  lines.push_back(fmt::format("**写入路径**: `{}`", stringWexo(findWexoGet(detail, "write_path"))));
  lines.emplace_back("");
  lines.emplace_back("**候选配置文件**:");
  for (const Value& f : findWexoGet(detail, "config_files")) {
    const Value& avail = findWexoGet(f, "available");
    lines.push_back(fmt::format("  {} `{}`", avail.is_boolean() && avail.get<bool>() ? "✅" : "❌",
                                stringWexo(findWexoGet(f, "path"))));
  }
  lines.emplace_back("");
  lines.push_back(fmt::format("**Gateway**: `{}`", stringWexo(findWexoGet(findWexoGet(detail, "gateway"), "url"))));
  return strutil::Join(lines, "\n");
}

std::pair<bool, std::string> writeWexoAKConfig(std::string_view key) {
  const std::string path = preferredWexoConfigPath();
  Value doc = Value::object();
  if (auto text = textencoding::ReadFileUTF8(path); text && !strutil::Blank(*text)) {
    auto parsed = findWexoParseJSON(*text);
    // Content we cannot read as an object is never overwritten.
    if (!parsed || !parsed->is_object()) {
      return {false, fmt::format("{} is not a JSON object; refusing to overwrite it", path)};
    }
    doc = std::move(*parsed);
  }
  if (!doc["skills"].is_object()) doc["skills"] = Value::object();
  Value& entries = doc["skills"]["entries"];
  if (!entries.is_object()) entries = Value::object();
  for (std::string_view name : kSkillEntries) {
    Value& entry = entries[std::string(name)];
    if (!entry.is_object()) entry = Value::object();
    entry["apiKey"] = std::string(key);
    if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
      env->erase("ZEL_WEXO_AK");
      if (env->empty()) entry.erase("env");
    }
  }
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (!dir.empty()) {
    if (auto made = pathutils::MkdirAll(dir, 0700); !made) return {false, made.error().Text()};
  }
  jsonstrict::EncodeOptions indented;
  indented.indent = 2;
  indented.sort_keys = true;
  if (auto written = textencoding::WriteFileUTF8(path, jsonstrict::Encode(doc, indented) + "\n", 0600); !written) {
    return {false, written.error().Text()};
  }
  ::chmod(path.c_str(), 0600);
  return {true, ""};
}

std::pair<bool, std::string> syncWexoAKGateway(const ctx::Context& context, std::string_view key,
                                               transport::HTTPClient& client) {
  const std::string gateway = gatewayURL();
  std::string base = gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parsed = strutil::ParseURL(base);
  if (!parsed) return {false, parsed.error().Text()};
  if (parsed->Scheme != "https" && parsed->Scheme != "http") {
    return {false, fmt::format("unsupported gateway scheme {} ({})", strutil::Quote(parsed->Scheme), gateway)};
  }
  // The key travels in the body: plain HTTP only to this machine.
  if (parsed->Scheme == "http" && !strutil::IsLoopbackHost(parsed->Hostname())) {
    return {false, fmt::format("refusing plain-http gateway on a non-loopback host ({})", gateway)};
  }
  Value entry = Value::object();
  entry["apiKey"] = std::string(key);
  Value entries = Value::object();
  for (std::string_view name : kSkillEntries) entries[std::string(name)] = entry;
  Value body = Value::object();
  body["skills"]["entries"] = std::move(entries);
  transport::HTTPRequest request;
  request.method = "PATCH";
  request.url = base + "/api/config";
  request.headers.emplace_back("Content-Type", "application/json");
  if (std::string token = strutil::EnvTrimmed("OPENCLAW_GATEWAY_TOKEN"); !token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  request.body = jsonstrict::Encode(body);
  request.timeout = kGatewayTimeout;
  auto response = client.Do(context, request);
  if (!response) {
    const bool net = errors::As<transport::NetError>(response.error()) != nullptr;
    return {false, fmt::format("{}: {} ({})", net ? "transport.NetError" : "error", response.error().Text(), gateway)};
  }
  if (response->status < 200 || response->status > 299) {
    return {false, fmt::format("HTTP {} ({})", response->status, gateway)};
  }
  return {true, ""};
}

}  // namespace sellbox::app::wexo
