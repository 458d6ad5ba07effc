#include "app/chatanalysis/shared/conversation_predicates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "biztime/dates.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using jsonstrict::testing::MustDecode;

using CpTestOptions = ConversationFilterOptions;

ChangedPredicate cpTestChanged(std::set<std::string> names) {
  return [names = std::move(names)](std::string_view n) { return names.count(std::string(n)) > 0; };
}

std::vector<std::string> cpTestIDs(const std::vector<jsonstrict::Value>& kept) {
  std::vector<std::string> ids;
  for (const auto& c : kept) ids.push_back(c.value("conversationId", ""));
  return ids;
}

TEST(ChatConversationFilterNormalize, RefusalsNameTheParameterAndHint) {
  struct Case {
    std::set<std::string> changed;
    std::function<void(CpTestOptions&)> set;
    const char* message;
    const char* hint;
  } cases[] = {
      {{"unread"}, [](CpTestOptions&) {}, "--unread=false is not an active filter",
       "Omit --unread to include conversations regardless of unread state."},
      {{"since-hours"}, [](CpTestOptions&) {}, "--since-hours must be greater than zero", ""},
      {{"since-days"}, [](CpTestOptions& o) { o.SinceDays = std::nan(""); }, "--since-days must be greater than zero", ""},
      {{"min-unread-count"}, [](CpTestOptions& o) { o.MinUnreadCount = -1; }, "--min-unread-count must be greater than zero", ""},
      {{"since-date"}, [](CpTestOptions& o) { o.SinceDate = "  "; }, "--since-date cannot be empty",
       "Provide YYYY-MM-DD or omit --since-date."},
      {{"seller-login-id"}, [](CpTestOptions& o) { o.SellerLoginID = " "; }, "--seller-login-id cannot be empty",
       "Provide a value or omit --seller-login-id."},
      {{}, [](CpTestOptions& o) { o.Country = " ToTal "; }, "--country TOTAL is not supported",
       "Omit --country to include all countries, or provide a specific country."},
      {{"stage"}, [](CpTestOptions& o) { o.Stage = "done"; },
       "--stage must be one of PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, REQUIREMENT, ORDER_NEGOTIATION, CANNOT",
       "Use a supported conversation stage."},
      {{}, [](CpTestOptions& o) { o.TagMatch = "most"; }, "--tag-match must be any or all",
       "Use --tag-match any or --tag-match all."},
      {{}, [](CpTestOptions& o) { o.Tags = {"a", " "}; }, "--tag cannot be empty",
       "Remove empty --tag values or provide a visible tag."},
      {{"tag-match"}, [](CpTestOptions& o) { o.TagMatch = "all"; }, "--tag-match requires at least one --tag",
       "Omit --tag-match when no tag filter is needed."},
  };
  for (const Case& c : cases) {
    CpTestOptions o;
    c.set(o);
    auto got = normalizeConversationFilterOptions(cpTestChanged(c.changed), o);
    ASSERT_FALSE(got) << c.message;
    const errors::Structured* s = got.error().Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, "conversation_filter_value_invalid");
    EXPECT_EQ(s->Hint, c.hint) << c.message;
  }
}

TEST(ChatConversationFilterNormalize, CleansValuesAndIgnoresUnchangedZeroes) {
  CpTestOptions o;
  o.SinceHours = 0;  // not given: requests nothing
  o.Stage = " payment ";
  o.Country = " US ";
  o.Tags = {" VIP ", "vip", "Hot"};
  o.TagMatch = " ALL ";
  auto got = normalizeConversationFilterOptions(cpTestChanged({"stage"}), o);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Stage, "PAYMENT");
  EXPECT_EQ(got->Country, "US");
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"VIP", "Hot"}));
  EXPECT_EQ(got->TagMatch, "all");
  auto defaults = normalizeConversationFilterOptions(nullptr, CpTestOptions{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->TagMatch, "any");
}

// 2026-01-01 08:00 CST as "now".
constexpr std::int64_t kCpNow = 1767225600000;
constexpr std::int64_t kCpHour = 3600000;

const char* kCpFixture = R"({"conversations": [
  {"conversationId": "c1", "unreadMessageCount": 3, "country": "us", "contactName": "Zivo Li",
   "contactZelId": 123, "sellerName": "Anna Shop", "sellerLoginId": "Anna01", "tags": ["vip", "hot", "new"],
   "conversationModifyTime": 1767222000000, "conversationCreateTime": "2025-12-30 10:00:00",
   "hasUnread": false, "latestMessageIsRead": false, "stage": "payment"},
  {"conversationId": "c2", "unreadMessageCount": "1", "contactCountry": "US", "displayName": "Zivo Li",
   "contactZelId": "0123", "tags": ["VIP"], "latestMessageTimestamp": 1767222000000,
   "conversationModifyTime": "2025-12-01T00:00:00Z", "hasUnread": false, "latestMessageIsRead": true},
  {"conversationId": "c3", "unreadMessageCount": "x", "country": null, "contactCountry": "DE",
   "contactLevel": " L2 ", "conversationModifyTime": "yesterday", "conversationCreateTime": 0}
]})";

TEST(ChatConversationFilterApply, PredicatesKeepTheExpectedConversations) {
  const std::vector<jsonstrict::Value> all = MustDecode(kCpFixture)["conversations"];
  struct Case {
    const char* name;
    std::function<void(CpTestOptions&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"none", [](CpTestOptions&) {}, {"c1", "c2", "c3"}},
      {"unread", [](CpTestOptions& o) { o.Unread = true; }, {"c1", "c2"}},
      {"min unread", [](CpTestOptions& o) { o.MinUnreadCount = 2; }, {"c1"}},
      {"buyer unread", [](CpTestOptions& o) { o.BuyerUnread = true; }, {"c1"}},
      {"stage", [](CpTestOptions& o) { o.Stage = "PAYMENT"; }, {"c1"}},
      {"country legacy", [](CpTestOptions& o) { o.Country = "US"; }, {"c1", "c2"}},
      {"country null falls back", [](CpTestOptions& o) { o.Country = "de"; }, {"c3"}},
      {"country ready", [](CpTestOptions& o) { o.Country = "US"; o.ReadyCanonical = true; }, {"c1"}},
      {"level", [](CpTestOptions& o) { o.ContactLevel = "l2"; }, {"c3"}},
      {"name legacy", [](CpTestOptions& o) { o.ContactName = "zivo"; }, {"c1", "c2"}},
      {"name ready", [](CpTestOptions& o) { o.ContactName = "zivo"; o.ReadyCanonical = true; }, {"c1"}},
      {"zel id exact", [](CpTestOptions& o) { o.ContactZelID = "123"; }, {"c1"}},
      {"seller name", [](CpTestOptions& o) { o.SellerName = "ANNA"; }, {"c1"}},
      {"seller login", [](CpTestOptions& o) { o.SellerLoginID = "anna01"; }, {"c1"}},
      {"tags all", [](CpTestOptions& o) { o.Tags = {"VIP", "Hot"}; o.TagMatch = "all"; }, {"c1"}},
      {"tags any", [](CpTestOptions& o) { o.Tags = {"VIP", "Hot"}; }, {"c1", "c2"}},
      // c2's recent latestMessageTimestamp does not count as activity.
      {"since hours", [](CpTestOptions& o) { o.SinceHours = 2; }, {"c1"}},
      {"since days", [](CpTestOptions& o) { o.SinceDays = 40; }, {"c1", "c2"}},
      {"since date", [](CpTestOptions& o) { o.SinceDate = "2026-01-01"; }, {"c1"}},
      {"created", [](CpTestOptions& o) { o.NewInquiryWithinDays = 3; }, {"c1"}},
      {"created too long ago", [](CpTestOptions& o) { o.NewInquiryWithinDays = 1; }, {}},
  };
  for (const Case& c : cases) {
    CpTestOptions o;
    c.set(o);
    auto got = applyConversationFiltersAt(all, o, kCpNow);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(cpTestIDs(*got), c.want) << c.name;
  }
}

TEST(ChatConversationFilterApply, OptionConflictsFail) {
  struct Case {
    std::function<void(CpTestOptions&)> set;
    const char* message;
  } cases[] = {
      // These pass normalisation; application refuses them.
      {[](CpTestOptions& o) { o.SinceHours = 12; o.SinceDate = "2024-05-01"; },
       "--since-hours, --since-days, and --since-date are mutually exclusive"},
      {[](CpTestOptions& o) { o.SinceHours = 12; o.SinceDays = 1; },
       "--since-hours, --since-days, and --since-date are mutually exclusive"},
      {[](CpTestOptions& o) { o.SinceDate = "2024-5-1"; }, "--since-date must use YYYY-MM-DD"},
      {[](CpTestOptions& o) { o.NewInquiryWithinDays = -1; }, "--new-inquiry-within-days must be non-negative"},
      {[](CpTestOptions& o) { o.TagMatch = "some"; }, "--tag-match must be any or all"},
  };
  for (const Case& c : cases) {
    CpTestOptions o;
    c.set(o);
    auto got = applyConversationFiltersAt({}, o, kCpNow);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Self()->Message, c.message);
    EXPECT_EQ(got.error().Self()->Reason, "invalid_parameter_value");
    EXPECT_EQ(got.error().Self()->Subreason, "");
  }
}

TEST(ChatConversationFilterTime, OneInstantInEveryFormAndRefusals) {
  const ChatInstant want = chatInstantFromUnixMillis(kCpNow);
  for (const char* json : {R"(1767225600000)", R"("1767225600000")", R"("2026-01-01T00:00:00Z")",
                           R"(" 2026-01-01 08:00:00 ")", R"("2026-01-01 08:00")"}) {
    auto got = parseSourceTime(MustDecode(json), "t");
    ASSERT_TRUE(got) << json << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << json;
  }
  for (const char* json : {"0", "-5", R"("yesterday")", "1767225600000.5", "true", "{}", R"("2026-01-01")"}) {
    auto got = parseSourceTime(MustDecode(json), "conversationCreateTime");
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Text(),
              "invalid Source contract: conversationCreateTime must be a positive timestamp or supported time string");
    EXPECT_TRUE(chatIsInvalidSourceContract(got.error()));
  }
  EXPECT_EQ(conversationFilterActivityTimestamp(MustDecode(R"({"latestMessageTimestamp": 5})")), std::nullopt);
}

TEST(ChatConversationFilterReady, CapabilityCheckNeedsOneCanonicalField) {
  CpTestOptions o;
  o.BuyerUnread = true;
  const std::vector<jsonstrict::Value> without = {MustDecode(R"({"latestMessageIsRead": "false"})")};
  auto err = validateReadyConversationFilterCapabilities(without, o);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Self()->Message,
            "Ready conversations do not provide canonical field \"latestMessageIsRead\" required by buyerUnread");
  EXPECT_EQ(err.error().Self()->Subreason, "conversation_filter_field_unavailable");
  EXPECT_TRUE(validateReadyConversationFilterCapabilities({}, o));
  o.BuyerUnread = false;
  o.Stage = "PAYMENT";
  EXPECT_FALSE(validateReadyConversationFilterCapabilities({MustDecode(R"({"stage": " "})")}, o));
  EXPECT_TRUE(validateReadyConversationFilterCapabilities(
      {MustDecode(R"({"stage": " "})"), MustDecode(R"({"stage": "QUOTATION"})")}, o));
}

TEST(ChatConversationFilterDescribe, PhrasesInFixedOrder) {
  EXPECT_EQ(describeConversationFilters({}), "all conversations in source scope");
  CpTestOptions o;
  o.Unread = true;
  o.SinceHours = 1.5;
  o.Country = "US";
  o.MinUnreadCount = 2;
  o.Tags = {"VIP", "Hot"};
  EXPECT_EQ(describeConversationFilters(o),
            "unread messages only; minimum unread count 2; active within 1.5 hours; country US; tags any [VIP, Hot]");
  o = {};
  o.SinceDays = 24;
  EXPECT_EQ(describeConversationFilters(o), "active within 24 days");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
