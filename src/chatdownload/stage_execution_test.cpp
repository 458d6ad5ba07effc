// The stage attempt's own parts: the clean-up of the stage jobs' scratch, and
// the watch that tells once when every item has an object.
#include "chatdownload/stage_execution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatdownload/test_support.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;

TEST(StageScratch, CleanupRemovesWorkerScratchAndTheStagePlan) {
  const strutil::ScopedTempDir tmp("stage_scratch");
  const auto& root = tmp.path();
  dr::Storage storage = dr::NewStorage(root.string());
  ASSERT_TRUE(storage.EnsureLayout().has_value());
  for (std::string job : {"r1__conversation_snapshot", "r1__message_shard"}) {
    for (std::string dir : {"plan", "checkpoints", "work_items", "failures"}) {
      std::filesystem::create_directories(root / "staging" / job / dir / "x");
    }
    std::ofstream(root / "staging" / job / "job_context.json") << "{}";
  }
  dr::AnalysisPlan plan{1, "r1", {downloadtest::PlanItem("conversation/qk/a1/20240501_20240503")}};
  cleanupStageScratchBestEffort(storage, plan, "r1");
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/checkpoints"));
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/failures"));
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/plan"));
  EXPECT_TRUE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/job_context.json"));
  // No message item in the plan: the message job is left alone.
  EXPECT_TRUE(std::filesystem::exists(root / "staging/r1__message_shard/work_items"));
}

// An inner adapter whose answer for an item is scripted: each call takes the
// next scripted answer of its item ("ok", "empty" without an object, "fail").
class ScriptedAdapter final : public om::WorkItemAdapter {
 public:
  std::expected<om::AdapterResult, errors::Error> Execute(const ctx::Context*, const om::WorkItem& item,
                                                          const std::optional<om::WorkCheckpoint>&) const override {
    std::string answer = "ok";
    if (auto it = script.find(item.WorkItemID); it != script.end() && !it->second.empty()) {
      answer = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (answer == "fail") return std::unexpected(errors::New("remote side failed"));
    om::AdapterResult result;
    if (answer == "ok") result.LatestObjectCandidate = om::LatestObjectCandidate{};
    return result;
  }
  mutable std::map<std::string, std::vector<std::string>> script;
};

// The watch tells once, on the answer that completes the set of distinct
// items with an object, and never for failed or empty answers.
TEST(StageAnswerWatch, TellsOnceWhenEveryItemHasAnObject) {
  struct Case {
    const char* name;
    std::vector<std::string> calls;  // item ids in call order
    std::map<std::string, std::vector<std::string>> script;
    int toldAfterCall;  // 1-based call after which it has told; 0: never
  };
  const std::vector<Case> cases = {
      {"every item answered", {"a", "b", "c"}, {}, 3},
      {"a failed answer counts once it is answered again", {"a", "b", "c", "b"}, {{"b", {"fail", "ok"}}}, 4},
      {"an answer without an object is not counted", {"a", "b", "c"}, {{"c", {"empty"}}}, 0},
      {"an item answered twice counts once", {"a", "a", "b", "c", "c"}, {}, 4},
      {"fewer items than expected", {"a", "b"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedAdapter>();
    inner->script = c.script;
    int told = 0;
    int toldAt = 0;
    int call = 0;
    StageAnswerWatch watch(inner, 3, [&] {
      ++told;
      toldAt = call;
    });
    ctx::Context background;
    for (const std::string& id : c.calls) {
      ++call;
      om::WorkItem item;
      item.WorkItemID = id;
      (void)watch.Execute(&background, item, std::nullopt);
    }
    EXPECT_EQ(told, c.toldAfterCall > 0 ? 1 : 0);
    EXPECT_EQ(toldAt, c.toldAfterCall);
    EXPECT_EQ(watch.told(), c.toldAfterCall > 0);
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
