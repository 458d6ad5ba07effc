/*
 * Tests the default backend against a temporary store, both through its refusals and through its
 * forwarding. A table of named lambdas gives the five operations one signature, so the same checks
 * can run over capture, publish, read, resolve and recover alike. The fixture supplies one key
 * with matching object bytes, candidate and reuse request. The last test ends the context from
 * inside the resolver's read hook to reach the check that follows a successful resolve.
 */
#include "objectstore/object_backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <vector>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/publisher_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::objectstore {
// A named namespace of its own: these files may share one translation unit.
namespace object_backend_tests {

using namespace publish_testing;

// Reduces the different result types to a plain error, with the empty error standing for success.
errors::Error obtErrorOf(const auto& result) { return result ? errors::Error{} : result.error(); }

// Every backend operation on one key, by name.
std::vector<std::pair<const char*, std::function<errors::Error(const ObjectBackend&, const ctx::Context*)>>> obtOps(
    const om::LatestObjectCandidate& candidate, const om::ReuseRequest& request) {
  // The lambdas capture by value, so the table does not depend on the arguments it was built from.
  return {
      {"capture", [=](const ObjectBackend& b, const ctx::Context* c) { return obtErrorOf(b.Capture(c, {request})); }},
      {"publish", [=](const ObjectBackend& b, const ctx::Context* c) { return obtErrorOf(b.Publish(c, candidate)); }},
      {"read",
       [=](const ObjectBackend& b, const ctx::Context* c) { return obtErrorOf(b.Read(c, candidate.LogicalKey)); }},
      {"resolve", [=](const ObjectBackend& b, const ctx::Context* c) { return obtErrorOf(b.Resolve(c, request)); }},
      {"recover",
       [=](const ObjectBackend& b, const ctx::Context* c) {
         // Recover is not part of ObjectBackend. The cast to a reference throws std::bad_cast for
         // a backend that does not offer recovery, which fails the test.
         const auto& recovery = dynamic_cast<const AuthoritativeRecoveryBackend&>(b);
         return obtErrorOf(recovery.Recover(c, candidate, request.RequiredCoverage));
       }},
  };
}

class ObjectBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<DefaultObjectBackend> backend() { return NewDefaultObjectBackend(fx.store).value(); }

  TempStore fx;
  // The declaration order matters, because members are initialized in it: bytes is built from day,
  // and candidate from both.
  oc::LogicalKey day = Key(kDayKey);
  std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"c1"}])");
  om::LatestObjectCandidate candidate = Candidate(day, bytes, kDayEnd);
  om::ReuseRequest request = Request(day, kDayStart, kDayEnd);
};

TEST_F(ObjectBackendTest, ConstructionNeedsAnOpenStoreAndValidLimits) {
  auto none = NewDefaultObjectBackend(nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameValue(ErrObjectStoreClosed()));

  // One limit set and the other zero is an error, unlike limits left entirely at zero.
  auto badLimits = NewDefaultObjectBackend(fx.store, {}, om::FinalizeCaptureLimits{1, 0});
  ASSERT_FALSE(badLimits);
  EXPECT_TRUE(oc::HasErrorKind(badLimits.error(), oc::ErrInvalidObjectContract())) << badLimits.error().Text();

  // Close returns an error value that is false on success.
  ASSERT_FALSE(fx.store->Close());
  auto closed = NewDefaultObjectBackend(fx.store);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(oc::HasErrorKind(closed.error(), ErrObjectStoreClosed())) << closed.error().Text();
}

TEST_F(ObjectBackendTest, EveryOperationChecksPartsStoreAndContextFirst) {
  const auto ops = obtOps(candidate, request);
  const std::shared_ptr<DefaultObjectBackend> open = backend();
  const DefaultObjectBackend empty;
  std::stop_source stop;
  // The stop is requested before the context is made, so the context has ended at its first check.
  stop.request_stop();
  const ctx::Context ended = ctx::Context().WithStopToken(stop.get_token());
  const ctx::Context live;
  for (const auto& [name, op] : ops) {
    EXPECT_TRUE(op(empty, &live).SameValue(ErrObjectStoreClosed())) << name;
    EXPECT_EQ(op(*open, nullptr).Text(), "invalid object contract: object backend context is required") << name;
    EXPECT_TRUE(errors::Is(op(*open, &ended), errors::Condition::Canceled)) << name;
  }
  // Tested before the store is closed, so that a failed read shows an absent object and not a
  // closed store.
  EXPECT_FALSE(fx.store->ReadObject(day)) << "nothing may be published by a refused call";

  // The backend was made while the store was open; its operations must still notice the close.
  ASSERT_FALSE(fx.store->Close());
  for (const auto& [name, op] : ops) {
    EXPECT_TRUE(oc::HasErrorKind(op(*open, &live), ErrObjectStoreClosed())) << name;
  }
}

TEST_F(ObjectBackendTest, OperationsForwardToTheStoreParts) {
  const std::shared_ptr<DefaultObjectBackend> open = backend();
  const ctx::Context live;
  // The key has no object yet, so the candidate is committed without a comparison. The read,
  // resolve, capture and recovery below depend on this object.
  auto published = open->Publish(&live, candidate);
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(published->Disposition, om::LatestObjectCommitted);

  // Read hands back the object without the stored observation instant.
  EXPECT_EQ(open->Read(&live, day).value(), bytes);
  auto resolved = open->Resolve(&live, request);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Disposition, om::ReuseHit);
  EXPECT_EQ(resolved->Checksum, ChecksumBytes(bytes));
  auto captured = open->Capture(&live, {request});
  ASSERT_TRUE(captured) << captured.error().Text();
  EXPECT_EQ(captured->Disposition, om::FinalizeCaptured);

  // Recovery binds the candidate to the coverage the caller expects.
  auto recovered = open->Recover(&live, candidate, request.RequiredCoverage);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  // Recovery decides like a publish. Coverage, instant and bytes all equal the stored object, so
  // it is kept and nothing is written.
  EXPECT_EQ(recovered->Disposition, om::LatestObjectKeptCurrent);
  const oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
  const om::LatestObjectCandidate tailCandidate =
      Candidate(tail, ObjectBytes(tail, kDayStart, "2024-05-01T13:20:00+08:00", "[]"), "2024-05-01T13:20:00+08:00");
  // The candidate reaches 13:20 but the expected coverage ends at 13:00, so no proof is made and
  // the publish is never reached.
  auto wrongCoverage = open->Recover(&live, tailCandidate, Coverage(tail, kDayStart, "2024-05-01T13:00:00+08:00"));
  ASSERT_FALSE(wrongCoverage);
  EXPECT_TRUE(oc::HasErrorKind(wrongCoverage.error(), oc::ErrInvalidObjectContract())) << wrongCoverage.error().Text();
  EXPECT_FALSE(fx.store->ReadObject(tail));
}

TEST_F(ObjectBackendTest, AContextEndingDuringAResolveWinsOverItsHit) {
  Store(fx, day, bytes, kDayEnd);
  std::stop_source stop;
  // The context is live when Resolve first checks it and ends while the resolver reads. The hook
  // holds stop by reference, which is why stop is declared before the backend.
  auto made = NewDefaultObjectBackend(fx.store, [&](std::string_view, const oc::LogicalKey&) { stop.request_stop(); });
  ASSERT_TRUE(made) << made.error().Text();
  const ctx::Context cancellable = ctx::Context().WithStopToken(stop.get_token());
  auto resolved = (*made)->Resolve(&cancellable, request);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(errors::Is(resolved.error(), errors::Condition::Canceled)) << resolved.error().Text();
}

}  // namespace object_backend_tests
}  // namespace sellbox::objectstore
