/*
 * Checks how a member list answer becomes an account identity: the whole document from resolveID,
 * the id alone from currentSelfZelID, and the written file with its hash from resolveIDToFile. The
 * cases feed inline JSON and, where a time is needed, start from one fixed instant, so documents,
 * messages and file bytes can be compared exactly. The document and the send-time choice refuse
 * the same unclear self records but part on a subordinate without an id, which the document
 * refuses and the send-time choice passes over. The file tests work in a temporary directory and
 * read the target back on their own.
 */
#include "app/chatanalysis/reply/reply_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;
using jsonstrict::testing::MustDecode;

namespace rifs = std::filesystem;

// 2026-09-17T07:32:52Z, which is 15:32:52 in UTC+08:00.
const std::chrono::system_clock::time_point kRiTestNow = std::chrono::system_clock::from_time_t(1789630372);

// The records text goes into the envelope unescaped, so it must itself be valid JSON, brackets
// included.
jsonstrict::Value riTestMembers(std::string_view records) {
  return MustDecode(std::string(R"({"success":true,"data":)") + std::string(records) + "}");
}

TEST(ChatAnalysisReplyIdentityTest, BuildsTheIdentityDocument) {
  // The records pin the loose spellings: "True" marks self as true does, " 1001 " is trimmed, the
  // number 2002 becomes text, and admin "TRUE" counts while admin 1 does not. " Ann " and "Lee "
  // are joined with a space before trimming, which is why the expected name keeps two spaces
  // between its parts.
  auto doc = resolveID(riTestMembers(R"([
      {"self":"True","admin":true,"zelId":" 1001 ","firstName":" Ann ","lastName":"Lee "},
      {"self":false,"zelId":2002,"firstName":" Bo ","lastName":null,"admin":"TRUE"},
      {"self":"true","zelId":"1001"},
      {"self":1,"zelId":"3003","admin":1}])"),
                                   kRiTestNow);
  ASSERT_TRUE(doc) << doc.error().Text();
  // The self record's repeat is left out; "self":1 is an ordinary member.
  EXPECT_EQ(*doc, MustDecode(R"({
      "CURRENT_ADMIN":true,"CURRENT_NAME":"Ann  Lee","CURRENT_SELF_ZELID":"1001","hasOtherMembers":true,
      "otherMembers":[{"admin":true,"firstName":"Bo","lastName":"","zelId":"2002"},
                      {"admin":false,"firstName":"","lastName":"","zelId":"3003"}],
      "resolvedAt":"2026-09-17T15:32:52+08:00","schemaVersion":1})"));

  // Absent names and admin flag fall back to empty text and false instead of failing, and
  // otherMembers stays an empty array, not null.
  auto alone = resolveID(riTestMembers(R"([{"self":true,"zelId":"7"}])"), kRiTestNow);
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)["otherMembers"], jsonstrict::Value::array());
  EXPECT_EQ((*alone)["hasOtherMembers"], false);
  EXPECT_EQ((*alone)["CURRENT_NAME"], "");
  EXPECT_EQ((*alone)["CURRENT_ADMIN"], false);
}

TEST(ChatAnalysisReplyIdentityTest, RefusesMemberListsThatNameNoSingleAccount) {
  struct Case {
    const char* name;
    const char* result;
    const char* reason;
    const char* message;
  };
  // The no-self case uses 1 and "yes" to show that neither counts as true, and a zelId of blanks
  // is treated like a missing one.
  const Case cases[] = {
      // An answer without member records is the service's fault, named by its shape.
      {"no data", R"({"success":true,"data":{}})", "mcp_invalid_response",
       "member list response does not contain a data array: the service answered an object with keys success, data "
       "(data is an empty object)"},
      {"no object records", R"({"success":true,"data":[1,"x"]})", "mcp_invalid_response",
       "member list response does not contain a data array: the service answered an object with keys success, data "
       "(data is an array of 2 items without a member object)"},
      {"no self", R"({"data":[{"self":1,"zelId":"1"},{"self":"yes","zelId":"2"}]})", "self_not_found",
       "no self=true member found; cannot resolve current account: the service's member list answered 2 member(s), "
       "none marked self=true"},
      {"self without id", R"({"data":[{"self":true,"zelId":"  "}]})", "missing_zel_id",
       "the self=true member is missing zelId"},
      {"sub-member without id", R"({"data":[{"self":true,"zelId":"1"},{"firstName":"x"}]})", "missing_zel_id",
       "a subordinate member is missing zelId"},
      {"two different selves", R"({"data":[{"self":true,"zelId":"1"},{"self":"TRUE","zelId":"2"}]})",
       "self_not_found",
       "member list contains multiple self=true accounts: the service's member list answered 2 member(s), more than "
       "one marked self=true with different zelIds"},
  };
  for (const Case& c : cases) {
    auto doc = resolveID(MustDecode(c.result), kRiTestNow);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(ReasonOf(doc.error()), c.reason) << c.name;
    EXPECT_EQ(doc.error().Text(), c.message) << c.name;
    // A malformed answer exits with 12, while an answer that is readable but names no usable
    // account exits with 30.
    EXPECT_EQ(errors::ExitCode(doc.error()), std::string_view(c.reason) == "mcp_invalid_response" ? 12 : 30) << c.name;
  }
}

TEST(ChatAnalysisReplyIdentityTest, StrictCurrentAccountAtSendTime) {
  struct Case {
    const char* name;
    const char* records;
    const char* zelID;   // expected id, or empty for an error
    const char* message;
  };
  // "5" and 5 are compared as text, so the repeat is one account. The later self without an id
  // shows that the search does not stop at its first match: 5 was already found, and the list is
  // still refused.
  const Case cases[] = {
      {"repeated self id", R"([{"self":true,"zelId":"5"},{"self":"true","zelId":5}])", "5", ""},
      {"sub-member without id ignored", R"([{"firstName":"x"},{"self":true,"zelId":"5","admin":false}])", "5", ""},
      {"two selves", R"([{"self":true,"zelId":"5"},{"self":true,"zelId":"6"}])", "",
       "member list contains multiple self=true accounts: the service's member list answered 2 member(s), more than "
       "one marked self=true with different zelIds"},
      {"later self without id", R"([{"self":true,"zelId":"5"},{"self":true}])", "",
       "the self=true member is missing zelId"},
      {"no self", R"([{"self":"1","zelId":"5"}])", "",
       "no self=true member found; cannot resolve current account: the service's member list answered 1 member(s), "
       "none marked self=true"},
      {"empty", R"([])", "", "member list response does not contain a data array: the service answered an object with keys success, data (data is an empty array)"},
  };
  for (const Case& c : cases) {
    auto id = currentSelfZelID(riTestMembers(c.records));
    if (*c.zelID != '\0') {
      ASSERT_TRUE(id) << c.name << ": " << id.error().Text();
      EXPECT_EQ(*id, c.zelID) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().Text(), c.message) << c.name;
    }
  }
}

// Binary mode keeps line ends as they are on disk, which the hash comparison needs; a file that
// cannot be opened reads as empty text.
std::string riTestRead(const rifs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChatAnalysisReplyIdentityTest, WritesTheFileAndHashesItsExactBytes) {
  strutil::ScopedTempDir dir{"ri_test"};
  // The resolvedId folder does not exist yet, so the write has to create it.
  const rifs::path target = dir.path() / "resolvedId" / "account_identity.json";
  const auto members = riTestMembers(R"([{"self":true,"zelId":"9","firstName":"<A&B>","lastName":"Z"}])");
  auto first = resolveIDToFile(members, target.string(), kRiTestNow);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string bytes = riTestRead(target);
  // The whole text is compared because the hash covers it: two-space indent, keys in sorted order
  // and one closing newline.
  EXPECT_EQ(bytes,
            "{\n  \"CURRENT_ADMIN\": false,\n  \"CURRENT_NAME\": \"\\u003cA\\u0026B\\u003e Z\",\n"
            "  \"CURRENT_SELF_ZELID\": \"9\",\n  \"hasOtherMembers\": false,\n  \"otherMembers\": [],\n"
            "  \"resolvedAt\": \"2026-09-17T15:32:52+08:00\",\n  \"schemaVersion\": 1\n}\n");
  EXPECT_EQ(first->sha256, "sha256:" + strutil::SHA256Hex(bytes));

  // The same members at the same instant give the same bytes and so the same hash. One second
  // later only resolvedAt differs, which is enough to change it, and the existing file is
  // replaced.
  auto same = resolveIDToFile(members, target.string(), kRiTestNow);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sha256, first->sha256);
  auto later = resolveIDToFile(members, target.string(), kRiTestNow + std::chrono::seconds(1));
  ASSERT_TRUE(later);
  EXPECT_NE(later->sha256, first->sha256);
  EXPECT_EQ(later->sha256, "sha256:" + strutil::SHA256Hex(riTestRead(target)));
}

TEST(ChatAnalysisReplyIdentityTest, FailedWriteNamesThePathAndWritesNothingForBadLists) {
  strutil::ScopedTempDir dir{"ri_test"};
  // A regular file stands where the target's parent folder would be, so the folder cannot be
  // created whatever the user's permissions are. The unnamed stream closes at the end of the
  // statement.
  std::ofstream(dir.path() / "plain") << "x";
  const rifs::path blocked = dir.path() / "plain" / "account_identity.json";
  auto failed = resolveIDToFile(riTestMembers(R"([{"self":true,"zelId":"9"}])"), blocked.string(),
                                            kRiTestNow);
  ASSERT_FALSE(failed);
  const errors::Structured* s = failed.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Subreason, "resolve_id_output_write_failed");
  EXPECT_TRUE(failed.error().Text().starts_with("could not write resolved identity file \"" + blocked.string() + "\": "))
      << failed.error().Text();

  // The list is refused before the disk is touched, so even the parent folder must be absent
  // afterwards.
  const rifs::path target = dir.path() / "out" / "account_identity.json";
  ASSERT_FALSE(resolveIDToFile(riTestMembers("[]"), target.string(), kRiTestNow));
  EXPECT_FALSE(rifs::exists(target.parent_path()));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
