// The `health` command: seven passive checks of the local environment, and
// the check and recommendation records that the `doctor` commands share with
// it (their JSON form and their text layout).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "keychain/fwd.hpp"
#include "transport/fwd.hpp"

namespace sellbox::app {

struct CheckResult {
  std::string Name;
  std::string Status;  // "pass", "warn", "fail" or "skip"
  std::string Message;
  std::string Hint;
  std::vector<std::string> AppliesToBackends;
};

struct Recommendation {
  std::string Source;
  std::string Severity;
  std::string Message;
  std::string Action;
  std::string Backend;
};

struct CheckSummary {
  int pass = 0, warn = 0, fail = 0, skip = 0;
};

[[nodiscard]] CheckSummary summarizeChecks(const std::vector<CheckResult>& checks);
// {"pass", "warn", "fail"} and "skip" unless left out.
[[nodiscard]] nlohmann::ordered_json checkSummaryJSON(const CheckSummary& summary, bool withSkip = true);
// Empty texts and lists are left out of the objects.
[[nodiscard]] nlohmann::ordered_json checkResultsJSON(const std::vector<CheckResult>& checks);
// An empty list is null, or [] when emptyAsArray.
[[nodiscard]] nlohmann::ordered_json recommendationsJSON(const std::vector<Recommendation>& recs,
                                                         bool emptyAsArray);

// "OK", "WARN", "FAIL", "SKIP", else "??".
[[nodiscard]] std::string_view checkStatusLabel(std::string_view status);
// "Tarvo Desktop" for the kestrel gateway, any other kind unchanged.
[[nodiscard]] std::string backendDisplayName(std::string_view kind);

// "%s %s: %s" per check with its "  -> hint" line.
void printCheckLines(std::ostream& os, const std::vector<CheckResult>& checks);
// The "Recommendations:" block; nothing when there are none.
void printRecommendations(std::ostream& os, const std::vector<Recommendation>& recs);

// Prints a finished check run (the JSON envelope, or the check lines, summary
// and recommendations) and, in text mode, fails with "<failed count>
// <failureNoun>" when any check failed: an internal error with
// `failureReason` and a hint pointing at the printed FAIL lines, or a plain
// error when no reason is given. The recommendations are [] rather than null
// when `emptyRecommendationsAsArray`.
[[nodiscard]] std::expected<void, errors::Error> reportCheckRun(cobracmd::Command& cmd,
                                                                const std::vector<CheckResult>& checks,
                                                                const std::vector<Recommendation>& recs,
                                                                bool emptyRecommendationsAsArray,
                                                                std::string_view failureNoun,
                                                                std::string_view failureReason = {});

// The environment variable's value, empty when unset.
[[nodiscard]] std::string envValue(const char* name);
// Whether the desktop app handed this process a gateway token (its value is
// never looked at beyond that).
[[nodiscard]] bool gatewayTokenPresent();

// A duration as "1m0s", "1.234s", "250ms" or "0s" (millisecond precision).
[[nodiscard]] std::string formatCheckDuration(std::chrono::milliseconds d);
// The --timeout value in force: whole seconds, 60 when 0 or less.
[[nodiscard]] std::chrono::seconds checkTimeout(const GlobalFlags& flags);
// The path of the running executable; an error when it cannot be told.
[[nodiscard]] std::expected<std::string, errors::Error> runningExecutablePath();

// What the checks talk to; empty members use the real services.
struct HealthDeps {
  std::shared_ptr<transport::HTTPClient> http;
  std::shared_ptr<keychain::Keychain> keychain;
  // The cache partition of the current login; empty: the dynamic catalog's.
  std::function<std::expected<std::string, errors::Error>(const GlobalFlags&)> cachePartition;
  std::string configDir;  // the configuration folder the command's start resolved
};

// Masked for display: longer than 6 bytes keeps 3 bytes at each end around
// "***"; shorter ids become one "*" per byte.
[[nodiscard]] std::string maskTarvoID(std::string_view id);

[[nodiscard]] std::vector<Recommendation> buildRecommendations(const std::vector<CheckResult>& checks,
                                                               std::string_view backendKind);
// One recommendation for each failed or warned check, in their order, its
// action as `actionFor` gives it (no backend).
[[nodiscard]] std::vector<Recommendation> recommendationsFor(
    const std::vector<CheckResult>& checks, const std::function<std::string(const CheckResult&)>& actionFor);
[[nodiscard]] std::string recommendationActionForCheck(const CheckResult& check);

// The HTTP client in force for diagnostics: `preferred`, else the shared one.
[[nodiscard]] std::shared_ptr<transport::HTTPClient> diagnosticsHTTPClient(
    const std::shared_ptr<transport::HTTPClient>& preferred);

// `health`, reading `flags` (which must outlive it) and the cache root.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newHealthCommand(std::shared_ptr<cache::Store> store,
                                                                  const GlobalFlags& flags, HealthDeps deps = {});

}  // namespace sellbox::app
