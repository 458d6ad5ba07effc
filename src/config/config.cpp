#include "config/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "errors/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

#ifndef SELLBOX_BUILTIN_REGISTRY_URL
#define SELLBOX_BUILTIN_REGISTRY_URL ""
#endif

namespace sellbox::config {

namespace {

constexpr std::string_view kBackendEnv = "SELLBOX_BACKEND";
constexpr std::string_view kMCPURLEnv = "SELLBOX_MCP_URL";
constexpr std::string_view kRuntimeConfigEnv = "SELLBOX_RUNTIME_CONFIG";

std::string kindList() { return strutil::Join(ValidBackendKinds(), ", "); }

// The trimmed value of a variable that is set and not blank, else "".
std::string envValue(const EnvLookup& env, std::string_view name) {
  if (!env) return {};
  std::optional<std::string> value = env(std::string(name));
  return value ? strutil::Trim(*value) : std::string();
}

// Directory part of a path: the path without its last element, "." when it
// has none.
std::string dirOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string_view jsonTypeName(const jsonstrict::Value& value) {
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (jsonstrict::IsNumber(value)) return "number";
  return "null";
}

// Decodes a JSON object and its one text member `member`. A top-level null or
// a null member counts as absent; any other shape is an error.
std::expected<std::optional<std::string>, errors::Error> decodeMember(std::string_view text, std::string_view member) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  const jsonstrict::Value& root = *decoded;
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) {
    return std::unexpected(errors::New(fmt::format("cannot unmarshal {} into an object", jsonTypeName(root))));
  }
  auto it = root.find(std::string(member));
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        errors::New(fmt::format("cannot unmarshal {} into field \"{}\" of type string", jsonTypeName(*it), member)));
  }
  return it->get<std::string>();
}

std::expected<RuntimeConfig, errors::Error> fromAddress(std::string address, std::string_view source,
                                                        bool allow_empty) {
  RuntimeConfig config;
  config.RegistryURL = strutil::Trim(address);
  config.TrustedDomains = mergeTrustedDomains(config.RegistryURL);
  config.Source = std::string(source);
  if (allow_empty && config.RegistryURL.empty()) return config;
  if (auto valid = config.Validate(); !valid) return std::unexpected(valid.error());
  return config;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

const std::vector<std::string>& ValidBackendKinds() {
  static const std::vector<std::string> kinds{std::string(kBackendKestrelGateway),
                                              std::string(kBackendRemoteRegistry)};
  return kinds;
}

bool IsValidBackendKind(std::string_view kind) {
  std::string_view trimmed = strutil::TrimView(kind);
  const auto& kinds = ValidBackendKinds();
  return std::find(kinds.begin(), kinds.end(), trimmed) != kinds.end();
}

std::expected<BackendChoice, errors::Error> BackendResolver::Resolve() const {
  if (std::string flag = strutil::Trim(Flag); !flag.empty()) {
    if (!IsValidBackendKind(flag)) {
      return std::unexpected(
          errors::New(fmt::format("invalid --backend value {} (valid: {})", strutil::Quote(flag), kindList())));
    }
    return BackendChoice{flag, std::string(kChoiceFlag), "set via --backend flag", ""};
  }
  if (std::string value = envValue(Env, kBackendEnv); !value.empty()) {
    if (!IsValidBackendKind(value)) {
      return std::unexpected(errors::New(
          fmt::format("invalid {}={} (valid: {})", kBackendEnv, strutil::Quote(value), kindList())));
    }
    return BackendChoice{value, std::string(kChoiceEnv), fmt::format("set via {} env var", kBackendEnv), ""};
  }
  if (std::string dir = strutil::Trim(ConfigDir); !dir.empty()) {
    std::string path = joinPath(dir, kPreferencesFileName);
    auto data = pathutils::ReadFile(path);
    if (!data) {
      if (!errors::Is(data.error(), errors::Condition::NotExist)) {
        return std::unexpected(errors::Wrapf(fmt::format("read {}", path), data.error()));
      }
    } else if (!strutil::TrimView(*data).empty()) {
      auto backend = decodeMember(*data, "backend");
      if (!backend) {
        // A local file the user can mend: say which and how, not the catalog.
        return std::unexpected(errors::NewValidation(
            fmt::format("parse {}: {}", path, backend.error().Text()),
            {errors::WithReason(errors::reasons::kInvalidInputFile),
             errors::WithHint(fmt::format("Fix or remove {}: it holds one JSON object such as "
                                          "{{\"backend\": \"{}\"}}; then retry.",
                                          path, kBackendKestrelGateway)),
             errors::WithCause(backend.error())}));
      }
      std::string kind = backend->has_value() ? strutil::Trim(**backend) : std::string();
      if (!kind.empty()) {
        if (!IsValidBackendKind(kind)) {
          return std::unexpected(errors::New(fmt::format("invalid backend {} in {} (valid: {})",
                                                         strutil::Quote(kind), path, kindList())));
        }
        return BackendChoice{kind, std::string(kChoicePreferences), "set in " + path, path};
      }
    }
  }
  return BackendChoice{std::string(kBackendKestrelGateway), std::string(kChoiceDefault),
                       "default (PR2 strong-binding policy)", ""};
}

std::expected<void, errors::Error> RuntimeConfig::Validate() const {
  auto invalid = [&](errors::Error cause) {
    return std::unexpected(MakeConfigError(std::string(kRegistryURLInvalid), Path, std::move(cause)));
  };
  std::string address = strutil::Trim(RegistryURL);
  if (address.empty()) return invalid(errors::New("registry_url is empty"));
  auto parsed = strutil::ParseURL(address);
  if (!parsed) return invalid(errors::New(parsed.error().Text()));
  const std::string& scheme = parsed->Scheme;
  if (scheme.empty() || parsed->Hostname().empty()) {
    return invalid(errors::New(fmt::format("registry_url must be an absolute URL: {}", address)));
  }
  if (scheme == "http") {
    std::string host = strutil::Lower(parsed->Hostname());
    if (host != "::1" && host != "127.0.0.1" && host != "localhost") {
      return invalid(errors::New(fmt::format("non-loopback registry_url must use https: {}", address)));
    }
    return {};
  }
  if (scheme == "https") return {};
  return invalid(errors::New(fmt::format("unsupported registry_url scheme {}", strutil::Quote(scheme))));
}

std::string BuiltInRegistryAddress() { return SELLBOX_BUILTIN_REGISTRY_URL; }

bool IsPackagedBinary(std::string_view executable) {
  std::string path = strutil::Trim(executable);
  if (path.empty()) return false;
  std::string dir = dirOf(path);
  if (baseOf(dir) != "vendor") return false;
  struct stat st {};
  return ::stat(joinPath(dirOf(dir), "package.json").c_str(), &st) == 0;
}

std::expected<RuntimeConfig, errors::Error> loadRuntimeConfigFile(const std::string& path, std::string_view source) {
  auto data = pathutils::ReadFile(path);
  if (!data) return std::unexpected(MakeConfigError(std::string(kRuntimeConfigReadFailed), path, data.error()));
  auto address = decodeMember(*data, "registry_url");
  if (!address) {
    return std::unexpected(MakeConfigError(std::string(kRuntimeConfigParseFailed), path, address.error()));
  }
  RuntimeConfig config;
  config.RegistryURL = strutil::Trim(address->value_or(""));
  config.TrustedDomains = mergeTrustedDomains(config.RegistryURL);
  config.Source = std::string(source);
  config.Path = path;
  if (auto valid = config.Validate(); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<RuntimeConfig, errors::Error> RuntimeLoader::Load() const {
  std::string executable;
  if (Executable) {
    if (auto found = Executable()) executable = strutil::Trim(*found);
  }
  // A packaged installation always talks to its own registry: neither the
  // environment nor files may move it elsewhere.
  if (IsPackagedBinary(executable)) return fromAddress(BuiltInRegistryURL, kSourcePackagedBinary, true);

  if (std::string address = envValue(Env, kMCPURLEnv); !address.empty()) {
    return fromAddress(address, kSourceEnv, false);
  }
  if (std::string path = envValue(Env, kRuntimeConfigEnv); !path.empty()) {
    return loadRuntimeConfigFile(path, kSourceEnvRuntimeConfig);
  }
  if (!executable.empty()) {
    std::string dir = dirOf(executable);
    for (const std::string& candidate :
         {joinPath(dir, kRuntimeConfigFileName), joinPath(dirOf(dir), kRuntimeConfigFileName)}) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) return loadRuntimeConfigFile(candidate, kSourceAdjacentRuntimeConfig);
      int err = errno;
      if (err != ENOENT) {
        return std::unexpected(MakeConfigError(std::string(kRuntimeConfigReadFailed), candidate,
                                               errors::FromErrno("stat", candidate, err)));
      }
    }
  }
  return fromAddress(BuiltInRegistryURL, kSourceBuiltIn, true);
}

std::vector<std::string> mergeTrustedDomains(std::string_view registry_url) {
  std::vector<std::string> domains;
  auto parsed = strutil::ParseURL(strutil::Trim(registry_url));
  if (!parsed) return domains;
  std::string host = strutil::Lower(strutil::Trim(parsed->Hostname()));
  if (!host.empty() && std::find(domains.begin(), domains.end(), host) == domains.end()) domains.push_back(host);
  return domains;
}

}  // namespace sellbox::config
