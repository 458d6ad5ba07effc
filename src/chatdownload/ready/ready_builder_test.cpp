// Tests of the Ready builder: conversations, messages and provenance from a captured run, canonical files over many
// parts, files written to a scratch directory, the capture's proofs read in place of decoding, and failed days.
// rbtPlan seals one conversation item and one message day for req-1, and rbtCapture makes the finalize capture of
// given objects; the Ready files written in parts must still be the canonical text of the whole document they hold.
#include "chatdownload/ready/ready_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/test_support.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = jobruntime;
namespace oc = objectcontract;
namespace om = objectmodel;

// The conversation key spans two days and the message key one, so their windows share a start but
// end at different midnights: kRbtConvEnd for the first, kRbtDayEnd for the second.
constexpr std::string_view kRbtConv = "conversation/ulvo/1001/20240501_20240502";
constexpr std::string_view kRbtMsg = "message/ulvo/1001/20240501";
constexpr std::string_view kRbtDayStart = "2024-05-01T00:00:00+08:00";
constexpr std::string_view kRbtDayEnd = "2024-05-02T00:00:00+08:00";
constexpr std::string_view kRbtConvEnd = "2024-05-03T00:00:00+08:00";

oc::LogicalKey rbtKey(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// The message item comes last, which the conversation-only test relies on when it drops it with
// pop_back. A different id gives a plan that is otherwise equal, used to pair one plan's value
// with another's bytes.
dr::AnalysisPlan rbtPlan(std::string id = "req-1") {
  return dr::AnalysisPlan{1,
                          std::move(id),
                          {{rbtKey(kRbtConv), {std::string(kRbtDayStart), std::string(kRbtConvEnd)}, std::nullopt},
                           {rbtKey(kRbtMsg), {std::string(kRbtDayStart), std::string(kRbtDayEnd)}, std::nullopt}}};
}

// Takes the window from the caller, for objects whose window is not one of the two that rbtObject
// chooses between.
std::string rbtObjectIn(std::string_view keyText, const oc::ObjectWindow& window,
                        const nlohmann::ordered_json& records) {
  return oc::testsupport::MustMarshalObject(rbtKey(keyText), window, records.dump());
}

std::string rbtObject(std::string_view keyText, const nlohmann::ordered_json& records) {
  // The window follows the kind of the key, so that the object covers exactly what rbtPlan asks of
  // it.
  const bool conversation = rbtKey(keyText).ObjectKind() == oc::ObjectKindConversation;
  return rbtObjectIn(keyText, {std::string(kRbtDayStart), std::string(conversation ? kRbtConvEnd : kRbtDayEnd)},
                     records);
}

// Items come out in the map's key order, so "conversation/..." is Items[0] and "message/..." is
// Items[1]; the refusal cases index them by that. Size and checksum are computed from the given
// bytes, which makes the capture consistent until a test spoils it.
om::FinalizeCapture rbtCapture(const std::map<std::string, std::string>& objects,
                               std::string observed = "2024-05-02T10:00:00+08:00") {
  om::FinalizeCapture capture;
  for (const auto& [key, bytes] : objects) {
    const std::string sum = dr::ChecksumBytes(bytes);
    capture.Items.push_back({rbtKey(key), static_cast<std::int64_t>(bytes.size()), sum, observed});
    capture.ObjectChecksums[key] = sum;
  }
  // The reader holds a copy of the objects. Changing RbtRun::Objects afterwards does not reach it,
  // so a test that edits them has to make a new capture as well.
  capture.Reader = [objects](const oc::LogicalKey& key) -> std::expected<std::string, errors::Error> {
    auto it = objects.find(key.String());
    if (it == objects.end()) return std::unexpected(errors::New("no such object"));
    return it->second;
  };
  return capture;
}

// The id must equal that of the sealed plan or the build refuses the request; both default to
// req-1.
Request rbtRequest(std::string id = "req-1") {
  Request r;
  r.AnalysisRequestID = std::move(id);
  r.Scope = {"ulvo", {"1001"}};
  r.TimeRange = {"2024-05-01", "2024-05-01", "Asia/Shanghai"};
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

nlohmann::ordered_json rbtMessage(std::string_view id, std::string_view sentAt, std::string_view sender) {
  return {{"messageId", id}, {"sentAt", sentAt}, {"senderZelId", sender}, {"text", "t-" + std::string(id)}};
}

// A has the optional fields: a contact padded with spaces, a link with an upper-case scheme, port
// and fragment, and a latestMessage with a member that must not survive. B has no contact, link or
// latestMessage, and an unread count of zero.
const nlohmann::ordered_json kRbtConvRecords = nlohmann::ordered_json::parse(R"([
  {"conversationId":"A","contactZelId":" buyer1 ","unreadMessageCount":3,
   "chatLink":"HTTPS://chat.example:8443/c?x=1#frag",
   "latestMessage":{"sentAt":"2024-05-01T02:30:00Z","messageId":"m9","text":"hi","extra":"gone"}},
  {"conversationId":"B","unreadMessageCount":0}
])");

// A's list is out of time order and holds a non-object to be skipped. "start" sits on the window's
// start and "end" on its exclusive end; tie1 and tie2 are the same instant, 21:00Z on 30 April,
// written with different offsets. C has no conversation record, b-out is one second early, and the
// group with the empty id is passed over. Five messages remain: four of A and one of C.
nlohmann::ordered_json rbtMsgRecords() {
  return nlohmann::ordered_json::array(
      {{{"conversationId", "A"},
        {"messages",
         {rbtMessage("late", "2024-05-01T10:00:00+08:00", "1001"), rbtMessage("start", "2024-05-01T00:00:00+08:00", "buyer1"),
          rbtMessage("tie1", "2024-05-01T05:00:00+08:00", "buyer1"), "not-an-object",
          rbtMessage("tie2", "2024-04-30T21:00:00Z", "1001"), rbtMessage("end", "2024-05-02T00:00:00+08:00", "1001")}}},
       {{"conversationId", "C"}, {"messages", {rbtMessage("c1", "2024-05-01T08:00:00+08:00", "x")}}},
       {{"conversationId", "B"}, {"messages", {rbtMessage("b-out", "2024-04-30T23:59:59+08:00", "x")}}},
       {{"conversationId", ""}, {"messages", {rbtMessage("skip", "2024-05-01T08:00:00+08:00", "x")}}}});
}

// A consistent plan, capture and request that builds as it stands; each test changes the one part
// it is about. Capture is initialised from Objects, so Objects must stay declared before it.
struct RbtRun {
  dr::SealedAnalysisPlan Sealed = dr::ready_testing::Seal(rbtPlan());
  std::map<std::string, std::string> Objects{{std::string(kRbtConv), rbtObject(kRbtConv, kRbtConvRecords)},
                                             {std::string(kRbtMsg), rbtObject(kRbtMsg, rbtMsgRecords())}};
  om::FinalizeCapture Capture = rbtCapture(Objects);
  Request Req = rbtRequest();
  // The input points into this run and copies none of its large members. The run must therefore
  // outlive the input and stay where it is, and a change made to Sealed, Capture or Req after this
  // call is still seen by the build.
  ReadyBuildInput Input() const { return {&Sealed, &Capture, &Req, {"w1"}, {}}; }
};

// A run whose conversation object holds `conversations` and whose message
// object gives each of them two messages, the buyer's and the seller's, in
// reverse order of sending.
RbtRun rbtTwoMessageRun(const nlohmann::ordered_json& conversations) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& conversation : conversations) {
    // The record is const, and operator[] on a const object does not insert a missing member, so
    // every record passed in must have a conversationId.
    const std::string id = conversation["conversationId"];
    // The 08:00 sender is recognised as the buyer when the conversation's contactZelId is "buyer-"
    // plus its id, so callers that check "from" must set it that way.
    messages.push_back({{"conversationId", id},
                        {"messages",
                         {rbtMessage("b" + id, "2024-05-01T09:00:00+08:00", "x"),
                          rbtMessage("a" + id, "2024-05-01T08:00:00+08:00", "buyer-" + id)}}});
  }
  RbtRun run;
  run.Objects[std::string(kRbtConv)] = rbtObject(kRbtConv, conversations);
  run.Objects[std::string(kRbtMsg)] = rbtObject(kRbtMsg, messages);
  // The default capture still holds the checksums and bytes of the objects just replaced, so it is
  // made anew.
  run.Capture = rbtCapture(run.Objects);
  return run;
}

// The ordered type keeps members as they stand in the text, so parsing does not hide their order.
// Text that is not valid JSON throws, which fails the test.
nlohmann::ordered_json rbtParse(const std::string& bytes) { return nlohmann::ordered_json::parse(bytes); }

// The messages file is written part by part; it must still be the canonical
// text of the document it holds.
void rbtExpectCanonical(const std::string& bytes) {
  // Parses the bytes and writes them again with sorted members: a member out of order, a stray
  // space or a different escape makes the two texts differ. The ASSERT ends this helper and not
  // the test that called it.
  auto canonical = oc::MarshalCanonicalJSON(rbtParse(bytes), oc::CanonicalMemberOrder::Sorted);
  ASSERT_TRUE(canonical) << canonical.error().Text();
  EXPECT_EQ(*canonical, bytes);
}

TEST(ReadyBuilderTest, BuildsConversationsMessagesAndProvenance) {
  RbtRun run;
  auto built = BuildReady(run.Input());
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_EQ(built->Artifacts.size(), 3u);
  EXPECT_EQ(built->Artifacts[0].RelativePath, "conversations_ready.json");
  EXPECT_EQ(built->Artifacts[1].RelativePath, "messages_ready.json");
  EXPECT_EQ(built->Artifacts[2].RelativePath, "provenance_ready.json");

  const auto conv = rbtParse(built->Artifacts[0].CanonicalBytes);
  EXPECT_EQ(conv["schemaVersion"], "chat_analysis_conversations_ready_v1");
  EXPECT_EQ(conv["status"], "ready");
  // B has no message in the window and stays; C is known only from its messages.
  ASSERT_EQ(conv["conversations"].size(), 3u);
  // Entries are in id order, so A, B and C can be addressed by index.
  const auto& a = conv["conversations"][0];
  EXPECT_EQ(a["conversationId"], "A");
  EXPECT_EQ(a["sellerZelId"], "1001");
  EXPECT_EQ(a["hasUnread"], true);
  EXPECT_EQ(a["chatLink"], "HTTPS://chat.example:8443/c?x=1#frag");
  // 02:30Z is 10:30 in Asia/Shanghai, the request's time zone.
  EXPECT_EQ(a["lastActiveTime"], "2024-05-01 10:30:00");
  // sentAt becomes two fields, the local sendTime and the instant in milliseconds: 1714521600 s is
  // midnight UTC on 1 May, and 2.5 hours add 9000 s. "extra" is not carried over.
  EXPECT_EQ(a["latestMessage"], nlohmann::ordered_json::parse(
                                    R"({"messageId":"m9","sendTime":"2024-05-01 10:30:00","text":"hi","timestamp":1714530600000})"));
  EXPECT_EQ(conv["conversations"][1]["conversationId"], "B");
  EXPECT_EQ(conv["conversations"][1]["hasUnread"], false);
  // With no conversation record to draw on, the entry holds nothing but its id; the fields that A
  // and B have are absent, not empty.
  EXPECT_EQ(conv["conversations"][2], nlohmann::ordered_json::parse(R"({"conversationId":"C"})"));
  EXPECT_EQ(conv["meta"]["droppedConversationsWithoutMessages"], 0);
  EXPECT_EQ(conv["meta"]["totalConversations"], 3);
  // The conversation window's end is later than every observedThrough.
  EXPECT_EQ(conv["meta"]["generatedAt"], "2024-05-02T16:00:00Z");
  EXPECT_EQ(conv["meta"]["scope"], nlohmann::ordered_json::parse(R"({"accountIds":["1001"],"domain":"ulvo"})"));

  rbtExpectCanonical(built->Artifacts[0].CanonicalBytes);
  rbtExpectCanonical(built->Artifacts[1].CanonicalBytes);
  const auto msgs = rbtParse(built->Artifacts[1].CanonicalBytes);
  // Groups exist for A and C. B's one message is outside the window, and a conversation left
  // without messages gets no group here although it stays in the conversations file.
  ASSERT_EQ(msgs["conversations"].size(), 2u);
  std::vector<std::string> order;
  std::vector<std::string> from;
  for (const auto& m : msgs["conversations"][0]["messages"]) {
    order.push_back(m["messageId"]);
    from.push_back(m["from"]);
    // The raw time and sender are replaced by the derived "time" and "from" and must not appear
    // beside them.
    EXPECT_FALSE(m.contains("sentAt"));
    EXPECT_FALSE(m.contains("senderZelId"));
  }
  // Window start kept, endExclusive dropped, equal instants keep collection order.
  EXPECT_EQ(order, (std::vector<std::string>{"start", "tie1", "tie2", "late"}));
  // buyer1 is recognised although the record says " buyer1 ", so the contact is compared without
  // its surrounding spaces. The two messages from 1001 become "seller".
  EXPECT_EQ(from, (std::vector<std::string>{"buyer", "buyer", "seller", "seller"}));
  EXPECT_EQ(msgs["conversations"][0]["messages"][0]["time"], "2024-05-01 00:00:00");
  // C has no record and so no known contact. The same sender "x" counts as "seller" in the runs of
  // rbtTwoMessageRun, where the contact is known and is someone else.
  EXPECT_EQ(msgs["conversations"][1]["messages"][0]["from"], "unknown");
  EXPECT_EQ(msgs["meta"]["totalMessages"], 5);

  // Three conversations are listed (A, B, C), two of them have messages (A, C), and the messages
  // number 4 + 1 = 5.
  EXPECT_EQ(built->Metadata, (ReadyMetadata{"req-1", "conversations_ready.json", "messages_ready.json", 3, 2, 5,
                                            "2024-05-02T16:00:00Z"}));
  auto prov = DecodeReadyProvenance(built->Artifacts[2].CanonicalBytes);
  ASSERT_TRUE(prov) << prov.error().Text();
  EXPECT_EQ(prov->TerminalStatus, "ready");
  EXPECT_EQ(prov->Warnings, std::vector<std::string>{"w1"});

  // A second build from the same input must give equal artifacts. This holds because generatedAt
  // comes from the capture and the plan's windows, not from the clock.
  auto again = BuildReady(run.Input());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Artifacts, built->Artifacts);
}

// The Ready files are written in parts side by side; over several parts
// each is still the canonical text of the whole, entries in key order.
TEST(ReadyBuilderTest, ReadyFilesOfManyPartsAreCanonical) {
  // The first three sizes sit just below, at and just above sixteen, where an error of one at a
  // boundary would show; 150 is far beyond it.
  for (int count : {15, 16, 17, 150}) {
    nlohmann::ordered_json conversations = nlohmann::ordered_json::array();
    // Records go in backwards so that the build has to order them. Three digits of padding make
    // text order match number order up to 150 entries, which the index checks below depend on.
    for (int i = count - 1; i >= 0; --i) {
      const std::string id = fmt::format("c{:03}", i);
      conversations.push_back({{"conversationId", id},
                               {"contactZelId", "buyer-" + id},
                               {"unreadMessageCount", i % 3},
                               {"latestMessage",
                                {{"sentAt", "2024-05-01T02:30:00Z"}, {"messageId", "m" + id}, {"text", "<&> \u2028"}}}});
    }
    RbtRun run = rbtTwoMessageRun(conversations);
    auto built = BuildReady(run.Input());
    ASSERT_TRUE(built) << built.error().Text();
    rbtExpectCanonical(built->Artifacts[0].CanonicalBytes);
    rbtExpectCanonical(built->Artifacts[1].CanonicalBytes);
    const auto conv = rbtParse(built->Artifacts[0].CanonicalBytes);
    ASSERT_EQ(conv["conversations"].size(), static_cast<std::size_t>(count)) << count;
    EXPECT_EQ(conv["conversations"][0]["conversationId"], "c000");
    EXPECT_EQ(conv["conversations"][static_cast<std::size_t>(count - 1)]["conversationId"],
              fmt::format("c{:03}", count - 1));
    const auto msgs = rbtParse(built->Artifacts[1].CanonicalBytes);
    ASSERT_EQ(msgs["conversations"].size(), static_cast<std::size_t>(count)) << count;
    // The g-th group must be conversation g, which shows that no entry was lost, repeated or
    // swapped where parts meet. Within it the 08:00 message precedes the 09:00 one, although the
    // input lists them the other way round.
    for (std::size_t g = 0; g < msgs["conversations"].size(); ++g) {
      const std::string id = fmt::format("c{:03}", g);
      const auto& group = msgs["conversations"][g];
      EXPECT_EQ(group["conversationId"], id);
      ASSERT_EQ(group["messages"].size(), 2u);
      EXPECT_EQ(group["messages"][0]["messageId"], "a" + id);
      EXPECT_EQ(group["messages"][0]["from"], "buyer");
      EXPECT_EQ(group["messages"][1]["from"], "seller");
    }
    EXPECT_EQ(msgs["meta"]["totalMessages"], 2 * count);
  }
}

// Given a scratch directory the two large files are written out as they
// grow (past several blocks here) into unnamed files there: the same bytes,
// size and checksum as built in memory, nothing left in the directory, and
// a directory that cannot take them fails the build.
TEST(ReadyBuilderTest, FilesWrittenToScratchKeepTheirBytes) {
  // Three conversations make small files; 9000 make a messages file of more than 3 MiB, as checked
  // below.
  for (int count : {3, 9000}) {
    SCOPED_TRACE(count);
    nlohmann::ordered_json conversations = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("c{:05}", i);
      conversations.push_back({{"conversationId", id}, {"contactZelId", "buyer-" + id}, {"unreadMessageCount", i % 3}});
    }
    RbtRun run = rbtTwoMessageRun(conversations);
    // The in-memory build is the reference for the streamed one. Both read the same run, so the
    // scratch directory is the one difference between the inputs.
    auto inMemory = BuildReady(run.Input());
    ASSERT_TRUE(inMemory) << inMemory.error().Text();

    strutil::ScopedTempDir scratch("sellbox-rbt-scratch");
    ReadyBuildInput input = run.Input();
    input.ScratchDir = scratch.str();
    auto streamed = BuildReady(input);
    ASSERT_TRUE(streamed) << streamed.error().Text();
    ASSERT_EQ(streamed->Artifacts.size(), inMemory->Artifacts.size());
    EXPECT_EQ(streamed->Metadata, inMemory->Metadata);
    // Artifacts 0 and 1 are the conversations and messages files, the two that go to scratch.
    for (std::size_t a = 0; a < 2; ++a) {
      const dr::DatasetManifestArtifact& file = streamed->Artifacts[a];
      const std::string& expected = inMemory->Artifacts[a].CanonicalBytes;
      EXPECT_EQ(file.RelativePath, inMemory->Artifacts[a].RelativePath);
      ASSERT_NE(file.File, nullptr);
      // A file's bytes are in one place or the other: where File is set, CanonicalBytes stays
      // empty, so a reader of artifacts has to look at both.
      EXPECT_TRUE(file.CanonicalBytes.empty());
      std::string bytes;
      // readEach hands over the content in consecutive parts and returns an error, which tests
      // false when it is empty; the callback returns an empty one to go on.
      ASSERT_FALSE(file.File->readEach([&](std::string_view part) {
        bytes += part;
        return errors::Error();
      }));
      EXPECT_EQ(bytes, expected);
      EXPECT_EQ(file.File->size(), static_cast<std::int64_t>(expected.size()));
      EXPECT_EQ(file.File->checksum(), dr::ChecksumBytes(expected));
    }
    // Guards the test itself: if the records were made shorter, the large case might no longer
    // fill several blocks and would prove less.
    if (count > 3) {
      EXPECT_GT(inMemory->Artifacts[1].CanonicalBytes.size(), std::size_t{3} << 20);
    }
    EXPECT_EQ(streamed->Artifacts[2], inMemory->Artifacts[2]);  // provenance stays in memory
    // Checked while `streamed` still holds the files, so the directory is empty because they have
    // no names there and not because they were already released.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.str()));
  }
  RbtRun run;
  ReadyBuildInput input = run.Input();
  // The parent does not exist, so the scratch file cannot be opened. The build reports that and
  // does not fall back to memory.
  input.ScratchDir = "/nonexistent/sellbox-rbt";
  auto refused = BuildReady(input);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("open Ready scratch file"), std::string::npos) << refused.error().Text();
}

// The capture's proof of each object is read in place of decoding the
// object again: the same dataset, and the proof's coverage is what is
// checked. A proof naming another key is no proof of this object.
TEST(ReadyBuilderTest, ReadsTheCapturesProofInPlaceOfDecodingAgain) {
  RbtRun run;
  // Built with no proofs in the capture, so the objects themselves are decoded; this is the result
  // the proofs must reproduce.
  auto plain = BuildReady(run.Input());
  ASSERT_TRUE(plain) << plain.error().Text();
  for (const auto& item : run.Capture.Items) {
    const oc::LogicalKey& key = item.LogicalKey;
    const std::string_view end = key.ObjectKind() == oc::ObjectKindConversation ? kRbtConvEnd : kRbtDayEnd;
    // Each proof is filed under the key's text and states the coverage that the object really has:
    // its key, kind, scope and full window. The end depends on the kind, as in rbtObject.
    run.Capture.Decoded[key.String()] = {
        {key, key.ObjectKind(), key.Scope(), {std::string(kRbtDayStart), std::string(end)}}, {}};
  }
  auto proved = BuildReady(run.Input());
  ASSERT_TRUE(proved) << proved.error().Text();
  EXPECT_EQ(proved->Artifacts, plain->Artifacts);

  om::FinalizeCapturedProof& message = run.Capture.Decoded.at(std::string(kRbtMsg));
  // The stored object still covers the whole day and just the proof is cut to noon. The failure
  // thus shows that the window was taken from the proof.
  message.Coverage.Window.EndExclusive = "2024-05-01T12:00:00+08:00";
  auto narrow = BuildReady(run.Input());
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().Text().find("captured Object does not cover AnalysisPlan window for " + std::string(kRbtMsg)),
            std::string::npos)
      << narrow.error().Text();

  // The proof's window is still too narrow, but its key no longer matches the one it is filed
  // under. It is disregarded, the object is decoded, and the build succeeds as at first.
  message.Coverage.LogicalKey = rbtKey(kRbtConv);
  auto other = BuildReady(run.Input());
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->Artifacts, plain->Artifacts);
}

TEST(ReadyBuilderTest, GeneratedAtTakesLaterObservedThrough) {
  RbtRun run;
  // 01:02:03.5 at +08:00 on 4 May is 17:02:03.5Z on 3 May, later than the conversation window's
  // end at 16:00Z on 2 May, so it wins. The half second is cut off, not rounded up.
  run.Capture = rbtCapture(run.Objects, "2024-05-04T01:02:03.5+08:00");
  auto built = BuildReady(run.Input());
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->Metadata.GeneratedAt, "2024-05-03T17:02:03Z");
}

// Both data files say what the run made of its message days: a run that
// lost every day is "failed", never read as ready; a partial one stays
// "ready"; both list the failed days, as provenance does.
TEST(ReadyBuilderTest, FailedDaysAreListedAndARunThatLostEveryDayIsFailed) {
  constexpr std::string_view kDay2 = "message/ulvo/1001/20240502";
  // `failed` is in key order and is compared as a list with the failures in all three files, so
  // their order matters as well as their content.
  struct Case {
    const char* name;
    std::vector<std::string> failed;
    std::string status;
    std::size_t messageGroups;
  };
  const std::vector<Case> cases = {
      {"every day failed", {std::string(kRbtMsg), std::string(kDay2)}, "failed", 0},
      {"one of two days failed", {std::string(kDay2)}, "ready", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RbtRun run;
    dr::AnalysisPlan plan = rbtPlan();
    // The second day begins where the first ends, so the two message windows meet without a gap
    // and together fill the conversation window.
    plan.Items.push_back({rbtKey(kDay2), {std::string(kRbtDayEnd), std::string(kRbtConvEnd)}, std::nullopt});
    run.Sealed = dr::ready_testing::Seal(plan);
    run.Objects[std::string(kDay2)] = rbtObjectIn(kDay2, {std::string(kRbtDayEnd), std::string(kRbtConvEnd)},
                                                  nlohmann::ordered_json::array());
    ReadyBuildInput input = run.Input();
    for (const std::string& key : c.failed) {
      // Both steps are needed. Without its object the key is missing from the capture, and without
      // the FailedKeys entry that gap would be refused, as in the "one item short" case below.
      run.Objects.erase(key);
      input.FailedKeys[key] = true;
    }
    // Captures what is left, so that the capture matches the plan less the failed keys.
    run.Capture = rbtCapture(run.Objects);
    input.Capture = &run.Capture;
    auto built = BuildReady(input);
    ASSERT_TRUE(built) << built.error().Text();
    const auto conv = rbtParse(built->Artifacts[0].CanonicalBytes);
    const auto msgs = rbtParse(built->Artifacts[1].CanonicalBytes);
    for (const auto* doc : {&conv, &msgs}) {
      EXPECT_EQ((*doc)["status"], c.status);
      EXPECT_EQ((*doc)["failures"], nlohmann::ordered_json(c.failed));
      EXPECT_EQ((*doc)["meta"]["totalFailedWorkItems"], c.failed.size());
    }
    // With the first day intact the groups are those of A and C; with both days lost there are
    // none, and the file is still written with an empty list.
    EXPECT_EQ(msgs["conversations"].size(), c.messageGroups);
    auto prov = DecodeReadyProvenance(built->Artifacts[2].CanonicalBytes);
    ASSERT_TRUE(prov) << prov.error().Text();
    // Provenance says "partial_ready" in both cases, even where the data files say "failed", so
    // the two statuses are not interchangeable.
    EXPECT_EQ(prov->TerminalStatus, "partial_ready");
    EXPECT_EQ(prov->Failures, c.failed);
  }
}

TEST(ReadyBuilderTest, ConversationOnlyRequestKeepsEveryConversation) {
  RbtRun run;
  dr::AnalysisPlan plan = rbtPlan();
  // Takes the message day out of the plan. Its object and the request's second Include flag go as
  // well, so that plan, capture and request agree.
  plan.Items.pop_back();
  run.Sealed = dr::ready_testing::Seal(plan);
  run.Objects.erase(std::string(kRbtMsg));
  run.Capture = rbtCapture(run.Objects);
  run.Req.Include = {true, false};
  auto built = BuildReady(run.Input());
  ASSERT_TRUE(built) << built.error().Text();
  const auto conv = rbtParse(built->Artifacts[0].CanonicalBytes);
  // C was known from its messages alone and is gone, which leaves the two recorded conversations.
  ASSERT_EQ(conv["conversations"].size(), 2u);
  EXPECT_EQ(conv["conversations"][0]["conversationId"], "A");
  // The time comes from the record's latestMessage, so it is there although no message object was
  // read.
  EXPECT_EQ(conv["conversations"][0]["lastActiveTime"], "2024-05-01 10:30:00");
  EXPECT_EQ(conv["conversations"][1]["conversationId"], "B");
  EXPECT_EQ(conv["meta"]["totalConversations"], 2);
  // The messages file is still produced, with an empty list, and must be canonical in that form
  // too.
  EXPECT_TRUE(rbtParse(built->Artifacts[1].CanonicalBytes)["conversations"].empty());
  rbtExpectCanonical(built->Artifacts[1].CanonicalBytes);
  EXPECT_EQ(built->Metadata.TotalConversations, 2);
  EXPECT_EQ(built->Metadata.TotalMessageConversations, 0);
}

TEST(ReadyBuilderTest, RefusesUntrustworthyInputs) {
  struct Case {
    const char* name;
    // Takes the run and the input because most faults lie in the run, which the input points to,
    // while a null capture can be set just on the input.
    std::function<void(RbtRun&, ReadyBuildInput&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing capture", [](RbtRun&, ReadyBuildInput& in) { in.Capture = nullptr; },
       "FinalizeCapture must exactly cover the executable AnalysisPlan items"},
      {"one item short",
       [](RbtRun& r, ReadyBuildInput&) {
         // The message object is missing and its key is not listed as failed, so the capture
         // covers less than the plan.
         r.Objects.erase(std::string(kRbtMsg));
         r.Capture = rbtCapture(r.Objects);
       },
       "FinalizeCapture must exactly cover the executable AnalysisPlan items"},
      {"repeated key",
       [](RbtRun& r, ReadyBuildInput&) {
         // Overwrites the message item, so the capture still has two items and the repetition is
         // what gets reported, not a wrong count.
         r.Capture.Items[1] = r.Capture.Items[0];
       },
       "FinalizeCapture contains duplicate logicalKey " + std::string(kRbtConv)},
      {"unplanned key",
       [](RbtRun& r, ReadyBuildInput&) {
         // Again two items, matching the plan in number, but the second names a day that the plan
         // does not have.
         const std::string other = "message/ulvo/1001/20240502";
         r.Capture.Items[1].LogicalKey = rbtKey(other);
       },
       "FinalizeCapture contains an unplanned logicalKey message/ulvo/1001/20240502"},
      {"checksum differs",
       [](RbtRun& r, ReadyBuildInput&) { r.Capture.ObjectChecksums[std::string(kRbtConv)] = dr::ChecksumBytes("x"); },
       "FinalizeCapture checksum differs for " + std::string(kRbtConv)},
      {"stored object changed after the capture",
       [](RbtRun& r, ReadyBuildInput&) {
         // The new reader owns a copy of the old one and calls it. The added space leaves the JSON
         // valid, so it is the checksum of the bytes read that gives the change away.
         r.Capture.Reader = [read = r.Capture.Reader](const oc::LogicalKey& key) {
           auto bytes = read(key);
           if (bytes) *bytes += " ";
           return bytes;
         };
       },
       "captured object \"" + std::string(kRbtConv) + "\" bytes do not match its checksum"},
      {"stored object unreadable after the capture",
       [](RbtRun& r, ReadyBuildInput&) {
         // Keys and checksums still agree, so the fault appears when the object is read. The
         // reader's own message is kept at the end of the error.
         r.Capture.Reader = [](const oc::LogicalKey&) -> std::expected<std::string, errors::Error> {
           return std::unexpected(errors::New("disk gone"));
         };
       },
       "captured object \"" + std::string(kRbtConv) + "\" cannot be read: disk gone"},
      {"request of another id", [](RbtRun& r, ReadyBuildInput&) { r.Req.AnalysisRequestID = "req-2"; },
       "Ready request analysisRequestId does not match the sealed AnalysisPlan"},
      {"plan bytes of another plan",
       [](RbtRun& r, ReadyBuildInput&) {
         // The value is the plan of req-1 and the bytes are those of req-2. Each is well formed by
         // itself; the seal fails because they do not describe the same plan.
         r.Sealed = dr::sealedAnalysisPlan(rbtPlan(), dr::MarshalCanonicalAnalysisPlan(rbtPlan("req-2")).value());
       },
       "sealed AnalysisPlan value, bytes, and checksum differ"},
      {"bad observedThrough",
       [](RbtRun& r, ReadyBuildInput&) { r.Capture.Items[0].ObservedThrough = "yesterday"; },
       "FinalizeCapture observedThrough is invalid"},
  };
  for (const auto& c : cases) {
    RbtRun run;
    ReadyBuildInput input = run.Input();
    // The input was made before this change and sees it all the same, because it holds pointers to
    // the run's members.
    c.mutate(run, input);
    auto built = BuildReady(input);
    ASSERT_FALSE(built) << c.name;
    // The whole text is compared, so each case also fixes which check speaks first. The kind is
    // tested apart from the text because callers can branch on it.
    EXPECT_EQ(built.error().Text(), "invalid object contract: " + c.want) << c.name;
    EXPECT_TRUE(oc::HasErrorKind(built.error(), oc::ErrInvalidObjectContract())) << c.name;
  }
}

TEST(ReadyBuilderTest, ValidatesConversationRecordFields) {
  struct Case {
    const char* json;
    const char* want;  // "" = builds
    bool hasUnread;
  };
  // A bad field fails the whole build; the record is not skipped and the value is not mended. A
  // leading space in chatLink is refused for its form, and an unread count written as the string
  // "3" is not converted. Even the latestMessage summary needs a sentAt.
  const std::vector<Case> cases = {
      {R"({"conversationId":"A","chatLink":"http://chat.example/c"})",
       "chatLink must be an absolute HTTPS URL without userinfo", false},
      {R"({"conversationId":"A","chatLink":"https://user:pw@chat.example/c"})",
       "chatLink must be an absolute HTTPS URL without userinfo", false},
      {R"({"conversationId":"A","chatLink":" https://chat.example/c"})", "chatLink must be canonical", false},
      {R"({"conversationId":"A","chatLink":7})", "chatLink must be a string", false},
      {R"({"conversationId":"A","unreadMessageCount":"3"})", "unreadMessageCount is not a canonical integer", false},
      {R"({"conversationId":"A","unreadMessageCount":-1})", "unreadMessageCount is not a non-negative integer", false},
      {R"({"conversationId":"A","unreadMessageCount":0})", "", false},
      {R"({"conversationId":"A"})", "", false},
      {R"({"conversationId":"A","latestMessage":{"text":"x"}})", "message sentAt is required", false},
  };
  for (const auto& c : cases) {
    RbtRun run;
    // The list is reduced to one record for A while the message object stays as it was, so the
    // record under test is the one thing that differs from a run that builds.
    run.Objects[std::string(kRbtConv)] =
        rbtObject(kRbtConv, nlohmann::ordered_json::array({nlohmann::ordered_json::parse(c.json)}));
    run.Capture = rbtCapture(run.Objects);
    auto built = BuildReady(run.Input());
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(built) << c.json << ": " << built.error().Text();
      const auto a = rbtParse(built->Artifacts[0].CanonicalBytes)["conversations"][0];
      EXPECT_EQ(a["hasUnread"], c.hasUnread) << c.json;
      // A record without a link or latestMessage still yields both fields, as empty strings. This
      // differs from a conversation known from messages alone, whose entry leaves them out.
      EXPECT_EQ(a["chatLink"], "") << c.json;
      EXPECT_EQ(a["lastActiveTime"], "") << c.json;
      continue;
    }
    ASSERT_FALSE(built) << c.json;
    EXPECT_EQ(built.error().Text(), std::string("invalid object contract: ") + c.want) << c.json;
  }
}

// The same whether the entries stand in memory or in the build's scratch
// file.
TEST(ReadyBuilderTest, ConflictingDuplicateConversationFails) {
  strutil::ScopedTempDir scratch("sellbox-rbt-dup");
  for (const std::string& dir : {std::string(), scratch.str()}) {
    SCOPED_TRACE(dir);
    RbtRun run;
    // The two records agree except for chatLink. That difference is no conflict: they merge into
    // one entry that keeps the link met first.
    run.Objects[std::string(kRbtConv)] = rbtObject(
        kRbtConv, nlohmann::ordered_json::parse(
                      R"([{"conversationId":"A","contactName":"x","chatLink":"https://a.example/1"},
                          {"conversationId":"A","contactName":"x","chatLink":"https://a.example/2"}])"));
    run.Capture = rbtCapture(run.Objects);
    ReadyBuildInput input = run.Input();
    input.ScratchDir = dir;
    auto same = BuildReady(input);
    ASSERT_TRUE(same) << same.error().Text();
    // In memory this already is the full text. With a scratch directory it is empty and the loop
    // over File fills it, so one check serves both runs.
    std::string conversations = same->Artifacts[0].CanonicalBytes;
    if (same->Artifacts[0].File) {
      ASSERT_FALSE(same->Artifacts[0].File->readEach([&](std::string_view part) {
        conversations += part;
        return errors::Error();
      }));
    }
    EXPECT_EQ(rbtParse(conversations)["conversations"][0]["chatLink"], "https://a.example/1");

    // Here contactName differs, x against y, and unlike a second link this cannot be merged.
    run.Objects[std::string(kRbtConv)] = rbtObject(
        kRbtConv,
        nlohmann::ordered_json::parse(R"([{"conversationId":"A","contactName":"x"},{"conversationId":"A","contactName":"y"}])"));
    run.Capture = rbtCapture(run.Objects);
    // `input` is used again unchanged: it points at run.Capture, which was replaced in place.
    auto conflict = BuildReady(input);
    ASSERT_FALSE(conflict);
    EXPECT_NE(conflict.error().Text().find("same account/conversation has conflicting business records"),
              std::string::npos);
    // The error opens with the account and conversation concerned, without the "invalid object
    // contract:" prefix that bad fields get.
    EXPECT_TRUE(conflict.error().Text().starts_with("duplicate Conversation 1001"));
  }
}

TEST(ReadyBuilderTest, InvalidMessageSentAtFails) {
  RbtRun run;
  // The time has no "T", seconds or offset. It fails the build; a message whose time cannot be
  // read is not dropped the way one outside the window is.
  run.Objects[std::string(kRbtMsg)] = rbtObject(
      kRbtMsg, nlohmann::ordered_json::parse(R"([{"conversationId":"A","messages":[{"sentAt":"2024-05-01 10:00"}]}])"));
  run.Capture = rbtCapture(run.Objects);
  auto built = BuildReady(run.Input());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "invalid object contract: message sentAt is invalid");
}

// Enough objects to be decoded side by side, still merged in plan order: the
// first conversation list's link is kept, every message knows its buyer from
// the lists, and of several bad objects the first in plan order decides the
// error. Within one list, a conflict met before a bad record wins.
TEST(ReadyBuilderTest, ManyObjectsMergeInPlanOrder) {
  // The last day's window ends at day 31, which May has. One more day would make at() write
  // 2024-05-32, so the count cannot grow without changing the helpers.
  constexpr int kDays = 30;
  // Pads by hand to two digits: 5 gives 20240505 and 30 gives 20240530. The keys then sort by
  // date.
  const auto date = [](int day) { return std::string(day < 10 ? "2024050" : "202405") + std::to_string(day); };
  const auto at = [](int day, std::string_view clock) {
    return std::string(day < 10 ? "2024-05-0" : "2024-05-") + std::to_string(day) + "T" + std::string(clock) +
           "+08:00";
  };
  const std::string conv1 = "conversation/ulvo/1001/20240501_20240502";
  const std::string conv2 = "conversation/ulvo/1001/20240503_20240504";
  const auto msgKey = [&](int day) { return "message/ulvo/1001/" + date(day); };
  // Window and records are kept apart until the object is marshalled, so a case can spoil one and
  // leave the other.
  struct Spec {
    oc::ObjectWindow Window;
    nlohmann::ordered_json Records;
  };
  const auto conversation = [](std::string_view contact, std::string_view link) {
    return nlohmann::ordered_json{{"conversationId", "A"}, {"contactZelId", contact}, {"chatLink", link}};
  };
  const auto oneMessage = [](std::string_view id, std::string_view sentAt) {
    return nlohmann::ordered_json::array(
        {{{"conversationId", "A"}, {"messages", {rbtMessage(id, sentAt, "buyer1")}}}});
  };
  // The two lists describe the same conversation with the same contact but different links, so
  // they merge, and the link that survives tells which list was merged first.
  std::map<std::string, Spec> base{
      {conv1,
       {{at(1, "00:00:00"), at(3, "00:00:00")},
        nlohmann::ordered_json::array({conversation("buyer1", "https://a.example/1")})}},
      {conv2,
       {{at(3, "00:00:00"), at(5, "00:00:00")},
        nlohmann::ordered_json::array({conversation("buyer1", "https://a.example/2")})}}};
  for (int day = 1; day <= kDays; ++day) {
    base[msgKey(day)] = {{at(day, "00:00:00"), at(day + 1, "00:00:00")},
                         oneMessage("m" + date(day), at(day, "12:00:00"))};
  }
  const auto badSentAt = [&](int day) {
    // The returned function runs after badSentAt has ended, so `day` is captured by value; what it
    // refers to otherwise are locals of the test, which live on.
    return [&, day](std::map<std::string, Spec>& specs) {
      specs[msgKey(day)].Records = oneMessage("bad", "2024-05-01 10:00");
    };
  };
  // Half a day: no window a day's object may have.
  const auto halfDay = [&](int day) {
    return [&, day](std::map<std::string, Spec>& specs) {
      specs[msgKey(day)].Window.EndExclusive = at(day, "12:00:00");
    };
  };
  // Names another contact for A than the first list does, so the clash is between two objects.
  // badLink is for another conversation and is wrong by itself, whatever it is merged with.
  const nlohmann::ordered_json conflict = conversation("someone-else", "https://a.example/2");
  const nlohmann::ordered_json badLink = {{"conversationId", "B"}, {"chatLink", "http://b.example/"}};

  struct Case {
    const char* name;
    std::vector<std::function<void(std::map<std::string, Spec>&)>> mutate;
    std::string want;  // "" = builds
  };
  // The second and third cases swap the same two faults between day 5 and day 20. The earlier day
  // must be reported in each, whichever fault it has and whichever object is decoded first.
  const std::vector<Case> cases = {
      {"all good", {}, ""},
      {"bad sentAt, later a half-day object", {badSentAt(5), halfDay(20)}, "message sentAt is invalid"},
      {"half-day object, later a bad sentAt", {halfDay(5), badSentAt(20)},
       "Message day window does not match logicalKey"},
      {"conflict, then a bad record, and a bad day",
       {[&](auto& specs) { specs[conv2].Records = nlohmann::ordered_json::array({conflict, badLink}); }, badSentAt(2)},
       "same account/conversation has conflicting business records"},
      {"bad record, then a conflict",
       {[&](auto& specs) { specs[conv2].Records = nlohmann::ordered_json::array({badLink, conflict}); }},
       "chatLink must be an absolute HTTPS URL without userinfo"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no mutation carries over to the next.
    std::map<std::string, Spec> specs = base;
    for (const auto& mutate : c.mutate) mutate(specs);
    dr::AnalysisPlan plan{1, "req-1", {}};
    std::map<std::string, std::string> objects;
    for (const auto& [key, spec] : specs) {
      // The plan takes the window from `base` and the object takes it from `spec`, so a halved day
      // departs from its plan. The map's key order puts both conversation lists first and then the
      // days by date, and this is the plan order that the expected errors refer to.
      plan.Items.push_back({rbtKey(key), base.at(key).Window, std::nullopt});
      objects[key] = rbtObjectIn(key, spec.Window, spec.Records);
    }
    const dr::SealedAnalysisPlan sealed = dr::ready_testing::Seal(plan);
    const om::FinalizeCapture capture = rbtCapture(objects);
    // The request names 1 May alone, yet messages of all thirty days are expected below: what is
    // kept follows the windows of the plan's items.
    const Request request = rbtRequest();
    const ReadyBuildInput input{&sealed, &capture, &request, {}, {}};
    auto built = BuildReady(input);
    if (!c.want.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_NE(built.error().Text().find(c.want), std::string::npos) << c.name << ": " << built.error().Text();
      continue;
    }
    ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
    const auto conv = rbtParse(built->Artifacts[0].CanonicalBytes);
    ASSERT_EQ(conv["conversations"].size(), 1u);
    EXPECT_EQ(conv["conversations"][0]["chatLink"], "https://a.example/1");
    const auto msgs = rbtParse(built->Artifacts[1].CanonicalBytes);
    ASSERT_EQ(msgs["conversations"].size(), 1u);
    std::vector<std::string> order;
    for (const auto& m : msgs["conversations"][0]["messages"]) {
      order.push_back(m["messageId"]);
      // Holds for each day's message, so the contact learnt from the lists reaches messages of
      // every object.
      EXPECT_EQ(m["from"], "buyer") << m["messageId"];
    }
    std::vector<std::string> want;
    for (int day = 1; day <= kDays; ++day) want.push_back("m" + date(day));
    EXPECT_EQ(order, want);
    // Builds once more, so that a result depending on which object happened to finish first has
    // another chance to show.
    auto again = BuildReady(input);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Artifacts, built->Artifacts);
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
