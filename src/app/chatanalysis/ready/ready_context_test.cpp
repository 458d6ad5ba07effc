// Tests of loading the Ready dataset chat analysis reads: provenance-bound and legacy datasets, misnamed or edited
// inputs, duplicate conversation ids, direct input, the guards of a loaded dataset, and input file resolution.
// ReadyContextStoreTest opens a fresh download store in a temporary directory and publishes request req-1 with its
// two documents (plus provenance unless legacy), returning the token the loader must be given.
#include "app/chatanalysis/ready/ready_context.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/chatanalysis/ready/render_compact_cmd.hpp"
#include "app/chatanalysis/ready/render_compact_ready.hpp"
#include "app/chatanalysis/ready/test_support.hpp"
#include "cobracmd/command.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rctxFS = std::filesystem;
namespace rctxDR = jobruntime;
namespace rctxCA = chatdownload;

// Builds the meta block both documents share. `extra` is raw JSON members without braces and must
// not be empty, because a comma is written before it; the count "totalFailedWorkItems":0 goes with
// the empty failures lists the two document builders write.
std::string rctxMeta(std::string_view extra, std::string_view timeRange = R"({"startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai"})") {
  // Scope and default time range must describe the same request as selectiontest::ReadyRequest(),
  // since a document's meta is checked against the request in the provenance, and the legacy test
  // expects that very request to be inferred from here.
  return std::string(R"({"scope":{"domain":"ulvo","accountIds":["1001","1002"]},"timeRange":)") + std::string(timeRange) +
         R"(,"totalFailedWorkItems":0,)" + std::string(extra) + "}";
}

// A conversations document holding `records` (a JSON list of n items).
std::string rctxConversations(std::string_view records, int n) {
  // `n` is written as given and not counted from `records`, so a caller changing the list has to
  // change the number too.
  return R"({"schemaVersion":"chat_analysis_conversations_ready_v1","analysisRequestId":"req-1","status":"ready","meta":)" +
         rctxMeta("\"totalConversations\":" + std::to_string(n)) + R"(,"conversations":)" + std::string(records) +
         R"(,"failures":[],"warnings":[]})";
}

// A messages document with `groups` as a raw JSON list; `n` is the number of groups and `messages`
// the number of messages over all groups, both supplied by the caller. Passing another `timeRange`
// makes this document disagree with a conversations document built with the default one.
std::string rctxMessages(std::string_view groups, int n, int messages,
                         std::string_view timeRange = R"({"startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai"})") {
  return R"({"schemaVersion":"chat_analysis_messages_ready_v1","analysisRequestId":"req-1","status":"ready","meta":)" +
         rctxMeta("\"totalConversations\":" + std::to_string(n) + ",\"totalMessages\":" + std::to_string(messages),
                  timeRange) +
         R"(,"conversations":)" + std::string(groups) + R"(,"failures":[],"warnings":[]})";
}

// c2 deliberately has no group in rctxOneGroup, so the conversation count (2) and the message
// group count (1) differ and a mix-up of the two would show.
const std::string rctxTwoConversations =
    rctxConversations(R"([{"conversationId":"c1","contactName":"Ann"},{"conversationId":"c2"}])", 2);
// The second message has a null text and still counts, which is why the total is 2.
const std::string rctxOneGroup =
    rctxMessages(R"([{"conversationId":"c1","messages":[{"content":"hi"},{"text":null}]}])", 1, 2);

// A download store in a fresh canonical temp directory.
class ReadyContextStoreTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-rctx"};

 protected:
  void SetUp() override {
    // The expected paths below are built from this string and compared with resolved ones, so it
    // has to be free of symbolic links itself.
    tmp_ = tempDir_.str();
    root_ = tmp_ + "/store";
    manifest_ = root_ + "/ready/req-1/dataset_manifest.json";
    freshStore();
  }
  // Empties the store and creates it anew. SetUp calls it for every test, and a test calls it
  // again before publishing unrelated documents under the same req-1. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void freshStore() {
    rctxFS::remove_all(root_);
    auto opened = rctxDR::OpenRuntimeStorage(root_, {});
    ASSERT_TRUE(opened) << opened.error().Text();
    // Closed at once, because publishing and loading are each given only the path and do not share
    // this handle.
    ASSERT_TRUE(opened->Close());
  }

  // Publishes req-1 with the two documents (plus provenance unless legacy)
  // and returns the token. `partialFirst` publishes the smaller generation
  // that a later full one upgrades.
  std::string publish(const std::string& conversations, const std::string& messages, bool provenance = true,
                      bool partialFirst = false) {
    std::vector<rctxDR::DatasetManifestArtifact> artifacts = {{"conversations_ready.json", conversations},
                                                              {"messages_ready.json", messages}};
    // Leaving the provenance artifact out is all that makes a dataset legacy; the two documents
    // are the same in both cases.
    if (provenance) {
      // One failed work item and one warning are recorded, and this is what the tests later read
      // back as partial_ready, ProvenanceFailures and Warnings.
      auto built = rctxCA::buildReadyProvenance({{"message/ulvo/1001/20240502", true}}, {"slow account"},
                                                selectiontest::ReadyRequest());
      EXPECT_TRUE(built) << built.error().Text();
      artifacts.push_back({"provenance_ready.json", built->Bytes});
    }
    return selectiontest::PublishTestReady(root_, artifacts, partialFirst);
  }

  std::string tmp_, root_, manifest_;
};

// Gives the structured part of an error, or a shared empty one when there is none, so that an
// expectation on Reason or Subreason fails with a readable difference instead of dereferencing
// null. Otherwise the result points into `err`, which must outlive it.
const errors::Structured& rctxFind(const errors::Error& err) {
  static const errors::Structured none;
  const errors::Structured* s = err.Find();
  return s != nullptr ? *s : none;
}

TEST_F(ReadyContextStoreTest, LoadsAProvenanceBoundDataset) {
  const std::string token = publish(rctxTwoConversations, rctxOneGroup);
  // Blanks around the path are accepted, unlike blanks around the token, which
  // RefusesMisnamedInputs shows being refused.
  auto loaded = loadReadyDatasetInputWithOptions("  " + manifest_ + "\n", token, false);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_TRUE(loaded->has_value());
  // The first star unwraps the expected, the second the optional that is empty when no Ready input
  // was given.
  const ReadyDataset& d = **loaded;
  EXPECT_EQ(d.AnalysisRequestID, "req-1");
  EXPECT_EQ(d.ReadyManifestRef, "ready/req-1/dataset_manifest.json");
  EXPECT_EQ(d.ReadyToken, token);
  EXPECT_EQ(d.Snapshot.ReadyToken, token);
  // The loaded request is in normalised form, so the expected side has to be normalised before
  // comparing.
  EXPECT_EQ(d.Request, rctxCA::NormalizeRequest(selectiontest::ReadyRequest()));
  EXPECT_EQ(d.TerminalStatus, "partial_ready");
  EXPECT_TRUE(d.Partial);
  EXPECT_EQ(d.Warnings, std::vector<std::string>{"slow account"});
  EXPECT_EQ(d.ProvenanceFailures, std::vector<std::string>{"message/ulvo/1001/20240502"});
  EXPECT_EQ(d.ProvenanceStatus, "verified");
  EXPECT_TRUE(d.ProvenanceKnown);
  EXPECT_EQ(d.ReadyManifestFile, manifest_);
  EXPECT_EQ(d.ReadyDir, root_ + "/ready/req-1");
  EXPECT_EQ(d.ArtifactFiles.at("messages_ready.json"), root_ + "/ready/req-1/messages_ready.json");
  // The two documents plus provenance_ready.json; a legacy dataset has only two entries.
  EXPECT_EQ(d.ArtifactFiles.size(), 3u);
  EXPECT_EQ(d.Artifacts.at("conversations_ready.json"), rctxDR::ChecksumBytes(rctxTwoConversations));
  EXPECT_EQ(d.ConversationCount, 2);
  EXPECT_EQ(d.MessageConversationCount, 1);
  EXPECT_EQ(d.MessageCount, 2);
  EXPECT_TRUE(d.IncludesMessages);
  EXPECT_EQ(d.Conversations["conversations"][0]["contactName"], "Ann");
}

// Without provenance the request can come only from the meta blocks of the documents, and the
// outcome of the download is not recorded anywhere. Partial is therefore false here in the sense
// of "not known", to be read together with ProvenanceKnown.
TEST_F(ReadyContextStoreTest, InfersTheRequestOfALegacyDataset) {
  const std::string token = publish(rctxTwoConversations, rctxOneGroup, false);
  auto d = loadReadyDatasetFromManifestWithOptions(manifest_, token, false);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->ProvenanceStatus, "legacy_missing");
  EXPECT_FALSE(d->ProvenanceKnown);
  EXPECT_EQ(d->TerminalStatus, "unknown");
  EXPECT_FALSE(d->Partial);
  EXPECT_TRUE(d->Warnings.empty());
  EXPECT_EQ(d->Request, rctxCA::NormalizeRequest(selectiontest::ReadyRequest()));
  EXPECT_EQ(d->ArtifactFiles.size(), 2u);
}

TEST_F(ReadyContextStoreTest, RefusesMisnamedInputs) {
  // Publishes the smaller generation first, so `token` belongs to a snapshot that the next publish
  // replaces at the same manifest path. It serves as the outdated token in the last case.
  const std::string token = publish(rctxTwoConversations, rctxOneGroup, true, true);
  const std::string newer = publish(rctxTwoConversations, rctxOneGroup);
  // If both generations had the same token, the last case would present a valid pair and test
  // nothing.
  ASSERT_NE(token, newer);
  // The next two files really exist, so their cases get past the readability check: one has the
  // right name in the wrong directory, the other the wrong name in the right directory.
  rctxFS::create_directories(tmp_ + "/elsewhere");
  std::ofstream(tmp_ + "/elsewhere/dataset_manifest.json") << "{}";
  std::ofstream(root_ + "/ready/req-1/copy.json") << "{}";
  struct Case {
    std::string path, token;
    const char* reason;
    const char* subreason;
    // Compared as a prefix, because a message such as "cannot be read: " goes on with a detail
    // that depends on the system.
    const char* message;
  } cases[] = {
      {"store/ready/req-1/dataset_manifest.json", newer, "invalid_parameter_value", "",
       "--ready-manifest-file must be an absolute path"},
      {manifest_ + ".missing", newer, "invalid_parameter_value", "", "--ready-manifest-file cannot be read: "},
      {root_ + "/ready/req-1", newer, "invalid_parameter_value", "", "--ready-manifest-file must be a regular file"},
      {root_ + "/ready/req-1/copy.json", newer, "invalid_parameter_value", "ready_manifest_file_invalid",
       "--ready-manifest-file must end with dataset_manifest.json"},
      {tmp_ + "/elsewhere/dataset_manifest.json", newer, "invalid_parameter_value", "ready_manifest_file_invalid",
       "--ready-manifest-file must be under <storeRoot>/ready/<analysisRequestId>"},
      {manifest_, newer + " ", "invalid_parameter_value", "", "--ready-token must be canonical and non-empty"},
      {manifest_, token, "invalid_parameter_value", "ready_manifest_access_mismatch",
       "--ready-manifest-file and --ready-token do not identify the same Ready snapshot"},
  };
  for (const Case& c : cases) {
    auto loaded = loadReadyDatasetFromManifestWithOptions(c.path, c.token, false);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(rctxFind(loaded.error()).Reason, c.reason) << loaded.error().Text();
    EXPECT_EQ(rctxFind(loaded.error()).Subreason, c.subreason) << loaded.error().Text();
    EXPECT_TRUE(strutil::StartsWith(loaded.error().Text(), c.message)) << loaded.error().Text();
    EXPECT_FALSE(rctxFind(loaded.error()).Retryable) << c.message;
  }
}

TEST_F(ReadyContextStoreTest, AcceptsOtherSpellingsThatResolveToTheManifest) {
  const std::string token = publish(rctxTwoConversations, rctxOneGroup);
  rctxFS::create_directory_symlink(root_, tmp_ + "/link");
  // The first spelling steps through a directory x that the test never creates, so it works only
  // if the path is cleaned as text before the file system is asked: root//ready/./x/../req-1
  // becomes root/ready/req-1. The second needs its symbolic link resolved. Both must be reported
  // as the one real manifest path.
  for (const std::string& path : {root_ + "//ready/./x/../req-1/dataset_manifest.json",
                                  tmp_ + "/link/ready/req-1/dataset_manifest.json"}) {
    auto d = loadReadyDatasetFromManifestWithOptions(path, token, false);
    ASSERT_TRUE(d) << path << ": " << d.error().Text();
    EXPECT_EQ(d->ReadyManifestFile, manifest_);
  }
}

TEST_F(ReadyContextStoreTest, RefusesAnEditedArtifact) {
  const std::string token = publish(rctxTwoConversations, rctxOneGroup);
  // The replacement is a well-formed document for the same request, and manifest and token stay
  // untouched, so what gives the edit away is that the bytes no longer match the manifest.
  std::ofstream(root_ + "/ready/req-1/messages_ready.json", std::ios::trunc) << rctxMessages("[]", 0, 0);
  auto d = loadReadyDatasetFromManifestWithOptions(manifest_, token, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(rctxFind(d.error()).Subreason, "ready_manifest_dataset_invalid") << d.error().Text();
}

TEST_F(ReadyContextStoreTest, DuplicateConversationIDsOnlyWhenAllowed) {
  const std::string token =
      publish(rctxConversations(R"([{"conversationId":"c1"},{"conversationId":"c1"}])", 2), rctxOneGroup);
  auto refused = loadReadyDatasetFromManifestWithOptions(manifest_, token, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rctxFind(refused.error()).Subreason, "ready_artifact_ambiguous_conversation_id");
  EXPECT_EQ(refused.error().Text(), "conversations Ready artifact contains duplicate conversationId \"c1\"");
  // Same files and token as the refused load; only the flag differs. The count is of records, not
  // of distinct ids, so c1 twice gives 2.
  auto allowed = loadReadyDatasetFromManifestWithOptions(manifest_, token, true);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(allowed->ConversationCount, 2);
}

TEST_F(ReadyContextStoreTest, LegacyDocumentsMustAgreeOnAValidRequest) {
  // Ends one day earlier than the default range. Only the messages document gets it, so the two
  // documents name different requests, and with no provenance nothing could decide between them.
  const std::string otherRange = R"({"startDate":"2024-05-01","endDate":"2024-05-01","timezone":"Asia/Shanghai"})";
  std::string token = publish(rctxTwoConversations, rctxMessages("[]", 0, 0, otherRange), false);
  auto mismatch = loadReadyDatasetFromManifestWithOptions(manifest_, token, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(rctxFind(mismatch.error()).Subreason, "legacy_ready_request_mismatch") << mismatch.error().Text();

  // req-1 is published again with unrelated documents, so the store has to start empty.
  freshStore();
  std::string utc = rctxTwoConversations, utcMessages = rctxOneGroup;
  // Both documents are changed alike, so they agree with each other and the load gets as far as
  // validating the request, which refuses this timezone. 13 is the length of "Asia/Shanghai",
  // which occurs once in each document.
  for (std::string* doc : {&utc, &utcMessages}) doc->replace(doc->find("Asia/Shanghai"), 13, "UTC");
  token = publish(utc, utcMessages, false);
  auto invalid = loadReadyDatasetFromManifestWithOptions(manifest_, token, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(rctxFind(invalid.error()).Subreason, "legacy_ready_request_invalid") << invalid.error().Text();
  EXPECT_TRUE(strutil::StartsWith(invalid.error().Text(), "legacy Ready request metadata is invalid: "));
}

TEST(ReadyContextTest, DirectInputNeedsBothValues) {
  // Both values blank means that no Ready input was asked for: the call succeeds and holds an
  // empty optional. Tab and space count as blank.
  EXPECT_FALSE(loadReadyDatasetInputWithOptions(" ", "\t", false)->has_value());
  struct Case {
    const char* path;
    const char* token;
    const char* message;
  } cases[] = {
      {"", "sha256:x", "--ready-manifest-file is required for direct Ready input"},
      {"/x/dataset_manifest.json", " ", "--ready-token is required for direct Ready input"},
  };
  // Neither the path nor the token given here is real; the missing half of the pair is reported
  // before the other half is looked at.
  for (const Case& c : cases) {
    auto r = loadReadyDatasetInputWithOptions(c.path, c.token, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(rctxFind(r.error()).Reason, "missing_required_parameter");
  }
}

TEST(ReadyContextTest, GuardsOfALoadedDataset) {
  // A default dataset has ConversationCount 0 and IncludesMessages false, so both guards refuse
  // it.
  ReadyDataset empty;
  auto none = requireReadyConversations(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(rctxFind(none.error()).Reason, "invalid_input");
  EXPECT_EQ(rctxFind(none.error()).Subreason, "ready_dataset_no_conversations");
  auto noMessages = requireReadyMessageCollection(empty);
  ASSERT_FALSE(noMessages);
  EXPECT_EQ(rctxFind(noMessages.error()).Subreason, "ready_dataset_messages_not_included");
  empty.ConversationCount = 1;
  // MessageCount is still 0 and the message guard passes: it asks whether messages were part of
  // the download, not whether any were found.
  empty.IncludesMessages = true;
  EXPECT_TRUE(requireReadyConversations(empty));
  EXPECT_TRUE(requireReadyMessageCollection(empty));

  auto blank = readyOutputDir("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "--output-dir is required with --ready-manifest-file");
  EXPECT_EQ(rctxFind(blank.error()).Reason, "missing_required_parameter");
}

TEST(ReadyContextTest, ConversationsWithMessagesKeepsInputOrder) {
  // Only a and d qualify: b has an empty list, c holds a string and a number but no object, and e
  // has an object where the list should be. In d, one object beside a number is enough.
  auto messages = jsonstrict::Decode(R"({"conversations":[
      {"conversationId":"a","messages":[{"text":"x"}]},
      {"conversationId":"b","messages":[]},
      {"conversationId":"c","messages":["text", 1]},
      {"conversationId":"d","messages":[2, {"text":"y"}]},
      {"conversationId":"e","messages":{"text":"z"}}]})");
  ASSERT_TRUE(messages);
  std::vector<jsonstrict::Value> conversations;
  // Listed against the document's order and with a twice, so the expected d, a, a shows that order
  // and repeats come from this list and not from the messages document.
  for (const char* id : {"e", "d", "c", "b", "a", "a"}) conversations.push_back({{"conversationId", id}});
  std::vector<std::string> kept;
  for (const auto& c : readyConversationsWithMessages(conversations, *messages)) {
    kept.push_back(c["conversationId"].get<std::string>());
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"d", "a", "a"}));
}

TEST(ReadyContextTest, InputFileResolution) {
  auto missing = resolveReadyInputFile(" ", "--conversation-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "--conversation-file is required");
  // Exists and can be opened, but is a device, so existence alone is not enough to pass.
  auto device = resolveReadyInputFile("/dev/null", "--conversation-file");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Text(), "--conversation-file must be a regular file");
  // A missing file is used because its error text contains the resolved path: the relative path is
  // joined to the working directory, and nope/.. is dropped although no such directory is needed.
  auto cwd = resolveReadyInputFile("./nope/../CMakeCache-absent.json", "--conversation-file");
  ASSERT_FALSE(cwd);
  EXPECT_NE(cwd.error().Text().find(rctxFS::current_path().string() + "/CMakeCache-absent.json"), std::string::npos)
      << cwd.error().Text();
}

// render-compact reads a real dataset through the registered loader, with
// the account-local duplicate ids that only it accepts.
TEST_F(ReadyContextStoreTest, RenderCompactReadsTheRealDataset) {
  // Clears any loader set by another test in this process, so that the command reads the store
  // published below.
  setChatAnalysisReadyDatasetLoader({});
  // With duplicates not allowed this dataset is refused, as
  // DuplicateConversationIDsOnlyWhenAllowed shows, so a successful run proves that the command
  // passes the permission on.
  const std::string token = publish(rctxConversations(R"([{"conversationId":"c1"},{"conversationId":"c1"}])", 2),
                                    rctxOneGroup);
  const std::string out = tmp_ + "/out";
  auto r = selectiontest::RunRenderCompact(
      {"--ready-manifest-file", manifest_, "--ready-token", token, "--artifact", "all", "--output-dir", out});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data["analysisRequestId"], "req-1");
  EXPECT_EQ(r.data["readyManifestRef"], "ready/req-1/dataset_manifest.json");
  EXPECT_EQ(r.data["terminal_status"], "partial_ready");
  EXPECT_EQ(r.data["counts"], nlohmann::json({{"conversations", 2}, {"messages", 2}}));
  EXPECT_EQ(r.data["artifactChecksums"]["messages_ready.json"], rctxDR::ChecksumBytes(rctxOneGroup));
  // The command adds a directory named after the request id below --output-dir.
  EXPECT_TRUE(rctxFS::is_regular_file(out + "/req-1/messages_ready.compact.md"));

  // One extra character on the token, with the manifest unchanged, must stop the command with the
  // loader's own subreason.
  r = selectiontest::RunRenderCompact(
      {"--ready-manifest-file", manifest_, "--ready-token", token + "0", "--artifact", "all", "--output-dir", out});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(rctxFind(r.err).Subreason, "ready_manifest_access_mismatch") << r.err.Text();
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
