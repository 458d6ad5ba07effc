// Tests of the background worker of the chat download: worker spec validation and files, invocation forms,
// child liveness, runtime error codes, the launch (mode, launch id, rollback, lock wait) and the worker's run.
// DlwWorkerFixture swaps the internal worker's seams (runtime, timeout, prepare, download) for recording fakes
// and writes an accepted launch state in a temporary store, so each test checks where the launch ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stop_token>

#include "app/chatanalysis/chat_analysis_worker.hpp"
#include "app/chatanalysis/download/background_job.hpp"
#include "app/chatanalysis/download/test_support.hpp"
#include "app/chatanalysis/shared/background_job_file.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "app/chatanalysis/download/internal_worker.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "app/frame/global_flags.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "objectstore/lock.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/launch_state.hpp"
#include "procspawn/detached.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
namespace dca = chatdownload;
namespace dr = jobruntime;
namespace om = objectmodel;
using DlwJSON = nlohmann::ordered_json;

WorkerSpecV1 dlwDownloadSpec() {
  WorkerSpecV1 s;
  s.Schema = std::string(kWorkerSpecSchema);
  s.Kind = std::string(kWorkerKindDownload);
  s.Download = DownloadWorkerRequestV1{"req-1", "L1", "runs/.async/req-1/L1/request.json", "/tmp/store",
                                                   "tarvo-session", 1200};
  return s;
}

WorkerSpecV1 dlwMessageSpec() {
  WorkerSpecV1 s;
  s.Schema = std::string(kWorkerSpecSchema);
  s.Kind = std::string(kWorkerKindFetchMessages);
  MessageWorkerRequestV1 m;
  m.InputFile = "/data/in.json";
  m.MaxParallel = 4;
  m.ChunkSize = 20;
  m.RenderCompact = true;
  m.AllPending = true;
  s.FetchMessages = m;
  s.JobFile = "/data/.chat_analysis_jobs/j.json";
  s.ResultFile = "/data/.chat_analysis_jobs/j.result.json";
  return s;
}

// --- worker spec files ----------------------------------------------------------

TEST(DlworkerSpec, ValidationRules) {
  using Mut = std::function<void(WorkerSpecV1&)>;
  struct Case {
    const char* name;
    bool download;
    Mut mutate;
    std::string want;  // "" = valid
  };
  const std::vector<Case> cases{
      {"download ok", true, [](auto&) {}, ""},
      {"padded backend", true, [](auto& s) { s.Runtime.Backend = " remote-registry "; }, ""},
      {"no lifecycle", true, [](auto& s) { s.Download->AnalysisRequestID = s.Download->LaunchID = ""; s.Download->RuntimeRequestRef = "x"; }, ""},
      {"schema", true, [](auto& s) { s.Schema = "v0"; }, "unsupported chat-analysis worker schema \"v0\""},
      {"backend", true, [](auto& s) { s.Runtime.Backend = "ftp"; }, "invalid chat-analysis worker backend \"ftp\""},
      {"timeout", true, [](auto& s) { s.Runtime.TimeoutSeconds = 9223372037; },
       "chat-analysis worker timeoutSeconds exceeds the runtime duration limit"},
      {"both requests", true, [](auto& s) { s.FetchMessages = MessageWorkerRequestV1{}; },
       "download worker requires only the download request"},
      {"job file", true, [](auto& s) { s.JobFile = "/j"; }, "download worker must not set fetch job files"},
      {"ref", true, [](auto& s) { s.Download->RuntimeRequestRef = " "; }, "download worker runtimeRequestRef is required"},
      {"half lifecycle", true, [](auto& s) { s.Download->LaunchID = ""; },
       "download worker lifecycle requires both analysisRequestId and launchId"},
      {"ref mismatch", true, [](auto& s) { s.Download->RuntimeRequestRef = "runs/.async/req-1/L2/request.json"; },
       "download worker lifecycle does not match runtimeRequestRef"},
      {"relative store", true, [](auto& s) { s.Download->StoreRoot = "store"; }, "download worker storeRoot must be absolute"},
      {"scope", true, [](auto& s) { s.Download->StorageScope = "local"; }, "download worker storageScope is invalid"},
      {"run limit", true, [](auto& s) { s.Download->MaxRunSeconds = -1; },
       "--max-run-seconds must be finite, non-negative, and fit a runtime duration"},
      {"message ok", false, [](auto&) {}, ""},
      {"message without request", false, [](auto& s) { s.FetchMessages.reset(); },
       "fetch-messages worker requires only the fetchMessages request"},
      {"all pending", false, [](auto& s) { s.FetchMessages->AllPending = false; },
       "fetch-messages worker requires allPending=true"},
      {"render compact", false, [](auto& s) { s.FetchMessages->RenderCompact = false; },
       "fetch-messages worker requires renderCompact=true"},
      {"chunk", false, [](auto& s) { s.FetchMessages->ChunkSize = 0; },
       "fetch-messages worker parallelism and chunk size must be positive"},
      {"job file missing", false, [](auto& s) { s.JobFile = ""; }, "chat-analysis worker jobFile is required"},
      {"relative result", false, [](auto& s) { s.ResultFile = "r.json"; }, "chat-analysis worker resultFile must be absolute"},
      {"both sources", false, [](auto& s) { s.FetchMessages->ResumeManifest = "/m.json"; },
       "fetch-messages worker requires exactly one inputFile or resumeManifest"},
      {"relative output", false, [](auto& s) { s.FetchMessages->OutputDir = "out"; },
       "chat-analysis worker outputDir must be absolute"},
      {"kind", false, [](auto& s) { s.Kind = "other"; s.FetchMessages.reset(); }, "unsupported chat-analysis worker kind \"other\""},
  };
  for (const auto& c : cases) {
    WorkerSpecV1 s = c.download ? dlwDownloadSpec() : dlwMessageSpec();
    c.mutate(s);
    auto ok = validateChatAnalysisWorkerSpecV1(s);
    if (c.want.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Text();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(ok.error().Text(), c.want) << c.name;
    }
  }
}

TEST(DlworkerSpec, WriteReadRoundTripAndFileRules) {
  strutil::ScopedTempDir dir{"dlw"};
  const std::string path = dir.str() + "/spec";
  WorkerSpecV1 s = dlwDownloadSpec();
  s.Runtime.Backend = "kestrel-gateway";
  ASSERT_TRUE(downloadtest::WriteWorkerSpec(path, s).has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  const std::string text = strutil::ReadTestFile(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("timeoutSeconds"), std::string::npos) << "a zero time-out is left out";
  EXPECT_EQ(DlwJSON::parse(text).begin().key(), "schema");
  auto back = readChatAnalysisWorkerSpecV1(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Download->RuntimeRequestRef, s.Download->RuntimeRequestRef);
  EXPECT_EQ(back->Download->MaxRunSeconds, 1200);
  EXPECT_EQ(back->Runtime.Backend, "kestrel-gateway");

  // Never overwrites: the existing file stays as it was.
  auto again = downloadtest::WriteWorkerSpec(path, dlwMessageSpec());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text().rfind("create chat-analysis worker spec: ", 0), 0u) << again.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(path), text);
  EXPECT_EQ(downloadtest::WriteWorkerSpec("spec", s).error().Text(), "chat-analysis worker spec path must be absolute");

  // Unknown keys (any case) and trailing values are refused by the reader.
  struct Bad {
    std::string text;
    std::string want;
  };
  DlwJSON doc = DlwJSON::parse(text);
  DlwJSON extra = doc;
  extra["jobfile"] = "/x";
  DlwJSON nested = doc;
  nested["download"]["extra"] = 1;
  for (const Bad& b : {Bad{extra.dump(), "decode chat-analysis worker spec: unknown field \"jobfile\""},
                       Bad{nested.dump(), "decode chat-analysis worker spec: unknown field \"extra\""},
                       Bad{doc.dump() + " {}", "decode chat-analysis worker spec: multiple JSON values"}}) {
    const std::string p = dir.str() + "/bad";
    std::ofstream(p, std::ios::trunc) << b.text;
    auto read = readChatAnalysisWorkerSpecV1(p);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), b.want);
  }
  EXPECT_EQ(readChatAnalysisWorkerSpecV1(dir.str()).error().Text(), "chat-analysis worker spec must be a regular file");
  auto missing = readChatAnalysisWorkerSpecV1(dir.str() + "/none");
  EXPECT_EQ(missing.error().Text().rfind("open chat-analysis worker spec: ", 0), 0u);
}

TEST(DlworkerSpec, SizeLimitIsInclusive) {
  strutil::ScopedTempDir dir{"dlw"};
  // Pads the buyer filter until the encoded file is exactly `size` bytes.
  auto sized = [&](std::size_t size) {
    WorkerSpecV1 s = dlwMessageSpec();
    s.FetchMessages->BuyerFilterID = "b";
    const std::string probe = dir.str() + "/probe";
    fs::remove(probe);
    EXPECT_TRUE(downloadtest::WriteWorkerSpec(probe, s).has_value());
    const std::size_t base = fs::file_size(probe);
    s.FetchMessages->BuyerFilterID.append(size - base, 'b');
    return s;
  };
  const std::string exact = dir.str() + "/exact";
  ASSERT_TRUE(downloadtest::WriteWorkerSpec(exact, sized(kWorkerSpecMaxBytes)).has_value());
  EXPECT_EQ(fs::file_size(exact), kWorkerSpecMaxBytes);
  EXPECT_TRUE(readChatAnalysisWorkerSpecV1(exact).has_value());

  const std::string over = dir.str() + "/over";
  EXPECT_EQ(downloadtest::WriteWorkerSpec(over, sized(kWorkerSpecMaxBytes + 1)).error().Text(),
            "chat-analysis worker spec exceeds 262144 bytes");
  EXPECT_FALSE(fs::exists(over));
  std::ofstream(over) << strutil::ReadTestFile(exact) << " ";
  EXPECT_EQ(readChatAnalysisWorkerSpecV1(over).error().Text(), "chat-analysis worker spec exceeds 262144 bytes");
}

TEST(DlworkerSpec, InvocationForms) {
  struct Case {
    std::vector<std::string> args;
    bool worker;
    std::string error;  // "" = valid
  };
  const std::string exactly = "internal worker requires exactly: __internal-worker --spec <absolute-path>";
  const std::vector<Case> cases{
      {{}, false, ""},
      {{"__internal-workerx", "--spec", "/s"}, false, ""},
      {{"workflow", "__internal-worker", "--spec", "/s"}, false, ""},
      {{"__internal-worker", "--spec", "/a/../s"}, true, ""},
      {{"__internal-worker", "--spec", "rel/s"}, true, "internal worker spec path must be absolute"},
      {{"__internal-worker", "--spec", "/s", "x"}, true, exactly},
      {{"__internal-worker", "--spec=/s"}, true, exactly},
      {{"__internal-worker", "--spec", "  "}, true, exactly},
  };
  for (const auto& c : cases) {
    WorkerInvocation w = parseChatAnalysisWorkerInvocation(c.args);
    EXPECT_EQ(w.isWorker, c.worker) << ::testing::PrintToString(c.args);
    if (!c.worker) continue;
    if (c.error.empty()) {
      EXPECT_FALSE(w.error);
      EXPECT_EQ(w.specPath, "/s");
    } else {
      ASSERT_TRUE(w.error);
      EXPECT_EQ(w.error.Find()->Message, c.error);
      EXPECT_EQ(w.error.Find()->Reason, "invalid_parameter_value");
    }
  }
}

TEST(DlworkerSpec, RuntimeFromCommandFlags) {
  cobracmd::Command root;
  root.Use = "sellbox";
  std::string backend;
  int timeout = 0;
  bool debug = false;
  root.PersistentFlags().StringVar(&backend, "backend", "", " remote-registry ", "");
  root.PersistentFlags().IntVar(&timeout, "timeout", "", 45, "");
  root.PersistentFlags().BoolVar(&debug, "debug", "", true, "");
  auto child = std::make_unique<cobracmd::Command>();
  child->Use = "run";
  cobracmd::Command* run = &root.AddCommand(std::move(child));
  WorkerRuntimeV1 rt = workerRuntimeFromCommand(run);
  EXPECT_EQ(rt.Backend, "remote-registry");
  EXPECT_EQ(rt.TimeoutSeconds, 45);
  EXPECT_TRUE(rt.Debug);
  timeout = -3;
  EXPECT_EQ(workerRuntimeFromCommand(run).TimeoutSeconds, 30);

  cobracmd::Command bare;
  bare.Use = "bare";
  rt = workerRuntimeFromCommand(&bare);
  EXPECT_EQ(rt.Backend, "");
  EXPECT_EQ(rt.TimeoutSeconds, 30);
  EXPECT_FALSE(rt.Debug);
  EXPECT_FALSE(workerCommandFlagValue(bare, "backend").has_value());
}

// --- liveness -------------------------------------------------------------------

TEST(DlworkerLiveness, AnUnreapedChildCountsAsGone) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(procspawn::ProcessAlive(pid));
  dr::ProcessLivenessAnswer answer = dr::ProcessLiveness(pid);
  EXPECT_TRUE(answer.known);
  EXPECT_FALSE(answer.alive);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(dr::ProcessLiveness(::getpid()).alive);
  EXPECT_FALSE(dr::ProcessLiveness(0).known);
}

// --- runtime error mapping ---------------------------------------------------------

TEST(DlworkerRuntimeError, ChainDecidesTheCode) {
  const errors::Error carried = om::RuntimeErrorValue(om::RuntimeError{"source_auth_failed", "denied", false});
  struct Case {
    errors::Error err;
    om::RuntimeError want;
  };
  const std::vector<Case> cases{
      {errors::Wrapf("run", errors::WithCondition("deadline", errors::Condition::DeadlineExceeded, carried)),
       {"deadline_exceeded", "", true}},
      {errors::Join({carried, errors::WithCondition("context canceled", errors::Condition::Canceled)}),
       {"context_canceled", "", true}},
      {errors::Wrapf("stage", carried), {"source_auth_failed", "denied", false}},
      {errors::New("boom"), {"async_worker_failed", "", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(asyncWorkerRuntimeError(c.err), c.want) << c.err.Text();
}

// --- the launch ---------------------------------------------------------------------

TEST(DlworkerLaunch, ModeAndLaunchID) {
  for (std::string_view ok : {"", "  ", "blocking", " async "}) EXPECT_TRUE(validateChatAnalysisDownloadRunMode(ok)) << ok;
  for (std::string_view bad : {"Async", "detached"}) {
    auto refused = validateChatAnalysisDownloadRunMode(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Find()->Message, "--mode must be \"blocking\" or \"async\"");
    EXPECT_EQ(refused.error().Find()->Reason, "invalid_parameter_value");
  }
  auto id = newChatAnalysisAsyncLaunchID(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)), 77);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("1700000000123_77_[0-9a-f]{16}"))) << *id;
  EXPECT_NE(*id, *newChatAnalysisAsyncLaunchID(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)), 77));
}

struct DlwLaunchFixture {
  strutil::ScopedTempDir dir{"dlw"};
  std::string storeRoot = dir.str() + "/store";
  AsyncLaunchOps saved = asyncLaunchOpsRef();
  StartDetachedFunc savedStart = startDetachedOp();
  std::vector<std::string> startedArgs;
  std::string startedProgram;
  int timeoutCalls = 0;
  cobracmd::Command cmd;

  DlwLaunchFixture() {
    auto& ops = asyncLaunchOpsRef();
    ops.runTimeout = [this](double s) -> std::expected<std::chrono::nanoseconds, errors::Error> {
      ++timeoutCalls;
      return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
    };
    ops.prepare = [this](const ctx::Context&, DownloadInstant, const DownloadRunOptions& o)
        -> std::expected<PreparedRun, errors::Error> {
      PreparedRun p;
      p.Request.AnalysisRequestID = o.RequestFlags.AnalysisRequestID;
      p.StoreRoot = storeRoot;
      return p;
    };
    ops.executable = [] { return std::expected<std::string, errors::Error>("/usr/bin/sellbox-test"); };
    startDetachedOp() = [this](const std::string& exe, const std::vector<std::string>& args,
                                           const std::vector<std::string>&, int) -> std::expected<int, errors::Error> {
      startedProgram = exe;
      startedArgs = args;
      return 4242;
    };
    cmd.Use = "run";
  }
  ~DlwLaunchFixture() {
    asyncLaunchOpsRef() = saved;
    startDetachedOp() = savedStart;
  }
  DownloadRunOptions options(double maxRun = 1200) {
    DownloadRunOptions o;
    o.RequestFlags.AnalysisRequestID = " req-1 ";
    o.MaxRunSeconds = maxRun;
    return o;
  }
  std::expected<dr::RuntimeStorage, errors::Error> open() {
    return dr::OpenExistingRuntimeStorage(storeRoot, objectcontract::DefaultResourceLimits());
  }
};

TEST(DlworkerLaunch, AcceptedLaunchRecordsEverythingTheChildNeeds) {
  DlwLaunchFixture f;
  auto reply = startChatAnalysisDownloadAsync(f.cmd, f.options());
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  const DlwJSON& r = *reply;
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "analysisRequestId", "launchId", "runId", "runtimeMode", "storeRoot",
                                            "pollAfterMs", "pollCommandArgs", "requestFile", "logFile", "pid"}));
  EXPECT_EQ(r["status"], "accepted");
  EXPECT_EQ(r["analysisRequestId"], "req-1");
  EXPECT_EQ(r["pid"], 4242);
  EXPECT_EQ(r["pollAfterMs"], 10000);
  ASSERT_EQ(r["pollCommandArgs"].size(), 10u);
  EXPECT_EQ(r["pollCommandArgs"][0], "sellbox");
  EXPECT_EQ(r["pollCommandArgs"][5], "req-1");
  const std::string launchID = r["launchId"];

  EXPECT_EQ(f.startedProgram, "/usr/bin/sellbox-test");
  ASSERT_EQ(f.startedArgs.size(), 3u);
  EXPECT_EQ(f.startedArgs[0], "__internal-worker");
  auto spec = readChatAnalysisWorkerSpecV1(f.startedArgs[2]);
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Kind, kWorkerKindDownload);
  EXPECT_EQ(spec->Download->RuntimeRequestRef, "runs/.async/req-1/" + launchID + "/request.json");
  EXPECT_EQ(spec->Download->StorageScope, "");
  EXPECT_TRUE(fs::exists(r["requestFile"].get<std::string>()));

  std::vector<jsonstrict::Value> log = chattest::ReadTestJSONLines(r["logFile"].get<std::string>());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["phase"], "selected");
  EXPECT_EQ(log[1]["pid"], 4242);
  EXPECT_EQ(log[1]["protocol"], "v1");

  auto store = f.open();
  ASSERT_TRUE(store.has_value());
  auto state = dca::ReadLaunchState(store->Control, "req-1", launchID);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Status, "running");
  EXPECT_EQ(state->PID, 4242);
  ASSERT_TRUE(state->DeadlineAt.has_value());
  EXPECT_EQ(*state->DeadlineAt - state->CreatedAt, std::chrono::seconds(1200));
  auto current = dca::ReadCurrentLaunch(store->Control, "req-1");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->LaunchID, launchID);
  (void)store->Close();

  // No run limit: no deadline.
  auto unlimited = startChatAnalysisDownloadAsync(f.cmd, f.options(0));
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().Text();
  store = f.open();
  auto second = dca::ReadLaunchState(store->Control, "req-1", (*unlimited)["launchId"].get<std::string>());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->DeadlineAt.has_value());
  (void)store->Close();
}

TEST(DlworkerLaunch, FailuresRollBackOrMarkTheLaunch) {
  DlwLaunchFixture f;
  // No request id: refused before any file exists.
  DownloadRunOptions noID = f.options();
  noID.RequestFlags.AnalysisRequestID = " ";
  auto refused = startChatAnalysisDownloadAsync(f.cmd, noID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Find()->Message, "analysisRequestId is required for async runs");
  EXPECT_FALSE(fs::exists(f.storeRoot));

  // A failure before the accepted state leaves no launch and no request dir.
  f.timeoutCalls = 0;
  asyncLaunchOpsRef().runTimeout = [&](double) -> std::expected<std::chrono::nanoseconds, errors::Error> {
    if (++f.timeoutCalls == 2) return std::unexpected(errors::New("limit gone"));
    return std::chrono::nanoseconds(0);
  };
  auto early = startChatAnalysisDownloadAsync(f.cmd, f.options());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "limit gone");
  EXPECT_FALSE(fs::exists(f.storeRoot + "/runs/.async/req-1"));
  EXPECT_TRUE(fs::exists(f.storeRoot + "/runs"));

  // After acceptance a setup failure marks the launch failed and keeps it.
  asyncLaunchOpsRef().runTimeout = [](double) { return std::expected<std::chrono::nanoseconds, errors::Error>(0); };
  asyncLaunchOpsRef().executable = [] {
    return std::expected<std::string, errors::Error>(std::unexpected(errors::New("no executable")));
  };
  auto setup = startChatAnalysisDownloadAsync(f.cmd, f.options());
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Text(), "no executable");

  // A start failure is recorded as such and returned unchanged.
  asyncLaunchOpsRef().executable = [] { return std::expected<std::string, errors::Error>("/bin/true"); };
  startDetachedOp() = [](const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                                     int) -> std::expected<int, errors::Error> {
    return std::unexpected(errors::New("fork refused"));
  };
  auto start = startChatAnalysisDownloadAsync(f.cmd, f.options());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Text(), "fork refused");

  auto store = f.open();
  ASSERT_TRUE(store.has_value());
  auto launches = store->Control.ListAsyncLaunchIDs("req-1");
  ASSERT_TRUE(launches.has_value());
  ASSERT_EQ(launches->size(), 2u);
  std::vector<std::string> codes;
  for (const auto& l : *launches) {
    auto state = dca::ReadLaunchState(store->Control, "req-1", l);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->Status, "failed");
    codes.push_back(state->Error->Code);
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"worker_setup_failed", "worker_start_failed"}));
  (void)store->Close();
}

TEST(DlworkerLaunch, LaunchLockWaitEndsWithTheContext) {
  DlwLaunchFixture f;
  auto store = dr::OpenRuntimeStorage(f.storeRoot, objectcontract::DefaultResourceLimits());
  ASSERT_TRUE(store.has_value());
  auto held = acquireChatAnalysisAsyncLaunchLock(ctx::Context(), store->Control, "req-1");
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  std::stop_source stop;
  stop.request_stop();
  auto waited = acquireChatAnalysisAsyncLaunchLock(ctx::Context().WithStopToken(stop.get_token()), store->Control, "req-1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), errors::Condition::Canceled));
  ASSERT_TRUE(held->Release().has_value());
  auto again = acquireChatAnalysisAsyncLaunchLock(ctx::Context(), store->Control, "req-1");
  ASSERT_TRUE(again.has_value());
  (void)again->Release();
  (void)store->Close();
}

// --- the worker -----------------------------------------------------------------------

struct DlwWorkerFixture {
  strutil::ScopedTempDir dir{"dlw"};
  std::string storeRoot = dir.str() + "/store";
  std::string launchID = *newChatAnalysisAsyncLaunchID(std::chrono::system_clock::now(), 11);
  InternalWorkerOps saved = internalWorkerOpsRef();
  int cleanups = 0;
  DownloadRunInput ranWith;
  std::ostringstream notes;

  DlwWorkerFixture() {
    auto& ops = internalWorkerOpsRef();
    ops.newRuntime = [this](const ctx::Context*, std::string_view, std::int64_t, bool)
        -> std::expected<WorkerRuntimeBundle, errors::Error> {
      return WorkerRuntimeBundle{{}, [this] { ++cleanups; }};
    };
    ops.runTimeout = [](double s) {
      return std::expected<std::chrono::nanoseconds, errors::Error>(std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)));
    };
    ops.prepare = [](const ctx::Context&, DownloadInstant, const DownloadRunOptions& o)
        -> std::expected<PreparedRun, errors::Error> {
      EXPECT_EQ(o.Mode, "blocking");
      PreparedRun p;
      p.Request.AnalysisRequestID = "req-1";
      p.StoreRoot = o.StoreRoot;
      return p;
    };
    auto store = dr::OpenRuntimeStorage(storeRoot, objectcontract::DefaultResourceLimits());
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE(dca::WriteLaunchState(store->Control, dca::NewAcceptedLaunchState(
                                                          "req-1", launchID, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                                                  std::chrono::system_clock::now())))
                    .has_value());
    (void)store->Close();
  }
  ~DlwWorkerFixture() { internalWorkerOpsRef() = saved; }

  std::string spec(bool lifecycle = true) {
    WorkerSpecV1 s = dlwDownloadSpec();
    s.Download->StoreRoot = storeRoot;
    s.Download->StorageScope = "";
    if (lifecycle) {
      s.Download->LaunchID = launchID;
      s.Download->RuntimeRequestRef = "runs/.async/req-1/" + launchID + "/request.json";
    } else {
      s.Download->AnalysisRequestID = s.Download->LaunchID = "";
      s.Download->RuntimeRequestRef = "runs/req-1/request.json";
      s.Download->StoreRoot = dir.str() + "/absent-store";
    }
    const std::string path = dir.str() + "/spec-" + std::to_string(::rand());
    EXPECT_TRUE(downloadtest::WriteWorkerSpec(path, s).has_value());
    return path;
  }
  void run(std::function<std::expected<jsonstrict::Value, errors::Error>(errors::Error*)> download) {
    internalWorkerOpsRef().runDownload =
        [this, download](const ctx::Context&, const WorkerRuntime&, const DownloadRunInput& in,
                         errors::Error* cause) {
          ranWith = in;
          return download(cause);
        };
  }
  dca::LaunchState state() {
    auto store = dr::OpenExistingRuntimeStorage(storeRoot, objectcontract::DefaultResourceLimits());
    EXPECT_TRUE(store.has_value());
    auto st = dca::ReadLaunchState(store->Control, "req-1", launchID);
    (void)store->Close();
    EXPECT_TRUE(st.has_value());
    return st.value_or(dca::LaunchState{});
  }
};

TEST(DlworkerWorker, SpecErrorsTouchNothing) {
  DlwWorkerFixture f;
  errors::Error err = runChatAnalysisInternalWorkerSpec(ctx::Context(), f.dir.str() + "/none", f.notes);
  ASSERT_TRUE(err);
  ASSERT_NE(err.Find(), nullptr);
  EXPECT_EQ(err.Find()->Reason, "invalid_parameter_value");
  EXPECT_EQ(err.Find()->Message.rfind("invalid chat-analysis worker spec: open chat-analysis worker spec: ", 0), 0u)
      << err.Find()->Message;
  EXPECT_EQ(f.state().Status, "accepted");
}

TEST(DlworkerWorker, LaunchEndsReadyOrFailedWithThePipelineCode) {
  DlwWorkerFixture f;
  f.run([](errors::Error*) { return std::expected<jsonstrict::Value, errors::Error>(DlwJSON::object()); });
  EXPECT_FALSE(runChatAnalysisInternalWorkerSpec(ctx::Context(), f.spec(), f.notes)) << f.notes.str();
  EXPECT_EQ(f.state().Status, "ready");
  EXPECT_EQ(f.cleanups, 1);
  EXPECT_EQ(f.ranWith.LaunchID, f.launchID);
  EXPECT_EQ(f.ranWith.Timeout, std::chrono::seconds(1200));

  struct Case {
    std::function<std::expected<jsonstrict::Value, errors::Error>(errors::Error*)> download;
    bool cancel;
    std::string code;
  };
  const std::vector<Case> cases{
      // The normalised result lost the pipeline's code; the recorded one keeps it.
      {[](errors::Error* cause) -> std::expected<jsonstrict::Value, errors::Error> {
         *cause = errors::Wrapf("stage", om::RuntimeErrorValue(om::RuntimeError{"source_auth_failed", "denied", false}));
         return std::unexpected(errors::NewAuth("authentication failed", {errors::WithReason("auth_error")}));
       },
       false, "source_auth_failed"},
      {[](errors::Error*) -> std::expected<jsonstrict::Value, errors::Error> {
         return std::unexpected(errors::NewAPI("timed out", {errors::WithCause(errors::WithCondition(
                                                                "deadline", errors::Condition::DeadlineExceeded))}));
       },
       false, "deadline_exceeded"},
      {[](errors::Error*) -> std::expected<jsonstrict::Value, errors::Error> { return std::unexpected(errors::New("boom")); },
       true, "context_canceled"},
      {[](errors::Error*) -> std::expected<jsonstrict::Value, errors::Error> { return std::unexpected(errors::New("boom")); },
       false, "async_worker_failed"},
  };
  for (const auto& c : cases) {
    DlwWorkerFixture g;
    g.run(c.download);
    std::stop_source stop;
    if (c.cancel) stop.request_stop();
    errors::Error err = runChatAnalysisInternalWorkerSpec(ctx::Context().WithStopToken(stop.get_token()), g.spec(), g.notes);
    EXPECT_TRUE(err);
    dca::LaunchState st = g.state();
    EXPECT_EQ(st.Status, "failed") << c.code;
    ASSERT_TRUE(st.Error.has_value());
    EXPECT_EQ(st.Error->Code, c.code);
  }

  // A launch already failed by its launcher keeps that status.
  DlwWorkerFixture h;
  {
    auto store = dr::OpenExistingRuntimeStorage(h.storeRoot, objectcontract::DefaultResourceLimits());
    ASSERT_TRUE(dca::TransitionLaunchState(&store->Control, "req-1", h.launchID, "failed", 0, "",
                                           om::RuntimeError{"worker_setup_failed", "", true},
                                           std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))
                    .has_value());
    (void)store->Close();
  }
  h.run([](errors::Error*) { return std::expected<jsonstrict::Value, errors::Error>(DlwJSON::object()); });
  errors::Error late = runChatAnalysisInternalWorkerSpec(ctx::Context(), h.spec(), h.notes);
  EXPECT_TRUE(late) << "a terminal launch cannot be marked running again";
  EXPECT_EQ(h.state().Error->Code, "worker_setup_failed");
}

TEST(DlworkerWorker, DownloadWithoutLifecycleAndMessageJobFailure) {
  DlwWorkerFixture f;
  f.run([](errors::Error*) { return std::expected<jsonstrict::Value, errors::Error>(DlwJSON::object()); });
  // The store root of this spec does not exist: nothing is opened beforehand.
  EXPECT_FALSE(runChatAnalysisInternalWorkerSpec(ctx::Context(), f.spec(false), f.notes));
  EXPECT_EQ(f.ranWith.LaunchID, "");
  EXPECT_EQ(f.state().Status, "accepted");

  // A message job whose runtime cannot be built records that in its job file.
  const std::string jobFile = f.dir.str() + "/job.json";
  std::ofstream(jobFile) << R"({"schema":"chat_analysis_job_v1","status":"started"})";
  WorkerSpecV1 s = dlwMessageSpec();
  s.JobFile = jobFile;
  s.ResultFile = f.dir.str() + "/job.result.json";
  const std::string specPath = f.dir.str() + "/message-spec";
  ASSERT_TRUE(downloadtest::WriteWorkerSpec(specPath, s).has_value());
  internalWorkerOpsRef().newRuntime = newChatAnalysisWorkerRuntime;
  bool serviceRan = false;
  internalWorkerOpsRef().runFetchMessages = [&](const ctx::Context&, const WorkerRuntime&,
                                                            const FetchMessagesOptions&) {
    serviceRan = true;
    return std::expected<void, errors::Error>();
  };
  std::stop_source stop;
  stop.request_stop();
  errors::Error err = runChatAnalysisInternalWorkerSpec(ctx::Context().WithStopToken(stop.get_token()), specPath, f.notes);
  EXPECT_TRUE(errors::Is(err, errors::Condition::Canceled));
  EXPECT_FALSE(serviceRan);
  DlwJSON job = DlwJSON::parse(strutil::ReadTestFile(jobFile));
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error_reason"], "worker_failed");
  EXPECT_EQ(job["exit_code"], 1);

  // The service gets the worker file's options, "data" standing in for no output dir.
  FetchMessagesOptions seen;
  internalWorkerOpsRef().newRuntime = [](const ctx::Context*, std::string_view, std::int64_t, bool) {
    return std::expected<WorkerRuntimeBundle, errors::Error>(WorkerRuntimeBundle{{}, [] {}});
  };
  internalWorkerOpsRef().runFetchMessages = [&](const ctx::Context&, const WorkerRuntime&,
                                                            const FetchMessagesOptions& o) {
    seen = o;
    return std::expected<void, errors::Error>(std::unexpected(errors::New("service failed")));
  };
  EXPECT_EQ(runChatAnalysisInternalWorkerSpec(ctx::Context(), specPath, f.notes).Text(), "service failed");
  EXPECT_EQ(seen.OutputDir, "data");
  EXPECT_EQ(seen.JobFile, jobFile);
  EXPECT_EQ(seen.JobResultFile, s.ResultFile);
  EXPECT_EQ(seen.MaxParallel, 4);
  EXPECT_EQ(DlwJSON::parse(strutil::ReadTestFile(jobFile))["error_reason"], "worker_failed") << "left to the service";
}

TEST(DlworkerWorker, RuntimeSettings) {
  strutil::ScopedTempDir dir{"dlw"};
  strutil::ScopedEnv config("SELLBOX_CONFIG_DIR", dir.str().c_str());
  EXPECT_EQ(newChatAnalysisWorkerRuntime(nullptr, "", 0, false).error().Text(), "chat-analysis worker context is required");
  ctx::Context background;
  EXPECT_EQ(newChatAnalysisWorkerRuntime(&background, "ftp", 0, false).error().Text(),
            "invalid chat-analysis worker backend \"ftp\"");
  auto rt = newChatAnalysisWorkerRuntime(&background, " remote-registry ", 0, true);
  ASSERT_TRUE(rt.has_value()) << rt.error().Text();
  EXPECT_EQ(rt->runtime.flags->Timeout, 30);
  EXPECT_EQ(rt->runtime.flags->Backend, "remote-registry");
  EXPECT_TRUE(rt->runtime.flags->Debug);
  EXPECT_NE(rt->runtime.runner, nullptr);
  EXPECT_EQ(rt->runtime.cacheStore->Dir(), dir.str() + "/cache");
  rt->cleanup();
  EXPECT_EQ(newChatAnalysisWorkerRuntime(&background, "", 90, false)->runtime.flags->Timeout, 90);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
