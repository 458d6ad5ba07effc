// The store and benchmark collection runs: find supplier candidates other than the own store, analyse each
// candidate store's pages (one by one on the coordinator tab in store mode, on worker tabs in benchmark mode),
// recover weak attempts, add representative products. A deadline returns the partial result with a time-out error.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/shared/inference.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using namespace std::chrono_literals;

// Any status other than "ok" or "partial" gets the lowest rank, an empty one included.
int statusRank(const std::string& s) { return s == "ok" ? 3 : s == "partial" ? 2 : 1; }

// A store without decoration data yields false; only an explicit "unavailable" counts. The retry
// loop and the source notes both depend on this difference.
bool decorationUnavailable(const StoreBenchmark& s) {
  const auto& d = s.Profile.HomepageDeepDive.Decoration;
  return d && d->Status == "unavailable";
}

AnalysisResult assemble(const std::string& mode, bool confident, const std::string& fingerprint,
                        std::shared_ptr<StoreBenchmark> own, std::vector<StoreBenchmark> stores,
                        std::vector<Product> products, std::vector<SourceRecord> sources, const Config& config) {
  AnalysisResult r;
  r.Metadata = buildMetadata(mode, confident, fingerprint, config);
  r.OwnStore = own;
  r.BoundOwnStoreMetrics = config.boundOwnStoreMetrics;
  // Has to come before the moves below, which would leave it with emptied lists. The own store may
  // be null here.
  r.Recommendations = buildCombinedStoreRecommendations(stores, own.get(), products, config.AnalysisFocus);
  r.Products = std::move(products);
  r.Stores = std::move(stores);
  r.Sources = std::move(sources);
  return r;
}

AnalysisResult storeResult(const std::string& fingerprint, std::shared_ptr<StoreBenchmark> own,
                           std::vector<StoreBenchmark> stores, std::vector<Product> products,
                           std::vector<SourceRecord> sources, const Config& config) {
  return assemble("store", true, fingerprint, std::move(own), std::move(stores), std::move(products),
                  std::move(sources), config);
}

AnalysisResult benchmarkResult(const std::string& fingerprint, std::shared_ptr<StoreBenchmark> own,
                               std::vector<StoreBenchmark> stores, std::vector<Product> products,
                               std::vector<SourceRecord> sources, const Config& config) {
  // Read before the list is moved away. Placeholder stores count too, so a run that timed out
  // before any analysis is still marked confident when it had candidates.
  bool confident = !stores.empty();
  return assemble("benchmark", confident, fingerprint, std::move(own), std::move(stores), std::move(products),
                  std::move(sources), config);
}

bool deadlineHit(const ctx::Context& context, const errors::Error& err) {
  // Either sign is enough: a call cut short by the deadline may report some other error, and the
  // state of the context then decides.
  return IsDeadline(err) || EndedByDeadline(context);
}

// The source record of a representative-product collection that failed
// short of the deadline.
SourceRecord representativeFailure(const errors::Error& err) {
  return {"representative_product_collection", "browser", "failed", concise(err.Text(), 500)};
}

// The own store, analysed from the browser alone once the competitors are
// secured.
std::shared_ptr<StoreBenchmark> collectOwnStore(const ctx::Context& context, BrowserPool& pool,
                                                const CollectionPlan& plan, std::vector<SourceRecord>& sources,
                                                const Config& in) {
  // Without an own-store URL there is nothing to report, so no source record is added either.
  if (strutil::Blank(in.OwnStoreURL)) return nullptr;
  Config config = in;
  // Cleared on a local copy, so the caller's config keeps its value.
  config.homepageDecoration = nullptr;
  SupplierCandidate own;
  own.SupplierName = "Own store";
  own.StoreURL = storeHomeURL(config.OwnStoreURL);
  own.Source = "own_store";
  auto session = pool.Coordinator(context);
  if (!session) {
    // A missing session does not end the run. The store is returned as a failed one, so the result
    // still names it and the source record tells why it has no data.
    auto store = std::make_shared<StoreBenchmark>(failedStore(session.error(), "deferred-own-store", own));
    sources.push_back({"own_store_analysis", own.StoreURL, store->Status.Status,
                       "Own-store browser session was unavailable after competitor identities and representative "
                       "products were secured."});
    return store;
  }
  std::vector<StoreBenchmark> stores = {analyzeSupplier(context, **session, "deferred-own-store", plan, config, own)};
  (*session)->Close();
  // The candidate and store lists have one element each, which satisfies the pairing by index that
  // recovery expects. Recovery writes a better attempt straight into the list, so the store is
  // taken out only afterwards.
  auto outcome = recoverBenchmarkStores(context, pool, {own}, stores, plan, config);
  auto store = std::make_shared<StoreBenchmark>(std::move(stores.front()));
  std::string note = store->Status.Status == "ok"
                         ? "Own store analyzed after competitor identities and representative products were secured."
                         : "Own-store browser evidence remained unavailable after deferred fresh-session retries; "
                           "retain the requested identity and disclose the gap.";
  // Recovery files its outcomes under the home URL, so the same form is used as the key. A store
  // that needed no retry has no entry, and the lookup then creates a default one.
  if (outcome[storeHomeURL(own.StoreURL)].Recovered) note += " Recovered with a fresh browser session.";
  sources.push_back({"own_store_analysis", own.StoreURL, store->Status.Status, note});
  return store;
}

// Representative products on a fresh coordinator tab; the error is either
// empty or the deadline error.
std::vector<Product> collectBenchmarkRepresentativeProducts(const ctx::Context& context, BrowserPool& pool,
                                                            const std::vector<StoreBenchmark>& stores,
                                                            std::vector<SourceRecord>& sources, const Config& config,
                                                            errors::Error& deadline) {
  // A failure past the deadline goes back to the caller; any other is noted.
  auto failed = [&](const errors::Error& err) {
    // An empty list is returned in both cases, so the caller must look at the deadline argument to
    // tell a time-out from a failure that was merely noted.
    if (deadlineHit(context, err)) {
      deadline = err;
    } else {
      sources.push_back(representativeFailure(err));
    }
    return std::vector<Product>{};
  };
  auto session = pool.Coordinator(context);
  if (!session) return failed(session.error());
  // The products are held until the tab is closed and only then checked, so success and failure
  // both release it.
  auto products = collectRepresentativeProducts(context, **session, stores, sources, 1, config);
  (*session)->Close();
  if (!products) return failed(products.error());
  return std::move(*products);
}

// Finds outcomes by home URL instead of position, so it works after the stores have been sorted. A
// store without an entry is reported with a default outcome.
void appendDeepDiveSources(const std::vector<StoreBenchmark>& stores,
                           const std::map<std::string, StoreRecoveryOutcome>& outcomes,
                           std::vector<SourceRecord>& sources) {
  for (const StoreBenchmark& s : stores) {
    auto it = outcomes.find(storeHomeURL(s.Candidate.StoreURL));
    StoreRecoveryOutcome o = it == outcomes.end() ? StoreRecoveryOutcome{} : it->second;
    sources.push_back(storeDeepDiveSource(o.Attempts, o.Recovered, s));
  }
}

}  // namespace

// Stands in for analysed stores when only the candidates are known, as when representative
// products are collected first or a run times out before analysis. Only the identity fields are
// filled.
std::vector<StoreBenchmark> placeholderStores(const std::vector<SupplierCandidate>& candidates) {
  std::vector<StoreBenchmark> out;
  for (const SupplierCandidate& c : candidates) {
    StoreBenchmark s;
    s.Candidate = c;
    s.Profile.StoreURL = storeHomeURL(c.StoreURL);
    s.Profile.SupplierName = c.SupplierName;
    out.push_back(std::move(s));
  }
  return out;
}

// Compares status first, then the number of products, then the number of homepage floors. Two
// partial attempts with 4 and 2 products are decided by the products, whatever their floors. A
// full tie returns false, so the current result stays.
bool betterStoreAttempt(const StoreBenchmark& attempt, const StoreBenchmark& current) {
  int a = statusRank(attempt.Status.Status), c = statusRank(current.Status.Status);
  if (a != c) return a > c;
  if (attempt.Products.size() != current.Products.size()) return attempt.Products.size() > current.Products.size();
  return attempt.Profile.HomepageDeepDive.FloorCount > current.Profile.HomepageDeepDive.FloorCount;
}

void sortStores(std::vector<StoreBenchmark>& stores) {
  // Highest score first; equal scores keep their earlier order. Sorting breaks the pairing by
  // index with the candidate list, so recovery has to run before it.
  std::stable_sort(stores.begin(), stores.end(), [](const StoreBenchmark& a, const StoreBenchmark& b) {
    return a.BenchmarkScore.Score > b.BenchmarkScore.Score;
  });
}

SourceRecord storeDeepDiveSource(int attempts, bool recovered, const StoreBenchmark& s) {
  std::string base = "Extracted profile and " + std::to_string(s.Products.size()) + " product samples.";
  // When samples were kept only as a fallback, the plain count would suggest that they match the
  // keyword, so the text is replaced by one that says they do not.
  if (s.Status.DataQuality.KeywordFallbackSamples >= 1) {
    base = "Extracted profile and " + std::to_string(s.Status.DataQuality.KeywordFallbackSamples) +
           " top-store product samples; none matched the requested keyword, so they are retained only as store-level "
           "fallback evidence.";
  }
  std::string joined = strutil::Join(s.Status.Errors, "; ");
  std::string note;
  // Tested first, so a recovered store is described by its retry even though its status is now
  // "ok".
  if (recovered) {
    note = base + " Recovered by fresh-session serial retry attempt " + std::to_string(attempts) + ".";
  } else if (s.Status.Status == "partial") {
    // A partial store lacks either homepage evidence or product samples, and the note names the
    // one that is missing. The attempt count and the collected errors follow only if there are
    // any.
    note = decorationUnavailable(s) ? "Homepage evidence remained unavailable; retained " +
                                          std::to_string(s.Products.size()) + " product samples."
                                    : "Homepage data was retained, but product samples remained unavailable";
    if (attempts >= 1) note += " after " + std::to_string(attempts) + " fresh-session serial retries";
    if (!s.Status.Errors.empty()) note += ": " + joined;
  } else if (s.Status.Status != "ok") {
    // With errors "a" and "b" and two attempts the note reads "a; b; 2 fresh-session serial
    // retries exhausted"; without attempts it is just "a; b".
    note = attempts >= 1 ? joined + "; " + std::to_string(attempts) + " fresh-session serial retries exhausted" : joined;
  } else {
    note = base;
  }
  return {"store_deep_dive", s.Profile.StoreURL, s.Status.Status, note};
}

// Retries weak stores one at a time and replaces them in place. Entry i of stores must belong to
// entry i of candidates. The returned map is keyed by home URL and has entries only for stores
// that were retried, so it may be incomplete when time runs out.
std::map<std::string, StoreRecoveryOutcome> recoverBenchmarkStores(const ctx::Context& context, BrowserPool& pool,
                                                                   const std::vector<SupplierCandidate>& candidates,
                                                                   std::vector<StoreBenchmark>& stores,
                                                                   const CollectionPlan& plan, const Config& config) {
  std::map<std::string, StoreRecoveryOutcome> outcomes;
  // A round passes over all the stores before the next begins, so a store gets its second retry
  // only after the other weak ones had their first.
  for (int round = 1; round <= 2; ++round) {
    bool retried = false;
    for (std::size_t i = 0; i < stores.size() && i < candidates.size(); ++i) {
      StoreBenchmark& s = stores[i];
      if (s.Status.Status == "ok") continue;
      // Unavailable decoration alone is not worth a retry. Such a store is tried again only if the
      // plan wants products and it has none.
      if (decorationUnavailable(s) && !(plan.StoreProducts && s.Products.empty())) continue;
      if (context.StopToken().stop_requested()) return outcomes;
      auto deadline = DeadlineOf(context);
      if (deadline) {
        // Keeps a tenth of the configured time, within 1 to 45 seconds, for the steps after
        // recovery. A timeout of 300 s reserves 30 s, one of 600 s is held to 45 s, and one of 5 s
        // is raised to 1 s. Once less than that is left, no further retry starts.
        auto reserve = std::clamp<std::chrono::nanoseconds>(config.Timeout / 10, 1s, 45s);
        if (*deadline - Clock::now() < reserve) return outcomes;
      }
      const SupplierCandidate& c = candidates[i];
      std::string home = storeHomeURL(c.StoreURL);
      retried = true;
      if (auto session = pool.Coordinator(context)) {
        std::chrono::nanoseconds limit = 90s;
        // Leaves 30 seconds beyond the attempt where possible: with 200 s left the limit is 90 s,
        // with 60 s it is 30 s, and with 20 s it is the minimum of 5 s. The clock is read again
        // because opening the tab took time too.
        if (deadline) limit = std::clamp<std::chrono::nanoseconds>(*deadline - Clock::now() - 30s, 5s, 90s);
        StoreBenchmark attempt;
        {
          // Bounds this attempt only; the scope ends before the tab is closed, and later attempts
          // get their own limit.
          Timeout bound(context, limit);
          attempt = analyzeSupplier(bound.context(), **session, "serial-retry-" + std::to_string(round), plan, config, c);
        }
        (*session)->Close();
        // Remembered first, since the next line may move the attempt away. An "ok" attempt does
        // replace the store, because stores that are already "ok" were skipped above.
        bool ok = attempt.Status.Status == "ok";
        if (betterStoreAttempt(attempt, s)) s = std::move(attempt);
        if (ok) outcomes[home].Recovered = true;
      }
      // Counted even when no session could be opened, so the source note gives the number of tries
      // made.
      ++outcomes[home].Attempts;
    }
    // A round without a retry means that nothing eligible is left, so another would change
    // nothing.
    if (!retried) break;
  }
  return outcomes;
}

// Uses a single coordinator tab for discovery, analysis and representative products; recovery and
// the own store ask the pool for sessions of their own. Errors travel as a pair of the result so
// far and the reason, and that result is empty when discovery or its session fails.
RunResult runStore(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                   const Config& config) {
  Clock::time_point start = Clock::now();
  auto session = pool.Coordinator(context);
  if (!session) return std::unexpected(std::make_pair(AnalysisResult{}, session.error()));
  // Closes the tab on each of the returns below. It refers to the session and is declared after
  // it, so it is destroyed while the session still exists.
  struct Closer {
    std::unique_ptr<BrowserSession>& s;
    ~Closer() { s->Close(); }
  } closer{*session};
  std::vector<SourceRecord> sources;
  CollectionPlan plan = planFor("store", config.AnalysisFocus);
  auto found = discoverSuppliers(context, **session, sources, config);
  if (!found) return std::unexpected(std::make_pair(AnalysisResult{}, found.error()));
  std::string own = storeHomeURL(config.OwnStoreURL);
  std::vector<SupplierCandidate> candidates;
  for (const SupplierCandidate& c : *found) {
    // Both sides go through storeHomeURL, so the comparison is between addresses of the same form.
    if (storeHomeURL(c.StoreURL) != own) candidates.push_back(c);
  }
  std::vector<Product> products;
  // Products named in the config do not depend on the analysis, so they are collected first, with
  // placeholders for the stores. Otherwise the second block further down does it from the analysed
  // stores; just one of the two runs.
  if (!strutil::Blank(config.RepresentativeProductsJSON)) {
    auto got = collectRepresentativeProducts(context, **session, placeholderStores(candidates), sources, 2, config);
    if (!got && deadlineHit(context, got.error())) {
      return std::unexpected(std::make_pair(
          storeResult(fingerprint, nullptr, {}, {}, sources, config),
          timeoutError("representative_product_collection", start, got.error(), config, AnalysisResult{})));
    }
    // Short of the deadline, a failure costs only the products: it is noted as a source and the
    // run goes on.
    if (!got) {
      sources.push_back(representativeFailure(got.error()));
    } else {
      products = std::move(*got);
    }
  }
  std::set<std::string> seen;
  if (!own.empty()) seen.insert(own);
  std::vector<SupplierCandidate> analysed;
  std::vector<StoreBenchmark> stores;
  for (SupplierCandidate c : candidates) {
    // Counts analysed stores rather than candidates looked at, so skipped duplicates do not use up
    // the limit.
    if (static_cast<int>(stores.size()) >= config.BenchmarkCount) break;
    std::string home = storeHomeURL(c.StoreURL);
    // Two candidates with the same home URL are one store, and the first one wins. A candidate
    // without a usable home URL is dropped.
    if (home.empty() || seen.contains(home)) continue;
    seen.insert(home);
    c.StoreURL = home;
    // Grows together with stores, one entry each, which gives recovery the matching index it
    // relies on.
    analysed.push_back(c);
    stores.push_back(analyzeSupplier(context, **session, "sequential", plan, config, c));
  }
  auto outcomes = recoverBenchmarkStores(context, pool, analysed, stores, plan, config);
  sortStores(stores);
  appendDeepDiveSources(stores, outcomes, sources);
  if (strutil::Blank(config.RepresentativeProductsJSON)) {
    auto got = collectRepresentativeProducts(context, **session, stores, sources, 2, config);
    if (!got && deadlineHit(context, got.error())) {
      // Built before the error, which is given the same partial result, and only then moved into
      // the return value. The stores analysed so far are kept.
      AnalysisResult partial = storeResult(fingerprint, nullptr, stores, {}, sources, config);
      errors::Error t = timeoutError("representative_product_collection", start, got.error(), config, partial);
      return std::unexpected(std::make_pair(std::move(partial), t));
    }
    if (!got) {
      sources.push_back(representativeFailure(got.error()));
    } else {
      products = std::move(*got);
    }
  }
  // Comes last, so the own store takes time only after the competitors have been collected. Its
  // failure shows up in its status and source record, not as an error of the run.
  auto ownStore = collectOwnStore(context, pool, plan, sources, config);
  return storeResult(fingerprint, ownStore, std::move(stores), std::move(products), std::move(sources), config);
}

// Discovers on a coordinator tab, hands the candidates to worker threads, and does recovery and
// the later steps on this thread again once the workers have been joined. Unlike store mode it
// treats an empty candidate list as an error and analyses all candidates, without a cap on their
// number.
RunResult runBenchmark(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                       const Config& in) {
  const Config config = in;
  Clock::time_point start = Clock::now();
  auto session = pool.Coordinator(context);
  if (!session) return std::unexpected(std::make_pair(AnalysisResult{}, session.error()));
  std::vector<SourceRecord> sources;
  CollectionPlan plan = planFor("benchmark", config.AnalysisFocus);
  auto found = discoverSuppliers(context, **session, sources, config);
  (*session)->Close();
  if (!found) return std::unexpected(std::make_pair(AnalysisResult{}, found.error()));
  std::vector<SupplierCandidate> candidates = *found;
  if (!config.OwnStoreURL.empty()) {
    std::string own = storeHomeURL(config.OwnStoreURL);
    std::erase_if(candidates, [&](const SupplierCandidate& c) { return storeHomeURL(c.StoreURL) == own; });
  }
  if (candidates.empty()) {
    return std::unexpected(std::make_pair(AnalysisResult{}, errors::New("no competitor supplier candidate was found")));
  }
  std::vector<Product> products;
  if (!strutil::Blank(config.RepresentativeProductsJSON)) {
    errors::Error deadline;
    // The placeholder list follows the full candidate list, since no store has been analysed at
    // this point.
    products = collectBenchmarkRepresentativeProducts(context, pool, placeholderStores(candidates), sources, config, deadline);
    if (deadline) {
      AnalysisResult partial = benchmarkResult(fingerprint, nullptr, placeholderStores(candidates), products, sources, config);
      errors::Error t = timeoutError("representative_product_collection", start, deadline, config, partial);
      return std::unexpected(std::make_pair(std::move(partial), t));
    }
  }
  // One slot per candidate, handed out in order to whichever worker is free.
  std::vector<StoreBenchmark> slots(candidates.size());
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::size_t> queue;
  bool closed = false;
  // No more threads than candidates: 3 candidates with a concurrency of 8 start 3 workers. At
  // least one is needed, because the hand-over below waits for a worker to empty the queue.
  std::size_t workers = std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(config.Concurrency));
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    // The worker number is captured by value because the loop variable changes while the thread
    // runs. The rest is captured by reference and stays alive until the joins.
    threads.emplace_back([&, w] {
      std::string id = "worker-" + std::to_string(w + 1);
      auto tab = pool.Worker(context, static_cast<int>(w));
      // A worker without a tab keeps taking indexes and files a failed store for each, so the
      // hand-over does not stall and recovery can try those stores later.
      errors::Error tabErr = tab ? errors::Error() : errors::Wrapf("create worker browser tab", tab.error());
      for (;;) {
        std::size_t index = 0;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !queue.empty() || closed; });
          // Checks the queue and not the closed flag: an index may still be waiting when the flag
          // is set, and it must be worked on before the thread ends.
          if (queue.empty()) break;
          index = queue.front();
          queue.pop_front();
        }
        // Workers and the producer wait on the same condition variable, so all are woken; waking
        // just one could pick another worker and leave the producer asleep.
        cv.notify_all();
        // Written without the lock. Each index is handed out once and the vector is never resized,
        // so no two threads touch the same slot.
        slots[index] = tabErr ? failedStore(tabErr, id, candidates[index])
                              : analyzeSupplier(context, **tab, id, plan, config, candidates[index]);
      }
      if (tab) (*tab)->Close();
    });
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::unique_lock lock(mu);
    // Unbuffered hand-over: the next index waits until a worker took the last.
    cv.wait(lock, [&] { return queue.empty(); });
    queue.push_back(i);
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    // Set under the lock, so a worker cannot miss the change between testing its condition and
    // going to sleep.
    closed = true;
  }
  cv.notify_all();
  // After the joins no worker can write to the slots, so they may be moved and read without the
  // lock.
  for (auto& t : threads) t.join();
  std::vector<StoreBenchmark> stores = std::move(slots);
  // Workers report trouble only through their slots, so the context is asked here whether time ran
  // out. The partial result keeps the slots as the workers left them.
  if (context.StopToken().stop_requested()) {
    AnalysisResult partial = benchmarkResult(fingerprint, nullptr, stores, products, sources, config);
    errors::Error t = timeoutError("store_collection", start, ContextErr(context), config, partial);
    return std::unexpected(std::make_pair(std::move(partial), t));
  }
  // Runs while stores and candidates still share their indexes; the sort on the next line ends
  // that.
  auto outcomes = recoverBenchmarkStores(context, pool, candidates, stores, plan, config);
  sortStores(stores);
  appendDeepDiveSources(stores, outcomes, sources);
  // Recovery simply returns early when the context has stopped, so this check turns it into a
  // time-out error. The deep-dive records were added before, so the partial result includes them.
  if (context.StopToken().stop_requested()) {
    AnalysisResult partial = benchmarkResult(fingerprint, nullptr, stores, products, sources, config);
    errors::Error t = timeoutError("store_recovery", start, ContextErr(context), config, partial);
    return std::unexpected(std::make_pair(std::move(partial), t));
  }
  if (strutil::Blank(config.RepresentativeProductsJSON)) {
    errors::Error deadline;
    products = collectBenchmarkRepresentativeProducts(context, pool, stores, sources, config, deadline);
    // Set only for a deadline; after any other failure the product list is empty and the run
    // continues.
    if (deadline) {
      AnalysisResult partial = benchmarkResult(fingerprint, nullptr, stores, products, sources, config);
      errors::Error t = timeoutError("representative_product_collection", start, deadline, config, partial);
      return std::unexpected(std::make_pair(std::move(partial), t));
    }
  }
  auto ownStore = collectOwnStore(context, pool, plan, sources, config);
  return benchmarkResult(fingerprint, ownStore, std::move(stores), std::move(products), std::move(sources), config);
}

}  // namespace sellbox::competitoranalysis
