// Pins the object store facade: shared checks run before the backend, the backend gets the caller's copies, publish
// outcomes decide a commit's winner, candidates are checked before anything is published, and only a stable pair of
// reads verifies a Conversation. OstScriptedBackend answers from scripted queues and records what it was given;
// ObjectStoreDurableTest puts the facade over a real store to race rival commits across threads and processes.
#include "jobruntime/object_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "objectstore/object_backend.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/publisher_test_support.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: these files may share one translation unit.
namespace object_store_tests {

using namespace publish_testing;

// The key names whole days, 24 to 30 April. The window beside it starts partway into the first day
// and ends at the midnight that closes the last one, so these three constants have to change
// together.
constexpr std::string_view kOstConvKey = "conversation/qk/a1/20240424_20240430";
constexpr std::string_view kOstConvStart = "2024-04-24T09:30:00+08:00";
constexpr std::string_view kOstConvEnd = "2024-05-01T00:00:00+08:00";
// A fixed clock reading, so that whole references, PublishedAt included, can be compared for
// equality.
const om::RuntimeInstant kOstNow{std::chrono::seconds(1714521600)};

// Builds an item whose kind, account and stage are derived from the key, so the identity checks of
// a commit pass unless a test changes a field afterwards. The window is passed separately because
// one key can go with several windows.
om::WorkItem ostWorkItem(const oc::LogicalKey& key, std::string_view start, std::string_view end) {
  om::WorkItem item;
  item.SchemaVersion = std::string(om::kWorkItemSchemaVersion);
  item.AnalysisRequestID = "req1";
  item.DownloadJobID = "job1";
  item.StageID = key.ObjectKind() == oc::ObjectKindMessage ? "message_shard" : "conversation_snapshot";
  item.WorkItemType = item.StageID;
  item.AccountID = key.Scope().AccountID;
  item.ObjectType = key.ObjectKind();
  // The item keeps its key without the kind: "conversation/qk/a1/20240424_20240430" becomes
  // "qk/a1/20240424_20240430", while the kind itself goes into ObjectType.
  item.LogicalKey = logicalKeyWithoutObjectKind(key).value();
  item.TimeRangeStart = std::string(start);
  item.TimeRangeEnd = std::string(end);
  item.CreatedAt = kOstNow;
  return item;
}

// Uses the candidate's own bytes both as the commit's bytes and as the input of the checksum, so
// the three agree from the start. A failure case then breaks just one of them. The closing false
// says that the caller has not checked the candidate, which makes the commit run its full checks.
om::WorkItemObjectCommit ostCommit(const om::WorkItem& item, om::ReuseRequest request,
                                   const om::LatestObjectCandidate& candidate) {
  return om::WorkItemObjectCommit{item, std::move(request), candidate, candidate.Object,
                                  ChecksumBytes(candidate.Object), false};
}

// Every object made here has the same key and window. Two of them differ only in their records, so
// they have equal coverage but different checksums.
std::string ostConvBytes(std::string_view records) {
  return ObjectBytes(Key(kOstConvKey), kOstConvStart, kOstConvEnd, records);
}

// A commit of a Conversation item whose candidate holds `records`.
om::WorkItemObjectCommit ostConvCommit(std::string_view records) {
  const oc::LogicalKey key = Key(kOstConvKey);
  // The empty reuse request is enough for a Conversation item. A Message item with an empty
  // request is refused, as the "message item without request" case shows.
  return ostCommit(ostWorkItem(key, kOstConvStart, kOstConvEnd), {},
                   Candidate(key, ostConvBytes(records), kOstConvEnd));
}

// A backend answering from scripted queues and recording what it was given.
class OstScriptedBackend : public ObjectBackend {
 public:
  // Does not touch the scripted queues and reports a capture each time. It only notes where the id
  // list of the first request lies, and needs that request to carry a list.
  std::expected<om::FinalizeCaptureResult, errors::Error> Capture(
      const ctx::Context*, const std::vector<om::ReuseRequest>& requests) const override {
    std::lock_guard<std::mutex> guard(mu);
    ++captures;
    if (!requests.empty()) seenIDs = requests.front().ExpectedConversationIDs->data();
    return om::FinalizeCaptureResult{std::string(om::FinalizeCaptured), om::FinalizeCapture{}, {}};
  }
  // Hands out one scripted result per call, in order. An empty queue gives an error, so a publish
  // that a test did not plan for shows up as a failed commit and not as a silent success.
  std::expected<om::LatestObjectPublishResult, errors::Error> Publish(
      const ctx::Context*, const om::LatestObjectCandidate& candidate) const override {
    std::lock_guard<std::mutex> guard(mu);
    ++publishes;
    seenBytes = candidate.Object.data();
    if (publishResults.empty()) return std::unexpected(errors::New("no scripted publish"));
    om::LatestObjectPublishResult next = publishResults.front();
    publishResults.pop_front();
    return next;
  }
  std::expected<std::string, errors::Error> Read(const ctx::Context*, const oc::LogicalKey&) const override {
    std::lock_guard<std::mutex> guard(mu);
    ++reads;
    return readBytes;
  }
  // Works like Publish, with a queue of its own. The order of that queue is what lets a test play
  // an unstable read followed by a stable one.
  std::expected<om::ReuseResult, errors::Error> Resolve(const ctx::Context*,
                                                        const om::ReuseRequest& request) const override {
    std::lock_guard<std::mutex> guard(mu);
    ++resolves;
    seenIDs = request.ExpectedConversationIDs->data();
    if (resolveResults.empty()) return std::unexpected(errors::New("no scripted resolve"));
    om::ReuseResult next = resolveResults.front();
    resolveResults.pop_front();
    return next;
  }

  // The interface methods are const, so whatever they record has to be mutable. The mutex covers
  // the calls themselves; the tests fill the queues before a call and read the counters after it,
  // without taking the lock.
  mutable std::mutex mu;
  mutable std::deque<om::LatestObjectPublishResult> publishResults;
  mutable std::deque<om::ReuseResult> resolveResults;
  mutable int publishes = 0, resolves = 0, reads = 0, captures = 0;
  // Addresses are kept for identity comparison only. They may dangle once the call has returned
  // and must not be dereferenced.
  mutable const void* seenBytes = nullptr;
  mutable const void* seenIDs = nullptr;
  std::string readBytes;
};

// Adds the recovery interface to the scripted backend. Publish and Resolve still answer from the
// inherited queues, so a case can script a publish, a recovery and the resolves after it. The
// plain parent serves the case in which recovery is needed but not supported.
class OstRecoveringBackend final : public OstScriptedBackend, public AuthoritativeRecoveryBackend {
 public:
  // Gives the same answer however often it is called, so a commit that retried recovery would not
  // run out of answers; the test has to check the call count to notice it.
  std::expected<om::LatestObjectPublishResult, errors::Error> Recover(
      const ctx::Context*, const om::LatestObjectCandidate&, const oc::ObjectCoverage& expected) const override {
    std::lock_guard<std::mutex> guard(mu);
    ++recovers;
    recoveredCoverage = expected;
    return recoverResult;
  }

  om::LatestObjectPublishResult recoverResult;
  mutable int recovers = 0;
  mutable oc::ObjectCoverage recoveredCoverage;
};

// Accepts a null backend too, which is how the tests build a closed store. The root is just a path
// for Root and EnsureLayout to work with, since the scripted backends touch no files.
ObjectStore ostFacade(std::shared_ptr<ObjectBackend> backend) {
  return NewObjectStoreWithBackend("/tmp/sellbox-object-store-test", std::move(backend)).WithNowFunc([] {
    return kOstNow;
  });
}

TEST(ObjectStoreFacadeTest, SharedChecksRunBeforeTheBackend) {
  auto scripted = std::make_shared<OstScriptedBackend>();
  const ObjectStore facade = ostFacade(scripted);
  const ObjectStore closed = ostFacade(nullptr);
  // A null pointer that was typed as a derived backend before its conversion. It must count as
  // absent just like a plain nullptr.
  const ObjectStore typedEmpty = ostFacade(std::shared_ptr<OstRecoveringBackend>());
  const oc::LogicalKey conv = Key(kOstConvKey);
  const om::ReuseRequest request = Request(conv, kOstConvStart, kOstConvEnd);
  const om::WorkItemObjectCommit commit = ostConvCommit("[]");
  std::stop_source stop;
  // The stop is requested before the context exists, so the context has already ended when an
  // operation first looks at it and the outcome does not depend on timing.
  stop.request_stop();
  const ctx::Context ended = ctx::Context().WithStopToken(stop.get_token());

  using Op = std::function<errors::Error(const ObjectStore&, const ctx::Context*)>;
  // Turns a success into an empty error. An operation that wrongly succeeds then fails the
  // comparisons below, where calling error() on a result that holds a value would be undefined.
  const auto errorOf = [](const auto& result) { return result ? errors::Error{} : result.error(); };
  // The name of each entry is also the word expected in its message: "resolve" must give "resolve
  // context is required". Renaming an entry therefore changes what is checked.
  const std::pair<const char*, Op> ops[] = {
      {"resolve", [&](const ObjectStore& s, const ctx::Context* c) { return errorOf(s.ResolveContext(c, request)); }},
      {"publish", [&](const ObjectStore& s,
                      const ctx::Context* c) { return errorOf(s.PublishContext(c, *commit.LatestObjectCandidate)); }},
      {"read", [&](const ObjectStore& s, const ctx::Context* c) { return errorOf(s.ReadContext(c, conv)); }},
      {"capture", [&](const ObjectStore& s, const ctx::Context* c) { return errorOf(s.CaptureContext(c, {request})); }},
      {"commit", [&](const ObjectStore& s, const ctx::Context* c) { return errorOf(s.CommitObject(c, commit)); }},
  };
  const ctx::Context live;
  for (const auto& [name, op] : ops) {
    // SameValue asks for the closed error itself, which is stricter than asking whether some
    // wrapping error contains that kind.
    EXPECT_TRUE(op(closed, &live).SameValue(ErrObjectStoreClosed())) << name;
    EXPECT_TRUE(op(typedEmpty, &live).SameValue(ErrObjectStoreClosed())) << name;
    errors::Error missing = op(facade, nullptr);
    EXPECT_EQ(missing.Text(), std::string("invalid object contract: ") + name + " context is required");
    EXPECT_TRUE(oc::HasErrorKind(missing, oc::ErrInvalidObjectContract())) << name;
    errors::Error cancelled = op(facade, &ended);
    EXPECT_TRUE(errors::Is(cancelled, errors::Condition::Canceled)) << name << ": " << cancelled.Text();
  }
  // The loop made ten calls on the working facade, five without a context and five with an ended
  // one. A sum of zero shows that none of them got as far as the backend.
  EXPECT_EQ(scripted->publishes + scripted->resolves + scripted->reads + scripted->captures, 0);
  // A closed store and a missing context fail a commit without a code of their own.
  EXPECT_EQ(commitFailureCode(ops[4].second(closed, &live)), kCodeObjectCommitFailed);
  // Index 4 is the commit entry of ops. Placing a new operation before it would make these two
  // lines test something else.
  EXPECT_EQ(commitFailureCode(ops[4].second(facade, nullptr)), kCodeObjectCommitFailed);

  EXPECT_EQ(facade.Root(), "/tmp/sellbox-object-store-test");
  EXPECT_TRUE(facade.EnsureLayout());
  auto noRoot = ObjectStore().EnsureLayout();
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().Text(), "unsafe download runtime path: object store root is required");
  EXPECT_TRUE(oc::HasErrorKind(noRoot.error(), ErrUnsafeDownloadRuntimePath()));
  EXPECT_EQ(ObjectStore().Root(), "");
}

TEST(ObjectStoreFacadeTest, BackendSeesRequestCopiesAndDerivedStoresLeaveTheOriginalAlone) {
  auto scripted = std::make_shared<OstScriptedBackend>();
  const ObjectStore facade = ostFacade(scripted);
  const oc::LogicalKey day = Key(kDayKey);
  const om::ReuseRequest request = Request(day, kDayStart, kDayEnd, {"c1", "c2"});
  scripted->resolveResults.push_back({std::string(om::ReuseNeedsFullRefetch), "", "", ""});
  ASSERT_TRUE(facade.Resolve(request));
  // The caller's list is still alive here, so a copy cannot have landed at the same address.
  // Different addresses therefore prove that the backend was given a list of its own.
  EXPECT_NE(scripted->seenIDs, static_cast<const void*>(request.ExpectedConversationIDs->data()));
  ASSERT_TRUE(facade.Capture({request}));
  EXPECT_NE(scripted->seenIDs, static_cast<const void*>(request.ExpectedConversationIDs->data()));
  const om::LatestObjectCandidate candidate = Candidate(day, ObjectBytes(day, kDayStart, kDayEnd, "[]"), kDayEnd);
  // The checksum is a mere placeholder, because Publish hands back the backend's result without
  // judging its form. Only a commit looks at the winner's checksum.
  scripted->publishResults.push_back({std::string(om::LatestObjectCommitted), "sha256:x", "", true});
  // An object is handed to the backend as it is: a copy per call would hold
  // every object being committed twice.
  ASSERT_TRUE(facade.Publish(candidate));
  EXPECT_EQ(scripted->seenBytes, static_cast<const void*>(candidate.Object.data()));

  // Derived stores share storage and backend but never change the original.
  auto other = std::make_shared<OstScriptedBackend>();
  // Different bytes in the two backends show which one answered. The original must still say
  // "first" after the derived store has said "other".
  other->readBytes = "other";
  scripted->readBytes = "first";
  const ObjectStore swapped = facade.WithBackend(other);
  EXPECT_EQ(swapped.Root(), facade.Root());
  EXPECT_EQ(swapped.Read(day).value(), "other");
  EXPECT_EQ(facade.Read(day).value(), "first");
  const ObjectStore sameClock = facade.WithNowFunc({});
  // The scripted checksum is not the candidate's, and the commit still succeeds: for a committed
  // outcome it names whatever checksum the publisher reports. Here only the time in the reference
  // matters; it shows that an empty function left the fixed clock in place.
  scripted->publishResults.push_back({std::string(om::LatestObjectCommitted), "sha256:abc", "", true});
  const ctx::Context live;
  auto ref = sameClock.CommitObject(&live, ostConvCommit("[]"));
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->PublishedAt, kOstNow);
}

// The code the worker would persist for a commit error.
std::string ostCode(const errors::Error& err) { return std::string(commitFailureCode(err)); }

// Each case follows one path through a commit. The publish answer either settles the winner, leads
// to one recovery whose answer is then judged in the same way, or reports a conflict, which is
// settled by resolving the stored object. The row scripts those answers and states either the
// winning checksum or the error.
TEST(ObjectStoreCommitTest, PublishOutcomesDecideTheWinner) {
  const om::WorkItemObjectCommit commit = ostConvCommit(R"([{"conversationId":"c1"}])");
  const std::string own = commit.Checksum;
  // The rival has the candidate's window but another conversation. Its checksum differs, so the
  // reference reveals which of the two objects won.
  const std::string storedBytes = ostConvBytes(R"([{"conversationId":"c0"}])");
  const std::string stored = ChecksumBytes(storedBytes);
  const om::ReuseResult hit{std::string(om::ReuseHit), storedBytes, stored, std::string(kOstConvEnd)};
  // Pairs the stored bytes with the candidate's checksum. The commit has to hash the bytes of a
  // hit to notice this; comparing the reported checksum with its own would let it through.
  const om::ReuseResult badHit{std::string(om::ReuseHit), storedBytes, own, std::string(kOstConvEnd)};
  // RetryRead makes the commit resolve again, up to its limit, while NeedsFullRefetch ends it at
  // once. Hence the unstable cases queue several answers and the refetch case queues one.
  const om::ReuseResult retry{std::string(om::ReuseRetryRead), "", "", ""};
  const om::ReuseResult refetch{std::string(om::ReuseNeedsFullRefetch), "", "", ""};
  const auto publish = [](std::string_view disposition, std::string checksum, bool satisfied) {
    return om::LatestObjectPublishResult{std::string(disposition), std::move(checksum), "", satisfied};
  };
  // Serves both as the first publish answer and, in "recovery again incomparable", as the answer
  // of the recovery itself.
  const om::LatestObjectPublishResult needsRecovery = publish(om::LatestObjectNeedsAuthoritativeRefetch, "", false);
  struct Case {
    const char* name;
    om::LatestObjectPublishResult published;
    std::vector<om::ReuseResult> resolves;
    bool recovering;
    // Read only when recovering is true; the other rows leave it empty.
    om::LatestObjectPublishResult recovered;
    std::string checksum;  // the winner; empty: the commit fails
    std::string code;
    // Compared in full, so the order of the wrapped parts counts: the outer kind comes first, then
    // the detail, then the commit kind from which the code is derived.
    std::string message;
  };
  const Case cases[] = {
      {"committed", publish(om::LatestObjectCommitted, own, true), {}, false, {}, own, "", ""},
      {"index only, padded checksum",
       publish(om::LatestObjectIndexOnly, " " + own + "\n", true),
       {},
       false,
       {},
       own,
       "",
       ""},
      {"kept current names the stored object",
       publish(om::LatestObjectKeptCurrent, stored, true),
       {},
       false,
       {},
       stored,
       "",
       ""},
      {"kept current, not satisfied",
       publish(om::LatestObjectKeptCurrent, stored, false),
       {},
       false,
       {},
       "",
       "object_coverage_mismatch",
       "invalid download runtime object: winner does not satisfy candidate coverage: commit coverage mismatch"},
      {"empty winner checksum",
       publish(om::LatestObjectCommitted, "  ", true),
       {},
       false,
       {},
       "",
       "object_checksum_mismatch",
       "checksum mismatch: publisher returned an empty winner checksum"},
      {"conflict resolved to a hit",
       publish(om::LatestObjectConflict, stored, false),
       {hit},
       false,
       {},
       stored,
       "",
       ""},
      {"conflict, unstable then hit",
       publish(om::LatestObjectConflict, stored, false),
       {retry, retry, hit},
       false,
       {},
       stored,
       "",
       ""},
      {"conflict, hit with a wrong checksum",
       publish(om::LatestObjectConflict, stored, false),
       {badHit},
       false,
       {},
       "",
       "object_checksum_mismatch",
       "checksum mismatch: resolved winner checksum is invalid"},
      {"conflict, winner needs refetch",
       publish(om::LatestObjectConflict, stored, false),
       {refetch},
       false,
       {},
       "",
       "object_commit_failed",
       "invalid download runtime object: concurrent winner does not satisfy the WorkItem request"},
      {"conflict, three unstable reads",
       publish(om::LatestObjectConflict, stored, false),
       {retry, retry, retry, hit},
       false,
       {},
       "",
       "object_commit_failed",
       "invalid download runtime object: winner remained unstable after 3 resolve attempts"},
      {"conflict, unknown disposition",
       publish(om::LatestObjectConflict, stored, false),
       {{"Maybe", "", "", ""}},
       false,
       {},
       "",
       "object_commit_failed",
       "invalid download runtime object: unsupported post-conflict reuse disposition \"Maybe\""},
      {"recovered pair committed", needsRecovery, {}, true, publish(om::LatestObjectCommitted, own, true), own, "", ""},
      {"recovered pair conflicts",
       needsRecovery,
       {hit},
       true,
       publish(om::LatestObjectConflict, stored, false),
       stored,
       "",
       ""},
      {"recovery again incomparable",
       needsRecovery,
       {},
       true,
       needsRecovery,
       "",
       "object_commit_failed",
       "invalid download runtime object: publish disposition \"NeedsAuthoritativeRefetch\" is not committed"},
      {"backend without recovery",
       needsRecovery,
       {},
       false,
       {},
       "",
       "object_commit_failed",
       "invalid download runtime object: backend does not support authoritative pair recovery"},
      {"unknown disposition",
       publish("Later", own, true),
       {},
       false,
       {},
       "",
       "object_commit_failed",
       "invalid download runtime object: publish disposition \"Later\" is not committed"},
  };
  for (const Case& c : cases) {
    // Two pointers to one object: the first scripts and counts what both kinds of backend share,
    // the second reaches the recovery fields. The second stays null for a plain backend, and the
    // check at the end of the loop relies on that.
    std::shared_ptr<OstScriptedBackend> backend;
    std::shared_ptr<OstRecoveringBackend> recovering;
    if (c.recovering) {
      recovering = std::make_shared<OstRecoveringBackend>();
      recovering->recoverResult = c.recovered;
      backend = recovering;
    } else {
      backend = std::make_shared<OstScriptedBackend>();
    }
    backend->publishResults.push_back(c.published);
    // The "three unstable reads" row queues retry, retry, retry, hit. The hit must stay unused: a
    // fourth attempt would find it, and the commit would succeed where the row expects a failure.
    backend->resolveResults.assign(c.resolves.begin(), c.resolves.end());
    const ctx::Context live;
    auto ref = ostFacade(backend).CommitObject(&live, commit);
    if (c.checksum.empty()) {
      ASSERT_FALSE(ref) << c.name;
      EXPECT_EQ(ostCode(ref.error()), c.code) << c.name;
      EXPECT_EQ(ref.error().Text(), c.message) << c.name;
    } else {
      ASSERT_TRUE(ref) << c.name << ": " << ref.error().Text();
      // The path is built from the kind and the short key: "conversation" and
      // "qk/a1/20240424_20240430" give "objects/conversation/qk/a1/20240424_20240430.json".
      // PublishedAt comes from the facade's clock even when the reference names an object that was
      // stored earlier.
      EXPECT_EQ(*ref,
                (om::PublishedObjectRef{"conversation", "qk/a1/20240424_20240430",
                                        "objects/conversation/qk/a1/20240424_20240430.json", c.checksum, kOstNow}))
          << c.name;
    }
    EXPECT_LE(backend->resolves, 3) << c.name;
    if (recovering) {
      // Recovery is tried exactly once, even if its answer is again that the pair is incomparable.
      // Without that limit such a pair could keep a commit going round.
      EXPECT_EQ(recovering->recovers, 1) << c.name;
      // The recovery must be told the exact window of the work item, since that is the coverage it
      // has to establish.
      EXPECT_EQ(recovering->recoveredCoverage.Window,
                (oc::ObjectWindow{std::string(kOstConvStart), std::string(kOstConvEnd)}))
          << c.name;
    }
  }
}

// Every row starts from a commit that agrees with itself and spoils one aspect of it. Where a
// change would also trip an earlier check, the dependent fields are recomputed so that the
// intended check is the one that fails.
TEST(ObjectStoreCommitTest, CandidateChecksFailBeforeAnythingIsPublished) {
  const oc::LogicalKey conv = Key(kOstConvKey);
  const oc::LogicalKey day = Key(kDayKey);
  const oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
  // Both ends fall within hour 13, the hour that closes the tail key. One key can thus carry two
  // different coverages, which the coverage row needs.
  const std::string tailEarly = "2024-05-01T13:00:00+08:00";
  const std::string tailLate = "2024-05-01T13:20:00+08:00";
  const om::WorkItem convItem = ostWorkItem(conv, kOstConvStart, kOstConvEnd);
  const om::WorkItem dayItem = ostWorkItem(day, kDayStart, kDayEnd);
  const std::string records = R"([{"conversationId":"c9"}])";
  const om::LatestObjectCandidate convCandidate = Candidate(conv, ostConvBytes(records), kOstConvEnd);
  const om::LatestObjectCandidate dayCandidate = Candidate(day, ObjectBytes(day, kDayStart, kDayEnd, records), kDayEnd);
  // Carries no id list, so any conversation is allowed in the candidate. This is what lets the
  // same c9 object commit at the end of the test.
  const om::ReuseRequest dayRequest = Request(day, kDayStart, kDayEnd);

  om::WorkItemObjectCommit noCandidate = ostCommit(convItem, {}, convCandidate);
  noCandidate.LatestObjectCandidate.reset();
  om::WorkItemObjectCommit oneByteOff = ostCommit(convItem, {}, convCandidate);
  // Only the last byte of the commit's own copy changes. The length, the candidate's bytes and the
  // checksum stay as they were, so comparing sizes would not find the difference.
  oneByteOff.CanonicalObject.back() = ' ';
  // A caller that checked the candidate itself still has its bytes held to
  // the ones it checksummed.
  om::WorkItemObjectCommit checkedOneByteOff = oneByteOff;
  checkedOneByteOff.CandidateCheckedForItem = true;
  // Named by its checksum alone, the candidate must still have that
  // checksum; a caller that did not check it must bring its bytes.
  om::WorkItemObjectCommit checkedOtherChecksum = checkedOneByteOff;
  // The checksum now belongs to the altered bytes, which are then dropped. What remains is a
  // candidate that hashes to something else, and only hashing the candidate can show it.
  checkedOtherChecksum.Checksum = ChecksumBytes(checkedOtherChecksum.CanonicalObject);
  checkedOtherChecksum.CanonicalObject.clear();
  om::WorkItemObjectCommit uncheckedWithoutBytes = ostCommit(convItem, {}, convCandidate);
  uncheckedWithoutBytes.CanonicalObject.clear();
  om::WorkItemObjectCommit pretty = ostCommit(convItem, {}, convCandidate);
  // The opening brace is cut off and put back followed by a line break and two spaces. It is the
  // same JSON in other bytes; the copy and checksum below are renewed, which leaves only the
  // canonical form to fail.
  pretty.LatestObjectCandidate->Object = "{\n  " + convCandidate.Object.substr(1);
  pretty.CanonicalObject = pretty.LatestObjectCandidate->Object;
  pretty.Checksum = ChecksumBytes(pretty.CanonicalObject);
  om::WorkItemObjectCommit unkeyed = ostCommit(convItem, {}, convCandidate);
  unkeyed.LatestObjectCandidate->LogicalKey = oc::LogicalKey{};
  om::WorkItemObjectCommit otherAccount = ostCommit(convItem, {}, convCandidate);
  // Only the key moves to account a2, while AccountID still says a1. The failure therefore comes
  // from comparing the keys.
  otherAccount.WorkItem.LogicalKey = "qk/a2/20240424_20240430";
  // A Message request may cover more than its item; the candidate must
  // then cover exactly what the request asks for.
  const om::WorkItem tailItem = ostWorkItem(tail, kDayStart, tailEarly);
  const om::LatestObjectCandidate tailCandidate =
      Candidate(tail, ObjectBytes(tail, kDayStart, tailEarly, "[]"), tailEarly);

  om::ReuseRequest emptyProjection = dayRequest;
  // A list that is present but empty is not the same as no list: the first allows no conversation,
  // the second allows all of them.
  emptyProjection.ExpectedConversationIDs = std::vector<std::string>{};
  struct Case {
    const char* name;
    om::WorkItemObjectCommit commit;
    std::string code;
    // A prefix is enough here because some errors go on with details from deeper checks. The first
    // words still tell which check refused the commit.
    std::string message;  // a prefix of the error text
  };
  const Case cases[] = {
      {"no candidate", noCandidate, "object_commit_failed",
       "invalid download runtime object: commit candidate is required"},
      {"bytes differ by one byte", oneByteOff, "object_checksum_mismatch",
       "checksum mismatch: commit candidate bytes or checksum differ"},
      {"checked by the caller, bytes differ by one byte", checkedOneByteOff, "object_checksum_mismatch",
       "checksum mismatch: commit candidate bytes or checksum differ"},
      {"checked by the caller, named by another checksum", checkedOtherChecksum, "object_checksum_mismatch",
       "checksum mismatch: commit candidate bytes or checksum differ"},
      {"unchecked, without its bytes", uncheckedWithoutBytes, "object_checksum_mismatch",
       "checksum mismatch: commit candidate bytes or checksum differ"},
      {"pretty-printed bytes", pretty, "object_canonicalize_failed",
       "invalid download runtime object: candidate bytes are not canonical: commit canonicalize failed"},
      {"unparsed candidate key", unkeyed, "object_commit_failed", "invalid object contract"},
      {"item of another kind", ostCommit(dayItem, dayRequest, convCandidate), "object_identity_mismatch",
       "invalid download runtime object: candidate object type differs from work item: commit identity mismatch"},
      {"item of another account", otherAccount, "object_identity_mismatch",
       "invalid download runtime object: candidate logicalKey differs from work item: commit identity mismatch"},
      {"message item without request", ostCommit(dayItem, {}, dayCandidate), "object_commit_failed",
       "invalid download runtime plan: prepared reuse request binding: invalid download runtime plan: reuse "
       "request differs from WorkItem identity or minimum coverage"},
      {"request of another key", ostCommit(dayItem, Request(tail, kDayStart, tailLate), dayCandidate),
       "object_commit_failed", "invalid download runtime plan: prepared reuse request binding"},
      {"request covers more than the candidate", ostCommit(tailItem, Request(tail, kDayStart, tailLate), tailCandidate),
       "object_coverage_mismatch",
       "invalid download runtime object: candidate coverage differs from commit request: commit coverage mismatch"},
      {"conversation outside the projection",
       ostCommit(dayItem, Request(day, kDayStart, kDayEnd, {"c1", "c2"}), dayCandidate),
       "object_conversation_set_mismatch",
       "invalid download runtime object: Message candidate contains a non-projected Conversation \"c9\": commit "
       "conversation set mismatch"},
      // A dependency without conversations projects none: any conversation is outside it.
      {"conversation outside an empty projection", ostCommit(dayItem, emptyProjection, dayCandidate),
       "object_conversation_set_mismatch",
       "invalid download runtime object: Message candidate contains a non-projected Conversation \"c9\": commit "
       "conversation set mismatch"},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<OstScriptedBackend>();
    const ctx::Context live;
    auto ref = ostFacade(backend).CommitObject(&live, c.commit);
    ASSERT_FALSE(ref) << c.name;
    EXPECT_EQ(ostCode(ref.error()), c.code) << c.name << ": " << ref.error().Text();
    EXPECT_EQ(ref.error().Text().substr(0, c.message.size()), c.message) << c.name;
    // The backend has no scripted answers either, so a commit that published too early would both
    // raise this count and fail with another message.
    EXPECT_EQ(backend->publishes, 0) << c.name;
  }

  // The same Message candidate commits once the request projects no list.
  auto backend = std::make_shared<OstScriptedBackend>();
  backend->publishResults.push_back(
      {std::string(om::LatestObjectCommitted), ChecksumBytes(dayCandidate.Object), "", true});
  const ctx::Context live;
  auto ref = ostFacade(backend).CommitObject(&live, ostCommit(dayItem, dayRequest, dayCandidate));
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->ObjectType, "message");
  EXPECT_EQ(ref->LogicalKey, "qk/a1/20240501");
  EXPECT_EQ(ref->Path, "objects/message/qk/a1/20240501.json");
}

TEST(ObjectStoreVerifiedReadTest, OnlyAStablePairOfAConversationIsVerified) {
  auto scripted = std::make_shared<OstScriptedBackend>();
  const ObjectStore facade = ostFacade(scripted);
  const ctx::Context live;
  auto message = facade.ReadVerifiedConversationSnapshotContext(&live, Key(kDayKey));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().Text(), "invalid object contract: verified dependency must be a Conversation logicalKey");
  // The kind is checked before the first read, so a Message key costs no access to the store.
  EXPECT_EQ(scripted->reads, 0);

  // These bytes decode as a valid object of the key. The failure below can then come only from the
  // second step, the resolve that does not answer with a hit.
  scripted->readBytes = ostConvBytes("[]");
  scripted->resolveResults.push_back({std::string(om::ReuseNeedsFullRefetch), "", "", ""});
  auto unstable = facade.ReadVerifiedConversationSnapshotContext(&live, Key(kOstConvKey));
  ASSERT_FALSE(unstable);
  EXPECT_EQ(unstable.error().Text(),
            "invalid object contract: Conversation dependency conversation/qk/a1/20240424_20240430 is not a stable "
            "verified pair (NeedsFullRefetch)");
}

// A real store under a default backend and the facade over it.
class ObjectStoreDurableTest : public ::testing::Test {
 protected:
  // Each call puts a new backend over the same store, so a later commit sees what an earlier one
  // wrote. It throws on failure because a fatal test assertion cannot be used in a function that
  // returns a value.
  ObjectStore facade() {
    auto backend = NewDefaultObjectBackend(fx.store);
    if (!backend) throw std::runtime_error(backend.error().Text());
    return NewObjectStoreWithBackend(fx.root, *backend).WithNowFunc([] { return kOstNow; });
  }

  TempStore fx;
  oc::LogicalKey conv = Key(kOstConvKey);
};

TEST_F(ObjectStoreDurableTest, NewObjectIsCommittedAndARepeatKeepsIt) {
  const om::WorkItemObjectCommit commit = ostConvCommit(R"([{"conversationId":"c1"}])");
  const ctx::Context live;
  auto first = facade().CommitObject(&live, commit);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Checksum, commit.Checksum);
  EXPECT_EQ(fx.store->ReadObject(conv).value(), commit.CanonicalObject);
  EXPECT_EQ(fx.root + "/" + first->Path, fx.objectFile(conv));
  // Taken after the first commit, so the later comparison shows that repeating the commit moved no
  // file into place.
  const int renames = fx.renames.load();

  auto second = facade().CommitObject(&live, commit);
  ASSERT_TRUE(second) << second.error().Text();
  // Equality covers PublishedAt too and holds only because of the fixed clock; with the system
  // clock the two references would carry different times.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fx.renames.load(), renames);

  auto snapshot = facade().ReadVerifiedConversationSnapshotContext(&live, conv);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->CanonicalObject, commit.CanonicalObject);
  EXPECT_EQ(snapshot->ObservedThrough, "2024-05-01T00:00:00+08:00");
}

TEST_F(ObjectStoreDurableTest, ANewerStoredObjectWinsOverTheCandidate) {
  const std::string storedBytes = ostConvBytes(R"([{"conversationId":"c0"}])");
  // Same window as the candidate, but observed through 06:00 where the candidate was observed
  // through midnight. The later observation wins, and the commit succeeds while naming an object
  // other than its own.
  Store(fx, conv, storedBytes, "2024-05-01T06:00:00+08:00");
  const om::WorkItemObjectCommit commit = ostConvCommit(R"([{"conversationId":"c1"}])");
  const ctx::Context live;
  auto ref = facade().CommitObject(&live, commit);
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->Checksum, ChecksumBytes(storedBytes));
  EXPECT_EQ(fx.store->ReadObject(conv).value(), storedBytes);
}

TEST_F(ObjectStoreDurableTest, AnIncomparableStoredWindowIsNeverOverwritten) {
  // Both windows name the same key but neither contains the other.
  const oc::LogicalKey hourly = Key("conversation/qk/a1/20240424_2024050110");
  // The stored window runs from 24 April 10:00 to 1 May 10:30, the candidate's from 24 April 09:30
  // to 1 May 10:05. The candidate starts earlier and the stored object ends later, so replacing
  // either with the other would lose part of the range.
  const std::string storedBytes =
      ObjectBytes(hourly, "2024-04-24T10:00:00+08:00", "2024-05-01T10:30:00+08:00", R"([{"conversationId":"c0"}])");
  Store(fx, hourly, storedBytes, "2024-05-01T10:30:00+08:00");
  const std::string end = "2024-05-01T10:05:00+08:00";
  const om::LatestObjectCandidate candidate =
      Candidate(hourly, ObjectBytes(hourly, kOstConvStart, end, R"([{"conversationId":"c1"}])"), end);
  const ctx::Context live;
  auto ref = facade().CommitObject(&live, ostCommit(ostWorkItem(hourly, kOstConvStart, end), {}, candidate));
  ASSERT_FALSE(ref);
  // This is the message for a recovery that was tried and answered the same again. A backend
  // without recovery would fail with a different one.
  EXPECT_EQ(ref.error().Text(),
            "invalid download runtime object: publish disposition \"NeedsAuthoritativeRefetch\" is not committed");
  EXPECT_EQ(fx.store->ReadObject(hourly).value(), storedBytes);
}

TEST_F(ObjectStoreDurableTest, ClosedStoreFailsEveryCommit) {
  // The facade is built while the store is open, so the failure must come from the commit meeting
  // a closed store and not from building the backend.
  const ObjectStore open = facade();
  ASSERT_TRUE(fx.store->Close().Text().empty());
  const ctx::Context live;
  auto ref = open.CommitObject(&live, ostConvCommit("[]"));
  ASSERT_FALSE(ref);
  EXPECT_TRUE(oc::HasErrorKind(ref.error(), ErrObjectStoreClosed())) << ref.error().Text();
}

// Candidates of one key that conflict: same window and observation, each
// with a conversation of its own.
std::vector<om::WorkItemObjectCommit> ostRivalCommits(int count) {
  std::vector<om::WorkItemObjectCommit> commits;
  for (int i = 0; i < count; ++i) {
    // The number is inserted between two raw strings: for 0 the records read
    // [{"conversationId":"rival0"}]. Distinct ids give distinct bytes, which the winner check
    // needs to tell the rivals apart.
    commits.push_back(ostConvCommit(R"([{"conversationId":"rival)" + std::to_string(i) + R"("}])"));
  }
  return commits;
}

// Exactly one rival is stored, intact, and every commit names it.
void ostExpectOneWinner(const TempStore& fx, const std::vector<om::WorkItemObjectCommit>& commits,
                        const std::vector<std::string>& winners) {
  // The object is read back from the store, so the winners are held against what is really there.
  // A mix of two rivals would match none of the commits.
  const std::string stored = fx.store->ReadObject(Key(kOstConvKey)).value();
  int matches = 0;
  for (const auto& commit : commits) matches += commit.CanonicalObject == stored ? 1 : 0;
  EXPECT_EQ(matches, 1);
  ASSERT_EQ(winners.size(), commits.size());
  // A failed commit leaves its error text in place of a checksum, so it fails here and shows its
  // reason.
  for (const std::string& winner : winners) EXPECT_EQ(winner, ChecksumBytes(stored));
}

TEST_F(ObjectStoreDurableTest, ConflictingThreadsAgreeOnOneWinner) {
  const std::vector<om::WorkItemObjectCommit> commits = ostRivalCommits(8);
  const ObjectStore shared = facade();
  // Sized before the threads start and never resized while they run. Each thread writes only its
  // own element, so the results need no lock.
  std::vector<std::string> winners(commits.size());
  {
    // The enclosing block ends the life of the threads, which joins them. Only after that may the
    // winners be read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        const ctx::Context live;
        auto ref = shared.CommitObject(&live, commits[i]);
        winners[i] = ref ? ref->Checksum : "error: " + ref.error().Text();
      });
    }
  }
  ostExpectOneWinner(fx, commits, winners);
}

TEST_F(ObjectStoreDurableTest, ConflictingProcessesAgreeOnOneWinner) {
  const std::vector<om::WorkItemObjectCommit> commits = ostRivalCommits(4);
  // A starting gate. Nothing is ever written to it: the children block in read until every write
  // end is closed, and end of file then frees them together. Each child must therefore close its
  // inherited write end, or the read would never return.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (const auto& commit : commits) {
    // One pipe per child carries its answer. The parent closes its write end right after the fork,
    // so later children do not inherit it and the end of file arrives once this child exits.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child leaves through _exit, which skips destructors and exit handlers. It must not
    // return into the test runner or clean up the temporary store that the parent still uses.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the store on its own, as another command would.
      ::close(gate[1]);
      ::close(out[0]);
      char byte;
      (void)!::read(gate[0], &byte, 1);
      // What the parent sees if the child cannot open the store or its backend. It matches no
      // checksum, so such a child fails the test.
      std::string answer = "error: open";
      auto store = NewDurableObjectStore(fx.root, {});
      if (store) {
        auto backend = NewDefaultObjectBackend(*store);
        if (backend) {
          const ctx::Context live;
          // This facade uses the system clock, which does no harm because only the checksum is
          // sent back.
          auto ref = NewObjectStoreWithBackend(fx.root, *backend).CommitObject(&live, commit);
          answer = ref ? ref->Checksum : "error: " + ref.error().Text();
        }
        (void)(*store)->Close();
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every child at once
  std::vector<std::string> winners;
  for (const auto& [pid, fd] : children) {
    // The answer is collected until end of file, since a pipe may deliver it in pieces. Waiting
    // for the exit comes after that, so no child can be stuck writing to a pipe that nobody reads.
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed after sending a good answer would still be caught here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    winners.push_back(answer);
  }
  ostExpectOneWinner(fx, commits, winners);
}

}  // namespace object_store_tests
}  // namespace sellbox::jobruntime
