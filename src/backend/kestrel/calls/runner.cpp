/*
 * Carries a tool call from its checks to the gateway and back, and keeps the fallback catalogs
 * that discovery hands over. Run and RunWrite share one path, which settles everything that needs
 * no exchange first, then walks the gateway addresses and decides after each failure whether to
 * move on, start another pass or give up. Catalog state is guarded by catalogMu_, since discovery
 * may replace it while calls read it; addresses, credentials and options are set while the runner
 * is built and are not locked here.
 */
#include "backend/kestrel/calls/runner.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "transport/client.hpp"
#include "transport/gateway_address.hpp"
#include "backend/kestrel/calls/call_errors.hpp"
#include "backend/kestrel/calls/retry.hpp"
#include "backend/kestrel/seed/seed_route.hpp"
#include "ctx/write_window.hpp"
#include "executor/runtime_runner.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "logging/logging.hpp"
#include "mcp2cli/call_args.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Stands for a stop noticed between attempts, when there is no failed exchange to report it.
errors::Error canceledError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

// Waits for `pause` unless the context is stopped first; false when stopped.
bool pauseWithContext(const ctx::Context& context, std::chrono::milliseconds pause) {
  // Nobody notifies this local condition variable, so the wait ends by time or by a stop request.
  // With a predicate that is always false, wait_for returns false in both cases, and the
  // stop_requested test decides the answer.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  return !cv.wait_for(lock, token, pause, [] { return false; }) && !token.stop_requested();
}

}  // namespace

RunnerOption WithBuildInfo(std::string version, std::string commit) {
  return [version = strutil::Trim(version), commit = strutil::Trim(commit)](Runner& runner) {
    runner.version_ = version;
    runner.commit_ = commit;
  };
}

RunnerOption WithInvocationScope(ActiveProfileContext active, ScopeSpec scope, std::shared_ptr<InvocationGuard> guard) {
  // The captures are copied into the runner, not moved, so one option can be applied to several
  // runners; they then share the same guard.
  return [active = std::move(active), scope = std::move(scope), guard = std::move(guard)](Runner& runner) {
    runner.activeProfile_ = active;
    runner.scope_ = scope;
    runner.guard_ = guard;
  };
}

RunnerOption WithHTTPClient(std::shared_ptr<transport::HTTPClient> client) {
  return [client = std::move(client)](Runner& runner) { runner.client_ = client; };
}

RunnerOption WithAttemptPause(std::chrono::milliseconds pause) {
  return [pause](Runner& runner) { runner.attemptPause_ = pause; };
}

std::shared_ptr<Runner> newRunnerWithURLs(std::vector<std::string> urls, std::shared_ptr<auth::AuthSource> auth,
                                          std::chrono::milliseconds timeout,
                                          const std::vector<RunnerOption>& options) {
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  std::shared_ptr<Runner> runner(new Runner());
  runner->gatewayURLs_ = urls.empty() ? transport::gateway::ResolveURLs() : std::move(urls);
  // The first address is the one shown in previews and in the start record; calls themselves walk
  // the whole list.
  if (!runner->gatewayURLs_.empty()) runner->gatewayURL_ = runner->gatewayURLs_.front();
  runner->auth_ = std::move(auth);
  runner->timeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(60000);
  // Options run last, so what they set replaces the defaults.
  for (const auto& option : options) option(*runner);
  return runner;
}

void Runner::setCatalogFallback(std::function<ir::Catalog()> lastGood, bool allowSeed) {
  // The other overload locks catalogMu_ itself, so the lock below may be taken only after it
  // returns; the mutex is not recursive.
  setCatalogFallback(ir::Catalog{}, allowSeed);
  std::unique_lock lock(catalogMu_);
  lastGoodLoad_ = std::move(lastGood);
}

// Several callers may run the loader at once. The first to finish stores its catalog and clears
// the loader, and the others drop theirs and return the stored one. The generation catches a reset
// during loading: if it was 3 at the start and is 4 now, the catalog just made belongs to an older
// discovery and is not stored.
ir::Catalog Runner::lastGood() const {
  std::function<ir::Catalog()> load;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(catalogMu_);
    if (!lastGoodLoad_) return lastGood_;
    load = lastGoodLoad_;
    generation = lastGoodGeneration_;
  }
  // Made outside the lock: it decodes a catalog.
  ir::Catalog made = load();
  std::unique_lock lock(catalogMu_);
  if (lastGoodLoad_ && lastGoodGeneration_ == generation) {
    lastGood_ = std::move(made);
    lastGoodLoad_ = nullptr;
  }
  return lastGood_;
}

// Resets the seed settings, the current source and the recorded sources as well, so
// setSeedFallback and setCurrentCatalogSource must come after it or their values are lost.
void Runner::setCatalogFallback(ir::Catalog lastGood, bool allowSeed) {
  std::unique_lock lock(catalogMu_);
  ++lastGoodGeneration_;
  lastGoodLoad_ = nullptr;
  lastGood_ = std::move(lastGood);
  allowSeed_ = allowSeed;
  allowGlobalSeed_ = allowSeed;
  scopedSeed_ = ir::Catalog{};
  currentSource_ = std::string(kSourceLive);
  catalogSources_.clear();
}

void Runner::setSeedFallback(ir::Catalog scopedSeed, bool allowSeed, bool allowGlobalSeed) {
  std::unique_lock lock(catalogMu_);
  scopedSeed_ = std::move(scopedSeed);
  allowSeed_ = allowSeed;
  allowGlobalSeed_ = allowGlobalSeed;
}

void Runner::setCurrentCatalogSource(std::string_view source) {
  std::unique_lock lock(catalogMu_);
  const bool known = source == kSourceLive || source == kSourceLastGood || source == kSourceSeedExact;
  currentSource_ = std::string(known ? source : kSourceLive);
}

std::string Runner::currentCatalogSource() const {
  std::shared_lock lock(catalogMu_);
  return currentSource_;
}

Runner::FallbackState Runner::fallbackState() const {
  // Read before the lock is taken: lastGood locks catalogMu_ itself, at times exclusively, and
  // would deadlock under a shared lock held here.
  ir::Catalog lastGoodCatalog = lastGood();
  std::shared_lock lock(catalogMu_);
  return FallbackState{std::move(lastGoodCatalog), allowSeed_, scopedSeed_, allowGlobalSeed_, currentSource_};
}

transport::HTTPClient& Runner::httpClient() {
  // Concurrent first calls wait for one another here and end up with the same client; one given
  // through WithHTTPClient is kept.
  std::call_once(clientOnce_, [this] {
    if (!client_) client_ = transport::NewCurlClient();
  });
  return *client_;
}

executor::RunResult Runner::Run(const ctx::Context& context, executor::Invocation invocation) {
  // Without a ticket, runCall refuses a remote write before anything is sent.
  return runCall(context, std::move(invocation), nullptr);
}

executor::RunResult Runner::RunWrite(const ctx::Context& context, executor::Invocation invocation,
                                     writeclaim::SentUnderClaim ticket) {
  // Takes the ticket over for this one call and keeps it alive until runCall, which holds just a
  // pointer to it, has returned.
  const writeclaim::SentUnderClaim spent = std::move(ticket);
  return runCall(context, std::move(invocation), &spent);
}

executor::RunResult Runner::runCall(const ctx::Context& context, executor::Invocation invocation,
                                    const writeclaim::SentUnderClaim* ticket) {
  // Captures the invocation by reference, so a failure reports it as it stands at that moment,
  // with the arguments the message window returned once that step is done.
  auto fail = [&](errors::Error err) -> executor::RunResult {
    executor::Result bare;
    bare.Invocation = invocation;
    return std::unexpected(executor::RunFailure{std::move(err), std::move(bare)});
  };
  if (guard_) {
    if (auto valid = guard_->Validate(context, invocation); !valid) return fail(valid.error());
  }
  if (const auto decision = mcp2cli::DeprecatedToolPolicy(invocation.Product, invocation.Tool); decision.Deprecated) {
    return executor::DeprecatedToolTerminalResult(decision, invocation);
  }
  auto window = mcp2cli::ApplyConversationMessageWindow(std::move(invocation.Params), mcp2cli::TimePoint{},
                                                        invocation.Tool);
  // The parameters were moved out for the window step and are put back here. The mutating test,
  // the preview and the write check below must therefore stay after this line.
  invocation.Params = std::move(window.Arguments);
  const bool mutating = isMutatingInvocation(invocation);

  // Placed before the ticket, probe and credential steps, so a write can be previewed without a
  // claim or a login.
  if (invocation.DryRun) {
    // Shown to the caller: never with credentials written into the address.
    const std::string endpoint = strutil::URLWithoutUserinfo(gatewayURL_ + "/mcp/proxy");
    executor::Result result;
    result.Preview = nlohmann::ordered_json{{"dry_run", true},
                                            {"transport", "kestrel-gateway"},
                                            {"endpoint", endpoint},
                                            {"tool", invocation.Tool.CLIName},
                                            {"rpc_name", invocation.Tool.RPCName},
                                            {"params", invocation.Params ? *invocation.Params : nlohmann::ordered_json()}};
    executor::Diagnostics& diag = result.Diagnostics;
    diag.Mode = "dry_run";
    diag.Endpoint = endpoint;
    diag.Tool = invocation.Tool.CLIName;
    diag.Path = executor::CommandPath(invocation.Product, invocation.Tool);
    diag.Command = ir::CommandString(invocation.Product, invocation.Tool);
    diag.SourceKind = "kestrel-gateway";
    diag.Mutating = mutating;
    // The invocation ends here: moved into the result, not copied.
    result.Invocation = std::move(invocation);
    executor::AttachConversationMessageWindowMeta(result, window);
    return result;
  }
  if (window.Terminal) return executor::ConversationMessageWindowTerminalResult(window, invocation);
  // Judged on the arguments as the window left them, and before the probe, so a refused write does
  // not hold up other calls.
  if (ticket == nullptr && executor::IsRemoteWrite(invocation.Tool, invocation.Params)) {
    return fail(unclaimedWriteError(invocation));
  }

  std::string routeSet;
  std::function<void()> completeProbe;
  if (isSeedExactInvocation(invocation)) {
    routeSet = seedRouteSetIdentity();
    auto probe = beginSeedProbe(context, routeSet, invocation);
    // The probe step can wait for another call's probe, and an error here means the context ended
    // during that wait.
    if (!probe) return fail(mapCallTransportError(probe.error(), invocation));
    if (probe->stale) return fail(seedCommandStaleError(""));
    completeProbe = std::move(probe->complete);
  }
  // The probe ends however this call ends, so that waiting calls go on.
  struct ProbeCompletion {
    std::function<void()>& step;
    ~ProbeCompletion() {
      if (step) step();
    }
  } probeCompletion{completeProbe};

  if (!auth_) return fail(missingAuthError());
  if (auto verified = auth_->Verify(); !verified) return fail(verified.error());

  // A write is open until its answer is in: a first interrupt lets it
  // arrive, and once an interrupt came no write is sent.
  const std::optional<ctx::OpenWrite> writeOpen = mutating ? ctx::BeginWrite() : std::nullopt;
  if (mutating && !writeOpen) return fail(transport::NewWriteNotSentError());
  // The log's records of this call carry one execution id: its start and
  // end here, each exchange with an address in runOnceWithSeedRoute.
  const std::string executionID = logging::GenerateExecutionID();
  const ctx::Context callContext = logging::WithExecutionID(context, executionID);
  const logging::Logger log = logging::LoggerFromContext(context);
  logging::LogCommandStart(log, executionID, invocation.Product.ID, invocation.Tool.CLIName,
                           strutil::URLWithoutUserinfo(gatewayURL_ + "/mcp/proxy"), version_,
                           logging::CommandStarting{
                               .authTokenPresent = true,
                               .timeoutSec = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()});
  const auto started = std::chrono::steady_clock::now();
  // Wrapped in a lambda so that each return inside it still reaches the end record below.
  executor::RunResult result = [&]() -> executor::RunResult {
    // With two unreachable addresses a read makes up to four exchanges, two per pass, while a
    // mutating call makes at most two, one per address.
    const int attempts = mutating ? 1 : 2;
    std::optional<executor::RunResult> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0 && !pauseWithContext(callContext, attemptPause_)) {
        return fail(mapCallTransportError(canceledError(), invocation));
      }
      for (std::size_t i = 0; i < gatewayURLs_.size(); ++i) {
        executor::RunResult outcome = runOnceWithSeedRoute(callContext, gatewayURLs_[i], routeSet, invocation, ticket);
        if (outcome) {
          executor::AttachConversationMessageWindowMeta(*outcome, window);
          return outcome;
        }
        // Copied before the outcome is moved into `last`, because the decisions below still need
        // it.
        const errors::Error err = outcome.error().Error;
        last = std::move(outcome);
        const bool lastAddress = i + 1 == gatewayURLs_.size();
        // The order of these tests matters. A read that times out at the first address goes
        // straight to the second. A retryable 503 does not change address: it leaves the inner
        // loop, and the next pass begins at the first address again after the pause. For a
        // mutating call that break ends the only pass, and the failure is returned.
        if (!lastAddress && shouldTryNextGatewayForRun(err, mutating)) continue;
        if (isTransientError(err)) break;
        return std::move(*last);
      }
    }
    // `last` is empty here just when the address list is, since each failed exchange fills it.
    if (!last) return fail(errors::New("kestrel runner: no gateway address configured"));
    return std::move(*last);
  }();
  // The duration covers every exchange and the pause between passes, and a success is logged with
  // an empty error.
  logging::LogCommandEnd(log, executionID, invocation.Product.ID, invocation.Tool.CLIName,
                         std::chrono::steady_clock::now() - started, result ? errors::Error() : result.error().Error);
  return result;
}

}  // namespace sellbox::backend::kestrel
