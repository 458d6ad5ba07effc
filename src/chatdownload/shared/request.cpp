// The chat download request: normalisation, validation against today in China Standard Time, account ids,
// the canonical encoding and strict decoder, analysis days and China-time formats, and conversation stage names.
// Stages and stored state bind to the normalised request's canonical bytes, so requests differing only in blanks,
// order or repeated ids are one request; validation reports the first fault in a fixed step order.
#include "chatdownload/shared/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "chatdownload/shared/reasons.hpp"
#include "chatdownload/shared/request_fields.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/casemap.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr std::string_view kReqInvalid = reasons::kInvalidParameterValue;
constexpr std::string_view kReqMissing = reasons::kMissingRequiredParameter;

errors::Error reqFail(std::string_view reason, std::string message, std::string hint = {},
                      std::string subreason = {}) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), options);
}


bool reqIsASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool reqAllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Local wall time of China Standard Time as if it were UTC.
std::chrono::sys_time<std::chrono::nanoseconds> reqChinaWall(Instant instant) {
  return instant + biztime::kBusinessOffset;
}

std::string reqTwo(unsigned v) { return fmt::format("{:02d}", v); }

}  // namespace

Request NormalizeRequest(const Request& request) {
  Request out;
  out.AnalysisRequestID = std::string(strutil::TrimSpace(request.AnalysisRequestID));
  out.Scope.Domain = std::string(strutil::TrimSpace(request.Scope.Domain));
  if (out.Scope.Domain.empty()) out.Scope.Domain = std::string(kDefaultDomain);
  out.Scope.AccountIDs = std::vector<std::string>(request.Scope.AccountIDs.begin(), request.Scope.AccountIDs.end());
  out.TimeRange.StartDate = std::string(strutil::TrimSpace(request.TimeRange.StartDate));
  out.TimeRange.EndDate = std::string(strutil::TrimSpace(request.TimeRange.EndDate));
  out.TimeRange.Timezone = std::string(strutil::TrimSpace(request.TimeRange.Timezone));
  out.Include = request.Include;
  out.PolicyProfile = std::string(strutil::TrimSpace(request.PolicyProfile));
  return out;
}

std::expected<void, errors::Error> ValidateRequest(Instant now, const Request& request) {
  return validateNormalizedRequest(now, NormalizeRequest(request));
}

std::expected<void, errors::Error> ValidateAnalysisRequestID(std::string_view id) {
  if (id.empty()) return std::unexpected(reqFail(kReqMissing, "analysisRequestId is required"));
  bool ok = id.size() <= kMaxAnalysisRequestIDLength && reqIsASCIIAlnum(id.front()) &&
            id.find("..") == std::string_view::npos &&
            std::all_of(id.begin(), id.end(), [](char c) { return reqIsASCIIAlnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!ok) {
    return std::unexpected(reqFail(kReqInvalid, "analysisRequestId must be a safe identifier",
                                   "Use letters, numbers, dot, underscore, or dash; do not include path traversal."));
  }
  return {};
}

std::expected<void, errors::Error> validateNormalizedRequest(Instant now, const Request& normalized) {
  if (auto ok = ValidateAnalysisRequestID(normalized.AnalysisRequestID); !ok) return ok;
  if (normalized.Scope.Domain != kDefaultDomain) {
    return std::unexpected(reqFail(kReqInvalid, "scope.domain must be ulvo"));
  }
  if (auto ok = validateExplicitAccountIDs(normalized.Scope.AccountIDs); !ok) return ok;
  if (normalized.PolicyProfile != kRequiredPolicyProfile) {
    return std::unexpected(reqFail(kReqInvalid, "policyProfile must be messageShardInteractive"));
  }
  if (!normalized.Include.Conversations && !normalized.Include.Messages) {
    return std::unexpected(reqFail(kReqInvalid, "include must enable conversations or messages"));
  }
  if (normalized.Include.Messages && !normalized.Include.Conversations) {
    return std::unexpected(
        reqFail(kReqInvalid, "include.messages requires include.conversations in P1",
                "Set include.conversations=true; message-only published conversation refs are not supported in P1.",
                "unsupported_parameter_combination"));
  }
  return validateTimeRange(normalized.TimeRange.StartDate, normalized.TimeRange.EndDate,
                           normalized.TimeRange.Timezone, now);
}

std::expected<void, errors::Error> validateTimeRange(std::string_view startDate, std::string_view endDate,
                                                     std::string_view timezone, Instant now) {
  if (timezone.empty()) return std::unexpected(reqFail(kReqMissing, "timeRange.timezone is required"));
  if (timezone != kRequiredTimezone) {
    return std::unexpected(reqFail(kReqInvalid, "timeRange.timezone must be Asia/Shanghai"));
  }
  if (startDate.empty() || endDate.empty()) {
    return std::unexpected(reqFail(kReqMissing, "timeRange.startDate and timeRange.endDate are required",
                                   "Pass --start-date and --end-date, or set timeRange.startDate and "
                                   "timeRange.endDate in the JSON request."));
  }
  auto start = parseAnalysisDate(startDate);
  if (!start) {
    return std::unexpected(reqFail(kReqInvalid, "timeRange.startDate must use YYYY-MM-DD",
                                   "Use a calendar date such as 2026-08-05 for --start-date or timeRange.startDate."));
  }
  auto end = parseAnalysisDate(endDate);
  if (!end) {
    return std::unexpected(reqFail(kReqInvalid, "timeRange.endDate must use YYYY-MM-DD",
                                   "Use a calendar date such as 2026-08-11 for --end-date or timeRange.endDate."));
  }
  if (*end < *start) {
    return std::unexpected(reqFail(kReqInvalid, "timeRange.endDate must be on or after timeRange.startDate"));
  }
  if (*end > startOfAnalysisDay(now)) {
    return std::unexpected(reqFail(kReqInvalid, "timeRange.endDate must not be in the future"));
  }
  return {};
}

std::expected<void, errors::Error> validateExplicitAccountIDs(const std::vector<std::string>& ids) {
  if (accountIDsContainNoVisibleID(ids)) return std::unexpected(missingExplicitAccountIDsError());
  if (ids.size() > kMaxExplicitAccounts) {
    return std::unexpected(
        reqFail(kReqInvalid, fmt::format("scope.accountIds must contain 1..{} accounts", kMaxExplicitAccounts),
                fmt::format("Provide 1..{} explicit numeric ULVO account IDs as JSON strings.", kMaxExplicitAccounts)));
  }
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (auto ok = validateAccountID("scope.accountIds", id); !ok) return ok;
    if (!seen.insert(id).second) {
      return std::unexpected(reqFail(kReqInvalid, "scope.accountIds must not contain duplicate accounts",
                                     "Provide each explicit numeric ULVO account ID exactly once."));
    }
  }
  return {};
}

std::expected<void, errors::Error> validateAccountID(std::string_view field, std::string_view id) {
  if (id.empty() || id.size() > kMaxAccountIDDigits || !reqAllDigits(id)) {
    return std::unexpected(reqFail(kReqInvalid, fmt::format("{} must be a 1..20 digit ULVO account ID", field),
                                   "Use the numeric selfZelId returned by the current-account resolver."));
  }
  return {};
}

bool accountIDsContainNoVisibleID(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    std::string_view rest = id;
    // Strip commas and white space alternately until neither is left at an end.
    for (;;) {
      std::string_view before = rest;
      rest = strutil::TrimSpace(rest);
      while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
      if (rest.size() == before.size()) break;
    }
    if (!rest.empty()) return false;
  }
  return true;
}

errors::Error missingExplicitAccountIDsError() {
  return reqFail(kReqMissing, "scope.accountIds must contain at least one account",
                 "Provide explicit numeric ULVO account IDs as JSON strings.");
}

std::expected<std::vector<std::string>, errors::Error> resolveAccountIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (auto ok = validateAccountID("scope.accountIds", id); !ok) return std::unexpected(ok.error());
    if (seen.insert(id).second) out.push_back(id);
  }
  if (out.empty()) return std::unexpected(missingExplicitAccountIDsError());
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

namespace reqf = jsonstrict::fields;

// Absent or null leaves the default, a wrong type fails; unknown keys are
// passed over. The texts are read before the parts, each part whole in turn.
struct ReqDialect {
  using Error = errors::Error;
  static constexpr reqf::Rules kRules{.order = reqf::Order::Levels, .null_items_empty = false};
  static Error WrongType(const reqf::Mismatch& m) {
    switch (m.expected) {
      case reqf::Expect::Object: return errors::New(fmt::format("json: cannot read {} as object", m.member));
      case reqf::Expect::Bool: return errors::New(fmt::format("json: cannot read {} as bool", m.field));
      case reqf::Expect::List: return errors::New(fmt::format("json: cannot read {} as array", m.field));
      case reqf::Expect::TextItem: return errors::New(fmt::format("json: cannot read {} item as string", m.field));
      default: return errors::New(fmt::format("json: cannot read {} as string", m.field));
    }
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("json: {} is missing", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("json: unknown {}", key));
  }
};

}  // namespace

std::expected<std::string, errors::Error> marshalNormalizedRequest(const Request& normalized) {
  try {
    return jsonstrict::Encode(reqf::Encode(normalized));
  } catch (const std::exception& e) {
    return std::unexpected(
        errors::Wrapf("marshal chat-analysis normalized request", errors::New(e.what())));
  }
}

namespace {

std::expected<Request, errors::Error> reqDecode(std::string_view data) {
  auto doc = jsonstrict::Decode(data);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("json: cannot read normalized request as object"));
  Request r;
  if (auto ok = reqf::Decode<ReqDialect>(*doc, r); !ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace

std::expected<Request, errors::Error> DecodeNormalizedRequest(std::string_view data) {
  auto r = reqDecode(data);
  if (!r) return std::unexpected(errors::Wrapf("decode normalized chat-analysis request", r.error()));
  if (r->AnalysisRequestID.empty()) return std::unexpected(errors::New("normalized request has no analysisRequestId"));
  return r;
}

Instant startOfAnalysisDay(Instant instant) {
  auto localDay = std::chrono::floor<days>(reqChinaWall(instant));
  return Instant(localDay) - biztime::kBusinessOffset;
}

std::expected<Instant, errors::Error> parseAnalysisDate(std::string_view date) {
  auto ymd = strutil::ParseISODate(date);
  if (!ymd) return std::unexpected(errors::New(fmt::format("parsing time {}: want YYYY-MM-DD", strutil::Quote(date))));
  return Instant(std::chrono::sys_days(*ymd)) - biztime::kBusinessOffset;
}

std::string formatChinaTime(Instant instant, std::string_view layout) {
  const biztime::ChatCSTClock clock = biztime::chatCSTClock(instant);
  std::string out;
  for (std::size_t i = 0; i < layout.size();) {
    std::string_view rest = layout.substr(i);
    if (rest.starts_with("YYYY")) {
      out += fmt::format("{:04d}", clock.year);
      i += 4;
    } else if (rest.starts_with("MM")) {
      out += reqTwo(static_cast<unsigned>(clock.month));
      i += 2;
    } else if (rest.starts_with("DD")) {
      out += reqTwo(static_cast<unsigned>(clock.day));
      i += 2;
    } else if (rest.starts_with("HH")) {
      out += reqTwo(static_cast<unsigned>(clock.hour));
      i += 2;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

const std::vector<std::string>& KnownConversationStages() {
  static const std::vector<std::string> stages{"PAYMENT",     "QUOTATION",         "CONNECTION", "AFTER_SALES",
                                               "REQUIREMENT", "ORDER_NEGOTIATION", "CANNOT"};
  return stages;
}

std::pair<std::string, bool> NormalizeConversationStage(std::string_view stage) {
  std::string_view trimmed = strutil::TrimSpace(stage);
  // Simple Unicode upper case; bytes that are not UTF-8 stay as they are.
  std::string upper = strutil::UpperUTF8(trimmed);
  if (upper.empty()) return {std::string(), true};
  const auto& known = KnownConversationStages();
  bool isKnown = std::find(known.begin(), known.end(), upper) != known.end();
  return {std::move(upper), isKnown};
}

}  // namespace sellbox::chatdownload
