// Tests of the recovery commands run through a root in JSON mode: selectors on a fresh store, history paging newest
// first, plan and execute recording lifecycle events, and finalize with execution files good and bad. Each test's
// store lives in its own config folder; capture() records a failed read of `shop orders list` with its replay.
#include "app/system/recovery_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using RecoveryTestJSON = nlohmann::json;  // envelope keys come out sorted
using RecoveryTestStrings = std::vector<std::string>;

// The fixture keeps no store object, only its folder: store() builds a new one over base_ each
// time, so a test's steps share the folder and not a store in memory.
class RecoveryCommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  // The base SetUp has to run first, since base_ is derived from its tmp_. The config folder is
  // only named here, not created; the fresh-store test depends on that.
  void SetUp() override {
    CacheEnvTest::SetUp();
    base_ = (tmp_ / "config").string();
  }

  recovery::Store store() const { return recovery::NewStore(base_); }

  // The arguments `--page 2` go into the replay alone, not into the failure context. That is how
  // the execute test can tell a stored replay from one rebuilt out of the context. The id returned
  // is the one the store gave the event.
  std::string capture(const std::string& error, int exitCode = 13) {
    recovery::FailureContext c;
    c.CommandPath = {"sellbox", "shop", "orders", "list"};
    c.ErrorCategory = "network";
    c.OperationKind = "read";
    c.FailureReason = "gateway_unreachable";
    c.RawError = error;
    c.ExitCode = exitCode;
    recovery::Replay replay;
    replay.CommandPath = c.CommandPath;
    replay.Arguments = {"--page", "2"};
    replay.ArgsSummary = "--page 2";
    auto snap = store().Capture(c, replay);
    EXPECT_TRUE(snap.has_value());
    return snap->EventID;
  }

  errors::Error run(const RecoveryTestStrings& args) { return runUnder(newRecoveryCommand(store()), args, "json"); }

  // For calls that must succeed. The whole of out_ is parsed as one JSON document, so it may hold
  // the output of the latest run only; a second document behind the first would make parse throw.
  RecoveryTestJSON envelope(const RecoveryTestStrings& args) {
    errors::Error err = run(args);
    EXPECT_FALSE(err) << err.Text();
    return RecoveryTestJSON::parse(out_.str());
  }

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again truncates the file, which lets the table tests
  // reuse one name for every row.
  std::string writeFile(const std::string& name, const std::string& text) {
    fs::path p = tmp_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Reads the event named by lastID_, so a test must set that before calling. The result is a copy
  // taken from a fresh load.
  std::vector<recovery::Event> events() const { return store().LoadByEventID(lastID_)->Events; }

  std::string base_;
  std::string lastID_;
};

// An empty reason means that the error must carry no structured details at all, not that the
// reason goes unchecked.
struct RecoveryTestFailure {
  int exitCode;
  std::string reason;
};

// The ASSERT macros need a function returning void and leave only this function. A row that fails
// here therefore does not stop the caller's loop over the remaining rows.
void expectRecoveryFailure(const errors::Error& err, const RecoveryTestFailure& want, const std::string& label) {
  ASSERT_TRUE(err) << label;
  EXPECT_EQ(errors::ExitCode(err), want.exitCode) << label << ": " << err.Text();
  const errors::Structured* s = err.Find();
  if (want.reason.empty()) {
    EXPECT_EQ(s, nullptr) << label;
  } else {
    ASSERT_NE(s, nullptr) << label << ": " << err.Text();
    EXPECT_EQ(s->Reason, want.reason) << label;
  }
}

TEST_F(RecoveryCommandTest, FreshStoreFailuresAndSelectors) {
  auto empty = envelope({"recovery", "history"});
  EXPECT_EQ(empty["data"], RecoveryTestJSON::array());
  // The comparison is on the whole object, so it also proves that neither cursor nor next_cursor
  // is present when no cursor was passed, and that the default limit is 50.
  EXPECT_EQ(empty["meta"]["pagination"],
            (RecoveryTestJSON{{"limit", 50}, {"returned", 0}, {"has_more", false}}));

  // An empty store is not an internal failure: `last` has nothing to show yet,
  // and its hint offers no selector it lacks.
  errors::Error last = run({"recovery", "last"});
  expectRecoveryFailure(last, {30, "recovery_history_empty"}, "last");
  EXPECT_EQ(last.Find()->Message, "no captured recovery events found");
  EXPECT_EQ(last.Find()->Hint.find("--event-id"), std::string::npos);

  // Several rows fix the order of the checks. On this empty store `--last` with `--event-id` must
  // report the conflict, not the empty history, and a bad outcome such as `done` must be refused
  // before evt_x is found to be unknown. An event id of blanks counts as missing.
  struct {
    RecoveryTestStrings args;
    RecoveryTestFailure want;
  } cases[] = {
      {{"recovery", "plan", "--last"}, {30, "recovery_history_empty"}},
      {{"recovery", "execute", "--last"}, {30, "recovery_history_empty"}},
      {{"recovery", "plan", "--last", "--event-id", "x"}, {39, "conflicting_flags"}},
      {{"recovery", "plan"}, {33, "missing_required_parameter"}},
      {{"recovery", "execute", "--event-id", "  "}, {33, "missing_required_parameter"}},
      {{"recovery", "plan", "--event-id", "evt_x"}, {43, "recovery_event_not_found"}},
      {{"recovery", "get", "evt_x"}, {43, "recovery_event_not_found"}},
      {{"recovery", "history", "--cursor", "evt_x"}, {43, "recovery_event_not_found"}},
      {{"recovery", "finalize", "--outcome", "failed"}, {33, "missing_required_parameter"}},
      {{"recovery", "finalize", "--event-id", "evt_x", "--outcome", "done"}, {30, "invalid_parameter_value"}},
      {{"recovery", "finalize", "--event-id", "evt_x", "--outcome", "failed"}, {43, "recovery_event_not_found"}},
  };
  // The label is the subcommand plus the argument count, so `recovery plan --last` shows up as
  // "plan 3".
  for (const auto& c : cases) expectRecoveryFailure(run(c.args), c.want, c.args[1] + " " + std::to_string(c.args.size()));
  // Neither reading nor a refused command may create the store's folder as a side effect.
  EXPECT_FALSE(fs::exists(fs::path(base_) / "recovery"));
}

TEST_F(RecoveryCommandTest, HistoryPagesNewestFirst) {
  // The ids are in capture order, so ids[4] is the newest event and history lists them from the
  // back.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(capture("boom " + std::to_string(i)));
  // With five events and a limit of 2, page one holds ids[4] and ids[3]. The next cursor is the
  // last row returned, not the first row of the following page.
  auto first = envelope({"recovery", "history", "--limit", "2"});
  ASSERT_EQ(first["data"].size(), 2u);
  EXPECT_EQ(first["data"][0]["event_id"], ids[4]);
  EXPECT_EQ(first["data"][1]["event_id"], ids[3]);
  EXPECT_EQ(first["meta"]["pagination"],
            (RecoveryTestJSON{{"limit", 2}, {"returned", 2}, {"has_more", true}, {"next_cursor", ids[3]}}));

  // The cursor is exclusive and trimmed: after ids[3] come ids[2] and ids[1], and the echoed
  // cursor has lost its spaces.
  auto second = envelope({"recovery", "history", "--limit", "2", "--cursor", " " + ids[3] + " "});
  EXPECT_EQ(second["data"][0]["event_id"], ids[2]);
  EXPECT_EQ(second["meta"]["pagination"]["cursor"], ids[3]);
  EXPECT_EQ(second["meta"]["pagination"]["next_cursor"], ids[1]);

  // Only ids[0] is older than ids[1]. It must be returned although the limit is 0, so 0 does not
  // ask for an empty page. On the final page next_cursor is left out instead of being sent empty.
  auto rest = envelope({"recovery", "history", "--limit", "0", "--cursor", ids[1]});
  EXPECT_EQ(rest["data"].size(), 1u);
  EXPECT_EQ(rest["meta"]["pagination"]["has_more"], false);
  EXPECT_FALSE(rest["meta"]["pagination"].contains("next_cursor"));

  // A blank cursor starts from the newest event, but since the flag was given the key is still
  // echoed as an empty string. Without the flag the key is absent.
  auto blank = envelope({"recovery", "history", "--cursor", "  "});
  EXPECT_EQ(blank["meta"]["pagination"]["cursor"], "");
  EXPECT_EQ(blank["data"].size(), 5u);

  auto last = envelope({"recovery", "last"});
  EXPECT_EQ(last["data"]["event_id"], ids[4]);
  EXPECT_EQ(last["data"]["error"], "boom 4");
  // `get` nests its answer under Snapshot and Events, while `last` puts the snapshot's fields
  // directly in data. The single event is the capture itself: the history reads before it added
  // nothing to this id.
  auto got = envelope({"recovery", "get", ids[0]});
  EXPECT_EQ(got["data"]["Snapshot"]["event_id"], ids[0]);
  EXPECT_EQ(got["data"]["Events"].size(), 1u);
}

TEST_F(RecoveryCommandTest, PlanAndExecuteRecordLifecycleEvents) {
  lastID_ = capture("dial tcp: refused");
  // The key spellings are mixed and checked as they are: event_id, context and plan on the
  // outside, FailureReason and Category inside. The execute bundle below uses EventID even at its
  // top level.
  auto plan = envelope({"recovery", "plan", "--last"});
  EXPECT_EQ(plan["data"]["event_id"], lastID_);
  EXPECT_EQ(plan["data"]["context"]["FailureReason"], "gateway_unreachable");
  EXPECT_EQ(plan["data"]["plan"]["Category"], "network");

  auto bundle = envelope({"recovery", "execute", "--event-id", " " + lastID_ + " "});
  EXPECT_EQ(bundle["data"]["EventID"], lastID_);
  // The replay captured with the failure, not one rebuilt from the context.
  EXPECT_EQ(bundle["data"]["Replay"]["Arguments"], (RecoveryTestJSON{"--page", "2"}));
  // The operator actions repeat the human actions of the bundled plan, so the two lists must not
  // drift apart.
  EXPECT_EQ(bundle["data"]["OperatorActions"], bundle["data"]["Plan"]["HumanActions"]);

  // The phases come back in the order they were recorded: one from the capture, one from `plan`,
  // then two from `execute`, which plans again before it analyzes.
  std::vector<std::string> phases;
  for (const auto& e : events()) phases.push_back(e.Phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"captured", "planned", "planned", "analyzed"}));
}

TEST_F(RecoveryCommandTest, CaptureWithoutContextPlansFromItsSnapshot) {
  // An output stream does not create folders, so the store's folder is made by hand. The line
  // written below has a snapshot's fields but neither a context nor a replay, which capture()
  // cannot produce.
  fs::create_directories(fs::path(base_) / "recovery");
  std::ofstream(fs::path(base_) / "recovery" / "history.jsonl")
      << R"({"event_id":"evt_old","recorded_at":"2026-01-02T00:00:00Z","command_path":["sellbox","x"],"error":"it broke","exit_code":12})"
      << "\n";
  auto plan = envelope({"recovery", "plan", "--event-id", "evt_old"});
  const auto& c = plan["data"]["context"];
  EXPECT_EQ(c["EventID"], "evt_old");
  // The stored line has no failure reason, so its error text fills both FailureReason and
  // RawError. Product has no source in the snapshot and stays empty.
  EXPECT_EQ(c["FailureReason"], "it broke");
  EXPECT_EQ(c["RawError"], "it broke");
  EXPECT_EQ(c["ExitCode"], 12);
  // In nlohmann a braced list of plain strings becomes an array; only a list of key and value
  // pairs becomes an object.
  EXPECT_EQ(c["CommandPath"], (RecoveryTestJSON{"sellbox", "x"}));
  EXPECT_EQ(c["Product"], "");

  // With no stored replay, `execute` still has to supply one, and takes its command path from the
  // snapshot.
  auto bundle = envelope({"recovery", "execute", "--event-id", "evt_old"});
  EXPECT_EQ(bundle["data"]["Replay"]["CommandPath"], (RecoveryTestJSON{"sellbox", "x"}));
}

TEST_F(RecoveryCommandTest, FinalizeWithAndWithoutExecutionFile) {
  lastID_ = capture("boom");
  // The outcome is trimmed and lowercased, so " Handoff " is stored as "handoff".
  auto plain = envelope({"recovery", "finalize", "--event-id", lastID_, "--outcome", " Handoff "});
  EXPECT_EQ(plain["data"], (RecoveryTestJSON{{"event_id", lastID_}, {"outcome", "handoff"}, {"execution_recorded", false}}));
  auto record = store().LoadByEventID(lastID_);
  // execution_recorded is false without a file, yet the record still has an Execution, filled with
  // the default owner and note. Code that reads the record cannot take its presence as a sign that
  // a file was given.
  EXPECT_EQ(record->Outcome, "handoff");
  EXPECT_EQ(record->Execution->DecisionOwner, "user");
  EXPECT_EQ(record->Execution->Notes, "finalized via recovery command");

  // The event id is padded and the outcome is in capitals, so both must be normalized before they
  // are compared with the flags. The key `extra` is unknown and must be ignored.
  std::string file = writeFile("exec.json", R"({"event_id":" )" + lastID_ +
                                                R"( ","outcome":"RECOVERED","attempts":3,"actions":["a","b"],
      "result":" fixed ","error":" old ","decision_owner":"Rule","extra":1})");
  // This finalizes the same event a second time; the later outcome replaces "handoff".
  auto withFile = envelope({"recovery", "finalize", "--event-id", lastID_, "--outcome", "recovered",
                            "--execution-file", file});
  EXPECT_EQ(withFile["data"]["execution_recorded"], true);
  record = store().LoadByEventID(lastID_);
  EXPECT_EQ(record->Outcome, "recovered");
  // This refers into record, so record must not be reassigned while ex is in use.
  const recovery::ExecutionDetails& ex = *record->Execution;
  EXPECT_EQ(ex.AttemptedActions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ex.Result, "fixed");
  EXPECT_EQ(ex.ErrorSummary, "old");
  EXPECT_EQ(ex.DecisionOwner, "rule");
  // A plain number for attempts is expanded into that many equal entries. Here 3 gives three, each
  // with the actions joined as "a, b" and the file's trimmed result.
  ASSERT_EQ(ex.Attempts.size(), 3u);
  for (const auto& a : ex.Attempts) {
    EXPECT_EQ(a.CommandSummary, "a, b");
    EXPECT_EQ(a.Source, "legacy_execution_file");
    EXPECT_EQ(a.Result, "fixed");
  }
}

TEST_F(RecoveryCommandTest, ExecutionFileContents) {
  // An empty object and a null document both load as an execution with no attempts. A null
  // `attempts` lets `attempt` decide, and 0 yields none while the action is still kept. A null
  // inside the array becomes an empty attempt and is not dropped, and summaries of listed attempts
  // are not copied into the actions.
  struct {
    std::string json;
    std::vector<recovery::ActionAttempt> attempts;
    std::vector<std::string> actions;
  } cases[] = {
      {R"({})", {}, {}},
      {R"(null)", {}, {}},
      {R"({"action":" retry ","attempt":2})",
       {{"retry", "", "", "legacy_execution_file"}, {"retry", "", "", "legacy_execution_file"}},
       {"retry"}},
      {R"({"attempts":null,"attempt":0,"action":"x"})", {}, {"x"}},
      {R"({"attempts":[{"command_summary":" c ","result":" r ","source":" s ","other":1},null]})",
       {{"c", "r", "", "s"}, {}},
       {}},
  };
  for (const auto& c : cases) {
    auto ex = loadRecoveryExecution("evt_1", "failed", writeFile("case.json", c.json));
    ASSERT_TRUE(ex.has_value()) << c.json << ": " << ex.error().Text();
    // Neither value is in the rows' JSON, so both must come from the arguments.
    EXPECT_EQ(ex->EventID, "evt_1");
    EXPECT_EQ(ex->Outcome, "failed");
    EXPECT_EQ(ex->AttemptedActions, c.actions) << c.json;
    ASSERT_EQ(ex->Attempts.size(), c.attempts.size()) << c.json;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      EXPECT_EQ(ex->Attempts[i].CommandSummary, c.attempts[i].CommandSummary) << c.json;
      EXPECT_EQ(ex->Attempts[i].Result, c.attempts[i].Result) << c.json;
      EXPECT_EQ(ex->Attempts[i].Source, c.attempts[i].Source) << c.json;
    }
  }
}

TEST_F(RecoveryCommandTest, ExecutionFileProblems) {
  // An outcome outside the allowed set is refused as such, before it is compared with "recovered".
  // The string "3" is not converted to a number. The count of 1000000000000 exceeds 32 bits and
  // must still be quoted in full, and be refused before it is expanded into attempts. A second
  // JSON value gets a different hint from broken syntax.
  struct {
    std::string json;
    std::string reason;
    std::string message;  // prefix
    std::string hint;     // prefix; empty: not checked
  } cases[] = {
      {R"({"outcome":"failed"})", "invalid_parameter_value",
       "execution file outcome \"failed\" does not match --outcome \"recovered\"",
       "Keep the execution file outcome aligned"},
      {R"({"outcome":"later"})", "invalid_parameter_value", "--outcome must be one of recovered|failed|handoff", ""},
      {R"({"event_id":"evt_other"})", "invalid_parameter_value",
       "execution file event_id \"evt_other\" does not match \"evt_1\"", "Use an execution file generated"},
      {R"({"decision_owner":" Boss "})", "invalid_parameter_value",
       "decision_owner must be one of unknown|user|rule, got \" Boss \"", "Use decision_owner values"},
      {R"({"attempts":"3"})", "invalid_parameter_value", "execution file attempts must be an array or integer: ",
       "Use attempts as an array of attempt objects"},
      {R"({"attempts":[1]})", "invalid_parameter_value", "execution file attempts must be a JSON array: ",
       "Use attempts as an array of {command_summary"},
      {R"({"attempts":1000000000000})", "invalid_parameter_value",
       "execution file attempts count 1000000000000 exceeds the limit of 1000", ""},
      {"{}\n{}", "invalid_parameter_value", "--execution-file \"",
       "Fix the JSON syntax in the file. Keep exactly one JSON object in the execution file."},
      {"{\"a\":", "invalid_parameter_value", "--execution-file \"",
       "Fix the JSON syntax in the file. Do not change shell quoting"},
      {R"({"actions":"a"})", "invalid_parameter_value", "--execution-file \"",
       "Fix the JSON syntax in the file. Do not change shell quoting"},
      {R"([1])", "invalid_parameter_value", "--execution-file \"", ""},
  };
  for (const auto& c : cases) {
    auto ex = loadRecoveryExecution("evt_1", "recovered", writeFile("bad.json", c.json));
    // This ASSERT sits in the test body, so the first row that loads by mistake ends the whole
    // test.
    ASSERT_FALSE(ex.has_value()) << c.json;
    const errors::Structured* s = ex.error().Find();
    ASSERT_NE(s, nullptr) << c.json;
    EXPECT_EQ(s->Reason, c.reason) << c.json;
    // Only the start of the message is compared, which lets a row stop before the part that
    // varies, such as the parser's own text.
    EXPECT_TRUE(s->Message.starts_with(c.message)) << c.json << ": " << s->Message;
    if (!c.hint.empty()) {
      EXPECT_TRUE(s->Hint.starts_with(c.hint)) << c.json << ": " << s->Hint;
    }
  }

  auto two = loadRecoveryExecution("evt_1", "recovered", writeFile("two.json", "{}\n{}"));
  EXPECT_EQ(two.error().Find()->Subreason, "params_file_invalid_json");
  EXPECT_TRUE(two.error().Find()->Message.find("must contain one JSON value at line 2 column 1") != std::string::npos)
      << two.error().Find()->Message;

  // The message names the file without its folder: none.json, not the path below tmp_.
  auto missing = loadRecoveryExecution("evt_1", "recovered", (tmp_ / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Find()->Message.starts_with("read execution file none.json: "))
      << missing.error().Text();
  EXPECT_EQ(errors::ExitCode(missing.error()), 30);
  // A blank path is treated as a flag not given, not as a file that cannot be read.
  const auto blankLoad = loadRecoveryExecution("evt_1", "recovered", " ");
  EXPECT_EQ(blankLoad.error().Find()->Reason, "missing_required_parameter");
}

}  // namespace
}  // namespace sellbox::app
