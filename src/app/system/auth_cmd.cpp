// The `auth` commands: login, logout and status of the gateway token kept in the keychain's token cache per provider
// and tarvo_id. Login takes a cached token first, then the explicit offline test login, then the auth proxy; a token
// without a workspace id is never saved, and each login change empties that workspace's catalog partitions.
#include "app/system/auth_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/flags.hpp"
#include "app/system/reasons.hpp"
#include "cli/tool_run.hpp"
#include "auth/proxy_client.hpp"
#include "auth/token_cache.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "keychain/keychain.hpp"
#include "strutil/strutil.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;
using Json = nlohmann::ordered_json;

// Offline test login: a fixed token prefix, and the workspace id used when
// none resolves. Reached only through the explicit opt-in.
constexpr std::string_view kAuthTestTokenPrefix = "sellbox-test-token-";
constexpr std::string_view kAuthTestTarvoID = "100000001";

// The message of the JSON answer. The plain text answer repeats the same words with a newline in
// each login branch, so the wording has to change in all of them.
constexpr std::string_view kAuthLoginSuccess = "Login successful.";

// RFC 3339 in the machine's zone with its offset, e.g. 2026-01-02T03:04:05+08:00.
std::string authLocalNow() { return strutil::FormatRFC3339Local(std::chrono::system_clock::now()); }

// Cache upkeep is best effort: a partition that cannot be emptied never
// undoes or fails the login change itself.
void clearAuthCatalogPartitions(const std::string& configDir, std::string_view provider, std::string_view tarvoID) {
  // The partition is picked by provider and tarvo_id together, so callers must pass the pair that
  // the token is stored under, or another partition would be emptied.
  cache::Store root = dynamicCatalogCacheStore(configDir);
  (void)clearDynamicCatalogPartition(&root, authenticatedDynamicCatalogContext(provider, tarvoID));
}

// The text must bring its own newline, since it is handed on unchanged. The data is used only when
// the command was asked for JSON.
std::expected<void, errors::Error> writeAuthResult(cobracmd::Command& cmd, const Json& data, std::string_view text) {
  if (commandRequestsJSON(&cmd)) return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  return writeCommandOutput(&cmd, text);
}

// Reads the root's --timeout as whole seconds and falls back to the default for anything else. For
// example, "30" gives 30 seconds, while "1m", "-5", "0" and an empty value all give the default.
std::chrono::milliseconds authProxyTimeout(cobracmd::Command& cmd) {
  if (cobracmd::Flag* f = cmd.Root().PersistentFlags().Lookup("timeout"); f != nullptr && f->value) {
    std::string v = Trim(f->value->String());
    // Nine digits reach at most 999999999, which fits a 32-bit int, so std::stoi cannot throw
    // here. With ten digits it could go out of range.
    if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), strutil::IsASCIIDigit)) {
      if (int seconds = std::stoi(v); seconds > 0) return std::chrono::seconds(seconds);
    }
  }
  return auth::kProxyDefaultTimeout;
}

// Shared by logout and status, which can do nothing without a workspace id. Login has its own
// error, because it can still learn the id from the proxy's answer.
errors::Error missingTarvoIDError() {
  return errors::NewValidation(
      "--tarvo-id is required",
      {errors::WithReason(system::reasons::kMissingRequiredParameter),
       errors::WithHint("Run sellbox auth login first, or provide --tarvo-id / set SELLBOX_TARVO_ID.")});
}

// There is no tarvo_id here: login takes the id from the surroundings or from the proxy, not from
// a flag of its own.
struct AuthLoginOptions {
  std::string provider;
  std::string accountRef;
  std::string backendURL;
};

struct AuthIdentityOptions {
  std::string tarvoID;
  std::string provider;
};

// Holds the dependencies that callers may replace, with the real ones as fallback. One const
// instance is shared by the login, logout and status commands.
struct AuthServices {
  AuthCommandDeps deps;
  std::shared_ptr<keychain::Keychain> keychain() const { return deps.keychain ? deps.keychain : keychain::System(); }
  // Stamps the offline test login. A login through the proxy keeps the created_at that the proxy
  // sent.
  std::string now() const { return deps.now ? deps.now() : authLocalNow(); }
};

// Tries three token sources in turn and returns at the first that succeeds. Each success remembers
// the workspace id as the default, empties its catalog partition and then prints. Every failure
// returns before those steps, so a failed login leaves the remembered id and the catalog as they
// were.
std::expected<void, errors::Error> runAuthLogin(cobracmd::Command& cmd, const AuthLoginOptions& opts,
                                                const AuthServices& svc) {
  const std::string& configDir = svc.deps.configDir;
  const std::string provider = resolveAuthProvider(opts.provider);
  // The empty first argument stands where logout and status pass their --tarvo-id value. The
  // result may be empty, which is not yet an error at this point.
  const std::string tarvoID = auth::resolveTarvoID("", configDir);
  auth::TokenCache cache(svc.keychain());

  // Cached tokens are looked up by provider and tarvo_id, so without an id there is nothing to
  // look up and login moves on to the other sources.
  if (!tarvoID.empty()) {
    auto cached = cache.GetEntry(provider, tarvoID);
    // A cache that cannot be read stops the login, unlike status, which reports the same failure
    // as not authenticated. An entry that is absent or has a blank token is no error and falls
    // through.
    if (!cached) return std::unexpected(errors::Wrapf("read token cache", cached.error()));
    if (*cached && !strutil::Blank((*cached)->access_token)) {
      (void)auth::saveDefaultTarvoID(configDir, tarvoID);
      // The catalog is emptied although the token has not changed, so logging in again is also a
      // way to drop a stale catalog.
      clearAuthCatalogPartitions(configDir, provider, tarvoID);
      Json data = {{"authenticated", true},      {"tarvo_id", tarvoID}, {"message", kAuthLoginSuccess},
                   {"provider", provider},       {"source", "cache"},
                   {"masked_token", maskAuthToken((*cached)->access_token)}};
      return writeAuthResult(cmd, data, "Login successful.\n");
    }
  }

  // Tested after the cache, so a stored token wins even when the test login is switched on.
  if (useAuthTestLoginFallback(&cmd)) {
    auth::TokenCacheEntry entry;
    entry.provider = provider;
    // The resolved workspace id is kept when there is one, and the fixed id fills in otherwise.
    // The token is built from the prefix and that id, so it differs from one workspace to the
    // next.
    entry.tarvo_id = tarvoID.empty() ? std::string(kAuthTestTarvoID) : tarvoID;
    entry.access_token = std::string(kAuthTestTokenPrefix) + entry.tarvo_id;
    entry.token_type = "bearer";
    entry.created_at = svc.now();
    if (auto saved = cache.SetEntry(entry); !saved) {
      return std::unexpected(errors::Wrapf("save test token to cache", saved.error()));
    }
    (void)auth::saveDefaultTarvoID(configDir, entry.tarvo_id);
    clearAuthCatalogPartitions(configDir, provider, entry.tarvo_id);
    Json data = {{"authenticated", true}, {"tarvo_id", entry.tarvo_id}, {"message", kAuthLoginSuccess},
                 {"provider", provider},  {"source", "test"},
                 {"masked_token", maskAuthToken(entry.access_token)}};
    return writeAuthResult(cmd, data, "Login successful.\n");
  }

  // Bad backend settings are refused here, before any request is made.
  auto urls = auth::resolveAuthBackendURLs(opts.backendURL);
  if (!urls) return std::unexpected(urls.error());
  auth::ProxyCall call{cli::CommandContext(), svc.deps.http, authProxyTimeout(cmd)};
  auto result = auth::fetchTokenFromAuthProxy(call, *urls, provider, Trim(opts.accountRef));
  if (!result) return std::unexpected(result.error());

  auth::TokenCacheEntry entry;
  // Trimming comes before the check, so an answer whose token is only whitespace is refused in the
  // same way as one without a token.
  entry.access_token = Trim(result->access_token);
  if (entry.access_token.empty()) {
    return std::unexpected(errors::NewInternal("proxy response did not include access_token",
                                               {errors::WithHint("Check the MCP proxy get_auth_token response shape.")}));
  }
  // The proxy's own provider and tarvo_id take precedence, and the local values fill in only where
  // the answer is blank. If the proxy names no provider after a request for veltrix, the entry is
  // saved under veltrix. The catalog clearing below uses these final values too, so it matches the
  // saved entry.
  entry.provider = Trim(result->provider);
  if (entry.provider.empty()) entry.provider = provider;
  entry.tarvo_id = Trim(result->tarvo_id);
  if (entry.tarvo_id.empty()) entry.tarvo_id = tarvoID;
  if (entry.tarvo_id.empty()) {
    // A token with no workspace id cannot be saved, and a login that saved
    // nothing must not look like one that did.
    return std::unexpected(errors::NewValidation(
        "login not saved: no tarvo_id is known for this login",
        {errors::WithReason(system::reasons::kMissingRequiredParameter),
         errors::WithHint("Set SELLBOX_TARVO_ID (or SELLBOX_METADATA.accountId), then retry sellbox auth login.")}));
  }
  entry.account_ref = result->account_ref;
  entry.token_type = result->token_type;
  entry.zel_id = result->zel_id;
  entry.created_at = result->created_at;
  entry.expires_at = result->expires_at;
  // The token is saved before the workspace id is remembered. In the other order, a failed save
  // would leave a default id that points to a workspace without a stored token.
  if (auto saved = cache.SetEntry(entry); !saved) {
    return std::unexpected(errors::Wrapf("save token to cache", saved.error()));
  }
  (void)auth::saveDefaultTarvoID(configDir, entry.tarvo_id);
  clearAuthCatalogPartitions(configDir, entry.provider, entry.tarvo_id);
  Json data = {{"authenticated", true}, {"message", kAuthLoginSuccess}, {"provider", provider},
               {"source", "gateway"},   {"masked_token", maskAuthToken(entry.access_token)}};
  return writeAuthResult(cmd, data, "Login successful.\n");
}

// Deletes the stored token for one provider and workspace, then tidies what depended on it. The
// token goes first: if that fails, the default id and the catalog stay untouched and the command
// can be run again.
std::expected<void, errors::Error> runAuthLogout(cobracmd::Command& cmd, const AuthIdentityOptions& opts,
                                                 const AuthServices& svc) {
  const std::string& configDir = svc.deps.configDir;
  const std::string tarvoID = auth::resolveTarvoID(opts.tarvoID, configDir);
  if (tarvoID.empty()) return std::unexpected(missingTarvoIDError());
  const std::string provider = resolveAuthProvider(opts.provider);
  auth::TokenCache cache(svc.keychain());
  if (auto deleted = cache.Delete(provider, tarvoID); !deleted) {
    return std::unexpected(errors::Wrapf("logout", deleted.error()));
  }
  // The remembered id is cleared only if it is the one logged out. With A remembered, logging out
  // of B leaves A as the default for later commands.
  if (auth::loadDefaultTarvoID(configDir) == tarvoID) (void)auth::clearDefaultTarvoID(configDir);
  clearAuthCatalogPartitions(configDir, provider, tarvoID);
  Json data = {{"authenticated", false}, {"message", "Logged out."}};
  return writeAuthResult(cmd, data, "Logged out.\n");
}

// Reports the stored login without changing anything. Having no login is a normal answer here and
// not an error; only an unknown workspace id makes the command fail before it looks.
std::expected<void, errors::Error> runAuthStatus(cobracmd::Command& cmd, const AuthIdentityOptions& opts,
                                                 const AuthServices& svc) {
  const std::string tarvoID = auth::resolveTarvoID(opts.tarvoID, svc.deps.configDir);
  if (tarvoID.empty()) return std::unexpected(missingTarvoIDError());
  const std::string provider = resolveAuthProvider(opts.provider);
  auth::TokenCache cache(svc.keychain());
  // A keychain that cannot be read counts as no login.
  auto got = cache.GetEntry(provider, tarvoID);
  std::optional<auth::TokenCacheEntry> entry;
  // The checks run from the outside in: the read worked, an entry exists, and it holds a token.
  // Each one guards the dereference that follows it.
  if (got && *got && !(*got)->access_token.empty()) entry = **got;

  Json data = {{"authenticated", entry.has_value()},
               {"tarvo_id", tarvoID},
               {"provider", provider},
               {"message", entry ? "Authenticated." : "Not authenticated."}};
  // Without an entry the answer ends here, so the token fields are absent rather than empty.
  if (!entry) return writeAuthResult(cmd, data, "Not authenticated.\n");
  const std::string masked = maskAuthToken(entry->access_token);
  data["masked_token"] = masked;
  data["token_type"] = entry->token_type;
  // Optional details are added only when they hold something, with a zel_id of 0 counting as
  // unset. A reader of the JSON must therefore allow for missing keys.
  if (entry->zel_id != 0) data["zel_id"] = entry->zel_id;
  if (entry->account_ref) data["account_ref"] = *entry->account_ref;
  if (!entry->created_at.empty()) data["created_at"] = entry->created_at;
  if (entry->expires_at) data["expires_at"] = *entry->expires_at;
  // The text form also shows the masked token alone. A token longer than 20 characters from
  // veltrix prints like "Authenticated (veltrix): abcd...wxyz".
  return writeAuthResult(cmd, data, fmt::format("Authenticated ({}): {}\n", provider, masked));
}

// Exit code 11 stands for two different reasons, a rejected answer and a rate limit. A caller
// needs the reason to know that waiting and trying again is the right step.
StaticCommandContract authLoginContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.OutputFields = {{"authenticated", "boolean", "Whether login completed successfully"},
                    {"message", "string", "Human-readable login result"},
                    {"provider", "string", "Business provider name"},
                    {"source", "string", "Token source (cache or gateway)"}};
  c.ExitCodes = {{0, "success", "Login completed successfully"},
                 {11, system::reasons::kMcpUpstreamRejected, "The gateway answered get_auth_token without an access token"},
                 {13, system::reasons::kTransportError, "Proxy request failed"},
                 {11, "mcp_rate_limited",
                  "The proxy's rate limit turned the login away: nothing was saved; run it again after "
                  "error.retry_after_ms"},
                 {20, system::reasons::kAuthStorageUnavailable,
                  "The token store (the session's secret service) cannot be reached, so the login could not be saved"},
                 {25, system::reasons::kAuthNotFound, "Authorization must be completed with the MCP tool first"},
                 {33, system::reasons::kMissingRequiredParameter, "No tarvo_id is known, so the login could not be saved"},
                 {50, system::reasons::kBackendUrlInvalid,
                  "The proxy URL does not parse, or uses plain HTTP off loopback: nothing was sent"}};
  return c;
}

StaticCommandContract authLogoutContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.OutputFields = {{"authenticated", "boolean", "Whether credentials remain available after logout"},
                    {"message", "string", "Human-readable logout result"}};
  c.ExitCodes = {{0, "success", "Logout completed successfully"},
                 {33, system::reasons::kMissingRequiredParameter, "No tarvo_id is known: pass --tarvo-id"},
                 {70, "internal", "Unexpected logout failure"}};
  // Needed in a workspace where nothing else names the tarvo_id.
  c.Constraints = {{"required_when", {"tarvo-id"},
                    "when neither SELLBOX_TARVO_ID, SELLBOX_METADATA nor an earlier login names the tarvo_id"}};
  c.Samples = {{"tarvo-id", "demo-tarvo"}};
  return c;
}

// An unreadable keychain has no entry of its own, because runAuthStatus reports it as not
// authenticated with a successful exit.
StaticCommandContract authStatusContract() {
  StaticCommandContract c;
  c.OutputFields = {{"authenticated", "boolean", "Whether a valid token is currently available"},
                    {"message", "string", "Human-readable auth summary"},
                    {"tarvo_id", "string", "Workspace tarvo_id"},
                    {"provider", "string", "Business provider name"},
                    {"masked_token", "string", "Redacted access token preview"}};
  c.ExitCodes = {{0, "success", "Status returned successfully"},
                 {33, system::reasons::kMissingRequiredParameter, "No tarvo_id is known: pass --tarvo-id"}};
  // Needed in a workspace where nothing else names the tarvo_id.
  c.Constraints = {{"required_when", {"tarvo-id"},
                    "when neither SELLBOX_TARVO_ID, SELLBOX_METADATA nor an earlier login names the tarvo_id"}};
  c.Samples = {{"tarvo-id", "demo-tarvo"}};
  return c;
}

// Added to the long help of logout and status, which both resolve the id through
// auth::resolveTarvoID. The order given here has to follow that function.
constexpr const char* kTarvoIDSourcesHelp =
    "Uses tarvo-id from: --tarvo-id flag > SELLBOX_TARVO_ID env > SELLBOX_METADATA.accountId > last successful "
    "login.";

std::unique_ptr<cobracmd::Command> newAuthLoginCommand(std::shared_ptr<const AuthServices> svc) {
  auto opts = std::make_shared<AuthLoginOptions>();
  auto cmd = cobracmd::NewCommand(
      "login", "Authenticate with local MCP proxy",
      "Authenticate sellbox by checking local cache first, then querying the local MCP proxy.\n\nIf token is found "
      "locally, returns success immediately.\nIf not found locally, queries get_auth_token via the local MCP "
      "proxy.\nIf authorization has not been completed yet, use the corresponding MCP tool first and retry this "
      "command.");
  cmd->Example =
      "  sellbox auth login --provider veltrix\n  sellbox auth login --provider shopline --account-ref demo-store\n"
      "  sellbox auth login --provider veltrix --format json";
  cmd->Flags().StringVar(&opts->provider, system::flagnames::kFlagProvider, "", "",
             "Business provider (default: veltrix)");
  cmd->Flags().StringVar(&opts->accountRef, "account-ref", "", "", "Provider-specific account selector");
  // Hidden from help but still accepted. useAuthTestLoginFallback looks this flag up by name on
  // the login command, so removing or renaming it would also drop that check.
  cmd->Flags().StringVar(&opts->backendURL, system::flagnames::kFlagBackendUrl, "", "", "MCP proxy base URL override");
  (void)cmd->Flags().MarkHidden(system::flagnames::kFlagBackendUrl);
  // Both shared pointers are captured by value, which keeps the option strings that the flags
  // write to, and the services, alive as long as the command can run.
  cmd->Run = [opts, svc](cobracmd::Command& c, const cobracmd::Args&) { return runAuthLogin(c, *opts, *svc); };
  attachStaticContract(cmd.get(), authLoginContract);
  return cmd;
}

// Builds logout and status, which take the same two flags and differ only in their texts, their
// run function and their contract. The run function receives the parsed options, so a further
// command of this shape needs no new flag code.
std::unique_ptr<cobracmd::Command> newAuthIdentityCommand(
    std::string use, std::string shortText, std::string longText, std::string example,
    std::expected<void, errors::Error> (*run)(cobracmd::Command&, const AuthIdentityOptions&, const AuthServices&),
    StaticContractFunc contract, std::shared_ptr<const AuthServices> svc) {
  auto opts = std::make_shared<AuthIdentityOptions>();
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText), std::move(longText));
  cmd->Example = std::move(example);
  cmd->Flags().StringVar(&opts->tarvoID, "tarvo-id", "", "", "Workspace tarvo_id");
  cmd->Flags().StringVar(&opts->provider, system::flagnames::kFlagProvider, "", "",
             "Business provider (default: veltrix)");
  cmd->Run = [opts, svc, run](cobracmd::Command& c, const cobracmd::Args&) { return run(c, *opts, *svc); };
  attachStaticContract(cmd.get(), std::move(contract));
  return cmd;
}

}  // namespace

// Shows only the ends of a token, and fewer characters the shorter it is. The 13 letters a to m
// give "ab...lm", and the 21 letters a to u give "abcd...rstu". An empty token gives an empty
// string, so it does not look like a hidden one.
std::string maskAuthToken(std::string_view token) {
  if (token.empty()) return {};
  // Short tokens show nothing at all. Four characters from each end would already reveal the whole
  // of an 8 character token.
  if (token.size() <= 12) return "****";
  if (token.size() <= 20) return std::string(token.substr(0, 2)) + "..." + std::string(token.substr(token.size() - 2));
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

// Requires an explicit opt-in of "true" in any letter case or "1", and then lets any sign of a
// real setup overrule it: strict mode, a configured gateway address or port, or a backend URL on
// the command line.
bool useAuthTestLoginFallback(cobracmd::Command* cmd) {
  std::string optIn = strutil::EnvTrimmed(kAuthTestLoginEnv);
  if (!strutil::EqualFold(optIn, "true") && optIn != "1") return false;
  if (strutil::EqualFold(strutil::EnvTrimmed(kAuthStrictEnv), "true")) return false;
  // One non-blank setting is enough to refuse the test login, because a configured gateway means
  // that a real login is wanted.
  for (std::string_view name : {auth::kBackendURLEnv, auth::kLocalGatewayURLEnv, auth::kDebugGatewayURLEnv,
                                auth::kGatewayPortEnv}) {
    if (!strutil::EnvTrimmed(name).empty()) return false;
  }
  if (cmd) {
    // What counts is that the flag was given, not what it was set to. A null command skips this
    // check and leaves the decision to the environment.
    if (cobracmd::Flag* f = cmd->Flags().Lookup(system::flagnames::kFlagBackendUrl); f != nullptr && f->Changed) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<cobracmd::Command> newAuthCommand(AuthCommandDeps deps) {
  // The dependencies are moved into one shared object. Every subcommand's Run holds a share of it,
  // so it outlives this function and is released with the last of them.
  auto svc = std::make_shared<const AuthServices>(AuthServices{std::move(deps)});
  auto group = newCommandGroup("auth", "Authentication management");
  group->Long =
      "Manage sellbox authentication state.\n\nEnvironment variables:\n  SELLBOX_AUTH_PROVIDER     Default provider "
      "(default: veltrix)\n  SELLBOX_AUTH_BACKEND_URL  MCP proxy base URL override\n  GATEWAY_PORT              Local "
      "Tarvo gateway port\n  TARVO_GATEWAY_TOKEN       Local Tarvo gateway Basic auth password";
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newAuthLoginCommand(svc));
  group->AddCommand(newAuthIdentityCommand(
      "logout", "Remove saved credentials", std::string("Remove saved credentials from local cache.\n\n") + kTarvoIDSourcesHelp,
      "  sellbox auth logout --tarvo-id <tarvo_id>\n  sellbox auth logout --tarvo-id <tarvo_id> --provider veltrix", runAuthLogout,
      authLogoutContract, svc));
  group->AddCommand(newAuthIdentityCommand(
      "status", "Show authentication status",
      std::string("Show the current authentication state.\n\n") + kTarvoIDSourcesHelp,
      "  sellbox auth status --tarvo-id <tarvo_id>\n  sellbox auth status --tarvo-id <tarvo_id> --format json", runAuthStatus,
      authStatusContract, svc));
  return group;
}

}  // namespace sellbox::app
