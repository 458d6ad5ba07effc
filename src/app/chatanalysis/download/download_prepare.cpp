// Preparation of a download run: the storage-flag checks, the request, the
// store root and (for the Tarvo session store) the account binding; the
// run's time limit; the public JSON form of a request.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The one non-blank value --storage-scope accepts; it is compared after trimming, and the match is
// exact.
constexpr std::string_view kDlprSessionScope = "tarvo-session";
// The largest number of seconds whose nanosecond count fits int64.
constexpr double kDlprMaxRunSeconds = 9223372036.854776;

// For flags that are each acceptable alone but conflict; a single bad value goes through
// dlprInvalid, which sets no subreason.
errors::Error dlprCombination(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidFlagCombination),
                                                    errors::WithSubreason("invalid_parameter_combination")});
}

errors::Error dlprInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// Works on the text of the path alone and does not touch the disk: "/a/b" gives "/a", while
// "/a/b/" gives "/a/b".
std::string dlprParent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

// Converts seconds to whole nanoseconds, dropping any fraction: 1.5 gives 1500000000. Zero is a
// valid input and comes back as a zero duration, but a positive value too small to reach one
// nanosecond is refused rather than turned into zero.
std::expected<std::chrono::nanoseconds, errors::Error> downloadRunTimeout(double seconds) {
  // NaN is false in both range comparisons, so only the isfinite test stops it.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kDlprMaxRunSeconds) {
    return std::unexpected(dlprInvalid("--max-run-seconds must be finite, non-negative, and fit a runtime duration"));
  }
  // Must come before the count check below, which would refuse an explicit zero.
  if (seconds == 0) return std::chrono::nanoseconds{0};
  const double ns = std::trunc(seconds * 1e9);
  // The upper bound rounds to 2^63 nanoseconds in double arithmetic; it is
  // accepted and held as the largest duration rather than overflowing.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Casting a double of 2^63 to int64 is undefined behaviour, so the comparison has to decide
  // before the cast is made.
  const std::int64_t count = ns >= static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(ns);
  // Reached by tiny positive input: 4e-10 seconds is 0.4 ns, which truncates to 0.
  if (count <= 0) return std::unexpected(dlprInvalid("--max-run-seconds must resolve to a positive runtime duration"));
  return std::chrono::nanoseconds{count};
}

// Checks the flags first, then resolves the request, then takes one of two routes to the store
// root. The session route asks the resolver for the account and fills Binding; the other route
// works from the path flags alone and leaves Binding as constructed.
std::expected<PreparedRun, errors::Error> prepareChatAnalysisRun(
    const ctx::Context& context, DownloadInstant now, const DownloadRunOptions& options) {
  std::string scope = strutil::Trim(options.StorageScope);
  const bool storeGiven = !strutil::Blank(options.StoreRoot);
  const bool refGiven = !strutil::Blank(options.RuntimeRequestRef);
  if (storeGiven && !refGiven) {
    return std::unexpected(dlprCombination("--store-root is only valid together with --runtime-request-ref"));
  }
  if (!scope.empty() && scope != kDlprSessionScope) {
    return std::unexpected(dlprInvalid("--storage-scope only accepts tarvo-session"));
  }
  // A stored request in a given store runs without a session lookup unless
  // the scope was asked for explicitly.
  if (storeGiven && refGiven && !options.StorageScopeExplicit) scope.clear();
  if (options.OutputDirExplicit && strutil::Blank(options.OutputDir)) {
    return std::unexpected(dlprInvalid("--output-dir must not be empty"));
  }
  if (options.StorageScopeExplicit && options.OutputDirExplicit) {
    return std::unexpected(dlprCombination("--storage-scope and --output-dir are mutually exclusive"));
  }
  SELLBOX_ASSIGN_OR_RETURN(DownloadRequest request, resolveDownloadRequest(now, options));

  PreparedRun prepared;
  // An explicit --output-dir turns the session route off even when the scope still holds
  // tarvo-session.
  if (!options.OutputDirExplicit && scope == kDlprSessionScope) {
    if (options.DownloadNamespaceExplicit) {
      return std::unexpected(dlprCombination("--download-namespace only applies with --output-dir (dev mode)"));
    }
    const auto& factory = newChatAnalysisSessionResolver();
    // An unset factory and a factory that returns null end in the same internal error.
    std::shared_ptr<const tarvostorage::Resolver> resolver = factory ? factory() : nullptr;
    if (!resolver) return std::unexpected(errors::NewInternal("chat-analysis session resolver is not configured"));
    auto resolved = resolver->Resolve(context, request.Scope.Domain);
    if (!resolved) return std::unexpected(sessionStorageError(resolved.error()));
    // From here the bound request replaces the resolved one, so later code must use
    // prepared.Request and not request.
    SELLBOX_ASSIGN_OR_RETURN(auto bound, applySessionAccountBinding(request, *resolved));
    prepared.Request = std::move(bound.first);
    prepared.Binding = std::move(bound.second);
    // A given store gets this far only with an explicit scope, since the scope was cleared
    // otherwise. The account then comes from the session, but the data lives in the given store.
    if (storeGiven) {
      SELLBOX_ASSIGN_OR_RETURN(DownloadStoreLocation location, resolveStoreRoot(options.StoreRoot, "", ""));
      prepared.StoreRoot = std::move(location.StoreRoot);
    } else {
      prepared.StoreRoot = resolved->StorageRoot;
    }
    prepared.OutputRoot = dlprParent(prepared.StoreRoot);
    return prepared;
  }
  SELLBOX_ASSIGN_OR_RETURN(DownloadStoreLocation location,
                           resolveStoreRoot(options.StoreRoot, options.OutputDir, options.DownloadNamespace));
  prepared.Request = std::move(request);
  prepared.OutputRoot = std::move(location.OutputRoot);
  prepared.StoreRoot = std::move(location.StoreRoot);
  return prepared;
}

jsonstrict::Value downloadRequestJSON(const DownloadRequest& request) {
  // Starts as an array so that a request without accounts gives [] and not null.
  jsonstrict::Value accounts = jsonstrict::Value::array();
  for (const auto& id : request.Scope.AccountIDs) accounts.push_back(id);
  jsonstrict::Value out = jsonstrict::Value::object();
  out["analysisRequestId"] = request.AnalysisRequestID;
  out["scope"] = jsonstrict::Value{{"domain", request.Scope.Domain}, {"accountIds", std::move(accounts)}};
  out["timeRange"] = jsonstrict::Value{{"startDate", request.TimeRange.StartDate},
                                       {"endDate", request.TimeRange.EndDate},
                                       {"timezone", request.TimeRange.Timezone}};
  out["include"] = jsonstrict::Value{{"conversations", request.Include.Conversations},
                                     {"messages", request.Include.Messages}};
  out["policyProfile"] = request.PolicyProfile;
  return out;
}

}  // namespace sellbox::app::chatanalysis
