// Which source describes a store's homepage (the storefront decoration tool,
// or the public store page when that fails); report/report_homepage.hpp shows
// it in the report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "competitoranalysis/pages/session.hpp"
#include "competitoranalysis/shared/config.hpp"
#include "competitoranalysis/shared/records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

using DecorationFetch =
    std::function<std::expected<std::string, errors::Error>(const ctx::Context&, const std::string& store_label)>;

// One per run: admits one tool call at a time, at least `interval` apart,
// and remembers each store's outcome for the rest of the run.
class HomepageDecorationSession {
 public:
  explicit HomepageDecorationSession(DecorationFetch fetch);
  [[nodiscard]] std::expected<StoreProfile, errors::Error> profile(const ctx::Context& context,
                                                                   const std::string& store_url);
  // Test seams.
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds callTimeout{20000};

 private:
  struct Attempt {
    StoreProfile profile;
    errors::Error err;
  };
  DecorationFetch fetch_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::map<std::string, Attempt> attempts_;
  std::chrono::steady_clock::time_point lastStart_{};
};

[[nodiscard]] std::shared_ptr<HomepageDecorationSession> newHomepageDecorationSession(DecorationFetch fetch);

[[nodiscard]] std::expected<StoreProfile, errors::Error> collectHomepageProfile(const ctx::Context& context,
                                                                                BrowserSession& session,
                                                                                const std::string& store_url,
                                                                                const Config& config);
// The failure form: the profile that goes with the error (it carries the
// "unavailable" decoration facts), when the caller keeps them.
struct HomepageProfileResult {
  StoreProfile profile;
  errors::Error err;
};
[[nodiscard]] HomepageProfileResult collectHomepageProfileWithFacts(const ctx::Context& context,
                                                                    BrowserSession& session,
                                                                    const std::string& store_url,
                                                                    const Config& config);

}  // namespace sellbox::competitoranalysis
