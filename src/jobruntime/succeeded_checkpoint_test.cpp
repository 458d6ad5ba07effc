/*
 * Pins down the succeeded checkpoint, a two-member JSON record that ties one plan item to the
 * checksum of its sealed plan. The format tests check encoding, strict decoding and path
 * derivation without a store. The binding tests seal a plan in a temporary store, bind to it, then
 * commit and read checkpoints through that binding. Sealing has to come before binding, and
 * binding before either operation. The store's rename counter shows whether a commit really wrote
 * a file, and direct file writes plant the foreign or damaged evidence that the binding has to
 * refuse.
 */
#include "jobruntime/succeeded_checkpoint.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobruntime/test_support.hpp"
#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
using jobtest::ErrText;

// The range in this key names its last day, 30 April, while the matching window in sctPlan ends at
// midnight on 1 May, because window ends are exclusive.
constexpr std::string_view kSctConv = "conversation/qk/a1/20240424_20240430";
constexpr std::string_view kSctMsg = "message/qk/a1/20240501";
// Spelled out rather than computed with WorkItemID, so a change in how IDs are derived from keys
// breaks the path test instead of moving both sides together.
constexpr std::string_view kSctMsgWorkItem = "object__ecb740234d2c3142381fc3ceae4b6355d051903b74531e5705c03980a294c885";
// Well-formed, with the 7-character prefix and 64 lower-case hex digits, but unrelated to the plan
// that SctStore seals, so it doubles as another plan's checksum.
const std::string kSctChecksum = "sha256:" + std::string(64, 'a');

// Throwing makes a mistyped fixture key fail with the parser's own text, where dereferencing a
// failed std::expected would be undefined behaviour.
oc::LogicalKey sctKey(std::string_view text) {
  auto key = oc::ParseLogicalKey(text);
  if (!key) throw std::runtime_error(key.error().Text());
  return *key;
}

// The conversation comes first and the message names it as its dependency. Their windows touch at
// midnight on 1 May without overlapping.
AnalysisPlan sctPlan(std::string id = "req-1") {
  AnalysisPlan plan{1, std::move(id), {}};
  plan.Items.push_back(
      AnalysisPlanItem{sctKey(kSctConv), {"2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00"}, std::nullopt});
  plan.Items.push_back(
      AnalysisPlanItem{sctKey(kSctMsg), {"2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00"}, sctKey(kSctConv)});
  return plan;
}

// Hand-written canonical form, independent of the encoder under test. The checksum goes in
// unchecked, so the same helper also builds records with malformed digests.
std::string sctBytes(std::string_view checksum) {
  return "{\n  \"schemaVersion\": 1,\n  \"stagePlanChecksum\": \"" + std::string(checksum) + "\"\n}\n";
}

// A counting store with its plan store and one sealed plan.
struct SctStore : jobtest::CountingStore {
  // The base class opens the store before these initialisers run, so `objects` is ready for the
  // plan store. A failure in either step throws from value() and stops the test at its fixture.
  SctStore()
      : CountingStore("sellbox-checkpoint"),
        plans(NewAnalysisPlanStore(objects, {}).value()),
        sealed(plans.Seal(sctPlan()).value()) {}

  // The request ID is fixed to the default of sctPlan, so this finds files only for the plan
  // sealed by the fixture.
  [[nodiscard]] std::string checkpointFile(std::string_view key) const {
    return root + "/" + SucceededCheckpointRelativePath("req-1", sctKey(key)).value();
  }

  // Declaration order matters: members are initialised in this order, and `sealed` is produced by
  // calling `plans`.
  AnalysisPlanStore plans;
  SealedAnalysisPlan sealed;
};

TEST(SucceededCheckpointFormatTest, CanonicalBytesAndStrictReading) {
  const auto limits = DefaultAnalysisPlanLimits();
  const auto resources = oc::DefaultResourceLimits();
  const std::string good = sctBytes(kSctChecksum);
  // Both directions are checked against the same literal bytes, so an encoder and decoder that
  // drifted together would still be caught.
  EXPECT_EQ(MarshalCanonicalSucceededCheckpointWithLimits({1, kSctChecksum}, limits).value(), good);
  EXPECT_EQ(DecodePersistedSucceededCheckpointWithLimits(good, limits, resources).value(),
            (SucceededCheckpoint{1, kSctChecksum}));

  const std::string p = "invalid object contract: ";
  const std::string badSum = p + "SucceededCheckpoint.stagePlanChecksum must be canonical SHA-256";
  // One brace and 4096 spaces make 4097 bytes, one over the limit.
  std::string oversized = "{" + std::string(4096, ' ');
  // The unknown and duplicate member rows are also laid out on one line, yet they expect the field
  // or syntax fault. That fixes the order of checks: the comparison with the exact canonical bytes
  // comes after them.
  const struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"members swapped", "{\n  \"stagePlanChecksum\": \"" + kSctChecksum + "\",\n  \"schemaVersion\": 1\n}\n",
       p + "persisted SucceededCheckpoint is not exact canonical bytes"},
      {"no final line feed", good.substr(0, good.size() - 1),
       p + "persisted SucceededCheckpoint is not exact canonical bytes"},
      {"upper-case hex", sctBytes("sha256:" + std::string(64, 'A')), badSum},
      {"short digest", sctBytes("sha256:" + std::string(63, 'a')), badSum},
      {"other algorithm", sctBytes("sha512:" + std::string(64, 'a')), badSum},
      {"schema 2", "{\n  \"schemaVersion\": 2,\n  \"stagePlanChecksum\": \"" + kSctChecksum + "\"\n}\n",
       p + "SucceededCheckpoint.schemaVersion must be 1"},
      {"null member", "{\n  \"schemaVersion\": 1,\n  \"stagePlanChecksum\": null\n}\n",
       p + "SucceededCheckpoint fields cannot be null"},
      {"missing member", "{\n  \"schemaVersion\": 1\n}\n",
       p + "SucceededCheckpoint requires field \"stagePlanChecksum\""},
      {"unknown member", "{\"schemaVersion\": 1, \"stagePlanChecksum\": \"" + kSctChecksum + "\", \"x\": 1}",
       p + "SucceededCheckpoint contains unknown or non-canonical field \"x\""},
      {"wrong type", "{\n  \"schemaVersion\": \"1\",\n  \"stagePlanChecksum\": \"" + kSctChecksum + "\"\n}\n", p + R"(decode SucceededCheckpoint: json: cannot unmarshal string into field "schemaVersion" of type int64)"},
      {"fractional version", "{\n  \"schemaVersion\": 1.0,\n  \"stagePlanChecksum\": \"" + kSctChecksum + "\"\n}\n",
       p + R"(decode SucceededCheckpoint: json: cannot unmarshal number 1.0 into field "schemaVersion" of type int64)"},
      {"duplicate member", "{\"schemaVersion\": 1, \"schemaVersion\": 1, \"stagePlanChecksum\": \"" + kSctChecksum + "\"}",
       p + R"(invalid JSON: duplicate object key "schemaVersion")"},
      // Refused on size alone: the text is not even JSON.
      {"oversized", oversized, p + "SucceededCheckpoint exceeds 4096-byte safety limit"},
  };
  for (const auto& c : cases) {
    auto checkpoint = DecodePersistedSucceededCheckpointWithLimits(c.data, limits, resources);
    // Fatal on purpose: error() may be called only on a result that holds no value.
    ASSERT_FALSE(checkpoint) << c.name;
    EXPECT_TRUE(oc::HasErrorKind(checkpoint.error(), oc::ErrInvalidObjectContract())) << c.name;
    EXPECT_EQ(checkpoint.error().Text(), c.want) << c.name;
  }
  // Encoding applies the same field rules as decoding, so a bad record cannot be produced in the
  // first place.
  EXPECT_EQ(ErrText(MarshalCanonicalSucceededCheckpointWithLimits({0, kSctChecksum}, limits)),
            p + "SucceededCheckpoint.schemaVersion must be 1");
  EXPECT_EQ(ErrText(MarshalCanonicalSucceededCheckpointWithLimits({1, "sha256:"}, limits)), badSum);
  // The checkpoint itself is valid here; the empty limits are what gets refused.
  EXPECT_EQ(ErrText(MarshalCanonicalSucceededCheckpointWithLimits({1, kSctChecksum}, {})),
            p + "AnalysisPlanLimits.MaxPlanBytes must be within 256..16777216");
}

TEST(SucceededCheckpointFormatTest, PathIsDerivedFromRequestAndKey) {
  EXPECT_EQ(SucceededCheckpointRelativePath("req-1", sctKey(kSctMsg)).value(),
            "staging/req-1__analysis/checkpoints/" + std::string(kSctMsgWorkItem) + ".json");
  EXPECT_EQ(ErrText(SucceededCheckpointRelativePath("a/b", sctKey(kSctMsg))),
            "unsafe download runtime path: analysisRequestId contains unsafe character");
  // The text says message while the separate kind says conversation, a contradiction that the
  // parser would not yield. Both the path and the ID derivation must notice it.
  const auto forged = oc::LogicalKeyForge::Make(std::string(kSctMsg), "conversation", {"qk", "a1"}, "20240501");
  EXPECT_EQ(ErrText(SucceededCheckpointRelativePath("req-1", forged)),
            "invalid object contract: forged LogicalKey value");
  EXPECT_EQ(ErrText(WorkItemID(forged)), "invalid object contract: forged LogicalKey value");
}

TEST(SucceededCheckpointBindingTest, BindsOnlyTheStoredPlan) {
  SctStore fx;
  auto binding = fx.plans.BindSucceededCheckpoints(fx.sealed);
  ASSERT_TRUE(binding) << binding.error().Text();
  EXPECT_EQ(binding->AnalysisRequestID(), "req-1");
  EXPECT_EQ(binding->StagePlanChecksum(), fx.sealed.Checksum());

  // Never sealed: the kind, then the read error's own text.
  auto unsealedPlan = sctPlan("req-2");
  // Builds a sealed value by hand without storing it, so req-2 has well-formed bytes but no plan
  // in the store.
  const std::string bytes = MarshalCanonicalAnalysisPlan(unsealedPlan).value();
  auto unsealed = fx.plans.BindSucceededCheckpoints(sealedAnalysisPlan(unsealedPlan, bytes));
  ASSERT_FALSE(unsealed);
  EXPECT_TRUE(oc::HasErrorKind(unsealed.error(), ErrAnalysisPlanNotSealed()));
  const auto readErr = fx.plans.Read("req-2");
  ASSERT_FALSE(readErr);
  // Comparing with a live Read keeps the expectation independent of the temporary root, which the
  // read error may mention.
  EXPECT_EQ(unsealed.error().Text(), "analysis plan is not sealed: " + readErr.error().Text());

  // The request is sealed, but with other bytes than the value presented.
  auto otherBytes =
      fx.plans.BindSucceededCheckpoints(sealedAnalysisPlan(fx.sealed.Plan(), fx.sealed.CanonicalBytes() + "\n"));
  // One extra line feed is enough: the plan is equal, but binding compares the bytes.
  ASSERT_FALSE(otherBytes);
  EXPECT_TRUE(otherBytes.error().SameValue(ErrAnalysisPlanBindingMismatch()));

  auto empty = fx.plans.BindSucceededCheckpoints(SealedAnalysisPlan{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameValue(ErrAnalysisPlanBindingMismatch()));
}

TEST(SucceededCheckpointBindingTest, CommitIsWriteOnceAndReadBack) {
  SctStore fx;
  auto binding = fx.plans.BindSucceededCheckpoints(fx.sealed).value();
  // Taken after sealing and binding, so renames made by that setup do not count.
  const int before = fx.renames.load();
  // The second pass repeats a finished commit. It must succeed with the same value, while the
  // counter below rises by one and not two.
  for (int i = 0; i < 2; ++i) {
    auto committed = binding.CommitSucceeded(sctKey(kSctMsg));
    ASSERT_TRUE(committed) << committed.error().Text();
    EXPECT_EQ(*committed, (SucceededCheckpoint{1, fx.sealed.Checksum()}));
  }
  EXPECT_EQ(fx.renames.load(), before + 1);
  EXPECT_EQ(fx.readFile(fx.checkpointFile(kSctMsg)), sctBytes(fx.sealed.Checksum()));
  EXPECT_EQ(binding.ReadSucceeded(sctKey(kSctMsg)).value(), (SucceededCheckpoint{1, fx.sealed.Checksum()}));

  // An item no worker finished.
  auto missing = binding.ReadSucceeded(sctKey(kSctConv));
  ASSERT_FALSE(missing);
  // The NotExist condition is what lets a caller tell an unfinished item from a damaged or foreign
  // checkpoint.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist)) << missing.error().Text();
}

TEST(SucceededCheckpointBindingTest, RefusesForeignKeysAndForeignEvidence) {
  SctStore fx;
  auto binding = fx.plans.BindSucceededCheckpoints(fx.sealed).value();
  // The text matches a planned key, but the scope names another account, so matching on text alone
  // would wrongly accept it.
  const auto forged = oc::LogicalKeyForge::Make(std::string(kSctMsg), "message", {"qk", "other"}, "20240501");
  // The first key is valid but its day, 2 May, is not in the plan; the second is the forged one.
  // Both operations must give the same mismatch.
  for (const oc::LogicalKey& key : {sctKey("message/qk/a1/20240502"), forged}) {
    auto committed = binding.CommitSucceeded(key);
    ASSERT_FALSE(committed) << key.String();
    EXPECT_TRUE(committed.error().SameValue(ErrAnalysisPlanBindingMismatch()));
    auto read = binding.ReadSucceeded(key);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().SameValue(ErrAnalysisPlanBindingMismatch()));
  }

  // Evidence of another plan of the same request: never overwritten, never accepted.
  const std::string path = fx.checkpointFile(kSctMsg);
  const std::string foreign = sctBytes(kSctChecksum);
  // Written straight to disk, bypassing the binding, to stand for a checkpoint left by a different
  // plan.
  fx.writeFile(path, foreign);
  auto committed = binding.CommitSucceeded(sctKey(kSctMsg));
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().SameValue(ErrSucceededCheckpointAlreadyCommitted()));
  EXPECT_EQ(committed.error().Text(), "succeeded checkpoint is already committed with different bytes");
  EXPECT_EQ(fx.readFile(path), foreign);
  auto read = binding.ReadSucceeded(sctKey(kSctMsg));
  ASSERT_FALSE(read);
  // The same file yields different errors: commit reports a conflict with existing bytes, read
  // reports evidence that does not belong to this plan.
  EXPECT_TRUE(read.error().SameValue(ErrAnalysisPlanBindingMismatch()));

  // Damaged files are reported by both ways in, the big one before parsing.
  fx.writeFile(path, std::string(4097, '{'));
  EXPECT_EQ(ErrText(binding.ReadSucceeded(sctKey(kSctMsg))),
            "invalid object contract: persisted file \"staging/req-1__analysis/checkpoints/" +
                std::string(kSctMsgWorkItem) + ".json\" exceeds 4096-byte limit");
  // Dropping the opening brace leaves invalid JSON under the size limit. Commit must refuse it
  // too, not repair the file by overwriting it.
  fx.writeFile(path, sctBytes(fx.sealed.Checksum()).substr(1));
  EXPECT_FALSE(binding.CommitSucceeded(sctKey(kSctMsg)));
  EXPECT_FALSE(binding.ReadSucceeded(sctKey(kSctMsg)));
}

TEST(SucceededCheckpointBindingTest, ClosedStores) {
  AnalysisPlanCheckpointBinding unbound;
  EXPECT_TRUE(unbound.CommitSucceeded(sctKey(kSctMsg)).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(unbound.ReadSucceeded(sctKey(kSctMsg)).error().SameValue(ErrObjectStoreClosed()));
  // An empty sealed plan gives a binding mismatch on an open store, so this result shows that the
  // closed check comes first.
  EXPECT_TRUE(
      AnalysisPlanStore{}.BindSucceededCheckpoints(SealedAnalysisPlan{}).error().SameValue(ErrObjectStoreClosed()));

  SctStore fx;
  auto binding = fx.plans.BindSucceededCheckpoints(fx.sealed).value();
  // Close returns an error value that is false on success. The binding was made while the store
  // was open and must still notice the closing.
  ASSERT_FALSE(fx.objects->Close());
  EXPECT_TRUE(binding.CommitSucceeded(sctKey(kSctMsg)).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(binding.ReadSucceeded(sctKey(kSctMsg)).error().SameValue(ErrObjectStoreClosed()));
}

TEST(SucceededCheckpointBindingTest, ConcurrentCommitsOfOneKeyWriteOnce) {
  SctStore fx;
  auto binding = fx.plans.BindSucceededCheckpoints(fx.sealed).value();
  // Set after sealing and binding so that just the commits are slowed; 20 ms before each rename
  // gives the other threads time to arrive.
  fx.delayMs = 20;
  const int before = fx.renames.load();
  constexpr int kThreads = 6;
  // Releases all six threads together, so they compete instead of running one after another.
  std::barrier start(kThreads);
  std::atomic<int> succeeded{0};
  {
    // The enclosing block ends the vector's life, and each jthread joins on destruction, so the
    // counter is final when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (binding.CommitSucceeded(sctKey(kSctMsg))) succeeded.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(succeeded.load(), kThreads);
  // Six successes but one rename: the losers of the race must recognise the winner's identical
  // bytes as their own result.
  EXPECT_EQ(fx.renames.load(), before + 1);
  EXPECT_EQ(fx.readFile(fx.checkpointFile(kSctMsg)), sctBytes(fx.sealed.Checksum()));
}

}  // namespace
}  // namespace sellbox::jobruntime
