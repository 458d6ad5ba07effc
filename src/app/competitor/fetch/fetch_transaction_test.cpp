/*
 * Forks a child process that dies at a named step of a publication, then checks in the parent
 * whether recovery completes that publication or refuses it with a given error. FtxFixture holds a
 * fresh output directory, a binding and two JSON artifacts. publishDyingAt leaves on disk what a
 * dead publisher would, and the test body then runs recovery or a second publication on the same
 * directory. Further checks cover a held lock, stage paths, file checksums and artifact bytes that
 * are not JSON.
 */
#include "app/competitor/fetch/fetch_transaction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "competitoranalysis/shared/runctx.hpp"
#include "objectstore/lock.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;

struct FtxFixture {
  strutil::ScopedTempDir tmp{"fetch-tx"};
  // Members are initialised in declaration order, so `out` must stay after `tmp`, which creates
  // the directory, and before `artifacts`, whose paths are built from it.
  std::string out = fs::canonical(tmp.path()).string();
  // The repeated letters have the length of a SHA-256 hex digest; no file here hashes to them.
  // Recovery must be given the same binding as the publication, so tests that want a mismatch
  // change a copy.
  FetchBinding binding{"run-1", std::string(64, 'a'), std::string(64, 'b'), ""};
  std::vector<FetchArtifact> artifacts{{out + "/response.json", "{\"success\":true}\n"},
                                                 {out + "/receipt.json", "{\"id\":1}\n"}};
  std::vector<std::string> targets() const { return {artifacts[0].Path, artifacts[1].Path}; }

  // Publishes in a child process that dies at `step` (or never).
  int publishDyingAt(const std::string& step) {
    // The hook is set in the child's copy of memory, so later calls in the parent run without it.
    // The child leaves through _exit, which runs no destructors; otherwise its copy of `tmp` could
    // remove the directory the parent is about to inspect.
    const pid_t pid = ::fork();
    if (pid == 0) {
      fetchTransactionStepHook() = [step](std::string_view at) {
        // Code 9 tells a death at the wanted step from a publication that succeeded (0) or
        // returned an error (1). A misspelt step therefore shows up as 0 instead of passing
        // unnoticed.
        if (at == step) ::_exit(9);
      };
      auto ok = publishCompetitorFetchTransaction(ctx::Context::Background(), out, "category-infer", binding, false,
                                                  artifacts);
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which matches none of the
    // expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Lists top-level entries only. The transaction record and staging directories count as
  // leftovers; lock and guard files are left out because they may outlast a finished transaction.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".competitor-fetch-category-infer") && !name.ends_with(".lock") &&
          !name.ends_with(".guard")) {
        names.push_back(name);
      }
    }
    return names;
  }
};

TEST(CompetitorFetchTransaction, APublisherKilledAnywhereIsCompletedByRecovery) {
  struct Case {
    std::string step;
    // False has two causes here: with an empty step the publication finished and nothing is
    // pending, and at "staged" the child died before there was a record to recover from. From
    // "recorded" on, recovery has to finish the job.
    bool recovered;
  } cases[] = {{"", false}, {"staged", false}, {"recorded", true}, {"moved:0", true}, {"moved:1", true}, {"synced", true}};
  for (const Case& c : cases) {
    FtxFixture f;
    const int code = f.publishDyingAt(c.step);
    EXPECT_EQ(code, c.step.empty() ? 0 : 9) << c.step;
    // The targets are passed in reverse to show that recovery compares them as a set, whatever
    // their order.
    auto recovered = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding,
                                                       {f.targets()[1], f.targets()[0]});
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(recovered.has_value()) << c.step << ": " << recovered.error().Text();
    EXPECT_EQ(*recovered, c.recovered) << c.step;
    if (c.step == "staged") {
      // Died before the record: nothing was published, and a new
      // publication goes through.
      EXPECT_FALSE(fs::exists(f.targets()[0]));
      auto again = publishCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding,
                                                     false, f.artifacts);
      ASSERT_TRUE(again.has_value()) << again.error().Text();
    }
    // This holds for each case by now: the child published, recovery did, or the second
    // publication after "staged" did.
    for (const auto& a : f.artifacts) EXPECT_EQ(strutil::ReadTestFile(a.Path), a.Bytes) << c.step;
    // Only the staging directory of the dead publisher stays behind.
    EXPECT_EQ(f.leftovers().size(), c.step == "staged" ? 1u : 0u) << c.step;
    // A second recovery must find nothing pending and return false, which shows that the first
    // one, or the new publication, cleared its record.
    auto twice = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding,
                                                   f.targets());
    ASSERT_TRUE(twice.has_value());
    EXPECT_FALSE(*twice);
  }
}

TEST(CompetitorFetchTransaction, RecoveryRefusesWhatItCannotProve) {
  struct Case {
    const char* name;
    // Receives the fixture plus copies of the binding and targets, so a case can alter what
    // recovery is told, or the files on disk, without changing what the child published.
    std::function<void(FtxFixture&, FetchBinding&, std::vector<std::string>&)> change;
    // Compared as a prefix, since the two hash messages go on after the colon.
    std::string err;
  } cases[] = {
      {"another run", [](FtxFixture&, FetchBinding& b, auto&) { b.WorkflowRunID = "run-2"; },
       "fetch transaction identity mismatch"},
      {"another input", [](FtxFixture&, FetchBinding& b, auto&) { b.InputSHA256 = std::string(64, 'c'); },
       "fetch transaction identity mismatch"},
      {"other targets", [](FtxFixture& f, auto&, std::vector<std::string>& t) { t = {t[0], f.out + "/other.json"}; },
       "fetch transaction target set mismatch"},
      {"a changed commit",
       [](FtxFixture& f, auto&, auto&) { std::ofstream(f.artifacts[0].Path) << "{\"changed\":true}"; },
       "committed fetch artifact hash mismatch: "},
      {"an altered staged copy",
       [](FtxFixture& f, auto&, auto&) {
         // The staging directory's name is not known to the test, hence the recursive search. Only
         // the second artifact is still staged at "moved:0", so its copy is the one to alter;
         // opening the stream truncates the old bytes.
         for (const auto& e : fs::recursive_directory_iterator(f.out)) {
           if (e.path().filename() == "001.json") std::ofstream(e.path()) << "{\"forged\":1}";
         }
       },
       "staged fetch artifact hash mismatch: "},
  };
  for (const Case& c : cases) {
    FtxFixture f;
    // Dying at "moved:0" leaves the first artifact at its target and the second in staging, so one
    // starting state serves both the committed-file and the staged-copy check.
    ASSERT_EQ(f.publishDyingAt("moved:0"), 9);
    FetchBinding binding = f.binding;
    std::vector<std::string> targets = f.targets();
    c.change(f, binding, targets);
    auto recovered =
        recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", binding, targets);
    ASSERT_FALSE(recovered.has_value()) << c.name;
    EXPECT_TRUE(recovered.error().Text().starts_with(c.err)) << c.name << ": " << recovered.error().Text();
    // Nothing was moved: the second target is still only staged.
    EXPECT_FALSE(fs::exists(f.artifacts[1].Path)) << c.name;
    // The record must survive a refusal, or the pending publication could no longer be completed
    // with the right binding.
    EXPECT_TRUE(fs::exists(f.out + "/.competitor-fetch-category-infer.json")) << c.name;
  }
}

TEST(CompetitorFetchTransaction, AHeldNameIsWaitedForUntilTheDeadline) {
  FtxFixture f;
  // A record is left pending, so the recovery after the release has real work to do and must
  // return true.
  ASSERT_EQ(f.publishDyingAt("recorded"), 9);
  // The killed publisher's lock is broken as orphaned; this one is live.
  objectstore::LockOptions live;
  live.RecoverOrphaned = true;
  auto held = objectstore::NewLockManager(f.out).Acquire(".competitor-fetch-category-infer", live);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  {
    // The lock is held by this same process until Release below, so the blocked call can end only
    // through this 120 ms limit.
    competitoranalysis::Timeout deadline(ctx::Context::Background(), std::chrono::milliseconds(120));
    auto blocked =
        recoverCompetitorFetchTransaction(deadline.context(), f.out, "category-infer", f.binding, f.targets());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().Text().starts_with("lock fetch transaction category-infer")) << blocked.error().Text();
    EXPECT_FALSE(fs::exists(f.artifacts[0].Path));
  }
  // The next call uses a background context without a deadline, so the lock has to be free before
  // it starts.
  ASSERT_TRUE(held->Release().has_value());
  auto done = recoverCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding,
                                                f.targets());
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(*done);
}

TEST(CompetitorFetchTransaction, PublishingOverAPendingTwinCompletesItInstead) {
  FtxFixture f;
  ASSERT_EQ(f.publishDyingAt("recorded"), 9);
  // Same paths and binding as the pending publication, but other bytes, so the files show
  // afterwards which of the two was written.
  std::vector<FetchArtifact> newer{{f.artifacts[0].Path, "{\"newer\":true}\n"},
                                             {f.artifacts[1].Path, "{\"newer\":2}\n"}};
  auto ok = publishCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding, false,
                                              newer);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // The comparison is with the dead publisher's bytes, not `newer`: the call reports success
  // although the caller's own bytes were not the ones published.
  for (const auto& a : f.artifacts) EXPECT_EQ(strutil::ReadTestFile(a.Path), a.Bytes);
  EXPECT_TRUE(f.leftovers().empty());

  auto temp = fetchTemporaryJSON(ctx::Context::Background(), f.out, "shop-product-status",
                                           nlohmann::ordered_json{{"rows", 1}});
  ASSERT_TRUE(temp.has_value()) << temp.error().Text();
  EXPECT_TRUE(fs::path(*temp).filename().string().starts_with(".shop-product-status-"));
  // Parsed values are compared, so the file's spacing and line ends do not matter.
  EXPECT_EQ(nlohmann::json::parse(strutil::ReadTestFile(*temp)), (nlohmann::json{{"rows", 1}}));
}

TEST(CompetitorFetchTransaction, PathsChecksumsAndBindings) {
  FtxFixture f;
  // Two staging directories of different transactions, so the cases below can tell the right one
  // from a neighbour that lies in the same output directory.
  fs::create_directory(f.out + "/.competitor-fetch-category-infer-abc");
  fs::create_directory(f.out + "/.competitor-fetch-customer-profiles-abc");
  struct Case {
    // An empty `err` means the path must be accepted; otherwise the whole message has to match.
    std::string stage, err;
  } cases[] = {
      {".competitor-fetch-category-infer-abc/000.json", ""},
      {"../.competitor-fetch-category-infer-abc/000.json", "fetch transaction path escapes output directory"},
      {"000.json", "fetch transaction stage path is outside its dedicated staging directory"},
      {".competitor-fetch-customer-profiles-abc/000.json",
       "fetch transaction stage path is outside its dedicated staging directory"},
      {"/tmp/000.json", "fetch transaction path must be non-empty and relative"},
      {"  ", "fetch transaction path must be non-empty and relative"},
  };
  for (const Case& c : cases) {
    auto got = fetchTransactionStagePath(f.out, "category-infer", c.stage);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.stage << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.stage;
      EXPECT_EQ(got.error().Text(), c.err) << c.stage;
    }
  }

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is hashed.
  std::ofstream(f.out + "/abc.txt") << "abc";
  std::ofstream(f.out + "/xyz.txt") << "xyz";
  auto one = fetchFileSetSHA256({f.out + "/abc.txt"});
  ASSERT_TRUE(one.has_value());
  // Pins the exact digest, so a change in how a file set is fed to the hash fails here even if it
  // stays consistent with itself.
  EXPECT_EQ(*one, "0b8bacf3ff619fb174335ca0484a9444fcc01ffab84290d0d302848e89a0253d");
  // The same two files in another order must give another digest, so callers have to keep a fixed
  // order.
  EXPECT_NE(*fetchFileSetSHA256({f.out + "/abc.txt", f.out + "/xyz.txt"}),
            *fetchFileSetSHA256({f.out + "/xyz.txt", f.out + "/abc.txt"}));
  std::ofstream(f.out + "/empty.txt");
  auto empty = fetchFileSHA256(f.out + "/empty.txt");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "fetch binding input must be a non-empty regular file");

  // Empty fields are left out of the JSON instead of being written as empty strings.
  EXPECT_EQ(toJSON(FetchBinding{"run-1", "", "", ""}).dump(), R"({"workflow_run_id":"run-1"})");
  auto published = publishCompetitorFetchTransaction(ctx::Context::Background(), f.out, "category-infer", f.binding,
                                                     false, {{f.out + "/bad.json", "not json"}});
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().Text(), "fetch transaction artifact is not JSON: bad.json");
  // The one entry left is the directory created at the top of the test, so the rejected
  // publication left neither a staging directory nor a record.
  EXPECT_EQ(f.leftovers(), (std::vector<std::string>{".competitor-fetch-category-infer-abc"}));
}

}  // namespace
}  // namespace sellbox::app::competitor
