// Tests of the finalize capture over three day keys given out of order, one stored with two records.
// They pin that objects are captured in key order with no bytes kept, that a changed or replaced file is refused
// when read again, and when the answer is a refetch of missing or damaged keys or a retry of the whole capture.
#include "objectstore/finalize_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <vector>

#include "objectcontract/errorkind.hpp"
#include "objectstore/publisher_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::objectstore {
// A named namespace of its own: these files may share one translation unit.
namespace finalize_capture_tests {

using namespace publish_testing;

// Three day keys given out of order; b is stored with two records.
class FinalizeCaptureTest : public ::testing::Test {
 protected:
  FinalizeCaptureTest() {
    for (const char* day : {"20240503", "20240501", "20240502"}) {
      // Key order differs from index order: index 0 is 20240503, 1 is 20240501 and 2 is 20240502.
      // The tests rely on this to tell sorted results from ones left in the order given.
      const oc::LogicalKey key = Key(std::string("message/qk/a1/") + day);
      const std::string start = std::string(day).substr(0, 4) + "-05-" + std::string(day).substr(6) + "T00:00:00+08:00";
      // The window ends at midnight of the next day: "20240503" gives 3 + 1 = 4, hence 2024-05-04.
      // The fixed "0" before the number fits end days below 10, so a later day added to the list
      // needs other padding.
      const std::string end = "2024-05-0" + std::to_string(std::stoi(std::string(day).substr(6)) + 1) + "T00:00:00+08:00";
      const std::string records =
          key.Leaf() == "20240502" ? R"([{"conversationId":"A"},{"conversationId":"B"}])" : R"([{"conversationId":"A"}])";
      keys.push_back(key);
      requests.push_back(Request(key, start, end, {"A"}));
      objects.push_back(ObjectBytes(key, start, end, records));
      ends.push_back(end);
    }
  }

  // Filling the store is left out of the constructor so that a test can start with an empty or
  // partly filled one.
  void storeAll() {
    for (std::size_t i = 0; i < keys.size(); ++i) Store(fx, keys[i], objects[i], ends[i]);
  }
  FinalizeSnapshotter snapshotter(om::FinalizeCaptureLimits limits = {}, FinalizeCaptureReadHook hook = {}) {
    // The resolver can be a local although it is passed by pointer, because the snapshotter holds
    // its resolver as a value. It must be built on the same store, or construction is refused and
    // value() throws.
    const ReuseResolver resolver = NewReuseResolver(fx.store).value();
    return NewFinalizeSnapshotter(fx.store, &resolver, limits, std::move(hook)).value();
  }
  // What the capture charges for the requests before reading anything.
  std::int64_t metadataBytes() const {
    // This sum has to follow the snapshotter's own charge exactly, since the budget tests go one
    // byte below it. Each request costs a flat 2048 plus the lengths of its strings; the key
    // "message/qk/a1/20240501" adds 22.
    std::int64_t total = 0;
    for (const om::ReuseRequest& r : requests) {
      total += 2048 + static_cast<std::int64_t>(r.LogicalKey.String().size() + r.RequiredCoverage.Scope.Domain.size() +
                                                r.RequiredCoverage.Scope.AccountID.size() +
                                                r.RequiredCoverage.Window.Start.size() +
                                                r.RequiredCoverage.Window.EndExclusive.size());
      // Each expected ID costs 128 plus its length, so "A" adds 129. A request without an ID list
      // adds nothing here.
      for (const std::string& id : r.ExpectedConversationIDs.value_or(std::vector<std::string>{})) total += 128 + static_cast<std::int64_t>(id.size());
    }
    return total;
  }

  TempStore fx;
  // The same index in these four vectors means the same day, so a change to one must be made in
  // the others too.
  std::vector<oc::LogicalKey> keys;  // in the order given: 03, 01, 02
  std::vector<om::ReuseRequest> requests;
  std::vector<std::string> objects;
  std::vector<std::string> ends;
};

TEST_F(FinalizeCaptureTest, CapturesEveryObjectInKeyOrder) {
  storeAll();
  std::vector<std::string> completed;
  // The hook appends to the vector without a lock. That works because a capture with a hook reads
  // its keys one after another, which the check of the completed order below also pins.
  auto result = snapshotter({}, [&](std::string_view phase, const oc::LogicalKey& key) {
                  completed.push_back(std::string(phase) + " " + key.Leaf());
                }).Capture(requests);
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->Disposition, "Captured");
  ASSERT_TRUE(result->Capture.has_value());
  EXPECT_TRUE(result->NeedsFullRefetchKeys.empty());
  const auto& items = result->Capture->Items;
  ASSERT_EQ(items.size(), 3u);
  // Maps a place in the sorted result to the index in the fixture: items[0] is keys[1], items[1]
  // is keys[2] and items[2] is keys[0].
  const std::size_t order[] = {1, 2, 0};  // 01, 02, 03
  std::map<std::string, std::string> checksums;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t j = order[i];
    EXPECT_EQ(items[i].LogicalKey, keys[j]);
    EXPECT_EQ(items[i].Size, static_cast<std::int64_t>(objects[j].size()));
    EXPECT_EQ(items[i].Checksum, ChecksumBytes(objects[j]));
    // The expected value is the end that storeAll handed to Store for this object, so it must
    // travel through the store into the captured item.
    EXPECT_EQ(items[i].ObservedThrough, ends[j]);
    // The capture keeps no bytes: its users read them again from the store.
    EXPECT_EQ(result->Capture->ReadVerified(items[i]).value(), objects[j]);
    checksums[keys[j].String()] = ChecksumBytes(objects[j]);
  }
  EXPECT_EQ(result->Capture->ObjectChecksums, checksums);
  EXPECT_EQ(completed, (std::vector<std::string>{"ObjectCompleted 20240501", "ObjectCompleted 20240502",
                                                 "ObjectCompleted 20240503"}));

  // Without a hook the objects are read side by side: the capture is the same.
  auto parallel = snapshotter().Capture(requests);
  ASSERT_TRUE(parallel) << parallel.error().Text();
  ASSERT_TRUE(parallel->Capture.has_value());
  ASSERT_EQ(parallel->Capture->Items.size(), items.size());
  // Checksums are not compared item by item here; the map comparison after the loop covers them
  // for all three keys.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(parallel->Capture->Items[i].LogicalKey, items[i].LogicalKey);
    EXPECT_EQ(parallel->Capture->Items[i].Size, items[i].Size);
    EXPECT_EQ(parallel->Capture->Items[i].ObservedThrough, items[i].ObservedThrough);
  }
  EXPECT_EQ(parallel->Capture->ObjectChecksums, checksums);

  // An object that changes or goes after the capture is refused when read
  // again, never taken as it now stands nor as empty.
  fx.writeRaw(keys[1], "damaged");
  const ctx::Context background;
  ASSERT_FALSE(fx.store->RemoveObjectUnderLock(&background, keys[2]));
  // The capture was taken before the damage and the removal above. Its reader goes back to the
  // store, so items[0] now meets the damaged 20240501 and items[1] the removed 20240502.
  const om::FinalizeCapture& capture = *result->Capture;
  const auto changed = capture.ReadVerified(items[0]);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(oc::HasErrorKind(changed.error(), oc::ErrInvalidObjectContract()));
  // Just the start of the message is pinned, because what follows "cannot be read: " is the reason
  // given by the failed read.
  EXPECT_TRUE(changed.error().Text().starts_with(
      "invalid object contract: captured object \"message/qk/a1/20240501\" cannot be read: "))
      << changed.error().Text();
  const auto gone = capture.ReadVerified(items[1]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with(
      "invalid object contract: captured object \"message/qk/a1/20240502\" cannot be read: "))
      << gone.error().Text();
  // A valid object again, with other records than were captured.
  const oc::ObjectWindow& day2 = requests[2].RequiredCoverage.Window;
  // Key and window stay as they were and just the records differ, so the object reads without
  // error. Only the comparison with the captured checksum can refuse it, which is why the message
  // below differs from the two before.
  Store(fx, keys[2], ObjectBytes(keys[2], day2.Start, day2.EndExclusive, R"([{"conversationId":"C"}])"), ends[2]);
  const auto other = capture.ReadVerified(items[1]);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "invalid object contract: captured object \"message/qk/a1/20240502\" bytes do not match its checksum");
}

// Users read a captured object back without hashing it only while it is the
// very file the capture saw: another file renamed into its place, even of
// the same size and layout, is hashed and refused.
TEST_F(FinalizeCaptureTest, AFileRenamedInAfterTheCaptureIsHashedAgain) {
  storeAll();
  auto result = snapshotter().Capture(requests);
  ASSERT_TRUE(result && result->Capture) << (result ? "" : result.error().Text());
  const om::FinalizeCapture& capture = *result->Capture;
  const om::FinalizeCapturedObject& first = capture.Items[0];  // 20240501, one record "A"
  ASSERT_EQ(first.LogicalKey, keys[1]);
  // Reading once before the swap shows that the untouched file is accepted, so the later refusal
  // must come from the replacement.
  EXPECT_EQ(capture.ReadVerified(first).value(), objects[1]);

  std::string persisted = fx.readRaw(keys[1]);
  const std::size_t id = persisted.find("conversationId");
  // Starting at the field name passes over a capital A earlier in the file. If the name is absent,
  // id is npos and this search gives npos as well, so the asserts below stop the test before the
  // write.
  const std::size_t at = persisted.find('A', id);
  ASSERT_NE(id, std::string::npos);
  ASSERT_NE(at, std::string::npos) << persisted;
  // One byte replaces one byte, so neither the size nor the place of any field can give the change
  // away.
  persisted[at] = 'C';
  const std::filesystem::path path = fx.objectFile(keys[1]);
  const std::filesystem::path aside = path.string() + ".new";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. Writing to a second file matters: overwriting the first in place would
  // keep the same file identity, and the test is about a new one.
  std::ofstream(aside, std::ios::binary) << persisted;
  std::filesystem::rename(aside, path);
  const auto swapped = capture.ReadVerified(first);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Text(),
            "invalid object contract: captured object \"message/qk/a1/20240501\" bytes do not match its checksum");
}

TEST_F(FinalizeCaptureTest, OnlyMissingOrDamagedKeysNeedARefetch) {
  storeAll();
  const ctx::Context background;
  ASSERT_FALSE(fx.store->RemoveObjectUnderLock(&background, keys[2]));
  fx.writeRaw(keys[0], "damaged");
  auto result = snapshotter().Capture(requests);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Disposition, "NeedsFullRefetch");
  EXPECT_FALSE(result->Capture.has_value());
  // The keys come in key order, 20240502 before 20240503, although they were given the other way
  // round. The intact 20240501 is not listed, yet no partial capture is returned for it.
  EXPECT_EQ(result->NeedsFullRefetchKeys, (std::vector<oc::LogicalKey>{keys[2], keys[0]}));
}

TEST_F(FinalizeCaptureTest, ObjectPublishedDuringTheCaptureForcesARetry) {
  Store(fx, keys[1], objects[1], ends[1]);
  Store(fx, keys[2], objects[2], ends[2]);
  // keys[0] (day 03) is read last; it appears before the recheck.
  auto result = snapshotter({}, [&](std::string_view, const oc::LogicalKey& key) {
                  // The hook runs after the read of 20240503 has already found nothing, so the
                  // object appears between that read and the recheck. Without the recheck the
                  // answer would be a refetch of a key that is now present.
                  if (key == keys[0]) Store(fx, keys[0], objects[0], ends[0]);
                }).Capture(requests);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Disposition, "RetryCapture");
  EXPECT_FALSE(result->Capture.has_value());
  EXPECT_TRUE(result->NeedsFullRefetchKeys.empty());
}

TEST_F(FinalizeCaptureTest, ObjectsMustFitTheByteBudgetTwice) {
  storeAll();
  std::int64_t objectBytes = 0;
  for (const std::string& o : objects) objectBytes += static_cast<std::int64_t>(o.size());
  // Every object byte counts twice on top of the metadata. With 7000 bytes of metadata and 900 of
  // objects, the smallest budget that passes would be 7000 + 1800 = 8800.
  const std::int64_t exact = metadataBytes() + 2 * objectBytes;

  // The first limit, 2048 objects, is far above the three requests, so the byte budget alone
  // decides. A total equal to the limit still passes.
  auto fits = snapshotter({2048, exact}).Capture(requests);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Disposition, "Captured");

  int reads = 0;
  auto over = snapshotter({2048, exact - 1}, [&](std::string_view, const oc::LogicalKey&) { ++reads; }).Capture(requests);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "invalid object contract: Finalize capture exceeds MaxTotalBytes " +
                                     std::to_string(exact - 1));
  // A budget one byte short does not stop the reading early: the hook has run for all three keys
  // by the time the capture is refused.
  EXPECT_EQ(reads, 3);
  // Read side by side, the objects are charged in any order: the same refusal.
  auto overParallel = snapshotter({2048, exact - 1}).Capture(requests);
  ASSERT_FALSE(overParallel);
  EXPECT_EQ(overParallel.error().Text(), over.error().Text());

  // One byte less than the requests themselves cost is refused with a message of its own, which
  // tells this check from the one on object bytes.
  auto metadata = snapshotter({2048, metadataBytes() - 1}).Capture(requests);
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().Text(), "invalid object contract: Finalize request metadata exceeds MaxTotalBytes " +
                                         std::to_string(metadataBytes() - 1));
}

TEST_F(FinalizeCaptureTest, RequestListChecks) {
  storeAll();
  std::vector<om::ReuseRequest> twice = requests;
  // The repeated request is the fourth entry and is not next to its twin at index 1, so a check of
  // neighbours in the order given would miss it.
  twice.push_back(requests[1]);
  std::vector<om::ReuseRequest> invalid = requests;
  invalid[2].ExpectedConversationIDs = {"A", "A"};
  struct Case {
    const char* name;
    om::FinalizeCaptureLimits limits;
    std::vector<om::ReuseRequest> requests;
    std::string error;
  };
  // Cases with {} as limits run under the defaults, because both fields are zero. Each case breaks
  // one rule, so the expected text does not depend on the order of the checks.
  const Case cases[] = {
      {"none", {}, {}, "Finalize capture requires at least one fixed logicalKey"},
      {"more than MaxObjects", {2, 1 << 20}, requests, "Finalize capture exceeds MaxObjects 2"},
      {"same key twice", {}, twice, "duplicate Finalize logicalKey \"message/qk/a1/20240501\""},
      {"invalid request", {}, invalid, "duplicate expected conversationId \"A\""},
  };
  for (const Case& c : cases) {
    auto result = snapshotter(c.limits).Capture(c.requests);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), "invalid object contract: " + c.error) << c.name;
  }
  // MaxObjects is inclusive: three requests pass a limit of 3, while the case above fails with a
  // limit of 2.
  auto exactlyMax = snapshotter({3, 1 << 20}).Capture(requests);
  ASSERT_TRUE(exactlyMax) << exactlyMax.error().Text();
  EXPECT_EQ(exactlyMax->Disposition, "Captured");
}

TEST_F(FinalizeCaptureTest, HardReadErrorFailsTheCapture) {
  storeAll();
  const ctx::Context background;
  ASSERT_FALSE(fx.store->RemoveObjectUnderLock(&background, keys[1]));
  // A directory now stands where the object file belongs, so the read fails without showing the
  // object to be missing or damaged. The file had to be removed first, as a directory cannot be
  // created over it. Such a failure must end the capture instead of asking for a refetch.
  std::filesystem::create_directories(fx.objectFile(keys[1]));
  auto result = snapshotter().Capture(requests);
  ASSERT_FALSE(result);
  EXPECT_FALSE(oc::HasErrorKind(result.error(), oc::ErrInvalidObjectContract())) << result.error().Text();
}

TEST_F(FinalizeCaptureTest, ConstructionAndContextChecks) {
  const ReuseResolver resolver = NewReuseResolver(fx.store).value();
  struct Case {
    const char* name;
    om::FinalizeCaptureLimits limits;
    const char* error;  // empty: accepted
  };
  // Defaults apply when both fields are zero; a single zero, as in {0, 5} or {5, 0}, is out of
  // range. 10001 and 1073741825 each lie one above the largest accepted value.
  const Case cases[] = {
      {"zero means defaults", {0, 0}, ""},
      {"no objects", {0, 5}, "FinalizeCaptureLimits.MaxObjects must be within 1..10000"},
      {"too many objects", {10001, 5}, "FinalizeCaptureLimits.MaxObjects must be within 1..10000"},
      {"too many bytes", {5, 1073741825}, "FinalizeCaptureLimits.MaxTotalBytes must be within 1..1073741824"},
      {"no bytes", {5, 0}, "FinalizeCaptureLimits.MaxTotalBytes must be within 1..1073741824"},
  };
  for (const Case& c : cases) {
    auto made = NewFinalizeSnapshotter(fx.store, &resolver, c.limits);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().Text();
      EXPECT_EQ(made->limits(), om::DefaultFinalizeCaptureLimits());
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().Text(), std::string("invalid object contract: ") + c.error) << c.name;
    }
  }
  TempStore other;
  // This resolver is valid by itself but bound to a second store, so the refusal below can only
  // come from comparing the two stores.
  const ReuseResolver otherResolver = NewReuseResolver(other.store).value();
  auto mismatch = NewFinalizeSnapshotter(fx.store, &otherResolver, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "invalid object contract: FinalizeSnapshotter store and ReuseResolver store must match");
  EXPECT_TRUE(NewFinalizeSnapshotter(fx.store, nullptr, {}).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(NewFinalizeSnapshotter(nullptr, &resolver, {}).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(FinalizeSnapshotter{}.Capture(requests).error().SameValue(ErrObjectStoreClosed()));

  // The store is still empty at this point, and the error names the context, so the null pointer
  // is caught before missing objects could shape the answer.
  auto noContext = snapshotter().CaptureContext(nullptr, requests);
  ASSERT_FALSE(noContext);
  EXPECT_EQ(noContext.error().Text(), "invalid object contract: Finalize capture context is required");

  // A context that ends while keys are being read stops the capture there.
  storeAll();
  std::stop_source stop;
  const ctx::Context stoppable = ctx::Context().WithStopToken(stop.get_token());
  int reads = 0;
  auto ended = snapshotter({}, [&](std::string_view, const oc::LogicalKey&) {
                 ++reads;
                 // The stop comes from inside the hook, after the first key has been read. The
                 // capture must notice it before the next key, so the count stays at 1 and the
                 // context's error is returned instead of a partial result.
                 stop.request_stop();
               }).CaptureContext(&stoppable, requests);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), errors::Condition::Canceled)) << ended.error().Text();
  EXPECT_EQ(reads, 1);
}

}  // namespace finalize_capture_tests
}  // namespace sellbox::objectstore
