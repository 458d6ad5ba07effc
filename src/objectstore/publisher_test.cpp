// Tests of the latest-object publisher on a `TempStore` fixture (a durable store on a temporary root).
// They pin its decision against the stored object: commit, keep (an identical republish leaves the file untouched),
// conflict or authoritative refetch, ordered by observation instant, then by records, and one winner per key
// among concurrent publishers.
#include "objectstore/publisher.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

#include "objectcontract/errorkind.hpp"
#include "objectstore/publisher_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::objectstore {
// A named namespace of its own: these files may share one translation unit.
namespace publisher_tests {

using namespace publish_testing;

// Tells a refusal under the object contract from other failures.
// HardReadErrorFailsAndWritesNothing relies on the negative answer, because a stored object that
// fails with this kind is replaced instead of ending the publish.
bool pubtIsContract(const errors::Error& err) {
  return oc::HasErrorKind(err, oc::ErrInvalidObjectContract());
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own store
// and a rename count of its own. That is why tests can compare fx.renames with absolute numbers
// such as 0 or 1.
class PublisherTest : public ::testing::Test {
 protected:
  // Each call builds another publisher over the same fx.store. A publisher holds nothing but that
  // pointer, so two calls in a row behave like one publisher used twice.
  LatestObjectPublisher publisher() { return NewLatestObjectPublisher(fx.store).value(); }

  TempStore fx;
  // The Message key most tests use. Its window is the whole of 2024-05-01 at +08:00, so a
  // candidate for it has to end at 2024-05-02T00:00:00+08:00, which is kDayEnd.
  oc::LogicalKey day = Key(kDayKey);
};

TEST_F(PublisherTest, FirstPublishCommitsAndIdenticalRepublishKeepsFileUntouched) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A","n":1}])");
  auto first = publisher().Publish(Candidate(day, bytes, kDayEnd));
  ASSERT_TRUE(first) << first.error().Text();
  // The four values are the disposition, the checksum of the object that is now stored, its
  // observedThrough, and whether the candidate is satisfied by what is stored.
  EXPECT_EQ(*first, (om::LatestObjectPublishResult{"Committed", ChecksumBytes(bytes), std::string(kDayEnd), true}));
  auto stored = fx.store->ReadMergedObject(day);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, bytes);
  EXPECT_EQ(stored->second, kDayEnd);
  // A commit shows up as one more rename, so the counter reveals a rewrite even when the new bytes
  // would equal the old ones and a content check would see no change.
  const int renamesAfterFirst = fx.renames.load();
  EXPECT_EQ(renamesAfterFirst, 1);

  // Same bytes and same observedThrough as the stored object: the candidate counts as satisfied
  // although nothing is written for it.
  auto second = publisher().Publish(Candidate(day, bytes, kDayEnd));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, (om::LatestObjectPublishResult{"KeptCurrent", ChecksumBytes(bytes), std::string(kDayEnd), true}));
  EXPECT_EQ(fx.renames.load(), renamesAfterFirst);
}

TEST_F(PublisherTest, NonCanonicalCandidateIsStoredCanonically) {
  const std::string canonical = ObjectBytes(day, kDayStart, kDayEnd, R"([{"a":1.50,"conversationId":"A"}])");
  // Differs from the canonical text in its member order, both at the top level and inside the
  // record, in its lack of layout, and in writing the number as 15e-1 where the other has 1.50.
  const std::string loose =
      R"({"window":{"endExclusive":"2024-05-02T00:00:00+08:00","start":"2024-05-01T00:00:00+08:00"},)"
      R"("records":[{"conversationId":"A","a":15e-1}],"scope":{"accountId":"a1","domain":"qk"},"schemaVersion":1})";
  auto result = publisher().Publish(Candidate(day, loose, kDayEnd));
  ASSERT_TRUE(result) << result.error().Text();
  // The reported checksum is taken from the canonical bytes, not from the text handed in.
  // Otherwise two spellings of one object would look like two different objects.
  EXPECT_EQ(result->Checksum, ChecksumBytes(canonical));
  EXPECT_EQ(fx.store->ReadObject(day).value(), canonical);
}

// The stored file of each kind, byte for byte: what a download leaves in the
// store, and what checksums and later reads are taken from.
TEST_F(PublisherTest, StoredFilesKeepTheirBytes) {
  const oc::LogicalKey conv = Key("conversation/qk/a1/20240424_20240430");
  // Here candidate is the object text handed in, while stored is the whole expected file,
  // including the observedThrough member that the candidate text does not contain.
  struct Case {
    const char* name;
    oc::LogicalKey key;
    std::string candidate;
    std::string observedThrough;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"message, loose candidate", day,
       R"({"window":{"endExclusive":"2024-05-02T00:00:00+08:00","start":"2024-05-01T00:00:00+08:00"},)"
       R"("records":[{"text":"\u00e9<\"","conversationId":"A","n":15e-1,"m":[]},{"conversationId":"B","o":{}}],)"
       R"("scope":{"accountId":"a1","domain":"qk"},"schemaVersion":1})",
       "2024-05-02T00:00:00.000+08:00",
       R"({
  "schemaVersion": 1,
  "scope": {
    "domain": "qk",
    "accountId": "a1"
  },
  "window": {
    "start": "2024-05-01T00:00:00+08:00",
    "endExclusive": "2024-05-02T00:00:00+08:00"
  },
  "records": [
    {
      "conversationId": "A",
      "m": [],
      "n": 1.5,
      "text": "é\u003c\""
    },
    {
      "conversationId": "B",
      "o": {}
    }
  ],
  "observedThrough": "2024-05-02T00:00:00+08:00"
}
)"},
      {"conversation, canonical candidate", conv,
       ObjectBytes(conv, "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00",
                   R"([{"conversationId":"A","lastAt":"2024-04-30T10:00:00+08:00"}])"),
       "2024-05-01T00:00:00+08:00",
       R"({
  "schemaVersion": 1,
  "scope": {
    "domain": "qk",
    "accountId": "a1"
  },
  "window": {
    "start": "2024-04-24T09:30:00+08:00",
    "endExclusive": "2024-05-01T00:00:00+08:00"
  },
  "records": [
    {
      "conversationId": "A",
      "lastAt": "2024-04-30T10:00:00+08:00"
    }
  ],
  "observedThrough": "2024-05-01T00:00:00+08:00"
}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = publisher().Publish(Candidate(c.key, c.candidate, c.observedThrough));
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(fx.readRaw(c.key), c.stored);
    // Turns the expected file back into the bare object: cut at the comma before the last
    // observedThrough member, then close the brace again. Searching from the end finds the member
    // at the tail of the file. The checksum and ReadObject both refer to this shorter text, so
    // observedThrough is not part of the checksum.
    const std::string object = c.stored.substr(0, c.stored.rfind(",\n  \"observedThrough\"")) + "\n}\n";
    EXPECT_EQ(result->Checksum, ChecksumBytes(object));
    EXPECT_EQ(fx.store->ReadObject(c.key).value(), object);
  }
}

// The window end is compared as an instant, down to the nanosecond, and not as text.
TEST_F(PublisherTest, ObservationProofMustEndAtWindowEnd) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, "[]");
  struct Case {
    const char* name;
    om::SourceObservationProof proof;
    const char* error;  // empty: published
  };
  // The window ends at 2024-05-02T00:00:00+08:00, which is 2024-05-01T16:00:00Z. So 23:00 at
  // +08:00 is an hour short and one extra nanosecond is too late, while the Z form names the same
  // instant and passes.
  const Case cases[] = {
      {"zero proof", om::SourceObservationProof{}, "invalid object contract: Source observation proof is incomplete"},
      {"an hour early", om::NewCompletePaginationProof("2024-05-01T23:00:00+08:00").value(),
       "invalid object contract: complete pagination observedThrough must equal window.endExclusive"},
      {"a nanosecond late", om::NewCompletePaginationProof("2024-05-02T00:00:00.000000001+08:00").value(),
       "invalid object contract: complete pagination observedThrough must equal window.endExclusive"},
      {"same instant, other offset", om::NewCompletePaginationProof("2024-05-01T16:00:00Z").value(), ""},
  };
  for (const Case& c : cases) {
    // Builds the candidate by hand so that the proof can be empty or disagree with the window.
    auto result = publisher().Publish(om::LatestObjectCandidate{day, bytes, c.proof});
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      // The result repeats the proof's own spelling of the time and does not convert it to the
      // offset the window uses.
      EXPECT_EQ(result->ObservedThrough, "2024-05-01T16:00:00Z") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Text(), c.error) << c.name;
      EXPECT_TRUE(pubtIsContract(result.error())) << c.name;
    }
  }
}

TEST_F(PublisherTest, InvalidCandidatesAreRefusedBeforeAnyWrite) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, "[]");
  // The bytes name account a1 in their scope, so under a key for a2 the object and its key
  // contradict each other.
  const oc::LogicalKey otherAccount = Key("message/qk/a2/20240501");
  EXPECT_FALSE(publisher().Publish(Candidate(otherAccount, bytes, kDayEnd)));
  EXPECT_FALSE(publisher().Publish(Candidate(day, "not json", kDayEnd)));
  // An object kind that is neither Message nor Conversation.
  EXPECT_FALSE(publisher().Publish(Candidate(Key("other/qk/a1/20240501"), bytes, kDayEnd)));
  // A default LogicalKey was never built from a key text and names no object, so it must be
  // refused even though the bytes are well formed.
  auto forged = publisher().Publish(Candidate(oc::LogicalKey{}, bytes, kDayEnd));
  EXPECT_FALSE(forged);
  EXPECT_EQ(fx.renames.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.objectFile(day)));
}

TEST_F(PublisherTest, DamagedStoredFileIsReplaced) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A"}])");
  // One text is cut off in the middle of the JSON; the other is the full object with a space in
  // front, which still parses as JSON but is not what the store writes. Both count as damage.
  for (const std::string& damaged : {std::string("{\"schemaVersion\":"), std::string(" ") + bytes}) {
    // In the second round this overwrites the good file that the first round committed.
    fx.writeRaw(day, damaged);
    auto result = publisher().Publish(Candidate(day, bytes, kDayEnd));
    ASSERT_TRUE(result) << result.error().Text();
    // The second damaged text holds the same records as the candidate, yet the answer is Committed
    // and not KeptCurrent: a damaged file is treated as absent and is not compared.
    EXPECT_EQ(result->Disposition, "Committed");
    EXPECT_EQ(fx.store->ReadObject(day).value(), bytes);
  }
}

TEST_F(PublisherTest, HardReadErrorFailsAndWritesNothing) {
  // A directory where the object file belongs cannot be read for a reason
  // other than absence or damage.
  std::filesystem::create_directories(fx.objectFile(day));
  auto result = publisher().Publish(Candidate(day, ObjectBytes(day, kDayStart, kDayEnd, "[]"), kDayEnd));
  ASSERT_FALSE(result);
  // If this failure counted as a contract error, the publisher would take the path for damaged
  // files and try to replace what is there.
  EXPECT_FALSE(pubtIsContract(result.error()));
  EXPECT_EQ(fx.renames.load(), 0);
}

// Both sides have the same window and the same observedThrough, which leaves only the records to
// decide. Message and Conversation objects follow different rules here.
TEST_F(PublisherTest, EqualObservationDecidesByRecords) {
  const oc::LogicalKey conv = Key("conversation/qk/a1/20240424_20240430");
  const std::string cStart = "2024-04-24T09:30:00+08:00";
  const std::string cEnd = "2024-05-01T00:00:00+08:00";
  const std::string A = R"({"conversationId":"A","text":"hi"})";
  const std::string A2 = R"({"conversationId":"A","text":"changed"})";
  const std::string B = R"({"conversationId":"B","text":"yo"})";
  struct Case {
    const char* name;
    bool message;
    std::string stored;
    std::string candidate;
    std::string disposition;
    bool satisfied;
    bool candidateWins;
  };
  // For a Message, the side that holds all the other's records and more wins: stored [A] against
  // [A,B] commits, and the reverse keeps the stored object and still satisfies the candidate. A
  // changed A is a conflict even when B is added. For a Conversation, an added or missing record
  // is already a conflict.
  const Case cases[] = {
      {"candidate adds B", true, "[" + A + "]", "[" + A + "," + B + "]", "Committed", true, true},
      {"candidate lacks B", true, "[" + A + "," + B + "]", "[" + A + "]", "KeptCurrent", true, false},
      {"A changed", true, "[" + A + "]", "[" + A2 + "]", "Conflict", false, false},
      {"A changed, B added", true, "[" + A + "]", "[" + A2 + "," + B + "]", "Conflict", false, false},
      {"conversation adds B", false, "[" + A + "]", "[" + A + "," + B + "]", "Conflict", false, false},
      {"conversation lacks B", false, "[" + A + "," + B + "]", "[" + A + "]", "Conflict", false, false},
  };
  for (const Case& c : cases) {
    // A store for each case, because the cases share their keys and a result left by one would
    // become the stored side of the next.
    TempStore local;
    const oc::LogicalKey& key = c.message ? day : conv;
    const std::string start = c.message ? std::string(kDayStart) : cStart;
    const std::string end = c.message ? std::string(kDayEnd) : cEnd;
    const std::string stored = ObjectBytes(key, start, end, c.stored);
    const std::string candidate = ObjectBytes(key, start, end, c.candidate);
    Store(local, key, stored, end);
    auto result = NewLatestObjectPublisher(local.store).value().Publish(Candidate(key, candidate, end));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->Disposition, c.disposition) << c.name;
    EXPECT_EQ(result->CandidateSatisfied, c.satisfied) << c.name;
    // On a conflict the result carries the checksum of the stored object, so the caller learns
    // what it lost to.
    const std::string& winner = c.candidateWins ? candidate : stored;
    EXPECT_EQ(result->Checksum, ChecksumBytes(winner)) << c.name;
    EXPECT_EQ(local.store->ReadObject(key).value(), winner) << c.name;
  }
}

TEST_F(PublisherTest, OpenTailsOrderByTheirEnd) {
  // The last part of this key fixes the end only to the hour 13, so windows ending at 13:20 and at
  // 13:40 belong to the same key and compete for one file.
  const oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
  const std::string early = "2024-05-01T13:20:00+08:00";
  const std::string late = "2024-05-01T13:40:00+08:00";
  const std::string earlyBytes = ObjectBytes(tail, kDayStart, early, R"([{"conversationId":"A"}])");
  const std::string lateBytes =
      ObjectBytes(tail, kDayStart, late, R"([{"conversationId":"A"},{"conversationId":"B"}])");

  Store(fx, tail, earlyBytes, early);
  auto later = publisher().Publish(Candidate(tail, lateBytes, late));
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, (om::LatestObjectPublishResult{"Committed", ChecksumBytes(lateBytes), late, true}));

  // The late arrival of the shorter window must not shrink the stored object. The candidate is
  // satisfied, since the stored window reaches past its end, and the result reports the stored
  // checksum and 13:40, not the candidate's own values.
  auto earlier = publisher().Publish(Candidate(tail, earlyBytes, early));
  ASSERT_TRUE(earlier) << earlier.error().Text();
  EXPECT_EQ(*earlier, (om::LatestObjectPublishResult{"KeptCurrent", ChecksumBytes(lateBytes), late, true}));
  EXPECT_EQ(fx.store->ReadObject(tail).value(), lateBytes);
}

TEST_F(PublisherTest, ObservationOrderDecidesAgainstTheStoredInstant) {
  // The stored observedThrough may differ from its window end (it is written
  // beside the object), which reaches every row of the decision.
  const oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
  const std::string t20 = "2024-05-01T13:20:00+08:00";
  const std::string t40 = "2024-05-01T13:40:00+08:00";
  // storedEnd is the window end inside the stored object and storedObserved the time written
  // beside it. The candidate has only one time, because its proof must match its window end.
  struct Case {
    const char* name;
    oc::LogicalKey key;
    std::string storedEnd, storedObserved, candidateEnd, disposition;
    bool satisfied, candidateWins;
  };
  // With equal windows, a later stored time keeps and an earlier one commits, and so does the same
  // instant spelled with Z. In the fourth row the stored window reaches 13:40 but was observed at
  // 13:00, so a candidate observed at 13:20 is not satisfied. In the fifth, the wider candidate
  // was observed at 13:40, before the stored 13:50, and cannot replace it. Equal times with
  // different windows conflict.
  const Case cases[] = {
      {"equal, stored observed later", day, std::string(kDayEnd), "2024-05-02T01:00:00+08:00", std::string(kDayEnd),
       "KeptCurrent", true, false},
      {"equal, stored observed earlier", day, std::string(kDayEnd), "2024-05-01T23:00:00+08:00",
       std::string(kDayEnd), "Committed", true, true},
      {"equal, same instant in another offset", day, std::string(kDayEnd), "2024-05-01T16:00:00Z",
       std::string(kDayEnd), "Committed", true, true},
      {"stored covers, candidate observed later", tail, t40, "2024-05-01T13:00:00+08:00", t20, "KeptCurrent", false,
       false},
      {"candidate expands, observed earlier", tail, t20, "2024-05-01T13:50:00+08:00", t40, "KeptCurrent", false,
       false},
      {"candidate expands, same observation", tail, t20, t40, t40, "Conflict", false, false},
  };
  for (const Case& c : cases) {
    TempStore local;
    const std::string stored = ObjectBytes(c.key, kDayStart, c.storedEnd, "[]");
    const std::string candidate = ObjectBytes(c.key, kDayStart, c.candidateEnd, "[]");
    Store(local, c.key, stored, c.storedObserved);
    // Read after the stored object has been put in place, so that only the publish under test is
    // measured.
    const int renames = local.renames.load();
    auto result = NewLatestObjectPublisher(local.store).value().Publish(Candidate(c.key, candidate, c.candidateEnd));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    const std::string& observed = c.candidateWins ? c.candidateEnd : c.storedObserved;
    EXPECT_EQ(*result, (om::LatestObjectPublishResult{c.disposition, ChecksumBytes(c.candidateWins ? candidate : stored),
                                                      observed, c.satisfied}))
        << c.name;
    EXPECT_EQ(local.renames.load(), renames + (c.candidateWins ? 1 : 0)) << c.name;
    // When the windows are equal the object bytes are identical on both sides, so the time beside
    // the object is what shows which side was kept.
    EXPECT_EQ(local.store->ReadObjectObservedThrough(c.key).value(), observed) << c.name;
  }
}

TEST_F(PublisherTest, OverlappingWindowsNeedAuthoritativeRefetch) {
  // A Conversation leaf fixes only the start day and the end hour, so two
  // windows of one key can overlap without either containing the other.
  const oc::LogicalKey conv = Key("conversation/qk/a1/20240424_2024050110");
  // The stored window runs from 09:30 to 10:05 a week later, the candidate from 10:00 to 10:30.
  // Each holds a stretch the other lacks, so neither can stand in for the other.
  const std::string storedBytes =
      ObjectBytes(conv, "2024-04-24T09:30:00+08:00", "2024-05-01T10:05:00+08:00", R"([{"conversationId":"A"}])");
  const std::string candidateBytes =
      ObjectBytes(conv, "2024-04-24T10:00:00+08:00", "2024-05-01T10:30:00+08:00", R"([{"conversationId":"A"}])");
  Store(fx, conv, storedBytes, "2024-05-01T10:05:00+08:00");
  const int renames = fx.renames.load();
  const auto candidate = Candidate(conv, candidateBytes, "2024-05-01T10:30:00+08:00");

  auto result = publisher().Publish(candidate);
  ASSERT_TRUE(result) << result.error().Text();
  // Unlike a conflict, this result names no winner: checksum and observedThrough are empty, and a
  // caller must look at the disposition before using them.
  EXPECT_EQ(*result, (om::LatestObjectPublishResult{"NeedsAuthoritativeRefetch", "", "", false}));
  EXPECT_EQ(fx.renames.load(), renames);

  // Recovery re-checks its proof, then applies the same decision.
  const auto expected = Coverage(conv, "2024-04-24T10:00:00+08:00", "2024-05-01T10:30:00+08:00");
  auto proof = publisher().NewAuthoritativeRecoveryProof(candidate, expected);
  ASSERT_TRUE(proof) << proof.error().Text();
  // A valid proof does not force the candidate in. The stored object is unchanged, so the recovery
  // gets the same answer as the publish before it.
  auto recovered = publisher().Recover(candidate, *proof);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->Disposition, "NeedsAuthoritativeRefetch");
  EXPECT_EQ(fx.store->ReadObject(conv).value(), storedBytes);
}

TEST_F(PublisherTest, RecoveryProofBindsOneExactCandidate) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A"}])");
  const std::string otherBytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"B"}])");
  const auto candidate = Candidate(day, bytes, kDayEnd);
  const auto exact = Coverage(day, kDayStart, kDayEnd);

  // The candidate is valid and complete, but the expected coverage is that of the following day,
  // so no proof is given.
  auto wrongCoverage = publisher().NewAuthoritativeRecoveryProof(
      candidate, Coverage(Key("message/qk/a1/20240502"), "2024-05-02T00:00:00+08:00", "2024-05-03T00:00:00+08:00"));
  ASSERT_FALSE(wrongCoverage);
  EXPECT_EQ(wrongCoverage.error().Text(),
            "invalid object contract: recovery proof requires exact expected coverage and a complete Source snapshot");

  auto proof = publisher().NewAuthoritativeRecoveryProof(candidate, exact);
  ASSERT_TRUE(proof) << proof.error().Text();
  // Key, window and observedThrough all match the proof, and only the record differs, A against B.
  // The checksum is what exposes the swap.
  auto mismatch = publisher().Recover(Candidate(day, otherBytes, kDayEnd), *proof);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "invalid object contract: authoritative recovery proof does not bind this exact candidate");
  // A default proof can be made by any caller, so it must not match a real candidate.
  EXPECT_FALSE(publisher().Recover(candidate, AuthoritativeRecoveryProof{}));
  EXPECT_EQ(fx.renames.load(), 0);

  // The proof is passed by const reference and is not used up, so the refused attempt above does
  // not stop the right candidate from using it.
  auto recovered = publisher().Recover(candidate, *proof);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->Disposition, "Committed");
}

TEST_F(PublisherTest, ContextAndStoreChecks) {
  const auto candidate = Candidate(day, ObjectBytes(day, kDayStart, kDayEnd, "[]"), kDayEnd);
  auto noContext = publisher().PublishContext(nullptr, candidate);
  ASSERT_FALSE(noContext);
  EXPECT_EQ(noContext.error().Text(), "invalid object contract: publisher context is required");
  // The proof is unusable as well, so the message also pins the order: the context is checked
  // before the proof.
  auto noRecoveryContext = publisher().RecoverContext(nullptr, candidate, AuthoritativeRecoveryProof{});
  ASSERT_FALSE(noRecoveryContext);
  EXPECT_EQ(noRecoveryContext.error().Text(), "invalid object contract: publisher recovery context is required");

  std::stop_source stop;
  // The stop is requested before the context is made. The token shares the source's state, so the
  // context has already ended when the publish starts.
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context().WithStopToken(stop.get_token());
  auto ended = publisher().PublishContext(&cancelled, candidate);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), errors::Condition::Canceled)) << ended.error().Text();
  EXPECT_EQ(fx.renames.load(), 0);

  auto absent = NewLatestObjectPublisher(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().SameValue(ErrObjectStoreClosed()));
  // A default publisher has no store, and it has to report that as an error instead of following a
  // null pointer.
  EXPECT_TRUE(LatestObjectPublisher{}.Publish(candidate).error().SameValue(ErrObjectStoreClosed()));

  // Built while the store is still open, so the error checked below comes from the publish itself
  // and not from making the publisher.
  const LatestObjectPublisher kept = publisher();
  ASSERT_FALSE(fx.store->Close());
  auto closed = kept.Publish(candidate);
  ASSERT_FALSE(closed);
  // Compares the kind and not the exact value, which leaves room for the error to carry further
  // text about where it arose.
  EXPECT_TRUE(oc::HasErrorKind(closed.error(), ErrObjectStoreClosed())) << closed.error().Text();
}

TEST_F(PublisherTest, ConcurrentConflictingPublishersOfOneKeyHaveOneWinner) {
  constexpr int kPublishers = 8;
  std::vector<std::string> bytes;
  for (int i = 0; i < kPublishers; ++i) {
    // Yields records such as [{"conversationId":"A","v":3}]. Every pair differs in the same
    // conversation, so none contains another and whoever comes second must get a conflict.
    bytes.push_back(ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A","v":)" + std::to_string(i) + "}]"));
  }
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves; no lock is needed for the results.
  std::vector<std::expected<om::LatestObjectPublishResult, errors::Error>> results(kPublishers);
  {
    // The inner block ends the life of the vector, and each jthread joins when it is destroyed.
    // Without it the results could be read while threads are still writing.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPublishers; ++i) {
      // The index is captured by value because the loop changes it while the threads run. The rest
      // is captured by reference and outlives the block.
      threads.emplace_back([&, i] { results[i] = publisher().Publish(Candidate(day, bytes[i], kDayEnd)); });
    }
  }
  int committed = 0;
  std::string winner;
  for (int i = 0; i < kPublishers; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    if (results[i]->Disposition == "Committed") {
      ++committed;
      winner = ChecksumBytes(bytes[i]);
    } else {
      EXPECT_EQ(results[i]->Disposition, "Conflict");
    }
  }
  ASSERT_EQ(committed, 1);
  // Losers report the winner's checksum too, since a conflict describes the stored object.
  for (const auto& result : results) EXPECT_EQ(result->Checksum, winner);
  EXPECT_EQ(ChecksumBytes(fx.store->ReadObject(day).value()), winner);
}

TEST_F(PublisherTest, ConcurrentGrowingOpenTailsEndWithTheLatest) {
  const oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
  constexpr int kPublishers = 8;
  std::vector<om::LatestObjectCandidate> candidates;
  for (int i = 0; i < kPublishers; ++i) {
    // The minutes run from 10 to 45 in steps of 5, so they have two digits and stay inside the
    // hour 13 that the key names.
    const std::string end = "2024-05-01T13:" + std::to_string(10 + 5 * i) + ":00+08:00";
    candidates.push_back(Candidate(tail, ObjectBytes(tail, kDayStart, end, "[]"), end));
  }
  std::vector<std::expected<om::LatestObjectPublishResult, errors::Error>> results(kPublishers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPublishers; ++i) {
      threads.emplace_back([&, i] { results[i] = publisher().Publish(candidates[i]); });
    }
  }
  // The order of the threads is open, but each candidate ends satisfied: it either extends the
  // stored window and commits, or finds a longer one that already covers it.
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_TRUE(result->CandidateSatisfied);
  }
  // The last candidate ends at 13:45, later than the others, so no stored object can cover it and
  // it commits whenever its turn comes.
  EXPECT_EQ(results.back()->Disposition, "Committed");
  EXPECT_EQ(fx.store->ReadObject(tail).value(), candidates.back().Object);
  EXPECT_EQ(fx.store->ReadObjectObservedThrough(tail).value(), "2024-05-01T13:45:00+08:00");
}

// Needs no fixture, because the function works on the records text alone and touches no store.
TEST(PublisherConversationIDsTest, CollectsIdsOrRefusesMalformedRecords) {
  auto ids = latestObjectConversationIDs(R"([{"conversationId":"b"},{"other":1},{"conversationId":"b"},{"conversationId":"a"}])");
  ASSERT_TRUE(ids) << ids.error().Text();
  // The record without a conversationId adds the empty string, and the two b records count once.
  EXPECT_EQ(*ids, (std::set<std::string>{"", "a", "b"}));
  // Read a record at a time, whatever the spacing and however deep a record.
  auto spaced = latestObjectConversationIDs(" [ {\"conversationId\":\"b\"} ,\n\t{\"x\":[1,{\"y\":[]}]}\r\n] ");
  ASSERT_TRUE(spaced) << spaced.error().Text();
  EXPECT_EQ(*spaced, (std::set<std::string>{"", "b"}));
  // Covers wrong types, an array cut short, text after the closing bracket, a missing comma and a
  // trailing one. Because the records are read one at a time, the faults after a good first record
  // show that the rest of the text is still checked.
  for (const char* bad : {"[1]", R"({"conversationId":"a"})", R"([{"conversationId":5}])", "[", "null",
                          R"([{"conversationId":5}, {)", R"([{}] [])", R"([{} {}])", R"([{},])"}) {
    auto refused = latestObjectConversationIDs(bad);
    ASSERT_FALSE(refused) << bad;
    // Only the start is compared, since what follows the colon depends on which fault was met.
    EXPECT_TRUE(refused.error().Text().starts_with(
        "invalid object contract: decode Conversation records for conversationId set: "))
        << refused.error().Text();
    EXPECT_TRUE(pubtIsContract(refused.error()));
  }
}

}  // namespace publisher_tests
}  // namespace sellbox::objectstore
