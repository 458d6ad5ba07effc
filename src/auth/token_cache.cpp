#include "auth/token_cache.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "keychain/keychain.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/trace.hpp"

namespace sellbox::auth {
namespace {

using strutil::Trim;

// A string member: absent and null give nullopt; another type makes the
// whole text no entry.
bool readString(const jsonstrict::Value& object, std::string_view key, std::optional<std::string>& out) {
  const jsonstrict::Value* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readString(const jsonstrict::Value& object, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  if (!readString(object, key, v)) return false;
  out = v.value_or("");
  return true;
}

}  // namespace

std::string encodeTokenCacheEntry(const TokenCacheEntry& entry) {
  jsonstrict::Value v = jsonstrict::Value::object();
  v["provider"] = entry.provider;
  v["tarvo_id"] = entry.tarvo_id;
  if (entry.account_ref) v["account_ref"] = *entry.account_ref;
  v["access_token"] = entry.access_token;
  if (!entry.token_type.empty()) v["token_type"] = entry.token_type;
  if (entry.zel_id != 0) v["zel_id"] = entry.zel_id;
  if (!entry.created_at.empty()) v["created_at"] = entry.created_at;
  if (entry.expires_at) v["expires_at"] = *entry.expires_at;
  return jsonstrict::Encode(v);
}

std::optional<TokenCacheEntry> decodeTokenCacheEntry(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const jsonstrict::Value& v = *decoded;
  TokenCacheEntry e;
  if (!readString(v, "provider", e.provider) || !readString(v, "tarvo_id", e.tarvo_id) ||
      !readString(v, "account_ref", e.account_ref) || !readString(v, "access_token", e.access_token) ||
      !readString(v, "token_type", e.token_type) || !readString(v, "created_at", e.created_at) ||
      !readString(v, "expires_at", e.expires_at)) {
    return std::nullopt;
  }
  if (const jsonstrict::Value* z = jsonstrict::Member(v, "zel_id"); z != nullptr && !z->is_null()) {
    if (!z->is_number_integer()) return std::nullopt;
    e.zel_id = z->get<std::int64_t>();
  }
  return e;
}

std::string makeTokenKey(std::string_view provider, std::string_view tarvoID) {
  return Trim(provider) + ":" + Trim(tarvoID);
}

TokenCache::TokenCache(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

std::expected<std::optional<TokenCacheEntry>, errors::Error> TokenCache::GetEntry(std::string_view provider,
                                                                                  std::string_view tarvoID) const {
  auto raw = keychain_->Get(kKeychainService, makeTokenKey(provider, tarvoID));
  if (!raw) return std::unexpected(errors::Wrapf("keychain get failed", raw.error()));
  std::string value = Trim(*raw);
  if (value.empty()) return std::optional<TokenCacheEntry>();
  if (auto entry = decodeTokenCacheEntry(value); entry && !entry->access_token.empty()) {
    errors::RegisterSecret(entry->access_token);
    return entry;
  }
  errors::RegisterSecret(value);
  // An older or hand-written value: the whole text is the token.
  TokenCacheEntry bare;
  bare.provider = Trim(provider);
  bare.tarvo_id = Trim(tarvoID);
  bare.access_token = value;
  return std::optional<TokenCacheEntry>(std::move(bare));
}

std::expected<void, errors::Error> TokenCache::SetEntry(const TokenCacheEntry& entry) const {
  if (strutil::Blank(entry.tarvo_id)) return std::unexpected(errors::New("entry with tarvo_id is required"));
  errors::RegisterSecret(entry.access_token);
  auto set = keychain_->Set(kKeychainService, makeTokenKey(entry.provider, entry.tarvo_id),
                            encodeTokenCacheEntry(entry));
  if (!set) return std::unexpected(errors::Wrapf("keychain set failed", set.error()));
  return {};
}

std::expected<void, errors::Error> TokenCache::Delete(std::string_view provider, std::string_view tarvoID) const {
  // The keychain's removal cannot fail; a missing entry is fine.
  keychain_->Remove(kKeychainService, makeTokenKey(provider, tarvoID));
  return {};
}

std::string resolveTarvoID(std::string_view explicitID, const std::string& configDir) {
  if (std::string id = Trim(explicitID); !id.empty()) return id;
  if (std::string id = strutil::EnvTrimmed(kTarvoIDEnv); !id.empty()) return id;
  transport::TraceContext trace = transport::LoadTraceContext();
  if (trace.Metadata) {
    if (auto it = trace.Metadata->find("accountId"); it != trace.Metadata->end()) {
      if (std::string id = Trim(it->second); !id.empty()) return id;
    }
  }
  return loadDefaultTarvoID(configDir);
}

std::expected<void, errors::Error> saveDefaultTarvoID(const std::string& configDir, std::string_view id) {
  std::string trimmed = Trim(id);
  if (trimmed.empty()) return {};
  if (auto made = pathutils::MkdirAll(configDir, 0700); !made) return made;
  return pathutils::WriteFileAtomic(pathutils::JoinPath(configDir, kDefaultTarvoIDFile), trimmed);
}

std::string loadDefaultTarvoID(const std::string& configDir) {
  if (configDir.empty()) return {};
  auto data = pathutils::ReadFile(pathutils::JoinPath(configDir, kDefaultTarvoIDFile));
  return data ? Trim(*data) : std::string();
}

std::expected<void, errors::Error> clearDefaultTarvoID(const std::string& configDir) {
  std::string path = pathutils::JoinPath(configDir, kDefaultTarvoIDFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  return {};
}

std::optional<std::string> currentExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  if (strutil::Blank(path)) return std::nullopt;
  return path;
}

std::string localDebugToken(const ExecutableLookup& executable) {
  std::string token = strutil::EnvTrimmed(kDebugTokenEnv);
  if (token.empty()) return {};
  std::optional<std::string> exe = executable ? executable() : currentExecutable();
  // Without a known path the build cannot be shown to be a development one.
  if (!exe || strutil::Blank(*exe)) return {};
  if (config::IsPackagedBinary(*exe)) return {};
  errors::RegisterSecret(token);
  return token;
}

std::string resolvePreferredAuthToken(std::string_view flagToken, const ExecutableLookup& executable) {
  if (std::string token = Trim(flagToken); !token.empty()) {
    errors::RegisterSecret(token);
    return token;
  }
  return localDebugToken(executable);
}

}  // namespace sellbox::auth
