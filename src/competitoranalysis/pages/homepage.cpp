/*
 * Obtains a store's homepage profile, first from the decoration tool and, when that fails, from
 * the public page in a browser tab. The decoration session lets one caller at a time through,
 * spaces the tool calls and keeps each finished attempt under the store's label, so callers
 * sharing a session also share its results and errors. The collecting functions choose the source,
 * and a fallback profile records why the tool was not used.
 */
#include "competitoranalysis/pages/homepage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "competitoranalysis/pages/decoration.hpp"
#include "competitoranalysis/pages/extractors.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

}  // namespace

HomepageDecorationSession::HomepageDecorationSession(DecorationFetch fetch) : fetch_(std::move(fetch)) {}

std::shared_ptr<HomepageDecorationSession> newHomepageDecorationSession(DecorationFetch fetch) {
  return std::make_shared<HomepageDecorationSession>(std::move(fetch));
}

// Checks for a remembered attempt before the spacing wait, so a store already tried costs neither
// a delay nor a call.
std::expected<StoreProfile, errors::Error> HomepageDecorationSession::profile(const ctx::Context& context,
                                                                              const std::string& store_url) {
  auto store = normalizeVeltrixStore(store_url);
  if (!store) return std::unexpected(errors::Wrapf("decoration store identity", store.error()));
  std::unique_lock lock(mu_);
  std::stop_token stop = context.StopToken();
  if (!cv_.wait(lock, stop, [this] { return !busy_; })) return std::unexpected(ContextErr(context));
  busy_ = true;
  // Hands the turn on at whichever return is taken. It is declared after the lock and so destroyed
  // before it, and it locks again if the wait or the fetch left the mutex open.
  struct Release {
    HomepageDecorationSession* s;
    std::unique_lock<std::mutex>& l;
    ~Release() {
      if (!l.owns_lock()) l.lock();
      s->busy_ = false;
      s->cv_.notify_all();
    }
  } release{this, lock};
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  if (auto it = attempts_.find(store->label); it != attempts_.end()) {
    if (it->second.err) return std::unexpected(it->second.err);
    return it->second.profile;
  }
  auto next = lastStart_ + interval;
  // The mutex is open during the wait and the fetch, but busy_ still keeps other callers out, so
  // lastStart_ has one user at a time.
  lock.unlock();
  if (auto now = std::chrono::steady_clock::now(); next > now) {
    if (!SleepFor(context, next - now)) return std::unexpected(ContextErr(context));
  }
  // Spacing runs from start to start: with a 1000 ms interval, a call that took 300 ms leaves 700
  // ms to wait.
  lastStart_ = std::chrono::steady_clock::now();
  Attempt attempt;
  {
    Timeout bound(context, callTimeout);
    auto raw = fetch_(bound.context(), store->label);
    if (!raw) {
      attempt.err = raw.error();
    } else if (auto parsed = ParseHomepageDecoration(*raw, store_url)) {
      attempt.profile = std::move(*parsed);
    } else {
      attempt.err = parsed.error();
    }
  }
  lock.lock();
  // Failures are stored too, so asking again for this store returns the same error without another
  // fetch.
  attempts_[store->label] = attempt;
  if (attempt.err) return std::unexpected(attempt.err);
  return attempt.profile;
}

HomepageProfileResult collectHomepageProfileWithFacts(const ctx::Context& context, BrowserSession& session,
                                                      const std::string& store_url, const Config& config) {
  if (!config.homepageDecoration) {
    auto p = extractStoreProfile(context, session, store_url, config.ScrollPasses);
    if (!p) return {{}, p.error()};
    return {std::move(*p), {}};
  }
  auto decorated = config.homepageDecoration->profile(context, store_url);
  if (decorated) return {std::move(*decorated), {}};
  // A cancelled run stops here, since the browser fallback would work under the same ended
  // context.
  if (errors::Error e = ContextErr(context)) return {{}, e};
  std::string reason = concise(decorated.error().Text(), 300);
  auto browser = extractStoreProfile(context, session, store_url, config.ScrollPasses);
  StoreProfile profile = browser ? std::move(*browser) : StoreProfile{};
  profile.HomepageDeepDive.DesignStyleTags.clear();
  auto facts = std::make_shared<HomepageDecorationFacts>();
  facts->Source = "browser";
  facts->Status = browser ? "fallback_success" : "unavailable";
  facts->FallbackReason = reason;
  // At most three images become facts; a profile with fewer, or the empty one of a failed browser,
  // simply adds fewer.
  for (std::size_t i = 0; i < profile.Images.size() && i < 3; ++i) {
    facts->VisualAssets.push_back({fmt::format("页面图片 {}", i + 1), profile.Images[i], "公开页面素材，位置与用途未核验"});
  }
  profile.HomepageDeepDive.Decoration = facts;
  // The profile travels with the error because it already carries the "unavailable" facts, and the
  // message names both causes.
  if (!browser) {
    return {std::move(profile), errors::New("homepage unavailable (decoration: " + reason +
                                            "; browser: " + concise(browser.error().Text(), 300) + ")")};
  }
  return {std::move(profile), {}};
}

// Drops the profile that accompanies an error; callers that need the failure facts use
// collectHomepageProfileWithFacts.
std::expected<StoreProfile, errors::Error> collectHomepageProfile(const ctx::Context& context, BrowserSession& session,
                                                                  const std::string& store_url, const Config& config) {
  auto r = collectHomepageProfileWithFacts(context, session, store_url, config);
  if (r.err) return std::unexpected(r.err);
  return std::move(r.profile);
}

}  // namespace sellbox::competitoranalysis
