/*
 * Pins down how an RFQ search spec gets from JSON to checked calls: strict decoding, reporting of
 * unknown keys, upgrade of the older single-call layout, clamping of limits, and validation of
 * internal and external calls. Most tests walk a table of small JSON documents through one
 * function and compare the error's reason, subreason or message fragment. Those strings are
 * therefore part of the expected behaviour, and rewording one breaks a case here. The tests share
 * no state; each builds its own specs and options.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/rfq/search.hpp"
#include "app/rfq/test_support.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;

// Maps success to "ok", so a table can hold valid and invalid cases in the same column. Find() is
// dereferenced only when an error is set.
[[maybe_unused]] std::string reasonOf(const errors::Error& err) { return err ? err.Find()->Reason : std::string("ok"); }
// Unlike reasonOf, success and an error without a subreason both give an empty string, so callers
// must first check that there is an error.
std::string subreasonOf(const errors::Error& err) { return err ? err.Find()->Subreason : std::string(); }

// Key case and extra keys are tolerated: "RUN_ID" and "Calls" still fill the spec and "extra" does
// not fail it.
TEST(RFQSpec, DecodingIsStrictAboutTypesAndLenientAboutKeys) {
  auto ok = decodeSpec(parse(R"({"RUN_ID":"r","Calls":[{"call_id":"a","page":2,"params":{"x":1}}],"extra":[1]})"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->RunID, "r");
  ASSERT_EQ(ok->Calls.size(), 1u);
  EXPECT_EQ(ok->Calls[0].Page, 2);
  // Each document has one value of the wrong JSON type. Even 2.0 is refused as a page, and an
  // object is not accepted where the calls array belongs.
  for (const char* bad : {R"({"calls":[{"page":"2"}]})", R"({"calls":[{"page":2.0}]})", R"({"calls":[{"call_id":7}]})",
                          R"({"calls":{"a":1}})", R"({"quality_filter":"true"})", R"([1])"}) {
    EXPECT_FALSE(decodeSpec(parse(bad))) << bad;
  }
  // A JSON null counts as an empty spec, whereas the array [1] above is an error.
  auto empty = decodeSpec(parse("null"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Calls.empty());
}

TEST(RFQSpec, UnknownKeysAreListedByPath) {
  struct Case {
    const char* spec;
    bool legacy;
    std::vector<std::string> unknown;
  };
  // Keys inside params are not reported, so "anything" passes, and matching ignores case as in
  // decoding. Paths use the position in the original array: the null at external_calls[0] is
  // skipped but still counted, which makes the next entry external_calls[1].
  const std::vector<Case> cases = {
      {R"({"run_id":"r","USER_QUERY":"q","calls":[{"call_id":"a","params":{"anything":1}}]})", false, {}},
      {R"({"keywords":["led"],"calls":[{"call_id":"a","searchText":"led","buyer_filters":[{"field":"f","opp":"x"}]}]})",
       false, {"keywords", "calls[0].searchText", "calls[0].buyer_filters[0].opp"}},
      {R"({"external_calls":[null,{"call_id":"x","note":1}]})", false, {"external_calls[1].note"}},
      // A legacy document is one call at the top level: its keys are known.
      {R"({"call_id":"a","page":1,"params":{"searchText":"led"},"extra":1})", true, {"extra"}},
      {R"({"call_id":"a","page":1,"params":{"searchText":"led"}})", false, {"call_id", "page", "params"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(specUnknownKeys(parse(c.spec), c.legacy), c.unknown) << c.spec;
  }
  // No unknown keys must give an empty text, so that nothing is printed for a clean spec.
  EXPECT_EQ(unknownKeysWarning({}), "");
  EXPECT_TRUE(unknownKeysWarning({"keywords"}).starts_with("ignored unknown spec keys: keywords;"));
}

TEST(RFQSpec, ToolArgumentsBesideParamsAreNamedInTheMissingConditionError) {
  // The search text sits one level too high, so params is empty and the call has no condition. The
  // error has to name the misplaced key as well as the missing condition, and its hint says where
  // to move it.
  auto spec = decodeSpec(parse(R"({"calls":[{"call_id":"q1","searchText":"led","params":{}}]})"));
  ASSERT_TRUE(spec) << spec.error().Text();
  errors::Error err = validateRFQCalls(*spec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Find()->Reason, "missing_search_condition");
  EXPECT_NE(err.Text().find("calls[0] has searchText beside params"), std::string::npos) << err.Text();
  EXPECT_NE(err.Find()->Hint.find("Move searchText into the call's params object"), std::string::npos);
}

TEST(RFQSpec, LegacySingleCallUpgrade) {
  Spec spec;
  // The page is taken from params.pageNum, here 3, while the generated call id keeps its fixed p01
  // ending.
  ASSERT_TRUE(upgradeLegacySingleCallSpec(parse(R"({"params":{"searchText":"led","pageNum":3}})"), spec));
  const CallSpec& c = spec.Calls.at(0);
  EXPECT_EQ(c.CallID, "rfq_q01_legacy_p01");
  EXPECT_EQ(c.Dimension, "keyword");
  EXPECT_EQ(c.MatchLevel, "strict");
  EXPECT_EQ(c.QueryIndex, 1);
  EXPECT_EQ(c.Page, 3);
  // Empty params give nothing to upgrade, and the function reports that by returning false.
  EXPECT_FALSE(upgradeLegacySingleCallSpec(parse(R"({"params":{}})"), spec));
  EXPECT_EQ(inferLegacyCallDimension(parse(R"({"categoryIds":[7]})")), "category");
  EXPECT_EQ(inferLegacyCallDimension(parse(R"({"pageSize":5})")), "legacy");
  // The lenient reader does not fail on a bad type: the string "3" becomes 0, and 2.5 is cut down
  // to 2.
  EXPECT_EQ(lenientIntField(parse(R"({"a":"3","b":2.5})"), "a"), 0);
  EXPECT_EQ(lenientIntField(parse(R"({"a":"3","b":2.5})"), "b"), 2);
}

TEST(RFQSpec, SearchLimits) {
  struct Case {
    std::int64_t target, display;
    bool displayGiven;
    std::int64_t wantTarget, wantDisplay, wantRequested;
  };
  // Both limits are capped at 200. A display limit that was not given follows the target, so 50
  // becomes 30 for a target of 30 and 200 for a target of 500; a given one stays at 50 or is only
  // capped, 300 to 200. The requested count is kept only when the target was cut, as with 500, and
  // is otherwise 0.
  for (const Case& c : std::vector<Case>{{500, 50, false, 200, 200, 500},
                                         {30, 50, false, 30, 30, 0},
                                         {30, 50, true, 30, 50, 0},
                                         {50, 300, true, 50, 200, 0}}) {
    WorkflowOptions o;
    o.TargetCount = c.target;
    o.MaxDisplay = c.display;
    o.MaxDisplayGiven = c.displayGiven;
    normalizeSearchLimits(o);
    EXPECT_EQ(o.TargetCount, c.wantTarget);
    EXPECT_EQ(o.MaxDisplay, c.wantDisplay);
    EXPECT_EQ(o.RequestedTargetCount, c.wantRequested);
    EXPECT_EQ(o.TargetCountCapped, c.wantRequested != 0);
  }
}

TEST(RFQSpec, InternalCallChecks) {
  struct Case {
    std::string params;
    std::string want;
    std::string messagePart;
  };
  // Eleven exclude words are reported as too many although the search condition is missing too, so
  // the count check wins. Blank text and a string in place of the batchSearchWords list do not
  // count as a condition. excludeWords beside categoryIds alone lacks the search text it depends
  // on.
  const std::vector<Case> cases = {
      {R"({"searchText":"led"})", "ok", ""},
      {R"({"categoryIds":[1],"searchText":"led"})", "ok", ""},
      {R"({"excludeWords":["1","2","3","4","5","6","7","8","9","10","11"]})", "invalid_parameter_value",
       "excludeWords accepts at most 10 values"},
      {R"({"batchSearchWords":"led"})", "missing_search_condition", "cannot all be empty"},
      {R"({"searchText":"   "})", "missing_search_condition", ""},
      {R"({"searchText":"a","fullMatchSearchText":"b"})", "param_conflict", ""},
      {R"({"categoryIds":[1],"excludeWords":["x"]})", "param_dependency_missing", ""},
  };
  for (const Case& c : cases) {
    Spec spec;
    // The first call is valid, so an error must point at index 1. The second has no id, which
    // makes the message fall back to "call[1]: ".
    spec.Calls = {CallSpec{}, CallSpec{}};
    spec.Calls[0].CallID = "ok";
    spec.Calls[0].Params = parse(R"({"searchText":"x"})");
    spec.Calls[1].Params = parse(c.params);
    errors::Error err = validateRFQCalls(spec);
    EXPECT_EQ(reasonOf(err), c.want) << c.params;
    if (err) {
      EXPECT_NE(err.Find()->Message.find("call[1]: "), std::string::npos) << err.Text();
      EXPECT_NE(err.Find()->Message.find(c.messagePart), std::string::npos) << err.Text();
    }
  }
}

TEST(RFQSpec, BuyerFiltersAreNormalisedAndChecked) {
  // Validation rewrites the filters in place, trimming and lowercasing field and op, and returns
  // an empty string on success. 3.0 passes as a value because it is a whole number; 3.5 does not.
  std::vector<BuyerFilter> ok = {{" Valid_RFQ_Count ", "GTE", parse("3.0")}};
  EXPECT_EQ(validateBuyerFilters(ok), "");
  EXPECT_EQ(ok[0].Field, "valid_rfq_count");
  EXPECT_EQ(ok[0].Op, "gte");
  for (const char* value : {R"("3")", "3.5", "null", "true"}) {
    std::vector<BuyerFilter> bad = {{"login_days", "eq", parse(value)}};
    EXPECT_EQ(validateBuyerFilters(bad), "buyer_filters[0].value must be a finite integer") << value;
  }
  // The first filter is valid, which proves that the message carries the index of the failing one.
  std::vector<BuyerFilter> field = {{"login_days", "eq", parse("1")}, {"login_day", "eq", parse("1")}};
  EXPECT_EQ(validateBuyerFilters(field), R"(buyer_filters[1].field "login_day" is unsupported)");
  std::vector<BuyerFilter> op = {{"login_days", "ne", parse("1")}};
  EXPECT_EQ(validateBuyerFilters(op), R"(buyer_filters[0].op "ne" is unsupported)");
}

TEST(RFQSpec, ExternalCallChecks) {
  struct Case {
    std::string params;
    std::string subreason;  // "ok" when valid
    std::string part;
  };
  // Platform names are trimmed but case-sensitive: " MIC " passes and "mic" fails. An empty list
  // is fine for requiredKeywords and countries but not for sourcePlatforms. The ten-digit time is
  // refused and the thirteen-digit one accepted, even when written with .0. An explicit null
  // pageNum is an error, not an absent field.
  const std::vector<Case> cases = {
      {R"({"keywords":["led"],"requiredKeywords":[],"countries":[],"sourcePlatforms":[" MIC "]})", "ok", ""},
      {R"({"keywords":["led"],"searchText":"a","categoryIds":[1]})", "unsupported_external_param", "\"categoryIds\""},
      {R"({})", "", "keywords cannot be empty"},
      {R"({"keywords":"led"})", "invalid_keyword_filter", ""},
      {R"({"keywords":["a",""]})", "invalid_keyword_filter", ""},
      {R"({"keywords":["1","2","3","4","5","6","7","8","9","10","11"]})", "keyword_limit_exceeded", ""},
      {R"({"keywords":["a"],"sourcePlatforms":[]})", "invalid_source_platform", "MIC and/or TRADEWHEEL"},
      {R"({"keywords":["a"],"sourcePlatforms":["mic"]})", "invalid_source_platform", "unsupported source platform \"mic\""},
      {R"({"keywords":["a"],"postTimeStart":1700000000})", "invalid_time_filter", ""},
      {R"({"keywords":["a"],"postTimeStart":1700000000000.0})", "ok", ""},
      {R"({"keywords":["a"],"postTimeStart":1700000000000.5})", "invalid_time_filter", ""},
      {R"({"keywords":["a"],"expiredTimeStart":1700000000001,"expiredTimeEnd":1700000000000})", "invalid_time_range",
       "expiredTimeStart must not be later than expiredTimeEnd"},
      {R"({"keywords":["a"],"quantityMin":-1})", "invalid_numeric_filter", ""},
      {R"({"keywords":["a"],"budgetMin":100,"budgetMax":50})", "invalid_numeric_range", ""},
      {R"({"keywords":["a"],"quantityMin":5})", "ok", ""},
      {R"({"keywords":["a"],"buyerVerified":"true"})", "invalid_boolean_filter", ""},
      {R"({"keywords":["a"],"pageSize":21})", "invalid_page_size", ""},
      {R"({"keywords":["a"],"pageNum":null})", "invalid_page_number", ""},
  };
  for (const Case& c : cases) {
    CallSpec call;
    call.Params = parse(c.params);
    errors::Error err = validateExternalCalls({call});
    if (c.subreason == "ok") {
      EXPECT_FALSE(err) << c.params << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.params;
    EXPECT_EQ(subreasonOf(err), c.subreason) << c.params;
    EXPECT_NE(err.Text().find("external_calls[0]: "), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.part), std::string::npos) << err.Text();
  }
  // Buyer filters are refused on external calls. With an id present, the message starts with the
  // trimmed id instead of the index.
  CallSpec filtered;
  filtered.CallID = " x9 ";
  filtered.Params = parse(R"({"keywords":["a"]})");
  filtered.BuyerFilters = {{"login_days", "gte", parse("1")}};
  errors::Error err = validateExternalCalls({filtered});
  EXPECT_EQ(reasonOf(err), "param_dependency_missing");
  EXPECT_EQ(err.Find()->Message.rfind("x9: ", 0), 0u);
}

TEST(RFQSpec, ValidationErrorsNameTheSource) {
  errors::Error check = errors::NewValidation("q1: boom", {errors::WithReason("param_conflict")});
  // Naming a source adds a prefix to the message but must keep the original reason, since callers
  // branch on it.
  errors::Error wrapped = callValidationError("--json-file \"a.json\"", check);
  EXPECT_EQ(wrapped.Find()->Message, "--json-file \"a.json\" is not a valid RFQ spec: q1: boom");
  EXPECT_EQ(wrapped.Find()->Reason, "param_conflict");
  // Without a source the message stays as it was, and an error that was not a validation error
  // gains the invalid-shape subreason.
  errors::Error plain = callValidationError("", errors::New("bad"));
  EXPECT_EQ(plain.Find()->Message, "bad");
  EXPECT_EQ(plain.Find()->Subreason, "rfq_spec_invalid_shape");
}

}  // namespace
}  // namespace sellbox::app::rfq
