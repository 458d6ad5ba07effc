// Pins the claim files that make a remote write happen at most once: a claim stands until settled, a gone
// owner's claim is orphaned or no write, a stopped run's write on its way is an unknown outcome, kept answers
// settle into the answer's place, live owners are waited for, tickets come only from committed claims.
// ClaimTest gives each test its own temp dir; claimText forges a claim of any pid and host.
#include "writeclaim/write_claim.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctx/context.hpp"
#include "ctx/write_window.hpp"

#include "pathutils/pathutils.hpp"
#include "errors/rate_limit.hpp"
#include "writeclaim/claim_internal.hpp"
#include "writeclaim/door.hpp"
#include "writeclaim/request_claim.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::writeclaim {
namespace {

namespace fs = std::filesystem;

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("writeclaim-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name = "w.claim") const { return (dir_ / name).string(); }
  void put(const std::string& p, const std::string& bytes) const { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string host() {
    char buf[HOST_NAME_MAX + 1] = {};
    (void)::gethostname(buf, sizeof buf - 1);
    return buf;
  }
  std::string claimText(std::int64_t pid, const std::string& hostName, const std::string& started = "") const {
    return "{\"schema\":\"sellbox.remote_write_claim.v1\",\"target\":\"t\",\"digest\":\"" + strutil::SHA256Hex("x") +
           "\",\"host\":\"" + hostName + "\",\"pid\":" + std::to_string(pid) +
           (started.empty() ? "" : ",\"ownerStarted\":\"" + started + "\"") +
           ",\"claimedAt\":\"2026-01-01T00:00:00Z\"}";
  }
  fs::path dir_;
};

TEST_F(ClaimTest, ClaimStandsUntilSettledAndIsNeverReplaced) {
  ClaimFile file(path());
  auto free = file.Examine();
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_EQ(free->State(), Standing::Free);

  const Write w = NameWrite("new_publish_product item_001", "{\"a\":1}");
  EXPECT_EQ(w.Digest, strutil::SHA256Hex("{\"a\":1}"));
  ASSERT_TRUE(file.Begin(w));
  auto held = file.Examine();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->State(), Standing::InProgress);
  ASSERT_TRUE(held->Record());
  EXPECT_EQ(held->Record()->Target, w.Target);
  EXPECT_EQ(held->Record()->Digest, w.Digest);
  EXPECT_TRUE(OwnedByThisProcess(*held->Record()));
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second claim of the same write (another run) fails and keeps the first.
  auto again = file.Begin(NameWrite("other", "y"));
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().Find(), nullptr);
  EXPECT_EQ(again.error().Find()->Reason, kReasonInProgress);
  EXPECT_EQ(file.Examine()->Record()->Target, w.Target);

  ASSERT_TRUE(file.Settle());
  EXPECT_EQ(file.Examine()->State(), Standing::Free);
  EXPECT_TRUE(file.Settle());  // settling twice is harmless
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(ClaimTest, OwnerGoneIsOrphanedAndAnotherHostIsLeftAlone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  struct Row {
    const char* name;
    std::string text;
    Standing want;
  } rows[] = {
      {"dead pid", claimText(child, host()), Standing::Orphaned},
      // Our own pid, but the owner started long before this process: a reused pid.
      {"reused pid", claimText(::getpid(), host(), "2001-01-01T00:00:00Z"), Standing::Orphaned},
      {"other host", claimText(child, "elsewhere.invalid"), Standing::InProgress},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    put(path(), r.text);
    auto found = ClaimFile(path()).Examine();
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->State(), r.want);
  }

  put(path(), claimText(child, host()));
  ClaimFile file(path());
  auto found = file.Examine();
  auto err = OutcomeUnknownError(file, *found->Record(), {"the publish of item 1", "Delete the claim to resend.", "", ""});
  ASSERT_NE(err.Find(), nullptr);
  EXPECT_EQ(err.Find()->Reason, kReasonOutcomeUnknown);
  EXPECT_EQ(errors::ExitCode(err), 11);
  EXPECT_NE(err.Text().find(path()), std::string::npos);
  EXPECT_NE(err.Find()->Hint.find("Delete the claim to resend."), std::string::npos);
  auto own = OutcomeUnknownError(file, *found->Record(), {"x", "y", "reception_strategy_mutation_outcome_unknown", ""});
  EXPECT_EQ(own.Find()->Reason, "reception_strategy_mutation_outcome_unknown");
  EXPECT_EQ(errors::ExitCode(own), 11);
}

// A claim is taken before what decides the write is read, and marked sent
// only just before the send: a run killed in between sent nothing, so its
// claim is no outcome to reconcile.
TEST_F(ClaimTest, AGoneOwnersClaimStillDecidingIsNoWrite) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto deciding = [](std::string text) { return text.substr(0, text.size() - 1) + ",\"phase\":\"deciding\"}"; };

  put(path(), deciding(claimText(child, host())));
  auto gone = ClaimFile(path()).Examine();
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->State(), Standing::Free);
  EXPECT_FALSE(fs::exists(path()));
  // A live owner still deciding holds it like any other.
  put(path(), deciding(claimText(::getpid(), host())));
  EXPECT_EQ(ClaimFile(path()).Examine()->State(), Standing::InProgress);
  fs::remove(path());

  std::string seenBySend;
  auto done = PerformClaim(
      ctx::Context::Background(), ClaimFile(path()), Guard{NameWrite("t", "x"), {}},
      [&](bool) -> std::expected<Decision, errors::Error> {
        std::stringstream text;
        text << std::ifstream(path()).rdbuf();
        EXPECT_NE(text.str().find("\"phase\":\"deciding\""), std::string::npos) << text.str();
        return Decision{};
      },
      [&] {
        std::stringstream text;
        text << std::ifstream(path()).rdbuf();
        seenBySend = text.str();
        return Ending::Unknown;
      });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(seenBySend.find("phase"), std::string::npos) << seenBySend;
  // Sent with no answer: the claim stays, and a gone owner's is an outcome.
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(ClaimTest, DamagedClaimIsReportedWithItsPathNeverTakenForNone) {
  const char* texts[] = {"", "null", "{}", "[]", "not json", "{\"schema\":\"sellbox.remote_write_claim.v1\"}",
                         "{\"a\":1,\"a\":2}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    put(path(), text);
    auto found = ClaimFile(path()).Examine();
    ASSERT_FALSE(found);
    ASSERT_NE(found.error().Find(), nullptr);
    EXPECT_EQ(found.error().Find()->Reason, kReasonDamaged);
    EXPECT_NE(found.error().Text().find(path()), std::string::npos);
    // Deleting it may let the write go twice: the remote state is checked first.
    const std::string& hint = found.error().Find()->Hint;
    EXPECT_LT(hint.find("check the remote state"), hint.find("delete " + path())) << hint;
    // Nor can a new claim be made over it.
    EXPECT_FALSE(ClaimFile(path()).Begin(NameWrite("t", "x")));
  }
  fs::remove(path());
  fs::create_symlink(path("elsewhere"), path());
  auto linked = ClaimFile(path()).Examine();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Find()->Reason, kReasonDamaged);
}

// A claim's name appears only once its record is whole: a reader looking
// while claims are taken and settled meets no claim or a whole one, never
// an empty or partial file; a name that stands is never replaced, and no
// temporary is left beside the claims.
TEST_F(ClaimTest, AClaimIsWholeBeforeItsNameAppears) {
  const ClaimFile file(path());
  const Write w = NameWrite("save_reception_strategy", "{\"topic\":\"Returns\"}");
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, partial{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto bytes = internal::ReadClaimBytes(path());
      if (!bytes || !bytes->has_value()) continue;
      seen.fetch_add(1);
      const auto doc = nlohmann::json::parse(**bytes, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("pid")) partial.fetch_add(1);
    }
  });
  for (int i = 0; i < 3000 && partial.load() == 0; ++i) {
    ASSERT_TRUE(file.Begin(w, BeginAs::Sending));
    ASSERT_TRUE(file.Settle());
  }
  done.store(true);
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(partial.load(), 0);

  // Whatever stands at the name, a claim, a file or a link, is left as it is.
  const mode_t was = ::umask(0277);
  ASSERT_TRUE(file.Begin(w));
  ::umask(was);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = *internal::ReadClaimBytes(path()).value();
  auto again = file.Begin(w);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsInProgress(again.error())) << again.error().Text();
  EXPECT_EQ(*internal::ReadClaimBytes(path()).value(), first);
  ASSERT_TRUE(file.Settle());
  fs::create_symlink(path("elsewhere"), path());
  EXPECT_FALSE(file.Begin(w));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  fs::remove(path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// Bytes that are not a whole claim are damaged only once nothing shows an
// owner still at work on them: a claim its live owner is rewriting is held.
TEST_F(ClaimTest, ATornClaimOfALiveOwnerIsHeldAndOfAGoneOneDamaged) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto torn = [&](std::int64_t pid) {
    const std::string whole = claimText(pid, host());
    return whole.substr(0, whole.find("\"claimedAt\"") + 5);
  };
  put(path(), torn(::getpid()));
  auto held = ClaimFile(path()).Examine();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->State(), Standing::InProgress);
  EXPECT_EQ(held->Record()->PID, ::getpid());

  const std::string cut = claimText(::getpid(), host());
  for (const std::string& text : {torn(child), cut.substr(0, cut.find("\"pid\":") + 8), std::string()}) {
    SCOPED_TRACE(text);
    put(path(), text);
    auto found = ClaimFile(path()).Examine();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Find()->Reason, kReasonDamaged);
    EXPECT_EQ(errors::ExitCode(found.error()), 30);
  }
}

// The store of request claims is the user's own: a folder another user
// owns or others can write, or a link in its place, is refused by name
// before any claim is read or taken there.
TEST_F(ClaimTest, AClaimStoreNotTheUsersOwnIsRefusedByName) {
  const std::string config = (dir_ / "config").string();
  const std::string store = config + "/write-claims";
  const ctx::Context context = pathutils::WithConfigDir(ctx::Context(), config);
  const Write w = NameRequest("update_price", nlohmann::ordered_json{{"price", 2}});
  struct Row {
    const char* name;
    std::function<bool()> make;  // false: not possible here
    bool refused;
  } rows[] = {
      {"none yet", [] { return true; }, false},
      {"a folder of its own", [&] { return fs::create_directories(store), ::chmod(store.c_str(), 0700) == 0; }, false},
      {"open to everyone", [&] { return fs::create_directories(store), ::chmod(store.c_str(), 0777) == 0; }, true},
      {"writable by its group", [&] { return fs::create_directories(store), ::chmod(store.c_str(), 0770) == 0; }, true},
      {"a link to a folder of its own",
       [&] {
         fs::create_directories(dir_ / "mine");
         ::chmod((dir_ / "mine").c_str(), 0700);
         fs::create_symlink(dir_ / "mine", store);
         return true;
       },
       true},
      {"another user's",
       [&] {
         fs::create_directories(store);
         return ::geteuid() == 0 && ::chmod(store.c_str(), 0700) == 0 && ::chown(store.c_str(), 65534, 65534) == 0;
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(config);
    fs::create_directories(config);
    if (!r.make()) continue;
    auto file = RequestClaimOf(context, w);
    if (!r.refused) {
      ASSERT_TRUE(file) << file.error().Text();
      ASSERT_TRUE(file->Begin(w, BeginAs::Sending)) << store;
      ASSERT_TRUE(file->Settle());
      continue;
    }
    ASSERT_FALSE(file);
    ASSERT_NE(file.error().Find(), nullptr);
    EXPECT_EQ(file.error().Find()->Reason, kReasonUnavailable);
    EXPECT_EQ(errors::ExitCode(file.error()), 30);
    EXPECT_NE(file.error().Text().find(store), std::string::npos) << file.error().Text();
    EXPECT_NE(file.error().Find()->Hint.find("Nothing was sent"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(fs::is_symlink(store) ? dir_ / "mine" : fs::path(store)));
  }
}

// A batch's steps read and take claims side by side: a read closes its own
// descriptor once, never a number another thread has opened meanwhile.
TEST_F(ClaimTest, ReadingClaimsLeavesOtherThreadsDescriptorsOpen) {
  put(path(), claimText(::getpid(), host()));
  struct stat folder {};
  ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread bystander([&] {
    while (!done.load()) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      for (int k = 0; k < 4; ++k) (void)::fstat(fd, &st);
      // Closed under us, or the number reopened as a claim: no longer ours to close.
      if (::fstat(fd, &st) != 0 || st.st_dev != folder.st_dev || st.st_ino != folder.st_ino) {
        lost.fetch_add(1);
        continue;
      }
      ::close(fd);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && lost.load() == 0; ++i) (void)internal::ReadClaimBytes(path());
    });
  }
  for (auto& reader : readers) reader.join();
  done.store(true);
  bystander.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(ClaimTest, AFirstClaimMakesItsFolderAndAFailureNamesTargetAndPathOnly) {
  const std::string nested = (dir_ / "scenes" / "auto" / "w.claim").string();
  ASSERT_TRUE(ClaimFile(nested).Begin(NameWrite("save sceneType=AUTO", "{\"content\":\"secret body\"}")));
  EXPECT_EQ(ClaimFile(nested).Examine()->State(), Standing::InProgress);
  // Claims are records of writes: their folders are the owner's alone.
  for (const auto& folder : {dir_ / "scenes", dir_ / "scenes" / "auto"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  put(path("plain"), "");
  const std::string blocked = (dir_ / "plain" / "w.claim").string();
  auto failed = ClaimFile(blocked).Begin(NameWrite("save sceneType=AUTO", "{\"content\":\"secret body\"}"));
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Text();
  EXPECT_NE(text.find("save sceneType=AUTO"), std::string::npos) << text;
  EXPECT_NE(text.find(blocked), std::string::npos) << text;
  EXPECT_EQ(text.find("secret body"), std::string::npos) << text;
  // A folder that cannot hold the claim is a setup error of its own, met
  // by the look before the claim as well: never "no claim", never exit 70.
  EXPECT_EQ(failed.error().Find()->Reason, kReasonUnavailable);
  EXPECT_EQ(errors::ExitCode(failed.error()), 30);
  auto looked = ClaimFile(blocked).Examine();
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().Find()->Reason, kReasonUnavailable);
}

// While a claimed write is being sent, a stopped run answers with that
// write's unknown outcome naming its claim, and the claim keeps the step it
// gave for the rerun; before and after, nothing.
TEST_F(ClaimTest, AWriteOnItsWayIsTheStoppedRunsUnknownOutcome) {
  EXPECT_FALSE(StoppedInFlightError());
  std::optional<errors::Error> during;
  std::string kept;
  auto got = PerformClaim(ctx::Context::Background(), ClaimFile(path()),
                     Guard{NameWrite("t", "x"), {"the write", "read it first", "", "sub"}},
                     [](bool) -> std::expected<Decision, errors::Error> { return Decision{}; },
                     [&] {
                       during = StoppedInFlightError();
                       kept = ClaimFile(path()).Examine()->Record()->Step;
                       return Ending::Answered;
                     });
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(during);
  const errors::Structured* s = during->Find();
  EXPECT_EQ(s->Reason, kReasonOutcomeUnknown);
  EXPECT_EQ(s->Details->at("claimPath"), path());
  EXPECT_NE(s->Hint.find("read it first"), std::string::npos) << s->Hint;
  EXPECT_EQ(kept, s->Hint);
  EXPECT_FALSE(StoppedInFlightError());

  // A write marked made keeps that mark: no stop's step replaces it.
  const ClaimFile made(path("made.claim"));
  ASSERT_TRUE(made.Begin(NameWrite("t", "x"), BeginAs::Sending));
  ASSERT_TRUE(made.MarkMade("{\"id\":1}"));
  ASSERT_TRUE(made.MarkStopped("check first"));
  auto found = made.Examine();
  ASSERT_TRUE(found && found->Record());
  EXPECT_TRUE(found->Record()->Made);
  EXPECT_EQ(found->Record()->Answer, "{\"id\":1}");
  EXPECT_EQ(found->Record()->Step, "");
}

// A command that words its own step (its read, every claim that stands)
// gives it whole, the same when its answer is lost and when the run is
// stopped with the write on its way.
TEST_F(ClaimTest, AStepACommandWordsIsGivenWholeWhetherTheAnswerIsLostOrTheRunStopped) {
  UnknownOutcome how{.What = "the write", .Resend = "", .Reason = "", .Subreason = "sub"};
  how.Step = "search for T; delete a.claim and b.claim (see outcomeUnknown)";
  how.StepDetails = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"outcomeUnknown", nlohmann::ordered_json::array({"a.claim"})}});
  const errors::Error cause = errors::NewAPI("HTTP 500");
  std::optional<errors::Error> stopped;
  auto got = PerformClaim(ctx::Context::Background(), ClaimFile(path()), Guard{NameWrite("t", "x"), how},
                     [](bool) -> std::expected<Decision, errors::Error> { return Decision{}; },
                     [&] {
                       stopped = StoppedInFlightError();
                       return Ending::Unknown;
                     });
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Find()->Hint, how.Step);
  EXPECT_EQ(stopped->Find()->Details->at("outcomeUnknown"), how.StepDetails->at("outcomeUnknown"));
  EXPECT_EQ(stopped->Find()->Details->at("claimPath"), path());
  const errors::Error lost = LostAnswerError(ClaimFile(path()), how, cause);
  EXPECT_EQ(lost.Find()->Hint, how.Step);
  // A different write through the same slot is still told it is one.
  const Write other = NameWrite("t", "y");
  auto found = ClaimFile(path()).Examine();
  ASSERT_TRUE(found && found->Record());
  const errors::Error refused = OutcomeUnknownError(ClaimFile(path()), *found->Record(), how, &other);
  EXPECT_NE(refused.Find()->Hint.find("different write"), std::string::npos) << refused.Find()->Hint;
}

// The claimed sequence against a marker file standing in for the receipt the
// send writes: the decision is read under the claim and the claim settles by
// the ending.
TEST_F(ClaimTest, PerformSendsOnlyWhatTheStateStillNeedsAndSettlesByTheEnding) {
  const std::string receipt = path("receipt");
  const auto decide = [&](bool) -> std::expected<Decision, errors::Error> {
    if (!fs::exists(receipt)) return Decision{};
    return Decision{false, "id-1"};
  };
  struct Row {
    const char* name;
    bool receiptBefore;
    Ending ending;
    bool sent;
    bool claimLeft;
  } rows[] = {
      {"answered", false, Ending::Answered, true, false},
      {"never sent", false, Ending::NotSent, true, false},
      {"unknown keeps the claim", false, Ending::Unknown, true, true},
      {"done before: not sent again", true, Ending::Answered, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(receipt);
    fs::remove(path());
    if (r.receiptBefore) put(receipt, "x");
    int sends = 0;
    auto got = PerformClaim(ctx::Context::Background(), ClaimFile(path()), Guard{NameWrite("t", "x"), {}}, decide, [&] {
      ++sends;
      EXPECT_EQ(ClaimFile(path()).Examine()->State(), Standing::InProgress);  // sent under the claim
      if (r.ending == Ending::Answered) put(receipt, "x");
      return r.ending;
    });
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Sent, r.sent);
    EXPECT_EQ(sends, r.sent ? 1 : 0);
    EXPECT_EQ(got->DoneBy, r.sent ? "" : "id-1");
    EXPECT_FALSE(got->SettleFailure);
    EXPECT_EQ(fs::exists(path()), r.claimLeft);
  }

  // A gone owner's claim: settled when the state shows its write, else the
  // unknown outcome, kept, with nothing sent.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto never = [] {
    ADD_FAILURE() << "sent";
    return Ending::Answered;
  };
  put(path(), claimText(child, host()));
  put(receipt, "x");
  auto reconciled = PerformClaim(ctx::Context::Background(), ClaimFile(path()), Guard{NameWrite("t", "x"), {}}, decide, never);
  ASSERT_TRUE(reconciled) << reconciled.error().Text();
  EXPECT_EQ(reconciled->DoneBy, "id-1");
  EXPECT_FALSE(fs::exists(path()));
  put(path(), claimText(child, host()));
  fs::remove(receipt);
  auto unknown = PerformClaim(ctx::Context::Background(), ClaimFile(path()),
                         Guard{NameWrite("t", "x"), {"the write", "resend", "", "sub_unknown"}}, decide, never);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(errors::ExitCode(unknown.error()), 11);
  EXPECT_EQ(unknown.error().Find()->Subreason, "sub_unknown");
  EXPECT_TRUE(fs::exists(path()));
}

// A catalog write's answer goes into its own claim, which then reads as the
// made write with that answer (a run ended before it settles is told so,
// and a stopped run's held answer still answers its rerun), and the settle
// puts it in the answer's place, over an older answer.
TEST_F(ClaimTest, AClaimKeepsItsAnswerUntilItSettlesIntoTheAnswersPlace) {
  const Write w = NameWrite("ulvo.qk.send-msg", "{\"a\":1}");
  const std::string claim = path("w.claim");
  const std::string answer = path("w.answer");
  ClaimFile file(claim);
  put(answer, "{\"target\":\"an older answer\",\"answer\":\"old\"}");
  ASSERT_TRUE(file.Begin(w, BeginAs::Sending, Sweep::ByCaller));
  ASSERT_TRUE(KeepAnswer(file, w, "{\"id\":7}", {.durable = false}));
  auto made = file.Examine();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->State(), Standing::InProgress);
  EXPECT_TRUE(made->Record()->Made);
  EXPECT_EQ(made->Record()->Answer, "{\"id\":7}");
  ASSERT_TRUE(file.Settle());
  EXPECT_FALSE(fs::exists(claim));
  auto kept = ReadKeptAnswer(file, w);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Answer, "{\"id\":7}");
  EXPECT_TRUE(kept->OwnedHere);
  EXPECT_EQ(fs::status(answer).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Ended between keeping the answer and settling: the claim stands as the
  // made write; a held answer (never printed) goes to the answer's place on
  // the rerun's first look, to answer every rerun until one prints it.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "printed as it came");
    fs::remove(answer);
    const pid_t child = ::fork();
    if (child == 0) {
      if (held) HoldAnswersUntilPrinted();
      const bool ok = file.Begin(w, BeginAs::Sending, Sweep::ByCaller) &&
                      KeepAnswer(file, w, "{\"id\":8}", {.durable = false});
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto left = file.Examine();
    ASSERT_TRUE(left) << left.error().Text();
    EXPECT_EQ(left->State(), Standing::Orphaned);
    EXPECT_TRUE(left->Record()->Made);
    EXPECT_EQ(left->Record()->Answer, "{\"id\":8}");
    auto stopped = ReadKeptAnswer(file, w);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->Answer, "{\"id\":8}");
    EXPECT_EQ(stopped->Held, held);
    EXPECT_FALSE(stopped->OwnerRuns);
    EXPECT_EQ(fs::exists(claim), !held);
    EXPECT_EQ(fs::exists(answer), held);
    fs::remove(claim);
  }
}

// A kept answer names the process that kept it: this very process is told
// apart from a gone one and from one given the same pid later, however
// close together the clocks read.
TEST_F(ClaimTest, AKeptAnswerTellsItsOwnProcessFromAnyOther) {
  const Write write = NameWrite("tool id=1", "bytes");
  const ClaimFile claim(path("own.claim"));
  const std::string& kept = claim.AnswerPath();
  ASSERT_TRUE(KeepAnswer(claim, write, "mine", {.durable = false}));
  auto own = ReadKeptAnswer(claim, write);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->OwnedHere);
  EXPECT_TRUE(own->OwnerRuns);
  EXPECT_FALSE(own->Held);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto at = strutil::FormatRFC3339(std::chrono::system_clock::now(), 0);
  const auto record = [&](std::int64_t pid, const std::string& started, bool held) {
    return "{\"target\":\"tool id=1\",\"digest\":\"" + write.Digest + "\",\"answeredAt\":\"" + at +
           "\",\"answer\":\"x\",\"host\":\"" + host() + "\",\"pid\":" + std::to_string(pid) +
           ",\"ownerStarted\":\"" + started + "\"" + (held ? ",\"held\":true" : "") + "}";
  };
  struct Row {
    std::string name, text;
    bool ownedHere, ownerRuns, held;
  } rows[] = {
      {"a gone process", record(child, "", true), false, false, true},
      {"this pid, started long ago", record(::getpid(), "2001-01-01T00:00:00Z", false), false, false, false},
      {"an older build's, no owner", "{\"target\":\"tool id=1\",\"digest\":\"" + write.Digest +
                                         "\",\"answeredAt\":\"" + at + "\",\"answer\":\"x\"}",
       false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    put(kept, r.text);
    auto found = ReadKeptAnswer(claim, write);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->OwnedHere, r.ownedHere);
    EXPECT_EQ(found->OwnerRuns, r.ownerRuns);
    EXPECT_EQ(found->Held, r.held);
  }
}

// A run that prints its answers only when it ends keeps them held until it
// releases them, and releases too the held answer of a stopped run it took
// over; an unheld run's take-over releases at once.
TEST_F(ClaimTest, HeldAnswersStayHeldUntilTheirRunReleasesThem) {
  const Write write = NameWrite("tool id=1", "bytes");
  const ClaimFile mine(path("mine.claim"));
  const ClaimFile stopped(path("stopped.claim"));
  const auto holdIt = [&] {
    std::ifstream in(stopped.AnswerPath());
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(in);
    record["held"] = true;
    put(stopped.AnswerPath(), record.dump());
  };
  ASSERT_TRUE(KeepAnswer(stopped, write, "theirs", {.durable = false}));
  holdIt();
  ASSERT_TRUE(ReadKeptAnswer(stopped, write)->Held);
  TakeOverAnswer(stopped);  // this run holds nothing: printed now
  EXPECT_FALSE(ReadKeptAnswer(stopped, write)->Held);
  holdIt();
  EXPECT_EXIT(
      {
        HoldAnswersUntilPrinted();
        bool ok = KeepAnswer(mine, write, "mine", {.durable = false}).has_value();
        TakeOverAnswer(stopped);
        ok = ok && ReadKeptAnswer(mine, write)->Held && ReadKeptAnswer(stopped, write)->Held;
        ReleaseHeldAnswers();
        ok = ok && !ReadKeptAnswer(mine, write)->Held && !ReadKeptAnswer(stopped, write)->Held &&
             ReadKeptAnswer(mine, write)->Answer == "mine";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A live owner's claim (another process, as an identical run in flight) is
// waited for; what that owner recorded then decides.
TEST_F(ClaimTest, PerformWaitsForALiveOwnerAndReportsItsWrite) {
  const std::string receipt = path("receipt");
  const auto decide = [&](bool) -> std::expected<Decision, errors::Error> {
    return fs::exists(receipt) ? Decision{false, "id-7"} : Decision{};
  };
  // A child that holds the claim for `holdMs`, then records its write (or
  // not) and settles.
  const auto owner = [&](int holdMs, bool records) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!ClaimFile(path()).Begin(NameWrite("t", "x"))) ::_exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      if (records) std::ofstream(receipt) << "x";
      (void)ClaimFile(path()).Settle();
      ::_exit(0);
    }
    while (!fs::exists(path())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return child;
  };
  const auto reap = [](pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  int sends = 0;
  const auto send = [&] {
    ++sends;
    return Ending::Answered;
  };
  pid_t child = owner(150, true);
  auto got = PerformClaim(ctx::Context::Background(), ClaimFile(path()), Guard{NameWrite("t", "x"), {}}, decide, send);
  reap(child);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Waited);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(got->DoneBy, "id-7");

  // A claim that outlasts the wait is the in-progress error, and so is one
  // this process holds itself; an interrupt while waiting is a write never
  // sent. The claim is the owner's in each case.
  fs::remove(receipt);
  std::stop_source stopped;
  stopped.request_stop();
  struct Row {
    const char* name;
    ctx::Context context;
    bool ownClaim;
    std::string reason;
  } rows[] = {{"outlasted", ctx::Context::Background(), false, std::string(kReasonInProgress)},
              {"own claim", ctx::Context::Background(), true, std::string(kReasonInProgress)},
              {"interrupted", ctx::Context::Background().WithStopToken(stopped.get_token()), false, "request_canceled"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    child = r.ownClaim ? 0 : owner(400, false);
    if (r.ownClaim) {
      ASSERT_TRUE(ClaimFile(path()).Begin(NameWrite("t", "x")));
    }
    auto err = PerformClaim(r.context, ClaimFile(path()), Guard{NameWrite("t", "x"), {}, std::chrono::milliseconds(60)},
                       decide, send);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Find()->Reason, r.reason);
    EXPECT_EQ(sends, 0);
    EXPECT_TRUE(fs::exists(path()));
    if (r.ownClaim) {
      ASSERT_TRUE(ClaimFile(path()).Settle());
    } else {
      reap(child);
    }
  }
}

// Each kind of claim keeps its answer under the name earlier runs left it
// by, and the sweep of old answers knows that same name and no other file.
TEST_F(ClaimTest, EachKindOfClaimKeepsItsAnswerUnderItsOwnName) {
  const Write write = NameWrite("tool id=1", "bytes");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& [kind, claimName, answerName] : std::initializer_list<std::tuple<AnswerName, const char*, const char*>>{
           {AnswerName::Answer, "0a1b.claim", "0a1b.answer"},
           {AnswerName::AnswerJson, "submit.claim", "submit.answer.json"},
           {AnswerName::Record, ".site-publish-new.claim", ".site-publish-new.json"},
           {AnswerName::AfterClaim, ".material-submit.claim", ".material-submit.claim.answer.json"}}) {
    SCOPED_TRACE(answerName);
    const ClaimFile claim(path(claimName), kind);
    EXPECT_EQ(claim.AnswerPath(), path(answerName));
    ASSERT_TRUE(KeepAnswer(claim, write, "kept"));
    put(path("state.txt"), "not an answer");
    for (const char* name : {answerName, "state.txt"}) fs::last_write_time(path(name), old);
    SweepAnswers(claim, {.Window = std::chrono::seconds(5)});
    EXPECT_FALSE(fs::exists(path(answerName)));
    EXPECT_TRUE(fs::exists(path("state.txt")));
  }
}

TEST_F(ClaimTest, AKeptAnswerAnswersOnlyItsOwnWriteWithinItsWindow) {
  const Write write = NameWrite("tool id=1", "bytes");
  const ClaimFile claim(path("w.claim"), AnswerName::AnswerJson);
  const std::string& kept = claim.AnswerPath();
  ASSERT_TRUE(KeepAnswer(claim, write, "the answer"));
  EXPECT_EQ(RecentAnswer(claim, write, std::chrono::seconds(5)), "the answer");
  EXPECT_FALSE(RecentAnswer(claim, NameWrite("tool id=1", "other bytes"), std::chrono::seconds(5)));
  EXPECT_FALSE(RecentAnswer(claim, NameWrite("tool id=2", "bytes"), std::chrono::seconds(5)));
  const auto dated = [&](std::chrono::system_clock::time_point at) {
    put(kept, "{\"target\":\"tool id=1\",\"digest\":\"" + write.Digest + "\",\"answeredAt\":\"" +
                  strutil::FormatRFC3339(at, 0) + "\",\"answer\":\"old\"}");
  };
  const auto now = std::chrono::system_clock::now();
  dated(now - std::chrono::seconds(1));
  EXPECT_EQ(RecentAnswer(claim, write, std::chrono::seconds(5)), "old");
  dated(now - std::chrono::seconds(10));
  EXPECT_FALSE(RecentAnswer(claim, write, std::chrono::seconds(5)));
  // Dated ahead, it would answer every rerun until that date.
  for (std::chrono::seconds ahead : {std::chrono::seconds(3), std::chrono::seconds(std::chrono::hours(24 * 365))}) {
    dated(now + ahead);
    EXPECT_FALSE(RecentAnswer(claim, write, std::chrono::seconds(5)));
  }
  // Kept in place (not durable) over a longer answer, prepared or not: only
  // the new one is left.
  put(kept, std::string(4096, 'x'));
  ASSERT_TRUE(KeepAnswer(claim, write, "short", {.durable = false}));
  EXPECT_EQ(RecentAnswer(claim, write, std::chrono::seconds(5)), "short");
  const ClaimFile freshClaim(path("fresh.claim"));
  const std::string& fresh = freshClaim.AnswerPath();
  PrepareAnswer(freshClaim);
  ASSERT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(RecentAnswer(freshClaim, write, std::chrono::seconds(5)));  // an empty file answers nothing
  ASSERT_TRUE(KeepAnswer(freshClaim, write, "second", {.durable = false}));
  EXPECT_EQ(RecentAnswer(freshClaim, write, std::chrono::seconds(5)), "second");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Read as the program is loaded: this process had begun by then.
const auto kLoadedAt = std::chrono::system_clock::now();

// Another run's answer kept at or after the earliest instant this process
// can have begun answers it: a run launched with the one that sent the
// write may go on within the same clock tick as its answer, and must not
// send it again. Only an answer kept before that is an earlier run's.
TEST_F(ClaimTest, AnAnswerKeptOnceThisProcessMayHaveBegunAnswersIt) {
  using std::chrono::milliseconds;
  const auto started = ThisProcessStarted();
  ASSERT_TRUE(started);
  EXPECT_LE(*started, kLoadedAt);
  struct Row {
    const char* name;
    std::chrono::system_clock::time_point at;
    bool answers;
  } rows[] = {
      {"kept before the tick this run began in", *started - milliseconds(1), false},
      {"kept as this run may have begun", *started, true},
      {"kept within the tick it began in", *started + milliseconds(5), true},
      {"kept once it ran", kLoadedAt + milliseconds(1), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const KeptAnswer kept{"x", r.at, false, false, true};
    EXPECT_EQ(AnswersThisRun(kept, std::chrono::hours(1)), r.answers);
  }
  // Past the window no answer of another run answers.
  EXPECT_FALSE(AnswersThisRun(KeptAnswer{"x", kLoadedAt, false, false, true}, milliseconds(0)));
}

// What a rerun meets when the run that held a claim is gone: a write made
// whose answer could not be recorded is said to be made; an unknown
// outcome carries the first answer's very step, and a claim of the same
// request to another target says whose it is. Nothing is sent.
TEST_F(ClaimTest, ARerunTheClaimRefusesIsToldWhatTheFirstAnswerSaid) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const ClaimFile file(path());
  UnknownOutcome how{"the write", "", "", ""};
  how.ResendAt = [](std::chrono::system_clock::time_point at) {
    return "Read from " + strutil::FormatRFC3339(at, 0) + ".";
  };
  // The first run's answer, and the claim it leaves as a gone owner's.
  ASSERT_TRUE(file.Begin(NameWrite("t via A", "x"), BeginAs::Sending));
  const errors::Error first = LostAnswerError(file, how, errors::NewAPI("reset"));
  std::string text = *pathutils::ReadFile(path());
  text.replace(text.find("\"pid\":"), std::string("\"pid\":").size() + std::to_string(::getpid()).size(),
               "\"pid\":" + std::to_string(child));
  put(path(), text);

  const auto rerun = [&](const char* target) {
    int sends = 0;
    auto got = PerformClaim(ctx::Context::Background(), file, Guard{NameWrite(target, "x"), how},
                       [](bool) -> std::expected<Decision, errors::Error> { return Decision{}; },
                       [&] { return ++sends, Ending::Answered; });
    EXPECT_EQ(sends, 0);
    EXPECT_FALSE(got);
    return got ? errors::Error() : got.error();
  };
  const errors::Error same = rerun("t via A");
  ASSERT_NE(same.Find(), nullptr);
  EXPECT_EQ(same.Find()->Reason, kReasonOutcomeUnknown);
  EXPECT_EQ(same.Find()->Hint, first.Find()->Hint);
  EXPECT_NE(same.Find()->Hint.find("Read from "), std::string::npos);

  const errors::Error elsewhere = rerun("t via B");
  EXPECT_EQ(elsewhere.Find()->Reason, kReasonOutcomeUnknown);
  EXPECT_NE(elsewhere.Find()->Hint.find("The claim is of t via A, and this run's write goes to t via B"),
            std::string::npos);
  EXPECT_EQ(elsewhere.Find()->Details->at("requestTarget"), "t via B");

  ASSERT_TRUE(file.MarkMade());
  ASSERT_TRUE(file.Examine()->Record()->Made);
  const errors::Error made = rerun("t via A");
  EXPECT_EQ(made.Find()->Reason, kReasonUnrecorded);
  EXPECT_EQ(errors::ExitCode(made), 30);
  EXPECT_TRUE(made.Find()->Hint.starts_with("Do not send it again: the write was made")) << made.Find()->Hint;
  EXPECT_TRUE(fs::exists(path()));  // the claim stays until someone deletes it
}

// A ticket is made only for a claim committed in the store, and carries the
// request it was taken for; a standing claim or one kept elsewhere makes
// none, and nothing is sent.
TEST_F(ClaimTest, ATicketComesOnlyFromAClaimCommittedInTheStore) {
  // The store is the one of the folder the context carries.
  const ctx::Context context = pathutils::WithConfigDir(ctx::Context(), (dir_ / "config").string());
  const Outgoing request = OutgoingOf("update_price", nlohmann::ordered_json{{"price", 2}, {"id", "7"}});
  auto file = RequestClaimOf(context, request.Name);
  ASSERT_TRUE(file);

  auto ticket = BeginRequest(context, *file, request, UnknownOutcome{});
  ASSERT_TRUE(ticket) << ticket.error().Text();
  EXPECT_EQ(ticket->Tool(), "update_price");
  EXPECT_EQ(ticket->Arguments(), R"({"price":2,"id":"7"})");
  EXPECT_EQ(ticket->ClaimPath(), file->Path());
  ASSERT_TRUE(file->Examine());
  EXPECT_EQ(file->Examine()->State(), Standing::InProgress);
  // Held: the same request gets no second ticket.
  EXPECT_FALSE(BeginRequest(context, *file, request, UnknownOutcome{}));
  ASSERT_TRUE(file->Settle());

  // A claim beside some folder is no claim in the store.
  const ClaimFile elsewhere(path("elsewhere.claim"));
  auto outside = BeginRequest(context, elsewhere, request, UnknownOutcome{});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Find()->Category, errors::Category::Internal);
  EXPECT_FALSE(fs::exists(elsewhere.Path()));
  bool sent = false;
  const auto send = [&](SentUnderClaim) {
    sent = true;
    return Ending::Answered;
  };
  const DecideFunc decide = [](bool) -> std::expected<Decision, errors::Error> { return Decision{}; };
  EXPECT_FALSE(PerformRequest(context, elsewhere, Guard{request.Name, {}}, decide, request, send));
  EXPECT_FALSE(sent);

  // Through Perform the ticket comes once the claim stands as being sent.
  std::optional<Standing> during;
  auto done = PerformRequest(context, *file, Guard{request.Name, {}}, decide, request, [&](SentUnderClaim t) {
    EXPECT_EQ(t.Arguments(), request.Arguments);
    auto found = file->Examine();
    if (found) during = found->State();
    return Ending::Answered;
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(during, Standing::InProgress);
  EXPECT_EQ(file->Examine()->State(), Standing::Free);
}

TEST(RefusedOutright, OnlyTheServicesOwnRefusalProvesNothingWasWritten) {
  struct Row {
    errors::Error err;
    bool refused;
  } rows[] = {
      {errors::NewValidation("bad field", {errors::WithReason("invalid_parameter_value")}), true},
      {errors::newError(errors::Category::API, "rejected", {errors::WithReason("mcp_upstream_rejected")}), true},
      {errors::newError(errors::Category::API, "slow", {errors::WithReason("gateway_timeout")}), false},
      {errors::newError(errors::Category::API, "reset", {errors::WithReason("transport_error")}), false},
      {errors::newError(errors::Category::API, "torn", {errors::WithReason("decode_envelope_error")}), false},
      {errors::New("connection reset"), false},
      {errors::newError(errors::Category::API, "refused", {errors::WithReason("gateway_unreachable")}), true},
      {errors::newError(errors::Category::API, "HTTP 500", {errors::WithReason("gateway_http_error")}), false},
      {errors::newError(errors::Category::API, "interrupted before sending",
                        {errors::WithReason("request_canceled"), errors::WithSubreason("write_not_sent")}),
       true},
      {errors::newError(errors::Category::API, "interrupted in flight",
                        {errors::WithReason("request_canceled"), errors::WithSubreason("mcp_call_canceled")}),
       false},
      // Turned away before it ran: a rate limit, a bad request.
      {errors::newError(errors::Category::API, "HTTP 429",
                        {errors::WithReason("gateway_http_error"), errors::WithHttpStatus(429)}),
       true},
      {errors::newError(errors::Category::API, "HTTP 503",
                        {errors::WithReason("gateway_http_error"), errors::WithHttpStatus(503)}),
       false},
      // A tool endpoint's 5xx, and an outcome already found unknown, prove nothing.
      {errors::newError(errors::Category::API, "HTTP 502",
                        {errors::WithReason("mcp_upstream_internal_error"), errors::WithSubreason("upstream_unavailable")}),
       false},
      {errors::newError(errors::Category::API, "lost", {errors::WithReason("remote_write_outcome_unknown")}), false},
      {errors::newError(errors::Category::API, "lost", {errors::WithReason("reception_strategy_mutation_outcome_unknown")}),
       false},
  };
  for (const Row& r : rows) EXPECT_EQ(RefusedOutright(r.err), r.refused) << r.err.Text();
}

TEST(UnsettledWriteError, IsTheUnknownOutcomeAndNeverInvitesAResend) {
  errors::ServerDiagnostics diag;
  diag.TraceID = "t-9";
  diag.ServerRetryable = true;  // the service's advice does not hold for a write nobody can account for
  const errors::Error cause = errors::newError(
      errors::Category::API, "HTTP 503",
      {errors::WithReason("gateway_http_error"), errors::WithSubreason("http_status_503"), errors::WithServerDiag(diag)});
  const errors::Error err = UnsettledWriteError({"`sellbox x y`", "Read it first.", "", "write_answer_lost"}, cause);
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, kReasonOutcomeUnknown);
  EXPECT_EQ(errors::ExitCode(err), 11);
  EXPECT_FALSE(s->Retryable);
  EXPECT_TRUE(IsOutcomeUnknown(err));
  EXPECT_FALSE(RefusedOutright(err));
  EXPECT_EQ(s->ServerDiag.TraceID, "t-9");
  EXPECT_NE(s->Hint.find("Do not send it again"), std::string::npos);
  EXPECT_NE(s->Hint.find("Read it first."), std::string::npos);
  EXPECT_EQ((*s->Details)["cause_subreason"], "http_status_503");
}

}  // namespace
}  // namespace sellbox::writeclaim

namespace sellbox::writeclaim {
namespace {

// A request's claim an ended run left marked made is that write's made
// error; one left unmarked (the outcome nobody knows) or none is not.
TEST_F(ClaimTest, AMadeClaimAnEndedRunLeftIsItsWritesMadeError) {
  const ctx::Context context = pathutils::WithConfigDir(ctx::Context(), (dir_ / "config").string());
  const Write w = NameWrite("t", "x");
  EXPECT_FALSE(MadeEarlierOf(context, w));
  auto file = RequestClaimOf(context, w);
  ASSERT_TRUE(file) << file.error().Text();
  fs::create_directories(fs::path(file->Path()).parent_path());
  const std::string ended = claimText(::getpid(), host(), "2001-01-01T00:00:00Z");
  put(file->Path(), ended);
  EXPECT_FALSE(MadeEarlierOf(context, w));
  put(file->Path(), ended.substr(0, ended.size() - 1) + ",\"phase\":\"made\"}");
  auto made = MadeEarlierOf(context, w);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Find()->Reason, kReasonUnrecorded);
  EXPECT_EQ(made->Find()->Details->at("claimPath"), file->Path());
}

TEST_F(ClaimTest, TheDoorSaysEachEndingInOneValueAndSettlesOrKeepsTheClaimByIt) {
  const ctx::Context context = pathutils::WithConfigDir(ctx::Context(), (dir_ / "config").string());
  struct Case {
    const char* name;
    Reading read;
    Happened what;
    bool claimStays;
    bool markedMade;
  };
  const std::vector<Case> cases = {
      {"made", {Verdict::Made, R"({"id":7})", "", {}, {}}, Happened::Answered, false, false},
      {"refused", {Verdict::Refused, R"({"success":false})", "no", errors::New("refused"), {}}, Happened::Refused,
       false, false},
      {"limited", {Verdict::Limited, "", "slow down", errors::NewRateLimited("slow down", 1500), {}},
       Happened::Limited, false, false},
      {"unknown", {Verdict::Unknown, "", "", errors::New("torn reply"), {}}, Happened::Unknown, true, false},
      {"made, unrecorded", {Verdict::Made, R"({"id":8})", "", {}, errors::New("disk full")}, Happened::Unknown, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outgoing request = OutgoingOf("update_price", nlohmann::ordered_json{{"case", c.name}});
    auto file = RequestClaimOf(context, request.Name);
    ASSERT_TRUE(file);
    int sends = 0;
    Door door{*file, request, Guard{request.Name, {}}, {}, {}, {}, {}, {}};
    door.Send = [&](SentUnderClaim) -> std::expected<std::string, errors::Error> {
      ++sends;
      return c.read.Answer;
    };
    door.Read = [&](const std::expected<std::string, errors::Error>&) { return c.read; };
    const Outcome got = Perform(context, door);
    EXPECT_EQ(got.What, c.what);
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(got.SettleFailure);
    auto found = file->Examine();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->State() != Standing::Free, c.claimStays);
    if (c.markedMade) {
      ASSERT_TRUE(found->Record());
      EXPECT_TRUE(found->Record()->Made);
      EXPECT_EQ(found->Record()->Answer, R"({"id":8})");
      EXPECT_EQ(got.Why.Find()->Reason, kReasonUnrecorded);
    }
    if (c.what == Happened::Unknown && !c.markedMade) {
      EXPECT_TRUE(IsOutcomeUnknown(got.Why)) << got.Why.Text();
    }
    if (c.what == Happened::Limited) {
      EXPECT_EQ(got.DelayMS, 1500);
    }
    if (c.what == Happened::Refused) {
      EXPECT_EQ(got.Words, "no");
    }
    if (c.what == Happened::Answered) {
      EXPECT_EQ(got.Answer, R"({"id":7})");
      // The same write asked again by this run is answered from the answer
      // kept, not sent.
      const Outcome again = Perform(context, door);
      EXPECT_EQ(again.What, Happened::FoundDone);
      EXPECT_TRUE(again.FromKept && again.ByThisRun);
      EXPECT_NE(again.Answer.find(R"("id":7)"), std::string::npos) << again.Answer;
      EXPECT_EQ(sends, 1);
    }
    if (c.claimStays) {
      // Another look at the claim this process holds sends nothing.
      const Outcome held = Perform(context, door);
      EXPECT_NE(held.What, Happened::Answered);
      EXPECT_EQ(sends, 1);
    }
  }
}


// A write sent from a folder's slot: the slot is taken around the request's
// claim, its orphan is looked at through the request's claim it names, and
// both are settled or kept by the one outcome.
class SlotDoorTest : public ClaimTest {
 protected:
  ctx::Context context() const { return pathutils::WithConfigDir(ctx::Context(), (dir_ / "config").string()); }
  Door slotDoor(const nlohmann::ordered_json& args, int& sends) const {
    auto door = DoorOf(context(), "start_task", args);
    EXPECT_TRUE(door) << door.error().Text();
    door->Rules.Unknown = {"the start of the task", "Check the task list, then delete the claim.", "", ""};
    door->InSlot = Slot{ClaimFile(path("slot.claim"), AnswerName::Record)};
    door->Send = [&sends](SentUnderClaim) -> std::expected<std::string, errors::Error> {
      ++sends;
      return std::string(R"({"taskId":"t-1"})");
    };
    door->Read = [](const std::expected<std::string, errors::Error>& reply) {
      return Reading{reply ? Verdict::Made : Verdict::Unknown, reply.value_or(""), "", {}, {}};
    };
    return std::move(*door);
  }
  // A run killed while `door`'s request is out: both claims stand, their
  // owner gone.
  void killedWhileSending(Door door) const {
    const pid_t child = ::fork();
    if (child == 0) {
      door.Send = [](SentUnderClaim) -> std::expected<std::string, errors::Error> { ::_exit(0); };
      (void)Perform(context(), door);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// A state that shows a write's effect but not which write made it may settle
// only the orphan of this very write: another write's orphan stays unknown.
TEST_F(SlotDoorTest, ASlotThatReconcilesItsOwnOnlyKeepsAnotherWritesOrphan) {
  int sends = 0;
  killedWhileSending(slotDoor({{"task", "a"}}, sends));
  const auto shownDone = [&](const nlohmann::ordered_json& args) {
    Door door = slotDoor(args, sends);
    door.InSlot->ReconcilesItsOwnOnly = true;
    door.Reconcile = [](bool) -> std::expected<Decision, errors::Error> { return Decision{false, "listed"}; };
    return door;
  };
  const Outcome other = Perform(context(), shownDone({{"task", "b"}}));
  EXPECT_EQ(other.What, Happened::Unknown) << other.Why.Text();
  EXPECT_TRUE(fs::exists(path("slot.claim")));
  const Outcome same = Perform(context(), shownDone({{"task", "a"}}));
  EXPECT_EQ(same.What, Happened::FoundDone) << same.Why.Text();
  EXPECT_EQ(same.Answer, "listed");
  EXPECT_FALSE(fs::exists(path("slot.claim")));
  EXPECT_EQ(sends, 0);
}

TEST_F(SlotDoorTest, ASlotsOrphanIsTheUnknownOutcomeOfTheRequestClaimItNamesAndRefusesAnotherWrite) {
  int sends = 0;
  const Door first = slotDoor({{"task", "a"}}, sends);
  killedWhileSending(first);
  const std::string requestPath = first.Request.Path();
  ASSERT_TRUE(fs::exists(requestPath));
  ASSERT_TRUE(fs::exists(path("slot.claim")));

  struct Case {
    const char* name;
    nlohmann::ordered_json args;
  } cases[] = {{"the same write", {{"task", "a"}}}, {"a different write to the slot", {{"task", "b"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Perform(context(), slotDoor(c.args, sends));
    EXPECT_EQ(got.What, Happened::Unknown);
    EXPECT_EQ(sends, 0);
    ASSERT_NE(got.Why.Find(), nullptr);
    EXPECT_EQ(got.Why.Find()->Reason, kReasonOutcomeUnknown);
    // The claim to check and delete is the request's, the slot beside it.
    ASSERT_TRUE(got.Why.Find()->Details);
    EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), requestPath) << got.Why.Text();
    EXPECT_EQ(got.Why.Find()->Details->value("slotClaimPath", ""), path("slot.claim"));
    EXPECT_NE(got.Why.Find()->Hint.find("Check the task list"), std::string::npos);
    EXPECT_TRUE(fs::exists(requestPath));
  }

  // The request's claim deleted once checked: the slot's orphan is stale,
  // it goes, and the different write is sent once and settles both claims.
  fs::remove(requestPath);
  const Door other = slotDoor({{"task", "b"}}, sends);
  const Outcome got = Perform(context(), other);
  EXPECT_EQ(got.What, Happened::Answered) << got.Why.Text();
  EXPECT_EQ(sends, 1);
  EXPECT_FALSE(got.SettleFailure);
  EXPECT_FALSE(fs::exists(path("slot.claim")));
  EXPECT_FALSE(fs::exists(other.Request.Path()));
  // Asked again, the slot's kept answer answers it.
  const Outcome again = Perform(context(), other);
  EXPECT_EQ(again.What, Happened::FoundDone);
  EXPECT_EQ(sends, 1);
}

TEST_F(SlotDoorTest, ASlotsOrphanTheStateShowsDoneOrTheOperatorSendsAgainLetsBothClaimsGo) {
  struct Case {
    const char* name;
    bool shownDone;  // Reconcile finds the orphan's write done
    bool discards;   // the operator's forced rerun
    Happened want;
    int sent;
  } cases[] = {
      {"the state still needs it", false, false, Happened::Unknown, 0},
      {"the state shows it done", true, false, Happened::FoundDone, 0},
      {"a forced rerun", false, true, Happened::Answered, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0;
    const Door first = slotDoor({{"task", "orphan"}}, sends);
    killedWhileSending(first);
    ASSERT_TRUE(fs::exists(first.Request.Path()));
    Door again = slotDoor({{"task", "orphan"}}, sends);
    again.Reconcile = [&c](bool) -> std::expected<Decision, errors::Error> {
      return c.shownDone ? Decision{false, "t-0"} : Decision{};
    };
    again.InSlot->Discards = c.discards;
    const Outcome got = Perform(context(), again);
    EXPECT_EQ(got.What, c.want) << got.Why.Text();
    EXPECT_EQ(sends, c.sent);
    EXPECT_FALSE(got.SettleFailure);
    if (c.shownDone) {
      EXPECT_EQ(got.Answer, "t-0");
    }
    // Let go, neither claim stands; still needed, both do.
    const bool stands = c.want == Happened::Unknown;
    EXPECT_EQ(fs::exists(path("slot.claim")), stands);
    EXPECT_EQ(fs::exists(first.Request.Path()), stands);
    fs::remove(path("slot.claim"));
    fs::remove(first.Request.Path());
    fs::remove_all(dir_ / "config");
  }
}

// Sets or clears the append-only flag of `folder`: names in it can be made
// and written, never removed. False where the file system has no such flag.
bool appendOnly(const std::string& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(SlotDoorTest, AMadeWritesClaimThatCannotGoTellsACopyWhatMadeItWhenMarkedFirst) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "marked made first" : "marked when it cannot go");
    int sends = 0;
    Door door = slotDoor({{"task", first ? "marked" : "plain"}}, sends);
    door.MarkMadeFirst = first;
    const std::string store = fs::path(door.Request.Path()).parent_path().string();
    bool flagged = false;
    const pid_t child = ::fork();
    if (child == 0) {
      // The store turns append-only while the request is out: the claim
      // cannot go once the answer comes.
      door.Send = [&](SentUnderClaim) -> std::expected<std::string, errors::Error> {
        if (!appendOnly(store, true)) ::_exit(3);
        return std::string(R"({"taskId":"t-9"})");
      };
      const Outcome got = Perform(context(), door);
      ::_exit(got.What == Happened::Answered && got.SettleFailure ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    flagged = WIFEXITED(status) && WEXITSTATUS(status) != 3;
    appendOnly(store, false);
    if (!flagged) GTEST_SKIP() << "append-only folders are not available here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A copy of the write (its slot elsewhere) is told it was made; marked
    // first, with the answer that made it.
    Door copy = slotDoor({{"task", first ? "marked" : "plain"}}, sends);
    copy.InSlot = Slot{ClaimFile(path(first ? "copy-a.claim" : "copy-b.claim"), AnswerName::Record)};
    const Outcome got = Perform(context(), copy);
    EXPECT_EQ(sends, 0);
    ASSERT_NE(got.Why.Find(), nullptr) << got.Why.Text();
    EXPECT_EQ(got.Why.Find()->Reason, kReasonUnrecorded) << got.Why.Text();
    const auto& details = got.Why.Find()->Details;
    const bool named = details && details->contains("answer") && (*details)["answer"].value("taskId", "") == "t-9";
    EXPECT_EQ(named, first) << got.Why.Text();
  }
}

TEST_F(SlotDoorTest, ALostAnswerKeepsBothClaimsAndAFailedSettleIsReported) {
  int sends = 0;
  {
    Door lost = slotDoor({{"task", "lost"}}, sends);
    lost.Read = [](const std::expected<std::string, errors::Error>&) {
      return Reading{Verdict::Unknown, "", "", errors::New("torn reply"), {}};
    };
    const Outcome got = Perform(context(), lost);
    EXPECT_EQ(got.What, Happened::Unknown);
    EXPECT_TRUE(IsOutcomeUnknown(got.Why)) << got.Why.Text();
    // Said by the slot, as the run's own folder names it, with the request's claim.
    EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), path("slot.claim"));
    EXPECT_EQ(got.Why.Find()->Details->value("requestClaimPath", ""), lost.Request.Path());
    EXPECT_TRUE(fs::exists(path("slot.claim")));
    EXPECT_TRUE(fs::exists(lost.Request.Path()));
    fs::remove(path("slot.claim"));
    fs::remove(lost.Request.Path());
  }
  // A slot that cannot be settled (a folder stands in its place when the
  // answer comes) is said in the outcome, the write still answered.
  Door made = slotDoor({{"task", "made"}}, sends);
  made.InSlot->KeepOf = [](const Reading&) { return std::string(); };
  made.Send = [&](SentUnderClaim) -> std::expected<std::string, errors::Error> {
    ++sends;
    fs::remove(path("slot.claim"));
    fs::create_directories(path("slot.claim"));
    put(path("slot.claim") + "/x", "x");
    return std::string(R"({"taskId":"t-2"})");
  };
  made.SaysSettleFailure = true;
  const Outcome got = Perform(context(), made);
  EXPECT_EQ(got.What, Happened::Answered) << got.Why.Text();
  ASSERT_TRUE(got.SettleFailure);
  EXPECT_NE(got.SettleFailure->Text().find(path("slot.claim")), std::string::npos) << got.SettleFailure->Text();
}

// A slot named by its folder's write: its own orphan is the unknown outcome,
// naming the request's claim while that stands; a refusal settles both, so a
// different write (a trimmed retry) goes through the slot as its own.
TEST_F(SlotDoorTest, ANamedSlotsOrphanNamesTheStandingRequestAndARefusalFreesTheSlot) {
  int sends = 0;
  const auto named = [&](const nlohmann::ordered_json& args) {
    Door door = slotDoor(args, sends);
    door.InSlot = SlotAt(path("group.claim"), "draft group=a", args.dump());
    return door;
  };
  const Door first = named({{"attr", 3}});
  killedWhileSending(first);
  for (bool requestStands : {true, false}) {
    SCOPED_TRACE(requestStands);
    if (!requestStands) fs::remove(first.Request.Path());
    const Outcome got = Perform(context(), named({{"attr", 3}}));
    EXPECT_EQ(got.What, Happened::Unknown);
    EXPECT_EQ(sends, 0);
    ASSERT_TRUE(got.Why.Find() && got.Why.Find()->Details);
    EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), path("group.claim"));
    EXPECT_EQ(got.Why.Find()->Details->value("requestClaimPath", ""), requestStands ? first.Request.Path() : "");
    EXPECT_TRUE(fs::exists(path("group.claim")));
  }
  fs::remove(path("group.claim"));

  Door refused = named({{"attr", 3}});
  refused.Read = [](const std::expected<std::string, errors::Error>& reply) {
    return Reading{Verdict::Refused, reply.value_or(""), "too many attributes", {}, {}};
  };
  EXPECT_EQ(Perform(context(), refused).What, Happened::Refused);
  EXPECT_FALSE(fs::exists(path("group.claim")));
  EXPECT_FALSE(fs::exists(refused.Request.Path()));
  const Door trimmed = named({{"attr", 1}});
  const Outcome retried = Perform(context(), trimmed);
  EXPECT_EQ(retried.What, Happened::Answered) << retried.Why.Text();
  EXPECT_EQ(sends, 2);
  EXPECT_FALSE(fs::exists(path("group.claim")));
}

// A slot named by the request whose lost answer names the request's claim
// (the one a rerun checks and deletes) and whose answer is kept by another
// name (the package the write is of).
TEST_F(SlotDoorTest, ASlotWhoseLostAnswerNamesTheRequestKeepsThatClaimUntilItsOwnRecordIsMade) {
  int sends = 0;
  const auto requestSlot = [&](const nlohmann::ordered_json& args, std::string package) {
    Door door = slotDoor(args, sends);
    door.InSlot = SlotAt(path("work.claim"), {}, {}, AnswerName::AfterClaim);
    door.InSlot->AnswersAs = Write{"package", std::move(package)};
    door.InSlot->LostNamesRequest = true;
    return door;
  };
  {
    Door lost = requestSlot({{"task", "lost"}}, "p-1");
    lost.Read = [](const std::expected<std::string, errors::Error>&) {
      return Reading{Verdict::Unknown, "", "", errors::New("torn reply"), {}};
    };
    const Outcome got = Perform(context(), lost);
    EXPECT_EQ(got.What, Happened::Unknown);
    EXPECT_TRUE(IsOutcomeUnknown(got.Why)) << got.Why.Text();
    EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), lost.Request.Path()) << got.Why.Text();
    EXPECT_TRUE(fs::exists(path("work.claim")));
    EXPECT_TRUE(fs::exists(lost.Request.Path()));
    fs::remove(path("work.claim"));
    fs::remove(lost.Request.Path());
  }
  {
    // Made, and the slot's record of it fails: the request's claim stays,
    // marked made, and the rerun is told so instead of sending again.
    Door unrecorded = requestSlot({{"task", "unrecorded"}}, "p-2");
    fs::create_directories(path("work.claim.answer.json"));
    put(path("work.claim.answer.json") + "/x", "x");
    const Outcome got = Perform(context(), unrecorded);
    EXPECT_EQ(got.What, Happened::Unknown);
    EXPECT_EQ(sends, 2);
    ASSERT_NE(got.Why.Find(), nullptr);
    EXPECT_EQ(got.Why.Find()->Reason, kReasonUnrecorded) << got.Why.Text();
    EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), unrecorded.Request.Path()) << got.Why.Text();
    EXPECT_TRUE(fs::exists(unrecorded.Request.Path()));
    fs::remove_all(path("work.claim.answer.json"));
    // Another look sends nothing: the claim left stands for the made write.
    const Outcome rerun = Perform(context(), requestSlot({{"task", "unrecorded"}}, "p-2"));
    EXPECT_NE(rerun.What, Happened::Answered);
    EXPECT_EQ(sends, 2);
    fs::remove(path("work.claim"));
    fs::remove(unrecorded.Request.Path());
  }
  // Made and kept by the package: the same package asked again is answered
  // by it, and both claims are gone.
  const Door made = requestSlot({{"task", "made"}}, "p-3");
  const Outcome got = Perform(context(), made);
  EXPECT_EQ(got.What, Happened::Answered) << got.Why.Text();
  EXPECT_FALSE(fs::exists(path("work.claim")));
  EXPECT_FALSE(fs::exists(made.Request.Path()));
  EXPECT_TRUE(fs::exists(path("work.claim.answer.json")));
  const Outcome again = Perform(context(), requestSlot({{"task", "made"}}, "p-3"));
  EXPECT_EQ(again.What, Happened::FoundDone);
  EXPECT_EQ(sends, 3);
}

// A slot named by what the run built, whose request is known only once it is
// taken: it notes the request, so a rerun stopped by its orphan names that
// request's claim and builds nothing of the request again.
TEST_F(SlotDoorTest, ASlotThatNotesItsRequestNamesItsClaimWhenOrphaned) {
  int sends = 0;
  int built = 0;
  const auto noted = [&](const std::string& page) {
    Door door = slotDoor({{"task", "placeholder"}}, sends);
    door.InSlot = SlotAt(path("page.claim"), "page", page, AnswerName::Record);
    door.InSlot->NotesRequest = true;
    door.InSlot->OnlyLaunchedWith = true;
    door.InSlot->UnknownUnder = [](const std::string& requestPath) {
      return UnknownOutcome{"the page", "Check the page, then delete " + requestPath + ".", "", ""};
    };
    door.InSlot->SendsNow = [&, this]() -> std::expected<Outgoing, errors::Error> {
      ++built;
      auto request = DoorOf(context(), "start_task", {{"task", "page at its address"}});
      if (!request) return std::unexpected(request.error());
      return std::move(request->Sends);
    };
    return door;
  };
  killedWhileSending(noted("v1"));
  ASSERT_TRUE(fs::exists(path("page.claim.request")));
  const std::string requestPath = DoorOf(context(), "start_task", {{"task", "page at its address"}})->Request.Path();
  ASSERT_TRUE(fs::exists(requestPath));

  const Outcome got = Perform(context(), noted("v1"));
  EXPECT_EQ(got.What, Happened::Unknown);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(sends, 0);
  ASSERT_NE(got.Why.Find(), nullptr);
  EXPECT_EQ(got.Why.Find()->Details->value("claimPath", ""), path("page.claim")) << got.Why.Text();
  EXPECT_NE(got.Why.Find()->Hint.find("delete " + requestPath), std::string::npos) << got.Why.Find()->Hint;

  // Both claims checked and deleted: sent once, and the note goes with the slot.
  fs::remove(path("page.claim"));
  fs::remove(requestPath);
  const Outcome made = Perform(context(), noted("v1"));
  EXPECT_EQ(made.What, Happened::Answered) << made.Why.Text();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sends, 1);
  EXPECT_FALSE(fs::exists(path("page.claim.request")));
}

}  // namespace
}  // namespace sellbox::writeclaim
