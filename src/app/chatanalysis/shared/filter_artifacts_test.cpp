/*
 * Checks the filter ids, artifact names, filters directory and buyer folders against literal
 * results, mostly through tables of cases. Pure naming functions are called directly, while id
 * generation is driven by scripted byte sources that make its random draw predictable. Folder
 * assignment runs once against a root that does not exist, where only the buyers of the call can
 * clash, and once against a temporary directory with prepared meta files. Expected digests in
 * folder names come from OpenSSL through a local helper, not from the string library the code
 * uses.
 */
#include "app/chatanalysis/shared/filter_artifacts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "storedata/chat_values.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/utf8.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::testing::MustDecode;

namespace fs = std::filesystem;

// Counts code points, since the folder limit is stated in them and size() would count bytes.
std::size_t faTestCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += strutil::DecodeRune(s, i).size) ++n;
  return n;
}

std::string faTestMD5(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

TEST(ChatFilterID, DrawsUniformCharactersFromSixteenByteReads) {
  int reads = 0;
  // Covers both ends of the letters and digits, the wrap at 36, and the limit between used and
  // skipped bytes: 251 is the last one used, 252 and 255 are skipped.
  const unsigned char pattern[] = {0, 25, 26, 35, 36, 251, 252, 255};
  auto source = [&](unsigned char* buf, std::size_t n) -> std::expected<void, errors::Error> {
    EXPECT_EQ(n, 16u);
    ++reads;
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern[i % 8];
    return {};
  };
  auto id = generateFilterID(source);
  ASSERT_TRUE(id);
  // The bytes give a, z, 0, 9, a, then 251 % 36 = 35 gives 9. Two bytes are skipped and the
  // pattern starts over with a and z, so ten of the 16 bytes complete the id in one read.
  EXPECT_EQ(*id, "az09a9az");
  EXPECT_EQ(reads, 1);

  reads = 0;
  auto skipping = [&](unsigned char* buf, std::size_t n) -> std::expected<void, errors::Error> {
    // The first read holds nothing usable, and each later one has a single usable byte, 1, which
    // gives 'b'. Eight characters therefore take 1 + 8 = 9 reads, which shows that characters
    // survive from one read to the next.
    for (std::size_t i = 0; i < n; ++i) buf[i] = (reads == 0 || i > 0) ? 253 : 1;
    ++reads;
    return {};
  };
  auto slow = generateFilterID(skipping);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, "bbbbbbbb");
  EXPECT_EQ(reads, 9);

  auto failing = [](unsigned char*, std::size_t) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("entropy exhausted"));
  };
  auto err = generateFilterID(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "entropy exhausted");

  auto real = generateFilterID();
  ASSERT_TRUE(real);
  EXPECT_TRUE(filterIDValid(*real));
  // filterIDValid also accepts capitals, so the alphabet is checked separately.
  EXPECT_EQ(real->find_first_not_of(kFilterIDAlphabet), std::string::npos);
}

TEST(ChatFilterPatterns, MatchWholeNames) {
  struct Case {
    // std::function lets one table mix the different predicates.
    std::function<bool(std::string_view)> match;
    const char* text;
    bool want;
  } cases[] = {
      {filterIDValid, "Ab3d5f7h", true},
      {filterIDValid, "ab3d5f7", false},
      {filterIDValid, "ab3d5f7h9", false},
      {filterIDValid, "ab3d-f7h", false},
      {filterNameValid, "a", true},
      {filterNameValid, "_abc", false},
      {filterNameValid, "-abc", false},
      {filterNameValid, "Abc", false},
      {isFilteredConversationsFile, "conversations_msgfilter_quote.json", true},
      {isFilteredConversationsFile, "CONVERSATIONS_MSG_Quote-1.JSON", true},
      {isFilteredConversationsFile, "conversations_quote.json", false},
      {isFilteredConversationsFile, "conversations_msgfilter_.json", false},
      {hasPartSuffix, "abc_part12", true},
      {hasPartSuffix, "abc_PART3", true},
      {hasPartSuffix, "abc_part", false},
      {hasPartSuffix, "abcpart3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match(c.text), c.want) << c.text;
  // Both sides of the length limit: 64 characters pass, 65 do not.
  EXPECT_TRUE(filterNameValid(std::string(64, 'a')));
  EXPECT_FALSE(filterNameValid(std::string(65, 'a')));
  // The prefix matches without regard to case, yet the stem comes back with its capital letter.
  EXPECT_EQ(filteredMessagesFileStem("Messages_Quote_part2.json"), "Quote_part2");
  EXPECT_EQ(filteredMessagesFileStem("messages_.json"), std::nullopt);
  // '-' is allowed inside a stem but not as its first character.
  EXPECT_EQ(filteredMessagesFileStem("messages_-x.json"), std::nullopt);
}

TEST(ChatFilterArtifactNames, KeyRecordsWhichPredicatesAreSet) {
  ConversationFilterOptions o;
  EXPECT_EQ(conversationFilterKey(o), "all");
  o.Unread = true;
  // The trailing space and the capital must both disappear, because the stage is the one predicate
  // whose value enters the key.
  o.Stage = "New ";
  o.Country = "US";
  EXPECT_EQ(conversationFilterKey(o), "unread__stage-new__country");
  ConversationFilterOptions other = o;
  other.Country = "DE";
  // Only the presence of a country is recorded, so changing its value leaves the key as it was.
  EXPECT_EQ(conversationFilterKey(other), conversationFilterKey(o));
  // Sets every kind of predicate at once, which pins the order of the parts and yields a key far
  // beyond 64 bytes for the file name checks below.
  ConversationFilterOptions all;
  all.Unread = all.BuyerUnread = true;
  all.Stage = "PAYMENT";
  all.MinUnreadCount = 1;
  all.SinceDate = "2026-01-01";
  all.NewInquiryWithinDays = 2;
  all.Country = all.ContactLevel = all.ContactName = all.ContactZelID = all.ContactLoginID = "x";
  all.SellerName = all.SellerZelID = all.SellerLoginID = "y";
  all.Tags = {"vip"};
  all.TagMatch = " ALL";
  EXPECT_EQ(conversationFilterKey(all),
            "unread__buyer-unread__stage-payment__min-unread-count__activity-time__new-inquiry-within-days__country__"
            "contact-level__contact-name__contact-zel-id__contact-login-id__seller-name__seller-zel-id__"
            "seller-login-id__tag-all");
  const std::string file = convFilterConversationFileName(all);
  EXPECT_EQ(file.substr(0, 25), "conversations_convfilter_");
  // 25 bytes of prefix, at most 64 of shortened key and 5 of ".json".
  EXPECT_LE(file.size(), 25u + 64u + 5u);
  // The head keeps the first two parts, and the "__" after it already belongs to the digest.
  EXPECT_EQ(file.substr(25, 22), "unread__buyer-unread__");
}

TEST(ChatFilterArtifactNames, SafeSuffixShortensByBytes) {
  const std::string exact(64, 'a');
  // The spaces would push the text past 64 bytes, so this passes only if trimming comes before
  // measuring.
  EXPECT_EQ(safeFilterArtifactSuffix("  " + exact + " "), exact);
  const std::string long65(65, 'a');
  const std::string got = safeFilterArtifactSuffix(long65);
  // One byte over the limit and without any "__", the text is its own head and is cut to 54 bytes.
  // The literal digits pin the digest to the full 65-byte input's.
  EXPECT_EQ(got, std::string(54, 'a') + "__" + "635361c4");
  // The head is the first two pieces; trailing '_' and '-' of the cut go.
  const std::string pieces = "unread__country__" + std::string(60, 'x');
  EXPECT_EQ(safeFilterArtifactSuffix(pieces).substr(0, 17), "unread__country__");
  // 76 bytes without "__". The cut at 54 leaves 53 letters and a '-', which is dropped, so the
  // result is one byte shorter than the 64 allowed.
  const std::string cut = safeFilterArtifactSuffix(std::string(53, 'b') + "-_c" + std::string(20, 'd'));
  EXPECT_EQ(cut.substr(0, 55), std::string(53, 'b') + "__");
  EXPECT_EQ(cut.size(), 53u + 2 + 8);
}

TEST(ChatFilterArtifactNames, IntentSuffixSortsAndAddsTheMode) {
  EXPECT_EQ(messageIntentArtifactSuffix({}, {}, "all"), "unknown");
  // A single id stands alone, without the mode that was passed.
  EXPECT_EQ(messageIntentArtifactSuffix({"quote_request"}, {}, "all"), "quote_request");
  // The blank mode turns into "any", and "moq" moves ahead of "sample_request" through sorting.
  EXPECT_EQ(messageIntentArtifactSuffix({"sample_request", "moq"}, {}, " "), "any__moq__sample_request");
  EXPECT_EQ(messageIntentArtifactSuffix({"moq"}, {"order"}, " ALL "), "all__moq__order");
}

TEST(ChatFilterArtifactNames, NameMappingsNeedExactPrefixAndCore) {
  EXPECT_EQ(storedata::chatAnalysisConvFilterMessageNameFromConversation("a/b/conversations_convfilter_unread.json"),
            "messages_convfilter_unread.json");
  EXPECT_EQ(convFilterConversationNameFromMessage("messages_convfilter_unread.json"),
            "conversations_convfilter_unread.json");
  EXPECT_EQ(msgFilterMessageNameFromConversation("/x/conversations_msgfilter_q.json"),
            "messages_msgfilter_q.json");
  EXPECT_EQ(msgFilterConversationNameFromMessage("messages_msgfilter_q.json"),
            "conversations_msgfilter_q.json");
  // In turn: an empty core, a capital in the prefix, a capital ending, and a name that already
  // belongs to the conversation side. Unlike the file patterns above, the mappings respect case.
  for (const char* bad : {"messages_msgfilter_.json", "Messages_msgfilter_q.json", "messages_msgfilter_q.JSON",
                          "conversations_msgfilter_q.json"}) {
    EXPECT_EQ(msgFilterConversationNameFromMessage(bad), std::nullopt) << bad;
  }
}

TEST(ChatFilterDir, SessionsRootRunDirAndFiltersDirMeet) {
  struct Case {
    const char* path;
    // Expected for id "ab12cd34". The first three paths meet in one directory. A filters directory
    // of another id, and the same id in capitals, are treated as plain roots and get a new run
    // below them.
    const char* want;
  } cases[] = {
      {"sessions", "sessions/ab12cd34/filters"},
      {"sessions/ab12cd34", "sessions/ab12cd34/filters"},
      {"./sessions//ab12cd34/filters/", "sessions/ab12cd34/filters"},
      {"sessions/OTHER001/filters", "sessions/OTHER001/filters/ab12cd34/filters"},
      {"sessions/AB12CD34", "sessions/AB12CD34/ab12cd34/filters"},
      {"/abs/x/../sessions", "/abs/sessions/ab12cd34/filters"},
      {"", "ab12cd34/filters"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterDirFor(c.path, "ab12cd34"), c.want) << c.path;
}

TEST(ChatBuyerDirNames, SafeReadableAndBounded) {
  struct Case {
    const char* id;
    const char* name;
    const char* want;
  } cases[] = {
      {"12345", "John Smith", "12345_john_smith"},
      {"", "", "unknown_contact_unknown_buyer"},
      {" ", "张三 Ltd.", "unknown_contact_张三_ltd"},
      {"con", "", "con_unknown_buyer"},
      {"Ümit", "__O'Brien__", "ümit_o_brien"},
  };
  // The "con" case shows that the joined name needs no leading '_', because it is no longer a
  // device name.
  for (const Case& c : cases) EXPECT_EQ(buyerDirName(c.id, c.name), c.want) << c.name;
  EXPECT_EQ(safeBuyerDirName(" CON ", "x"), "_con");
  EXPECT_EQ(safeBuyerDirName("Lpt9", "x"), "_lpt9");
  EXPECT_EQ(safeBuyerDirName("lpt0", "x"), "lpt0");
  // The fallback keeps its inner space: it is trimmed and lowered but not filtered.
  EXPECT_EQ(safeBuyerDirName("!!!", " Fall Back "), "fall back");
  EXPECT_EQ(safeBuyerDirName("", ""), "unknown_buyer");

  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "名";
  const std::string plain = buyerDirName("42", longName);
  // "42_" takes three code points and leaves room for 77 of the 200 characters.
  EXPECT_EQ(faTestCodePoints(plain), 80u);
  const std::string suffixed = buyerDirNameWithSuffix(plain, faTestMD5("k"));
  EXPECT_EQ(faTestCodePoints(suffixed), 80u);
  // The suffix is ASCII, so the last 25 bytes are '_' and 24 digits. Skipping eight of the 32 MD5
  // digits gives the same tail the code keeps.
  EXPECT_EQ(suffixed.substr(suffixed.size() - 25), "_" + faTestMD5("k").substr(8));
  EXPECT_EQ(buyerDirNameWithSuffix("_ab_", "!!"), "ab_buyer");
}

std::vector<std::string> faTestFolders(const std::map<std::string, std::string>& a, std::string_view root,
                                       const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    auto it = a.find(id);
    out.push_back(it == a.end() ? "<none>" : it->second.substr(root.size() + 1));
  }
  return out;
}

TEST(ChatBuyerFolders, OneFolderPerBuyerInMemory) {
  struct Case {
    const char* name;
    const char* conversations;
    std::vector<std::string> want;  // folders of c1, c2, ...
  } cases[] = {
      {"same id, other name", R"([{"conversationId":"c1","contactZelId":"7","contactName":"Ann"},
                                  {"conversationId":"c2","contactZelId":7,"contactName":"Bob"}])",
       {"7_ann", "7_ann"}},
      {"no id, name case", R"([{"conversationId":"c1","contactName":"Ann Lee"},
                               {"conversationId":"c2","contactName":" ann lee "}])",
       {"unknown_contact_ann_lee", "unknown_contact_ann_lee"}},
      {"ids differ in case", R"([{"conversationId":"c1","contactZelId":"AB1","contactName":"Name"},
                                 {"conversationId":"c2","contactZelId":"ab1","contactName":"Name"}])",
       {"ab1_name", "ab1_name_ab1"}},
      {"nothing known", R"([{"conversationId":"c1"},{"conversationId":"c2"},{"contactName":"skipped"}])",
       {"unknown_contact_unknown_buyer", "unknown_contact_unknown_buyer_" + faTestMD5("c2").substr(8)}},
      // x- and X both fall back to the suffix x: the second clash takes the
      // digest, so three buyers keep three folders.
      {"second clash", R"([{"conversationId":"c1","contactZelId":"x","contactName":"n"},
                           {"conversationId":"c2","contactZelId":"X","contactName":"n"},
                           {"conversationId":"c3","contactZelId":"x-","contactName":"n"}])",
       {"x_n", "x_n_x", "x_n_" + faTestMD5("x-").substr(8)}},
  };
  for (const Case& c : cases) {
    const std::vector<jsonstrict::Value> conversations = MustDecode(c.conversations);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.want.size(); ++i) ids.push_back("c" + std::to_string(i + 1));
    // With no such root on disk no folder has an earlier owner, so every suffix comes from a clash
    // within the list.
    const auto got = buyerFolderAssignments(conversations, "/nonexistent-root");
    EXPECT_EQ(faTestFolders(got, "/nonexistent-root", ids), c.want) << c.name;
    // Catches surplus entries that the lookup by id would miss, such as one for the conversation
    // without a conversationId.
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
  }
}

TEST(ChatBuyerFolders, ExistingFoldersKeepTheirOwner) {
  strutil::ScopedTempDir tmp{"fa_test"};
  const fs::path root = tmp.path() / "buyers";
  auto write = [&](const std::string& dir, const std::string& file, const std::string& json) {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / file) << json;
  };
  // The meta name " ANN " must be trimmed and lowered to equal the key "ann". Only then does c1
  // get the plain folder back instead of a suffix.
  write("unknown_contact_ann", "conversations.json", R"({"meta":{"contactZelId":null,"contactName":" ANN "}})");
  // The unreadable conversations.json must not end the search: the owner "other" is found in
  // messages.json. It differs from key "9", so c2 moves on to "9_bob_9".
  write("9_bob", "conversations.json", "not json");
  write("9_bob", "messages.json", R"({"meta":{"contactZelId":"other"}})");
  const std::vector<jsonstrict::Value> conversations = MustDecode(R"([
      {"conversationId":"c1","contactName":"Ann"},
      {"conversationId":"c2","contactZelId":"9","contactName":"Bob"}])");
  const auto got = buyerFolderAssignments(conversations, root.string());
  EXPECT_EQ(faTestFolders(got, root.string(), {"c1", "c2"}), (std::vector<std::string>{"unknown_contact_ann", "9_bob_9"}));
  EXPECT_EQ(existingBuyerDirOwner((root / "unknown_contact_ann").string()), "ann");
  // A folder that does not exist reports no owner rather than an error.
  EXPECT_EQ(existingBuyerDirOwner((root / "missing").string()), "");
}

TEST(ChatBuyerFileMeta, BuyerFieldsAndSharedSourceKeys) {
  // "country" is not among the shared keys and must be left out, while the null endDate must
  // survive as null.
  const jsonstrict::Value source =
      MustDecode(R"({"startDate":"2026-01-01","endDate":null,"filter_id":"ab12cd34","country":"US"})");
  const jsonstrict::Value meta =
      buyerFileMeta(source, MustDecode(R"({"contactZelId":" 12 ","sellerZelId":""})"), 3);
  EXPECT_EQ(jsonstrict::Encode(meta),
            jsonstrict::Encode(MustDecode(R"({"contactName":"","contactZelId":"12","sellerZelId":null,
              "totalConversations":3,"startDate":"2026-01-01","endDate":null,"filter_id":"ab12cd34"})")));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
