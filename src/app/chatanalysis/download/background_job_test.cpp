// Tests of the background fetch-messages job: the worker's argument list, heartbeat staleness and liveness,
// progress and result reads, the start (pid merged, worker spec, refused executables), outcomes and job paths.
// Job files are written into temporary directories with heartbeats dated by bgtAgo, so a test sets how long ago
// a worker last beat and reads the status the job would report.
#include "app/chatanalysis/download/background_job.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/background_job_file.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

namespace fs = std::filesystem;
using BgtJSON = jsonstrict::Value;
using BgtClock = std::chrono::system_clock;


std::string bgtAgo(int seconds) { return jobTimestamp(BgtClock::now() - std::chrono::seconds(seconds)); }

TEST(BackgroundJobArgs, WorkerAndRootArgumentLists) {
  FetchMessagesOptions o;
  o.InputFile = "in/conversations_a.json";
  o.OutputDir = "out";
  o.OutputDirChanged = true;
  o.MaxRunSeconds = 12.5;
  auto args = backgroundWorkerArgs("/j/job.json", "/j/job.result.json", o);
  EXPECT_EQ(args, (std::vector<std::string>{"workflow", "chat-analysis", "fetch-messages", "--all-pending",
                                            "--background-worker", "--job-file", "/j/job.json", "--job-result-file",
                                            "/j/job.result.json", "--format", "json", "--input-file",
                                            "in/conversations_a.json", "--output-dir", "out", "--max-parallel", "16",
                                            "--chunk-size", "20", "--max-run-seconds", "12.5"}));
  o.OutputDirChanged = false;  // the default directory is not passed on
  o.RenderCompact = false;
  o.MaxRunSeconds = 0;
  auto plain = backgroundWorkerArgs("/j", "/r", o);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--output-dir"), 0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--max-run-seconds"), 0);
  EXPECT_EQ(plain.back(), "--render-compact=false");

  EXPECT_EQ(backgroundRootArgs(std::vector<std::string>{
                "--debug", "--token", "s3cret", "--timeout", "120", "--token=s3cret", "workflow", " -v ",
                "--backend=kestrel-gateway", "--format", "json", "--compact-output"}),
            (std::vector<std::string>{"--debug", "--timeout", "120", "-v", "--backend=kestrel-gateway"}));
}

TEST(BackgroundJobStale, HeartbeatAgeStatusAndLiveness) {
  struct Case {
    const char* name;
    BgtJSON job;
    bool stale;
  };
  const int dead = chattest::ReapedChildPid();
  for (const Case& c : std::vector<Case>{
           {"old, no pid", {{"status", "started"}, {"heartbeat_at", bgtAgo(301)}}, true},
           {"old, dead pid", {{"status", "running"}, {"heartbeat_at", bgtAgo(400)}, {"pid", dead}}, true},
           {"old, live pid", {{"status", "running"}, {"heartbeat_at", bgtAgo(400)}, {"pid", ::getpid()}}, false},
           {"fresh", {{"status", "running"}, {"heartbeat_at", bgtAgo(200)}}, false},
           {"finished", {{"status", "partial_success"}, {"heartbeat_at", bgtAgo(4000)}}, false},
           {"unparsable", {{"status", "running"}, {"heartbeat_at", "yesterday"}}, false},
           {"utc form", {{"status", "running"}, {"heartbeat_at", "2020-01-01T00:00:00Z"}}, true},
       }) {
    EXPECT_EQ(jobIsStale(c.job), c.stale) << c.name;
  }
}

TEST(BackgroundJobStatus, ProgressAndResultReads) {
  strutil::ScopedTempDir dir{"bgt"};
  const std::string job = dir.str() + "/job.json";
  const std::string result = dir.str() + "/job.result.json";
  const std::string manifest = dir.str() + "/m.manifest.json";
  chattest::WriteTestJSON(manifest, {{"parts", BgtJSON::array({{{"part", 1}, {"status", "pending"}}})}});
  auto base = [&](BgtJSON extra) {
    BgtJSON j{{"schema", "chat_analysis_job_v1"}, {"job_file", job}, {"log_file", dir.str() + "/job.log"},
              {"result_file", result}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    chattest::WriteTestJSON(job, j);
  };
  auto read = [&] {
    auto p = readChatAnalysisJobStatus(job);
    EXPECT_TRUE(p.has_value());
    return p ? *p : BgtJSON();
  };

  base({{"status", "running"}, {"heartbeat_at", bgtAgo(1000)}, {"pid", ::getpid()}, {"current_part", 2}});
  BgtJSON running = read();
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["current_part"], 2);
  EXPECT_EQ(running["poll_command_args"][4], "--job-status");
  EXPECT_TRUE(running.contains("error_reason"));

  base({{"status", "running"}, {"heartbeat_at", bgtAgo(301)}, {"manifest_file", manifest}});
  BgtJSON stale = read();
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["error_reason"], "worker_heartbeat_timeout");
  EXPECT_EQ(stale["next_part"], 1);
  std::vector<std::string> next = stale["next_command_args"];
  EXPECT_EQ(std::vector<std::string>(next.end() - 4, next.end()),
            (std::vector<std::string>{"--max-run-seconds", "90", "--format", "json"}));

  base({{"status", "completed"}});
  EXPECT_EQ(read()["error_reason"], "completed_without_result");
  base({{"status", "failed"}});
  EXPECT_EQ(read()["error_reason"], "worker_failed");

  // A finished result: the final files must still be there.
  const std::string out = dir.str() + "/messages.json";
  const std::string compact = dir.str() + "/messages.compact.md";
  chattest::WriteTestJSON(out, BgtJSON::object());
  chattest::WriteTestJSON(compact, BgtJSON::object());
  base({{"status", "completed"}});
  chattest::WriteTestJSON(result, {{"status", "completed"}, {"analysis_ready", true}, {"output_file", out}, {"compact_file", compact}});
  BgtJSON done = read();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["job_file"], job);
  fs::remove(compact);
  BgtJSON gone = read();
  EXPECT_EQ(gone["status"], "failed");
  EXPECT_EQ(gone["error_reason"], "missing_final_artifact");
  chattest::WriteTestJSON(result, {{"status", "completed"}, {"analysis_ready", false}});
  EXPECT_EQ(read()["error_reason"], "completed_without_analysis_ready");

  EXPECT_FALSE(readChatAnalysisJobStatus(dir.str() + "/absent.json").has_value());
}

struct BgtStartFixture {
  strutil::ScopedTempDir dir{"bgt"};
  strutil::ScopedEnv bin{"SELLBOX_BIN", nullptr};
  WorkerIdentityFunc savedIdentity = workerIdentityOp();
  StartDetachedFunc savedStart = startDetachedOp();
  std::vector<std::string> startedArgs;
  BgtStartFixture() {
    workerIdentityOp() = [](const std::string&) -> std::expected<int, errors::Error> { return 2; };
  }
  ~BgtStartFixture() {
    workerIdentityOp() = savedIdentity;
    startDetachedOp() = savedStart;
  }
  FetchMessagesOptions options() {
    FetchMessagesOptions o;
    o.ResumeManifest = dir.str() + "/m.manifest.json";
    o.AllPending = true;
    o.Background = true;
    return o;
  }
};

TEST(BackgroundJobStart, PidIsMergedIntoTheWorkersUpdate) {
  BgtStartFixture f;
  strutil::ScopedEnv bin("SELLBOX_BIN", fs::read_symlink("/proc/self/exe").c_str());
  startDetachedOp() = [&](const std::string&, const std::vector<std::string>& args,
                                      const std::vector<std::string>&, int) -> std::expected<int, errors::Error> {
    f.startedArgs = args;
    // The worker's first update lands before the parent records the pid.
    std::string jobFile = args[std::find(args.begin(), args.end(), "--job-file") - args.begin() + 1];
    EXPECT_TRUE(mergeJobFile(jobFile, BgtJSON{{"status", "running"}, {"current_part", 3}}).has_value());
    return 4242;
  };
  auto started = startChatAnalysisBackgroundJob(nullptr, f.options());
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_EQ((*started)["status"], "started");
  EXPECT_EQ((*started)["poll_invocation"]["args"][3], "--job-status");
  const std::string jobFile = (*started)["job_file"];
  EXPECT_EQ(fs::path(jobFile).parent_path(), fs::path(f.dir.str()) / ".chat_analysis_jobs");
  BgtJSON job = chattest::ReadTestJSON(jobFile);
  EXPECT_EQ(job["pid"], 4242);
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["current_part"], 3);
  EXPECT_EQ(job["manifest_file"], f.options().ResumeManifest);
  EXPECT_EQ(job["args"][0], "workflow");
  std::string log;
  std::getline(std::ifstream((*started)["log_file"].get<std::string>()), log);
  EXPECT_NE(log.find("\"phase\":\"selected\""), std::string::npos) << log;
}

TEST(BackgroundJobStart, SameExecutableGetsAWorkerSpec) {
  BgtStartFixture f;
  workerIdentityOp() = [](const std::string&) -> std::expected<int, errors::Error> { return 1; };
  strutil::ScopedEnv bin("SELLBOX_BIN", fs::read_symlink("/proc/self/exe").c_str());
  startDetachedOp() = [&](const std::string&, const std::vector<std::string>& args,
                                      const std::vector<std::string>&, int) -> std::expected<int, errors::Error> {
    f.startedArgs = args;
    return 4343;
  };
  FetchMessagesOptions o = f.options();
  o.MaxRunSeconds = 90;
  auto started = startChatAnalysisBackgroundJob(nullptr, o);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::string jobFile = (*started)["job_file"];
  ASSERT_EQ(f.startedArgs.size(), 3u);
  EXPECT_EQ(f.startedArgs[0], "__internal-worker");
  EXPECT_EQ(f.startedArgs[1], "--spec");
  EXPECT_EQ(f.startedArgs[2], jobFile.substr(0, jobFile.size() - 5) + ".worker-spec");
  auto spec = readChatAnalysisWorkerSpecV1(f.startedArgs[2]);
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Kind, kWorkerKindFetchMessages);
  EXPECT_EQ(spec->JobFile, jobFile);
  EXPECT_EQ(spec->ResultFile, (*started)["result_file"]);
  EXPECT_EQ(spec->FetchMessages->ResumeManifest, o.ResumeManifest);
  EXPECT_EQ(spec->FetchMessages->OutputDir, "") << "the default output directory stays implicit";
  EXPECT_EQ(spec->FetchMessages->MaxRunSeconds, 90);
  EXPECT_EQ(spec->Runtime.TimeoutSeconds, 30);
  BgtJSON job = chattest::ReadTestJSON(jobFile);
  EXPECT_EQ(job["args"][0], "__internal-worker");
  EXPECT_FALSE(job.contains("pid")) << "the worker records its own pid";
  std::vector<BgtJSON> log = chattest::ReadTestJSONLines((*started)["log_file"].get<std::string>());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["protocol"], "v1");
  EXPECT_EQ(log[1]["pid"], 4343);
  EXPECT_EQ(log[1]["worker_kind"], "chat_analysis_fetch_messages");
}

TEST(BackgroundJobStart, FailuresBeforeAndAtTheStart) {
  BgtStartFixture f;
  bool started = false;
  startDetachedOp() = [&](const std::string&, const std::vector<std::string>&,
                                      const std::vector<std::string>&, int) -> std::expected<int, errors::Error> {
    started = true;
    return std::unexpected(errors::New("fork refused"));
  };
  // A worker executable that fails the integrity inspection is never run.
  const std::string script = f.dir.str() + "/fake-sellbox";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms(0755));
  {
    strutil::ScopedEnv bin("SELLBOX_BIN", script.c_str());
    auto refused = startChatAnalysisBackgroundJob(nullptr, f.options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Find()->Reason, "provider_binary_missing");
    EXPECT_FALSE(started);
  }
  strutil::ScopedEnv bin("SELLBOX_BIN", fs::read_symlink("/proc/self/exe").c_str());
  auto failed = startChatAnalysisBackgroundJob(nullptr, f.options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "fork refused");
  EXPECT_TRUE(started);
  for (const auto& e : fs::directory_iterator(fs::path(f.dir.str()) / ".chat_analysis_jobs")) {
    if (e.path().extension() != ".json") continue;
    BgtJSON job = chattest::ReadTestJSON(e.path().string());
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error_reason"], "worker_start_failed");
    EXPECT_EQ(job["error_message"], "fork refused");
  }
}

TEST(BackgroundJobWorker, RecordsEachOutcomeInTheJobFile) {
  strutil::ScopedTempDir dir{"bgt"};
  const std::string job = dir.str() + "/job.json";
  const std::string result = dir.str() + "/job.result.json";
  const std::string manifest = dir.str() + "/m.manifest.json";
  chattest::WriteTestJSON(manifest, {{"parts", BgtJSON::array()}});
  FetchMessagesOptions o;
  o.ResumeManifest = manifest;
  o.AllPending = true;
  o.BackgroundWorker = true;
  o.JobFile = job;
  o.JobResultFile = result;

  chattest::WriteTestJSON(job, {{"status", "started"}});
  AllPendingDeps failing;
  failing.loadCatalog = [](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
    return std::unexpected(errors::New("catalog down"));
  };
  ASSERT_FALSE(runChatAnalysisBackgroundWorkerService(ctx::Context(), failing, o).has_value());
  BgtJSON j = chattest::ReadTestJSON(job);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["error_reason"], "worker_failed");
  EXPECT_EQ(j["error_message"], "catalog down");
  EXPECT_EQ(j["exit_code"], 1);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_FALSE(fs::exists(result));

  // An empty manifest is not ready to merge: a payload, so exit code 0.
  chattest::WriteTestJSON(job, {{"status", "started"}});
  AllPendingDeps ok;
  ok.loadCatalog = [](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> { return LoadedCatalog{}; };
  ASSERT_TRUE(runChatAnalysisBackgroundWorkerService(ctx::Context(), ok, o).has_value());
  j = chattest::ReadTestJSON(job);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["exit_code"], 0);
  BgtJSON r = chattest::ReadTestJSON(result);
  EXPECT_EQ(r["error_reason"], "manifest_not_ready");
}

TEST(BackgroundJobPaths, OutputDirAndJobID) {
  strutil::ScopedTempDir dir{"bgt"};
  FetchMessagesOptions o;
  o.ResumeManifest = dir.str() + "/sub/m.json";
  EXPECT_EQ(*jobOutputDir(o), dir.str() + "/sub");
  o.OutputDir = dir.str() + "/explicit";
  o.OutputDirChanged = true;
  EXPECT_EQ(*jobOutputDir(o), dir.str() + "/explicit");
  EXPECT_TRUE(fs::is_directory(dir.str() + "/explicit"));

  auto t = chatCSTMidnight(2026, 3, 31) + std::chrono::hours(9) + std::chrono::seconds(5);
  std::string id = newJobID(o, t);
  EXPECT_EQ(id.rfind("job_20260331_090005_", 0), 0u) << id;
  EXPECT_EQ(id.size(), 4u + 15 + 1 + 8);
  EXPECT_NE(id, newJobID(o, t + std::chrono::nanoseconds(1)));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
