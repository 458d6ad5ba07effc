// The optimisation flow's own state files: the exact bytes each is written
// as, and what every damage to one reads as, so a rewrite of their codecs
// cannot change a file already on disk or what a reader makes of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "execpipeline/optimize/optimize_apply.hpp"
#include "execpipeline/optimize/optimize_poll.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/proxycall.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class OptimizeRecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRoot_ = optimizeStateBaseDir();
    savedCall_ = CallMCPProxyNoRetry();
    std::string root = (tmp_.path() / "optimize").string();
    optimizeStateBaseDir() = [root] { return root; };
    CallMCPProxyNoRetry() = [this](const ctx::Context&, std::string_view tool,
                                 const Json&) -> std::expected<std::string, errors::Error> {
      calls_.emplace_back(tool);
      if (tool == "product_edit_draft_trade" && failTrade_) return std::string(R"({"success":false,"errorMsg":"价格非法"})");
      return std::string(R"({"success":true})");
    };
  }
  void TearDown() override {
    optimizeStateBaseDir() = savedRoot_;
    CallMCPProxyNoRetry() = savedCall_;
  }
  fs::path file(std::string_view name) const { return tmp_.path() / "optimize" / "42" / name; }
  void put(std::string_view name, std::string_view bytes) const {
    fs::create_directories(file("").parent_path());
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string bytes(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  errors::Error apply() {
    FlowState s;
    s.Params = ir::JSONValue(Json{{"productId", "42"}});
    s.Values.emplace();
    auto r = stepOptimizeApplyDraftGroups(ctx::Context::Background(), s);
    return r ? errors::Error{} : r.error();
  }

  strutil::ScopedTempDir tmp_{"optimize-records"};
  std::function<std::string()> savedRoot_;
  ProxyCall savedCall_;
  std::vector<std::string> calls_;
  bool failTrade_ = false;
};

TEST_F(OptimizeRecordFiles, SubmitRecordBytesAndTheRequestKeyEachShapeReadsAs) {
  ASSERT_TRUE(optimizeWriteJSON("42", "submit.json",
                                Json{{"requestKey", "rk-1"}, {"submittedAt", "2026-12-18T02:00:00Z"}})
                  .has_value());
  EXPECT_EQ(bytes("submit.json"), "{\n  \"requestKey\": \"rk-1\",\n  \"submittedAt\": \"2026-12-18T02:00:00Z\"\n}\n");
  EXPECT_EQ(optimizeStoredRequestKey("42"), "rk-1");

  struct Case {
    const char* name;
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"trimmed text", R"({"requestKey": "  rk-2 \n", "submittedAt": "x"})", "rk-2"},
      {"number as written", R"({"requestKey": 12345678901234567890123})", "12345678901234567890123"},
      {"fraction as written", R"({"requestKey": 1.50})", "1.50"},
      {"no submittedAt", R"({"requestKey": "rk-3"})", "rk-3"},
      {"submittedAt of another type", R"({"requestKey": "rk-4", "submittedAt": 5})", "rk-4"},
      {"unknown member", R"({"requestKey": "rk-5", "other": [1]})", "rk-5"},
      {"boolean key", R"({"requestKey": true})", ""},
      {"object key", R"({"requestKey": {"a": 1}})", ""},
      {"null key", R"({"requestKey": null})", ""},
      {"missing key", R"({"submittedAt": "x"})", ""},
      {"duplicate key: the last stands", R"({"requestKey": "a", "requestKey": "b"})", "b"},
      {"array file", R"(["rk"])", ""},
      {"null file", "null", ""},
      {"not JSON", R"({"requestKey": )", ""},
  };
  for (const auto& c : cases) {
    put("submit.json", c.text);
    EXPECT_EQ(optimizeStoredRequestKey("42"), c.key) << c.name;
  }
  fs::remove(file("submit.json"));
  EXPECT_EQ(optimizeStoredRequestKey("42"), "");
}

TEST_F(OptimizeRecordFiles, ApplyRecordKeepsEarlierGroupsByteForByteAndAddsNewOnes) {
  put("edit-basicInfo.json", R"({"title": "t"})");
  put("edit-trade.json", R"({"price": "1"})");
  put("edit-detail.json", R"({"desc": "d"})");
  // As an earlier run wrote it: basicInfo applied, trade failed.
  put("apply-result.json",
      "{\n  \"groups\": {\n    \"basicInfo\": {\n      \"appliedAt\": \"2026-12-17T01:02:03Z\",\n"
      "      \"status\": \"applied\",\n      \"tool\": \"product_edit_draft_basic_info\"\n    },\n"
      "    \"trade\": {\n      \"appliedAt\": \"2026-12-17T01:02:04Z\",\n      \"failReason\": \"价格非法\",\n"
      "      \"status\": \"failed\",\n      \"tool\": \"product_edit_draft_trade\"\n    }\n  }\n}\n");
  failTrade_ = true;
  ASSERT_FALSE(apply());
  EXPECT_EQ(calls_, (std::vector<std::string>{"product_edit_draft_trade", "product_edit_draft_detail"}));
  const std::string now = std::regex_replace(bytes("apply-result.json"),
                                             std::regex(R"("appliedAt": "20[0-9-]+T[0-9:]+Z")"), R"("appliedAt": "T")");
  EXPECT_EQ(now,
            "{\n  \"groups\": {\n    \"basicInfo\": {\n      \"appliedAt\": \"T\",\n"
            "      \"status\": \"applied\",\n      \"tool\": \"product_edit_draft_basic_info\"\n    },\n"
            "    \"detail\": {\n      \"appliedAt\": \"T\",\n      \"status\": \"applied\",\n"
            "      \"tool\": \"product_edit_draft_detail\"\n    },\n"
            "    \"trade\": {\n      \"appliedAt\": \"T\",\n      \"failReason\": \"价格非法\",\n"
            "      \"status\": \"failed\",\n      \"tool\": \"product_edit_draft_trade\"\n    }\n  }\n}\n");
  // The applied group's entry is carried over as it was.
  EXPECT_NE(bytes("apply-result.json").find("\"2026-12-17T01:02:03Z\""), std::string::npos);
}

TEST_F(OptimizeRecordFiles, ApplyRecordDamagesStopTheRunOrReplayTheGroup) {
  const std::string refused = "apply-result.json 存在但解析失败，为防止非幂等写入被重放已终止: ";
  struct Case {
    const char* name;
    const char* text;
    std::string fault;  // "" when the run goes on
    bool sent;          // trade was sent
  };
  const Case cases[] = {
      {"groups a list", R"({"groups": []})", refused + "内容不是 {groups: {...}} 对象", false},
      {"groups a text", R"({"groups": "trade"})", refused + "内容不是 {groups: {...}} 对象", false},
      {"file a list", R"([{"groups": {}}])", refused + "内容不是 {groups: {...}} 对象", false},
      {"file null", "null", refused + "内容不是 {groups: {...}} 对象", false},
      {"not JSON", R"({"groups": {)", "", false},
      {"duplicate key: the last stands", R"({"groups": {"trade": {"status": "applied"}}, "groups": {}})", "", true},
      {"groups null", R"({"groups": null})", "", true},
      {"no groups", R"({})", "", true},
      {"entry a text", R"({"groups": {"trade": "applied"}})", "", true},
      {"status of another type", R"({"groups": {"trade": {"status": true}}})", "", true},
      {"status in another case", R"({"groups": {"trade": {"status": "Applied"}}})", "", true},
      {"applied", R"({"groups": {"trade": {"status": "applied"}}})", "", false},
      {"applied, members unknown", R"({"groups": {"trade": {"status": "applied", "x": 1}}, "y": 2})", "", false},
  };
  put("edit-trade.json", R"({"price": "1"})");
  for (const auto& c : cases) {
    put("apply-result.json", c.text);
    calls_.clear();
    errors::Error err = apply();
    EXPECT_EQ(!calls_.empty(), c.sent) << c.name;
    if (!c.fault.empty()) {
      EXPECT_EQ(err.Text(), c.fault) << c.name;
    } else if (!c.sent && std::string_view(c.name) != "applied" && std::string_view(c.name) != "applied, members unknown") {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text().rfind(refused, 0), 0u) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
}

}  // namespace
}  // namespace sellbox::execpipeline
