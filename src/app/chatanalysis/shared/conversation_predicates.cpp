// The conversation filters of chat analysis: flag checking (an explicit false or zero is refused), the check
// that Ready data carries the fields a filter reads, and the predicate that keeps or drops each conversation.
// Every time window is cut from one `now` (the ...At form takes it); --since-hours, --since-days and
// --since-date exclude each other, and a window too wide to compute saturates and keeps every dated record.
#include "app/chatanalysis/shared/conversation_predicates.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "app/chatanalysis/shared/reasons.hpp"
#include "biztime/dates.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

constexpr std::array<std::string_view, 7> kCpStages = {"PAYMENT",      "QUOTATION",   "CONNECTION",       "AFTER_SALES",
                                                      "REQUIREMENT", "ORDER_NEGOTIATION", "CANNOT"};

errors::Error cpValueInvalid(std::string message, std::string hint = {}) {
  errors::Options opts = {errors::WithReason(reasons::kInvalidParameterValue),
                          errors::WithSubreason("conversation_filter_value_invalid")};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

errors::Error cpApplyInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

std::string cpText(const jsonstrict::Value& conversation, std::string_view key) {
  return strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(conversation, key)));
}

std::string cpLowerTrim(std::string_view s) { return strutil::LowerUTF8(strutil::TrimView(s)); }

bool cpEqualFold(std::string_view a, std::string_view b) { return cpLowerTrim(a) == cpLowerTrim(b); }

std::int64_t cpUnreadCount(const jsonstrict::Value& conversation) {
  auto n = storedata::chatAnalysisInt64(jsonstrict::Member(conversation, "unreadMessageCount"));
  return n ? *n : 0;
}

bool cpBoolFalse(const jsonstrict::Value* v) { return v && v->is_boolean() && !v->get<bool>(); }

std::string cpNormalizedTagMatch(std::string_view raw) {
  std::string m = strutil::Lower(strutil::TrimView(raw));
  return m.empty() ? "any" : m;
}

// now - seconds*scale*1000 truncated, saturating instead of overflowing for
// absurdly large windows (which then keep every dated conversation).
std::int64_t cpCutoff(std::int64_t nowMillis, double amount, double secondsPerUnit) {
  const double span = secondsPerUnit * amount * 1000.0;
  if (!(span < 9.0e18)) return std::numeric_limits<std::int64_t>::min();
  return nowMillis - static_cast<std::int64_t>(span);
}

std::string cpFormatG(double v) { return fmt::format("{:.6g}", v); }

}  // namespace

std::string unicodeLower(std::string_view text) { return strutil::LowerUTF8(text); }

std::expected<ConversationFilterOptions, errors::Error> normalizeConversationFilterOptions(
    const ChangedPredicate& changedFn, ConversationFilterOptions o) {
  auto changed = [&](std::string_view name) { return changedFn && changedFn(name); };
  if (changed("unread") && !o.Unread) {
    return std::unexpected(cpValueInvalid("--unread=false is not an active filter",
                                          "Omit --unread to include conversations regardless of unread state."));
  }
  if (changed("buyer-unread") && !o.BuyerUnread) {
    return std::unexpected(
        cpValueInvalid("buyerUnread=false is not an active filter",
                       "Omit buyerUnread to include conversations regardless of buyer read state."));
  }
  for (auto [name, value] : {std::pair<std::string_view, double>{"since-hours", o.SinceHours},
                             std::pair<std::string_view, double>{"since-days", o.SinceDays}}) {
    if (changed(name) && !(value > 0 && std::isfinite(value))) {
      return std::unexpected(cpValueInvalid(fmt::format("--{} must be greater than zero", name)));
    }
  }
  for (auto [name, value] : {std::pair<std::string_view, std::int64_t>{"new-inquiry-within-days", o.NewInquiryWithinDays},
                             std::pair<std::string_view, std::int64_t>{"min-unread-count", o.MinUnreadCount}}) {
    if (changed(name) && value <= 0) {
      return std::unexpected(cpValueInvalid(fmt::format("--{} must be greater than zero", name)));
    }
  }
  o.SinceDate = strutil::Trim(o.SinceDate);
  if (changed("since-date") && o.SinceDate.empty()) {
    return std::unexpected(cpValueInvalid("--since-date cannot be empty", "Provide YYYY-MM-DD or omit --since-date."));
  }
  const std::array<std::pair<std::string_view, std::string*>, 9> texts = {{
      {"country", &o.Country},
      {"contact-level", &o.ContactLevel},
      {"stage", &o.Stage},
      {"contact-name", &o.ContactName},
      {"contact-zel-id", &o.ContactZelID},
      {"contact-login-id", &o.ContactLoginID},
      {"seller-name", &o.SellerName},
      {"seller-zel-id", &o.SellerZelID},
      {"seller-login-id", &o.SellerLoginID},
  }};
  for (const auto& [name, field] : texts) {
    *field = strutil::Trim(*field);
    if (changed(name) && field->empty()) {
      return std::unexpected(cpValueInvalid(fmt::format("--{} cannot be empty", name),
                                            fmt::format("Provide a value or omit --{}.", name)));
    }
  }
  if (strutil::EqualFold(o.Country, "TOTAL")) {
    return std::unexpected(cpValueInvalid("--country TOTAL is not supported",
                                          "Omit --country to include all countries, or provide a specific country."));
  }
  if (changed("stage")) {
    std::string stage = o.Stage;
    std::transform(stage.begin(), stage.end(), stage.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    if (std::find(kCpStages.begin(), kCpStages.end(), stage) == kCpStages.end()) {
      return std::unexpected(cpValueInvalid(
          "--stage must be one of PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, REQUIREMENT, ORDER_NEGOTIATION, CANNOT",
          "Use a supported conversation stage."));
    }
    o.Stage = stage;
  }
  o.TagMatch = cpNormalizedTagMatch(o.TagMatch);
  if (o.TagMatch != "any" && o.TagMatch != "all") {
    return std::unexpected(cpValueInvalid("--tag-match must be any or all", "Use --tag-match any or --tag-match all."));
  }
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (const std::string& raw : o.Tags) {
    std::string tag = strutil::Trim(raw);
    if (tag.empty()) {
      return std::unexpected(
          cpValueInvalid("--tag cannot be empty", "Remove empty --tag values or provide a visible tag."));
    }
    if (seen.insert(unicodeLower(tag)).second) tags.push_back(std::move(tag));
  }
  o.Tags = std::move(tags);
  if (changed("tag-match") && o.Tags.empty()) {
    return std::unexpected(cpValueInvalid("--tag-match requires at least one --tag",
                                          "Omit --tag-match when no tag filter is needed."));
  }
  return o;
}

errors::Error readyConversationFilterFieldUnavailable(std::string_view field, std::string_view filter) {
  return errors::NewValidation(
      fmt::format("Ready conversations do not provide canonical field {} required by {}", strutil::Quote(field), filter),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("conversation_filter_field_unavailable"),
       errors::WithRetryable(false),
       errors::WithHint("Use only filters backed by canonical fields in the verified chat-analysis Ready dataset.")});
}

std::expected<void, errors::Error> validateReadyConversationFilterCapabilities(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& options) {
  if (conversations.empty()) return {};
  if (options.BuyerUnread) {
    const bool provided = std::any_of(conversations.begin(), conversations.end(), [](const jsonstrict::Value& c) {
      const jsonstrict::Value* v = jsonstrict::Member(c, "latestMessageIsRead");
      return v && v->is_boolean();
    });
    if (!provided) return std::unexpected(readyConversationFilterFieldUnavailable("latestMessageIsRead", "buyerUnread"));
  }
  if (!strutil::Blank(options.Stage)) {
    const bool provided = std::any_of(conversations.begin(), conversations.end(), [](const jsonstrict::Value& c) {
      const jsonstrict::Value* v = jsonstrict::Member(c, "stage");
      return v && v->is_string() && !strutil::Blank(v->get_ref<const std::string&>());
    });
    if (!provided) return std::unexpected(readyConversationFilterFieldUnavailable("stage", "stage"));
  }
  return {};
}

std::optional<std::int64_t> conversationFilterActivityTimestamp(const jsonstrict::Value& conversation) {
  auto found = firstSourceTimeValue(conversation, {"conversationModifyTime"});
  if (!found) return std::nullopt;
  auto t = parseSourceTime(*found->second, found->first);
  if (!t) return std::nullopt;
  return chatUnixMillis(*t);
}

bool anyTextContains(const jsonstrict::Value& conversation, std::string_view needle,
                                 const std::vector<std::string>& keys) {
  const std::string n = cpLowerTrim(needle);
  if (n.empty()) return true;
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return cpLowerTrim(storedata::chatAnalysisString(jsonstrict::Member(conversation, key))).find(n) != std::string::npos;
  });
}

bool tagsMatch(const jsonstrict::Value* tagsValue, const std::vector<std::string>& tags,
                           std::string_view tagMatch) {
  std::set<std::string> have;
  if (tagsValue && tagsValue->is_array()) {
    for (const std::string& t : storedata::chatAnalysisStringSlice(*tagsValue)) have.insert(cpLowerTrim(t));
  }
  std::size_t matches = 0;
  for (const std::string& t : tags) matches += have.count(cpLowerTrim(t));
  if (cpNormalizedTagMatch(tagMatch) == "all") return matches == tags.size();
  return matches > 0;
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> applyConversationFilters(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& options) {
  return applyConversationFiltersAt(conversations, options,
                                                chatUnixMillis(std::chrono::system_clock::now()));
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> applyConversationFiltersAt(
    const std::vector<jsonstrict::Value>& conversations, const ConversationFilterOptions& o,
    std::int64_t now) {
  if (o.NewInquiryWithinDays < 0) return std::unexpected(cpApplyInvalid("--new-inquiry-within-days must be non-negative"));
  if (o.SinceHours < 0) return std::unexpected(cpApplyInvalid("--since-hours must be non-negative"));
  if (o.SinceDays < 0) return std::unexpected(cpApplyInvalid("--since-days must be non-negative"));
  const bool sinceDate = !strutil::Blank(o.SinceDate);
  if ((o.SinceHours > 0) + (o.SinceDays > 0) + sinceDate > 1) {
    return std::unexpected(cpApplyInvalid("--since-hours, --since-days, and --since-date are mutually exclusive"));
  }
  const std::string tagMatch = cpNormalizedTagMatch(o.TagMatch);
  if (tagMatch != "any" && tagMatch != "all") return std::unexpected(cpApplyInvalid("--tag-match must be any or all"));

  std::optional<std::int64_t> activityCutoff;
  auto later = [&](std::int64_t v) { activityCutoff = activityCutoff ? std::max(*activityCutoff, v) : v; };
  if (o.SinceHours > 0) later(cpCutoff(now, o.SinceHours, 3600));
  if (o.SinceDays > 0) later(cpCutoff(now, o.SinceDays, 86400));
  if (sinceDate) {
    std::optional<ChatInstant> day = chatParseCSTDate(strutil::TrimView(o.SinceDate));
    if (!day) return std::unexpected(cpApplyInvalid("--since-date must use YYYY-MM-DD"));
    later(chatUnixMillis(*day));
  }
  std::optional<std::int64_t> createCutoff;
  if (o.NewInquiryWithinDays > 0) {
    constexpr std::int64_t kDay = 86400000;
    // A window reaching past the earliest instant keeps every creation time.
    std::int64_t span = 0;
    std::int64_t cutoff = 0;
    if (__builtin_mul_overflow(o.NewInquiryWithinDays, kDay, &span) || __builtin_sub_overflow(now, span, &cutoff)) {
      cutoff = std::numeric_limits<std::int64_t>::min();
    }
    createCutoff = cutoff;
  }

  const std::string stage = strutil::Trim(o.Stage);
  const std::string country = strutil::Trim(o.Country);
  const std::string level = strutil::Trim(o.ContactLevel);
  const std::string contactName = cpLowerTrim(o.ContactName);
  const std::string contactZelID = strutil::Trim(o.ContactZelID);
  const std::string contactLogin = strutil::Trim(o.ContactLoginID);
  const std::string sellerName = cpLowerTrim(o.SellerName);
  const std::string sellerZelID = strutil::Trim(o.SellerZelID);
  const std::string sellerLogin = strutil::Trim(o.SellerLoginID);
  static const std::vector<std::string> kLegacyNameKeys = {"contactName", "displayName", "customerBuyerName"};
  static const std::vector<std::string> kReadyNameKeys = {"contactName"};

  auto keep = [&](const jsonstrict::Value& c) {
    if (o.Unread && cpUnreadCount(c) <= 0) return false;
    if (o.BuyerUnread &&
        !(cpBoolFalse(jsonstrict::Member(c, "hasUnread")) && cpBoolFalse(jsonstrict::Member(c, "latestMessageIsRead")))) {
      return false;
    }
    if (!stage.empty() && !cpEqualFold(cpText(c, "stage"), stage)) return false;
    if (o.MinUnreadCount > 0 && cpUnreadCount(c) < o.MinUnreadCount) return false;
    if (!country.empty()) {
      const jsonstrict::Value* v = jsonstrict::Member(c, "country");
      if (!o.ReadyCanonical && (!v || v->is_null())) v = jsonstrict::Member(c, "contactCountry");
      if (!cpEqualFold(storedata::chatAnalysisString(v), country)) return false;
    }
    if (!level.empty() && !cpEqualFold(cpText(c, "contactLevel"), level)) return false;
    if (!contactName.empty() &&
        !anyTextContains(c, contactName, o.ReadyCanonical ? kReadyNameKeys : kLegacyNameKeys)) {
      return false;
    }
    if (!contactZelID.empty() && storedata::chatAnalysisIDString(jsonstrict::Member(c, "contactZelId")) != contactZelID) return false;
    if (!contactLogin.empty() && !cpEqualFold(cpText(c, "contactLoginId"), contactLogin)) return false;
    if (!sellerName.empty() && cpLowerTrim(cpText(c, "sellerName")).find(sellerName) == std::string::npos) return false;
    if (!sellerZelID.empty() && storedata::chatAnalysisIDString(jsonstrict::Member(c, "sellerZelId")) != sellerZelID) return false;
    if (!sellerLogin.empty() && !cpEqualFold(cpText(c, "sellerLoginId"), sellerLogin)) return false;
    if (!o.Tags.empty() && !tagsMatch(jsonstrict::Member(c, "tags"), o.Tags, tagMatch)) return false;
    if (activityCutoff) {
      std::optional<std::int64_t> t = conversationFilterActivityTimestamp(c);
      if (!t || *t < *activityCutoff) return false;
    }
    if (createCutoff) {
      auto found = firstSourceTimeValue(c, {"conversationCreateTime"});
      if (!found) return false;
      auto t = parseSourceTime(*found->second, found->first);
      if (!t || chatUnixMillis(*t) < *createCutoff) return false;
    }
    return true;
  };
  std::vector<jsonstrict::Value> kept;
  for (const jsonstrict::Value& c : conversations) {
    if (keep(c)) kept.push_back(c);
  }
  return kept;
}

std::string describeConversationFilters(const ConversationFilterOptions& o) {
  std::vector<std::string> parts;
  auto text = [&](std::string_view prefix, const std::string& value) {
    if (!strutil::Blank(value)) parts.push_back(std::string(prefix) + strutil::Trim(value));
  };
  if (o.Unread) parts.emplace_back("unread messages only");
  if (o.BuyerUnread) parts.emplace_back("buyer unread messages only");
  if (o.MinUnreadCount > 0) parts.push_back(fmt::format("minimum unread count {}", o.MinUnreadCount));
  if (o.SinceHours > 0) parts.push_back(fmt::format("active within {} hours", cpFormatG(o.SinceHours)));
  if (o.SinceDays > 0) parts.push_back(fmt::format("active within {} days", cpFormatG(o.SinceDays)));
  text("active since ", o.SinceDate);
  if (o.NewInquiryWithinDays > 0) parts.push_back(fmt::format("created within {} days", o.NewInquiryWithinDays));
  text("country ", o.Country);
  text("contact level ", o.ContactLevel);
  text("stage ", o.Stage);
  text("buyer name contains ", o.ContactName);
  text("contactZelId ", o.ContactZelID);
  text("contactLoginId ", o.ContactLoginID);
  text("seller name contains ", o.SellerName);
  text("sellerZelId ", o.SellerZelID);
  text("sellerLoginId ", o.SellerLoginID);
  if (!o.Tags.empty()) {
    std::vector<std::string> tags;
    for (const std::string& t : o.Tags) tags.push_back(strutil::Trim(t));
    const std::string match = strutil::Blank(o.TagMatch) ? "any" : strutil::Trim(o.TagMatch);
    parts.push_back(fmt::format("tags {} [{}]", match, strutil::Join(tags, ", ")));
  }
  if (parts.empty()) return "all conversations in source scope";
  return strutil::Join(parts, "; ");
}

}  // namespace sellbox::app::chatanalysis
