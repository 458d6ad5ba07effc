// The batch pagination and validation records held byte for byte: what is
// written for a full and an empty record, and what each damage reads as.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/rfq/search.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::rfq {
namespace {

// Pins the JSON text of the pagination, validation and merged call-log records by comparing
// encoded strings, so a renamed, moved or newly written member fails a test even when the values
// agree. The first two tests write a full and an empty record, then decode damaged inputs, read
// each into the record and write it again, so that what the reader accepted shows up as text. The
// last test stores two batch logs in a temporary directory and compares what mergeCallLogs makes
// of them.
std::string rfqgBytes(const Json& v) { return jsonstrict::Encode(v); }

TEST(RfqRecordsGolden, PaginationBytesAndReadings) {
  // The values fill the struct by position, so a member added or moved in Pagination shifts them.
  // None is zero or empty, which makes the writer put out its optional members too.
  Pagination full{50, 80, true, 20, "capped", 5, 3, "target_reached"};
  EXPECT_EQ(rfqgBytes(paginationJSON(full)),
            R"({"target_count":50,"requested_target_count":80,"target_count_capped":true,"single_query_limit":20,)"
            R"("limit_notice":"capped","max_calls":5,"actual_calls":3,"stopped_reason":"target_reached"})");
  // Four members are written even when zero or empty; the requested target, the capped flag, the
  // single query limit and the notice are left out at their defaults. The cases below reuse this
  // string for input in which nothing was usable.
  const std::string empty = R"({"target_count":0,"max_calls":0,"actual_calls":0,"stopped_reason":""})";
  EXPECT_EQ(rfqgBytes(paginationJSON({})), empty);
  // Fractions are cut toward zero (7.9 gives 7), a negative stays (-2) and an exponent is accepted
  // (1e2 gives 100). A number too large for the field becomes 0 and is neither clamped nor
  // wrapped: 18446744073709551615 gives 0, not -1, and 1e400 leaves single_query_limit unwritten.
  const struct {
    const char* name;
    std::string input;
    std::string read;
  } cases[] = {
      {"not an object", "[1,2]", empty},
      {"null", "null", empty},
      {"wrong types read as empty",
       R"({"target_count":"5","target_count_capped":1,"limit_notice":7,"max_calls":true,"stopped_reason":null})", empty},
      {"numbers of any form", R"({"target_count":7.9,"max_calls":-2,"actual_calls":1e2,"single_query_limit":1e400})",
       R"({"target_count":7,"max_calls":-2,"actual_calls":100,"stopped_reason":""})"},
      {"unknown members passed over", R"({"x":1,"actual_calls":4,"stopped_reason":"done"})",
       R"({"target_count":0,"max_calls":0,"actual_calls":4,"stopped_reason":"done"})"},
      {"an integer past the range", R"({"target_count":18446744073709551615})", empty},
  };
  for (const auto& c : cases) {
    auto v = jsonstrict::Decode(c.input);
    // The inputs are well-formed JSON with only their content damaged, so decoding must succeed.
    // ASSERT leaves the test on failure, which keeps the dereference below off an empty result.
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(rfqgBytes(paginationJSON(paginationFromJSON(*v))), c.read) << c.name;
  }
}

TEST(RfqRecordsGolden, ValidationBytesAndReadings) {
  Validation full;
  full.RawItemCount = 10;
  full.DisplayableCount = 8;
  full.FilteredByQuality = 1;
  full.SelectedCount = 6;
  full.DuplicateCount = 2;
  full.InvalidCount = 1;
  // Given with missing_rfq_name first but expected with a_first first: reasons are written in key
  // order, not in order of insertion.
  full.InvalidReasons = {{"missing_rfq_name", 1}, {"a_first", 3}};
  full.HasRelaxedResult = true;
  full.HasPartialFailure = true;
  full.FilteredByBuyer = 2;
  // The second filter has no missing fields, so its missing_field_count is left out, while its
  // filtered_count of 0 is still written.
  full.BuyerFilters = {{"c1", "country", "eq", 5, 3, 1, 2}, {"c2", "buyer", "ne", 4, 4, 0, 0}};
  // Totals are written as given, not summed from the filters: the missing count is 0 here although
  // c1 has 1, and the expected totals carry no missing_field_count.
  full.BuyerFilterTotals = BuyerFilterCounts{9, 7, 0, 2};
  full.BuyerSignalTruncations = {{"tags", 30, 20, 1}};
  full.Truncated = true;
  full.DroppedCount = 4;
  full.TruncatedBy = "target_count";
  full.TruncationHint = "hint";
  EXPECT_EQ(rfqgBytes(validationAsJSON(full)),
            R"({"raw_item_count":10,"displayable_count":8,"filtered_by_quality":1,"selected_count":6,)"
            R"("duplicate_count":2,"invalid_count":1,"invalid_reasons":{"a_first":3,"missing_rfq_name":1},)"
            R"("has_relaxed_result":true,"has_partial_failure":true,"filtered_by_buyer":2,)"
            R"("buyer_filters":[{"call_id":"c1","field":"country","op":"eq","evaluated_count":5,"matched_count":3,)"
            R"("missing_field_count":1,"filtered_count":2},{"call_id":"c2","field":"buyer","op":"ne",)"
            R"("evaluated_count":4,"matched_count":4,"filtered_count":0}],)"
            R"("buyer_filter_totals":{"evaluated_count":9,"matched_count":7,"filtered_count":2},)"
            R"("buyer_signal_truncations":[{"field":"tags","original_item_count":30,"kept_item_count":20,)"
            R"("overlong_element_count":1}],"truncated":true,"dropped_count":4,"truncated_by":"target_count",)"
            R"("truncation_hint":"hint"})");
  // Both has_ flags are written even when false, unlike truncated, which is left out when unset,
  // as are the filter, reason and truncation members.
  const std::string empty = R"({"raw_item_count":0,"displayable_count":0,"selected_count":0,"duplicate_count":0,)"
                            R"("invalid_count":0,"has_relaxed_result":false,"has_partial_failure":false})";
  EXPECT_EQ(rfqgBytes(validationAsJSON({})), empty);
  // The stored file read back whole.
  auto back = jsonstrict::Decode(rfqgBytes(validationAsJSON(full)));
  ASSERT_TRUE(back);
  // Comparing encoded text covers the nested lists and the optional totals in one check.
  EXPECT_EQ(rfqgBytes(validationAsJSON(validationFromJSON(*back))), rfqgBytes(validationAsJSON(full)));
  // A list of the wrong type is dropped, but a wrong element inside a proper list keeps its place
  // as an empty one: [5,null,{...}] reads as three filters, the third with field f, matched 2 from
  // 2.5 and evaluated 0 from "2". Reason keys likewise survive with a count of 0. Totals given as
  // [] are absent, while an object with one bad member is present with that member at 0.
  const struct {
    const char* name;
    std::string input;
    std::string read;
  } cases[] = {
      {"not an object", "\"x\"", empty},
      {"wrong types read as empty",
       R"({"raw_item_count":"3","invalid_reasons":[1],"has_relaxed_result":1,"buyer_filters":{},)"
       R"("buyer_filter_totals":[],"buyer_signal_truncations":"x","truncated":"yes","truncated_by":5})",
       empty},
      {"elements of another type are empty elements",
       R"({"buyer_filters":[5,null,{"call_id":1,"field":"f","evaluated_count":"2","matched_count":2.5}],)"
       R"("buyer_signal_truncations":[[]]})",
       R"({"raw_item_count":0,"displayable_count":0,"selected_count":0,"duplicate_count":0,"invalid_count":0,)"
       R"("has_relaxed_result":false,"has_partial_failure":false,"buyer_filters":[{"call_id":"","field":"","op":"",)"
       R"("evaluated_count":0,"matched_count":0,"filtered_count":0},{"call_id":"","field":"","op":"",)"
       R"("evaluated_count":0,"matched_count":0,"filtered_count":0},{"call_id":"","field":"f","op":"",)"
       R"("evaluated_count":0,"matched_count":2,"filtered_count":0}],"buyer_signal_truncations":[{"field":"",)"
       R"("original_item_count":0,"kept_item_count":0,"overlong_element_count":0}]})"},
      {"reason counts of any form", R"({"invalid_reasons":{"b":"2","a":1.5,"c":null,"d":7}})", R"({"raw_item_count":0,"displayable_count":0,"selected_count":0,"duplicate_count":0,"invalid_count":0,)"
       R"("invalid_reasons":{"a":1,"b":0,"c":0,"d":7},"has_relaxed_result":false,"has_partial_failure":false})"},
      {"totals of another type inside", R"({"buyer_filter_totals":{"evaluated_count":"x","filtered_count":3}})", R"({"raw_item_count":0,"displayable_count":0,"selected_count":0,"duplicate_count":0,"invalid_count":0,)"
       R"("has_relaxed_result":false,"has_partial_failure":false,)"
       R"("buyer_filter_totals":{"evaluated_count":0,"matched_count":0,"filtered_count":3}})"},
  };
  for (const auto& c : cases) {
    auto v = jsonstrict::Decode(c.input);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(rfqgBytes(validationAsJSON(validationFromJSON(*v))), c.read) << c.name;
  }
}

// Coverage entries and degraded calls as batches store them, merged over a
// run: what each reads as, and the bytes the merged log writes again.
TEST(RfqRecordsGolden, CoverageAndDegradedCallsMerge) {
  strutil::ScopedTempDir dir;
  // mergeCallLogs is handed the directory above this one, so the folder name and the b001/b002
  // file names are part of what is tested.
  const std::filesystem::path batches = dir.path() / "rfq_batches";
  std::filesystem::create_directories(batches);
  // A starts complete with 2.7 items, read as 2, and B starts incomplete with 1. The bare 5 and 7
  // are not objects and become entries with an empty call_id.
  strutil::WriteTestFile(batches / "b001.call_log.json",
                         R"({"coverage":{"complete":[{"call_id":"A","dimension":"d","items_got":2.7}],)"
                         R"("incomplete":[{"call_id":"B","reason":"timeout","pages_failed":"1","items_got":1},5]},)"
                         R"("degraded":[{"call_id":"A","fallback_type":"f","dropped_params":["x",1,null,"y"],)"
                         R"("params_actually_sent":{"b":1,"a":[{"d":1,"c":2}]}},)"
                         R"({"call_id":"B","fallback_type":"g","dropped_params":"z","disclosure_required":true,)"
                         R"("params_actually_sent":null},7]})");
  // The two calls swap lists here. The later entry decides list, reason and dimension, while items
  // add up: B ends complete with 1 + 3 = 4, and A ends incomplete with 2 + 0 = 2, without its
  // dimension d because 9 reads as empty.
  strutil::WriteTestFile(batches / "b002.call_log.json",
                         R"({"coverage":{"complete":[{"call_id":"B","items_got":3,"reason":"ignored"}],)"
                         R"("incomplete":[{"call_id":"A","dimension":9,"reason":"late","pages_failed":2}]},)"
                         R"("degraded":[{"call_id":"A","fallback_type":"f","dropped_params":["x","y"],)"
                         R"("disclosure_required":"yes"},{"call_id":"C","disclosure_required":false,)"
                         R"("params_actually_sent":"text"}]})");
  MergedDiagnostics m = mergeCallLogs(dir.path().string(), nullptr, 0, 0, "");
  // Fallback f of call A is in both batches but is written once, with the parameters sent that the
  // first batch stored. Keys nested in those parameters come out sorted, and a disclosure_required
  // of "yes" reads as false.
  EXPECT_EQ(jsonstrict::Encode(m.callLog), R"({"calls":null,"coverage":{"complete":[{"call_id":"B","items_got":4}],"incomplete":[{"call_id":"A",)"
            R"("reason":"late","pages_failed":2,"items_got":2},{"call_id":"","items_got":0}]},"degraded":[{"call_id":"A",)"
            R"("fallback_type":"f","dropped_params":["x","y"],"params_actually_sent":{"a":[{"c":2,"d":1}],"b":1},)"
            R"("disclosure_required":false},{"call_id":"B","fallback_type":"g","dropped_params":[],)"
            R"("disclosure_required":true},{"call_id":"","fallback_type":"","dropped_params":[],)"
            R"("disclosure_required":false},{"call_id":"C","fallback_type":"","dropped_params":[],)"
            R"("params_actually_sent":"text","disclosure_required":false}],"normalized_intent":null,)"
            R"("pagination":{"target_count":0,"max_calls":0,"actual_calls":0,"stopped_reason":""},)"
            R"("quality_filter":false,"run_id":"","user_query":""})");
  // A DegradedCall built in code starts with disclosure_required true, whereas a stored entry
  // lacking the member reads as false, as in the merged log above.
  EXPECT_EQ(jsonstrict::Encode(degradedJSON({DegradedCall{}})), R"([{"call_id":"","fallback_type":"","dropped_params":[],"disclosure_required":true}])");
}

}  // namespace
}  // namespace sellbox::app::rfq
