/*
 * Runs the supplier candidate code from ranking responses to a frozen selection, with real files
 * in a temporary directory. One fixture writes response files and summarises them; the other
 * builds a summary by hand, writes it as JSON and selects from that file, so decoding is exercised
 * too. Expected texts are compared in full in many places, which makes error messages, warning
 * codes and the Chinese selection reasons part of the tested behaviour. The last test joins both
 * halves and compares the bytes of two runs.
 */
#include "competitoranalysis/evidence/supplier_candidates.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The order in which the summary lists its requests, whatever order a test passes them in. The
// Selection fixture also creates one request per key from this list.
const std::vector<std::string> kOrder = {"rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"};

// The label becomes the host and so the identity of the store; the name can differ to bring about
// a conflict. The products are fixed, so a test that wants a product conflict writes its row out
// by hand.
std::string supplier(const std::string& label, const std::string& name = "") {
  return R"({"companyName": ")" + (name.empty() ? label : name) + R"(", "url": "https://)" + label +
         R"(.en.veltrix.com/", "mainProducts": "lamp, desk"})";
}

class CandidateSummary : public ::testing::Test {
 protected:
  // A request of the ranking whose response file holds `rows` (a JSON list
  // text); nullptr leaves the request failed.
  SupplierCandidateFetchRequest ranking(const std::string& key, const char* rows, const char* status = nullptr) {
    // A failed request returns before any file is written and leaves response_file empty, so the
    // code under test has nothing to open for it.
    SupplierCandidateFetchRequest r;
    r.order_by = key;
    r.attempts = 1;
    r.request_file = "mcp-requests/supplier-" + key + ".json";
    if (rows == nullptr) {
      r.status = "failed";
      r.error = "timeout";
      return r;
    }
    // The status can be set apart from the rows, which lets a test claim "success_empty" for a
    // file that does hold suppliers.
    r.status = status ? status : "success_with_data";
    r.response_file = (tmp_.path() / ("supplier-" + key + ".json")).string();
    // The rows sit two levels deep, under data and then suppliers, so the row lookup has to go
    // through the wrapper object.
    strutil::WriteTestFile(r.response_file, std::string(R"({"data": {"suppliers": )") + rows + "}}");
    return r;
  }
  SupplierCandidateSummary summarize(const std::vector<SupplierCandidateFetchRequest>& requests,
                                     const json& scope = json{{"discovery_stage", "leaf"}}) {
    // A failed call is recorded with its error text and the test goes on with a default summary.
    auto s = SummarizeSupplierCandidateFiles(ctx::Context{}, scope, requests, kOrder);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : SupplierCandidateSummary{};
  }
  strutil::ScopedTempDir tmp_{"ca-candidates"};
};

// Covers merging, ordering, counting and warnings in one summary. The GMV ranking gives c, b and
// a; the visitor ranking gives x1 to x6 and a second row for a, so ten usable rows become nine
// stores.
TEST_F(CandidateSummary, RankingsMergeIntoOneRowPerStore) {
  // Two unusable rows end this list on purpose: a bare number at row 4 and an object without a URL
  // at row 5. They raise the request's count to 5 but yield no candidate.
  const std::string gmv = "[" + supplier("c") + "," + supplier("b") + "," + supplier("a") + ", 7, {\"name\": \"x\"}]";
  const std::string uv = "[" + supplier("x1") + "," + supplier("x2") + "," + supplier("x3") + "," + supplier("x4") + "," +
                         supplier("x5") + "," + supplier("x6") + ", " +
                         R"({"companyName": "A other", "url": "a.m.en.veltrix.com", "mainProducts": "chair"}])";
  // Given out of order: written in the ranking order.
  auto s = summarize({ranking("uv_detail", uv.c_str(), "success_empty"), ranking("rec_ord_amt", gmv.c_str()),
                      ranking("ab_cnt", nullptr), ranking("prepay_ord_cnt", "[]")});
  EXPECT_EQ(s.requests[0].order_by, "rec_ord_amt");
  EXPECT_EQ(s.requests[3].order_by, "uv_detail");
  EXPECT_EQ(s.requests[3].status, "success_with_data");  // rows found overrule "empty"
  EXPECT_EQ(s.requests[0].candidate_count, 5);           // every row counts, valid or not
  // One failed ranking (ab_cnt) is enough for "partial"; the empty one (prepay_ord_cnt) is a valid
  // answer and merely leaves a warning.
  EXPECT_EQ(s.delivery_status, "partial");
  EXPECT_EQ(s.fallback_state, "candidates_available");
  ASSERT_EQ(s.candidate_count, 9);
  // Store a was third in its first ranking but comes first here, since rows are not left in the
  // order they were found.
  const SupplierCandidateSummaryRow& a = s.suppliers[0];
  // The second row for this store came with the mobile host a.m.en and no scheme; both spellings
  // reduce to this one domain, which is what makes them merge.
  EXPECT_EQ(a.domain, "a.en.veltrix.com");
  // 3 is its place in the GMV list. 7 is its place in the visitor list, after x1 to x6.
  EXPECT_EQ(a.source_rankings, (std::map<std::string, std::int64_t>{{"rec_ord_amt", 3}, {"uv_detail", 7}}));
  EXPECT_EQ(a.supplier_name, "a");  // the first ranking's identity stays
  // The list is in alphabetical order, not in the order the problems were met; the conflicts found
  // in the visitor ranking stand before the row faults of the GMV ranking.
  EXPECT_EQ(s.warnings, (std::vector<std::string>{"confirmed_empty_ranking:prepay_ord_cnt",
                                                  "identity_conflict:a.en.veltrix.com:main_products",
                                                  "identity_conflict:a.en.veltrix.com:supplier_name",
                                                  "rec_ord_amt:row_4_not_object", "rec_ord_amt:row_5_missing_store_url"}));
}

// Three ways to end up without candidates: all rankings failed, rankings answered but gave nothing
// usable, and a response that cannot be parsed. The first two are summaries, the third is an
// error.
TEST_F(CandidateSummary, EmptyAndUnavailableRankings) {
  auto none = summarize({ranking("rec_ord_amt", nullptr), ranking("uv_detail", nullptr)});
  EXPECT_EQ(none.delivery_status, "partial");
  EXPECT_EQ(none.candidate_count, 0);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"all_supplier_candidate_rankings_unavailable"});
  EXPECT_TRUE(none.next_action.starts_with("All compact supplier rankings were unavailable."));
  // An empty supplier list must be written as [], not left out or written as null.
  EXPECT_EQ(competitorJSONBytes(toJSON(none)).find("\"suppliers\": []") != std::string::npos, true);

  // The visitor row has a URL but no company name. It counts as data, so its request reads
  // success_with_data, yet the summary as a whole is success_empty because no candidate came out
  // of it.
  auto empty = summarize({ranking("rec_ord_amt", "[]"), ranking("uv_detail", R"([{"url": "a.en.veltrix.com"}])")});
  EXPECT_EQ(empty.delivery_status, "success_empty");
  EXPECT_EQ(empty.fallback_state, "requires_controlled_fallback");
  EXPECT_EQ(empty.requests[1].status, "success_with_data");
  EXPECT_EQ(empty.warnings,
            (std::vector<std::string>{"confirmed_empty_ranking:rec_ord_amt", "uv_detail:row_1_missing_supplier_name"}));

  SupplierCandidateFetchRequest broken = ranking("rec_ord_amt", "[]");
  // Overwrites the valid file with cut-off JSON while the request still reports success, so the
  // failure must come from reading the file.
  strutil::WriteTestFile(broken.response_file, "{");
  auto failed = SummarizeSupplierCandidateFiles(ctx::Context{}, json(), {broken}, kOrder);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("read supplier candidate response " + broken.response_file + ": "));
}

// The first list shows a category that brings in related terms, the second one that shares the
// word "wireless" and must not bring in the headphone terms.
TEST(CandidateAliases, ParentRelevanceDisclosesWithoutFiltering) {
  EXPECT_EQ(parentCategoryControlledAliases("TWS earbuds"),
            (std::vector<std::string>{"bluetooth", "earbud", "earbuds", "earphone", "earphones", "headphone",
                                      "headphones", "tws", "tws earbuds", "wireless"}));
  EXPECT_EQ(parentCategoryControlledAliases("Wireless Chargers"),
            (std::vector<std::string>{"chargers", "wireless", "wireless chargers"}));
  SupplierCandidateSummary s;
  // Two blank rows contain none of the aliases, so a filter that dropped rows without a match
  // would leave zero here instead of two.
  s.suppliers.resize(2);
  s = FilterSupplierCandidateSummaryByRelevance("  tws ", s);
  EXPECT_EQ(s.suppliers.size(), 2u);
  EXPECT_EQ(s.request_scope["parent_relevance_evidence"]["policy"], "disclosure_only");
  EXPECT_EQ(s.request_scope["parent_relevance_evidence"]["leaf_category"], "tws");
  EXPECT_EQ(s.request_scope["parent_relevance_evidence"]["candidate_count"], 2);
}

// A summary of rows with given positions (order_by key to position).
class Selection : public ::testing::Test {
 protected:
  // The label serves as name, host and domain_id, so the tests can name a store by one short word.
  // The ranks are taken as given, including 0 and an empty map.
  void row(const std::string& label, std::map<std::string, std::int64_t> ranks) {
    SupplierCandidateSummaryRow r;
    r.supplier_name = label;
    r.domain = label + ".en.veltrix.com";
    r.domain_id = label;
    r.store_url = "https://" + r.domain + "/";
    r.source = "data_compass_supplier_selection";
    r.source_rankings = std::move(ranks);
    summary_.suppliers.push_back(std::move(r));
  }
  // Writes the rows added so far to one fixed path, so a second call in the same test replaces the
  // file. The stage and one failed ranking are the inputs that vary.
  std::string write(const std::string& stage = "leaf", const std::string& failed = "") {
    summary_.delivery_status = "complete";
    summary_.request_scope = json{{"discovery_stage", stage}};
    // Cleared because write can run several times on one fixture; otherwise the requests of the
    // earlier call would stay in the list.
    summary_.requests.clear();
    for (const std::string& key : kOrder) {
      // Filled by position: order_by, status, attempts, request_file, response_file,
      // candidate_count, error. A field inserted in the struct shifts these values.
      summary_.requests.push_back({key, key == failed ? "failed" : "success_with_data", 1, "r", "f", 1, ""});
    }
    // Puts the rows in domain order, so the order in which a test adds them cannot decide a tie.
    std::sort(summary_.suppliers.begin(), summary_.suppliers.end(),
              [](const auto& a, const auto& b) { return a.domain < b.domain; });
    const std::string path = (tmp_.path() / "supplier_candidate_summary.json").string();
    EXPECT_TRUE(writeJSONAtomicContext(ctx::Context{}, path, toJSON(summary_)));
    return path;
  }
  std::expected<SupplierCandidateSelection, errors::Error> select(const std::string& path, std::int64_t n,
                                                                  const std::string& metric,
                                                                  std::vector<std::string> explicitDomains = {},
                                                                  const std::string& own = "", bool fewer = false) {
    return selectSupplierCandidatesContext(ctx::Context{}, path, n, metric, explicitDomains, own, fewer);
  }
  // Returns the domain_id values, which in this fixture are the short labels, not the full hosts.
  static std::vector<std::string> domains(const SupplierCandidateSelection& s) {
    std::vector<std::string> out;
    for (const auto& r : s.suppliers) out.push_back(r.domain_id);
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so the rows start empty every time.
  SupplierCandidateSummary summary_;
  strutil::ScopedTempDir tmp_{"ca-select"};
};

// A ranked position p is worth 1000/p and the balanced score is the sum over the four rankings.
// The rows are chosen so that score, tie-break, zero position, missing ranks and own store each
// decide something.
TEST_F(Selection, BalancedScoreTieBreakersAndTheOwnStore) {
  // 1000/3 + 1000/12 + 1000/1 is about 1416.7, shown as 1416 in the reason.
  row("mix", {{"rec_ord_amt", 3}, {"ab_cnt", 12}, {"uv_detail", 1}});
  // First in all four rankings, with 4000 points, so it would lead the result if the own store
  // were not taken out.
  row("own", {{"rec_ord_amt", 1}, {"prepay_ord_cnt", 1}, {"ab_cnt", 1}, {"uv_detail", 1}});
  row("two", {{"rec_ord_amt", 2}, {"prepay_ord_cnt", 1000}});  // 500 + 1
  row("one", {{"uv_detail", 2}, {"ab_cnt", 0}});               // 500
  row("bee", {{"rec_ord_amt", 2}, {"uv_detail", 1000}});       // 501, best position 2 as well
  // Without any position this row is not eligible, which is why just four candidates remain once
  // the own store is out.
  row("none", {});
  const std::string path = write();
  // The own store is given by its mobile host while the row has the desktop host; it must be
  // recognised all the same.
  auto s = select(path, 4, "balanced", {}, "https://own.m.en.veltrix.com/");
  ASSERT_TRUE(s) << s.error().Text();
  // bee and two tie at 501 with the same best position, and bee goes first although it was added
  // later; one follows with 500.
  EXPECT_EQ(domains(*s), (std::vector<std::string>{"mix", "bee", "two", "one"}));
  EXPECT_EQ(s->suppliers[0].selection_reason, "按四榜等权倒数排名综合排序入选（GMV#3、订单未上榜、询盘#12、访客#1；综合分1416）");
  EXPECT_EQ(s->requested_count, 4);

  // Passing over the own store would quietly change what the user asked for, so an explicit choice
  // of it is an error instead.
  auto refused = select(path, 1, "gmv", {"https://own.en.veltrix.com/"}, "own.en.veltrix.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "selected supplier \"https://own.en.veltrix.com/\" resolves to the own store");

  auto strict = select(path, 5, "balanced", {}, "own.en.veltrix.com");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(),
            "no_qualified_candidates: requested 5 suppliers but the 四榜联合候选集 ranking contains only 4 eligible candidates");
  // With the last argument set, the shortage that failed above is accepted and the requested count
  // drops from 5 to 4.
  auto fewer = select(path, 5, "balanced", {}, "own.en.veltrix.com", true);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->requested_count, 4);
}

TEST_F(Selection, SingleRankingExplicitOrderAndParentStage) {
  row("a", {{"ab_cnt", 2}});
  row("b", {{"ab_cnt", 1}, {"uv_detail", 4}});
  row("c", {{"uv_detail", 1}});
  std::string path = write();
  // The inquiry ranking alone decides here: b is first and a second there, and c, which has no
  // inquiry position, does not take part.
  auto s = select(path, 2, "inquiry");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(domains(*s), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s->suppliers[1].selection_reason, "按询盘榜第2名入选");

  // Host, label and URL name the same row; the user's order stays.
  auto mine = select(path, 2, "visitor", {"https://c.en.veltrix.com/", "B"});
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(domains(*mine), (std::vector<std::string>{"c", "b"}));
  // Store a exists in the summary but has an inquiry position alone, so it cannot be chosen under
  // the visitor metric.
  auto absent = select(path, 1, "visitor", {"a.en.veltrix.com"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(),
            "selected_candidate_not_in_primary_ranking: supplier \"a.en.veltrix.com\" is not present in the 访客 ranking");
  auto count = select(path, 2, "visitor", {"c"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "explicit supplier domain count 1 does not match requested count 2");

  // At the leaf stage "balanced" needs all four rankings, so one failed request stops the
  // selection.
  auto unavailable = select(write("leaf", "prepay_ord_cnt"), 1, "balanced");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Text(), "selection_metric_unavailable: 订单 ranking status is failed");
  // At the parent stage the failed ranking is left out and the reason says 3/4. The capital letter
  // checks that the stage name is matched without regard to case.
  path = write("Parent", "prepay_ord_cnt");
  auto parent = select(path, 1, "balanced");
  ASSERT_TRUE(parent) << parent.error().Text();
  EXPECT_TRUE(parent->suppliers[0].selection_reason.starts_with("来自父类目四榜；按父类目可用3/4榜等权倒数排名综合排序入选（"));
  auto parentSingle = select(path, 1, "inquiry");
  ASSERT_TRUE(parentSingle);
  EXPECT_EQ(parentSingle->suppliers[0].selection_reason, "来自父类目四榜；按询盘榜第1名入选");
}

TEST_F(Selection, MetricTextsAndTheFrozenFile) {
  EXPECT_EQ(*NormalizeSupplierSelectionMetric(" Visitor , GMV,gmv "), "gmv,visitor");
  EXPECT_EQ(*NormalizeSupplierSelectionMetric("BALANCED"), "balanced");
  // "balanced" already stands for all four rankings, so it is refused inside a list, and the error
  // names that item.
  EXPECT_EQ(NormalizeSupplierSelectionMetric("balanced,gmv").error().Text(),
            "unsupported supplier selection metric \"balanced\"");
  EXPECT_EQ(NormalizeSupplierSelectionMetric("gmv,").error().Text(), "unsupported supplier selection metric \"gmv,\"");

  // b is given before a and must stay first; the path /x after the host does not matter.
  auto explicitSel = BuildExplicitSupplierSelection({"b.en.veltrix.com", "https://a.en.veltrix.com/x"}, "");
  ASSERT_TRUE(explicitSel);
  EXPECT_EQ(explicitSel->suppliers[1].selection_reason, "用户按原始顺序指定的第2家竞店");
  // The second URL is the mobile host of the first store, so the two count as one and the message
  // gives the later position.
  EXPECT_EQ(BuildExplicitSupplierSelection({"a.en.veltrix.com", "a.m.en.veltrix.com"}, "").error().Text(),
            "explicit supplier URL 2 duplicates a.en.veltrix.com");
  EXPECT_EQ(BuildExplicitSupplierSelection({"www.veltrix.com"}, "").error().Text(),
            "explicit supplier URL 1: product_or_platform_url_not_store_domain");

  const std::string path = (tmp_.path() / "selected_supplier_candidates.json").string();
  ASSERT_TRUE(writeJSONAtomicContext(ctx::Context{}, path, toJSON(*explicitSel)));
  auto back = ReadSupplierCandidateSelectionContext(ctx::Context{}, path);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the printed bytes covers each written field at once, so a field lost or changed by
  // the decoder would show here.
  EXPECT_EQ(competitorJSONBytes(toJSON(*back)), competitorJSONBytes(toJSON(*explicitSel)));

  // The header asks for 2 while the list holds 3, as a hand-edited file might; the reader must
  // reject it.
  SupplierCandidateSelection wrong = *explicitSel;
  wrong.requested_count = 2;
  wrong.suppliers.push_back(wrong.suppliers[0]);
  ASSERT_TRUE(writeJSONAtomicContext(ctx::Context{}, path, toJSON(wrong)));
  EXPECT_EQ(ReadSupplierCandidateSelectionContext(ctx::Context{}, path).error().Text(),
            "selected supplier count mismatch: requested=2 actual=3");
}

// Receipts bind both files by SHA-256: the same response files must give
// the same bytes on every run.
TEST_F(CandidateSummary, SummaryAndSelectionAreByteIdenticalFromTheSameFixtures) {
  const std::string gmv = "[" + supplier("z") + "," + supplier("mm") + "," + supplier("a") + "]";
  // Store q appears twice in one ranking with different names, which adds a merge inside a single
  // list to what must be repeatable.
  const std::string uv = "[" + supplier("mm") + "," + supplier("q") + R"(, {"companyName": "x", "url": "https://q.en.veltrix.com/", "review_count": 5}])";
  std::string bytes[2], selected[2];
  for (int run = 0; run < 2; ++run) {
    auto s = summarize({ranking("uv_detail", uv.c_str()), ranking("rec_ord_amt", gmv.c_str()),
                        ranking("ab_cnt", "[]"), ranking("prepay_ord_cnt", nullptr)},
                       json{{"discovery_stage", "leaf"}, {"cate_id", 7}, {"command_path", "x"}});
    // The file name differs between the runs, so a path that leaked into the selection would make
    // the bytes differ.
    const std::string path = (tmp_.path() / ("summary" + std::to_string(run) + ".json")).string();
    ASSERT_TRUE(writeJSONAtomicContext(ctx::Context{}, path, toJSON(s)));
    bytes[run] = *readFileContext(ctx::Context{}, path);
    auto sel = selectSupplierCandidatesContext(ctx::Context{}, path, 2, "gmv,visitor", {}, "", false);
    ASSERT_TRUE(sel) << sel.error().Text();
    selected[run] = competitorJSONBytes(toJSON(*sel));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(selected[0], selected[1]);
  // The scope was given with discovery_stage first; in the file its keys stand in alphabetical
  // order.
  EXPECT_NE(bytes[0].find("\"request_scope\": {\n    \"cate_id\": 7,\n    \"command_path\": \"x\",\n    \"discovery_stage\": \"leaf\"\n  }"),
            std::string::npos)
      << bytes[0];
  // Store mm is second by GMV and first by visitors: 500 + 1000 = 1500, ahead of z with 1000.
  EXPECT_NE(selected[0].find("按GMV、访客榜等权倒数排名综合排序入选（GMV#2、访客#1；综合分1500）"), std::string::npos) << selected[0];
}

}  // namespace
}  // namespace sellbox::competitoranalysis
