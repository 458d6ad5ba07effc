// Builds the catalog from the registry and every server at once under one deadline, writes it back to the
// cache, and loads it for a command. A cached catalog is served as is; a stale one is rebuilt (kept if that
// fails), and a due revalidation runs in a detached background thread that is waited for only briefly.
#include "discovery/bootstrap.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "discovery/catalog_from_cache.hpp"
#include "discovery/reasons.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::discovery {
namespace {

using Duration = std::chrono::steady_clock::duration;

// Each DeadlineScope stores a shared flag under this key in its context. The flag is set when time
// runs out, which the stop token alone cannot tell apart from a cancel.
constexpr const char* kDeadlineKey = "discovery.deadline_expired";
using ExpiredFlag = std::shared_ptr<std::atomic<bool>>;

// Null when no enclosing scope set a flag, or when the stored value has another type: the pointer
// form of any_cast then gives null instead of throwing.
ExpiredFlag expiredFlag(const ctx::Context& context) {
  const std::any* value = context.Value(kDeadlineKey);
  if (value == nullptr) return nullptr;
  const auto* flag = std::any_cast<ExpiredFlag>(value);
  return flag ? *flag : nullptr;
}

// Why a stopped context stopped: its own or an enclosing deadline, or the
// caller.
errors::Error contextError(const ctx::Context& context) {
  // This asks only about the nearest scope's flag. That is enough for nested scopes, because an
  // enclosing deadline is copied into the inner flag before the inner context stops.
  if (ExpiredFlag flag = expiredFlag(context); flag && flag->load()) {
    return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
  }
  return errors::WithCondition("context canceled", errors::Condition::Canceled);
}

// A child context that stops when its parent stops, when the deadline
// passes, or when the scope ends, whichever comes first.
class DeadlineScope {
 public:
  // The parent's stop is forwarded into this scope's own source, and the timer requests a stop on
  // that same source, so users of the context watch one token. If the parent has already stopped,
  // the callback runs inside emplace, which needs only source_ and expired_, both initialised by
  // then.
  DeadlineScope(const ctx::Context& parent, Duration timeout) : expired_(std::make_shared<std::atomic<bool>>(false)) {
    ExpiredFlag parentExpired = expiredFlag(parent);
    forward_.emplace(parent.StopToken(), [this, parentExpired] {
      // The flag is set before the stop is requested, so code woken by the stop finds the reason
      // in place. The parent's timer keeps the same order, so its flag is already set when its
      // stop runs this callback.
      if (parentExpired && parentExpired->load()) expired_->store(true);
      source_.request_stop();
    });
    // The new flag shadows the parent's flag in this context only; the parent goes on reading its
    // own.
    context_ = parent.WithValue(kDeadlineKey, expired_).WithStopToken(source_.get_token());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timer_ = std::jthread([this, deadline](std::stop_token ended) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate never holds, so the wait returns false on timeout and on stop alike.
      // Checking the token afterwards keeps a scope that ended early from being recorded as
      // expired.
      if (cv.wait_until(lock, ended, deadline, [] { return false; }) || ended.stop_requested()) return;
      expired_->store(true);
      source_.request_stop();
    });
  }
  // The timer ends first, so closing the scope does not count as a deadline. The last request
  // stops whatever still holds a copy of the context's token, and contextError then reports it as
  // canceled unless the flag was already set.
  ~DeadlineScope() {
    timer_.request_stop();
    timer_.join();
    source_.request_stop();
  }
  // The timer and the forwarding callback both hold `this`, so the object must stay at one
  // address.
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  [[nodiscard]] const ctx::Context& context() const { return context_; }

 private:
  std::stop_source source_;
  ExpiredFlag expired_;
  ctx::Context context_;
  // A stop_callback can be neither moved nor assigned; the optional lets the constructor body
  // build it once the parent's flag has been read. It is declared after source_ and expired_, so
  // it is deregistered before they are destroyed.
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread timer_;  // last: joined before the members it uses go
};

// False when the context stopped before `wait` passed.
bool sleepFor(const ctx::Context& context, Duration wait) {
  std::stop_token stop = context.StopToken();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // With a predicate that never holds, wait_for returns false whether time ran out or a stop came;
  // the token check is what decides the result.
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

// Zero and negative settings mean 60 seconds; a setting of 5 stays 5.
std::chrono::seconds bootstrapDeadline(int timeoutSeconds) {
  return std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 60);
}

// An unset validator accepts every catalog; the default Error counts as no error.
errors::Error checkCatalog(const BootstrapEnv& env, const ir::Catalog& catalog) {
  return env.validateCatalog ? env.validateCatalog(catalog) : errors::Error();
}

std::expected<ir::Catalog, errors::Error> checked(const BootstrapEnv& env, ir::Catalog catalog) {
  if (errors::Error err = checkCatalog(env, catalog)) return std::unexpected(err);
  return catalog;
}

// A result without `err` may have both flags false: tools that were fetched for a server with a
// blank DetailURL are neither cached nor network, and bootstrapCatalog then marks the catalog
// partial.
struct FetchResult {
  ServerConfig server;
  std::vector<ir::Tool> tools;
  bool cached = false;
  bool network = false;
  errors::Error err;
};

FetchResult runServerTask(const ctx::Context& context, const Service& service, const std::set<std::string>& changed,
                          const ServerConfig& server, Duration serverDeadline, const BootstrapTimings& timings) {
  FetchResult result;
  result.server = server;
  // One deadline for everything this server costs, so a slow cache-first
  // answer cannot stretch the server past it.
  DeadlineScope scope(context, serverDeadline);
  // Only a server whose registry entry is unchanged may be answered from the cache; a changed one
  // goes straight to the retry loop, since its cached tools may describe the old entry.
  if (!changed.contains(server.Key)) {
    auto fetched = service.FetchToolsCacheFirst(scope.context(), server);
    if (fetched && fetched->FromCache) {
      result.tools = std::move(fetched->Tools);
      result.cached = true;
      return result;
    }
  }
  auto tools = fetchToolsWithRetry(scope.context(), service, server, timings);
  if (tools) {
    result.tools = std::move(*tools);
    result.network = !strutil::Blank(server.Locator.DetailURL);
  } else {
    result.err = tools.error();
  }
  return result;
}

// Runs one task per server, all at once, and returns their results in the
// servers' order once every task has finished.
std::vector<FetchResult> fetchAllServers(const ctx::Context& context, const Service& service,
                                         const std::set<std::string>& changed, const std::vector<ServerConfig>& servers,
                                         Duration serverDeadline, const BootstrapTimings& timings) {
  // The vector has its full size before any thread starts and each task writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<FetchResult> results(servers.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    tasks.emplace_back([&, i] {
      // An exception leaving a thread's function would terminate the process, so it becomes this
      // server's failure and the other servers go on.
      try {
        results[i] = runServerTask(context, service, changed, servers[i], serverDeadline, timings);
      } catch (const std::exception& e) {
        // The server is set again because the throw may have come before the result was assigned,
        // and the failure record takes its name and URL from it.
        results[i].server = servers[i];
        results[i].err = errors::New(std::string("fetch tools: ") + e.what());
      } catch (...) {
        results[i].server = servers[i];
        results[i].err = errors::New("fetch tools: unexpected failure");
      }
    });
  }
  for (auto& task : tasks) task.join();
  return results;
}

// A tool that cannot be encoded gives nullopt for the whole list, so writeBack leaves that
// server's stored tools alone instead of saving a shortened list.
std::optional<std::string> encodeTools(const std::vector<ir::Tool>& tools) {
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& tool : tools) array.push_back(ir::ToJSON(tool));
    return ir::EncodeCompact(array);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Best effort: a failed write never fails the load.
void writeBack(const cache::Store& store, const Service& service, const std::vector<ServerConfig>& servers,
               const std::map<std::string, std::vector<ir::Tool>>& tools,
               const std::vector<cache::FailedDomain>& failures) {
  (void)service.CacheRegistry(servers);
  (void)store.SaveRegistrySnapshot(EncodeServerConfigs(servers));
  // `servers` holds only those that succeeded, so the stored tools of a failed server are not
  // overwritten. A server with no entry in `tools` is saved with an empty list.
  for (const auto& server : servers) {
    auto it = tools.find(server.Key);
    static const std::vector<ir::Tool> kNone;
    auto encoded = encodeTools(it == tools.end() ? kNone : it->second);
    if (!encoded) continue;
    (void)store.Set(ToolsEntryName(server.Key), *encoded);
    (void)store.SaveToolsSnapshot(server.Key, *encoded);
  }
  if (failures.empty()) {
    (void)store.ClearFailedDomains();
  } else {
    (void)store.SaveFailedDomains(failures);
  }
}

}  // namespace

// Failures are recorded under this name and looked up by it on the next load, so both sides must
// use this function or prioritizeFailedDomains finds no match.
std::string serverIdentity(const ServerConfig& server) {
  if (!strutil::Blank(server.DomainName)) return server.DomainName;
  if (!strutil::Blank(server.Key)) return server.Key;
  return "";
}

// Servers that failed last time move to the front, and both groups keep their order: with a, b, c
// and a recorded failure of c, the result is c, a, b. Without a store, with fewer than two servers
// or with no failures recorded, the list comes back as it was.
std::vector<ServerConfig> prioritizeFailedDomains(const std::optional<cache::Store>& store,
                                                  std::vector<ServerConfig> servers) {
  if (!store || servers.size() < 2) return servers;
  auto failed = store->LoadFailedDomains();
  if (!failed || failed->Domains.empty()) return servers;
  std::set<std::string> names;
  for (const auto& domain : failed->Domains) names.insert(domain.DomainName);
  std::vector<ServerConfig> ordered;
  ordered.reserve(servers.size());
  for (const auto& server : servers) {
    // This pass copies because the next one reads every server's identity again; only the second
    // pass may move.
    if (names.contains(serverIdentity(server))) ordered.push_back(server);
  }
  for (auto& server : servers) {
    if (!names.contains(serverIdentity(server))) ordered.push_back(std::move(server));
  }
  return ordered;
}

std::set<std::string> detectChangedServers(const std::optional<cache::Store>& store,
                                           const std::vector<ServerConfig>& servers) {
  // With no store, or no snapshot that loads and decodes, there is nothing to compare against, so
  // every server counts as changed and none is answered from the cache.
  auto everyKey = [&] {
    std::set<std::string> keys;
    for (const auto& server : servers) keys.insert(server.Key);
    return keys;
  };
  if (!store) return everyKey();
  auto snapshot = store->LoadRegistrySnapshot();
  if (!snapshot) return everyKey();
  auto stored = DecodeServerConfigs(snapshot->Payload);
  if (!stored) return everyKey();
  auto fingerprints = [](const std::vector<ServerConfig>& list) {
    std::vector<cache::ServerFingerprint> out;
    out.reserve(list.size());
    // Only the key, endpoint and detail URL are compared; a difference in another field does not
    // make a server changed.
    for (const auto& s : list) out.push_back({s.Key, s.Endpoint, s.Locator.DetailURL});
    return out;
  };
  return cache::ChangedServerKeys(fingerprints(*stored), fingerprints(servers));
}

std::expected<std::vector<ir::Tool>, errors::Error> fetchToolsWithRetry(const ctx::Context& context,
                                                                      const Service& service,
                                                                      const ServerConfig& server,
                                                                      const BootstrapTimings& timings) {
  // Three attempts at most: the first at once, the others after their waits. A zero wait skips the
  // sleep and with it the stop check. A stop during a wait returns the context's error, not that
  // of the last attempt.
  const Duration waits[] = {Duration::zero(), timings.firstRetryWait, timings.secondRetryWait};
  errors::Error last;
  for (const Duration wait : waits) {
    if (wait > Duration::zero() && !sleepFor(context, wait)) return std::unexpected(contextError(context));
    const ServerConfig copy = server;
    auto tools = service.FetchTools(context, true, copy);
    if (tools) return tools;
    last = tools.error();
  }
  return std::unexpected(last);
}

// One missing or stale piece is enough for a rebuild. A recorded failure counts too, so after a
// partly failed build the next load tries again until a build without failures clears the record.
bool shouldRefreshCachedCatalog(const std::optional<cache::Store>& store, const ir::Catalog& cached) {
  if (!store) return true;
  if (cached.Products.empty()) return true;
  if (auto failed = store->LoadFailedDomains(); failed && !failed->Domains.empty()) return true;
  auto registry = store->LoadRegistrySnapshot();
  if (!registry || registry->Freshness == cache::kStale) return true;
  for (const auto& product : cached.Products) {
    if (product.ServerKey.empty()) return true;
    auto tools = store->LoadToolsSnapshot(product.ServerKey);
    if (!tools || tools->Freshness == cache::kStale) return true;
  }
  return false;
}

// The registry is fetched first, then all servers in parallel, all under one scope. A server's
// failure is recorded and the rest still make a catalog; only a registry failure or no successful
// server at all fails the build.
std::expected<ir::Catalog, errors::Error> bootstrapCatalog(const std::optional<cache::Store>& store,
                                                         const BootstrapEnv& env) {
  const Duration deadline = bootstrapDeadline(env.timeoutSeconds);
  DeadlineScope scope(env.context, deadline);
  const ctx::Context& context = scope.context();

  auto runtime = env.runtime();
  if (!runtime) return std::unexpected(runtime.error());
  if (strutil::Blank(runtime->RegistryURL)) return std::unexpected(env.missingRegistryURL());

  std::vector<Option> options;
  if (env.authToken) {
    if (std::string token = env.authToken(); !strutil::Blank(token)) options.push_back(WithAuthToken(token));
  }
  options.insert(options.end(), env.serviceOptions.begin(), env.serviceOptions.end());
  const Service service = NewService(store, runtime->TrustedDomains, options);

  auto registry = service.FetchRegistry(context, strutil::TrimView(runtime->RegistryURL));
  if (!registry) return std::unexpected(registry.error());
  if (env.warn) {
    for (const std::string& line : registry->Warnings) env.warn(line);
  }

  const std::vector<ServerConfig> servers = prioritizeFailedDomains(store, registry->Servers);
  const std::set<std::string> changed = detectChangedServers(store, servers);
  // A server never gets longer than the whole build: with a 5 second build and a 10 second server
  // limit, it gets 5. Time the registry fetch has used still counts, as the outer scope goes on
  // running.
  const Duration serverDeadline = std::min<Duration>(deadline, env.timings.serverDeadline);
  std::vector<FetchResult> results = fetchAllServers(context, service, changed, servers, serverDeadline, env.timings);

  std::vector<ServerConfig> succeeded;
  std::map<std::string, std::vector<ir::Tool>> toolsByKey;
  std::vector<cache::FailedDomain> failures;
  bool anyCached = false;
  bool allNetwork = true;
  for (auto& result : results) {
    if (result.err) {
      cache::FailedDomain failure;
      failure.DomainName = serverIdentity(result.server);
      failure.DetailURL = result.server.Locator.DetailURL;
      failure.Message = result.err.Text();
      failure.FailedAt = store ? store->Now() : std::chrono::system_clock::now();
      failures.push_back(std::move(failure));
      continue;
    }
    anyCached = anyCached || result.cached;
    allNetwork = allNetwork && result.network;
    // The key is read here, before the next line moves the server away.
    toolsByKey[result.server.Key] = std::move(result.tools);
    succeeded.push_back(std::move(result.server));
  }
  // Failed domains were moved to the front for fetching; sorting by key keeps that order out of
  // the catalog and the saved snapshot.
  std::stable_sort(succeeded.begin(), succeeded.end(),
                   [](const ServerConfig& a, const ServerConfig& b) { return a.Key < b.Key; });

  // Nothing but the failures is saved here, so tools and registry data from an earlier load stay
  // in the store.
  if (succeeded.empty()) {
    if (store && !failures.empty()) (void)store->SaveFailedDomains(failures);
    return std::unexpected(errors::NewDiscovery(
        "load catalog failed", {errors::WithReason(reasons::kCatalogLoadFailed),
                                errors::WithHint("Check registry availability or cached registry data and try again.")}));
  }
  if (store) writeBack(*store, service, succeeded, toolsByKey, failures);

  // "complete" needs every server to have answered over the network: two fetched and one taken
  // from the cache give "partial", even with no failure.
  const bool partial = !failures.empty() || anyCached || !allNetwork;
  return ir::WithCatalogEvidence(BuildCatalog(succeeded, toolsByKey), partial ? "partial" : "complete", "live");
}

// Runs on the calling thread despite its name; loadCatalogWithRefresh supplies the background
// thread. The copied environment keeps the caller's context, so stopping that stops this build
// too.
void asyncRevalidateRegistry(const std::optional<cache::Store>& store, const BootstrapEnv& env) {
  BootstrapEnv background = env;
  background.timeoutSeconds = kBackgroundTimeoutSeconds;
  // Its outcome is dropped, and it may outlive the command's output.
  background.warn = nullptr;
  (void)bootstrapCatalog(store, background);
}

std::expected<ir::Catalog, errors::Error> loadCatalogWithRefresh(const std::optional<cache::Store>& store,
                                                               const BootstrapEnv& env,
                                                               const CatalogBootstrapFunc& bootstrap) {
  // Checked before the cache, so a broken runtime configuration is reported even when a cached
  // catalog could be served.
  if (auto runtime = env.runtime(); !runtime) return std::unexpected(runtime.error());

  std::expected<ir::Catalog, errors::Error> cached =
      store ? CacheLoader(*store, storedServerConfigDecoder()).Load()
            : std::expected<ir::Catalog, errors::Error>(std::unexpected(errors::New("no catalog cache")));
  if (!cached) {
    auto built = bootstrap(store, env);
    if (!built) return std::unexpected(built.error());
    return checked(env, std::move(*built));
  }

  if (shouldRefreshCachedCatalog(store, *cached)) {
    // Only a failed build falls back to the cached catalog. One that was built but does not pass
    // validation returns that error.
    if (auto built = bootstrap(store, env)) return checked(env, std::move(*built));
  } else if (store) {
    auto registry = store->LoadRegistrySnapshot();
    if (registry && store->ShouldRevalidateSnapshot(registry->SavedAt)) {
      // The task owns copies of what it uses: it may outlive this call (and
      // is abandoned when the process exits).
      struct Signal {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
      };
      // Shared with the detached thread, which may still lock and notify after this call has
      // stopped waiting and returned.
      auto signal = std::make_shared<Signal>();
      std::thread([store, env, signal] {
        try {
          asyncRevalidateRegistry(store, env);
        } catch (...) {
          // A background revalidation never reports anything.
        }
        // The flag changes under the lock, so the waiter cannot miss the notification between
        // testing `done` and going to sleep.
        std::lock_guard lock(signal->mu);
        signal->done = true;
        signal->cv.notify_all();
      }).detach();
      std::unique_lock lock(signal->mu);
      // Ends when the task is done, the caller's context stops or backgroundWait passes. The
      // predicate also covers a task that finished before the wait began. The result is the same
      // in each case: the catalog read earlier is returned, and what the task saved serves later
      // loads.
      signal->cv.wait_for(lock, env.context.StopToken(), env.timings.backgroundWait, [&] { return signal->done; });
    }
  }
  return checked(env, std::move(*cached));
}

}  // namespace sellbox::discovery
