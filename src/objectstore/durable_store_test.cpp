// Tests of the durable object store: round trips of canonical one-day message objects, refusal of bad bytes,
// decoded reads that follow the file, per-key locking, listings, Close, and writer processes killed mid-write.
// The fixture opens a fresh store under a temp dir and closes it after; what is pinned is that a stored object
// always reads back whole (old or new) and its key lock is free again for the next writer.
#include "objectstore/durable_store.hpp"

#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

namespace sellbox::objectstore {
namespace {

namespace fs = std::filesystem;
namespace oc = objectcontract;
using namespace std::chrono_literals;

// A text that does not parse is reported by EXPECT and a default key is returned, because ASSERT
// needs a function that returns void. The calling test therefore runs on with that default key.
oc::LogicalKey dstoreKey(const std::string& text) {
  auto key = oc::ParseLogicalKey(text);
  EXPECT_TRUE(key.has_value()) << text;
  return key ? *key : oc::LogicalKey{};
}

// Canonical object bytes of a one-day message object of 2024-05-<day>.
std::string dstoreDayObject(const std::string& account, int day, const std::string& records = "[]") {
  oc::MessageObject object;
  object.SchemaVersion = 1;
  object.Scope = {"chat", account};
  char start[40], end[40];
  // The window is half open and one day long: day 1 gives 2024-05-01 up to but not including
  // 2024-05-02, both at midnight +08:00. The end is plain day + 1 with no carry into June, so day
  // must stay at 30 or below.
  std::snprintf(start, sizeof start, "2024-05-%02dT00:00:00+08:00", day);
  std::snprintf(end, sizeof end, "2024-05-%02dT00:00:00+08:00", day + 1);
  object.Window = {start, end};
  object.Records = records;
  auto bytes = oc::MarshalCanonicalMessageObject(object);
  // The streamed message is evaluated only when the check fails, so error() is not called on an
  // expected that holds a value. The same holds for the other checks here that print an error.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes ? *bytes : "";
}

// For acct1 and day 1 this gives message/chat/acct1/20240501. Account and day must be those of the
// object stored under the key, as a write refuses an object of another day.
std::string dstoreDayKey(const std::string& account, int day) {
  char leaf[16];
  std::snprintf(leaf, sizeof leaf, "202405%02d", day);
  return "message/chat/" + account + "/" + leaf;
}

class DurableStoreTest : public ::testing::Test {
  // Declared before the store and so destroyed after it: the directory is still there while the
  // last reference to the store goes away.
  strutil::ScopedTempDir tempDir_{"durable-store"};

 protected:
  void SetUp() override {
    base = tempDir_.str();
    rootPath = base + "/store";
    auto opened = NewDurableObjectStore(rootPath, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store = *opened;
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but TearDown still runs, and then store may be
    // null.
    if (store) (void)store->Close();
  }

  std::string base;
  std::string rootPath;
  std::shared_ptr<DurableObjectStore> store;
};

TEST_F(DurableStoreTest, OpeningChecksRootLimitsAndOpener) {
  // SetUp passed empty limits, so this pins that empty limits stand for the defaults.
  EXPECT_EQ(store->resourceLimits(), oc::DefaultResourceLimits());
  EXPECT_TRUE(fs::is_directory(rootPath + "/locks"));

  oc::ResourceLimits deep = oc::DefaultResourceLimits();
  // One above the ceiling of 64. The limits must be refused before the root is made, which is why
  // the path is checked to be absent afterwards.
  deep.MaxJSONDepth = 65;
  auto tooDeep = NewDurableObjectStore(base + "/never", deep);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().Text(), "invalid object contract: ResourceLimits.MaxJSONDepth exceeds hard ceiling 64");
  EXPECT_FALSE(fs::exists(base + "/never"));

  for (const char* bad : {"relative/store", "/"}) {
    auto got = NewDurableObjectStore(bad, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "unsafe download runtime path: object store root must be a canonical absolute non-filesystem-root path");
  }
  auto noOpener = newDurableObjectStore(base + "/x", {}, {}, nullptr, true);
  ASSERT_FALSE(noOpener.has_value());
  EXPECT_EQ(noOpener.error().Text(), "invalid object contract: durable object root opener is required");
}

TEST_F(DurableStoreTest, WriteReadRemoveRoundTrip) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  std::string object = dstoreDayObject("acct1", 1, R"([{"id":"m1"}])");

  auto missing = store->ReadMergedObject(key);
  ASSERT_FALSE(missing.has_value());
  // An absent object has its own condition, so callers can tell it from a damaged one, which gives
  // the contract error kind instead.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
  EXPECT_TRUE(errors::Is(store->ObjectFileMtime(key).error(), errors::Condition::NotExist));
  EXPECT_FALSE(store->RemoveObjectUnderLock(nullptr, key).Text().empty());  // a context is required
  ctx::Context background;
  // An Error that holds nothing converts to false. Removing an object that does not exist thus
  // counts as success.
  EXPECT_FALSE(store->RemoveObjectUnderLock(&background, key));

  // The observed time comes back in normal form: the fraction .500 is read back as .5, while the
  // +08:00 offset is kept. Comparing the stored time with the text passed in would fail.
  ASSERT_FALSE(store->WriteMergedObject(key, object, "2024-05-01T13:20:00.500+08:00"));
  EXPECT_TRUE(fs::is_regular_file(rootPath + "/objects/message/chat/acct1/20240501.json"));
  auto read = store->ReadMergedObject(key);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->first, object);
  EXPECT_EQ(read->second, "2024-05-01T13:20:00.5+08:00");
  EXPECT_EQ(*store->ReadObject(key), object);
  EXPECT_EQ(*store->ReadObjectObservedThrough(key), "2024-05-01T13:20:00.5+08:00");
  auto mtime = store->ObjectFileMtime(key);
  ASSERT_TRUE(mtime.has_value());
  // The bound is wide so that a slow run or coarse file times do not fail the test.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *mtime), std::chrono::minutes(5));

  ASSERT_FALSE(store->RemoveObjectUnderLock(&background, key));
  EXPECT_TRUE(errors::Is(store->ReadMergedObject(key).error(), errors::Condition::NotExist));
}

TEST_F(DurableStoreTest, RefusesBadBytesBeforeWriting) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  std::string object = dstoreDayObject("acct1", 1);
  // Only the last byte is cut. Nearly right is not enough, as the write takes nothing but the
  // exact canonical bytes.
  std::string noNewline = object.substr(0, object.size() - 1);
  errors::Error err = store->WriteMergedObject(key, noNewline, "2024-05-01T13:20:00+08:00");
  ASSERT_TRUE(err);
  EXPECT_TRUE(oc::HasErrorKind(err, oc::ErrInvalidObjectContract())) << err.Text();
  // The object of another day under this key is refused too.
  EXPECT_TRUE(store->WriteMergedObject(key, dstoreDayObject("acct1", 2), "2024-05-01T13:20:00+08:00"));
  // Neither refused write has even created the objects directory, so the checks run before
  // anything of the object reaches the disk.
  EXPECT_FALSE(fs::exists(rootPath + "/objects"));

  // The key itself parses, so it is the write that refuses the kind, not ParseLogicalKey.
  oc::LogicalKey other = dstoreKey("note/chat/acct1/20240501");
  EXPECT_EQ(store->WriteMergedObject(other, object, "2024-05-01T13:20:00+08:00").Text(),
            "invalid object contract: unsupported Object kind \"note\"");

  // A stored file that is not the exact persisted form of its key is refused on read.
  ASSERT_FALSE(store->WriteMergedObject(key, object, "2024-05-01T13:20:00+08:00"));
  // A trailing space means nothing to a JSON parser, yet the read must refuse it: the file is held
  // to its exact bytes, not to its meaning.
  std::ofstream(rootPath + "/objects/message/chat/acct1/20240501.json", std::ios::app) << " ";
  auto read = store->ReadMergedObject(key);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(oc::HasErrorKind(read.error(), oc::ErrInvalidObjectContract()));
}

// A read of what this store just wrote is answered from the decode made at
// the write, and only while the file still holds those very bytes.
TEST_F(DurableStoreTest, DecodedReadFollowsTheFileNotTheLastWrite) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  const std::string file = rootPath + "/objects/message/chat/acct1/20240501.json";
  ASSERT_FALSE(store->WriteMergedObject(key, dstoreDayObject("acct1", 1, R"([{"id":"m1"}])"),
                                        "2024-05-01T13:20:00+08:00"));
  // This second store has written nothing, so its read has to decode the file. It is the yardstick
  // for the first store, which may answer from the decode it kept at its own write.
  auto other = NewDurableObjectStore(rootPath, {});
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto fresh = (*other)->ReadMergedObjectDecoded(key);
  auto kept = store->ReadMergedObjectDecoded(key);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->Bytes, fresh->Bytes);
  EXPECT_EQ(kept->ObservedThrough, fresh->ObservedThrough);
  EXPECT_EQ(kept->Records(), fresh->Records());
  EXPECT_EQ(kept->Scope, fresh->Scope);
  EXPECT_EQ(kept->Window, fresh->Window);
  EXPECT_EQ(kept->Bytes, dstoreDayObject("acct1", 1, R"([{"id":"m1"}])"));
  EXPECT_NE(kept->Records().find("\"m1\""), std::string::npos);
  // RecordIDs shows which path answered: unset after a decode of the file, set when the decode
  // kept from the write was used.
  EXPECT_FALSE(fresh->RecordIDs);
  ASSERT_TRUE(kept->RecordIDs);
  // FinalizeSnapshotter::CaptureContext takes RecordIDs, when set, in place of calling
  // reuseRecordIDs. Both must give the same set, or a capture would judge an object differently
  // depending on who wrote it.
  EXPECT_EQ(*kept->RecordIDs, reuseRecordIDs(fresh->Records()).value());

  // Another writer replaces the object: this store reads the new one.
  ASSERT_FALSE((*other)->WriteMergedObject(key, dstoreDayObject("acct1", 1, R"([{"id":"m2"}])"),
                                           "2024-05-01T14:00:00+08:00"));
  // The first store still has its own decode of m1 at this point. Returning that would hide the m2
  // object and its later observed time.
  auto replaced = store->ReadMergedObjectDecoded(key);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_NE(replaced->Records().find("\"m2\""), std::string::npos);
  EXPECT_EQ(replaced->ObservedThrough, "2024-05-01T14:00:00+08:00");
  (void)(*other)->Close();

  // The bytes this store wrote, spoilt in place, are refused as from any reader.
  ASSERT_FALSE(store->WriteMergedObject(key, dstoreDayObject("acct1", 1, R"([{"id":"m3"}])"),
                                        "2024-05-01T15:00:00+08:00"));
  // The file now differs by one byte from what this store wrote last, so the kept decode of m3
  // must not answer for it.
  std::ofstream(file, std::ios::app) << " ";
  auto spoilt = store->ReadMergedObjectDecoded(key);
  ASSERT_FALSE(spoilt.has_value());
  EXPECT_TRUE(oc::HasErrorKind(spoilt.error(), oc::ErrInvalidObjectContract()));
}

TEST_F(DurableStoreTest, ViewExpiresWithItsCallback) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  std::string object = dstoreDayObject("acct1", 1);
  // The view's writeMerged takes the finished persisted form, not an object and a time, so it is
  // built beforehand under the store's own limits.
  auto persisted = mergedObjectBytes(key, object, "2024-05-01T13:20:00Z", store->resourceLimits());
  ASSERT_TRUE(persisted.has_value()) << persisted.error().Text();
  ctx::Context background;
  std::optional<LockedDurableObjectStore> saved;
  ASSERT_FALSE(store->withLogicalKeyLockContext(&background, key, [&](const LockedDurableObjectStore& view) {
    // The view is copied out on purpose. Copies must expire as well, or code that kept one could
    // read and write without holding the key lock.
    saved = view;
    if (auto err = view.writeMerged(*persisted)) return err;
    auto back = view.readMerged();
    EXPECT_TRUE(back.has_value());
    return errors::Error{};
  }));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ensureActive().SameValue(ErrObjectStoreLeaseExpired()));
  EXPECT_TRUE(saved->readMerged().error().SameValue(ErrObjectStoreLeaseExpired()));
  EXPECT_EQ(saved->writeMerged(*persisted).Text(), "object store logical-key lock lease is expired");

  EXPECT_EQ(store->withLogicalKeyLockContext(nullptr, key, [](const auto&) { return errors::Error{}; }).Text(),
            "invalid object contract: logical-key context is required");
  EXPECT_EQ(store->withLogicalKeyLockContext(&background, key, nullptr).Text(),
            "invalid object contract: logical-key callback is required");
  // The callback's own error must come back as the same value, not wrapped, so that callers can
  // still compare it.
  errors::Error mine = errors::New("callback failed");
  EXPECT_TRUE(
      store->withLogicalKeyLockContext(&background, key, [&](const auto&) { return mine; }).SameValue(mine));
  // After a success, two refused calls and a failed callback, the registry has no entry left for
  // the key.
  EXPECT_FALSE(processLockRegistered(store->root()->identity(), key.String()));
}

TEST_F(DurableStoreTest, KeyLockSerialisesOneKeyOnly) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  oc::LogicalKey otherKey = dstoreKey(dstoreDayKey("acct1", 2));
  ctx::Context background;
  // The first promise reports that the holder is inside its callback, the second keeps it there
  // until the test lets go.
  std::promise<void> entered, leave;
  std::shared_future<void> leaveSignal = leave.get_future().share();
  std::jthread holder([&] {
    (void)store->withLogicalKeyLockContext(&background, key, [&](const auto&) {
      entered.set_value();
      leaveSignal.wait();
      return errors::Error{};
    });
  });
  // Without this wait the checks below could run before the holder has the lock, and their outcome
  // would depend on timing.
  entered.get_future().wait();

  // Another key goes through at once while the first is held.
  EXPECT_FALSE(store->WriteMergedObject(otherKey, dstoreDayObject("acct1", 2), "2024-05-02T01:00:00Z"));

  // A second store on the same directory shares the in-process lock.
  auto twin = NewDurableObjectStore(rootPath, {});
  ASSERT_TRUE(twin.has_value());
  std::atomic<bool> secondRan{false};
  std::jthread waiter([&] {
    (void)(*twin)->withLogicalKeyLockContext(&background, key, [&](const auto&) {
      secondRan = true;
      return errors::Error{};
    });
  });
  // Gives the waiter time to reach the lock. On a slow machine the sleep could only hide a
  // failure, not cause one, since the callback cannot run while the key is held.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondRan.load());

  // A waiter whose context ends gives up with the context's error.
  std::stop_source stop;
  ctx::Context cancellable = ctx::Context().WithStopToken(stop.get_token());
  auto gaveUp = std::async(std::launch::async, [&] {
    return store->withLogicalKeyLockContext(&cancellable, key, [](const auto&) { return errors::Error{}; });
  });
  // Lets the call get as far as waiting, so that the stop interrupts a wait rather than being seen
  // on entry.
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  // The holder has not been released yet, so a result within two seconds can only come from the
  // stop.
  ASSERT_EQ(gaveUp.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(gaveUp.get(), errors::Condition::Canceled));
  EXPECT_FALSE(secondRan.load());

  leave.set_value();
  holder.join();
  waiter.join();
  // Both threads are joined first, so the flag is final and neither still has a claim on the lock
  // when the registry is checked.
  EXPECT_TRUE(secondRan.load());
  EXPECT_FALSE(processLockRegistered(store->root()->identity(), key.String()));
  EXPECT_FALSE((*twin)->Close());
}

TEST_F(DurableStoreTest, FailedFileLockReleaseFailsTheCall) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  std::string lockName = "logical-keys.ranges";
  ctx::Context background;
  errors::Error err = store->withLogicalKeyLockContext(&background, key, [&](const auto&) {
    // Pull the key lock's descriptor away under the holder.
    DIR* fds = ::opendir("/proc/self/fd");
    while (dirent* ent = ::readdir(fds)) {
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + ent->d_name;
      // readlink adds no terminating zero. The zeroed buffer, filled to at most one byte less than
      // its size, keeps target a proper string. Entries that are not links, such as the dot names,
      // return -1 and are skipped.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target).ends_with("/locks/" + lockName)) ::close(std::atoi(ent->d_name));
    }
    ::closedir(fds);
    return errors::Error{};
  });
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The callback returned no error, so this one comes
  // from the release alone, and the caller must still hear of it.
  EXPECT_EQ(err.Text().rfind("release logical-key file lock: ", 0), 0u) << err.Text();
  // The in-process lock is given up even when the file lock's release fails; otherwise later
  // callers in this process would wait on the key for good.
  EXPECT_FALSE(processLockRegistered(store->root()->identity(), key.String()));
}

TEST_F(DurableStoreTest, ListingsSkipForeignNamesAndNeverFail) {
  ASSERT_FALSE(store->WriteMergedObject(dstoreKey(dstoreDayKey("acct1", 1)), dstoreDayObject("acct1", 1),
                                        "2024-05-01T13:20:00Z"));
  std::ofstream(rootPath + "/objects/message/chat/acct1/notes.txt") << "x";
  // A bare .json has the right ending but an empty leaf, so it names no key and is passed over
  // like notes.txt.
  std::ofstream(rootPath + "/objects/message/chat/acct1/.json") << "x";
  auto keys = store->ListObjectKeys("message", "chat", "acct1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].String(), "message/chat/acct1/20240501");
  EXPECT_EQ(store->ListAccountIDs("message", "chat"), std::vector<std::string>{"acct1"});
  EXPECT_TRUE(store->ListObjectKeys("message", "chat", "nobody").empty());
  EXPECT_TRUE(store->ListAccountIDs("message", "none").empty());
  // Dot-dot parts yield an empty list, not names from outside the objects tree.
  EXPECT_TRUE(store->ListAccountIDs("..", "..").empty());
}

TEST_F(DurableStoreTest, CloseWaitsForOperationsAndThenRefusesAll) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  ASSERT_FALSE(store->WriteMergedObject(key, dstoreDayObject("acct1", 1), "2024-05-01T13:20:00Z"));
  ctx::Context background;
  std::promise<void> entered, leave;
  std::shared_future<void> leaveSignal = leave.get_future().share();
  std::jthread inFlight([&] {
    (void)store->withLogicalKeyLockContext(&background, key, [&](const LockedDurableObjectStore& view) {
      entered.set_value();
      leaveSignal.wait();
      EXPECT_TRUE(view.readMerged().has_value());  // the root is still open
      return errors::Error{};
    });
  });
  entered.get_future().wait();
  auto first = std::async(std::launch::async, [&] { return store->Close(); });
  // Closing from two threads at once must work: both calls wait for the operation in flight and
  // both succeed, and a later third call is no error either.
  auto second = std::async(std::launch::async, [&] { return store->Close(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  // Once closing has begun, new operations fail while the one in flight runs on.
  EXPECT_TRUE(store->ReadMergedObject(key).error().SameValue(ErrObjectStoreClosed()));
  leave.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(store->Close());

  EXPECT_EQ(store->WriteMergedObject(key, dstoreDayObject("acct1", 1), "2024-05-01T13:20:00Z").Text(),
            "object store is closed");
  EXPECT_TRUE(store->RemoveObjectUnderLock(&background, key).SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(store->ObjectFileMtime(key).error().SameValue(ErrObjectStoreClosed()));
  // Listings have no way to return an error, so a closed store looks empty here although the
  // object is still on disk.
  EXPECT_TRUE(store->ListObjectKeys("message", "chat", "acct1").empty());
  EXPECT_TRUE(store->ListAccountIDs("message", "chat").empty());
  auto lease = store->lifecycle()->acquireLease();
  EXPECT_TRUE(!lease && lease.error().SameValue(ErrObjectStoreClosed()));
}

TEST(DurableStoreLifecycle, LeaseEndsItsOperationOnce) {
  auto life = std::make_shared<RuntimeStorageLifecycle>();
  auto lease = life->acquireLease();
  ASSERT_TRUE(lease.has_value());
  ASSERT_FALSE(life->beginOperation());
  // The lease counts as one operation and beginOperation as another. The two releases that follow
  // take off just one, leaving 1; counting both would drop the operation that is still running.
  EXPECT_EQ(life->activeOperations, 2);
  (*lease)->release();
  (*lease)->release();
  EXPECT_EQ(life->activeOperations, 1);
  life->endOperation();
  EXPECT_EQ(life->activeOperations, 0);
}

TEST(DurableStoreProcessLocks, TryAcquireAndRegistryCleanUp) {
  auto [held, ok] = tryAcquireObjectStoreProcessLock("1:2:3", "k");
  ASSERT_TRUE(ok);
  // While the lock is held, a try returns at once with a null lock and false; it does not wait.
  auto [none, busy] = tryAcquireObjectStoreProcessLock("1:2:3", "k");
  EXPECT_FALSE(busy);
  EXPECT_EQ(none, nullptr);
  auto [elsewhere, free] = tryAcquireObjectStoreProcessLock("9:9:9", "k");  // another root: another lock
  EXPECT_TRUE(free);
  releaseObjectStoreProcessLock(elsewhere);
  EXPECT_FALSE(processLockRegistered("9:9:9", "k"));
  // The registry name joins the root's identity and the hash of the key, which is why the same key
  // under another root is a separate lock.
  EXPECT_EQ(held->key, "1:2:3:" + strutil::SHA256Hex("k"));
  releaseObjectStoreProcessLock(held);
  EXPECT_FALSE(processLockRegistered("1:2:3", "k"));
  ctx::Context background;
  auto again = acquireObjectStoreProcessLockContext(&background, "1:2:3", "k");
  ASSERT_TRUE(again.has_value());
  releaseObjectStoreProcessLock(*again);
  // At this level a missing context reads as Canceled, whereas withLogicalKeyLockContext answers
  // it with a contract error.
  EXPECT_TRUE(errors::Is(acquireObjectStoreProcessLockContext(nullptr, "1:2:3", "k").error(),
                         errors::Condition::Canceled));
}

// A writer process killed at each fixed point of a write, and at random
// moments of a write loop: the object always reads back whole (old or new)
// and its key lock is free for the next writer.
TEST_F(DurableStoreTest, KilledWriterProcessesLoseNothing) {
  oc::LogicalKey key = dstoreKey(dstoreDayKey("acct1", 1));
  std::string oldObject = dstoreDayObject("acct1", 1, R"([{"v":"old"}])");
  std::string newObject = dstoreDayObject("acct1", 1, R"([{"v":"new"}])");
  ASSERT_FALSE(store->WriteMergedObject(key, oldObject, "2024-05-01T01:00:00Z"));

  auto runChild = [&](const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child must end in _exit. Returning would carry it on through the parent's test and its
      // teardown, which owns the shared temp directory.
      body();
      ::_exit(0);
    }
    return pid;
  };
  struct Point {
    std::string_view phase;
    bool newVisible;
  };
  for (const Point& point : {Point{kPhaseBeforeRename, false}, Point{kPhaseAfterRename, true}}) {
    pid_t pid = runChild([&] {
      WriteHook die = [&](std::string_view phase, std::string_view) {
        // SIGKILL cannot be caught, so no destructor or unlock runs in the child, and what it held
        // is left to the kernel to free.
        if (phase == point.phase) ::raise(SIGKILL);
        return errors::Error{};
      };
      auto child = newDurableObjectStore(
          rootPath, {}, die,
          [](std::string_view p, const WriteHook& h) { return openExistingRuntimeStorageDurableObjectRoot(p, h); },
          false);
      if (child) (void)(*child)->WriteMergedObject(key, newObject, "2024-05-01T02:00:00Z");
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the hook fired. A child that got through its write would have exited with 0, and
    // the read below would prove nothing about this point.
    ASSERT_TRUE(WIFSIGNALED(status)) << point.phase;
    auto read = store->ReadMergedObject(key);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(read->first, point.newVisible ? newObject : oldObject) << point.phase;
    // This also puts the old object back, so that each point starts from the same state.
    ASSERT_FALSE(store->WriteMergedObject(key, oldObject, "2024-05-01T01:00:00Z"));  // the lock is free
  }

  for (int round = 0; round < 25; ++round) {
    pid_t pid = runChild([&] {
      auto child = NewDurableObjectStore(rootPath, {});
      if (!child) ::_exit(2);
      // The loop has no end of its own; only the kill stops it. Even turns write the old object
      // and odd turns the new one, so the content keeps changing.
      for (int i = 0;; ++i) (void)(*child)->WriteMergedObject(key, i % 2 ? newObject : oldObject, "2024-05-01T02:00:00Z");
    });
    // The delays are scattered but the same in each run: 500 microseconds in round 0, 8419 in
    // round 1, 1338 in round 2, and never above 15499.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + (round * 7919) % 15000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto read = store->ReadMergedObject(key);
    ASSERT_TRUE(read.has_value()) << "round " << round << ": " << read.error().Text();
    // The moment of the kill is not known, so either object is right; a mix of the two or a
    // refused read is not.
    EXPECT_TRUE(read->first == oldObject || read->first == newObject);
    ASSERT_FALSE(store->WriteMergedObject(key, oldObject, "2024-05-01T01:00:00Z")) << "round " << round;
  }
}

}  // namespace
}  // namespace sellbox::objectstore
