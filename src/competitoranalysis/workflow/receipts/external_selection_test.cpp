/*
 * Follows the stores an agent picks for a run from the input slot on disk to the finished
 * candidate selection. The slot is created from a template tied to the plan, read back under
 * strict rules, and then turned into a selection that keeps one row for each store. The last test
 * cuts a frozen selection down to the stores that get analysed. The tests use real files in
 * temporary directories and spell out expected paths and error texts, so changing either one
 * breaks them.
 */
#include "competitoranalysis/workflow/receipts/external_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const ctx::Context kAgentBg;

// A run directory of a store-list plan that selects three stores.
struct AgentRun {
  // Must stay ahead of slot: members are initialised in order of declaration, and the initialiser
  // of slot calls dir.path().
  strutil::ScopedTempDir dir{"agent-selection"};
  WorkflowPlan plan = test::storeListSelectionPlan("selection");
  std::string slot = (dir.path() / ".competitor-workflow" / "agent_supplier_selection.input.json").string();

  void writeSlot(const std::string& bytes) const { strutil::WriteTestFile(slot, bytes); }
  // Passes the plan as it is now, so a test can change the plan after the file was written and see
  // the mismatch.
  std::expected<AgentSupplierSelectionInput, errors::Error> read() const {
    return ReadAgentSupplierSelectionInputContext(kAgentBg, slot, dir.str(), plan);
  }
};

TEST(AgentSupplierSelection, RankingAttemptMarkerIsCreatedOnce) {
  strutil::ScopedTempDir dir("ranking-attempt");
  ASSERT_TRUE(CreateSupplierRankingAttemptContext(kAgentBg, dir.str(), nlohmann::ordered_json{{"run_id", "r1"}}));
  const fs::path marker = dir.path() / ".competitor-workflow" / "supplier_ranking_attempt.json";
  const std::string first = strutil::ReadTestFile(marker);
  // Pins the exact bytes: two-space indent and one newline at the end.
  EXPECT_EQ(first, "{\n  \"run_id\": \"r1\"\n}\n");
  auto second = CreateSupplierRankingAttemptContext(kAgentBg, dir.str(), nlohmann::ordered_json{{"run_id", "r2"}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameValue(ErrSupplierRankingsAlreadyAttempted()));
  // The refused call carried r2, so unchanged bytes show that it failed before touching the
  // marker.
  EXPECT_EQ(strutil::ReadTestFile(marker), first);
}

TEST(AgentSupplierSelection, SlotIsCreatedFromTheTemplateAndNeverRewritten) {
  AgentRun a;
  auto slot = EnsureAgentSupplierSelectionInputContext(kAgentBg, a.dir.str(), a.plan);
  ASSERT_TRUE(slot) << slot.error().Text();
  EXPECT_EQ(*slot, a.slot);
  auto input = a.read();
  ASSERT_TRUE(input) << input.error().Text();
  // The template takes its count from the plan, which selects three stores, while the supplier
  // list starts empty for the agent to fill.
  EXPECT_EQ(input->RequestedCount, 3);
  EXPECT_TRUE(input->Suppliers.empty());
  EXPECT_THAT(strutil::ReadTestFile(a.slot), HasSubstr("\"suppliers\": []"));

  // The edit starts with a UTF-8 byte order mark, which the reader has to accept. The last hex
  // escape ends at the brace, as a brace is no hex digit.
  const std::string edited = "\xEF\xBB\xBF{\"schema_version\":\"agent_supplier_selection/v1\",\"run_id\":\"" +
                             a.plan.RunID + "\",\"requested_count\":3,\"suppliers\":[{\"store_url\":\"s1.en.veltrix.com\"}],"
                             "\"unavailable_criteria\":[\"A\",\" a \",\"\",\"B\"]}";
  a.writeSlot(edited);
  // A second call on an existing slot only checks it. Writing the template again would throw away
  // the agent's edit, so the bytes must match, byte order mark included.
  ASSERT_TRUE(EnsureAgentSupplierSelectionInputContext(kAgentBg, a.dir.str(), a.plan));
  EXPECT_EQ(strutil::ReadTestFile(a.slot), edited);
  input = a.read();
  ASSERT_TRUE(input) << input.error().Text();
  // Entries are trimmed, blank ones dropped and repeats matched without regard to case: " a "
  // falls to the earlier "A", and "" disappears.
  EXPECT_THAT(input->UnavailableCriteria, ElementsAre("A", "B"));

  // The file still names the old run, so changing the id in the plan alone breaks the binding. The
  // expected text is the reader's own message behind a prefix.
  a.plan.RunID = "ca_20260102T030405_ffffffffffffffff";
  auto foreign = EnsureAgentSupplierSelectionInputContext(kAgentBg, a.dir.str(), a.plan);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(),
            "existing agent supplier selection input is not bound to the current workflow: agent supplier selection "
            "input immutable binding was changed");
}

TEST(AgentSupplierSelection, ReaderIsStrict) {
  // Lends only its run id to the JSON below. Every case reads that text under its own AgentRun,
  // which works because the plan helper gives the same id each time.
  AgentRun probe;
  const std::string head = "{\"schema_version\":\"agent_supplier_selection/v1\",\"run_id\":\"" + probe.plan.RunID + "\",";
  const std::string valid = head + "\"requested_count\":3,\"suppliers\":[],\"unavailable_criteria\":[]}";
  const std::string regularFile = "agent supplier selection input must be a non-empty regular file, not a directory or symlink";
  // An empty error means that the read must succeed. The size limit of 1048576 bytes is inclusive:
  // the padding is the limit less the JSON's own length, and blanks after the value are allowed.
  // One byte more gives the same message as an empty file, a directory or a link.
  const struct {
    const char* name;
    std::function<void(AgentRun&)> setup;
    std::string error;
  } cases[] = {
      {"padded to the limit", [&](AgentRun& a) { a.writeSlot(valid + std::string(1048576 - valid.size(), ' ')); }, ""},
      {"one byte over", [&](AgentRun& a) { a.writeSlot(valid + std::string(1048577 - valid.size(), ' ')); },
       regularFile},
      {"empty", [](AgentRun& a) { a.writeSlot(""); }, regularFile},
      {"directory", [](AgentRun& a) { fs::create_directories(a.slot); }, regularFile},
      {"link to a valid file",
       [&](AgentRun& a) {
         // The target alone would pass, so the refusal can only come from the link. The parent
         // directory is made by hand because create_symlink does not create it.
         strutil::WriteTestFile(a.dir.path() / "real.json", valid);
         fs::create_directories(fs::path(a.slot).parent_path());
         fs::create_symlink(a.dir.path() / "real.json", a.slot);
       },
       regularFile},
      {"unknown key", [&](AgentRun& a) { a.writeSlot(valid.substr(0, valid.size() - 1) + ",\"extra\":1}"); },
       "decode agent supplier selection input: json: unknown field \"extra\""},
      {"second value", [&](AgentRun& a) { a.writeSlot(valid + " {}"); },
       "decode agent supplier selection input: trailing JSON content"},
      {"changed count",
       [&](AgentRun& a) { a.writeSlot(head + "\"requested_count\":4,\"suppliers\":[],\"unavailable_criteria\":[]}"); },
       "agent supplier selection input immutable binding was changed"},
      {"too many stores",
       [&](AgentRun& a) {
         // Short dummy urls are enough, since the expected error concerns only the count, 4
         // against 3.
         a.writeSlot(head + "\"requested_count\":3,\"suppliers\":[{\"store_url\":\"a\"},{\"store_url\":\"b\"},"
                            "{\"store_url\":\"c\"},{\"store_url\":\"d\"}],\"unavailable_criteria\":[]}");
       },
       "agent supplier selection contains 4 suppliers, exceeding requested_count 3"},
  };
  for (const auto& c : cases) {
    AgentRun a;
    c.setup(a);
    auto got = a.read();
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.error) << c.name;
  }
  AgentRun other;
  other.writeSlot(valid);
  // The real slot holds valid input, so the path passed in is the only thing left to refuse.
  auto elsewhere =
      ReadAgentSupplierSelectionInputContext(kAgentBg, (other.dir.path() / "x.json").string(), other.dir.str(), other.plan);
  ASSERT_FALSE(elsewhere);
  EXPECT_THAT(elsewhere.error().Text(), HasSubstr("selection input must be the current workflow slot "));
}

TEST(AgentSupplierSelection, BuildKeepsTheFirstOfEachStore) {
  const WorkflowPlan plan = test::storeListSelectionPlan("selection", 4);
  AgentSupplierSelectionInput input;
  // Five rows for three stores. Path, letter case and the "m." host part do not tell stores apart,
  // so row 1 repeats row 0 and row 3 repeats row 2.
  input.Suppliers = {{"https://s1.en.veltrix.com/x", "One", "good"},
                     {"S1.EN.VELTRIX.COM", "again", "dup"},
                     {"https://s2.m.en.veltrix.com/", "", " "},
                     {"s2.en.veltrix.com", "dup", "dup"},
                     {"s3.en.veltrix.com", " Three ", ""}};
  input.UnavailableCriteria = {" x ", "X"};
  SupplierCandidateSelection sel;
  auto missing = BuildAgentSupplierSelection(input, " external_supplier_selection ", "agent_ordered_single_tool", plan, sel);
  ASSERT_TRUE(missing) << missing.error().Text();
  // Rows 0, 2 and 4 are kept. The reasons of rows 2 and 4 are blank after trimming, which gives 2
  // and 4 here and 1 and 2 when counted among the kept rows.
  EXPECT_THAT(*missing, ElementsAre(2, 4));  // positions in the submitted list
  EXPECT_THAT(sel.missing_reason_indexes, ElementsAre(1, 2));  // positions among kept rows
  ASSERT_EQ(sel.suppliers.size(), 3u);
  EXPECT_EQ(sel.suppliers[0].store_url, "https://s1.en.veltrix.com/");
  // A blank name falls back to the store's domain; the name on the dropped repeat is not borrowed.
  EXPECT_EQ(sel.suppliers[1].supplier_name, "s2.en.veltrix.com");
  EXPECT_EQ(sel.suppliers[1].domain_id, "s2");
  EXPECT_EQ(sel.suppliers[2].supplier_name, "Three");
  EXPECT_EQ(sel.suppliers[2].source, "external_supplier_selection");
  // Three stores were kept while the plan asked for four, which is what makes the selection
  // "partial".
  EXPECT_EQ(sel.requested_count, 3);
  EXPECT_EQ(sel.target_count, 4);
  EXPECT_EQ(sel.selection_status, "partial");
  EXPECT_EQ(sel.selection_metric, "agent_ordered");
  EXPECT_THAT(sel.unavailable_criteria, ElementsAre("x"));
  EXPECT_EQ(toJSON(sel).dump().find("applied_criteria"), std::string::npos);

  // Inserted as the second row, so the error's "supplier 1" counts from zero. One unusable url
  // fails the whole build instead of being skipped.
  input.Suppliers.insert(input.Suppliers.begin() + 1, {"https://www.veltrix.com/", "", ""});
  auto bad = BuildAgentSupplierSelection(input, "s", "m", plan, sel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "supplier 1 store_url: product_or_platform_url_not_store_domain");
  input.Suppliers.clear();
  EXPECT_THAT(BuildAgentSupplierSelection(input, "s", "m", plan, sel).error().Text(),
              HasSubstr("no_qualified_candidates"));
}

TEST(AgentSupplierSelection, AnalysisSubsetTakesTheFirstStores) {
  // One frozen selection is larger than the analysis count of 5 and one is smaller, so the subset
  // must hold 5 and then 3 stores.
  for (const int frozen : {8, 3}) {
    strutil::ScopedTempDir dir("analysis-subset");
    WorkflowPlan plan = test::storeListSelectionPlan("selection", 8);
    plan.OutputLevel = "full_report";  // the one level that narrows into a subset
    // With the analysis count at 0, this count decides the size of the subset.
    plan.Parameters.Count = 5;
    plan.Parameters.AnalysisCount = 0;
    strutil::WriteTestFile(dir.path() / "selected_supplier_candidates.json",
                           competitorJSONBytes(toJSON(test::storeSelection(frozen, plan.RunID))));
    auto path = EnsureAnalysisSupplierSelectionContext(kAgentBg, dir.str(), plan);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, (dir.path() / ".competitor-workflow/analysis_supplier_candidates.json").string());
    auto subset = ReadSupplierCandidateSelectionContext(kAgentBg, *path);
    ASSERT_TRUE(subset) << subset.error().Text();
    EXPECT_EQ(subset->requested_count, std::min(frozen, 5));
    EXPECT_EQ(subset->selected_count, std::min(frozen, 5));
    // The last store is s5 or s3, which shows that the subset takes stores from the front and
    // keeps their order.
    EXPECT_EQ(subset->suppliers.back().domain, "s" + std::to_string(std::min(frozen, 5)) + ".en.veltrix.com");

    // Without a selection count the subset is the frozen selection itself.
    plan.Parameters.SelectionCount = 0;
    // Taken before the call, to show that the frozen file is handed back without being rewritten.
    const std::string before = strutil::ReadTestFile(dir.path() / "selected_supplier_candidates.json");
    path = EnsureAnalysisSupplierSelectionContext(kAgentBg, dir.str(), plan);
    ASSERT_TRUE(path);
    // The subset file from the first call is still on disk, yet the frozen file is chosen.
    EXPECT_EQ(*path, (dir.path() / "selected_supplier_candidates.json").string());
    EXPECT_EQ(strutil::ReadTestFile(*path), before);
    auto count = EffectiveCompetitorWorkflowAnalysisCountContext(kAgentBg, dir.str(), plan);
    ASSERT_TRUE(count);
    // Stays 5 even when only three stores are frozen: this count is not capped by the selection's
    // size.
    EXPECT_EQ(*count, 5);
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis
