/*
 * Checks row extraction, member identity and the binding lookup against small inline JSON answers.
 * The row cases run from a table of answer and expected rows, while the binding test swaps a fake
 * resolver into the shared factory and puts the former one back afterwards.
 */
#include "storedata/date_buckets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarvostorage/resolver.hpp"

namespace sellbox::storedata {
namespace {

using AbcoreBucketTestJSON = jsonstrict::Value;

AbcoreBucketTestJSON abcoreRows(const std::vector<AbcoreBucketTestJSON>& rows) {
  // Starting from an explicit array matters for no rows: a default value would be null and would
  // not equal the expected [].
  AbcoreBucketTestJSON out = AbcoreBucketTestJSON::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

TEST(AbcoreDateBucketsTest, RowsFromAnswersOfEveryShape) {
  struct Case {
    const char* answer;
    const char* rows;
  } cases[] = {
      // Buckets in date order, statDate stamped unless present; other keys ignored.
      {R"({"success": true, "data": {"2025-01-02": [{"v": 2}], "2025-01-01": [{"v": 1}, {"v": 3, "statDate": null}, 5],
          "total": 5}})",
       R"([{"v": 1, "statDate": "2025-01-01"}, {"v": 3, "statDate": null}, {"v": 2, "statDate": "2025-01-02"}])"},
      {R"({"success": true, "data": [{"2025-01-01": [{"a": 1}]}, {"2025-01-02": [{"b": 2}]}]})",
       R"([{"a": 1, "statDate": "2025-01-01"}, {"b": 2, "statDate": "2025-01-02"}])"},
      // One list entry without a date key: the list as it stands.
      {R"({"success": true, "data": [{"2025-01-01": [{"a": 1}]}, {"x": [1]}]})",
       R"([{"2025-01-01": [{"a": 1}]}, {"x": [1]}])"},
      {R"({"success": true, "data": {"returnValue": [{"r": 1}]}})", R"([{"r": 1}])"},
      {R"({"success": false, "data": [{"r": 1}]})", R"([{"r": 1}])"},
      {R"({"success": true, "data": {"data": {"2025-01-01": [{"d": 1}]}, "returnValue": null}})",
       R"([{"d": 1, "statDate": "2025-01-01"}])"},
      // Buckets whose lists hold no objects, or an early empty list, end the search.
      {R"({"returnValue": {"2025-01-01": [1, 2]}, "data": [{"late": 1}]})", R"([])"},
      {R"({"returnValue": [], "data": [{"late": 1}]})", R"([])"},
      // Keys that only look like dates are not buckets.
      {R"({"success": true, "data": {"2025-13-01": [{"a": 1}], "2025-1-5": [{"b": 1}]}})", R"([])"},
      {R"("text")", R"([])"},
  };
  for (const auto& c : cases) {
    // The comparison covers row order as well as content, so the bucket sorting is checked too.
    // The success flag plays no part in these expectations: one case has it false and still yields
    // its rows.
    const auto got = analysisBriefRowsFromPossibleDateBuckets(AbcoreBucketTestJSON::parse(c.answer));
    EXPECT_EQ(abcoreRows(got), AbcoreBucketTestJSON::parse(c.rows)) << c.answer;
  }
  // An empty list is not date buckets, yet the row function still returns no rows for it, because
  // it then takes the list as it stands.
  EXPECT_FALSE(expandAnalysisBriefDateBuckets(AbcoreBucketTestJSON::array()).has_value());
  auto noObjects = expandAnalysisBriefDateBucketMap(AbcoreBucketTestJSON::parse(R"({"2025-01-01": ["x"]})"));
  // An engaged but empty result differs from nullopt: a date key was found, but its list held no
  // objects.
  ASSERT_TRUE(noObjects.has_value());
  EXPECT_TRUE(noObjects->empty());
  EXPECT_FALSE(expandAnalysisBriefDateBucketMap(AbcoreBucketTestJSON::parse(R"({"2025-01-01": {}})")).has_value());
}

TEST(AbcoreDateBucketsTest, IdentityFromTheMemberList) {
  // The first member is self without admin and the second is both, so the id comes from the second
  // and the login from the first. The blank shopName makes the name fall through to companyName,
  // and 1234567.0 must lose its fraction.
  const auto answer = AbcoreBucketTestJSON::parse(R"({"success": true, "data": [
      {"self": true, "admin": false, "zelId": 1, "loginId": " first-login ", "shopName": "  ", "companyName": "Acme Co"},
      {"self": true, "admin": true, "zelId": 1234567.0, "loginId": "second", "shopName": "Other"}]})");
  EXPECT_EQ(firstAnalysisBriefZelID(answer), "1234567");
  EXPECT_EQ(selfAnalysisBriefShopID(answer), "first-login");
  EXPECT_EQ(firstAnalysisBriefShopName(answer), "Acme Co");

  // A bare list without a wrapper is read as well. The text "true" is not the boolean, so the
  // first member is passed over.
  const auto textFlags = AbcoreBucketTestJSON::parse(
      R"([{"self": "true", "admin": true, "zelId": 9, "loginId": "t"}, {"self": true, "admin": true, "loginId": "u"}])");
  EXPECT_EQ(selfAnalysisBriefShopID(textFlags), "u");
  EXPECT_EQ(firstAnalysisBriefZelID(textFlags), "");  // the deciding member has no zelId

  // The null returnValue is skipped, which lets members supply the list.
  const auto viaMembers = AbcoreBucketTestJSON::parse(
      R"({"success": true, "data": {"returnValue": null, "members": [{"self": true, "admin": true, "zelId": "42"}]}})");
  EXPECT_EQ(firstAnalysisBriefZelID(viaMembers), "42");
  // Here the inner data object is present and not null, so it settles the search although it is no
  // list, and members is never reached.
  const auto nested = AbcoreBucketTestJSON::parse(
      R"({"success": true, "data": {"data": {"x": 1}, "members": [{"self": true, "admin": true, "zelId": "42"}]}})");
  EXPECT_EQ(firstAnalysisBriefZelID(nested), "");
  EXPECT_EQ(firstAnalysisBriefShopName(AbcoreBucketTestJSON::parse(R"({"success": true, "data": []})")), "");
  EXPECT_EQ(firstAnalysisBriefShopName(AbcoreBucketTestJSON::parse(R"([{"nickName": "nick"}])")), "nick");
}

class AbcoreFakeResolver final : public tarvostorage::Resolver {
 public:
  explicit AbcoreFakeResolver(bool fail) : fail_(fail) {}
  std::expected<tarvostorage::ResolvedStorage, errors::Error> Resolve(const ctx::Context&,
                                                                      std::string_view domain) const override {
    if (fail_) return std::unexpected(errors::New("no binding"));
    tarvostorage::ResolvedStorage storage;
    storage.Domain = std::string(domain);
    // The padding shows that the caller trims the login.
    storage.LoginID = "  seller-login ";
    return storage;
  }
  // The lookup under test calls only Resolve, so no expectation depends on this default binding.
  std::expected<tarvostorage::AccountBinding, errors::Error> ResolveCurrentAccountBinding(
      const ctx::Context&, std::string_view) const override {
    return tarvostorage::AccountBinding{};
  }

 private:
  bool fail_;
};

TEST(AbcoreDateBucketsTest, CurrentShopIDFromTheAccountBinding) {
  auto& factory = analysisBriefStorageResolverFactory();
  // The factory reference is shared by the whole process, so the fake would leak into later tests
  // without the restore at the end. EXPECT failures do not leave the function, so that restore is
  // still reached after one.
  const auto saved = factory;
  factory = [] { return std::make_shared<AbcoreFakeResolver>(false); };
  EXPECT_EQ(currentAnalysisBriefShopID(nullptr), "seller-login");
  factory = [] { return std::make_shared<AbcoreFakeResolver>(true); };
  EXPECT_EQ(currentAnalysisBriefShopID(nullptr), "");
  factory = saved;
}

}  // namespace
}  // namespace sellbox::storedata
