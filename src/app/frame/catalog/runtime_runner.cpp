// The direct tool-endpoint runner of one invocation: its transport client,
// trace and the saved login that supplies bearer tokens and the zel id.
#include <memory>
#include <mutex>
#include <optional>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/frame/global_flags.hpp"
#include "auth/token_cache.hpp"
#include "cli/buildinfo.hpp"
#include "config/config.hpp"
#include "executor/runtime_runner.hpp"
#include "keychain/keychain.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "transport/trace.hpp"

namespace sellbox::app {
namespace {

// Loads the configuration each time a runner is built. A failed load gives an empty list instead
// of an error, so the runner is still built.
std::vector<std::string> runtimeTrustedDomains() {
  // A configuration that does not load is reported by the registry load.
  auto loaded = loadInvocationRuntimeConfig();
  return loaded ? loaded->TrustedDomains : std::vector<std::string>{};
}

// The saved login of the provider and Tarvo id current when the runner was
// built, read at most once, on first use; keychain failures read as none.
class SavedLoginReader {
 public:
  SavedLoginReader(std::string provider, std::string tarvoID, std::shared_ptr<keychain::Keychain> keychain)
      : provider_(std::move(provider)), tarvoID_(std::move(tarvoID)), keychain_(std::move(keychain)) {}

  // Concurrent first callers wait for the one read. A read that returned an error, or was skipped,
  // is final too: entry_ stays empty and no later call tries again. The reference is valid as long
  // as the reader.
  const std::optional<auth::TokenCacheEntry>& Entry() {
    std::call_once(once_, [this] {
      if (tarvoID_.empty() || !keychain_) return;
      // The result has two layers: the first test catches a failed read, the second a login that
      // is not there.
      auto entry = auth::TokenCache(keychain_).GetEntry(provider_, tarvoID_);
      if (entry && *entry) entry_ = **entry;
    });
    return entry_;
  }

 private:
  std::string provider_;
  std::string tarvoID_;
  // May be null, which counts as no saved login.
  std::shared_ptr<keychain::Keychain> keychain_;
  std::once_flag once_;
  std::optional<auth::TokenCacheEntry> entry_;
};

}  // namespace

std::expected<config::RuntimeConfig, errors::Error> loadInvocationRuntimeConfig() {
  config::RuntimeLoader loader;
  loader.Env = config::ProcessEnv();
  // The loader wants a path or an error, so an executable that cannot be found is turned into an
  // error here.
  loader.Executable = []() -> std::expected<std::string, errors::Error> {
    if (auto exe = auth::currentExecutable()) return *exe;
    return std::unexpected(errors::New("executable path unknown"));
  };
  loader.BuiltInRegistryURL = config::BuiltInRegistryAddress();
  return loader.Load();
}

void addCLIVersionToTrace(transport::TraceContext* trace, std::string_view version) {
  const std::string v = strutil::Trim(version);
  if (!trace || v.empty()) return;
  // The metadata is created only after the checks above, and keys already in it stay.
  if (!trace->Metadata) trace->Metadata.emplace();
  (*trace->Metadata)["cliVersion"] = v;
}

std::shared_ptr<executor::Runner> newRuntimeRunner(const GlobalFlags& flags, logging::Logger logger,
                                                   const std::string& configDir) {
  return newRuntimeRunnerWithKeychain(flags, std::move(logger), configDir, keychain::System());
}

std::shared_ptr<executor::Runner> newRuntimeRunnerWithKeychain(const GlobalFlags& flags, logging::Logger logger,
                                                               const std::string& configDir,
                                                               std::shared_ptr<keychain::Keychain> keychain) {
  // Zero and negative values fall back to 60 seconds, while 30 stays 30. The client gets the
  // result in milliseconds, the runner gets it as it is.
  const auto timeout = std::chrono::seconds(flags.Timeout > 0 ? flags.Timeout : 60);
  const std::string version = cli::BuildVersion();

  auto client = std::make_shared<transport::Client>();
  client->HTTP = transport::NewCurlClient();
  client->Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  client->TrustedDomains = runtimeTrustedDomains();
  auto trace = std::make_shared<transport::TraceContext>(transport::LoadTraceContext());
  const std::string tarvoID = strutil::Trim(auth::resolveTarvoID("", configDir));
  // The resolved id replaces an accountId that the loaded trace brought along: "from-env" becomes
  // "3003" when the id is 3003. Without an id the loaded value stays.
  if (!tarvoID.empty()) {
    if (!trace->Metadata) trace->Metadata.emplace();
    (*trace->Metadata)["accountId"] = tarvoID;
  }
  addCLIVersionToTrace(trace.get(), version);
  client->Trace = trace;
  if (logger) client->Logger = logger;
  client->CLIVersion = strutil::Trim(version);

  const std::string provider = resolveAuthProvider("");
  // Both resolvers below share this reader, so the token and the zel id come from the same entry
  // and cost one read together.
  auto saved = std::make_shared<SavedLoginReader>(provider, tarvoID, std::move(keychain));

  // Copied because the resolver runs after this call has returned, when the referenced flags may
  // be gone.
  const std::string flagToken = flags.Token;
  std::vector<executor::RuntimeRunnerOption> options = {
      executor::WithEndpointTokenResolver(
          [flagToken, saved](const ctx::Context&, std::string_view) -> std::expected<std::string, errors::Error> {
            // Asked again for every token, and before the reader, so the keychain is not touched
            // while this yields one.
            if (std::string preferred = auth::resolvePreferredAuthToken(flagToken); !preferred.empty()) {
              return preferred;
            }
            const auto& entry = saved->Entry();
            // Trimming only decides whether the token is blank; the token itself is returned as it
            // was saved.
            if (entry && !strutil::TrimView(entry->access_token).empty()) return entry->access_token;
            // Having no token is an empty string, not an error.
            return std::string();
          }),
      executor::WithZelIDResolver([saved](const ctx::Context&) -> std::int64_t {
        // Zero stands for no saved login.
        const auto& entry = saved->Entry();
        return entry ? entry->zel_id : 0;
      }),
      executor::WithCliVersion(version),
  };
  if (logger) options.push_back(executor::WithLogger(logger));
  return executor::NewRuntimeRunner(client, "", timeout, options);
}

}  // namespace sellbox::app
