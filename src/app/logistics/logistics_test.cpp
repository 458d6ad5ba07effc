// Tests of the logistics workflow: reply values and the state record, then start, poll and cancel run through the
// root against a catalog with the assistant's one tool. The fixture answers each call by its apiName and params and
// records them; tests pin the state files and claims each outcome leaves, and that polls wait on the task's lock.
#include "app/logistics/logistics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/logistics/logistics_state.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/test_support.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::logistics {
namespace {

using JV = jsonstrict::Value;
// Printed objects come out with sorted keys; compare without key order.
using J = nlohmann::json;
namespace fs = std::filesystem;

// Floats are cut toward zero, so -3.9 gives -3 and not -4. Strings give the integer they begin
// with after blanks. A literal beyond 64 bits or in exponent form gives nullopt, even though 1e3
// is a whole number, and so do booleans, null and arrays.
TEST(LogisticsValues, Int64FromAnyReadsIntegersFloatsLiteralsAndStringPrefixes) {
  struct Case {
    JV value;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {JV(42), 42},
      {JV(-7), -7},
      {JV(3.9), 3},
      {JV(-3.9), -3},
      {jsonstrict::MakeNumberLiteral("12345678901234567890123"), std::nullopt},
      {jsonstrict::MakeNumberLiteral("1e3"), std::nullopt},
      {JV("42"), 42},
      {JV("  42abc "), 42},
      {JV("-5"), -5},
      {JV("abc"), std::nullopt},
      {JV(""), std::nullopt},
      {JV(true), std::nullopt},
      {JV(nullptr), std::nullopt},
      {JV::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(int64FromAny(&c.value), c.want) << c.value.dump();
  // A null pointer is accepted as input and gives nullopt, like a value that is no number.
  EXPECT_EQ(int64FromAny(nullptr), std::nullopt);
  // A decoded reply keeps the number it was sent.
  const JV decoded = *jsonstrict::Decode(R"({"n": 9007199254740993, "f": 2.5})");
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(int64FromAny(&decoded["n"]), 9007199254740993LL);
  EXPECT_EQ(int64FromAny(&decoded["f"]), 2);
}

// The language does not depend on plain non-ASCII: U+00E9 stays "en". U+FFF0 lies just past the
// fullwidth forms block that holds U+FF0C, so it pins the upper edge of the range.
TEST(LogisticsValues, LanguageAndConversationID) {
  EXPECT_EQ(taskLanguage("ship 20 boxes to Hamburg"), "en");
  EXPECT_EQ(taskLanguage("ship 20 boxes\xEF\xBC\x8C to Hamburg"), "zh");  // U+FF0C
  EXPECT_EQ(taskLanguage("to \xE6\xB1\x89 burg"), "zh");                  // U+6C49
  EXPECT_EQ(taskLanguage("\xE3\x80\x80"), "zh");                          // U+3000
  EXPECT_EQ(taskLanguage("caf\xC3\xA9 \xEF\xBF\xB0"), "en");              // U+00E9, U+FFF0

  // The id is trimmed and a number is turned into its text. Null, blank, absent, a non-object and
  // empty text all give "", the id for which StateFiles reads the zero state and writes nothing.
  EXPECT_EQ(conversationIDOf(R"({"conversationId": " c1 "})"), "c1");
  EXPECT_EQ(conversationIDOf(R"({"conversationId": 17})"), "17");
  EXPECT_EQ(conversationIDOf(R"({"conversationId": null})"), "");
  EXPECT_EQ(conversationIDOf(R"({"conversationId": "  "})"), "");
  EXPECT_EQ(conversationIDOf(R"({"other": "x"})"), "");
  EXPECT_EQ(conversationIDOf(R"(["c1"])"), "");
  EXPECT_EQ(conversationIDOf(""), "");
}

TEST(LogisticsState, EncodesInFieldOrderWithoutZerosAndReadsWrongTypesAsZero) {
  WorkflowState s;
  // With every member zero all keys are left out, yet the result is still an object, which
  // decoding requires.
  EXPECT_EQ(encodeLogisticsState(s), "{}");
  s.ActiveTindroSID = "s1";
  s.LastTurnAt = 5;
  s.Cursor = 3;
  s.Lang = "zh";
  s.StartedAt = 4;
  s.HBEmitted = true;
  // The text itself is compared, not a parsed value, so key order and the lack of spaces are
  // pinned too.
  EXPECT_EQ(encodeLogisticsState(s),
            R"({"active_tindro_sid":"s1","lastTurnAt":5,"cursor":3,"lang":"zh","startedAt":4,"hbEmitted":true})");
  EXPECT_EQ(decodeLogisticsState(encodeLogisticsState(s)), s);

  // State reading does not convert as int64FromAny does: the string "7" and the float 1.5 read as
  // zero here, while the well-typed "lang" beside them is kept.
  const WorkflowState mixed = decodeLogisticsState(R"({"cursor":"7","lang":"en","startedAt":1.5})");
  EXPECT_EQ(mixed.Cursor, 0);
  EXPECT_EQ(mixed.Lang, "en");
  EXPECT_EQ(mixed.StartedAt, 0);
  EXPECT_EQ(decodeLogisticsState("not json"), WorkflowState{});
  EXPECT_EQ(decodeLogisticsState("[1]"), WorkflowState{});
  // Whatever a member holds, only its own type is read; the rest stays zero.
  const WorkflowState odd = decodeLogisticsState(
      R"({"lastTurnAt":18446744073709551615,"cursor":-2,"hbEmitted":"true","active_tindro_sid":null,)"
      R"("lang":["en"],"zz":1,"startedAt":9})");
  // 18446744073709551615 is 2^64 - 1 and does not fit the signed member; it must read as zero and
  // not wrap to -1. The negative cursor fits and is kept.
  WorkflowState want;
  want.Cursor = -2;
  want.StartedAt = 9;
  EXPECT_EQ(odd, want);

  // "x..y" is refused although it climbs nowhere, because fileStem marks its digests with ".." and
  // a plain id must not look like one.
  for (const char* bad : {"", "a/b", "a\\b", "..", "x..y"}) EXPECT_FALSE(idUsableInFileName(bad)) << bad;
  EXPECT_TRUE(idUsableInFileName("s-1.x"));
}

using Reply = std::function<std::expected<JV, errors::Error>(const std::string& api, const JV& params)>;

// The API name and the decoded params that one call of the tool carries.
std::pair<std::string, JV> callOf(const executor::Invocation& invocation) {
  // The params travel as JSON text inside a string argument, hence the second parse. A call
  // without them comes out as null.
  const JV args = executor::testing::paramsOf(invocation);
  return {args.value("apiName", ""), JV::parse(args.value("params", "null"))};
}

// Passing false gives a catalog without the tool, for the case where the lookup itself fails.
ir::Catalog oneToolCatalog(bool withTool = true) {
  std::vector<ir::Tool> tools;
  if (withTool) {
    tools.push_back(ir::testing::objectTool("logistics", "zel-logistics-util", "zel_logistics_util",
                                            {{"apiName", "string"}, {"params", "string"}}));
  }
  return ir::testing::ulvoCatalog(std::move(tools));
}

// Each run() builds a new command tree, while the runner, clock, trace and state folder stay with
// the fixture. Successive runs in one test therefore act like separate invocations over the same
// files, and tests change reply_, now_, trace_ or catalog_ between them.
class CommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    // Answers each call of the tool with reply_(apiName, params).
    runner_ = std::make_shared<executor::testing::ScriptedRunner>(
        [this](const executor::Invocation& invocation, std::size_t) -> executor::RunResult {
          // reply_ is looked up at the time of the call, so a test can replace it after SetUp
          // without building a new runner.
          const auto [api, params] = callOf(invocation);
          auto reply = reply_(api, params);
          // A reply has three forms: an error makes the call fail, a discarded value makes a
          // result with no payload set, and anything else is sent back as the payload.
          if (!reply) return executor::testing::failure(invocation, reply.error());
          if (reply->is_discarded()) return executor::ResultFor(invocation);
          return executor::testing::payloadReply(invocation, std::move(*reply));
        });
    // Only the path is set and the folder is not created. Tests that plant files before the first
    // command have to make it themselves.
    stateDir_ = tmp_ / "state";
  }

  // Runs `workflow logistics ARGS...` and gives the printed data.
  J run(std::vector<std::string> args, errors::Error* failure = nullptr) {
    WorkflowDeps deps;
    deps.loadCatalog = [this](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
      // The count shows whether a command got as far as loading the catalog before it refused its
      // arguments.
      ++loads_;
      return LoadedCatalog{catalog_, runner_};
    };
    deps.nowMS = [this] { return now_; };
    deps.traceContext = [this] { return trace_; };
    deps.defaultStateDir = stateDir_.string();
    auto workflow = std::make_unique<cobracmd::Command>();
    workflow->Use = "workflow";
    workflow->AddCommand(newLogisticsWorkflowCommandWithDeps(deps));
    args.insert(args.begin(), {"workflow", "logistics"});
    errors::Error e = runUnder(std::move(workflow), args);
    if (failure) *failure = e;
    if (e) {
      // A payload that reports its failure is the command's error, printed
      // by the root as such: nothing went out as a success, and the payload
      // rides along as the error's details.
      const errors::Structured* s = e.Find();
      if (s == nullptr || s->Reason != "command_reported_failure" || !s->Details) return J();
      EXPECT_EQ(errors::ExitCode(e), 1);
      EXPECT_EQ(out_.str(), "");
      return J::parse(s->Details->dump());
    }
    // The last argument turns parse exceptions off: bad output becomes a discarded value, which
    // fails the object check below with the text shown instead of ending the test by a throw.
    J doc = J::parse(out_.str(), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << out_.str();
    return doc.is_object() ? doc["data"] : J();
  }

  JV stateFile(const std::string& name) {
    std::ifstream in(stateDir_ / name);
    // A missing file gives null, which equals no expected object, so a comparison fails plainly
    // when the file was not written.
    if (!in) return JV();
    return JV::parse(in);
  }

  // The calls so far, as (apiName, params).
  std::vector<std::pair<std::string, JV>> calls() const {
    std::vector<std::pair<std::string, JV>> out;
    for (const executor::Invocation& invocation : runner_->calls()) out.push_back(callOf(invocation));
    return out;
  }

  // The default answer accepts a start and names session "s1"; tests that poll or cancel replace
  // it.
  Reply reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return JV{{"code", 0}, {"data", {{"session_id", "s1"}}}};
  };
  ir::Catalog catalog_ = oneToolCatalog();
  std::shared_ptr<executor::testing::ScriptedRunner> runner_;
  std::int64_t now_ = 1'000'000;
  std::string trace_;
  fs::path stateDir_;
  int loads_ = 0;
};

TEST_F(CommandTest, StartWritesBothFilesAndTheNextStartContinuesTheSession) {
  // The conversation id is what links the two starts: the first stores its session under c1 and
  // the second finds it there.
  trace_ = R"({"conversationId": "c1"})";
  // The arguments are joined with single blanks into one task text, and the fullwidth comma in it
  // makes the language "zh".
  J data = run({"start", "ship", "to\xEF\xBC\x8C", "Hamburg"});
  EXPECT_EQ(data, J::parse(R"({"ok":true,"task_id":"s1","session_id":"s1","lang":"zh","status":"running",
                              "progress":"思考中...","reused":false})"));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].first, "logistics_start");
  EXPECT_EQ(calls()[0].second, JV::parse(R"({"task_input":"ship to， Hamburg"})"));
  // The conversation file holds the session and the time of the turn, the session file the
  // language and the start. Cursor 0 and an unset flag do not appear, since zeros are left out.
  EXPECT_EQ(stateFile("lg-cid-c1.json"), JV::parse(R"({"active_tindro_sid":"s1","lastTurnAt":1000000})"));
  EXPECT_EQ(stateFile("lg-sid-s1.json"), JV::parse(R"({"lang":"zh","startedAt":1000000})"));
  struct stat st {};
  ASSERT_EQ(::stat(stateDir_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 for the folder and 0600 for
  // the state file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((stateDir_ / "lg-sid-s1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A continued session keeps its first start; the reply here is flat.
  now_ = 2'000'000;
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    // Success may be told by "success": true as well as by code 0, and "reused" arrives as a
    // string yet must print as a boolean.
    return JV{{"success", true}, {"data", {{"session_id", "s1"}, {"reused", "true"}}}};
  };
  data = run({"start", "again"});
  EXPECT_EQ(data["lang"], "en");
  EXPECT_EQ(data["reused"], true);
  // The command line gave no session, so the "s1" sent here can only come from lg-cid-c1.json.
  EXPECT_EQ(calls()[1].second, JV::parse(R"({"task_input":"again","session_id":"s1"})"));
  // The language follows the new text, while startedAt stays at 1000000 although the clock reads
  // 2000000. Elapsed time thus counts from the first start.
  EXPECT_EQ(stateFile("lg-sid-s1.json"), JV::parse(R"({"lang":"en","startedAt":1000000})"));
  EXPECT_EQ(stateFile("lg-cid-c1.json")["lastTurnAt"], 2000000);
}

TEST_F(CommandTest, StartFailuresArePayloadsAndAnEmptyTaskNeverLoadsTheCatalog) {
  errors::Error failure;
  // Blank arguments add up to no task at all. The check comes before the catalog load, which the
  // zero count below proves; poll checks its id only after loading.
  EXPECT_TRUE(run({"start", "  ", ""}, &failure).is_null());
  EXPECT_EQ(failure.Text(), "start requires task_input");
  EXPECT_EQ(failure.Find()->Reason, "missing_required_parameter");
  EXPECT_EQ(errors::ExitCode(failure), 33);
  EXPECT_EQ(loads_, 0);

  struct Case {
    std::function<std::expected<JV, errors::Error>()> reply;
    J want;
  };
  // The failure code may be a number or a string. Without a message the error text is built from
  // the code, giving "start failed (-1)".
  const Case cases[] = {
      {[] { return JV{{"code", -1}, {"message", "busy"}}; }, J{{"ok", false}, {"error", "busy"}}},
      {[] { return JV{{"code", "-1"}, {"data", nullptr}}; }, J{{"ok", false}, {"error", "start failed (-1)"}}},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is sound because the run ends within the same pass of the
    // loop.
    reply_ = [&c](const std::string&, const JV&) { return c.reply(); };
    errors::Error refused;
    EXPECT_EQ(run({"start", "go"}, &refused), c.want);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.Find()->Reason, "command_reported_failure");
    EXPECT_EQ(refused.Find()->Message, c.want["error"].get<std::string>());
  }
  // A refusal leaves no state and no claim.
  EXPECT_TRUE(fs::is_empty(stateDir_));
  // A lost answer (the call failed, or returned no object) may have started
  // the task, and so may a yes without the session a start makes: the
  // outcome-unknown error, its claim kept and named.
  const Case lost[] = {
      {[] { return std::unexpected(errors::New("gateway down")); }, J{{"error", "gateway down"}}},
      {[] { return JV(JV::value_t::discarded); }, J{{"error", "logistics tool returned null, want object"}}},
      {[] { return JV{{"code", 0}, {"data", {{"x", 1}}}}; }, J{{"error", "start 未返回 session_id"}}},
  };
  // Counts how often the optional branch below runs; without the count, a missing request claim
  // would pass unnoticed.
  int requestClaims = 0;
  for (const Case& c : lost) {
    reply_ = [&c](const std::string&, const JV&) { return c.reply(); };
    EXPECT_TRUE(run({"start", "go"}, &failure).is_null());
    ASSERT_NE(failure.Find(), nullptr);
    EXPECT_EQ(failure.Find()->Reason, "remote_write_outcome_unknown");
    EXPECT_EQ(failure.Find()->Subreason, "logistics_start_outcome_unknown");
    EXPECT_EQ(errors::ExitCode(failure), 11);
    // In these cases want holds a fragment to look for in the error text, not a whole payload as
    // in the refusals above.
    EXPECT_NE(failure.Text().find(c.want["error"].get<std::string>()), std::string::npos) << failure.Text();
    ASSERT_TRUE(failure.Find()->Details);
    const std::string claim = (*failure.Find()->Details)["claimPath"];
    EXPECT_TRUE(fs::exists(claim));
    // The three cases send the same request, so the claim is removed to let the next one begin
    // without it.
    fs::remove(claim);
    // A call that got no answer leaves the request's claim in the
    // configuration folder as well, named beside the folder's own.
    if (const auto& details = *failure.Find()->Details; details.contains("requestClaimPath")) {
      const std::string request = details["requestClaimPath"];
      EXPECT_TRUE(fs::exists(request));
      EXPECT_NE(failure.Find()->Hint.find(request), std::string::npos);
      fs::remove(request);
      ++requestClaims;
    }
  }
  EXPECT_EQ(requestClaims, 3);

  catalog_ = oneToolCatalog(false);
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    ADD_FAILURE() << "no tool to call";
    return JV::object();
  };
  // A tool that is not in the catalog is reported as a payload with "ok" false, and the reply
  // above fails the test if a call goes out anyway.
  const J missing = run({"start", "go"});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("not found"), std::string::npos) << missing;
}

TEST_F(CommandTest, PollSendsStoredStateKeepsWhatTheReplyLeavesOutAndTimesOutPastTheLimit) {
  ASSERT_TRUE(pathutils::MkdirAll(stateDir_.string(), 0700));
  std::ofstream(stateDir_ / "lg-sid-s1.json") << R"({"cursor":5,"lang":"en","startedAt":1000,"hbEmitted":true})";
  // Elapsed time is 2500 - 1000 = 1500 ms, exactly the limit given below. Reaching the limit is
  // still allowed; only going past it cancels.
  now_ = 1000 + 1500;
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return JV{{"code", 0}, {"data", {{"status", "done"}, {"result", " landed "}, {"next_cursor", "42"}}}};
  };
  J data = run({"poll", " s1 ", "--max-total-ms", "1500"});
  // The result is trimmed, and the duration is the same 1500 ms that was sent as elapsed_ms.
  EXPECT_EQ(data, J::parse(R"({"status":"done","result":"landed","duration_ms":1500})"));
  EXPECT_EQ(calls().back().second,
            JV::parse(R"({"session_id":"s1","cursor":5,"lang":"en","elapsed_ms":1500,"hb_emitted":true})"));
  // The string "42" is stored as a number. Language, start and heartbeat flag were not in the
  // reply and must survive the rewrite.
  EXPECT_EQ(stateFile("lg-sid-s1.json"), JV::parse(R"({"cursor":42,"lang":"en","startedAt":1000,"hbEmitted":true})"));

  // One millisecond over the limit: cancelled remotely, files gone.
  trace_ = R"({"conversationId": "c1"})";
  std::ofstream(stateDir_ / "lg-cid-c1.json") << R"({"active_tindro_sid":"s1"})";
  now_ = 1000 + 1501;
  data = run({"poll", "s1", "--max-total-ms", "1500"});
  // Times are shown in whole seconds, cut and not rounded: 1500 ms reads as 1s.
  EXPECT_EQ(data, J::parse(R"({"status":"failed","error":"客户端总超时 1s，已自动取消"})"));
  EXPECT_EQ(calls().back().first, "logistics_cancel");
  // The automatic cancel gives a reason of its own, which sets it apart from the default "user
  // cancel" of the cancel command.
  EXPECT_EQ(calls().back().second, JV::parse(R"({"session_id":"s1","reason":"client_timeout"})"));
  EXPECT_FALSE(fs::exists(stateDir_ / "lg-sid-s1.json"));
  EXPECT_FALSE(fs::exists(stateDir_ / "lg-cid-c1.json"));

  // A zero limit means the default; the time-out text shows 300.
  std::ofstream(stateDir_ / "lg-sid-s2.json") << R"({"startedAt":1})";
  // The start is 1 and not 0 because a zero start counts as none and gives no elapsed time. Here
  // that time is 300001 ms, just past 300 seconds.
  now_ = 1 + 300001;
  EXPECT_EQ(run({"poll", "s2", "--max-total-ms", "0"})["error"], "客户端总超时 300s，已自动取消");
}

TEST_F(CommandTest, PollWithoutStateAndItsPayloadShapes) {
  struct Case {
    JV detail;
    J want;
  };
  // A failure without an error text uses its status as the text, and a status outside the known
  // final ones, such as "queued", is shown as "running".
  const Case cases[] = {
      {JV{{"status", "done"}, {"result", "r"}}, J{{"status", "done"}, {"result", "r"}}},
      {JV{{"status", "failed"}}, J{{"status", "failed"}, {"error", "failed"}}},
      {JV{{"status", "failed"}, {"error", "no route"}}, J{{"status", "failed"}, {"error", "no route"}}},
      {JV{{"status", "cancelled"}}, J{{"status", "cancelled"}}},
      {JV{{"status", "queued"}, {"progress", "quoting"}}, J{{"status", "running"}, {"progress", "quoting"}}},
  };
  for (const Case& c : cases) {
    reply_ = [&c](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
      return JV{{"success", true}, {"data", c.detail}};
    };
    EXPECT_EQ(run({"poll", "fresh"}), c.want) << c.detail;
    // The same id is polled in every pass, yet the params stay equal: the first finds no file and
    // later ones find only the stored "zh", with no cursor or start to send.
    EXPECT_EQ(calls().back().second,
              JV::parse(R"({"session_id":"fresh","cursor":0,"lang":"zh","elapsed_ms":0,"hb_emitted":false})"));
  }
  // No start time is ever invented; the defaulted language is now stored.
  EXPECT_EQ(stateFile("lg-sid-fresh.json"), JV::parse(R"({"lang":"zh"})"));

  // An answer without the task's state is no answer about it: refused as the
  // upstream's fault, its cursor not stored, so it is not polled for ever.
  for (const JV& detail : {JV{{"progress", "quoting"}, {"next_cursor", 9}}, JV{{"status", " "}}, JV::object()}) {
    reply_ = [&detail](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
      return JV{{"success", true}, {"data", detail}};
    };
    errors::Error invalid;
    run({"poll", "fresh"}, &invalid);
    EXPECT_THAT(invalid, errors::HasReason("mcp_invalid_response")) << detail;
    EXPECT_EQ(errors::ExitCode(invalid), 12);
    EXPECT_EQ(invalid.Find()->Subreason, "logistics_poll_status_missing");
    // The first of these replies carried next_cursor 9. A file still holding only the language
    // shows that the refusal came before the write.
    EXPECT_EQ(stateFile("lg-sid-fresh.json"), JV::parse(R"({"lang":"zh"})"));
  }

  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return JV{{"code", -1}, {"message", "expired"}};
  };
  // An answer that refuses ends the task as "failed". A call that got no answer, tested next, says
  // nothing about the task, so it stays "running" with the cause as a hint and can be polled
  // again.
  EXPECT_EQ(run({"poll", "fresh"}), J::parse(R"({"status":"failed","error":"expired","reason":"poll_refused"})"));
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return std::unexpected(errors::New("timeout"));
  };
  EXPECT_EQ(run({"poll", "fresh"}), J::parse(R"({"status":"running","progress":"","error_hint":"timeout"})"));

  // A blank id is refused after the catalog load.
  errors::Error failure;
  // Earlier polls in this test have already raised the count, so it starts again from zero.
  loads_ = 0;
  run({"poll", "  "}, &failure);
  EXPECT_EQ(failure.Text(), "poll requires task_id");
  EXPECT_EQ(errors::ExitCode(failure), 33);
  EXPECT_EQ(loads_, 1);
}

TEST_F(CommandTest, CancelDeletesTheFilesWhateverTheCallGives) {
  trace_ = R"({"conversationId": "c1"})";
  // Both files are planted anew in each pass, because the cancel before has deleted them.
  for (bool fails : {false, true}) {
    ASSERT_TRUE(pathutils::MkdirAll(stateDir_.string(), 0700));
    std::ofstream(stateDir_ / "lg-sid-s1.json") << R"({"cursor":5})";
    std::ofstream(stateDir_ / "lg-cid-c1.json") << R"({"active_tindro_sid":"s1"})";
    reply_ = [fails](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
      if (fails) return std::unexpected(errors::New("gone"));
      // The code says failure while the data says cancelled; the command must go by the data and
      // report success.
      return JV{{"code", -1}, {"data", {{"cancelled", true}}}};
    };
    errors::Error failure;
    const J data = fails ? run({"cancel", "s1"}, &failure) : run({"cancel", "s1", " too", "slow "});
    if (fails) {
      // A cancel whose answer was lost may have cancelled: an unknown
      // outcome with its claim kept, the cause named, never a plain failure.
      const errors::Structured* s = failure.Find();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Reason, "remote_write_outcome_unknown");
      EXPECT_EQ(s->Subreason, "logistics_cancel_outcome_unknown");
      EXPECT_EQ(errors::ExitCode(failure), 11);
      EXPECT_NE(failure.Text().find("gone"), std::string::npos) << failure.Text();
    } else {
      EXPECT_EQ(data, J::parse(R"({"ok":true,"cancelled":true,"task_id":"s1"})"));
    }
    // Without words after the id the reason is "user cancel"; given " too" and "slow ", they are
    // joined and trimmed to "too slow".
    EXPECT_EQ(calls().back().second["reason"], fails ? "user cancel" : "too slow");
    EXPECT_FALSE(fs::exists(stateDir_ / "lg-sid-s1.json"));
    EXPECT_FALSE(fs::exists(stateDir_ / "lg-cid-c1.json"));
  }
}

TEST_F(CommandTest, UnsafeIdsAreNamedByDigestAndPlantedLinksAreReplacedNotFollowed) {
  trace_ = R"({"conversationId": "../c1"})";
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    // One reply serves both commands: the start takes session_id from it, the poll takes status.
    return JV{{"code", 0}, {"data", {{"session_id", "../../evil"}, {"status", "running"}}}};
  };
  EXPECT_EQ(run({"start", "go"})["task_id"], "../../evil");
  EXPECT_EQ(run({"poll", "a/b"})["status"], "running");
  EXPECT_EQ(calls().size(), 2u);
  // Ids that cannot name a file are named by their digest, inside the state
  // folder: the start's record, the session and the conversation.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(stateDir_)) {
    // A lock file ends in ".lock", so this also shows that the finished runs left none in the
    // folder.
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    // Nine characters are the whole of "lg-start-" and reach the ".." digest mark after "lg-sid-"
    // and "lg-cid-". The two session files fall together in the set, so three names remain.
    names.insert(e.path().filename().string().substr(0, 9));
  }
  EXPECT_EQ(names, (std::set<std::string>{"lg-start-", "lg-sid-..", "lg-cid-.."}));
  EXPECT_FALSE(fs::exists(tmp_ / "evil.json"));

  // Without a conversation the next start cannot pick up the session stored by the one above.
  trace_.clear();
  ASSERT_TRUE(pathutils::MkdirAll(stateDir_.string(), 0700));
  const fs::path victim = tmp_ / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, stateDir_ / "lg-sid-s1.json");
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return JV{{"code", 0}, {"data", {{"session_id", "s1"}}}};
  };
  EXPECT_EQ(run({"start", "go"})["ok"], true);
  // The link's target must keep its text, and the path must now be a regular file: the rename
  // replaced the link itself.
  EXPECT_EQ(strutil::ReadTestFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(stateDir_ / "lg-sid-s1.json"));
  EXPECT_EQ(stateFile("lg-sid-s1.json")["startedAt"], 1000000);
}

TEST_F(CommandTest, APollWaitsForTheTaskLockHeldByAnotherInvocation) {
  ASSERT_TRUE(pathutils::MkdirAll(stateDir_.string(), 0700));
  // The name has to match what LockSession builds, the session path plus ".lock", or the poll
  // would take another lock and not wait.
  auto held = pathutils::FileLock::Acquire((stateDir_ / "lg-sid-s1.json.lock").string());
  ASSERT_TRUE(held);
  reply_ = [](const std::string&, const JV&) -> std::expected<JV, errors::Error> {
    return JV{{"code", 0}, {"data", {{"next_cursor", 8}, {"status", "running"}}}};
  };
  std::thread poller([this] { (void)run({"poll", "s1"}); });
  // The pause gives a poll that ignored the lock time to make its call. Timing cannot fail a
  // correct poll here, since it stays blocked however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(calls().empty());
  // What the holder stored is what the waiting poll reads and sends.
  std::ofstream(stateDir_ / "lg-sid-s1.json") << R"({"cursor":7})";
  // The state is written before the release, so it is in place when the poll gets the lock and
  // reads.
  held->Release();
  poller.join();
  ASSERT_EQ(calls().size(), 1u);
  // A cursor of 7 proves that the poll read the file after taking the lock; a read made before
  // waiting would have found no file and sent 0.
  EXPECT_EQ(calls()[0].second["cursor"], 7);
  EXPECT_EQ(stateFile("lg-sid-s1.json")["cursor"], 8);
}

}  // namespace
}  // namespace sellbox::app::logistics
