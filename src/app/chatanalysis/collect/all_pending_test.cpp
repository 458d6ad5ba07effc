// Tests of the fetch-messages all-pending run: split, fetch every part and merge, reuse of a matching manifest,
// failed and pending parts, early stops, child manifests, service errors, single-part runs and resume commands.
// AptFixture runs the real service over a temporary directory with a fixed clock; AptTool answers one message
// per conversation and fails the ids in `fail`, and chosen part files can be made to fail or stay pending.
#include "app/chatanalysis/collect/all_pending.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/chatanalysis/shared/test_support.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/collect/fetch_conversations.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

namespace fs = std::filesystem;
using AptJSON = jsonstrict::Value;



// One message per conversation on its first slice; ids in `fail` fail.
struct AptTool {
  std::set<std::string> fail;
  int calls = 0;
  std::mutex mu;
  ToolCall call() {
    return [this](std::string_view, const AptJSON& params) -> std::expected<AptJSON, errors::Error> {
      std::lock_guard lock(mu);
      ++calls;
      const std::string id = params.at("conversationId");
      if (fail.contains(id)) return std::unexpected(errors::New("quota exhausted for " + id));
      AptJSON msg{{"senderZelId", "900"}, {"timestamp", params.at("startTime")}, {"content", "hi " + id}};
      return AptJSON{{"success", true}, {"data", {{"messages", AptJSON::array({msg})}}}};
    };
  }
};

struct AptFixture {
  strutil::ScopedTempDir dir{"apt"};
  AptTool tool;
  // Part files whose fetch fails outright (not per conversation).
  std::set<std::string> failingParts;
  // Part files whose fetch reports success but leaves the part pending.
  std::set<std::string> stuckParts;

  std::string input(int n, const std::string& name = "conversations_team.json") {
    AptJSON convs = AptJSON::array();
    for (int i = 0; i < n; ++i) {
      convs.push_back({{"conversationId", "c" + std::to_string(i)},
                       {"sellerZelId", 500},
                       {"contactZelId", "900"},
                       {"contactName", "Buyer"}});
    }
    std::string path = dir.str() + "/" + name;
    chattest::WriteTestJSON(path, {{"meta", {{"startDate", "2026-03-25"}, {"endDate", "2026-03-30"}, {"scope", "team"}}},
                    {"conversations", convs}});
    return path;
  }

  FetchMessagesOptions options(const std::string& input) {
    FetchMessagesOptions o;
    o.InputFile = input;
    o.OutputDir = dir.str() + "/out";
    o.OutputDirChanged = true;
    o.AllPending = true;
    o.ChunkSize = 2;
    o.Now = chatInstantFromUnixMillis(1774929600000);  // 2026-03-31 12:00 CST
    return o;
  }

  AllPendingDeps deps() {
    AllPendingDeps d;
    d.loadCatalog = [](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> { return LoadedCatalog{}; };
    d.fetch = [this](const Executor&,
                     const FetchMessagesOptions& o) -> std::expected<AptJSON, errors::Error> {
      std::string base = fs::path(o.InputFile).filename().string();
      if (failingParts.contains(base)) return std::unexpected(errors::New("gateway unavailable for " + base));
      auto result = fetchMessagesWithTool(tool.call(), ctx::Context(), o);
      if (result && stuckParts.contains(base)) (*result)["status"] = "pending";
      return result;
    };
    return d;
  }

  AptJSON run(const FetchMessagesOptions& o) {
    auto r = runChatAnalysisFetchMessagesAllPendingService(ctx::Context(), deps(), o);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->payload : AptJSON();
  }
};

TEST(AllPendingRunner, SplitsFetchesEveryPartMergesAndReusesTheManifest) {
  AptFixture f;
  std::string input = f.input(5);
  AptJSON p = f.run(f.options(input));
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["analysis_ready"], true);
  EXPECT_EQ(p["all_pending"], true);
  EXPECT_TRUE(p.contains("error_reason"));
  EXPECT_EQ(p["manifest_status"]["totalParts"], 3);
  EXPECT_EQ(p["manifest_status"]["pendingParts"], 0);
  EXPECT_TRUE(fs::exists(p["output_file"].get<std::string>()));
  EXPECT_TRUE(fs::exists(p["compact_file"].get<std::string>()));
  EXPECT_EQ(chattest::ReadTestJSON(p["output_file"])["conversations"].size(), 5u);
  int callsAfterFirst = f.tool.calls;
  EXPECT_EQ(callsAfterFirst, 15);  // three slices for each conversation

  // Same input, same chunk: nothing is fetched again, the manifest on disk
  // is merged again. A moved input is recorded as the manifest's source.
  fs::path moved = fs::path(f.dir.str()) / "moved";
  fs::create_directories(moved);
  fs::copy_file(input, moved / "conversations_team.json");
  auto o = f.options((moved / "conversations_team.json").string());
  AptJSON again = f.run(o);
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(f.tool.calls, callsAfterFirst);
  EXPECT_EQ(chattest::ReadTestJSON(again["resume_manifest"])["sourceConversationFile"], o.InputFile);

  // Another chunk size does not match the manifest: the input is split anew.
  o.ChunkSize = 3;
  AptJSON resplit = f.run(o);
  EXPECT_EQ(resplit["status"], "completed");
  EXPECT_EQ(resplit["manifest_status"]["totalParts"], 2);
  EXPECT_EQ(chattest::ReadTestJSON(resplit["resume_manifest"])["chunkSize"], 3);
}

TEST(AllPendingRunner, FailedPartStopsTheRunAndTheManifestEndsNotReady) {
  AptFixture f;
  std::string input = f.input(4);
  f.failingParts = {"conversations_team_part2.json"};
  AptJSON p = f.run(f.options(input));
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["error_reason"], "part_failed");
  EXPECT_EQ(p["failed_part"], 2);
  EXPECT_EQ(p["error_message"], "gateway unavailable for conversations_team_part2.json");
  EXPECT_FALSE(p.contains("next_command_args"));
  const std::string manifest = p["resume_manifest"];
  AptJSON record = *manifestPartByNumber(chattest::ReadTestJSON(manifest), 2);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["errorMsg"], "gateway unavailable for conversations_team_part2.json");

  // Nothing is pending any more, but part 2 has no messages: not mergeable.
  auto o = f.options("");
  o.ResumeManifest = manifest;
  AptJSON resumed = f.run(o);
  EXPECT_EQ(resumed["status"], "failed");
  EXPECT_EQ(resumed["error_reason"], "manifest_not_ready");
  EXPECT_FALSE(fs::exists(manifest + ".lock"));
}

TEST(AllPendingRunner, OutcomesThatStopEarly) {
  {
    // The budget is gone before the first part.
    AptFixture f;
    auto o = f.options(f.input(3));
    o.MaxRunSeconds = 0.000001;
    AptJSON p = f.run(o);
    EXPECT_EQ(p["status"], "partial_success");
    EXPECT_EQ(p["error_reason"], "run_budget_exceeded");
    EXPECT_EQ(p["failed_part"], 1);
    EXPECT_EQ(p["next_part"], 1);
    std::vector<std::string> args = p["next_command_args"];
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--max-run-seconds", "0.000001", "--format", "json"}));
    EXPECT_EQ(f.tool.calls, 0);
  }
  {
    // A part that claims success but stays pending is not run twice.
    AptFixture f;
    f.stuckParts = {"conversations_team_part1.json"};
    AptJSON p = f.run(f.options(f.input(3)));
    EXPECT_EQ(p["status"], "partial_success");
    EXPECT_EQ(p["error_reason"], "part_already_attempted");
    EXPECT_EQ(p["failed_part"], 1);
  }
  {
    // Another live run holds the lock of the manifest this input splits into.
    AptFixture f;
    auto o = f.options(f.input(3));
    auto predicted = predictSplitManifestPath(o.InputFile, o.OutputDir);
    ASSERT_TRUE(predicted.has_value());
    auto lock = acquireManifestLock(*predicted);
    ASSERT_TRUE(lock.has_value());
    AptJSON p = f.run(o);
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p["error_reason"], "manifest_locked");
    EXPECT_EQ(p["error_message"], "manifest is locked by another all-pending run");
    EXPECT_EQ(p["resume_manifest"], *predicted);
    EXPECT_EQ(p["manifest_status"]["totalParts"], 0);
    EXPECT_EQ(f.tool.calls, 0);
    EXPECT_TRUE(fs::exists(*predicted + ".lock"));  // not ours to remove
  }
}

TEST(AllPendingRunner, DirectRunOutcomes) {
  {
    // Every conversation failed: exit-0 payload that says so.
    AptFixture f;
    f.tool.fail = {"c0", "c1"};
    AptJSON p = f.run(f.options(f.input(2)));
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p["error_reason"], "collection_failed");
    EXPECT_EQ(p["collection_status"], "failed");
    EXPECT_EQ(p["analysis_ready"], false);
  }
  {
    AptFixture f;
    AptJSON p = f.run(f.options(f.input(2)));
    EXPECT_EQ(p["status"], "completed");
    EXPECT_EQ(p["collection_status"], "success");
    EXPECT_EQ(p["analysis_ready"], true);
    EXPECT_TRUE(p.contains("error_reason"));
  }
  {
    // The fetch names a compact file that is not there.
    AptFixture f;
    auto d = f.deps();
    auto inner = d.fetch;
    d.fetch = [inner](const Executor& e, const FetchMessagesOptions& o) {
      auto r = inner(e, o);
      if (r) fs::remove((*r)["compact_file"].get<std::string>());
      return r;
    };
    auto r = runChatAnalysisFetchMessagesAllPendingService(ctx::Context(), d, f.options(f.input(2)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload["status"], "failed");
    EXPECT_EQ(r->payload["error_reason"], "missing_final_artifact");
    EXPECT_EQ(r->payload["error_message"].get<std::string>().rfind("compact_file missing: ", 0), 0u);
  }
}

TEST(AllPendingRunner, PartLeftPendingIsFinishedThroughItsChildManifest) {
  AptFixture f;
  auto d = f.deps();
  auto inner = d.fetch;
  bool squeezed = false;
  // The first fetch of part 1 runs out of budget at once and leaves its
  // conversations pending behind a manifest of their own.
  d.fetch = [&](const Executor& e, const FetchMessagesOptions& o) {
    FetchMessagesOptions copy = o;
    if (!squeezed && fs::path(o.InputFile).filename() == "conversations_team_part1.json") {
      squeezed = true;
      copy.MaxRunSeconds = 0.000001;
    }
    return inner(e, copy);
  };
  auto r = runChatAnalysisFetchMessagesAllPendingService(ctx::Context(), d, f.options(f.input(4)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(squeezed);
  EXPECT_EQ(r->payload["status"], "completed") << r->payload.dump();
  EXPECT_EQ(chattest::ReadTestJSON(r->payload["output_file"])["conversations"].size(), 4u);
  AptJSON record = *manifestPartByNumber(chattest::ReadTestJSON(r->payload["resume_manifest"]), 1);
  EXPECT_EQ(record["status"], "success");
  EXPECT_FALSE(record.contains("child_resume_manifest"));
  EXPECT_FALSE(record.contains("totalPendingConversations"));
}

TEST(AllPendingRunner, ServiceErrors) {
  AptFixture f;
  auto both = f.options(f.input(2));
  both.ResumeManifest = both.InputFile;
  auto r = runChatAnalysisFetchMessagesAllPendingService(ctx::Context(), f.deps(), both);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Find()->Reason, "invalid_flag_combination");

  auto d = f.deps();
  d.loadCatalog = [](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
    return std::unexpected(errors::New("catalog down"));
  };
  auto noCatalog = runChatAnalysisFetchMessagesAllPendingService(ctx::Context(), d, f.options(f.input(2)));
  ASSERT_FALSE(noCatalog.has_value());
  EXPECT_EQ(noCatalog.error().Text(), "catalog down");
  EXPECT_EQ(f.tool.calls, 0);
}

TEST(AllPendingSinglePart, RunsOnePartThenRefusesItAndOffersTheMerge) {
  AptFixture f;
  std::string input = f.input(3);
  auto split = splitConversations(input, f.dir.str() + "/it's", 2);
  ASSERT_TRUE(split.has_value()) << split.error().Text();
  const std::string manifest = (*split)["manifest_file"];
  auto o = f.options("");
  o.AllPending = false;
  Executor exec;
  auto one = runLockedManifestPart(nullptr, manifest, 1, exec, o, f.deps().fetch);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ((*one)["status"], "completed");
  EXPECT_EQ((*one)["part"], 1);
  EXPECT_EQ((*one)["part_status"], "success");
  EXPECT_EQ((*one)["manifest_status"]["pendingParts"], 1);
  EXPECT_FALSE(one->contains("merge_command"));

  auto again = runLockedManifestPart(nullptr, manifest, 1, exec, o, f.deps().fetch);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Find()->Reason, "part_not_pending");
  EXPECT_EQ(again.error().Find()->ExitCode, 30);
  EXPECT_EQ(again.error().Find()->Message, "manifest part 1 is already terminal and cannot be rerun");

  auto last = runLockedManifestPart(nullptr, manifest, 2, exec, o, f.deps().fetch);
  ASSERT_TRUE(last.has_value());
  std::string quoted = manifest;
  quoted.replace(quoted.find("it's"), 4, "it'\"'\"'s");
  EXPECT_EQ((*last)["merge_command"],
            "sellbox workflow chat-analysis merge-messages --manifest '" + quoted + "' --format json");
  EXPECT_EQ((*last)["merge_command_args"][5], manifest);

  auto missing = runLockedManifestPart(nullptr, manifest, 7, exec, o, f.deps().fetch);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Message, "manifest part not found");
}

TEST(AllPendingHelpers, ResumeCommandsAndSeconds) {
  struct Case {
    std::string manifest;
    double seconds;
    std::vector<std::string> tail;
  };
  for (const Case& c : std::vector<Case>{
           {"/m.json", 90, {"--all-pending", "--max-run-seconds", "90", "--format", "json"}},
           {"/m.json", 12.5, {"--all-pending", "--max-run-seconds", "12.5", "--format", "json"}},
           {"/m.json", 0.1, {"--all-pending", "--max-run-seconds", "0.1", "--format", "json"}},
           {"/m.json", 0, {"--resume-manifest", "/m.json", "--all-pending", "--format", "json"}},
       }) {
    auto args = nextAllPendingCommandArgs(c.manifest, c.seconds);
    ASSERT_GE(args.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(c.tail.size()), args.end()), c.tail)
        << c.seconds;
  }
  EXPECT_TRUE(nextAllPendingCommandArgs("  ", 90).empty());
  EXPECT_EQ(manifestPartAttemptKey("/a/b/../m.json", 3), "/a/m.json#3");
}

TEST(AllPendingHelpers, AllConversationsFailed) {
  struct Case {
    AptJSON payload;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"totalInputConversations", 2}, {"totalFailedConversations", 2}}, true},
           {{{"totalInputConversations", "2"}, {"totalFailedConversations", 3}, {"totalMessages", 0}}, true},
           {{{"totalInputConversations", 2}, {"totalFailedConversations", 1}}, false},
           {{{"totalInputConversations", 2}, {"totalFailedConversations", 2}, {"totalMessages", 1}}, false},
           {{{"totalInputConversations", 0}, {"totalFailedConversations", 0}}, false},
           {{{"totalInputConversations", 2}}, false},
       }) {
    EXPECT_EQ(allConversationsFailed(c.payload), c.want) << c.payload.dump();
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
