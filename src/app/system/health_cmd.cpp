// The `health` command and the check-run reporting shared with other diagnostics: backend, auth, config, network,
// cache, binary and version checks, each pass, fail or skip, with recommendations. The registry checks only apply when
// the backend choice picked the remote registry or failed; a failed check fails the run after the full report.
#include "app/system/health_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/reasons.hpp"
#include "cli/tool_run.hpp"
#include "auth/token_cache.hpp"
#include "backend/backend.hpp"
#include "binaryhealth/binaryhealth.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "config/config.hpp"
#include "ctx/context.hpp"
#include "execpipeline/selfexe.hpp"
#include "keychain/keychain.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {


// Marks results that concern the remote registry alone. buildRecommendations compares this text
// with the chosen backend kind, so it must be spelled like config::kBackendRemoteRegistry, or the
// advice for that backend would be filtered out.
constexpr std::string_view kHealthRemoteOnly = "remote-registry";

// Result of choosing a backend, shared by the checks of one run. Either the choice worked and kind
// and source are filled, or err is set and kind stays empty; an empty kind is read below as
// "unknown".
struct HealthBackendChoice {
  std::string kind;
  std::string source;
  std::string reason;
  errors::Error err;
};

// The four registry checks run when the choice failed (kind unknown) or
// picked the remote registry.
bool healthRegistryChecksApply(const HealthBackendChoice& choice) {
  return choice.kind.empty() || choice.kind == config::kBackendRemoteRegistry;
}

// A skipped check still appears in the report with its reason, but it neither fails the run nor
// yields a recommendation. The kind is known here, because an empty one makes the registry checks
// run.
CheckResult healthSkip(std::string name, const HealthBackendChoice& choice, std::string_view why) {
  return {std::move(name), "skip", fmt::format("N/A for {} backend ({})", backendDisplayName(choice.kind), why), "",
          {std::string(kHealthRemoteOnly)}};
}

// Goes through three stages: the choice, building the backend, and asking it for its health. A
// failure in the first two is a fail, since no command could use the backend.
CheckResult healthCheckBackend(const HealthBackendChoice& choice, cache::Store* store, const GlobalFlags& flags) {
  CheckResult r{"backend", "", "", "", {}};
  if (choice.err) {
    r.Status = "fail";
    r.Message = fmt::format("Backend resolver failed: {}", choice.err.Text());
    r.Hint = "Check --backend, SELLBOX_BACKEND, and ~/.sellbox/preferences.json";
    return r;
  }
  const std::string display = backendDisplayName(choice.kind);
  auto built = buildBackendWithBootstrap(store, flags, newNoopRunner());
  if (!built) {
    r.Status = "fail";
    r.Message = fmt::format("Backend {} ({}) build error: {}", display, choice.source, built.error().Text());
    return r;
  }
  // Both backends bound their own health request to 5 seconds.
  if (auto healthy = (*built)->HealthCheck(cli::CommandContext()); !healthy) {
    // An unhealthy answer is a warning, so by itself it does not fail the run. For the remote
    // registry the network check makes its own request and can still fail.
    r.Status = "warn";
    r.Message = fmt::format("Backend {} ({}) unhealthy: {}", display, choice.source, healthy.error().Text());
    if (choice.kind == config::kBackendKestrelGateway) {
      // With the token set, the token is not what is missing: the gateway
      // did not answer.
      r.Hint = gatewayTokenPresent()
                   ? "The Tarvo Desktop gateway is unreachable; launch or restart Tarvo Desktop, then run the check again."
                   : "Launch Tarvo Desktop or set TARVO_GATEWAY_TOKEN env variable.";
    } else if (choice.kind == config::kBackendRemoteRegistry) {
      r.Hint = "Verify registry URL with SELLBOX_MCP_URL env variable.";
    }
    return r;
  }
  r.Status = "pass";
  r.Message = fmt::format("Backend {} ({})", display, choice.source);
  return r;
}

// Tells apart a missing id, an unreadable keychain and a missing token, because each needs another
// remedy. The message wording matters: recommendationActionForCheck looks for "Not authenticated"
// and "Keychain" in it to offer the login command.
CheckResult healthCheckAuth(const HealthBackendChoice& choice, const HealthDeps& deps) {
  if (!healthRegistryChecksApply(choice)) {
    return healthSkip("auth", choice, "token comes from Tarvo Desktop env, not keychain");
  }
  CheckResult r{"auth", "", "", "", {std::string(kHealthRemoteOnly)}};
  const std::string id = auth::resolveTarvoID("", deps.configDir);
  if (id.empty()) {
    // Without an id there is no key to look up, so nothing is known about the login. That is why
    // this is a warning and not a failure.
    r.Status = "warn";
    r.Message = "No tarvo_id configured — cannot verify authentication";
    r.Hint = "Set SELLBOX_TARVO_ID or run `sellbox auth login`";
    return r;
  }
  const std::string provider = resolveAuthProvider("");
  // A keychain passed in through deps takes the place of the system one.
  auth::TokenCache tokens(deps.keychain ? deps.keychain : keychain::System());
  auto entry = tokens.GetEntry(provider, id);
  if (!entry) {
    r.Status = "fail";
    r.Message = fmt::format("Keychain read error: {}", entry.error().Text());
    r.Hint = "Run `sellbox auth login` to re-authenticate";
    return r;
  }
  // Two levels are tested: the lookup can succeed and find no entry, or find an entry whose token
  // is empty. Both fall through to "Not authenticated".
  if (*entry && !(*entry)->access_token.empty()) {
    r.Status = "pass";
    r.Message = fmt::format("Authenticated (provider={}, tarvo_id={})", provider, maskTarvoID(id));
    return r;
  }
  r.Status = "fail";
  r.Message = "Not authenticated";
  r.Hint = "Run `sellbox auth login --provider " + provider + "` to authenticate";
  return r;
}

// The registry configuration with no built-in address: only an explicit
// source counts here.
std::expected<config::RuntimeConfig, errors::Error> healthLoadRuntimeConfig() {
  config::RuntimeLoader loader;
  loader.Env = config::ProcessEnv();
  // The loader asks for the executable's path through this callback; an unknown path is handed
  // back as an error and not as an empty string.
  loader.Executable = []() -> std::expected<std::string, errors::Error> {
    if (auto exe = auth::currentExecutable()) return *exe;
    return std::unexpected(errors::New("executable path unknown"));
  };
  return loader.Load();
}

// Judges only whether an address is configured. A malformed one passes here and is caught by
// healthCheckNetwork, which parses it before sending anything.
CheckResult healthCheckConfig(const HealthBackendChoice& choice) {
  if (!healthRegistryChecksApply(choice)) {
    return healthSkip("config", choice, "registry URL not consumed by this backend");
  }
  CheckResult r{"config", "", "", "", {std::string(kHealthRemoteOnly)}};
  auto loaded = healthLoadRuntimeConfig();
  if (!loaded) {
    r.Status = "fail";
    r.Message = fmt::format("Runtime config load failed: {}", loaded.error().Text());
    r.Hint = "[remote-registry backend] Check SELLBOX_MCP_URL or sellbox-runtime.json";
    return r;
  }
  // An address made of white space counts as empty.
  if (!strutil::Blank(loaded->RegistryURL)) {
    r.Status = "pass";
    r.Message = fmt::format("Registry URL configured (source={})", loaded->Source.empty() ? "built-in" : loaded->Source);
    return r;
  }
  r.Status = "fail";
  r.Message = "Registry URL is empty";
  r.Hint = "[remote-registry backend] Set SELLBOX_MCP_URL or ensure sellbox-runtime.json is present";
  return r;
}

CheckResult healthCheckNetwork(const HealthBackendChoice& choice, std::chrono::seconds timeout,
                               transport::HTTPClient& http) {
  if (!healthRegistryChecksApply(choice)) {
    return healthSkip("network", choice, "gateway health is covered by the backend check above");
  }
  CheckResult r{"network", "", "", "", {std::string(kHealthRemoteOnly)}};
  auto loaded = healthLoadRuntimeConfig();
  // A missing address or a failed load is already a failure in healthCheckConfig. Here it is a
  // warning, so one cause is not counted as two failures.
  if (!loaded || strutil::Blank(loaded->RegistryURL)) {
    r.Status = "warn";
    r.Message = "Skipped — no registry URL configured";
    return r;
  }
  const auto started = std::chrono::steady_clock::now();
  // Parsing first lets a malformed address be reported as such; otherwise it would surface as a
  // transport error with advice about the network.
  if (auto parsed = strutil::ParseURL(loaded->RegistryURL); !parsed) {
    r.Status = "fail";
    r.Message = fmt::format("Invalid registry URL: {}", parsed.error().Text());
    return r;
  }
  transport::HTTPRequest request;
  // HEAD is enough because only the status is looked at, and it spares fetching a body.
  request.method = "HEAD";
  request.url = loaded->RegistryURL;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto response = http.Do(cli::CommandContext(), request);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!response) {
    const std::string text = response.error().Text();
    r.Status = "fail";
    r.Message = fmt::format("Cannot reach registry: {}", text);
    // The hint is picked by searching the error text, and the first match wins. The phrases must
    // follow the transport's wording; an error that matches none gets the general connectivity
    // hint.
    if (strutil::Contains(text, "no such host")) {
      r.Hint = "[remote-registry backend] DNS resolution failed — check your network connection";
    } else if (strutil::Contains(text, "connection refused")) {
      r.Hint = "[remote-registry backend] Connection refused — the service may be down";
    } else if (strutil::Contains(text, "context deadline exceeded") || strutil::Contains(text, "timeout")) {
      r.Hint = fmt::format("[remote-registry backend] Request timed out after {} — try increasing --timeout",
                           formatCheckDuration(timeout));
    } else {
      r.Hint = "[remote-registry backend] Check network connectivity and firewall settings";
    }
    return r;
  }
  // Any status below 500 proves that a server answered, which is all this check asks. A 401 or 404
  // to the bare HEAD request therefore passes, while a 503 fails.
  if (response->status < 500) {
    r.Status = "pass";
    r.Message = fmt::format("Registry reachable (HTTP {}, {})", response->status, formatCheckDuration(elapsed));
    return r;
  }
  r.Status = "fail";
  r.Message = fmt::format("Registry returned HTTP {} ({})", response->status, formatCheckDuration(elapsed));
  r.Hint = "[remote-registry backend] The registry service may be experiencing issues";
  return r;
}

// Files anywhere below the cache directory, every partition included;
// unreadable entries are skipped silently.
int healthCountCacheFiles(const std::string& configDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int n = 0;
  // A missing cache directory sets ec at once, so the loop does not run and the count is 0. An
  // error while advancing ends the loop and returns the count so far.
  fs::recursive_directory_iterator it(fs::path(configDir) / "cache",
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The type lookup has its own error code, so one entry that cannot be examined is left
    // uncounted without ending the loop.
    std::error_code typeErr;
    if (!it->is_directory(typeErr) && !typeErr) ++n;
  }
  return n;
}

// A partition function in deps takes precedence. Otherwise the name follows from the login, and a
// login that cannot be resolved is an error, which healthCheckCache answers by reading the whole
// store.
std::expected<std::string, errors::Error> healthCachePartition(const GlobalFlags& flags, const HealthDeps& deps) {
  if (deps.cachePartition) return deps.cachePartition(flags);
  auto context = resolveDynamicCatalogAuthContext(&flags);
  if (!context) return std::unexpected(context.error());
  return dynamicCatalogPartition(&flags, *context);
}

// Reads the stored snapshot and judges whether it exists, can be read and is fresh; it does not
// refresh anything. Missing and stale data are warnings that a refresh cures, a read error is a
// failure that needs the cache cleaned first.
CheckResult healthCheckCache(const HealthBackendChoice& choice, cache::Store* store, const GlobalFlags& flags,
                             const HealthDeps& deps) {
  if (!healthRegistryChecksApply(choice)) {
    return healthSkip("cache", choice, "gateway path does not use the registry cache");
  }
  CheckResult r{"cache", "", "", "", {std::string(kHealthRemoteOnly)}};
  // Starts as a copy of the caller's store and is replaced by the narrower partition when one can
  // be had, so the caller's store keeps its own scope. It stays empty when there is no store.
  std::optional<cache::Store> scoped;
  if (store) {
    scoped = *store;
    // Without a resolvable login the whole store is read.
    if (auto name = healthCachePartition(flags, deps)) {
      if (auto partition = store->WithPartition(*name)) scoped = *partition;
    }
  }
  // With no store, an error with the NotExist condition stands in for the read. It then takes the
  // same branch as an empty cache and warns instead of failing.
  auto snapshot = scoped ? scoped->LoadRegistrySnapshot()
                         : std::expected<cache::RegistrySnapshot, errors::Error>(std::unexpected(
                               errors::WithCondition("no cache directory", errors::Condition::NotExist)));
  if (!snapshot) {
    if (errors::Is(snapshot.error(), errors::Condition::NotExist)) {
      r.Status = "warn";
      r.Message = "No cached registry data — first use or cache cleared";
      r.Hint = "Run `sellbox cache refresh` to populate the cache";
    } else {
      r.Status = "fail";
      r.Message = fmt::format("Cache read error: {}", snapshot.error().Text());
      r.Hint = "Run `sellbox cache clean` followed by `sellbox cache refresh`";
    }
    return r;
  }
  if (snapshot->Freshness == cache::kStale) {
    r.Status = "warn";
    r.Message = "Registry cache is stale";
    r.Hint = "Run `sellbox cache refresh` to update";
    return r;
  }
  r.Status = "pass";
  r.Message = fmt::format("Registry cache fresh ({} files)", healthCountCacheFiles(deps.configDir));
  return r;
}

// Decides which binary to judge. A non-blank SELLBOX_BIN leads to the pipeline's own resolution,
// so the check sees the binary that would be run from there; unset or blank, the running
// executable is used.
std::expected<std::string, errors::Error> healthResolveBinaryPath() {
  const char* raw = std::getenv("SELLBOX_BIN");
  if (!strutil::Blank(raw ? raw : "")) return execpipeline::resolveSellboxBinary();
  auto self = runningExecutablePath();
  if (!self) {
    return std::unexpected(
        errors::New(fmt::format("unable to locate the current sellbox executable: {}", self.error().Text())));
  }
  return self;
}

// Two separate failures are possible: no usable path, or a file at that path which the inspection
// finds invalid. The inspection's own problem text goes into the message.
CheckResult healthCheckBinary() {
  CheckResult r{"binary", "", "", "", {}};
  auto path = healthResolveBinaryPath();
  if (!path) {
    r.Status = "fail";
    r.Message = fmt::format("Sellbox binary unusable: {}", path.error().Text());
    r.Hint = "Run `sellbox doctor binary` for a structured diagnosis; fix SELLBOX_BIN or reinstall the binary.";
    return r;
  }
  binaryhealth::Report report = binaryhealth::Inspect(*path);
  if (report.Valid) {
    r.Status = "pass";
    r.Message = fmt::format("Sellbox binary OK ({}, {} bytes, format={})", report.Path, report.Size, report.Format);
    return r;
  }
  r.Status = "fail";
  r.Message = fmt::format("Sellbox binary failed integrity check ({}): {}", report.Path, report.Problem);
  r.Hint = "Run `sellbox doctor binary` for a structured diagnosis; reinstall the binary or fix SELLBOX_BIN.";
  return r;
}

// Besides the version text this confirms that the running program's file can still be reached,
// since an executable may be moved or deleted while it runs.
CheckResult healthCheckVersion() {
  CheckResult r{"version", "", "", "", {}};
  auto self = runningExecutablePath();
  if (!self) {
    r.Status = "fail";
    r.Message = fmt::format("Cannot locate the current sellbox executable: {}", self.error().Text());
    r.Hint = "The binary path must stay resolvable while sellbox runs; reinstall sellbox if this persists.";
    return r;
  }
  struct stat st {};
  // Only success matters here; the contents of st are not used.
  if (::stat(self->c_str(), &st) != 0) {
    r.Status = "fail";
    r.Message = fmt::format("Sellbox executable not accessible at {}: {}", *self,
                            errors::FromErrno("stat", *self, errno).Text());
    r.Hint = "The running binary disappeared from disk (moved or deleted); reinstall sellbox.";
    return r;
  }
  BuildInfo info = buildInfo();
  const std::string text = fmt::format("{} (commit: {}, built: {})", info.version, info.commit, info.built);
  // An empty version is a warning because the program itself works and only its build details are
  // missing. The text is shown all the same, with whatever commit and build values there are.
  if (!strutil::Blank(info.version)) {
    r.Status = "pass";
    r.Message = text;
  } else {
    r.Status = "warn";
    r.Message = "Version metadata missing (built without ldflags): " + text;
  }
  return r;
}

// Runs all seven checks whatever the earlier ones found, so a single run shows every problem. The
// order of the pushes is the order of the report.
std::expected<void, errors::Error> runHealth(cobracmd::Command& cmd, cache::Store* store, const GlobalFlags& flags,
                                             const HealthDeps& deps) {
  HealthBackendChoice choice;
  if (auto resolved = resolveBackendChoice(&flags)) {
    choice.kind = resolved->Kind;
    choice.source = resolved->Source;
    choice.reason = resolved->Reason;
  } else {
    // A failed choice does not stop the run. The empty kind makes the four registry checks run and
    // turns off the backend filter in buildRecommendations, so the report stays as full as
    // possible.
    choice.err = resolved.error();
  }
  auto http = diagnosticsHTTPClient(deps.http);
  std::vector<CheckResult> checks;
  checks.push_back(healthCheckBackend(choice, store, flags));
  checks.push_back(healthCheckAuth(choice, deps));
  checks.push_back(healthCheckConfig(choice));
  checks.push_back(healthCheckNetwork(choice, checkTimeout(flags), *http));
  checks.push_back(healthCheckCache(choice, store, flags, deps));
  checks.push_back(healthCheckBinary());
  checks.push_back(healthCheckVersion());

  return reportCheckRun(cmd, checks, buildRecommendations(checks, choice.kind), true, "diagnostic check(s) failed",
                        system::reasons::kHealthCheckFailed);
}

// Describes the outcome for callers that read the contract. The field names must match the keys
// reportCheckRun writes, and the reason must match the one runHealth passes to it.
StaticCommandContract healthContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.OutputFields = {
      {"checks", "array", "Array of check results with name/status/message/hint and (optional) applies_to_backends"},
      {"summary", "object", "Counts of pass/warn/fail/skip"},
      {"recommendations", "array", "Structured agent-actionable next steps. Empty array means no action required."}};
  c.ExitCodes = {{0, "success", "All checks passed (or were skipped) or only warnings"},
                 {70, system::reasons::kHealthCheckFailed, "One or more checks failed"}};
  return c;
}

}  // namespace

// A status other than these four is counted nowhere, so a misspelt "fail" would not fail the run.
// The sum of the counts would then be smaller than the number of checks.
CheckSummary summarizeChecks(const std::vector<CheckResult>& checks) {
  CheckSummary s;
  for (const CheckResult& c : checks) {
    if (c.Status == "pass") ++s.pass;
    if (c.Status == "warn") ++s.warn;
    if (c.Status == "fail") ++s.fail;
    if (c.Status == "skip") ++s.skip;
  }
  return s;
}

// Commands whose reports do not speak of skipped checks pass false, and the key is then absent,
// not zero.
nlohmann::ordered_json checkSummaryJSON(const CheckSummary& summary, bool withSkip) {
  nlohmann::ordered_json j{{"pass", summary.pass}, {"warn", summary.warn}, {"fail", summary.fail}};
  if (withSkip) j["skip"] = summary.skip;
  return j;
}

nlohmann::ordered_json checkResultsJSON(const std::vector<CheckResult>& checks) {
  auto list = nlohmann::ordered_json::array();
  for (const CheckResult& c : checks) {
    nlohmann::ordered_json j{{"name", c.Name}, {"status", c.Status}, {"message", c.Message}};
    // hint and applies_to_backends are written only when filled, so readers must allow for their
    // absence. Name, status and message are there for each check, even when empty.
    if (!c.Hint.empty()) j["hint"] = c.Hint;
    if (!c.AppliesToBackends.empty()) j["applies_to_backends"] = c.AppliesToBackends;
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::ordered_json recommendationsJSON(const std::vector<Recommendation>& recs, bool emptyAsArray) {
  // The two forms of "nothing to do" differ in the output: true gives [], false gives null. health
  // promises an array in its contract and passes true; doctor path passes false.
  if (recs.empty()) return emptyAsArray ? nlohmann::ordered_json::array() : nlohmann::ordered_json();
  auto list = nlohmann::ordered_json::array();
  for (const Recommendation& r : recs) {
    nlohmann::ordered_json j{{"source", r.Source}, {"severity", r.Severity}, {"message", r.Message}};
    if (!r.Action.empty()) j["action"] = r.Action;
    if (!r.Backend.empty()) j["backend"] = r.Backend;
    list.push_back(std::move(j));
  }
  return list;
}

std::string_view checkStatusLabel(std::string_view status) {
  if (status == "pass") return "OK";
  if (status == "warn") return "WARN";
  if (status == "fail") return "FAIL";
  if (status == "skip") return "SKIP";
  return "??";
}

// Only the gateway kind has a separate display name; other kinds, and an empty one, come back
// unchanged. Use the result for messages and not for comparisons with config constants.
std::string backendDisplayName(std::string_view kind) {
  if (kind == config::kBackendKestrelGateway) return "Tarvo Desktop";
  return std::string(kind);
}

void printCheckLines(std::ostream& os, const std::vector<CheckResult>& checks) {
  for (const CheckResult& c : checks) {
    os << checkStatusLabel(c.Status) << ' ' << c.Name << ": " << c.Message << '\n';
    if (!c.Hint.empty()) os << "  -> " << c.Hint << '\n';
  }
}

// Common end of a check run: count, write the report, then settle the outcome. The caller supplies
// the checks, the advice and the wording, so commands differ only in those.
std::expected<void, errors::Error> reportCheckRun(cobracmd::Command& cmd, const std::vector<CheckResult>& checks,
                                                  const std::vector<Recommendation>& recs,
                                                  bool emptyRecommendationsAsArray, std::string_view failureNoun,
                                                  std::string_view failureReason) {
  const CheckSummary summary = summarizeChecks(checks);
  if (commandRequestsJSON(&cmd)) {
    nlohmann::ordered_json data;
    data["checks"] = checkResultsJSON(checks);
    data["summary"] = checkSummaryJSON(summary);
    data["recommendations"] = recommendationsJSON(recs, emptyRecommendationsAsArray);
    return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  }
  std::ostream& os = cmd.OutOrStdout();
  printCheckLines(os, checks);
  os << fmt::format("\nSummary: {} passed, {} warnings, {} failed, {} skipped\n", summary.pass, summary.warn,
                    summary.fail, summary.skip);
  printRecommendations(os, recs);
  // Flushed before the verdict is returned, so that the report is out ahead of any error message
  // printed by the caller.
  os.flush();
  if (summary.fail == 0) return {};
  // Two failures with the noun "diagnostic check(s) failed" read "2 diagnostic check(s) failed".
  // With an empty reason this is a plain error; with a reason it becomes a structured internal
  // error that carries the reason and a hint.
  std::string verdict = fmt::format("{} {}", summary.fail, failureNoun);
  if (failureReason.empty()) return std::unexpected(errors::New(std::move(verdict)));
  return std::unexpected(errors::NewInternal(
      std::move(verdict), {errors::WithReason(std::string(failureReason)),
                           errors::WithHint("Fix the checks marked FAIL above, then run the command again.")}));
}

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty look the same to the caller.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Either variable is enough, and a value of white space counts as not set. Only presence is
// tested; whether the gateway accepts the value is not known here.
bool gatewayTokenPresent() {
  return !strutil::Blank(envValue("TARVO_GATEWAY_TOKEN")) ||
         !strutil::Blank(envValue("KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD"));
}

void printRecommendations(std::ostream& os, const std::vector<Recommendation>& recs) {
  // With nothing to recommend, the heading is left out too.
  if (recs.empty()) return;
  os << "\nRecommendations:\n";
  for (const Recommendation& r : recs) {
    os << "  - [" << r.Severity << "] " << r.Message << '\n';
    if (!r.Action.empty()) os << "      " << r.Action << '\n';
  }
}

// Writes a duration compactly, dropping leading units that are zero and keeping the inner ones.
// 250 gives "250ms", 1500 gives "1.5s", 90500 gives "1m30.5s", and 3600000 gives "1h0m0s".
std::string formatCheckDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  // Minutes and seconds are what remains below the next larger unit. For 90500: 90500 / 60000 is 1
  // minute, 90 % 60 is 30 seconds, and 500 milliseconds are left as the fraction.
  const long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // Padding to three digits comes before the zeros are cut from the end: 50 ms must become "050"
    // and then "05", so that 1050 reads "1.05s" and not "1.5s".
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  return out + secs + "s";
}

// Zero and negative values mean that no usable timeout was given, and 60 seconds apply.
std::chrono::seconds checkTimeout(const GlobalFlags& flags) {
  return std::chrono::seconds(flags.Timeout > 0 ? flags.Timeout : 60);
}

std::expected<std::string, errors::Error> runningExecutablePath() { return pathutils::RunningExecutable(); }

// Shows the first and last three characters of longer ids: "abcdefgh" becomes "abc***fgh". With
// six or fewer, those two parts would reveal the whole id, so it is starred out in full, "abcdef"
// giving "******".
std::string maskTarvoID(std::string_view id) {
  if (id.size() > 6) return std::string(id.substr(0, 3)) + "***" + std::string(id.substr(id.size() - 3));
  return std::string(id.size(), '*');
}

// Maps a problem to a command the user can run. The auth branch depends on the message text set in
// healthCheckAuth, so rewording it there would lose the command; a missing id matches neither
// phrase and gets no action.
std::string recommendationActionForCheck(const CheckResult& check) {
  if (check.Name == "auth" &&
      (strutil::Contains(check.Message, "Not authenticated") || strutil::Contains(check.Message, "Keychain"))) {
    return "sellbox auth login";
  }
  // The status decides for the cache: an unreadable cache is cleaned before it is refreshed, while
  // a missing or stale one needs only the refresh.
  if (check.Name == "cache" && check.Status == "fail") return "sellbox cache clean && sellbox cache refresh";
  if (check.Name == "cache" && check.Status == "warn") return "sellbox cache refresh";
  if (check.Name == "binary") return "sellbox doctor binary";
  return "";
}

// For commands that choose their own actions. Backend is left empty, so recommendationsJSON omits
// that key, and no check is filtered out by backend as in buildRecommendations. Passed and skipped
// checks give no entry.
std::vector<Recommendation> recommendationsFor(const std::vector<CheckResult>& checks,
                                               const std::function<std::string(const CheckResult&)>& actionFor) {
  std::vector<Recommendation> out;
  for (const CheckResult& c : checks) {
    if (c.Status == "fail" || c.Status == "warn") out.push_back({c.Name, c.Status, c.Message, actionFor(c), ""});
  }
  return out;
}

std::vector<Recommendation> buildRecommendations(const std::vector<CheckResult>& checks,
                                                 std::string_view backendKind) {
  std::vector<Recommendation> out;
  for (const CheckResult& c : checks) {
    if (c.Status != "fail" && c.Status != "warn") continue;
    // An entry is dropped only if the backend is known, the check names the backends it applies
    // to, and this one is not among them. A check with an empty list, such as binary or version,
    // concerns all backends and stays.
    if (!backendKind.empty() && !c.AppliesToBackends.empty() &&
        std::find(c.AppliesToBackends.begin(), c.AppliesToBackends.end(), backendKind) == c.AppliesToBackends.end()) {
      continue;
    }
    out.push_back({c.Name, c.Status, c.Message, recommendationActionForCheck(c), std::string(backendKind)});
  }
  return out;
}

// A client passed in is returned as it is and not remembered. Otherwise one curl client is created
// on first use and shared by later calls; the language guarantees that this static is initialised
// once, even with several threads.
std::shared_ptr<transport::HTTPClient> diagnosticsHTTPClient(const std::shared_ptr<transport::HTTPClient>& preferred) {
  if (preferred) return preferred;
  static const std::shared_ptr<transport::HTTPClient> shared = transport::NewCurlClient();
  return shared;
}

std::unique_ptr<cobracmd::Command> newHealthCommand(std::shared_ptr<cache::Store> store, const GlobalFlags& flags,
                                                    HealthDeps deps) {
  auto cmd = newNoArgsCommand("health", "Run environment health checks",
                              "Run diagnostic checks against the local sellbox environment.\n\n"
                              "Checks authentication status, network connectivity, discovery cache\n"
                              "health, runtime configuration, sellbox binary integrity, and version\n"
                              "information. Use this command as a first step when troubleshooting issues.");
  // Run keeps a pointer to the flags, not a copy, so it sees the values as they stand when the
  // command runs. The flags object must therefore outlive the command. The store is held through
  // its shared pointer and deps by copy.
  const GlobalFlags* g = &flags;
  cmd->Run = [store, g, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runHealth(c, store.get(), *g, deps);
  };
  attachStaticContract(cmd.get(), healthContract);
  return cmd;
}

}  // namespace sellbox::app
