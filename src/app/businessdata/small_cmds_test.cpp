/*
 * Runs the small business-data commands through the command group, as a caller would, and checks
 * the answer's data or the error's subreason. Each test gets its own temporary workspace and a
 * fixed clock, so results do not depend on the day or on other tests. The compile test needs
 * start-query to run first, because that writes the query, plan and coverage files it then edits.
 * Each edited case starts from copies of those originals, so one case cannot affect the next.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/fetch_all_contract.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "cobracmd/command.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
using BdsctJson = nlohmann::ordered_json;

// Relative to the workspace root. The same text is used to open the files, to fill the flags and
// to check the request_path that comes back.
constexpr std::string_view kBdsctDir = ".sellbox_tmp/business-data/query";

class BizSmallCmds : public ::testing::Test {
 protected:

  using Ran = bdtest::GroupRun;

  Ran run(std::vector<std::string> args) {
    // The clock stands at 04:00 UTC on 10 June 2025, so the window used below, 1 to 8 June, has
    // already ended.
    return bdtest::RunGroupAt(std::chrono::sys_days{std::chrono::year{2025} / 6 / 10} + std::chrono::hours{4}, args);
  }

  // Leaves the working files as they are, so a test changes what is compiled by rewriting them
  // before the call.
  Ran compile() {
    const std::string dir(kBdsctDir);
    return run({"compile-query", "--workspace-root", root_.string(), "--query", dir + "/query.json", "--plan",
                dir + "/plan.json", "--coverage-request", dir + "/coverage-request.json"});
  }

  BdsctJson read(std::string_view name) const {
    std::ifstream in(root_ / kBdsctDir / name, std::ios::binary);
    // With exceptions switched off, a missing or malformed file gives a discarded value instead of
    // a throw.
    return BdsctJson::parse(in, nullptr, false);
  }
  void write(std::string_view name, const BdsctJson& doc) const {
    // Truncation matters when the new document is shorter than the old one, as leftover bytes
    // would break the JSON. The temporary stream closes at the end of the statement, before the
    // next command reads the file.
    std::ofstream(root_ / kBdsctDir / name, std::ios::binary | std::ios::trunc) << doc.dump(2);
  }

  // Set for the lifetime of the fixture, so the agent mode of the surrounding environment cannot
  // change the output under test.
  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
  strutil::ScopedTempDir dir_{"bdsct"};
  // Must stay below dir_: members are initialised in declaration order, and this one copies the
  // path of the directory created there.
  fs::path root_ = dir_.path();
};

TEST_F(BizSmallCmds, ResolveQueryPrintsTheResolution) {
  // Asks how advertising spend is doing. The refusal is a normal answer without an error, and it
  // names no workflow or profile that a caller could go on with.
  const Ran ad = run({"resolve-query", "--question", "广告花费怎么样"});
  ASSERT_FALSE(ad.error) << ad.error.Text();
  EXPECT_EQ(ad.data["status"], "unsupported");
  EXPECT_EQ(ad.data["terminal"], true);
  EXPECT_FALSE(ad.data.contains("workflow") || ad.data.contains("profile"));
  EXPECT_FALSE(ad.data.value("final_response", "").empty());

  // Asks for the store's weekly report, which maps to the full report with a window of 7 days.
  const Ran weekly = run({"resolve-query", "--question", "店铺周报"});
  ASSERT_FALSE(weekly.error) << weekly.error.Text();
  EXPECT_EQ(weekly.data["schema"], "business-data-query-resolution/v1");
  EXPECT_EQ(weekly.data["workflow"], "full_report");
  EXPECT_EQ(weekly.data["report_days"], 7);
  EXPECT_EQ(weekly.data["terminal"], false);

  // A question of spaces satisfies the required flag, so the resolver has to refuse it. Leaving
  // the flag out, as in the last check, fails as well.
  const Ran blank = run({"resolve-query", "--question", "   "});
  ASSERT_NE(blank.error.Find(), nullptr) << blank.error.Text();
  EXPECT_EQ(errors::SubreasonOf(blank.error), "query_question_invalid");
  EXPECT_EQ(blank.error.Find()->ExitCode, 30);
  EXPECT_TRUE(run({"resolve-query"}).error);
}

TEST_F(BizSmallCmds, CapabilitiesAllOneOrUnsupported) {
  const Ran all = run({"capabilities"});
  ASSERT_FALSE(all.error) << all.error.Text();
  EXPECT_EQ(all.data["schema"], "business-data-query-capabilities/v1");
  ASSERT_EQ(all.data["capabilities"].size(), 18u);
  EXPECT_EQ(all.data["capabilities"].front()["profile"], "account_performance");

  // The spaces around the name are deliberate: the profile is found after trimming.
  const Ran one = run({"capabilities", "--profile", " product_health "});
  ASSERT_FALSE(one.error) << one.error.Text();
  EXPECT_EQ(one.data["profile"], "product_health");
  EXPECT_FALSE(one.data.contains("schema") || one.data.contains("limitations"));

  const Ran unknown = run({"capabilities", "--profile", "ad_performance"});
  EXPECT_EQ(errors::SubreasonOf(unknown.error), "query_profile_invalid") << unknown.error.Text();
}

TEST_F(BizSmallCmds, TranslationContractIsTheFixedDocument) {
  const Ran first = run({"translation-contract"});
  ASSERT_FALSE(first.error) << first.error.Text();
  // Both sides are converted to nlohmann::json, which sorts object keys, so the comparison covers
  // content and not key order.
  EXPECT_EQ(nlohmann::json(first.data),
            nlohmann::json(translationContractJSON(localStoreAnalyticsFetchAllTranslationContract())));
  EXPECT_EQ(first.data["schema"], "fetch-all-data-translation-contract/v1");
  EXPECT_TRUE(run({"translation-contract", "extra"}).error);
}

TEST_F(BizSmallCmds, CompileQueryOverStartQueryFiles) {
  // The end date is exclusive, so this window covers seven days, 1 to 7 June.
  const Ran started = run({"start-query", "--workspace-root", root_.string(), "--profile", "store_overview",
                           "--start", "2025-06-01", "--end-exclusive", "2025-06-08"});
  ASSERT_FALSE(started.error) << started.error.Text();

  const Ran compiled = compile();
  ASSERT_FALSE(compiled.error) << compiled.error.Text();
  EXPECT_EQ(compiled.data["schema"], "business-data-query-compilation/v1");
  EXPECT_EQ(compiled.data["profile"], "store_overview");
  EXPECT_EQ(nlohmann::json(compiled.data["windows"]),
            nlohmann::json::parse(R"([{"label":"current","start":"2025-06-01","end_exclusive":"2025-06-08"}])"));
  const BdsctJson& next = compiled.data["next"];
  EXPECT_EQ(next["name"], "local_data_query");
  EXPECT_EQ(next["arguments"]["request_path"], std::string(kBdsctDir) + "/coverage-request.json");
  // The query that start-query wrote compiles to 100 rows, the same number that an explicit limit
  // of 0 gives below.
  EXPECT_EQ(next["arguments"]["max_rows"], 100);
  EXPECT_EQ(next["arguments"]["question"], "Execute the frozen store_overview business-data query.");
  EXPECT_FALSE(next["arguments"].contains("namespace"));

  // Kept as the unedited originals, from which each case and the final path check start.
  const BdsctJson query = read("query.json");
  const BdsctJson coverage = read("coverage-request.json");
  using Edit = std::function<void(BdsctJson& query, BdsctJson& coverage)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string subreason;  // empty: compiles, with max_rows below
    std::int64_t maxRows = 0;
  };
  // The limit cases mark the edges: 0 falls back to 100, 200 is accepted, and 201 and -1 are
  // refused. The foreign request_id has 64 characters and decodes without trouble, so it fails
  // only at the comparison with the plan's hash. A metric the profile lacks gets past decoding too
  // and is refused by the compiler.
  const std::vector<Case> cases = {
      {"limit 0", [](BdsctJson& q, BdsctJson&) { q["limit"] = 0; }, "", 100},
      {"limit 200", [](BdsctJson& q, BdsctJson&) { q["limit"] = 200; }, "", 200},
      {"limit 201", [](BdsctJson& q, BdsctJson&) { q["limit"] = 201; }, "query_limit_invalid"},
      {"limit -1", [](BdsctJson& q, BdsctJson&) { q["limit"] = -1; }, "query_limit_invalid"},
      {"31 filter values",
       [](BdsctJson& q, BdsctJson&) { q["filters"]["channel_types"] = std::vector<std::string>(31, "search"); },
       "query_filter_invalid"},
      {"unknown query key", [](BdsctJson& q, BdsctJson&) { q["sql"] = "SELECT 1"; }, "query_request_invalid"},
      {"query not an object", [](BdsctJson& q, BdsctJson&) { q = BdsctJson::array(); }, "query_request_invalid"},
      {"unknown coverage key", [](BdsctJson&, BdsctJson& c) { c["datasets"] = BdsctJson::array(); },
       "query_coverage_request_invalid"},
      {"coverage of another plan", [](BdsctJson&, BdsctJson& c) { c["request_id"] = std::string(64, 'a'); },
       "query_coverage_plan_mismatch"},
      {"metric the profile lacks",
       [](BdsctJson& q, BdsctJson&) { q["required_metrics"] = BdsctJson::array({"spend"}); },
       "query_capability_mismatch"},
  };
  for (const Case& c : cases) {
    // Copies are edited, and both files are written again for each case, including the one the
    // edit left alone. That removes whatever the previous case changed.
    BdsctJson q = query, cov = coverage;
    c.edit(q, cov);
    write("query.json", q);
    write("coverage-request.json", cov);
    const Ran ran = compile();
    if (c.subreason.empty()) {
      ASSERT_FALSE(ran.error) << c.name << ": " << ran.error.Text();
      EXPECT_EQ(ran.data["result_contract"]["max_rows"], c.maxRows) << c.name;
    } else {
      // Stops the test if the case compiled, since there would be no error to take a subreason
      // from.
      ASSERT_TRUE(ran.error) << c.name;
      EXPECT_EQ(errors::SubreasonOf(ran.error), c.subreason) << c.name << ": " << ran.error.Text();
    }
  }

  // Inputs outside the workspace are refused before anything is read.
  write("query.json", query);
  write("coverage-request.json", coverage);
  // Both files hold their original content again, so the only thing wrong in this run is the query
  // path, which climbs out of the workspace.
  const Ran outside = run({"compile-query", "--workspace-root", root_.string(), "--query", "../query.json",
                           "--plan", std::string(kBdsctDir) + "/plan.json", "--coverage-request",
                           std::string(kBdsctDir) + "/coverage-request.json"});
  EXPECT_TRUE(outside.error);
}

}  // namespace
}  // namespace sellbox::app::businessdata
