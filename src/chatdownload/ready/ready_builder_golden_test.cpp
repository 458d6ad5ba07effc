// The exact bytes of the Ready files of a download of two days: many
// conversations (files of several parts), messages out of order, across
// days and outside their windows, conversations known only from their
// messages, escapes and non-ASCII text. Any change to how the files are put
// together must leave these bytes as they are.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "chatdownload/ready/ready_builder.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/test_support.hpp"
#include "objectstore/storage.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = jobruntime;
namespace oc = objectcontract;
namespace om = objectmodel;
using Json = nlohmann::ordered_json;

// The key names its first and last day, both included, while the window that goes with it ends at
// the following midnight: 20240501_20240502 pairs with rbgWindow(1, 3).
constexpr std::string_view kRbgConv = "conversation/ulvo/1001/20240501_20240502";
constexpr std::string_view kRbgDay1 = "message/ulvo/1001/20240501";
constexpr std::string_view kRbgDay2 = "message/ulvo/1001/20240502";

oc::LogicalKey rbgKey(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// Both ends are midnights at +08:00 and the end is exclusive: rbgWindow(2, 3) covers the whole of
// 2 May there, which in UTC begins at 16:00 on 1 May.
oc::ObjectWindow rbgWindow(int fromDay, int toDay) {
  return {fmt::format("2024-05-{:02}T00:00:00+08:00", fromDay), fmt::format("2024-05-{:02}T00:00:00+08:00", toDay)};
}

std::string rbgObject(std::string_view keyText, const oc::ObjectWindow& window, const Json& records) {
  return oc::testsupport::MustMarshalObject(rbgKey(keyText), window, records.dump());
}

// The text holds a non-ASCII letter, quotes, a newline and U+2028, so the pinned bytes depend on
// how each of these is escaped.
Json rbgMessage(const std::string& id, const std::string& sentAt, const std::string& sender) {
  Json m = {{"messageId", id}, {"sentAt", sentAt}, {"senderZelId", sender}, {"text", "t\u00e9-\"" + id + "\"\n\u2028"}};
  if (id.ends_with("3")) m["card"] = {{"kind", "order"}, {"amount", 12.5}, {"items", {1, 2, 3}}};
  if (id.ends_with("5")) m["quoteMessage"] = {{"messageId", "q" + id}};
  return m;
}

Json rbgConversations() {
  Json out = Json::array();
  // Counts down, so the records arrive in the reverse of id order. The two-digit padding keeps
  // text order equal to number order: c09 sorts before c10.
  for (int i = 39; i >= 0; --i) {
    const std::string id = fmt::format("c{:02}", i);
    Json c = {{"conversationId", id}, {"contactZelId", " buyer-" + id + " "}, {"unreadMessageCount", i % 4}};
    if (i % 3 == 0) c["chatLink"] = fmt::format("https://chat.example/c/{}?x=1", id);
    // Every fifth record (c04, c09 and so on) goes without a latestMessage. In the others day and
    // hour vary with i: c07 gets 2024-05-02T07:30:00Z.
    if (i % 5 != 4) {
      c["latestMessage"] = {{"sentAt", fmt::format("2024-05-0{}T0{}:30:00Z", 1 + i % 2, i % 10)},
                            {"messageId", "last-" + id},
                            {"text", "\u4f60\u597d <&>"},
                            {"extra", "dropped"}};
    }
    if (i % 7 == 0) c["tags"] = {"vip", "new"};
    out.push_back(std::move(c));
  }
  return out;
}

// Day `day`'s messages of conversations [from, to), two of them late in the
// day first, one before the window and one at its end.
Json rbgMessages(int day, int from, int to, bool unknown) {
  Json out = Json::array();
  for (int i = from; i < to; ++i) {
    const std::string id = fmt::format("c{:02}", i);
    Json messages = Json::array();
    // Sent at 22:00 but listed ahead of the three sent between 01:10 and 03:19, so input order
    // differs from time order.
    messages.push_back(rbgMessage(fmt::format("{}-d{}-late", id, day), fmt::format("2024-05-0{}T22:00:00+08:00", day),
                                  "1001"));
    for (int m = 0; m < 3; ++m) {
      messages.push_back(rbgMessage(fmt::format("{}-d{}-{}", id, day, m),
                                    fmt::format("2024-05-0{}T0{}:1{}:00+08:00", day, m + 1, i % 10), "buyer-" + id));
    }
    // Neither this message nor the next is in the pinned total. This one is an hour before the
    // first window; the next falls exactly on the exclusive end of its own object's window. For
    // day 1 that instant lies inside day 2's window, and it is still left out.
    messages.push_back(rbgMessage(id + "-before", fmt::format("2024-04-30T23:00:00+08:00"), "x"));
    messages.push_back(rbgMessage(id + "-end", fmt::format("2024-05-0{}T00:00:00+08:00", day + 1), "x"));
    out.push_back({{"conversationId", id}, {"messages", std::move(messages)}});
  }
  if (unknown) {
    out.push_back({{"conversationId", "zz-only-messages"},
                   {"messages", {rbgMessage("zz-1", fmt::format("2024-05-0{}T12:00:00+08:00", day), "1001")}}});
  }
  return out;
}

struct RbgRun {
  dr::AnalysisPlan Plan{1,
                        "req-golden",
                        {{rbgKey(kRbgConv), rbgWindow(1, 3), std::nullopt},
                         {rbgKey(kRbgDay1), rbgWindow(1, 2), std::nullopt},
                         {rbgKey(kRbgDay2), rbgWindow(2, 3), std::nullopt}}};
  // Sealed is initialised from Plan, so Plan must stay declared above it: members are initialised
  // in declaration order.
  dr::SealedAnalysisPlan Sealed = dr::ready_testing::Seal(Plan);
  om::FinalizeCapture Capture;
  Request Req;

  RbgRun() {
    const std::map<std::string, std::string> objects{
        {std::string(kRbgConv), rbgObject(kRbgConv, rbgWindow(1, 3), rbgConversations())},
        {std::string(kRbgDay1), rbgObject(kRbgDay1, rbgWindow(1, 2), rbgMessages(1, 0, 30, false))},
        {std::string(kRbgDay2), rbgObject(kRbgDay2, rbgWindow(2, 3), rbgMessages(2, 10, 40, true))}};
    for (const auto& [key, bytes] : objects) {
      const std::string sum = dr::ChecksumBytes(bytes);
      Capture.Items.push_back(
          {rbgKey(key), static_cast<std::int64_t>(bytes.size()), sum, "2024-05-02T10:00:00+08:00"});
      Capture.ObjectChecksums[key] = sum;
    }
    // The map is a local of the constructor, so the reader takes its own copy; a reference would
    // dangle once the constructor returns.
    Capture.Reader = [objects](const oc::LogicalKey& key) -> std::expected<std::string, errors::Error> {
      auto it = objects.find(key.String());
      if (it == objects.end()) return std::unexpected(errors::New("no such object"));
      return it->second;
    };
    Req.AnalysisRequestID = "req-golden";
    Req.Scope = {"ulvo", {"1001"}};
    // The request names its last day itself, 2024-05-02, where the conversation window gives the
    // midnight after it.
    Req.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
    Req.Include = {true, true};
    Req.PolicyProfile = "messageShardInteractive";
  }
};

TEST(ReadyBuilderGoldenTest, FilesOfATwoDayDownloadKeepTheirBytes) {
  RbgRun run;
  // No scratch directory is given, so the files are held in CanonicalBytes, which the checks below
  // read directly.
  auto built = BuildReady({&run.Sealed, &run.Capture, &run.Req, {"w1", "w2"}, {}});
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_EQ(built->Artifacts.size(), 3u);
  const struct {
    std::string_view path;
    std::size_t size;
    std::string_view sha256;
  } want[] = {
      {"conversations_ready.json", 16660, "5cbfb25fd7e84ed5ad02bb03a5b9af591c667246f0d36fb16bdc871b0cc58f49"},
      {"messages_ready.json", 44604, "d64fb9c041c77af4952f40a0a05813c1e9554782efd1d6617221796bf4db1553"},
      {"provenance_ready.json", 600, "1b686432bdb49c5ddf19360ab20bce237882aaa5d506d89ffbda12b9dbcad759"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& artifact = built->Artifacts[i];
    EXPECT_EQ(artifact.RelativePath, want[i].path);
    EXPECT_EQ(artifact.CanonicalBytes.size(), want[i].size) << want[i].path;
    EXPECT_EQ(strutil::SHA256Hex(artifact.CanonicalBytes), want[i].sha256) << want[i].path;
  }
  // 40 conversation records plus zz-only-messages make 41. Each day's object has 30 conversations
  // with four messages inside the window, so 2 * 30 * 4 + 1 = 241 messages. The two days overlap
  // on c10 to c29 and together reach c00 to c39, hence 41 message conversations too.
  EXPECT_EQ(built->Metadata, (ReadyMetadata{"req-golden", "conversations_ready.json", "messages_ready.json", 41, 41,
                                            241, "2024-05-02T16:00:00Z"}));
}

}  // namespace
}  // namespace sellbox::chatdownload
