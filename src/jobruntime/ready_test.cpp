// Pins ReadyPublisher and the ready readers: publish and read back by ref and token, idempotent republication,
// monotonic upgrades only, tampering refused, one publisher per request under the ready lock, and a killed upgrade
// leaving a consistent dataset. RdtStore is a runtime store on a fresh root whose rename hook counts renames and can
// slow them to widen races; plan, objects and artifacts come from ready_test_support.
#include "jobruntime/ready.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>
#include <tuple>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: these files may share one translation unit.
namespace ready_tests {

using namespace ready_testing;
namespace fs = std::filesystem;

// Ref that publishing req-1 returns, and also the path of that manifest below the store root, so
// one constant serves the readers and the direct file checks.
const std::string kRdtRef = "ready/req-1/dataset_manifest.json";

// A runtime store on a fresh root. The hook counts completed renames and can
// slow each one down to widen races.
class RdtStore {
  // Declared first and so destroyed last: the directory outlives the storage opened on it.
  strutil::ScopedTempDir tempDir_{"sellbox-ready"};

 public:
  RdtStore() {
    root = tempDir_.str();
    // The hook captures `this`, so the object has to stay at one address; the atomic members
    // already rule out copying and moving.
    auto opened = OpenRuntimeStorage(root, {}, [this](std::string_view phase, std::string_view) {
      if (phase == kPhaseBeforeRename && delayMs.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      }
      // Counting in the after phase alone gives one count per completed rename. Tests compare this
      // count before and after a call to show that nothing was put in place.
      if (phase == kPhaseAfterRename) renames.fetch_add(1);
      return errors::Error{};
    });
    // ASSERT macros cannot be used in a constructor, so a failed open is thrown and ends the test
    // there.
    if (!opened) throw std::runtime_error(opened.error().Text());
    storage = *opened;
    publisher = NewReadyPublisher(storage.Objects).value();
  }
  // This also runs when a test has already closed the storage itself, so the result of the second
  // Close is ignored.
  ~RdtStore() {
    (void)storage.Close();
  }

  [[nodiscard]] std::string file(std::string_view rel) const { return root + "/" + std::string(rel); }
  [[nodiscard]] std::string read(std::string_view rel) const { return strutil::ReadTestFile(file(rel)); }
  // Truncates and rewrites the file in place, past the publisher and the hook. Tests use it to
  // alter committed files without changing the rename count.
  void write(std::string_view rel, std::string_view bytes) const {
    std::ofstream(file(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  // The file names below ready/req-1 and whether any scratch is left.
  [[nodiscard]] std::set<std::string> readyFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    // The error code makes a missing ready/req-1 give an empty set instead of an exception.
    for (const auto& entry : fs::recursive_directory_iterator(file("ready/req-1"), ec)) {
      if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), file("ready/req-1")).string());
    }
    return out;
  }
  [[nodiscard]] bool scratchLeft() const { return fs::exists(file("staging/req-1__ready_publish")); }

  std::string root;
  RuntimeStorage storage;
  ReadyPublisher publisher;
  // Atomic because the hook can run on several publisher threads at once while the test thread
  // reads or sets these values.
  std::atomic<int> renames{0};
  std::atomic<int> delayMs{0};
};

// gtest builds a new fixture for each test, so each one starts with an empty root. The order of
// the members matters: sealed has to come before partial and full, whose initializers use it.
class ReadyTest : public ::testing::Test {
 protected:
  const SealedAnalysisPlan sealed = Seal(Plan());
  // partial_ready: the second message day is skipped.
  const BuiltDatasetManifest partial = Build(sealed, Objects({kMsg1}), Artifacts("1"), {std::string(kMsg2)});
  // Covers both message days and skips none. Its artifacts are generation 2, so an upgrade from
  // partial changes the artifact files as well as the manifest.
  const BuiltDatasetManifest full = Build(sealed, Objects(), Artifacts("2"));
  RdtStore fx;
};

// Round trip of one dataset. LoadReady gives the reference snapshot, and the lookups by plan and
// by download result both have to return an equal one.
TEST_F(ReadyTest, PublishesAndReadsBackByRefAndToken) {
  auto published = fx.publisher.Publish(full, Artifacts("2"));
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(*published, (ReadyPublishResult{kRdtRef, full.ManifestChecksum}));
  EXPECT_EQ(fx.read(kRdtRef), full.CanonicalBytes);
  // Index 1 is messages_ready.json and index 0 conversations_ready.json, the order in which
  // Artifacts() lists them.
  EXPECT_EQ(fx.read("ready/req-1/messages_ready.json"), Artifacts("2")[1].CanonicalBytes);
  // Comparing the whole set also catches extra files, such as a scratch file that was moved along
  // with the dataset.
  EXPECT_EQ(fx.readyFiles(),
            (std::set<std::string>{"dataset_manifest.json", "conversations_ready.json", "messages_ready.json"}));
  EXPECT_FALSE(fx.scratchLeft());

  const Storage* storage = &fx.storage.Control;
  auto snapshot = LoadReady(storage, kRdtRef);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->Manifest, full.Manifest);
  EXPECT_EQ(snapshot->ReadyToken, full.ManifestChecksum);
  EXPECT_EQ(snapshot->ArtifactRefs,
            (std::map<std::string, std::string>{{"conversations_ready.json", "ready/req-1/conversations_ready.json"},
                                                {"messages_ready.json", "ready/req-1/messages_ready.json"}}));
  EXPECT_EQ(ErrText(ValidateReadyAccess(*snapshot, kRdtRef, full.ManifestChecksum)), "<ok>");
  EXPECT_EQ(ErrText(ReadReadyArtifact(storage, *snapshot, "conversations_ready.json")), "<ok>");
  EXPECT_EQ(*ReadReadyArtifact(storage, *snapshot, "conversations_ready.json"), Artifacts("2")[0].CanonicalBytes);

  auto found = FindCommittedReady(storage, kRdtRef, sealed);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  // The first dereference opens the expected, the second the optional inside it.
  EXPECT_EQ(**found, *snapshot);

  // Filled by position: the ref and the token follow the run id, and the last field is empty.
  const DownloadResult result{"download_result_v1",  "ready",       "req-1",     "run-1", kRdtRef,
                              full.ManifestChecksum, "new_default", std::nullopt};
  auto loaded = LoadReadyResult(storage, result);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *snapshot);
}

// Publishing a manifest that is already committed goes through a verify path: it compares the
// committed files with the input, and a difference is an error, not something to repair.
TEST_F(ReadyTest, RepublishingTheSameManifestVerifiesAndWritesNothing) {
  ASSERT_TRUE(fx.publisher.Publish(full, Artifacts("2")));
  // Baseline taken after the first publication, so the later checks count only what the repeated
  // calls do.
  const int renames = fx.renames.load();
  auto again = fx.publisher.Publish(full, Artifacts("2"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ManifestChecksum, full.ManifestChecksum);
  EXPECT_EQ(fx.renames.load(), renames);

  // The manifest on disk is untouched here, so the refusal shows that a republication also checks
  // the artifact files and does not stop at an equal manifest.
  fx.write("ready/req-1/messages_ready.json", "{\"messages\":9}\n");
  EXPECT_EQ(ErrText(fx.publisher.Publish(full, Artifacts("2"))),
            "invalid object contract: committed Ready artifact \"messages_ready.json\" differs from DatasetManifest");
  // A deleted artifact is reported as NotExist and is not written again, although the caller has
  // just supplied its bytes.
  fs::remove(fx.file("ready/req-1/messages_ready.json"));
  auto missing = fx.publisher.Publish(full, Artifacts("2"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist)) << missing.error().Text();
  EXPECT_EQ(fx.renames.load(), renames);
}

// The artifacts, each in an unnamed scratch file under `dir` instead of in
// memory.
std::vector<DatasetManifestArtifact> rdtFileArtifacts(const std::string& dir, std::string_view generation) {
  std::vector<DatasetManifestArtifact> out;
  for (const DatasetManifestArtifact& artifact : Artifacts(generation)) {
    // O_TMPFILE creates an inode without a name, so readyFiles and scratchLeft cannot see it and
    // it vanishes with its last descriptor. The file system of `dir` has to support the flag.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("O_TMPFILE");
    const std::string& bytes = artifact.CanonicalBytes;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
    // The in-memory bytes stay empty and the content travels as descriptor, size and checksum.
    // UniqueFd owns the descriptor, and the shared_ptr lets copies of the artifact share it.
    out.push_back({artifact.RelativePath, "",
                   std::make_shared<const DatasetManifestArtifactFile>(
                       pathutils::UniqueFd(fd), static_cast<std::int64_t>(bytes.size()), ChecksumBytes(bytes))});
  }
  return out;
}

// Artifacts written ahead into scratch files build the same manifest and
// publish the same files as the same bytes held in memory; a republication
// checks the committed files against them.
TEST_F(ReadyTest, ArtifactsInScratchFilesPublishTheSameDataset) {
  const auto files = rdtFileArtifacts(fx.root, "2");
  // A named local, because BuildDatasetManifest takes the capture by pointer.
  const om::FinalizeCapture capture = Capture(Objects());
  auto built = BuildDatasetManifest(sealed, &capture, files, {});
  ASSERT_TRUE(built) << built.error().Text();
  // Equal bytes show that the manifest does not record where an artifact's content was held, so
  // both forms lead to the same ready token.
  EXPECT_EQ(built->CanonicalBytes, full.CanonicalBytes);
  auto published = fx.publisher.Publish(*built, files);
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(*published, (ReadyPublishResult{kRdtRef, full.ManifestChecksum}));
  EXPECT_EQ(fx.read("ready/req-1/conversations_ready.json"), Artifacts("2")[0].CanonicalBytes);
  EXPECT_EQ(fx.read("ready/req-1/messages_ready.json"), Artifacts("2")[1].CanonicalBytes);
  EXPECT_FALSE(fx.scratchLeft());

  const int renames = fx.renames.load();
  // The same descriptors are used a second time, so a publication has to leave the scratch files
  // readable from the start.
  ASSERT_TRUE(fx.publisher.Publish(*built, files));
  EXPECT_EQ(fx.renames.load(), renames);
  fx.write("ready/req-1/messages_ready.json", "{\"messages\":9}\n");
  EXPECT_EQ(ErrText(fx.publisher.Publish(*built, files)),
            "invalid object contract: committed Ready artifact \"messages_ready.json\" differs from DatasetManifest");
}

// An upgrade has to keep the plan and the objects already committed and add to them. After partial
// to full, four kinds of candidate that break this are tried against the committed full dataset.
TEST_F(ReadyTest, UpgradesOnlyMonotonicallyAndRemovesTheOldGeneration) {
  ASSERT_TRUE(fx.publisher.Publish(partial, Artifacts("1")));
  auto upgraded = fx.publisher.Publish(full, Artifacts("2"));
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  auto snapshot = LoadReady(&fx.storage.Control, kRdtRef);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->ReadyToken, full.ManifestChecksum);
  EXPECT_EQ(fx.read("ready/req-1/conversations_ready.json"), Artifacts("2")[0].CanonicalBytes);
  // The manifest plus two artifacts. Both generations use the same file names, so a size of 3
  // means that nothing of the old one stays beside the new.
  EXPECT_EQ(fx.readyFiles().size(), 3u);
  EXPECT_FALSE(fx.scratchLeft());

  // Fewer objects, the same objects with a changed checksum, another plan.
  auto changed = Objects();
  // Same keys and same number of objects, but the second day now holds the records A and B instead
  // of A alone, so its checksum alone tells the two sets apart.
  changed[std::string(kMsg2)] = ObjectBytes(kMsg2, kConvRecords);
  AnalysisPlan otherPlan = Plan();
  // Drops the second message day, the last item, which gives the sealed plan another checksum.
  otherPlan.Items.pop_back();
  const SealedAnalysisPlan otherSealed = Seal(otherPlan);
  const std::vector<std::pair<const char*, BuiltDatasetManifest>> refused = {
      {"fewer objects", partial},
      {"changed checksum", Build(sealed, changed, Artifacts("2"))},
      {"other artifacts", Build(sealed, Objects(), Artifacts("3"))},
      {"other plan", Build(otherSealed, Objects({kMsg1}), Artifacts("2"))},
  };
  for (const auto& [name, built] : refused) {
    // Each manifest is published with the artifacts it was built from. Otherwise the input check
    // would refuse it first and the comparison with the committed dataset would not be reached.
    // The std::string makes == compare text, not pointers.
    const auto artifacts = name == std::string("fewer objects")     ? Artifacts("1")
                           : name == std::string("other artifacts") ? Artifacts("3")
                                                                    : Artifacts("2");
    auto result = fx.publisher.Publish(built, artifacts);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().SameValue(ErrReadyDatasetAlreadyCommitted())) << name << ": " << result.error().Text();
  }
  // After the refusals the committed manifest is still byte for byte the full one.
  EXPECT_EQ(fx.read(kRdtRef), full.CanonicalBytes);
}

// Each case breaks one input and leaves the others intact, so the error text shows which check
// refused it. The directory check further down confirms that these calls created nothing for the
// request.
TEST_F(ReadyTest, RefusesInputsBeforeTakingTheLock) {
  const std::string p = "invalid object contract: ";
  auto artifacts = Artifacts("2");
  EXPECT_EQ(ErrText(fx.publisher.Publish(full, {artifacts[0]})),
            p + "Ready artifacts must exactly match DatasetManifest.artifacts");
  auto altered = artifacts;
  // Keeps the path and changes the bytes, so the name check passes and the content check has to
  // refuse it.
  altered[1].CanonicalBytes = "{}\n";
  EXPECT_EQ(ErrText(fx.publisher.Publish(full, altered)),
            p + "Ready artifact \"messages_ready.json\" bytes differ from DatasetManifest.artifacts");
  BuiltDatasetManifest badToken = full;
  // A well-formed checksum that belongs to another manifest: the publisher has to compute the
  // checksum of the bytes itself to notice.
  badToken.ManifestChecksum = partial.ManifestChecksum;
  EXPECT_EQ(ErrText(fx.publisher.Publish(badToken, artifacts)),
            p + "BuiltDatasetManifest checksum differs from its canonical bytes");
  BuiltDatasetManifest badValue = full;
  // The reverse case: bytes and checksum agree, but the parsed value beside them describes another
  // dataset.
  badValue.Manifest = partial.Manifest;
  EXPECT_EQ(ErrText(fx.publisher.Publish(badValue, artifacts)),
            p + "BuiltDatasetManifest value differs from its canonical bytes");
  EXPECT_EQ(ErrText(fx.publisher.PublishContext(nullptr, full, artifacts)), p + "Ready publish context is required");
  std::stop_source stop;
  // Stopped before the call, so the cancellation has to be noticed on entry and not during a wait.
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context().WithStopToken(stop.get_token());
  EXPECT_EQ(ErrText(fx.publisher.PublishContext(&cancelled, full, artifacts)), "context canceled");
  EXPECT_FALSE(fs::exists(fx.file("ready/req-1")));
  EXPECT_FALSE(NewReadyPublisher(nullptr));
  // A default-constructed publisher has no store and answers with the same error as a closed one,
  // so it can be called without a crash.
  EXPECT_TRUE(ReadyPublisher().Publish(full, artifacts).error().SameValue(ErrObjectStoreClosed()));
  ASSERT_TRUE(fx.storage.Close());
  auto closed = fx.publisher.Publish(full, artifacts);
  ASSERT_FALSE(closed);
  // Matched by kind, not by exact value, so the error may carry more detail around it.
  EXPECT_TRUE(oc::HasErrorKind(closed.error(), ErrObjectStoreClosed())) << closed.error().Text();
}

// The residue has no manifest beside it, so nothing is committed for the request, yet the
// publisher still looks at the file and stops.
TEST_F(ReadyTest, OversizedResidualArtifactStopsThePublicationBeforeAnyWrite) {
  fs::create_directories(fx.file("ready/req-1"));
  { std::ofstream out(fx.file("ready/req-1/messages_ready.json"), std::ios::binary); }
  // 67108864 is 64 * 1024 * 1024, so this is the smallest size over the limit. Extending the empty
  // file writes no data.
  fs::resize_file(fx.file("ready/req-1/messages_ready.json"), 67108865);  // sparse
  const int renames = fx.renames.load();
  auto result = fx.publisher.Publish(full, Artifacts("2"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("exceeds 67108864-byte limit"), std::string::npos) << result.error().Text();
  EXPECT_EQ(fx.renames.load(), renames);
  EXPECT_FALSE(fs::exists(fx.file(kRdtRef)));
  EXPECT_FALSE(fx.scratchLeft());
}

// Covers the checks in turn: ref and token against a loaded snapshot, then artifact names, then
// files changed on disk after the snapshot was taken.
TEST_F(ReadyTest, ReadersRefuseTamperingAndForeignRefsOrTokens) {
  ASSERT_TRUE(fx.publisher.Publish(full, Artifacts("2")));
  const Storage* storage = &fx.storage.Control;
  const std::string p = "invalid object contract: ";
  auto snapshot = LoadReady(storage, kRdtRef);
  ASSERT_TRUE(snapshot);

  std::string upper = full.ManifestChecksum;
  // The first seven characters keep their form and the rest is put in upper case. The token is
  // compared as exact text, so the same digits in another case do not match.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Each row is a ref, a token and the expected error. Refs are matched as text: "./ready/..." and
  // "ready/req-1/../req-1/..." would resolve to the committed file but are refused for their form.
  // The ready/req-2 row has a valid form and fails only on identity.
  const std::vector<std::tuple<std::string, std::string, std::string>> access = {
      {kRdtRef, upper, p + "Ready token does not match the exact DatasetManifest bytes"},
      {kRdtRef, partial.ManifestChecksum, p + "Ready token does not match the exact DatasetManifest bytes"},
      {kRdtRef, full.ManifestChecksum + " ", p + "Ready token must be canonical and non-empty"},
      {kRdtRef, "", p + "Ready token must be canonical and non-empty"},
      {kRdtRef + " ", full.ManifestChecksum, p + "Ready manifest ref must be canonical"},
      {"./" + kRdtRef, full.ManifestChecksum,
       p + "Ready manifest ref must match ready/<analysisRequestId>/dataset_manifest.json"},
      {"ready/req-1/../req-1/dataset_manifest.json", full.ManifestChecksum,
       p + "Ready manifest ref must match ready/<analysisRequestId>/dataset_manifest.json"},
      {"ready/a b/dataset_manifest.json", full.ManifestChecksum,
       p + "Ready manifest ref contains an invalid analysisRequestId"},
      {"ready/req-2/dataset_manifest.json", full.ManifestChecksum,
       p + "Ready manifest ref identity does not match the DatasetManifest"},
  };
  for (const auto& [ref, token, error] : access) {
    EXPECT_EQ(ErrText(ValidateReadyAccess(*snapshot, ref, token)), error) << ref << " " << token;
  }
  // The name is looked up among the artifacts the manifest declares, so the error differs from
  // that of a missing file.
  EXPECT_EQ(ErrText(ReadReadyArtifact(storage, *snapshot, "other.json")),
            p + "Ready artifact \"other.json\" is not declared");
  EXPECT_EQ(ErrText(LoadReady(nullptr, kRdtRef)), p + "Ready storage is required");

  // A manifest copied under another request's directory names the wrong request.
  fs::create_directories(fx.file("ready/req-2"));
  fs::copy_file(fx.file(kRdtRef), fx.file("ready/req-2/dataset_manifest.json"));
  EXPECT_EQ(ErrText(LoadReady(storage, "ready/req-2/dataset_manifest.json")),
            p + "Ready manifest ref identity does not match the DatasetManifest");

  // The snapshot was loaded before this write. The artifact is checked again at the time of
  // reading, so an older snapshot does not let changed bytes through.
  fx.write("ready/req-1/messages_ready.json", "{\"messages\":9}\n");
  EXPECT_EQ(ErrText(ReadReadyArtifact(storage, *snapshot, "messages_ready.json")),
            p + "Ready artifact \"messages_ready.json\" checksum mismatch");
  // LoadReady checks the artifacts too and wraps the same failure. The error matches both the
  // inconsistency kind and the general contract kind, so callers can test for either.
  auto tampered = LoadReady(storage, kRdtRef);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Text(), p + "Ready dataset is inconsistent with its committed manifest: Ready artifact "
                                         "\"messages_ready.json\" checksum mismatch");
  EXPECT_TRUE(oc::HasErrorKind(tampered.error(), ErrReadyDatasetInconsistent()));
  EXPECT_TRUE(oc::HasErrorKind(tampered.error(), oc::ErrInvalidObjectContract()));

  // One more newline leaves the JSON value equal but not its bytes. The artifact is still altered
  // at this point, so the error also shows that the manifest bytes are checked before the
  // artifacts.
  fx.write(kRdtRef, full.CanonicalBytes + "\n");
  EXPECT_EQ(ErrText(LoadReady(storage, kRdtRef)), p + "persisted DatasetManifest is not exact canonical bytes");
}

TEST_F(ReadyTest, FindCommittedReadyChecksThePlanBinding) {
  const Storage* storage = &fx.storage.Control;
  // Nothing committed yet is an ordinary answer: a value holding an empty optional, not a NotExist
  // error.
  auto none = FindCommittedReady(storage, kRdtRef, sealed);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // A dataset bound to this plan's checksum that names an unplanned key.
  BuiltDatasetManifest stray = partial;
  // 20240601 is not a day of the plan. The checksum is borrowed from another object, as only the
  // key matters here.
  stray.Manifest.ObjectChecksums["message/qk/a1/20240601"] = stray.Manifest.ObjectChecksums.begin()->second;
  // After a change to the value, the bytes and then the checksum have to be made again, in this
  // order, or Publish would refuse the manifest as not matching itself.
  stray.CanonicalBytes = MarshalCanonicalDatasetManifest(stray.Manifest).value();
  stray.ManifestChecksum = ChecksumBytes(stray.CanonicalBytes);
  // Publish accepts the unplanned key, as it is not given the plan. The comparison with the plan
  // happens in FindCommittedReady.
  ASSERT_TRUE(fx.publisher.Publish(stray, Artifacts("1")));
  EXPECT_EQ(ErrText(FindCommittedReady(storage, kRdtRef, sealed)),
            "invalid object contract: committed Ready contains unplanned logicalKey \"message/qk/a1/20240601\"");

  AnalysisPlan otherPlan = Plan();
  otherPlan.Items.pop_back();
  // The unplanned key is still there, but the binding error comes back, so the plan checksum is
  // compared before the keys.
  EXPECT_EQ(ErrText(FindCommittedReady(storage, kRdtRef, Seal(otherPlan))),
            "invalid object contract: committed Ready is bound to a different sealed AnalysisPlan");
}

// The result is altered one field at a time, and the request id is restored before the token is
// changed, so each error belongs to one field.
TEST_F(ReadyTest, LoadReadyResultChecksStatusRefAndToken) {
  ASSERT_TRUE(fx.publisher.Publish(partial, Artifacts("1")));
  const Storage* storage = &fx.storage.Control;
  const std::string p = "invalid object contract: ";
  DownloadResult result{"download_result_v1",     "partial_ready", "req-1",     "run-1", kRdtRef,
                        partial.ManifestChecksum, "new_default",   std::nullopt};
  EXPECT_EQ(ErrText(LoadReadyResult(storage, result)), "<ok>");
  result.AnalysisRequestID = "req-2";
  EXPECT_EQ(ErrText(LoadReadyResult(storage, result)),
            p + "Ready result analysisRequestId does not match the DatasetManifest");
  result.AnalysisRequestID = "req-1";
  result.ReadyToken = full.ManifestChecksum;
  EXPECT_EQ(ErrText(LoadReadyResult(storage, result)),
            p + "Ready token does not match the exact DatasetManifest bytes");
  result.ReadyManifestRef = "ready/req-9/dataset_manifest.json";
  auto missing = LoadReadyResult(storage, result);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the storage error
  // and is left open.
  EXPECT_EQ(missing.error().Text().rfind("validate committed Ready result: read Ready manifest: ", 0), 0u);
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));

  // The ref is empty but the token is set: one of the two is enough for a failed result to be
  // refused.
  DownloadResult failed{"download_result_v1",     "failed",      "req-1",     "run-1", "",
                        partial.ManifestChecksum, "new_default", std::nullopt};
  EXPECT_EQ(ErrText(LoadReadyResult(storage, failed)),
            p + "non-Ready result cannot contain Ready manifest ref or token");
  failed.ReadyToken.clear();
  // With both cleared, a failed result is valid and loads as an empty snapshot, so success alone
  // does not mean that a dataset exists.
  auto empty = LoadReadyResult(storage, failed);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ReadySnapshot{});
}

TEST_F(ReadyTest, ConcurrentPublishersOfOneRequestRunOneAtATime) {
  // Each rename now takes at least 2 ms, which makes publishers overlap and would expose two of
  // them writing at once.
  fx.delayMs = 2;
  // Sized before the threads start and not resized after, so each thread writes its own slot
  // without a lock.
  std::vector<std::expected<ReadyPublishResult, errors::Error>> results(8);
  {
    // The inner scope ends with the jthread destructors, which join, so the results are complete
    // before they are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = fx.publisher.Publish(full, Artifacts("2")); });
    }
  }
  // All eight succeed: one commits the dataset and the others find the same manifest and only
  // verify it.
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ManifestChecksum, full.ManifestChecksum);
  }

  // A racing upgrade and downgrade: whichever order they run in, the larger
  // dataset ends committed and whole.
  RdtStore other;
  other.delayMs = 2;
  ASSERT_TRUE(other.publisher.Publish(partial, Artifacts("1")));
  std::expected<ReadyPublishResult, errors::Error> up, down;
  {
    std::jthread a([&] { up = other.publisher.Publish(full, Artifacts("2")); });
    std::jthread b([&] { down = other.publisher.Publish(partial, Artifacts("1")); });
  }
  ASSERT_TRUE(up) << up.error().Text();
  // If the downgrade runs first, it republishes what is committed and succeeds. If it runs second,
  // it is refused. Both are correct, so only the kind of failure is checked.
  if (!down) {
    EXPECT_TRUE(down.error().SameValue(ErrReadyDatasetAlreadyCommitted())) << down.error().Text();
  }
  auto snapshot = LoadReady(&other.storage.Control, kRdtRef);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->ReadyToken, full.ManifestChecksum);
  EXPECT_FALSE(other.scratchLeft());
}

// Another process holding the request's ready lock file keeps a publisher
// waiting; it gives up only with its context.
TEST_F(ReadyTest, PublisherWaitsForTheReadyLockOfItsRequest) {
  // Takes the lock through the store root with the key "ready-dataset:" plus the request id. It
  // has to be the key the publisher uses, or nothing would block.
  auto held = fx.storage.Objects->root()->lockLogicalKey("ready-dataset:req-1");
  ASSERT_TRUE(held) << held.error().Text();
  std::stop_source stop;
  const ctx::Context context = ctx::Context().WithStopToken(stop.get_token());
  std::expected<ReadyPublishResult, errors::Error> blocked;
  {
    std::jthread publisher([&] { blocked = fx.publisher.PublishContext(&context, full, Artifacts("2")); });
    // Gives the thread time to reach the lock. On a slow machine the stop may come first, and the
    // result is the same "context canceled", so the test does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  }
  EXPECT_EQ(ErrText(blocked), "context canceled");
  EXPECT_FALSE(fs::exists(fx.file(kRdtRef)));

  // Another request is not blocked by it.
  AnalysisPlan otherPlan = Plan("req-2");
  const BuiltDatasetManifest other = Build(Seal(otherPlan), Objects(), Artifacts("2"));
  // The lock on req-1 is still held here, so this success shows that the lock is per request and
  // not one for the whole store.
  EXPECT_EQ(ErrText(fx.publisher.Publish(other, Artifacts("2"))), "<ok>");
  // release returns an error object that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(held->release());
  EXPECT_EQ(ErrText(fx.publisher.Publish(full, Artifacts("2"))), "<ok>");
}

// A publisher process killed at each step of an upgrade leaves a committed
// dataset that agrees with its files: the previous one up to the switch, the
// new one after it; the next publication completes the upgrade.
TEST_F(ReadyTest, UpgradeKilledAtAnyStepLeavesAConsistentDataset) {
  // Where the child dies, given as a hook phase and path, and which dataset has to be committed
  // afterwards.
  struct KillPoint {
    std::string phase;
    std::string path;
    bool newCommitted;
  };
  // The first two points lie in staging and leave ready/req-1 untouched. The last two stand on
  // either side of the rename onto ready/req-1, which is the step that switches datasets.
  const std::vector<KillPoint> points = {
      {std::string(kPhaseAfterRename), "staging/req-1__ready_publish/conversations_ready.json", false},
      {std::string(kPhaseBeforeRename), "staging/req-1__ready_publish/dataset_manifest.json", false},
      {std::string(kPhaseBeforeRename), "ready/req-1", false},
      {std::string(kPhaseAfterRename), "ready/req-1", true},
  };
  for (const KillPoint& point : points) {
    // A new store for each point, so the scratch left by one kill does not reach the next case.
    RdtStore store;
    ASSERT_TRUE(store.publisher.Publish(partial, Artifacts("1")));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens the root again to install its own hook. SIGKILL runs no destructors, so
      // staged files stay as they were at that moment.
      auto opened = OpenRuntimeStorage(store.root, {}, [&](std::string_view phase, std::string_view path) {
        if (phase == point.phase && path == point.path) ::kill(::getpid(), SIGKILL);
        return errors::Error{};
      });
      // _exit skips exit handlers and destructors. A normal exit could run the copied fixture's
      // cleanup in the child, on the directory the parent still needs.
      if (!opened) ::_exit(2);
      auto publisher = NewReadyPublisher(opened->Objects);
      if (!publisher) ::_exit(2);
      (void)publisher->Publish(full, Artifacts("2"));
      ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit codes 2 and 3 are not signals, so a failed setup or a kill point that was not reached
    // fails here instead of passing unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point.phase << " " << point.path;

    const BuiltDatasetManifest& committed = point.newCommitted ? full : partial;
    auto snapshot = LoadReady(&store.storage.Control, kRdtRef);
    ASSERT_TRUE(snapshot) << point.phase << " " << point.path << ": " << snapshot.error().Text();
    EXPECT_EQ(ErrText(ValidateReadyAccess(*snapshot, kRdtRef, committed.ManifestChecksum)), "<ok>");
    EXPECT_EQ(*ReadReadyArtifact(&store.storage.Control, *snapshot, "messages_ready.json"),
              Artifacts(point.newCommitted ? "2" : "1")[1].CanonicalBytes);

    // Before the switch this has to cope with leftover scratch and finish the upgrade. After the
    // switch it finds the same manifest committed and only needs to verify it.
    auto finished = store.publisher.Publish(full, Artifacts("2"));
    ASSERT_TRUE(finished) << finished.error().Text();
    auto upgraded = LoadReady(&store.storage.Control, kRdtRef);
    ASSERT_TRUE(upgraded) << upgraded.error().Text();
    EXPECT_EQ(upgraded->ReadyToken, full.ManifestChecksum);
    EXPECT_EQ(store.readyFiles().size(), 3u);
    EXPECT_FALSE(store.scratchLeft());
  }
}

}  // namespace ready_tests
}  // namespace sellbox::jobruntime
