/*
 * Exercises how a reuse request is checked and then resolved against a store on a temporary root.
 * Requests go straight to `prepareReuseRequest` for the contract checks, or to a resolver that
 * answers "Hit" with the stored bytes or "NeedsFullRefetch" with empty fields. The tests keep two
 * outcomes apart: an object that is absent, damaged, oversized or too short gives a successful
 * result asking for a refetch, while a missing or cancelled context, a closed store or a hard read
 * failure comes back as an error. Stored files are written through `Store` or raw, so damaged
 * bytes can reach the resolver.
 */
#include "objectstore/reuse_resolver.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <vector>

#include "objectcontract/errorkind.hpp"
#include "objectstore/publisher_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::objectstore {
// A named namespace of its own: these files may share one translation unit.
namespace reuse_resolver_tests {

using namespace publish_testing;

// GoogleTest builds a new fixture for each test, so the tests here start with a `TempStore` of
// their own and an object stored by one cannot turn another's refetch into a hit.
class ReuseResolverTest : public ::testing::Test {
 protected:
  ReuseResolver resolver() { return NewReuseResolver(fx.store).value(); }

  TempStore fx;
  oc::LogicalKey day = Key(kDayKey);
  oc::LogicalKey tail = Key("message/qk/a1/20240501_2024050113");
};

TEST(ReuseRequestTest, PreparationRefusesRequestsThatDoNotNameTheirKeyExactly) {
  oc::ResourceLimits limits = oc::DefaultResourceLimits();
  // The small limit puts the boundary within reach: three ids are prepared, four fail with the
  // "3-item" text below.
  limits.MaxRecords = 3;
  const oc::LogicalKey day = Key(kDayKey);
  const oc::LogicalKey conv = Key("conversation/qk/a1/20240424_20240430");
  const auto dayRequest = [&](std::vector<std::string> ids) { return Request(day, kDayStart, kDayEnd, std::move(ids)); };
  // Starts from a request that prepares without error and changes one field, so the identity error
  // can come from nothing else. `otherKind` is built the same way.
  om::ReuseRequest otherAccount = dayRequest({});
  otherAccount.RequiredCoverage.Scope.AccountID = "a2";
  om::ReuseRequest otherKind = dayRequest({});
  otherKind.RequiredCoverage.Kind = "conversation";
  struct Case {
    const char* name;
    om::ReuseRequest request;
    const char* error;  // empty: prepared
  };
  const Case cases[] = {
      {"message without ids", dayRequest({}), ""},
      {"MaxRecords ids", dayRequest({"c1", "c2", "c3"}), ""},
      {"other account", otherAccount, "RequiredCoverage identity must exactly match logicalKey"},
      {"other kind", otherKind, "RequiredCoverage identity must exactly match logicalKey"},
      {"window not the key's day", Request(day, kDayStart, "2024-05-01T12:00:00+08:00"),
       "RequiredCoverage must be a valid exact StagePlan window"},
      {"conversation with ids", Request(conv, "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00", {"c1"}),
       "ExpectedConversationIDs apply only to Message reuse"},
      {"one id too many", dayRequest({"c1", "c2", "c3", "c4"}), "ExpectedConversationIDs exceeds 3-item safety limit"},
      {"padded id", dayRequest({" c1"}), "expected conversationId must be non-empty and canonical"},
      {"empty id", dayRequest({""}), "expected conversationId must be non-empty and canonical"},
      {"repeated id", dayRequest({"c1", "c1"}), "duplicate expected conversationId \"c1\""},
  };
  for (const Case& c : cases) {
    auto prepared = prepareReuseRequest(limits, c.request);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().Text();
      // An absent id list counts as zero ids, the same as an empty one.
      EXPECT_EQ(prepared->expectedIDs.size(), c.request.ExpectedConversationIDs.value_or(std::vector<std::string>{}).size()) << c.name;
    } else {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error().Text(), std::string("invalid object contract: ") + c.error) << c.name;
      // Text and kind are checked separately: callers branch on the kind, which the text alone
      // does not prove.
      EXPECT_TRUE(oc::HasErrorKind(prepared.error(), oc::ErrInvalidObjectContract())) << c.name;
    }
  }
  // The same request is prepared in the first case above, so the refusal comes from the
  // value-initialized limits.
  EXPECT_FALSE(prepareReuseRequest(oc::ResourceLimits{}, dayRequest({})));
}

TEST_F(ReuseResolverTest, StoredObjectThatCoversTheRequestIsAHit) {
  const std::string bytes = ObjectBytes(tail, kDayStart, "2024-05-01T13:40:00+08:00", R"([{"conversationId":"A"}])");
  Store(fx, tail, bytes, "2024-05-01T13:40:00+08:00");
  std::vector<std::string> hooked;
  auto hookedResolver = NewReuseResolver(fx.store, [&](std::string_view step, const oc::LogicalKey& key) {
                          hooked.push_back(std::string(step) + " " + key.String());
                        }).value();

  // The request's expected ids take no part in the decision.
  auto hit = hookedResolver.Resolve(Request(tail, kDayStart, "2024-05-01T13:20:00+08:00", {"Z"}));
  ASSERT_TRUE(hit) << hit.error().Text();
  EXPECT_EQ(*hit, (om::ReuseResult{"Hit", bytes, ChecksumBytes(bytes), "2024-05-01T13:40:00+08:00"}));
  // Compared before the second `Resolve`, because that call may run the hook and add to `hooked`
  // again.
  EXPECT_EQ(hooked, std::vector<std::string>{"AfterObject " + tail.String()});
  // Asking for exactly the stored end, 13:40 for 13:40, is still covered.
  auto again = hookedResolver.Resolve(Request(tail, kDayStart, "2024-05-01T13:40:00+08:00"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hit);

  // Ten minutes past the stored end loses the hit, and the result then carries no bytes, checksum
  // or time.
  auto shorter = resolver().Resolve(Request(tail, kDayStart, "2024-05-01T13:50:00+08:00"));
  ASSERT_TRUE(shorter) << shorter.error().Text();
  EXPECT_EQ(*shorter, (om::ReuseResult{"NeedsFullRefetch", "", "", ""}));
}

TEST_F(ReuseResolverTest, MissingOrDamagedObjectsNeedARefetch) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A"}])");
  const std::string persisted = mergedObjectBytes(day, bytes, kDayEnd, oc::DefaultResourceLimits()).value();
  const std::string scopeLines = "    \"domain\": \"qk\",\n    \"accountId\": \"a1\"\n";
  std::string reordered = persisted;
  // Swaps two neighbouring members. The JSON means the same and has the same length, so what the
  // resolver reacts to is the byte order.
  reordered.replace(reordered.find(scopeLines), scopeLines.size(),
                    "    \"accountId\": \"a1\",\n    \"domain\": \"qk\"\n");
  struct Case {
    const char* name;
    std::string file;  // empty: no file
  };
  const Case cases[] = {
      {"no file", ""},
      {"extra space", " " + persisted},
      {"tab indentation", std::string(persisted).replace(persisted.find("  "), 2, "\t")},
      {"members reordered", reordered},
      {"records not objects", mergedObjectBytes(day, ObjectBytes(day, kDayStart, kDayEnd, "[1]"), kDayEnd,
                                                oc::DefaultResourceLimits())
                                  .value()},
      {"other account's object", mergedObjectBytes(Key("message/qk/a2/20240501"),
                                                   ObjectBytes(Key("message/qk/a2/20240501"), kDayStart, kDayEnd, "[]"),
                                                   kDayEnd, oc::DefaultResourceLimits())
                                     .value()},
  };
  for (const Case& c : cases) {
    // A store per case, so the file of one case is gone before the next and "no file" really finds
    // none.
    TempStore local;
    if (!c.file.empty()) local.writeRaw(day, c.file);
    // Guards the table itself: a replacement that changed nothing would leave a good object and
    // the case would test no damage.
    ASSERT_NE(c.file, persisted) << c.name;
    auto result = NewReuseResolver(local.store).value().Resolve(Request(day, kDayStart, kDayEnd));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->Disposition, "NeedsFullRefetch") << c.name;
    EXPECT_TRUE(result->CanonicalObject.empty()) << c.name;
  }
}

TEST_F(ReuseResolverTest, FileOverTheStoreSizeLimitNeedsARefetch) {
  const std::string bytes = ObjectBytes(day, kDayStart, kDayEnd, R"([{"conversationId":"A"}])");
  const std::string persisted = mergedObjectBytes(day, bytes, kDayEnd, oc::DefaultResourceLimits()).value();
  oc::ResourceLimits limits = oc::DefaultResourceLimits();
  // One byte below the file's size, the nearest limit that refuses it: a 500-byte file would get
  // 499.
  limits.MaxObjectBytes = static_cast<std::int64_t>(persisted.size()) - 1;
  TempStore small(limits);
  small.writeRaw(day, persisted);
  auto result = NewReuseResolver(small.store).value().Resolve(Request(day, kDayStart, kDayEnd));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Disposition, "NeedsFullRefetch");
}

TEST_F(ReuseResolverTest, HardReadErrorsAndChecksFail) {
  // A directory where the object file belongs makes the read fail for a reason other than absence.
  // That must surface as an error, and not as a contract error.
  std::filesystem::create_directories(fx.objectFile(day));
  auto hard = resolver().Resolve(Request(day, kDayStart, kDayEnd));
  ASSERT_FALSE(hard);
  EXPECT_FALSE(oc::HasErrorKind(hard.error(), oc::ErrInvalidObjectContract())) << hard.error().Text();

  auto noContext = resolver().ResolveContext(nullptr, Request(day, kDayStart, kDayEnd));
  ASSERT_FALSE(noContext);
  EXPECT_EQ(noContext.error().Text(), "invalid object contract: resolver context is required");

  std::stop_source stop;
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context().WithStopToken(stop.get_token());
  // The hook counts steps reached. Zero at the end shows that cancellation was noticed before the
  // object step, not after it.
  int reads = 0;
  auto counting = NewReuseResolver(fx.store, [&](std::string_view, const oc::LogicalKey&) { ++reads; }).value();
  auto ended = counting.ResolveContext(&cancelled, Request(day, kDayStart, kDayEnd));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), errors::Condition::Canceled));
  EXPECT_EQ(reads, 0);

  // A null store and a default-constructed resolver report the same closed-store value, at
  // construction and at the first call respectively.
  EXPECT_TRUE(NewReuseResolver(nullptr).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(ReuseResolver{}.Resolve(Request(day, kDayStart, kDayEnd)).error().SameValue(ErrObjectStoreClosed()));
}

}  // namespace reuse_resolver_tests
}  // namespace sellbox::objectstore
