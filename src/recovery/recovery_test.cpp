// Pins the recovery store, records and planner: a capture writes three private files with secrets masked,
// history pages newest first, undecodable or torn lines skipped, lifecycle saves, loads by event id, racing
// captures, golden record bytes, the plan rule table and resumes. StoreTest works in a fresh temp dir.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "recovery/planner.hpp"
#include "recovery/recovery.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::recovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The framework builds a new fixture object for each test, so each one starts with its own
// directory and no recovery folder in it. The helpers reach the files directly, which lets a test
// check raw bytes or plant damaged ones without going through the store.
class StoreTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-recovery-test"};

 protected:
  void SetUp() override {
    base_ = tempDir_.str();
  }

  // A new store for each call, holding nothing but the base path. Whatever a later call returns
  // must therefore have come from the files, not from memory kept by an earlier one.
  Store store() const { return NewStore(base_); }
  std::string file(const std::string& name) const { return base_ + "/recovery/" + name; }
  // Returns the whole file as text; a file that cannot be opened reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes the directory first, so a test can plant a file before any capture has run. The file's
  // earlier content is replaced, and the temporary stream closes at the end of the statement, so
  // the text is on disk when the next line runs.
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(base_ + "/recovery");
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // The mask drops the file type bits and keeps the nine permission bits, so the result compares
  // directly with 0600 or 0700.
  unsigned mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // Captures a failure with a fixed command and exit code 13; an empty id asks the store to make
  // one. ASSERT cannot be used in a function that returns a value, so a failed capture is noted by
  // EXPECT and the caller gets an empty snapshot.
  Snapshot capture(const std::string& id, const std::string& error = "boom", Replay replay = {}) const {
    FailureContext c;
    c.EventID = id;
    c.CommandPath = {"sellbox", "ulvo", "product", "list"};
    c.RawError = error;
    c.ExitCode = 13;
    auto s = store().Capture(c, replay);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s.value_or(Snapshot{});
  }

  // Reduces a page to its ids, so that order and membership can be compared in one step.
  static std::vector<std::string> ids(const std::vector<Snapshot>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.EventID);
    return out;
  }

  std::string base_;
};

TEST_F(StoreTest, EmptyStore) {
  auto last = store().LoadLast();
  ASSERT_FALSE(last.has_value());
  // The condition is checked rather than the text, since the wording comes from the file system.
  EXPECT_TRUE(errors::Is(last.error(), errors::Condition::NotExist)) << last.error().Text();

  // A missing history is an empty page, in contrast to the missing last error above, which is a
  // failure.
  auto page = store().LoadHistoryPage(10, "");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_TRUE(page->Entries.empty());
  EXPECT_EQ(page->NextCursor, "");
  EXPECT_FALSE(page->HasMore);

  auto record = store().LoadByEventID("evt_missing");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().Text(), "recovery event not found: evt_missing");
  // The error carries its own exit code besides its text, and both are pinned here.
  EXPECT_EQ(errors::ExitCode(record.error()), 43);
}

TEST_F(StoreTest, CaptureWritesThreeFilesPrivately) {
  // The context has no event id, so this capture also covers the making of one.
  FailureContext c;
  c.CommandPath = {"sellbox", "ulvo"};
  c.RawError = "a <b> & c";
  c.ExitCode = 70;
  Replay replay;
  replay.Arguments = {"--format", "json"};
  auto s = store().Capture(c, replay);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Exactly 16 hex digits are wanted. The time-based id used when the random source fails has a
  // different length in present-day nanoseconds, 19 digits, and would not match.
  EXPECT_THAT(s->EventID, MatchesRegex("evt_[0-9a-f]{16}"));
  // The fraction is optional and must not end in a zero: 05Z and 05.5Z match, 05.50Z and 05.Z do
  // not.
  EXPECT_THAT(s->RecordedAt, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"));

  EXPECT_EQ(mode(base_ + "/recovery"), 0700u);
  for (const char* name : {"last_error.json", "history.jsonl", "events.jsonl"}) EXPECT_EQ(mode(file(name)), 0600u);

  EXPECT_EQ(read("last_error.json"),
            "{\n  \"event_id\": \"" + s->EventID + "\",\n  \"recorded_at\": \"" + s->RecordedAt +
                "\",\n  \"command_path\": [\n    \"sellbox\",\n    \"ulvo\"\n  ],\n"
                "  \"error\": \"a \\u003cb\\u003e \\u0026 c\",\n  \"exit_code\": 70\n}\n");
  // The history holds the same snapshot as one compact line. Comparing it with the returned
  // snapshot also shows that the caller gets exactly what was stored.
  EXPECT_EQ(read("history.jsonl"), jsonstrict::Encode(ToJSON(*s), {.escape_html = true}) + "\n");

  // The ordered JSON type keeps the keys as they stand in the file. The default type sorts them,
  // which would hide a change of order from the check below.
  const auto event = nlohmann::ordered_json::parse(read("events.jsonl"));
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("ID", "EventID", "Phase", "Message", "RecordedAt", "Context", "Replay", "Plan",
                                "Bundle", "Execution"));
  // The log line has an id of its own; the id of the failure goes into EventID and into the nested
  // context.
  EXPECT_NE(event["ID"], s->EventID);
  EXPECT_EQ(event["EventID"], s->EventID);
  EXPECT_EQ(event["Phase"], "captured");
  EXPECT_EQ(event["Message"], "captured recovery context");
  EXPECT_EQ(event["Context"]["EventID"], s->EventID);
  // The test sets no trace id, and the field must still be a string and not null; only lists and
  // absent records use null.
  EXPECT_TRUE(event["Context"]["TraceID"].is_string());
  EXPECT_EQ(event["Replay"]["Arguments"], nlohmann::ordered_json::array({"--format", "json"}));
  EXPECT_TRUE(event["Replay"]["CommandPath"].is_null());  // empty lists are null
  EXPECT_TRUE(event["Plan"].is_null());

  auto last = store().LoadLast();
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  // Reading undoes the escapes, so the text comes back as it was given.
  EXPECT_EQ(last->Error, "a <b> & c");
  EXPECT_EQ(last->EventID, s->EventID);
}

TEST_F(StoreTest, RegisteredSecretsAreMaskedInEveryFile) {
  // Registered secrets are shared by the whole process, not held by one store. The call at the end
  // of the test clears them, so that later tests see their texts unmasked.
  errors::RegisterSecret("gwTok-7Hq2xLmP");
  Replay replay;
  replay.Arguments = {"--note", "echo gwTok-7Hq2xLmP"};
  // The value is placed in the error text and inside a longer argument of the replay, so masking
  // must work within a string and not only on whole values.
  const Snapshot s = capture("evt_0123456789abcdef", "gateway said: bad credential gwTok-7Hq2xLmP", replay);
  // The outcome is free text stored as given, which makes it a third way for the value to reach
  // the event log.
  ASSERT_TRUE(store().Finalize(s.EventID, "failed with gwTok-7Hq2xLmP", ExecutionDetails{}).has_value());
  for (const char* name : {"last_error.json", "history.jsonl", "events.jsonl"}) {
    EXPECT_THAT(read(name), ::testing::Not(HasSubstr("gwTok-7Hq2xLmP"))) << name;
  }
  // Only the secret itself is replaced; the words around it stay readable.
  EXPECT_EQ(store().LoadLast()->Error, "gateway said: bad credential [REDACTED]");
  errors::ForgetRegisteredSecrets();
}

TEST_F(StoreTest, CaptureKeepsGivenIDAndDropsEmptyReplay) {
  // The default replay has nothing in it. It must be stored as null, not as an object with four
  // empty fields.
  capture("evt_given");
  EXPECT_EQ(store().LoadLast()->EventID, "evt_given");
  EXPECT_THAT(read("events.jsonl"), HasSubstr("\"Replay\":null"));
}

TEST_F(StoreTest, CaptureFailsWhenTheDirectoryCannotBeMade) {
  // A plain file with the directory's name makes the creation fail, whichever user runs the test.
  std::ofstream(base_ + "/recovery") << "not a directory";
  auto s = store().Capture(FailureContext{}, Replay{});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(), StartsWith("create recovery dir: "));
  EXPECT_THAT(s.error().Text(), HasSubstr(base_ + "/recovery"));

  // A link planted in its place is refused by name, never written through.
  std::filesystem::remove(base_ + "/recovery");
  // The link points at a real, writable directory, so following it would succeed. The check that
  // the target is still empty shows that the capture stopped before it wrote anything there.
  std::filesystem::create_directories(base_ + "/elsewhere");
  std::filesystem::create_symlink(base_ + "/elsewhere", base_ + "/recovery");
  auto linked = store().Capture(FailureContext{}, Replay{});
  ASSERT_FALSE(linked.has_value());
  EXPECT_THAT(linked.error().Text(), HasSubstr("symbolic link " + base_ + "/recovery"));
  EXPECT_TRUE(std::filesystem::is_empty(base_ + "/elsewhere"));
}

TEST_F(StoreTest, HistoryPagesNewestFirst) {
  // The captures run oldest to newest, so the expected pages list the ids in reverse.
  for (const char* id : {"evt_a", "evt_b", "evt_c"}) capture(id);

  struct Case {
    int limit;
    std::string cursor;
    std::vector<std::string> ids;
    std::string next;
    bool more;
  };
  // With limit 2 the first page is evt_c and evt_b. One entry is left, so HasMore is true and the
  // cursor is evt_b, the last id shown; the second page then starts after it with evt_a. A cursor
  // on the oldest entry gives an empty page, not an error. Limit 3 with exactly three entries must
  // not claim that more follow.
  const std::vector<Case> cases = {
      {2, "", {"evt_c", "evt_b"}, "evt_b", true},
      {2, "evt_b", {"evt_a"}, "", false},
      {2, "evt_a", {}, "", false},
      {0, "evt_c", {"evt_b", "evt_a"}, "", false},
      {-1, "", {"evt_c", "evt_b", "evt_a"}, "", false},
      {3, "", {"evt_c", "evt_b", "evt_a"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " cursor " + c.cursor);
    auto page = store().LoadHistoryPage(c.limit, c.cursor);
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    // The list is compared in order, so a page with the right entries in the wrong order fails
    // too.
    EXPECT_EQ(ids(page->Entries), c.ids);
    EXPECT_EQ(page->NextCursor, c.next);
    EXPECT_EQ(page->HasMore, c.more);
  }

  // A cursor that names no entry is an error. Treating it as an empty page would look like the end
  // of the history.
  auto unknown = store().LoadHistoryPage(2, "evt_zzz");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "recovery event not found: evt_zzz");
}

TEST_F(StoreTest, UndecodableLinesAreSkipped) {
  // An empty line, a torn write, a line of another shape and a last line
  // without its newline: the good records around them stay readable.
  write("history.jsonl",
        "{\"event_id\":\"evt_1\",\"exit_code\":1}\n\n{\"event_id\":\"evt_tor\n"
        "{\"event_id\":\"evt_bad\",\"exit_code\":\"x\"}\n[1]\n{\"EVENT_ID\":\"evt_2\",\"Extra\":true}");
  auto page = store().LoadHistoryPage(0, "");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(ids(page->Entries), (std::vector<std::string>{"evt_2", "evt_1"}));

  write("events.jsonl", "garbage\n{\"EventID\":\"evt_1\",\"Phase\":\"captured\",\"Context\":{\"RawError\":\"ctx\"}}\n");
  // The save must find evt_1 although the log starts with a line that is not JSON.
  EXPECT_TRUE(store().SavePlan("evt_1", ActionPlan{}).has_value());
  auto record = store().LoadByEventID("evt_1");
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  // The count is the captured event and the plan just saved; the unreadable line is not counted.
  EXPECT_EQ(record->Events.size(), 2u);
  // The history line of evt_1 has no error text, so the loaded snapshot shows the one from the
  // event's context.
  EXPECT_EQ(record->Snapshot.Error, "ctx");
}

TEST_F(StoreTest, AppendAfterATornLastLineKeepsTheNewRecord) {
  // An interrupted run left half a record without its newline.
  write("history.jsonl", "{\"event_id\":\"evt_1\",\"exit_code\":1}\n{\"event_id\":\"evt_to");
  capture("evt_2");
  auto page = store().LoadHistoryPage(0, "");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // Both whole records are found, and the torn half between them is skipped like other bad lines.
  EXPECT_EQ(ids(page->Entries), (std::vector<std::string>{"evt_2", "evt_1"}));
}

TEST_F(StoreTest, LastErrorThatDoesNotDecode) {
  // This file holds a single document, so there is no next line to fall back on: bad content is an
  // error here, where the history would skip it.
  write("last_error.json", "{\"event_id\":");
  auto last = store().LoadLast();
  ASSERT_FALSE(last.has_value());
  EXPECT_THAT(last.error().Text(), StartsWith("decode recovery snapshot: "));
}

TEST_F(StoreTest, LifecycleSavesCheckTheEvent) {
  capture("evt_x");
  // An empty id gets its own message, although it would not be found either.
  EXPECT_EQ(store().SavePlan("", ActionPlan{}).error().Text(), "recovery event id is required");
  EXPECT_EQ(store().SavePlan("evt_y", ActionPlan{}).error().Text(), "recovery event not found: evt_y");

  AnalysisBundle other;
  other.EventID = "evt_other";
  EXPECT_EQ(store().SaveAnalysis("evt_x", other).error().Text(),
            "bundle event id \"evt_other\" does not match \"evt_x\"");
  // The bundle's own id is empty here, which is allowed, so the failure comes from the context
  // nested in it. The label "bundle context" tells the two cases apart.
  AnalysisBundle otherContext;
  otherContext.Context.EventID = "evt_other";
  EXPECT_EQ(store().SaveAnalysis("evt_x", otherContext).error().Text(),
            "bundle context event id \"evt_other\" does not match \"evt_x\"");
  ExecutionDetails otherExecution;
  otherExecution.EventID = "evt_other";
  EXPECT_EQ(store().Finalize("evt_x", "recovered", otherExecution).error().Text(),
            "execution event id \"evt_other\" does not match \"evt_x\"");

  ActionPlan nan;
  // JSON has no form for NaN, and ToJSON would write null in its place. The store must therefore
  // refuse the plan before it appends a line, or the confidence would be lost without notice.
  nan.Confidence = std::nan("");
  EXPECT_EQ(store().SavePlan("evt_x", nan).error().Text(),
            "marshal recovery lifecycle event: json: unsupported value: NaN");

  // None of the refused saves left a line behind.
  EXPECT_EQ(store().LoadByEventID("evt_x")->Events.size(), 1u);
}

TEST_F(StoreTest, LoadByEventIDAssemblesTheLatestRecords) {
  capture("evt_x", "first");
  // A second failure in the same files shows that loading picks out lines by id; none of its
  // events may appear in the result below.
  capture("evt_other");

  ActionPlan plan;
  plan.Category = "network";
  plan.Confidence = 0.94;
  plan.Evidence = {"error category network"};
  ASSERT_TRUE(store().SavePlan("evt_x", plan).has_value());

  AnalysisBundle bundle;  // empty ids are filled in
  bundle.Plan = plan;
  ASSERT_TRUE(store().SaveAnalysis("evt_x", bundle).has_value());

  ExecutionDetails execution;
  // The four texts fill the attempt in member order: command, result, error, source.
  execution.Attempts = {{"sellbox ulvo product list", "failed", "timeout", "agent"}};
  ASSERT_TRUE(store().Finalize("evt_x", "failed", execution).has_value());
  execution.Notes = "second try";
  // Finalizing twice is allowed. The log keeps both events, and the later one decides the outcome
  // and the execution.
  ASSERT_TRUE(store().Finalize("evt_x", "recovered", execution).has_value());

  auto record = store().LoadByEventID("evt_x");
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  std::vector<std::string> phases;
  for (const auto& e : record->Events) phases.push_back(e.Phase);
  EXPECT_THAT(phases, ElementsAre("captured", "planned", "analyzed", "finalized", "finalized"));
  EXPECT_EQ(record->Outcome, "recovered");
  ASSERT_TRUE(record->Execution && record->Bundle && record->Plan && record->Context);
  EXPECT_EQ(record->Execution->Notes, "second try");
  // The execution was handed over without an id, so this value was filled in by the save.
  EXPECT_EQ(record->Execution->EventID, "evt_x");
  ASSERT_EQ(record->Execution->Attempts.size(), 1u);
  EXPECT_EQ(record->Execution->Attempts[0].Source, "agent");
  EXPECT_EQ(record->Bundle->EventID, "evt_x");
  // The context inside the bundle gets the id as well, not only the bundle itself.
  EXPECT_EQ(record->Bundle->Context.EventID, "evt_x");
  EXPECT_EQ(record->Plan->Confidence, 0.94);
  // The text is that of evt_x, although evt_other was captured later and is the store's last
  // error.
  EXPECT_EQ(record->Snapshot.Error, "first");
  EXPECT_FALSE(record->Snapshot.RecordedAt.empty());
  // Looks at the raw file, because a longer spelling of the number would read back as the same
  // value and pass the check above.
  EXPECT_THAT(read("events.jsonl"), HasSubstr("\"Confidence\":0.94,"));
}

TEST_F(StoreTest, LoadByEventIDFromOneSourceOnly) {
  // Lifecycle events without a history entry: the snapshot comes from the
  // latest context and has no capture time.
  write("events.jsonl",
        "{\"EventID\":\"evt_e\",\"Phase\":\"captured\",\"Context\":{\"EventID\":\"evt_e\",\"RawError\":\"old\"}}\n"
        "{\"EventID\":\"evt_e\",\"Phase\":\"captured\",\"Context\":{\"EventID\":\"evt_e\",\"CommandPath\":"
        "[\"sellbox\",\"doctor\"],\"ExitCode\":50,\"RawError\":\"new\"}}\n");
  auto events = store().LoadByEventID("evt_e");
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  // Comparing the whole object covers each field at once: the command path, exit code and error
  // come from the second context, and the time is empty because only a history entry has one.
  EXPECT_EQ(nlohmann::ordered_json(ToJSON(events->Snapshot)).dump(),
            R"({"event_id":"evt_e","recorded_at":"","command_path":["sellbox","doctor"],"error":"new","exit_code":50})");

  // A history entry without its captured event: the context comes from the
  // snapshot, and the event can still be planned.
  write("history.jsonl", "{\"event_id\":\"evt_h\",\"recorded_at\":\"2025-01-02T03:04:05.5Z\",\"error\":\"lost\"}\n");
  // The event log has no line for evt_h at this point, so the save must accept an id that only the
  // history knows.
  ASSERT_TRUE(store().SavePlan("evt_h", ActionPlan{}).has_value());
  auto history = store().LoadByEventID("evt_h");
  ASSERT_TRUE(history.has_value()) << history.error().Text();
  ASSERT_TRUE(history->Context.has_value());
  // A snapshot has a single error text, which fills both the reason and the raw error of the
  // rebuilt context.
  EXPECT_EQ(history->Context->FailureReason, "lost");
  EXPECT_EQ(history->Context->RawError, "lost");
  EXPECT_EQ(history->Snapshot.RecordedAt, "2025-01-02T03:04:05.5Z");
  // The single event is the saved plan. The rebuilt context is not passed off as a captured event.
  EXPECT_EQ(history->Events.size(), 1u);
}

TEST_F(StoreTest, ConcurrentCapturesLeaveADecodableLastError) {
  // Writers of long and short snapshots race a reader; a file rewritten in
  // place would show the reader a torn or mixed document.
  constexpr int kWriters = 6;
  // Six writers with 25 captures each make 150 snapshots, and the seed brings the history to 151.
  constexpr int kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The file must exist before the reader starts. Otherwise its first loads would fail with the
  // not-exist error and be counted as torn.
  capture("evt_seed");
  std::thread reader([&] {
    // Reads without pause for as long as the writers run, to meet as many replacements as
    // possible. It only counts, and the result is checked once the threads have ended.
    while (!done) {
      auto last = store().LoadLast();
      if (!last) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // The length depends on the writer, 4000 characters or 3, so a short text written over a
      // long one would leave a visible tail. The empty id gives each capture a new one.
      for (int i = 0; i < kEach; ++i) capture("", std::string(w % 2 == 0 ? 4000 : 3, 'x'));
    });
  }
  // The writers must end before the flag is set, so that the reader covers all their writes, and
  // the reader must end before its count is read.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(store().LoadLast().has_value());
  // The appends run side by side as well. A lost line, or two run together, would bring the count
  // below 151.
  EXPECT_EQ(store().LoadHistoryPage(0, "")->Entries.size(), static_cast<std::size_t>(kWriters * kEach + 1));
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(base_ + "/recovery")) ++files;
  // The three files are the last error, the history and the event log.
  EXPECT_EQ(files, 3);
}

TEST(RecordsTest, DecodeMatchesKeysInAnyCase) {
  // Covers a lower-case key, an upper-case key, a nested record, an unknown key and a null in one
  // document.
  auto json = nlohmann::ordered_json::parse(
      R"({"eventid":"evt_1","OUTCOME":"handoff","attempts":[{"source":"rule"}],"Unknown":1,"Notes":null})");
  ExecutionDetails e;
  // The result is an error object that tests true on failure, so false means the record was read.
  ASSERT_FALSE(FromJSON(json, e));
  EXPECT_EQ(e.EventID, "evt_1");
  EXPECT_EQ(e.Outcome, "handoff");
  ASSERT_EQ(e.Attempts.size(), 1u);
  EXPECT_EQ(e.Attempts[0].Source, "rule");

  ActionPlan p;
  // The message names the field as the table spells it, together with the JSON type that was
  // found.
  EXPECT_THAT(FromJSON(nlohmann::ordered_json::parse(R"({"ShouldStop":"yes"})"), p).Text(),
              HasSubstr("cannot unmarshal string into field ShouldStop"));
}

TEST(RecordsTest, ConfidenceInShortestForm) {
  ActionPlan p;
  for (auto [value, text] : std::vector<std::pair<double, std::string>>{{1, "1"}, {0.3, "0.3"}, {0.98, "0.98"}}) {
    p.Confidence = value;
    // The comma is part of the match. Without it "1" would also be found in 1.0, and "0.3" in a
    // longer spelling of the same number.
    EXPECT_THAT(jsonstrict::Encode(ToJSON(p)), HasSubstr("\"Confidence\":" + text + ",")) << text;
  }
}

// The event log's bytes for events with every record set: the key order,
// null for empty lists and absent records, and the shortest number forms
// are what readers of the files already on disk expect.
TEST(RecordsTest, GoldenBytesOfEveryRecord) {
  // The records are filled by position, so moving a struct member changes what these lines mean
  // even where they still compile. The two empty members at the end are the resume command and the
  // unset answer, and neither key may show up in the bytes.
  FailureContext context{"evt_1", {"ulvo", "qk", "list"}, "qk", "list", "read", "network", "timeout", 7,
                          "tr",    "--id=1",                 "boom", {}, {}};
  Replay replay{{"ulvo", "qk"}, {"--id", "1"}, {}, "--id=1"};
  // 0.75 is exact in binary; the rounding of other values is left to the test before this one.
  ActionPlan plan{"network", 0.75, {"retry"}, {}, true, false, {"timeout seen"}};
  AnalysisBundle bundle{"evt_1", context, replay, plan, {"check"}, "finalize"};
  ExecutionDetails execution{"evt_1", "recovered", {"retry"}, {{"ulvo qk list", "ok", "", "rule"}},
                              "ok",    "",          "n",       "rule"};
  Event full{"rec_1", "evt_1", "finalized", "m", "2026-01-02T03:04:05Z", context, replay, plan, bundle,
                     execution};
  // With no optional record set, all five keys must still be written, each as null.
  Event bare{"rec_2", "evt_1", "captured", "", "t", {}, {}, {}, {}, {}};
  Snapshot snapshot{"evt_1", "t", {}, "e", 2};
  // Sets an absent plan beside an execution that is present but empty: the first becomes null, the
  // second an object whose texts are "" and whose lists are null.
  EventRecord record{snapshot, "failed", context, {}, {}, ExecutionDetails{}, {bare}};
  const std::pair<nlohmann::ordered_json, const char*> cases[] = {
      {ToJSON(full), "{\"ID\":\"rec_1\",\"EventID\":\"evt_1\",\"Phase\":\"finalized\",\"Message\":\"m\",\"RecordedAt\":"
       "\"2026-01-02T03:04:05Z\",\"Context\":{\"EventID\":\"evt_1\",\"CommandPath\":[\"ulvo\",\"qk\",\"l"
       "ist\"],\"Product\":\"qk\",\"Tool\":\"list\",\"OperationKind\":\"read\",\"ErrorCategory\":\"netwo"
       "rk\",\"FailureReason\":\"timeout\",\"ExitCode\":7,\"TraceID\":\"tr\",\"ArgsSummary\":\"--id=1\","
       "\"RawError\":\"boom\"},\"Replay\":{\"CommandPath\":[\"ulvo\",\"qk\"],\"Arguments\":[\"--id\",\"1"
       "\"],\"RedactedArgs\":null,\"ArgsSummary\":\"--id=1\"},\"Plan\":{\"Category\":\"network\",\"Confi"
       "dence\":0.75,\"SafeActions\":[\"retry\"],\"HumanActions\":null,\"ShouldRetry\":true,\"ShouldStop"
       "\":false,\"Evidence\":[\"timeout seen\"]},\"Bundle\":{\"EventID\":\"evt_1\",\"Context\":{\"Event"
       "ID\":\"evt_1\",\"CommandPath\":[\"ulvo\",\"qk\",\"list\"],\"Product\":\"qk\",\"Tool\":\"list\",\"O"
       "perationKind\":\"read\",\"ErrorCategory\":\"network\",\"FailureReason\":\"timeout\",\"ExitCode\":"
       "7,\"TraceID\":\"tr\",\"ArgsSummary\":\"--id=1\",\"RawError\":\"boom\"},\"Replay\":{\"CommandPath"
       "\":[\"ulvo\",\"qk\"],\"Arguments\":[\"--id\",\"1\"],\"RedactedArgs\":null,\"ArgsSummary\":\"--id"
       "=1\"},\"Plan\":{\"Category\":\"network\",\"Confidence\":0.75,\"SafeActions\":[\"retry\"],\"Human"
       "Actions\":null,\"ShouldRetry\":true,\"ShouldStop\":false,\"Evidence\":[\"timeout seen\"]},\"Oper"
       "atorActions\":[\"check\"],\"FinalizeHint\":\"finalize\"},\"Execution\":{\"EventID\":\"evt_1\",\"O"
       "utcome\":\"recovered\",\"AttemptedActions\":[\"retry\"],\"Attempts\":[{\"CommandSummary\":\"ulvo"
       " qk list\",\"Result\":\"ok\",\"ErrorSummary\":\"\",\"Source\":\"rule\"}],\"Result\":\"ok\",\"Err"
       "orSummary\":\"\",\"Notes\":\"n\",\"DecisionOwner\":\"rule\"}}"},
      {ToJSON(bare), "{\"ID\":\"rec_2\",\"EventID\":\"evt_1\",\"Phase\":\"captured\",\"Message\":\"\",\"RecordedAt\":\"t"
       "\",\"Context\":null,\"Replay\":null,\"Plan\":null,\"Bundle\":null,\"Execution\":null}"},
      {ToJSON(snapshot), "{\"event_id\":\"evt_1\",\"recorded_at\":\"t\",\"error\":\"e\",\"exit_code\":2}"},
      {ToJSON(record), "{\"Snapshot\":{\"event_id\":\"evt_1\",\"recorded_at\":\"t\",\"error\":\"e\",\"exit_code\":2},\"O"
       "utcome\":\"failed\",\"Context\":{\"EventID\":\"evt_1\",\"CommandPath\":[\"ulvo\",\"qk\",\"list\"]"
       ",\"Product\":\"qk\",\"Tool\":\"list\",\"OperationKind\":\"read\",\"ErrorCategory\":\"network\",\"F"
       "ailureReason\":\"timeout\",\"ExitCode\":7,\"TraceID\":\"tr\",\"ArgsSummary\":\"--id=1\",\"RawErr"
       "or\":\"boom\"},\"Plan\":null,\"Bundle\":null,\"Execution\":{\"EventID\":\"\",\"Outcome\":\"\",\"A"
       "ttemptedActions\":null,\"Attempts\":null,\"Result\":\"\",\"ErrorSummary\":\"\",\"Notes\":\"\",\"D"
       "ecisionOwner\":\"\"},\"Events\":[{\"ID\":\"rec_2\",\"EventID\":\"evt_1\",\"Phase\":\"captured\","
       "\"Message\":\"\",\"RecordedAt\":\"t\",\"Context\":null,\"Replay\":null,\"Plan\":null,\"Bundle\":"
       "null,\"Execution\":null}]}"},
  };
  // Encodes with the same escaping option that the history check above expects from the store.
  for (const auto& [json, want] : cases) EXPECT_EQ(jsonstrict::Encode(json, {.escape_html = true}), want);

  Event back;
  ASSERT_FALSE(FromJSON(ToJSON(full), back));
  // The records have no comparison operator here, so the round trip is judged by encoding both
  // sides again. It also shows that a list written as null is read back as empty.
  EXPECT_EQ(jsonstrict::Encode(ToJSON(back)), jsonstrict::Encode(ToJSON(full)));
}

TEST(RecordsTest, WrongTypesNameTheFieldAndTheWantedType) {
  // A wrong value in place of a record is reported by the record's name, one inside it by the
  // field's name. 1e400 is too large for a double. 4294967296 is 2 to the power 32, which would
  // become 0 if it were cut to 32 bits, so both signs are tried. The last two rows show that
  // fields are read in document order and that a second key for the same field is checked too.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "json: cannot unmarshal array into field RecoveryEvent of type object"},
      {R"({"Context":[]})", "json: cannot unmarshal array into field RecoveryContext of type object"},
      {R"({"Plan":{"Confidence":"high"}})", "json: cannot unmarshal string into field Confidence of type float64"},
      {R"({"Plan":{"Confidence":1e400}})", "json: cannot unmarshal number into field Confidence of type float64"},
      {R"({"Context":{"ExitCode":1.5}})", "json: cannot unmarshal number into field ExitCode of type int"},
      {R"({"Context":{"ExitCode":4294967296}})", "json: cannot unmarshal number into field ExitCode of type int"},
      {R"({"Context":{"ExitCode":-4294967296}})", "json: cannot unmarshal number into field ExitCode of type int"},
      {R"({"Replay":{"Arguments":"x"}})", "json: cannot unmarshal string into field Arguments of type []string"},
      {R"({"Replay":{"Arguments":[1]}})", "json: cannot unmarshal number into field Arguments of type string"},
      {R"({"Execution":{"Attempts":{}}})", "json: cannot unmarshal object into field Attempts of type []RecoveryAttempt"},
      {R"({"Execution":{"Attempts":[1]}})", "json: cannot unmarshal number into field RecoveryAttempt of type object"},
      {R"({"Execution":{"attempts":[{"Source":true}]}})", "json: cannot unmarshal bool into field Source of type string"},
      {R"({"Phase":1,"ID":2})", "json: cannot unmarshal number into field Phase of type string"},
      {R"({"phase":"a","PHASE":false})", "json: cannot unmarshal bool into field Phase of type string"},
  };
  for (const auto& [text, want] : cases) {
    Event e;
    // The texts are all well-formed JSON, so the decoded value can be used directly; what is
    // tested is the step from JSON to record.
    EXPECT_EQ(FromJSON(*jsonstrict::Decode(text), e).Text(), want) << text;
  }
}

TEST(PlannerTest, RuleTable) {
  struct Case {
    std::string category, kind;
    std::string wantCategory;
    double confidence;
    bool retry, stop;
    std::string safe;
  };
  // For network and rate-limit failures only the exact kind "read" leads to a retry; "Read" and
  // "unknown" get the same row as "mutate". The last rows show that a category is neither trimmed
  // nor folded to lower case before it is looked up.
  const std::vector<Case> cases = {
      {"auth", "read", "auth", 0.98, false, true, "prompt for re-authentication before retrying"},
      {"input", "mutate", "input", 0.97, false, true, "show the validation issue without retrying"},
      {"network", "read", "network", 0.94, true, false, "retry after checking connectivity"},
      {"network", "mutate", "network", 0.94, false, true,
       "stop and verify whether the mutation may have completed before retrying"},
      {"network", "unknown", "network", 0.94, false, true,
       "stop and verify whether the mutation may have completed before retrying"},
      {"network", "Read", "network", 0.94, false, true,
       "stop and verify whether the mutation may have completed before retrying"},
      {"permission", "", "permission", 0.96, false, true, "stop before repeating an unauthorized operation"},
      {"rate_limit", "read", "rate_limit", 0.95, true, false, "wait before retrying the same request"},
      {"rate_limit", "mutate", "rate_limit", 0.95, false, true,
       "stop and verify whether the mutation may have been applied before retrying"},
      {"resource_not_found", "read", "resource_not_found", 0.96, false, true,
       "avoid retrying until the identifier is verified"},
      {"unknown", "read", "unknown", 0.3, false, true, "capture the error details without guessing a retry"},
      {"Auth", "read", "unknown", 0.3, false, true, "capture the error details without guessing a retry"},
      {" auth", "read", "unknown", 0.3, false, true, "capture the error details without guessing a retry"},
      {"", "read", "unknown", 0.3, false, true, "capture the error details without guessing a retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.kind);
    FailureContext ctx;
    ctx.ErrorCategory = c.category;
    ctx.OperationKind = c.kind;
    // Gives the second evidence line its cause. It is not one of the reasons for a stop, and the
    // exit code stays 0, so the plan has to come from the table.
    ctx.FailureReason = "gateway_unreachable";
    const ActionPlan plan = Planner{}.Plan(ctx);
    EXPECT_EQ(plan.Category, c.wantCategory);
    // Exact equality is fine for these doubles: both sides come from the same literal, and the
    // value is copied without arithmetic.
    EXPECT_EQ(plan.Confidence, c.confidence);
    EXPECT_EQ(plan.ShouldRetry, c.retry);
    EXPECT_EQ(plan.ShouldStop, c.stop);
    EXPECT_THAT(plan.SafeActions, ElementsAre(c.safe));
    EXPECT_EQ(plan.HumanActions.size(), 1u);
    EXPECT_THAT(plan.Evidence, ElementsAre("error category " + c.wantCategory, "failure reason captured"));
  }

  FailureContext noReason;
  noReason.ErrorCategory = "input";
  // Without a reason the second evidence line must be missing, not empty.
  EXPECT_THAT(Planner{}.Plan(noReason).Evidence, ElementsAre("error category input"));
}

// A stopped run that knows its resume is told to resume with it; a failure
// of its own, or a stop without a resume, keeps the rule table's plan.
TEST(PlannerTest, AStoppedRunWithItsResumeIsResumed) {
  // The path has a space in it, so the expected command line also checks the quoting.
  const std::vector<std::string> resume = {"sellbox", "workflow", "collect", "--resume-manifest", "runs/a b/m.json"};
  struct Case {
    int exitCode;
    std::string reason;
    std::vector<std::string> argv;
    bool resumed;
  };
  // The third row has exit code 0 and counts as stopped by its reason alone. The fourth was
  // stopped but has no command to resume with, and the fifth has a command but failed by itself;
  // both fall through to the table.
  const Case cases[] = {{143, "request_canceled", resume, true},
                        {130, "cli_wait_cancelled", resume, true},
                        {0, "request_canceled", resume, true},
                        {143, "request_canceled", {}, false},
                        {12, "mcp_invalid_response", resume, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + "/" + std::to_string(c.exitCode));
    FailureContext ctx;
    ctx.ErrorCategory = "unknown";
    ctx.ExitCode = c.exitCode;
    ctx.FailureReason = c.reason;
    ctx.ResumeArgv = c.argv;
    const ActionPlan plan = Planner{}.Plan(ctx);
    if (!c.resumed) {
      // This is the text of the "unknown" row, which shows that the table was used and no resume
      // was offered.
      EXPECT_THAT(plan.SafeActions, ElementsAre("capture the error details without guessing a retry"));
      continue;
    }
    const std::string line = "sellbox workflow collect --resume-manifest 'runs/a b/m.json'";
    EXPECT_THAT(plan.SafeActions, ElementsAre("resume the stopped run with: " + line));
    // The person's action must have the same quoted line as the automatic one, whatever words
    // stand around it.
    EXPECT_THAT(plan.HumanActions, ElementsAre(HasSubstr(line)));
    EXPECT_TRUE(plan.ShouldRetry);
    EXPECT_FALSE(plan.ShouldStop);
  }
  // The resume is kept in the record and read back.
  FailureContext ctx;
  ctx.ResumeArgv = resume;
  FailureContext back;
  ASSERT_FALSE(FromJSON(ToJSON(ctx), back));
  EXPECT_EQ(back.ResumeArgv, resume);
}

// A stopped run without a resume is planned by its own answer: retryable
// says run it again, not retryable says stop; an answer that said nothing
// keeps the table's row. The answer is kept in the record.
TEST(PlannerTest, AStoppedRunFollowsItsOwnAnswer) {
  struct Case {
    int exitCode;
    std::optional<bool> retryable;
    bool retry, stop;
    std::string category;
  };
  // An answer moves the category to "interrupted" and sets the two flags as opposites. In the
  // third row the run was stopped but gave no answer, so the category stays "unknown" and the
  // table says stop.
  const Case cases[] = {{143, true, true, false, "interrupted"},
                        {130, false, false, true, "interrupted"},
                        {143, std::nullopt, false, true, "unknown"},
                        // A run that failed on its own keeps the table's row.
                        {12, true, false, true, "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exitCode));
    FailureContext ctx;
    ctx.ErrorCategory = "unknown";
    ctx.ExitCode = c.exitCode;
    ctx.FailureReason = "request_canceled";
    // The exit code alone is not enough here: with the reason set above, code 12 would still count
    // as a stopped run.
    if (c.exitCode == 12) ctx.FailureReason = "mcp_invalid_response";
    ctx.Retryable = c.retryable;
    const ActionPlan plan = Planner{}.Plan(ctx);
    EXPECT_EQ(plan.ShouldRetry, c.retry);
    EXPECT_EQ(plan.ShouldStop, c.stop);
    EXPECT_EQ(plan.Category, c.category);
  }
  FailureContext ctx;
  ctx.Retryable = true;
  FailureContext back;
  ASSERT_FALSE(FromJSON(ToJSON(ctx), back));
  EXPECT_EQ(back.Retryable, std::optional<bool>(true));
  // An unset answer leaves the key out altogether, where other absent values are written as null.
  // Reading null or false in its place would be a different statement about the run.
  EXPECT_FALSE(ToJSON(FailureContext{}).contains("Retryable"));
}

TEST(ExecutorTest, BundleAndFinalizeHint) {
  FailureContext ctx;
  ctx.EventID = "evt_ctx";
  ctx.ErrorCategory = "auth";
  Replay replay;
  replay.Arguments = {"--format", "json"};
  const ActionPlan plan = Planner{}.Plan(ctx);
  const AnalysisBundle bundle = Executor{}.Execute(ctx, replay, plan);
  EXPECT_EQ(bundle.EventID, "evt_ctx");
  // The plan's human actions appear twice in a bundle, once inside the plan and once at the top
  // level, and both must agree.
  EXPECT_EQ(bundle.OperatorActions, plan.HumanActions);
  EXPECT_EQ(bundle.Replay.Arguments, replay.Arguments);
  EXPECT_EQ(bundle.FinalizeHint, "handoff");

  struct Case {
    bool human, retry, stop;
    std::string hint;
  };
  // Each row sets one condition alone, which shows that any of the three is enough for "handoff";
  // "unknown" is left for a plan with none of them.
  for (const Case& c : std::vector<Case>{{false, false, false, "unknown"},
                                         {true, false, false, "handoff"},
                                         {false, true, false, "handoff"},
                                         {false, false, true, "handoff"}}) {
    ActionPlan p;
    if (c.human) p.HumanActions = {"ask"};
    p.ShouldRetry = c.retry;
    p.ShouldStop = c.stop;
    EXPECT_EQ(Executor{}.Execute(FailureContext{}, Replay{}, p).FinalizeHint, c.hint);
  }
  // The bundle takes the id of the context even when it is empty; no new id is made at this step.
  EXPECT_EQ(Executor{}.Execute(FailureContext{}, replay, plan).EventID, "");
}

}  // namespace
}  // namespace sellbox::recovery
