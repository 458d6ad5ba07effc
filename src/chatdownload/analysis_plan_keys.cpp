// The analysis plan of a chat download: from a normalised request and a planning cutoff, one conversation item per
// account and, when messages are included, one message item per day in China Standard Time, with their logical keys
// and object windows. The cutoff is taken once and truncated to the second, so the plan is fixed when it is built;
// a request that would expand beyond the plan's item limit is refused before any item is made.
#include "chatdownload/analysis_plan_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "chatdownload/shared/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;
using jobruntime::AnalysisPlan;
using jobruntime::AnalysisPlanItem;

namespace {

using std::chrono::days;
using std::chrono::seconds;

errors::Error apkInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

errors::Error apkItemLimitError() {
  return apkInvalid(fmt::format("request expands beyond the {}-item AnalysisPlan safety limit", kMaxPlanItems));
}

Instant apkFromObjectInstant(const oc::ObjectInstant& t) {
  return Instant(seconds(t.UnixSeconds)) + std::chrono::nanoseconds(t.Nanos);
}

// Civil fields of an instant at its own written offset.
struct ApkCivil {
  std::chrono::year_month_day Date;
  std::int64_t SecondsOfDay = 0;
  std::int32_t Nanos = 0;
};

ApkCivil apkCivil(const oc::ObjectInstant& t) {
  std::int64_t local = t.UnixSeconds + t.OffsetSeconds;
  auto day = std::chrono::floor<days>(std::chrono::sys_seconds(seconds(local)));
  ApkCivil c;
  c.Date = std::chrono::year_month_day(day);
  c.SecondsOfDay = local - std::chrono::sys_seconds(day).time_since_epoch().count();
  c.Nanos = t.Nanos;
  return c;
}

std::string apkYMD(const std::chrono::year_month_day& d) {
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string apkYMDH(const oc::ObjectInstant& t) {
  ApkCivil c = apkCivil(t);
  return apkYMD(c.Date) + fmt::format("{:02d}", c.SecondsOfDay / 3600);
}

// Midnight in China Standard Time of a calendar date.
Instant apkChinaMidnight(const std::chrono::year_month_day& d) {
  return Instant(std::chrono::sys_days(d)) - biztime::kBusinessOffset;
}

Instant apkTruncSeconds(Instant t) { return std::chrono::floor<seconds>(t); }

std::int64_t apkWholeDays(Instant from, Instant to) {
  return std::chrono::floor<days>(to - from).count();
}

std::expected<oc::LogicalKey, errors::Error> apkKey(std::string_view kind, const oc::ObjectScope& scope,
                                                   const std::string& leaf) {
  return oc::ParseLogicalKey(fmt::format("{}/{}/{}/{}", kind, scope.Domain, scope.AccountID, leaf));
}

}  // namespace

std::expected<oc::ObjectWindow, errors::Error> newObjectWindow(Instant start, Instant end) {
  auto fmtCST = [](Instant t) {
    auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
    return biztime::ClockText(secs);
  };
  return oc::NewObjectWindow(fmtCST(start), fmtCST(end));
}

std::string inclusiveEndDate(Instant exclusiveEnd) {
  Instant day = startOfAnalysisDay(exclusiveEnd);
  if (day == exclusiveEnd) return formatChinaTime(exclusiveEnd - days(1), "YYYY-MM-DD");
  return formatChinaTime(exclusiveEnd, "YYYY-MM-DD");
}

std::expected<void, errors::Error> validatePlanBounds(const Request& normalized) {
  const auto n = normalized.Scope.AccountIDs.size();
  if (n == 0 || n > kMaxResolvedAccounts) {
    return std::unexpected(
        apkInvalid(fmt::format("scope.accountIds must contain 1..{} resolved accounts", kMaxResolvedAccounts)));
  }
  auto start = parseAnalysisDate(normalized.TimeRange.StartDate);
  if (!start) return std::unexpected(start.error());
  auto end = parseAnalysisDate(normalized.TimeRange.EndDate);
  if (!end) return std::unexpected(end.error());
  std::int64_t span = apkWholeDays(*start, *end) + 1;
  if (span > kMaxRequestDays) {
    return std::unexpected(
        apkInvalid(fmt::format("timeRange spans {} days but the maximum allowed is {} days", span, kMaxRequestDays)));
  }
  return {};
}

std::int64_t analysisPlanItemCount(Instant startMidnight, Instant endMidnight, Instant cutoff, const Request& request) {
  const auto n = static_cast<std::int64_t>(request.Scope.AccountIDs.size());
  if (!request.Include.Messages) return n;
  const std::int64_t d = apkWholeDays(startMidnight, endMidnight);
  const Instant today = startOfAnalysisDay(cutoff);
  if (endMidnight < today) return n * (d + 2);
  return cutoff > today ? n * (d + 2) : n * (d + 1);
}

std::expected<AnalysisPlanItem, errors::Error> newMessagePlanItem(const oc::ObjectScope& scope, Instant windowStart,
                                                                  Instant windowEnd, Instant cutoff) {
  auto window = newObjectWindow(windowStart, windowEnd);
  if (!window) return std::unexpected(window.error());
  auto key = newMessageLogicalKey(scope, window->Start, window->EndExclusive, cutoff);
  if (!key) return std::unexpected(key.error());
  AnalysisPlanItem item;
  item.LogicalKey = std::move(*key);
  item.Window = std::move(*window);
  return item;
}

std::expected<std::vector<AnalysisPlanItem>, errors::Error> buildMessagePlanItems(const oc::ObjectScope& scope,
                                                                                 Instant startMidnight,
                                                                                 Instant endMidnight, Instant cutoff) {
  std::vector<AnalysisPlanItem> items;
  const Instant today = startOfAnalysisDay(cutoff);
  // The fixed offset has no daylight saving, so calendar days are 24 hours.
  for (Instant day = startMidnight; day <= endMidnight; day += days(1)) {
    if (day < today) {
      auto item = newMessagePlanItem(scope, day, day + days(1), cutoff);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    } else if (day == today) {
      if (cutoff > today) {
        auto item = newMessagePlanItem(scope, today, cutoff, cutoff);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
    } else {
      break;
    }
  }
  return items;
}

std::expected<AnalysisPlan, errors::Error> BuildAnalysisPlan(Instant cutoff, const Request& request) {
  if (cutoff == Instant{}) return std::unexpected(errors::New("storage planning cutoff is required"));
  cutoff = apkTruncSeconds(cutoff);
  Request normalized = NormalizeRequest(request);
  if (auto ok = validateNormalizedRequest(cutoff, normalized); !ok) return std::unexpected(ok.error());
  if (normalized.Scope.AccountIDs.empty()) {
    return std::unexpected(errors::New("storage planning requires resolved accountIds"));
  }
  if (auto ok = validatePlanBounds(normalized); !ok) return std::unexpected(ok.error());
  auto start = parseAnalysisDate(normalized.TimeRange.StartDate);
  if (!start) return std::unexpected(start.error());
  auto end = parseAnalysisDate(normalized.TimeRange.EndDate);
  if (!end) return std::unexpected(end.error());

  const std::int64_t predicted = analysisPlanItemCount(*start, *end, cutoff, normalized);
  if (predicted > kMaxPlanItems) return std::unexpected(apkItemLimitError());
  if (!(*start < cutoff)) return std::unexpected(errors::New("storage conversation window is empty at planning cutoff"));

  AnalysisPlan plan;
  plan.SchemaVersion = 1;
  plan.AnalysisRequestID = normalized.AnalysisRequestID;
  plan.Items.reserve(static_cast<std::size_t>(predicted));
  for (const auto& account : normalized.Scope.AccountIDs) {
    auto scope = newChatObjectScope(normalized.Scope.Domain, account);
    if (!scope) return std::unexpected(scope.error());
    auto window = newObjectWindow(*start, cutoff);
    if (!window) return std::unexpected(window.error());
    auto key = newConversationLogicalKey(*scope, window->Start, window->EndExclusive);
    if (!key) return std::unexpected(key.error());
    AnalysisPlanItem conversation;
    conversation.LogicalKey = std::move(*key);
    conversation.Window = std::move(*window);
    plan.Items.push_back(std::move(conversation));
    if (normalized.Include.Messages) {
      auto messages = buildMessagePlanItems(*scope, *start, *end, cutoff);
      if (!messages) return std::unexpected(messages.error());
      for (auto& item : *messages) plan.Items.push_back(std::move(item));
    }
  }
  if (static_cast<std::int64_t>(plan.Items.size()) > kMaxPlanItems) return std::unexpected(apkItemLimitError());

  const auto limits = jobruntime::DefaultAnalysisPlanLimits();
  auto bytes = jobruntime::MarshalCanonicalAnalysisPlanWithLimits(plan, limits);
  if (!bytes) return std::unexpected(bytes.error());
  return jobruntime::DecodeAnalysisPlanWithLimits(*bytes, limits, oc::DefaultResourceLimits());
}

std::expected<StaticPlanSignature, errors::Error> deriveStaticPlanSignature(const AnalysisPlan& plan) {
  StaticPlanSignature sig;
  std::set<std::string> seen;
  bool haveConversation = false;
  for (const auto& item : plan.Items) {
    const auto& kind = item.LogicalKey.ObjectKind();
    if (kind == oc::ObjectKindMessage) {
      sig.HasMessages = true;
      continue;
    }
    if (kind != oc::ObjectKindConversation) return std::unexpected(errors::New("unsupported AnalysisPlan object kind"));
    auto start = oc::ParseRFC3339Instant(item.Window.Start);
    if (!start) return std::unexpected(errors::New(fmt::format("parse Conversation window start: {}", start.error().reason)));
    auto end = oc::ParseRFC3339Instant(item.Window.EndExclusive);
    if (!end) return std::unexpected(errors::New(fmt::format("parse Conversation window end: {}", end.error().reason)));
    std::string startDate = formatChinaTime(apkFromObjectInstant(*start), "YYYY-MM-DD");
    std::string endDate = inclusiveEndDate(apkFromObjectInstant(*end));
    if (haveConversation && (startDate != sig.StartDate || endDate != sig.EndDate)) {
      return std::unexpected(errors::New("Conversation plan windows differ across accounts"));
    }
    const auto& account = item.LogicalKey.Scope().AccountID;
    if (!seen.insert(account).second) {
      return std::unexpected(errors::New(fmt::format("duplicate Conversation account {}", strutil::Quote(account))));
    }
    haveConversation = true;
    sig.StartDate = std::move(startDate);
    sig.EndDate = std::move(endDate);
    sig.AccountIDs.push_back(account);
  }
  if (!haveConversation) return std::unexpected(errors::New("AnalysisPlan has no Conversation item"));
  std::sort(sig.AccountIDs.begin(), sig.AccountIDs.end());
  return sig;
}

bool SameStaticRequest(const AnalysisPlan& a, const AnalysisPlan& b) {
  if (a.AnalysisRequestID != b.AnalysisRequestID) return false;
  auto sa = deriveStaticPlanSignature(a);
  auto sb = deriveStaticPlanSignature(b);
  return sa && sb && *sa == *sb;
}

std::expected<void, errors::Error> validateULVOAccountID(std::string_view accountID) {
  if (accountID.empty() || accountID.size() > 128) return std::unexpected(errors::New("value must contain 1..128 ASCII digits"));
  for (char c : accountID) {
    if (!strutil::IsASCIIDigit(c)) {
      return std::unexpected(
          errors::New(fmt::format("value {} must contain ASCII digits only", strutil::Quote(accountID))));
    }
  }
  return {};
}

std::expected<oc::ObjectScope, errors::Error> newChatObjectScope(std::string_view domain, std::string_view accountID) {
  if (domain != kDefaultDomain) {
    return std::unexpected(errors::New(fmt::format("unsupported or non-canonical domain {}", strutil::Quote(domain))));
  }
  if (auto ok = validateULVOAccountID(accountID); !ok) return std::unexpected(errors::Wrapf("accountId", ok.error()));
  return oc::NewObjectScope(domain, accountID);
}

std::expected<oc::LogicalKey, errors::Error> newMessageLogicalKey(const oc::ObjectScope& scope,
                                                                  std::string_view windowStart,
                                                                  std::string_view windowEnd, Instant snapshotAsOf) {
  auto window = oc::ValidateObjectWindow(windowStart, windowEnd);
  if (!window) return std::unexpected(window.error());
  const Instant start = apkFromObjectInstant(window->Start);
  const Instant end = apkFromObjectInstant(window->EndExclusive);
  const Instant today = startOfAnalysisDay(snapshotAsOf);
  const ApkCivil startCivil = apkCivil(window->Start);
  const Instant windowDay = apkChinaMidnight(startCivil.Date);
  std::string leaf;
  if (windowDay < today) {
    if (start != windowDay || end != windowDay + days(1)) {
      return std::unexpected(errors::New("historical Message windows must be complete natural days"));
    }
    leaf = apkYMD(startCivil.Date);
  } else if (windowDay > today) {
    return std::unexpected(errors::New("future Message windows cannot be planned"));
  } else {
    if (start != windowDay) return std::unexpected(errors::New("current-day Message window must start at the day boundary"));
    if (!(end > start) || end > snapshotAsOf) {
      return std::unexpected(errors::New("current-day Message window must end after start and no later than snapshotAsOf"));
    }
    if (!(end < windowDay + days(1))) {
      return std::unexpected(errors::New("current-day Message window cannot cross into the next day"));
    }
    leaf = apkYMD(startCivil.Date) + "_" + apkYMDH(window->EndExclusive);
  }
  return apkKey(oc::ObjectKindMessage, scope, leaf);
}

std::expected<oc::LogicalKey, errors::Error> newConversationLogicalKey(const oc::ObjectScope& scope,
                                                                       std::string_view windowStart,
                                                                       std::string_view windowEnd) {
  auto window = oc::ValidateObjectWindow(windowStart, windowEnd);
  if (!window) return std::unexpected(window.error());
  std::string leaf = apkYMD(apkCivil(window->Start).Date) + "_" + canonicalConversationEndLeaf(window->EndExclusive);
  return apkKey(oc::ObjectKindConversation, scope, leaf);
}

std::string canonicalConversationEndLeaf(const oc::ObjectInstant& end) {
  ApkCivil c = apkCivil(end);
  if (c.SecondsOfDay == 0 && c.Nanos == 0) {
    auto before = std::chrono::year_month_day(std::chrono::sys_days(c.Date) - days(1));
    return apkYMD(before);
  }
  return apkYMDH(end);
}

}  // namespace sellbox::chatdownload
