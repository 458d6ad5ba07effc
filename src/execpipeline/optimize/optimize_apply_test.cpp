// Tests of the apply step and its attribute-limit rules. The fixture points the state root at a temp dir and
// answers draft writes from per-tool queues of replies ("!transport" for a lost connection), recording each call.
// They pin that a rerun sends only groups not yet applied (by this run or another) and that a corrupt or linked
// apply-result.json stops the step before anything is sent.
#include "execpipeline/optimize/optimize_apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "errors/test_support.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Both the subject and the excess must be present: "标题超长" speaks of a limit but not of attributes,
// and "attribute invalid" speaks of attributes but not of a limit, so neither may set off
// trimming. "ATTRIBUTES" pins that letter case is ignored.
TEST(OptimizeApplyRules, AttributeLimitTextsAndTrimming) {
  EXPECT_TRUE(optimizeIsAttrLimitError("自定义属性数量超过上限"));
  EXPECT_TRUE(optimizeIsAttrLimitError("属性已达上限"));
  EXPECT_TRUE(optimizeIsAttrLimitError("Custom attribute count exceeds 10"));
  EXPECT_TRUE(optimizeIsAttrLimitError("Too many ATTRIBUTES"));
  EXPECT_FALSE(optimizeIsAttrLimitError("标题超长"));
  EXPECT_FALSE(optimizeIsAttrLimitError("attribute invalid"));

  struct Case {
    Json attr;
    int removed;
    Json left;  // null: attr removed
  };
  Json edit = {{"operationType", "EDIT"}};
  Json add = {{"operationType", "ADD"}};
  // Trimming works back from the end and stops at the first entry that is not an object with
  // operationType exactly "ADD". So [ADD, EDIT, ADD] loses one entry and keeps its leading ADD,
  // while a bare string "ADD" or a lower-case "add" in last place stops it at once.
  const Case cases[] = {
      {Json::array({edit, add, add, add}), 3, Json::array({edit})},
      {Json::array({add, edit, add}), 1, Json::array({add, edit})},
      {Json::array({add, add}), 2, nullptr},
      {Json::array({add, edit}), 0, Json::array({add, edit})},
      {Json::array({add, "ADD"}), 0, Json::array({add, "ADD"})},
      {Json::array({add, {{"operationType", "add"}}}), 0, Json::array({add, {{"operationType", "add"}}})},
  };
  for (const auto& c : cases) {
    auto [out, removed] = optimizeTrimTrailingAddAttrs(Json{{"title", "t"}, {"attr", c.attr}});
    EXPECT_EQ(removed, c.removed) << c.attr.dump();
    EXPECT_EQ(out["title"], "t");
    // When every entry goes, the key itself must go too; an empty attr array left behind would
    // fail here.
    if (c.left.is_null()) {
      EXPECT_FALSE(out.contains("attr"));
    } else {
      EXPECT_EQ(out["attr"], c.left);
    }
  }
}

// A test writes edit files with edit(), queues replies, then calls step() once per simulated run.
// The state directory lives on between calls of step(), which is what makes the second call a
// rerun; calls_ lives on too, so tests clear it before checking what a rerun sends.
class OptimizeApplyStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this, so it must not stay installed beyond the fixture. savedCall_ is a
    // member and thus built before SetUp runs, while the earlier transport is still in place.
    CallMCPProxyNoRetry() = testsupport::WriteTransport([this](const ctx::Context&, std::string_view tool,
                                 const Json& args) -> std::expected<std::string, errors::Error> {
      // Recorded before the reply is chosen, so calls that end in a refusal or a lost connection
      // are counted as well.
      calls_.push_back({std::string(tool), args});
      if (onCall_) onCall_(tool);
      auto it = replies_.find(std::string(tool));
      // A tool with no queue, or one whose queue has run dry, succeeds. Tests therefore queue the
      // failures alone, and a retry or rerun after one queued failure goes through.
      if (it == replies_.end() || it->second.empty()) return std::string(R"({"success":true})");
      std::string r = it->second.front();
      it->second.erase(it->second.begin());
      if (r == "!transport") return std::unexpected(errors::New("connection reset"));
      return r;
    });
  }
  // ASSERT_TRUE returns from this helper alone, so the calling test carries on after a failed
  // write, though it is still marked as failed.
  void edit(std::string_view group, const Json& params) {
    ASSERT_TRUE(optimizeWriteJSON("42", "edit-" + std::string(group) + ".json", params).has_value());
  }
  struct Ran {
    errors::Error err;
    bool halted = false;
    Json output;
  };
  // Each call builds a new FlowState, so one run can learn of an earlier one only through what was
  // left on disk.
  Ran step() {
    FlowState s;
    s.Params = ir::JSONValue(Json{{"productId", "42"}});
    // Values has to be engaged before the step, because the lookup below dereferences it.
    s.Values.emplace();
    auto r = stepOptimizeApplyDraftGroups(ctx::Context::Background(), s);
    Ran out;
    // A halt also comes back as an error, so err is set in both cases and halted tells them apart.
    // The comma keeps both assignments under the if.
    if (!r) out.err = r.error(), out.halted = IsFlowHalted(r.error());
    // Read even after an error, since a halt leaves its message in the output. Without an output,
    // the field stays null.
    if (auto it = s.Values->find(std::string(kOutputKey)); it != s.Values->end()) out.output = std::any_cast<Json>(it->second);
    return out;
  }
  std::vector<std::string> tools() const {
    std::vector<std::string> t;
    for (const auto& c : calls_) t.push_back(c.first);
    return t;
  }

  strutil::ScopedTempDir tmp_{"optimize-apply"};
  // The draft writes' request claims, in a store of this test's own.
  strutil::ScopedTempDir config_{"optimize-apply-config"};
  strutil::ScopedEnv configDir_{"SELLBOX_CONFIG_DIR", config_.str().c_str()};
  // Initialised from tmp_.path(), so it must be declared after tmp_. Members are destroyed in
  // reverse order, so the directory outlasts the root that points into it.
  testsupport::OptimizeRootAt root_{tmp_.path() / "optimize"};
  testsupport::RestoreOnExit<ProxyWrite> savedCall_{CallMCPProxyNoRetry()};
  std::vector<std::pair<std::string, Json>> calls_;
  std::map<std::string, std::vector<std::string>> replies_;
  // Runs after the call is recorded and before its reply is returned, which lets a test change the
  // state directory in the middle of a write. Empty unless a test sets it.
  std::function<void(std::string_view tool)> onCall_;
};

TEST_F(OptimizeApplyStep, FailedGroupIsReplayedAloneOnTheNextRun) {
  edit("basicInfo", {{"title", "新标题"}});
  edit("trade", {{"price", "1"}});
  edit("detail", {{"desc", "d"}});
  ASSERT_TRUE(optimizeWriteJSON("42", "preview.json",
                                Json{{"preview", "## 预览"}, {"itemOutcomes", Json::array({{{"status", "changed"}}})}})
                  .has_value());
  // One refusal is queued, so the first run fails on trade and the second run's trade call gets
  // the default success.
  replies_["product_edit_draft_trade"] = {R"({"success":false,"errorMsg":"价格非法"})"};
  auto first = step();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.output["status"], "partial");
  // The refusal of trade in the middle does not stop the run: detail comes after it and is still
  // applied.
  EXPECT_EQ(first.output["applied"], Json::array({"basicInfo", "detail"}));
  ASSERT_EQ(first.output["failed"].size(), 1u);
  EXPECT_EQ(first.output["failed"][0]["group"], "trade");
  EXPECT_EQ(first.output["preview"], "## 预览");
  EXPECT_EQ(first.output["itemOutcomes"].size(), 1u);
  EXPECT_EQ(first.output["editResponses"]["trade"]["errorMsg"], "价格非法");
  auto record = optimizeReadJSON("42", "apply-result.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["groups"]["trade"]["status"], "failed");
  EXPECT_EQ((*record)["groups"]["basicInfo"]["tool"], "product_edit_draft_basic_info");
  EXPECT_EQ((*record)["groups"]["basicInfo"]["appliedAt"].get<std::string>().back(), 'Z');
  // The response file is kept for a refused write too, not just for a successful one.
  EXPECT_TRUE(optimizeStateFileExists("42", "edit-response-trade.json"));

  calls_.clear();
  auto second = step();
  EXPECT_EQ(tools(), std::vector<std::string>{"product_edit_draft_trade"});
  EXPECT_EQ(second.output["status"], "applied");
  // Groups sent in this run are listed ahead of those skipped as already applied, hence trade
  // first.
  EXPECT_EQ(second.output["applied"], Json::array({"trade", "basicInfo", "detail"}));

  calls_.clear();
  auto third = step();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(third.output["status"], "applied");
  // With no call made there is no response to report, so the key is absent rather than empty.
  EXPECT_FALSE(third.output.contains("editResponses"));
}

// Another run applies a group and settles its claim while this run is busy
// with an earlier group: that group is not sent again, and its entry is
// kept when this run records its own.
TEST_F(OptimizeApplyStep, AGroupAnotherRunAppliedMeanwhileIsNotSentAgain) {
  edit("basicInfo", {{"title", "新标题"}});
  edit("trade", {{"price", "1"}});
  // The record is replaced while basicInfo is being written, after the step has begun. A step that
  // trusted the record as it stood at its start would still send trade.
  onCall_ = [](std::string_view tool) {
    if (tool != "product_edit_draft_basic_info") return;
    const Json other = {{"groups", {{"trade", {{"tool", "product_edit_draft_trade"},
                                               {"appliedAt", "2026-01-01T00:00:00Z"},
                                               {"status", "applied"}}}}}};
    ASSERT_TRUE(optimizeWriteJSON("42", "apply-result.json", other).has_value());
  };
  auto r = step();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(tools(), std::vector<std::string>{"product_edit_draft_basic_info"});
  EXPECT_EQ(r.output["status"], "applied");
  auto record = optimizeReadJSON("42", "apply-result.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["groups"]["basicInfo"]["status"], "applied");
  // The other run's timestamp must survive unchanged, which shows that recording basicInfo merges
  // into the file as it now is instead of writing back an older copy.
  EXPECT_EQ((*record)["groups"]["trade"]["appliedAt"], "2026-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(tmp_.path() / "optimize" / "42" / "apply-trade.claim"));
}

TEST_F(OptimizeApplyStep, AttributeLimitTrimsTrailingAddsOnceForBasicInfoOnly) {
  Json edit1 = {{"attrName", "材质"}, {"operationType", "EDIT"}};  // keys as the state file sorts them
  Json add = {{"operationType", "ADD"}, {"attrName", "x"}};
  edit("basicInfo", {{"attr", Json::array({edit1, add, add, add})}});
  edit("trade", {{"attr", Json::array({add})}});
  // Both groups get the same refusal, but basicInfo alone is trimmed and retried. Its queue holds
  // one reply, so the retry succeeds; trade stays failed, which makes the run partial.
  replies_["product_edit_draft_basic_info"] = {R"({"success":false,"errorMsg":"自定义属性数量超过上限"})"};
  replies_["product_edit_draft_trade"] = {R"({"success":false,"errorMsg":"自定义属性数量超过上限"})"};
  auto r = step();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(tools(), (std::vector<std::string>{"product_edit_draft_basic_info", "product_edit_draft_basic_info",
                                               "product_edit_draft_trade"}));
  // Four entries were sent first and the three trailing ADDs are cut, leaving the EDIT. The
  // warning below must name that same count, 3.
  EXPECT_EQ(calls_[1].second["attr"], Json::array({edit1}));
  EXPECT_EQ(r.output["status"], "partial");
  ASSERT_EQ(r.output["warnings"].size(), 1u);
  EXPECT_NE(r.output["warnings"][0].get<std::string>().find("删除 3 条"), std::string::npos);
  // The trimmed parameters are also saved back to the edit file, so it matches what the draft
  // accepted.
  EXPECT_EQ((*optimizeReadJSON("42", "edit-basicInfo.json"))["attr"], Json::array({edit1}));
}

TEST_F(OptimizeApplyStep, FallbackThatStillFailsAndAttrListEndingInEdit) {
  Json add = {{"operationType", "ADD"}};
  Json editEntry = {{"operationType", "EDIT"}};
  edit("basicInfo", {{"attr", Json::array({add, add})}, {"title", "t"}});
  // The second refusal answers the retry. There must be no third call, and the reason reported has
  // to say that the trimmed attempt failed as well.
  replies_["product_edit_draft_basic_info"] = {R"({"success":false,"errorMsg":"属性超限"})",
                                               R"({"success":false,"errorMsg":"标题违规"})"};
  auto r = step();
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_FALSE(calls_[1].second.contains("attr"));
  EXPECT_EQ(r.output["status"], "apply_failed");
  EXPECT_NE(r.output["failed"][0]["failReason"].get<std::string>().find("属性裁剪兜底重试仍失败"), std::string::npos);

  // Clears the edit files and the record, so that the second half starts as a first run.
  fs::remove_all(tmp_.path() / "optimize" / "42");
  calls_.clear();
  // The list ends in an EDIT, so there is nothing to trim; a retry would repeat the refused
  // request, and a single call is expected.
  edit("basicInfo", {{"attr", Json::array({add, editEntry})}});
  replies_["product_edit_draft_basic_info"] = {R"({"success":false,"errorMsg":"属性超限"})"};
  auto once = step();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(once.output["status"], "apply_failed");
}

TEST_F(OptimizeApplyStep, RepliesThatAreNotJSONOrNeverCame) {
  edit("basicInfo", {{"title", "t"}});
  edit("detail", {{"desc", "d"}});
  // The two groups differ in what came back: basicInfo gets text that does not parse, detail gets
  // no reply at all. Both count as unknown, but only the former has raw text to show in
  // editResponses.
  replies_["product_edit_draft_basic_info"] = {"<html>bad gateway</html>"};
  replies_["product_edit_draft_detail"] = {"!transport"};
  auto r = step();
  // Neither answer says whether the draft changed: the run ends in the
  // outcome-unknown error, which carries the whole result.
  ASSERT_TRUE(r.err);
  const errors::Structured* why = r.err.Find();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(errors::ExitCode(r.err), 11);
  ASSERT_TRUE(why->Details);
  const Json& out = *why->Details;
  EXPECT_EQ(out["status"], "apply_failed");
  EXPECT_EQ(out["editResponses"]["basicInfo"], "<html>bad gateway</html>");
  EXPECT_FALSE(out["editResponses"].contains("detail"));
  EXPECT_FALSE(optimizeStateFileExists("42", "edit-response-basicInfo.json"));
  // A reply that cannot be read is told as the lost answer it is.
  EXPECT_EQ(out["failed"][0]["failReason"].get<std::string>().rfind("product_edit_draft_basic_info 调用失败", 0), 0u);
  EXPECT_NE(out["failed"][0]["failReason"].get<std::string>().find("写入结果未知"), std::string::npos);
  EXPECT_NE(out["failed"][1]["failReason"].get<std::string>().find("传输层未自动重试"), std::string::npos);
  EXPECT_FALSE(out.contains("preview"));
  ASSERT_EQ(out["outcomeUnknown"].size(), 2u);
  EXPECT_EQ(out["outcomeUnknown"][0]["group"], "basicInfo");
  // The claims stay on disk after an unknown outcome, and they are what holds back the next run.
  EXPECT_TRUE(optimizeStateFileExists("42", "apply-basicInfo.claim"));
  EXPECT_TRUE(optimizeStateFileExists("42", "apply-detail.claim"));

  // Nothing is sent again while the claims stand.
  calls_.clear();
  auto again = step();
  ASSERT_TRUE(again.err);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(OptimizeApplyStep, UnwritableResponseFileStillRecordsTheGroupAsApplied) {
  edit("basicInfo", {{"attr", Json::array({{{"operationType", "ADD"}}})}});
  // A non-empty directory stands at the response file's path, so writing that file fails after the
  // draft has already accepted the edit. This must cost a warning, not the applied status.
  fs::create_directories(tmp_.path() / "optimize" / "42" / "edit-response-basicInfo.json" / "blocker");
  auto r = step();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output["status"], "applied");
  ASSERT_EQ(r.output["warnings"].size(), 1u);
  EXPECT_EQ((*optimizeReadJSON("42", "apply-result.json"))["groups"]["basicInfo"]["status"], "applied");
  calls_.clear();
  (void)step();
  EXPECT_TRUE(calls_.empty());  // the attribute is never added twice
}

TEST_F(OptimizeApplyStep, StopsBeforeSendingWhenTheRecordIsCorruptOrNothingToWrite) {
  // No edit file exists yet, so the step halts with a message in its output.
  auto none = step();
  ASSERT_TRUE(none.halted);
  EXPECT_EQ(none.output["message"], "商品 42 没有可写入的编辑参数（状态目录无 edit-*.json）");

  edit("trade", {{"price", "1"}});
  fs::create_directories(tmp_.path() / "optimize" / "42");
  {
    // Written by hand because optimizeWriteJSON takes a parsed value and could not produce this
    // cut-off text.
    std::FILE* f = std::fopen((tmp_.path() / "optimize" / "42" / "apply-result.json").c_str(), "w");
    std::fputs("{\"groups\": {", f);
    std::fclose(f);
  }
  auto r = step();
  ASSERT_TRUE(r.err);
  // A damaged record is a plain error, unlike the halt for having nothing to write.
  EXPECT_FALSE(r.halted);
  EXPECT_EQ(r.err.Text().rfind("apply-result.json 存在但解析失败，为防止非幂等写入被重放已终止: ", 0), 0u);
  // A named damaged-state refusal that says which file to look at.
  EXPECT_THAT(r.err, errors::HasReason("optimize_state_damaged"));
  EXPECT_EQ(errors::ExitCode(r.err), 30);
  const errors::Structured* s = r.err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->Hint.find((tmp_.path() / "optimize" / "42" / "apply-result.json").string()), std::string::npos)
      << s->Hint;
  EXPECT_TRUE(calls_.empty());
}

// A link planted at the record is neither followed nor read as "no record":
// the refusal names the link, whether its target parses, is gone or is absent.
TEST_F(OptimizeApplyStep, ALinkAtTheRecordIsRefusedByName) {
  edit("trade", {{"price", "1"}});
  const fs::path record = tmp_.path() / "optimize" / "42" / "apply-result.json";
  const fs::path target = tmp_.path() / "elsewhere.json";
  // The first pass links to a record that parses, the second to a missing target. An existence
  // check that follows links would report the second as no record, and the step would then send
  // trade.
  for (bool targetThere : {true, false}) {
    // Removes the link itself, not what it points to, so the target needs its own removal.
    fs::remove(record);
    fs::remove(target);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the step runs.
    if (targetThere) std::ofstream(target) << R"({"groups":{}})";
    fs::create_symlink(target, record);
    auto r = step();
    ASSERT_TRUE(r.err) << targetThere;
    EXPECT_THAT(r.err, errors::HasReason("optimize_state_damaged"));
    EXPECT_EQ(r.err.Find()->Subreason, "state_file_is_link");
    EXPECT_NE(r.err.Text().find("符号链接"), std::string::npos) << r.err.Text();
    EXPECT_NE(r.err.Text().find(record.string()), std::string::npos) << r.err.Text();
    EXPECT_TRUE(calls_.empty());
    // The refusal leaves the link where it was.
    EXPECT_TRUE(fs::is_symlink(record));
  }
}

}  // namespace
}  // namespace sellbox::execpipeline
