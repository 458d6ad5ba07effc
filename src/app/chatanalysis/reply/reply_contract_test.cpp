// Tests of the reply contract: the reply_messages.md marker line and its refusals, checksums, delivery modes,
// scheme choice, strict JSON, the contract error's shape, id patterns, and loading messages bound to a selection.
// Markers the writer would never produce are built by hand through rcTestBase64; ReplyContractFilesTest makes a
// filter root sessions/AbCd1234 in a temporary directory and seals a one-conversation selection there.
#include "app/chatanalysis/reply/reply_contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/reply/reply_plan_test_support.hpp"
#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
using jsonstrict::Value;

// Sixty-four lowercase hex digits: well formed as a checksum, yet not the sum of the test bytes,
// so a refusal where it is used comes from a comparison and not from the format.
const std::string rcTestHexA(64, 'a');

// Gives the assertions a text to print. The error is read only when there is one, because calling
// error() on an expected that holds a value is undefined.
template <typename T>
std::string rcTestMessage(const std::expected<T, errors::Error>& r) {
  return r ? "" : r.error().Text();
}


// Unpadded URL-safe Base64 of raw marker JSON, for markers the writer would
// never produce.
std::string rcTestBase64(std::string_view data) {
  // The last two characters are - and _ where standard Base64 has + and /; the marker uses this
  // alphabet, and a + in it is refused below.
  static constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    // Emits a character for each full six bits and keeps the rest for the next byte. For "{}"
    // (0x7B 0x7D) the first byte gives 30, 'e', with two bits left; the second gives 55, '3', with
    // four left. Old high bits of acc are never cleared, but the & 63 hides them and unsigned
    // overflow is well defined.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are filled up with zeros on the right and no = is added: the four bits 1101 of
  // "{}" become 110100, 52, '0', so the whole text is "e30".
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// Wraps any JSON text in a line of the right outer form, so that a refusal comes from the decoded
// record and not from the line around it. The prefix can be changed to pair a schema with the
// other marker name.
std::string rcTestMarker(std::string_view json, std::string_view prefix = "<!-- sellbox-reply-messages:") {
  return std::string{prefix} + rcTestBase64(json) + " -->\n# body\n";
}

TEST(ReplyContractMarkerTest, WritesTheFixedLineAndParsesItBack) {
  const std::string line = replyMessagesMarkerLine(kChatReplyMessagesSchema, "AbCd1234", "42", {"c1", "<a&b>?"});
  EXPECT_EQ(line,
            "<!-- sellbox-reply-messages:eyJzY2hlbWFWZXJzaW9uIjoiY2hhdC1hbmFseXNpcy1yZXBseS1tZXNzYWdlcy92MSIsImZpbHRlcklk"
            "IjoiQWJDZDEyMzQiLCJjdXJyZW50U2VsbGVyWmVsSWQiOiI0MiIsImNvbnZlcnNhdGlvbklkcyI6WyJjMSIsIlx1MDAzY2FcdTAwMjZiXHUw"
            "MDNlPyJdfQ -->");
  // The marker may be the whole file without a line end, or the first line with text after it;
  // both must read the same.
  for (const std::string& file : {line, line + "\n# Messages\n"}) {
    auto marker = parseReplyMessagesMarker(file);
    ASSERT_TRUE(marker) << rcTestMessage(marker);
    EXPECT_EQ(marker->schemaVersion, kChatReplyMessagesSchema);
    EXPECT_EQ(marker->filterId, "AbCd1234");
    EXPECT_EQ(marker->currentSellerZelId, "42");
    EXPECT_EQ(marker->conversationIds, (std::vector<std::string>{"c1", "<a&b>?"}));
  }
  const std::string legacy = replyMessagesMarkerLine(kChatReplyMessagesLegacySchema, "AbCd1234", "42", {"c1"});
  // The prefix with "messages" is 28 characters long, so substr(28) keeps the payload and the
  // closing " -->". Under the "context" prefix the legacy schema must still be accepted.
  auto old = parseReplyMessagesMarker("<!-- sellbox-reply-context:" + legacy.substr(28) + "\n");
  ASSERT_TRUE(old) << rcTestMessage(old);
  EXPECT_EQ(old->schemaVersion, kChatReplyMessagesLegacySchema);
}

TEST(ReplyContractMarkerTest, RefusesBrokenMarkers) {
  const std::string good = replyMessagesMarkerLine(kChatReplyMessagesSchema, "AbCd1234", "42", {"c1"});
  // Cuts off the 28 characters of the prefix and the 4 of " -->", leaving the bare Base64 text for
  // the cases that damage only its end.
  const std::string payload = good.substr(28, good.size() - 28 - 4);
  // The ids are passed as raw JSON, so a case can put a string where the array belongs.
  const auto record = [](std::string_view schema, std::string_view filter, std::string_view seller, std::string_view ids) {
    return "{\"schemaVersion\":\"" + std::string{schema} + "\",\"filterId\":\"" + std::string{filter} +
           "\",\"currentSellerZelId\":\"" + std::string{seller} + "\",\"conversationIds\":" + std::string{ids} + "}";
  };
  const std::string v1{kChatReplyMessagesSchema};
  // The cases go from the outside in: no marker on the first line, a broken line or Base64 text, a
  // record that does not decode, a wrong identity, then the single conversation ids. For instance
  // "\r\n" fails because the \r stays behind the closing "-->", and the current schema under the
  // "context" prefix fails because prefix and schema must belong together.
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"# no marker\n" + good, "reply_messages.md is missing its sellbox message marker"},
      {"", "reply_messages.md is missing its sellbox message marker"},
      {good + "\r\n", "reply_messages.md contains an invalid message marker"},
      {good.substr(0, good.size() - 1) + "\n", "reply_messages.md contains an invalid message marker"},
      {"<!-- sellbox-reply-messages:" + payload + "== -->", "reply_messages.md contains an invalid message marker"},
      {"<!-- sellbox-reply-messages:" + payload + "+ -->", "reply_messages.md contains an invalid message marker"},
      {rcTestMarker("{\"schemaVersion\":\"x\",\"extra\":1}"), "reply_messages.md message marker is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[\"c1\"]") + " {}"), "reply_messages.md message marker is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "\"c1\"")), "reply_messages.md message marker is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[\"c1\"]"), "<!-- sellbox-reply-context:"),
       "reply_messages.md message identity is invalid"},
      {rcTestMarker(record(v1, "AbCd123", "42", "[\"c1\"]")), "reply_messages.md message identity is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", " ", "[\"c1\"]")), "reply_messages.md message identity is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[]")), "reply_messages.md message identity is invalid"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[\"c1\",\" c2\"]")), "reply_messages.md contains an invalid conversationId"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[\"\"]")), "reply_messages.md contains an invalid conversationId"},
      {rcTestMarker(record(v1, "AbCd1234", "42", "[\"c1\",\"c1\"]")), "reply_messages.md contains a duplicate conversationId"},
  };
  // The message differs by stage, but the subreason is the same for all of them, so a caller can
  // recognise a contract failure without reading the text.
  for (const auto& c : cases) {
    auto got = parseReplyMessagesMarker(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().Find()->Message, c.message) << c.file;
    EXPECT_EQ(got.error().Find()->Subreason, "reply_plan_contract_invalid");
  }
}

TEST(ReplyContractChecksumTest, AcceptsPrefixedOrBareLowercaseOnly) {
  const std::string label = "--message-sha256";
  // Both spellings come out with the sha256: prefix, so normalised values can be compared as plain
  // strings.
  EXPECT_EQ(*normalizeReplyArtifactSHA256("sha256:" + rcTestHexA, label), "sha256:" + rcTestHexA);
  EXPECT_EQ(*normalizeReplyArtifactSHA256(rcTestHexA, label), "sha256:" + rcTestHexA);
  // Nothing is trimmed or lowercased for the caller: an upper-case digest or prefix, 63 digits, a
  // space after the colon, a trailing line end and an empty text are each refused.
  for (const std::string& bad : {std::string(64, 'A'), "sha256:" + std::string(63, 'a'), "sha256: " + rcTestHexA,
                                 "SHA256:" + rcTestHexA, rcTestHexA + "\n", std::string{}}) {
    auto got = normalizeReplyArtifactSHA256(bad, label);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Find()->Message,
              "--message-sha256 must be sha256:<64-character lowercase hex>; legacy bare 64-character lowercase hex is "
              "also accepted");
  }

  const std::string bytes = "abc";
  const std::string sum = replyArtifactSHA256(bytes);
  // This is the published SHA-256 test value for "abc", so the function is checked against the
  // standard and not against itself.
  EXPECT_EQ(sum, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // "sha256:" has 7 characters, so substr(7) passes the bare digest, which must match just as the
  // prefixed one does.
  EXPECT_TRUE(validateExactReplyArtifactSHA256(sum.substr(7), bytes, label));
  auto mismatch = validateExactReplyArtifactSHA256(sum, "abd", label);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Find()->Message, "--message-sha256 does not match the exact file bytes");

  EXPECT_TRUE(replyArtifactDescriptorMatches(3, sum, bytes));
  EXPECT_TRUE(replyArtifactDescriptorMatches(3, sum.substr(7), bytes));
  // The byte count is checked as well as the checksum: the right sum with 4 instead of 3 bytes is
  // no match.
  EXPECT_FALSE(replyArtifactDescriptorMatches(4, sum, bytes));
  EXPECT_FALSE(replyArtifactDescriptorMatches(3, "sha256:" + rcTestHexA, bytes));
  // Upper-cases the correct digest and then puts the lowercase prefix back, so the case of the hex
  // digits is the one thing wrong. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(replyArtifactDescriptorMatches(3, "sha256:" + upper.substr(7), bytes));

  const auto artifact = replyArtifactOf(bytes);
  EXPECT_EQ(jsonstrict::Encode(replyArtifactJSON(artifact)), "{\"bytes\":3,\"sha256\":\"" + sum + "\"}");
}

TEST(ReplyContractDeliveryModeTest, TrimmedPreviewOrDirectSend) {
  // White space around the mode is dropped, and the trimmed text is what comes back. Case and
  // spelling are not adjusted: "Preview" and "direct-send" are refused.
  EXPECT_EQ(*validateReplyDeliveryMode(" direct_send\n"), "direct_send");
  EXPECT_EQ(*validateReplyDeliveryMode("preview"), "preview");
  for (const char* bad : {"", "Preview", "direct-send", "send"}) {
    auto got = validateReplyDeliveryMode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Find()->Message, "--delivery-mode must be preview or direct_send");
    EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value");
    EXPECT_EQ(got.error().Find()->Subreason, "reply_delivery_mode_invalid");
  }
}

TEST(ReplyContractSchemesTest, ResolvesTheChoice) {
  using S = std::vector<ReplyPlanScheme>;
  // The schemes are given out of order and with padded replies, to show that the ids come back
  // sorted and the chosen reply trimmed.
  const S two = {{"b", " reply b "}, {"a", "\treply a\n"}};
  // With two schemes and no selection the call succeeds with an empty schemeID. Callers must
  // therefore test schemeID and not take success to mean that a reply was chosen.
  auto open = resolveReplyPlanSchemes("c1", two, std::nullopt);
  ASSERT_TRUE(open) << rcTestMessage(open);
  EXPECT_EQ(open->schemeID, "");
  EXPECT_EQ(open->sortedSchemeIDs, (std::vector<std::string>{"a", "b"}));
  auto chosen = resolveReplyPlanSchemes("c1", two, "a");
  ASSERT_TRUE(chosen) << rcTestMessage(chosen);
  EXPECT_EQ(chosen->schemeID, "a");
  EXPECT_EQ(chosen->reply, "reply a");
  // A single scheme needs no selection: it is taken by itself, and its reply is trimmed too.
  auto single = resolveReplyPlanSchemes("c1", S{{"only-1_x", " hi "}}, std::nullopt);
  ASSERT_TRUE(single) << rcTestMessage(single);
  EXPECT_EQ(single->schemeID, "only-1_x");
  EXPECT_EQ(single->reply, "hi");

  // Ids are compared exactly and never trimmed, so " a" as a scheme and "a " as a selection both
  // fail. An empty selection is not the same as none. A reply of blanks counts as empty even with
  // the wide space U+3000. A wrong selection is refused even when just one scheme exists.
  const struct {
    S schemes;
    std::optional<std::string> selected;
    std::string message;
  } cases[] = {
      {{}, std::nullopt, "each reply plan item must contain one to three schemes"},
      {{{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}}, std::nullopt, "each reply plan item must contain one to three schemes"},
      {{{"a b", "x"}}, std::nullopt, "reply plan contains an invalid schemeId or empty reply"},
      {{{" a", "x"}}, std::nullopt, "reply plan contains an invalid schemeId or empty reply"},
      {{{"", "x"}}, std::nullopt, "reply plan contains an invalid schemeId or empty reply"},
      {{{"a", " \u3000\n"}}, std::nullopt, "reply plan contains an invalid schemeId or empty reply"},
      {{{"a", "x"}, {"a", "y"}}, "a", "reply plan contains a duplicate schemeId"},
      {two, "", "selectedSchemeId must be null or an exact non-empty schemeId"},
      {two, "a ", "selectedSchemeId must be null or an exact non-empty schemeId"},
      {two, "c", "selectedSchemeId does not reference an available scheme"},
      {{{"a", "x"}}, "A", "selectedSchemeId does not reference an available scheme"},
  };
  for (const auto& c : cases) {
    auto got = resolveReplyPlanSchemes("c1", c.schemes, c.selected);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Find()->Message, c.message);
  }
}

TEST(ReplyContractSetTest, SameTextsSameCounts) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(sameStringSet(V{"b", "a", "a"}, V{"a", "b", "a"}));
  EXPECT_TRUE(sameStringSet(V{}, V{}));
  // Both lists have three entries and the same two distinct texts; only the counts differ, so a
  // comparison of plain sets would wrongly accept them.
  EXPECT_FALSE(sameStringSet(V{"a", "a", "b"}, V{"a", "b", "b"}));
  EXPECT_FALSE(sameStringSet(V{"a"}, V{"a", "a"}));
}

TEST(ReplyContractStrictJSONTest, OneValueAndKnownKeysOnly) {
  // A double could hold neither the 20 digits nor the final zero, so getting the same text back
  // proves that numbers are kept as written. White space after the value is allowed.
  auto ok = decodeStrictJSON("{\"a\":12345678901234567890.10}\n \t");
  ASSERT_TRUE(ok) << rcTestMessage(ok);
  EXPECT_EQ(jsonstrict::Encode(*ok), "{\"a\":12345678901234567890.10}");
  for (const char* bad : {"{\"a\":1} {\"a\":2}", "{\"a\":1} x", "[1] ]"}) {
    auto got = decodeStrictJSON(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "trailing JSON content") << bad;
  }
  // A repeated key is an error and not a case of the last one winning, so a record cannot carry
  // two values for one member.
  EXPECT_FALSE(decodeStrictJSON("{\"a\":1,\"a\":2}"));
  EXPECT_FALSE(decodeStrictJSON("{\"a\":"));

  // The allowed list is an upper bound: "b" may be absent, but a key outside the list is refused
  // by name.
  EXPECT_TRUE(requireKnownKeys(*ok, {"a", "b"}));
  auto unknown = requireKnownKeys(*ok, {"b"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown field \"a\"");
  // A value that is not an object is refused, though an array has no unknown key to report.
  EXPECT_FALSE(requireKnownKeys(Value::array(), {"a"}));
}

TEST(ReplyContractErrorTest, ContractErrorShape) {
  // No hint is passed, so the default must leave Hint empty. The reason and subreason are fixed
  // values that the other tests also rely on.
  const errors::Error e = replyPlanContractError("boom");
  const errors::Structured* s = e.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Category, errors::Category::Validation);
  EXPECT_EQ(s->Message, "boom");
  EXPECT_EQ(s->Reason, "invalid_content");
  EXPECT_EQ(s->Subreason, "reply_plan_contract_invalid");
  EXPECT_FALSE(s->Retryable);
  EXPECT_EQ(s->Hint, "");
}

// Scheme ids are one or more letters, digits, - or _; filter ids are exactly eight letters or
// digits. The cases ending in a line end make sure the whole text is matched, since some pattern
// matchers let $ stop before a final \n.
TEST(ReplyContractPatternTest, SchemeAndFilterIDs) {
  EXPECT_TRUE(replySchemeIDValid("A-z_09"));
  EXPECT_FALSE(replySchemeIDValid(""));
  EXPECT_FALSE(replySchemeIDValid("a.b"));
  EXPECT_FALSE(replySchemeIDValid("a\n"));
  EXPECT_TRUE(replyFilterIDValid("AbCd1234"));
  for (const char* bad : {"AbCd123", "AbCd12345", "AbCd-234", "AbCd1234\n"}) EXPECT_FALSE(replyFilterIDValid(bad)) << bad;
}

// Builds the folder layout that loadReplyContextInputs expects. The folder name AbCd1234 must
// equal the filterId in the markers, or loading fails on the path check.
class ReplyContractFilesTest : public testing::Test {
 protected:
  // Makes the folders but not reply_messages.md itself, so each test decides what lies at
  // messageFile: a file, a link or a directory.
  void SetUp() override {
    filterRoot = root + "/sessions/AbCd1234";
    fs::create_directories(filterRoot + "/.runtime");
    fs::create_directories(filterRoot + "/seller_reply");
    messageFile = filterRoot + "/seller_reply/reply_messages.md";
  }
  // Seals a selection of one conversation and returns its token.
  std::string sealSelection() {
    // The one conversation is c1 in both documents, the id the marker in the loading test has to
    // name.
    return replytest::SealSelection(filterRoot, R"([{"conversationId":"c1","contactZelId":"7","contactName":"Ann"}])",
                                    R"({"conversations":[{"conversationId":"c1","messages":[{"text":"hi"}]}]})");
  }

  // Must stay above root: members are initialised in the order of declaration, and root takes its
  // value from tmp_.
  strutil::ScopedTempDir tmp_{"rc"};
  std::string root = tmp_.str(), filterRoot, messageFile;
};

TEST_F(ReplyContractFilesTest, RegularNonSymlinkFileOnly) {
  const std::string file = root + "/f.txt";
  strutil::WriteTestFile(file, "x");
  EXPECT_TRUE(requireRegularNonSymlink(file, "--message-file"));
  // The link points to the regular file accepted just above, so a check that followed links would
  // let it through.
  fs::create_symlink(file, root + "/link");
  // Asserted, because a fifo that was not made would be refused as a missing path with the same
  // message, and the case would prove nothing.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  for (const std::string& bad : {root, root + "/link", root + "/fifo", root + "/missing", std::string{}}) {
    auto got = requireRegularNonSymlink(bad, "--message-file");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Find()->Message, "--message-file must be a regular non-symlink file");
    EXPECT_EQ(got.error().Find()->Subreason, "reply_plan_contract_invalid");
  }
}

TEST_F(ReplyContractFilesTest, LoadsMessagesBoundToTheSelection) {
  // The selection is sealed first, since the loader checks the messages against its token.
  const std::string token = sealSelection();
  const std::string body =
      replyMessagesMarkerLine(kChatReplyMessagesSchema, "AbCd1234", "42", {"c1"}) + "\n# Messages\n";
  // A byte-order mark is dropped: the message bytes are the text after it.
  strutil::WriteTestFile(messageFile, "\xEF\xBB\xBF" + body);

  // The outer spaces and the "/./" are there to show that the path is trimmed and cleaned before
  // use; messagePath below is the plain form.
  auto inputs = loadReplyContextInputs(" " + filterRoot + "/seller_reply/./reply_messages.md ", token);
  ASSERT_TRUE(inputs) << rcTestMessage(inputs);
  EXPECT_EQ(inputs->messagePath, messageFile);
  EXPECT_EQ(inputs->filterRoot, filterRoot);
  EXPECT_EQ(inputs->messageBytes, body);
  EXPECT_EQ(inputs->marker.conversationIds, std::vector<std::string>{"c1"});
  // The 7 stands only in the contact list given to the seal, so finding it here shows that the
  // loaded document joins contacts and conversations.
  EXPECT_EQ(inputs->selectionConversation["conversations"][0]["contactZelId"], "7");

  // The token has the right form but a different digest, so the refusal is a mismatch with its own
  // subreason and not the contract one.
  auto wrongToken = loadReplyContextInputs(messageFile, "sha256:" + rcTestHexA);
  ASSERT_FALSE(wrongToken);
  EXPECT_EQ(wrongToken.error().Find()->Subreason, "selection_snapshot_token_mismatch");

  const std::string other = root + "/sessions/Other123/seller_reply";
  fs::create_directories(other);
  // The same body, whose marker says AbCd1234, is put under the valid folder name Other123, so the
  // path passes and the comparison with the marker fails.
  strutil::WriteTestFile(other + "/reply_messages.md", body);
  fs::create_directories(root + "/sessions/Bad-1234/seller_reply");
  fs::create_directories(filterRoot + "/drafts");
  // A good file in a wrong folder: it exists and its marker is right, so only the seller_reply
  // part of the path can be the cause of the refusal.
  strutil::WriteTestFile(filterRoot + "/drafts/reply_messages.md", body);
  const std::string pathError = "--message-file must be an absolute sessions/<filterId>/seller_reply/reply_messages.md path";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"sessions/AbCd1234/seller_reply/reply_messages.md", "a relative path: pass the message_file"},
      {filterRoot + "/seller_reply/reply_message.md", pathError},
      {filterRoot + "/drafts/reply_messages.md", pathError},
      {"", pathError},
      {root + "/sessions/Bad-1234/seller_reply/reply_messages.md", "--message-file filterId is invalid"},
      {root + "/x\x01y/sessions/AbCd1234/seller_reply/reply_messages.md", "--message-file is not a safe canonical path"},
      {root + "/sessions/AbCd1234/seller_reply/missing/../reply_messages.md", ""},
      {other + "/reply_messages.md", "reply_messages.md filterId does not match its path"},
  };
  for (const auto& c : cases) {
    auto got = loadReplyContextInputs(c.path, token);
    // An empty message marks the case that must load. Its "missing" folder does not exist, so
    // "missing/.." has to be removed from the text of the path before the disk is asked.
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << rcTestMessage(got);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    // The relative path is expected to give the general path error first and its own advice later
    // in the same message; the other cases must start with their own text.
    EXPECT_THAT(got.error().Find()->Message, testing::StartsWith(c.message.starts_with("a relative") ? pathError : c.message))
        << c.path;
    EXPECT_THAT(got.error().Find()->Message, testing::HasSubstr(c.message)) << c.path;
  }

  // A link resolves to another path, so the canonical-path check already
  // refuses it; a directory in its place fails the regular-file check.
  fs::remove(messageFile);
  // The target is a real, readable file, so the refusal is due to the link and not to a missing
  // file.
  fs::create_symlink(other + "/reply_messages.md", messageFile);
  auto linked = loadReplyContextInputs(messageFile, token);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Find()->Message, "--message-file is not a safe canonical path");
  fs::remove(messageFile);
  fs::create_directory(messageFile);
  auto directory = loadReplyContextInputs(messageFile, token);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Find()->Message, "--message-file must be a regular non-symlink file");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
