// Which backend serves the catalog and the tool calls, and where the remote
// registry is. Both resolvers read their sources anew on every call and keep
// nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "errors/error.hpp"

namespace sellbox::config {

inline constexpr std::string_view kBackendKestrelGateway = "kestrel-gateway";
inline constexpr std::string_view kBackendRemoteRegistry = "remote-registry";

// BackendChoiceSource values.
inline constexpr std::string_view kChoiceFlag = "flag";
inline constexpr std::string_view kChoiceEnv = "env";
inline constexpr std::string_view kChoicePreferences = "preferences";
inline constexpr std::string_view kChoiceDefault = "default";

// RuntimeConfig sources.
inline constexpr std::string_view kSourcePackagedBinary = "packaged_binary";
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceEnvRuntimeConfig = "env_runtime_config";
inline constexpr std::string_view kSourceAdjacentRuntimeConfig = "adjacent_runtime_config";
inline constexpr std::string_view kSourceBuiltIn = "built_in";

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kRuntimeConfigFileName = "sellbox-runtime.json";

// A variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The lookup of the process environment.
[[nodiscard]] EnvLookup ProcessEnv();

// "kestrel-gateway", "remote-registry", in this order.
[[nodiscard]] const std::vector<std::string>& ValidBackendKinds();
// Exact, case-sensitive match of the trimmed text.
[[nodiscard]] bool IsValidBackendKind(std::string_view kind);

using BackendChoiceSource = std::string;

struct BackendChoice {
  std::string Kind;
  BackendChoiceSource Source;
  std::string Reason;  // for display
  std::string Path;    // the preferences file when the choice came from it
};

// The --backend flag, then SELLBOX_BACKEND, then preferences.json of the
// configuration directory, then the default. An invalid value stops the
// resolution (plain errors); a later valid source never overrides it.
struct BackendResolver {
  std::string Flag;
  EnvLookup Env;          // absent: no environment is consulted
  std::string ConfigDir;  // empty: no preferences file

  [[nodiscard]] std::expected<BackendChoice, errors::Error> Resolve() const;
};

struct RuntimeConfig {
  std::string RegistryURL;                  // trimmed; empty only for the built-in sources
  std::vector<std::string> TrustedDomains;  // lower-case hosts: empty or the registry's host
  std::string Source;
  std::string Path;  // the file it came from, else empty

  // Requires an absolute https URL, or http on a loopback host. Fails with a
  // config.Error of kind registry_url_invalid carrying Path.
  [[nodiscard]] std::expected<void, errors::Error> Validate() const;
};

// The registry address from, in order: a packaged installation's built-in
// address, SELLBOX_MCP_URL, the file named by SELLBOX_RUNTIME_CONFIG,
// sellbox-runtime.json beside the executable or in the parent of its
// directory, the built-in address. A source that is present decides: its
// failure (a config.Error) is final.
struct RuntimeLoader {
  EnvLookup Env;  // absent: no environment is consulted
  std::function<std::expected<std::string, errors::Error>()> Executable;  // may be absent
  std::string BuiltInRegistryURL;

  [[nodiscard]] std::expected<RuntimeConfig, errors::Error> Load() const;
};

// The registry address fixed when the program was built (may be empty).
[[nodiscard]] std::string BuiltInRegistryAddress();

// True when the executable lies in a directory named exactly "vendor" whose
// parent holds an entry "package.json".
[[nodiscard]] bool IsPackagedBinary(std::string_view executable);

// Reads, decodes and validates one runtime configuration file.
[[nodiscard]] std::expected<RuntimeConfig, errors::Error> loadRuntimeConfigFile(const std::string& path,
                                                                              std::string_view source);

// The lower-case host of the registry address, or nothing when it has none.
[[nodiscard]] std::vector<std::string> mergeTrustedDomains(std::string_view registry_url);

}  // namespace sellbox::config
