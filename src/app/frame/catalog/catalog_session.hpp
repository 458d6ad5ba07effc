// The catalog session of one invocation: loaded at most once, while the root
// is built, and kept for the commands that need it again.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "keychain/fwd.hpp"
#include "logging/logging.hpp"

namespace sellbox::transport {
struct TraceContext;
}

namespace sellbox::app {

// The one catalog load of an invocation: the first Load runs it, every
// later caller (the dynamic tree, schema) gets the same catalog, runner and
// error. Never reset, never retried.
struct CatalogSessionHolder {
  // The held result; the pointer stays valid as long as the holder.
  [[nodiscard]] std::expected<const LoadedCatalog*, errors::Error> Load(const ctx::Context& context,
                                                                        cache::Store* store, GlobalFlags& flags,
                                                                        std::shared_ptr<executor::Runner> runner,
                                                                        const CatalogBootstrapFunc& bootstrap = {});
  [[nodiscard]] std::string ScopeHash() const { return scopeHash; }
  [[nodiscard]] std::string EffectiveEnvironment() const { return environment; }

  std::once_flag once;
  LoadedCatalog loaded;
  std::string scopeHash;
  std::string environment;
  errors::Error err;
};

struct DynamicCommandBundle {
  // The loaded catalog, widened to the requested command when the runner
  // resolved one the catalog lacked; shared with the session otherwise.
  std::shared_ptr<const ir::Catalog> catalog;
  std::vector<std::unique_ptr<cobracmd::Command>> commands;
  std::shared_ptr<executor::Runner> runner;
  std::string scopeHash;
  std::string environment;
};

// The direct tool-endpoint runner, over the invocation's flags and logger:
// endpoint tokens from --token or the debug token, else the saved login of
// the current provider and Tarvo id (read once, on first use). `configDir`
// is the configuration folder the command's start resolved.
[[nodiscard]] std::shared_ptr<executor::Runner> newRuntimeRunner(const GlobalFlags& flags, logging::Logger logger,
                                                                 const std::string& configDir);
[[nodiscard]] std::shared_ptr<executor::Runner> newRuntimeRunnerWithKeychain(
    const GlobalFlags& flags, logging::Logger logger, const std::string& configDir,
    std::shared_ptr<keychain::Keychain> keychain);
// Sets the trace metadata "cliVersion" to the trimmed version (none when
// blank), creating the metadata.
void addCLIVersionToTrace(transport::TraceContext* trace, std::string_view version);

[[nodiscard]] std::expected<DynamicCommandBundle, errors::Error> loadDynamicCommandBundle(
    cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const std::optional<std::vector<std::string>>& rawArgs);

}  // namespace sellbox::app
