// Tests of seal-reply-preview: reading the fixed request file (its path under the sessions directory, content
// rules, links refused, GB18030 by locale), skip reasons in their precedence, and the typed draft's exact bytes.
// SrpTDelivery is a temporary delivery root with sessions/ and the request path made; srpTRequest is a valid
// two-item request that each test bends one way.
#include "app/chatanalysis/reply/seal_reply_preview_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace srpfs = std::filesystem;
using SrpTJSON = jsonstrict::Value;

const std::string kSrpTHex(64, 'a');
const std::string kSrpTToken = "sha256:" + kSrpTHex;

// A delivery root with its sessions directory and the fixed request path.
class SrpTDelivery {
 public:
  SrpTDelivery() {
    srpfs::create_directories(sessions());
    srpfs::create_directories(srpfs::path(request()).parent_path());
  }
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string sessions() const { return root_ + "/sessions"; }
  [[nodiscard]] std::string request() const { return root_ + "/.runtime/chat-analysis/params/seal-reply-preview.json"; }
  void write(const std::string& path, const std::string& bytes) const { strutil::WriteTestFile(path, bytes); }

 private:
  strutil::ScopedTempDir tmp_{"srp"};
  std::string root_ = tmp_.str();
};

SrpTJSON srpTRequest() {
  return SrpTJSON{{"schemaVersion", "chat-analysis-seal-reply-preview-request/v1"},
                  {"sourceReadyToken", kSrpTToken},
                  {"sourceIdentitySha256", "sha256:" + std::string(64, 'b')},
                  {"description", "  follow up  "},
                  {"items",
                   SrpTJSON::array({SrpTJSON{{"conversationId", "c1"},
                                             {"schemes", SrpTJSON::array({{{"schemeId", "a"}, {"reply", "hi"}}})}},
                                    SrpTJSON{{"conversationId", "c2"},
                                             {"schemes", SrpTJSON::array({{{"schemeId", "a"}, {"reply", "x"}},
                                                                          {{"schemeId", "b"}, {"reply", "y"}}})},
                                             {"selectedSchemeId", "b"}}})}};
}

void srpTExpectError(const errors::Error& err, std::string_view reason, std::string_view subreason,
                     std::string_view message) {
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr) << err.Text();
  EXPECT_EQ(s->Reason, reason) << err.Text();
  EXPECT_EQ(s->Subreason, subreason) << err.Text();
  EXPECT_NE(s->Message.find(message), std::string::npos) << s->Message;
}

TEST(SealReplyPreviewRequestTest, ExpectedPathFollowsTheSessionsDirectory) {
  struct Case {
    const char* sessions;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/d/sessions", "/d/.runtime/chat-analysis/params/seal-reply-preview.json"},
      {" /d/x/../sessions/ ", "/d/.runtime/chat-analysis/params/seal-reply-preview.json"},
      {"/sessions", "/.runtime/chat-analysis/params/seal-reply-preview.json"},
      {"/d", nullptr},
      {"/d/sessions/abcd1234", nullptr},
      {"", nullptr},
      {".", nullptr},
  };
  for (const Case& c : cases) {
    auto got = sealReplyPreviewExpectedRequestPath(c.sessions);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.sessions;
      srpTExpectError(got.error(), "invalid_parameter_value", "seal_reply_preview_output_delivery_mismatch",
                      "--output-dir for seal-reply-preview must be the current delivery sessions directory");
    } else {
      ASSERT_TRUE(got) << c.sessions << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SealReplyPreviewRequestTest, ReadsTheFixedRequest) {
  SrpTDelivery d;
  d.write(d.request(), srpTRequest().dump());
  auto got = readSealReplyPreviewRequest("  " + d.request() + " ", d.sessions());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->sourceReadyToken, kSrpTToken);
  EXPECT_EQ(got->description, "follow up");
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].conversationId, "c1");
  EXPECT_FALSE(got->items[0].selectedSchemeId.has_value());
  ASSERT_EQ(got->items[1].schemes.size(), 2u);
  EXPECT_EQ(got->items[1].schemes[1].reply, "y");
  EXPECT_EQ(got->items[1].selectedSchemeId, std::optional<std::string>("b"));

  // Four schemes are read: the scheme rules are applied per item later.
  SrpTJSON four = srpTRequest();
  for (int i = 0; i < 3; ++i) {
    four["items"][0]["schemes"].push_back({{"schemeId", "s" + std::to_string(i)}, {"reply", "r"}});
  }
  d.write(d.request(), four.dump());
  auto more = readSealReplyPreviewRequest(d.request(), d.sessions());
  ASSERT_TRUE(more) << more.error().Text();
  EXPECT_EQ(more->items[0].schemes.size(), 4u);
}

TEST(SealReplyPreviewRequestTest, RefusesBadContent) {
  const std::string contract = "reply_plan_contract_invalid";
  auto with = [](const char* key, SrpTJSON value) {
    SrpTJSON r = srpTRequest();
    r[key] = std::move(value);
    return r.dump();
  };
  SrpTJSON padded = srpTRequest();
  padded["items"][0]["conversationId"] = " c1";
  SrpTJSON duplicate = srpTRequest();
  duplicate["items"][1]["conversationId"] = "c1";
  SrpTJSON schemeKey = srpTRequest();
  schemeKey["items"][0]["schemes"][0]["note"] = "x";
  SrpTJSON replyType = srpTRequest();
  replyType["items"][0]["schemes"][0]["reply"] = 5;
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
    std::string subreason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bare ready token", with("sourceReadyToken", kSrpTHex), "invalid_content", contract,
       "sourceReadyToken must be sha256:<64-character lowercase hex>"},
      {"upper identity", with("sourceIdentitySha256", "sha256:" + std::string(64, 'B')), "invalid_content", contract,
       "sourceIdentitySha256 must be sha256:<64-character lowercase hex>"},
      {"schema", with("schemaVersion", "v2"), "invalid_content", contract,
       "seal-reply-preview request schemaVersion is invalid"},
      {"blank description", with("description", " \t\u3000"), "invalid_content", contract,
       "description or items is invalid"},
      {"long description", with("description", std::string(2000, 'x') + "\u00e9"), "invalid_content", contract,
       "description or items is invalid"},
      {"no items", with("items", SrpTJSON::array()), "invalid_content", contract, "description or items is invalid"},
      {"padded id", padded.dump(), "invalid_content", contract, "contains an invalid conversationId"},
      {"duplicate id", duplicate.dump(), "invalid_content", contract, "contains a duplicate conversationId"},
      {"unknown key", with("comment", "x"), "invalid_data", "", "unknown field \"comment\""},
      {"unknown scheme key", schemeKey.dump(), "invalid_data", "", "unknown field \"items.schemes.note\""},
      {"wrong type", replyType.dump(), "invalid_data", "", "decode --request-file"},
      {"repeated key", R"({"items":[],"items":[]})", "invalid_data", "", "decode --request-file"},
      {"two values", srpTRequest().dump() + " {}", "invalid_data", "", "must contain one JSON object"},
      {"not an object", "[]", "invalid_data", "", "decode --request-file"},
  };
  SrpTDelivery d;
  for (const Case& c : cases) {
    d.write(d.request(), c.bytes);
    auto got = readSealReplyPreviewRequest(d.request(), d.sessions());
    ASSERT_FALSE(got) << c.name;
    srpTExpectError(got.error(), c.reason, c.subreason, c.message);
  }

  // 2,000 code points after trimming pass.
  d.write(d.request(), with("description", " " + std::string(1999, 'x') + "\u00e9 "));
  auto edge = readSealReplyPreviewRequest(d.request(), d.sessions());
  ASSERT_TRUE(edge) << edge.error().Text();
}

TEST(SealReplyPreviewRequestTest, AcceptsOnlyTheFixedRegularFile) {
  SrpTDelivery d;
  const std::string bytes = srpTRequest().dump();
  const std::string elsewhere = d.root() + "/other.json";
  d.write(elsewhere, bytes);

  auto relative = readSealReplyPreviewRequest("other.json", d.sessions());
  ASSERT_FALSE(relative);
  srpTExpectError(relative.error(), "invalid_parameter_value", "seal_reply_preview_request_delivery_mismatch",
                  "--request-file must be the current delivery fixed absolute seal-reply-preview request path");

  auto other = readSealReplyPreviewRequest(elsewhere, d.sessions());
  ASSERT_FALSE(other);
  srpTExpectError(other.error(), "invalid_parameter_value", "seal_reply_preview_request_delivery_mismatch",
                  "--request-file must be the current delivery fixed path \"" + d.request() + "\"");

  auto root = readSealReplyPreviewRequest(d.request(), d.root());
  ASSERT_FALSE(root);
  srpTExpectError(root.error(), "invalid_parameter_value", "seal_reply_preview_output_delivery_mismatch",
                  "must be the current delivery sessions directory");

  // A link at the fixed path is refused, whichever side is named.
  ASSERT_EQ(::symlink(elsewhere.c_str(), d.request().c_str()), 0);
  for (const std::string& given : {d.request(), elsewhere}) {
    auto linked = readSealReplyPreviewRequest(given, d.sessions());
    ASSERT_FALSE(linked) << given;
    srpTExpectError(linked.error(), "invalid_content", "reply_plan_contract_invalid",
                    "--request-file must be a regular non-symlink file");
  }

  srpfs::remove(d.request());
  srpfs::create_directory(d.request());
  auto dir = readSealReplyPreviewRequest(d.request(), d.sessions());
  ASSERT_FALSE(dir);
  srpTExpectError(dir.error(), "invalid_content", "reply_plan_contract_invalid", "must be a regular non-symlink file");
}

TEST(SealReplyPreviewRequestTest, GB18030FollowsTheLocaleCodeSet) {
  SrpTDelivery d;
  std::string bytes = srpTRequest().dump();
  // "中文" in GB18030: not UTF-8.
  bytes.replace(bytes.find("  follow up  "), 13, "\xD6\xD0\xCE\xC4");
  d.write(d.request(), bytes);

  const char* saved = std::getenv("LC_ALL");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("LC_ALL", "zh_CN.GB18030", 1);
  auto chinese = readSealReplyPreviewRequest(d.request(), d.sessions());
  setenv("LC_ALL", "C.UTF-8", 1);
  auto plain = readSealReplyPreviewRequest(d.request(), d.sessions());
  if (keep) {
    setenv("LC_ALL", keep->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  ASSERT_TRUE(chinese) << chinese.error().Text();
  EXPECT_EQ(chinese->description, "\u4e2d\u6587");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("invalid JSON text encoding"), std::string::npos) << plain.error().Text();
}

TEST(SealReplyPreviewSkipTest, ReasonsFollowTheirPrecedence) {
  std::vector<SealReplyPreviewItem> items;
  for (const char* id : {"a", "b", "c", "d"}) items.push_back({id, {}, std::nullopt});
  const SrpTJSON selection = SrpTJSON::parse(R"({"_internalExactConversationSkippedItems":[
      {"conversationId":"a","reason":"criteria_mismatch"},{"conversationId":"b","reason":"not_found"}]})");
  const SrpTJSON render = SrpTJSON::parse(R"({
      "eligibleTargets":[{"conversationId":" c "},{"conversationId":""},{"contactZelId":"9"}],
      "ineligibleTargets":[{"conversationId":"a","reason":"seller_not_current_account"}]})");

  const std::set<std::string> eligible = sealReplyPreviewEligibleIDs(render);
  EXPECT_EQ(eligible, (std::set<std::string>{"c"}));

  auto reasons = [](const std::vector<SrpTJSON>& skipped) {
    std::vector<std::string> out;
    for (const SrpTJSON& s : skipped) {
      out.push_back(s["conversationId"].get<std::string>() + "=" + s["reason"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(reasons(sealReplyPreviewSkippedItems(items, selection, &render, &eligible)),
            (std::vector<std::string>{"a=seller_not_current_account", "b=not_found", "d=not_replyable"}));
  EXPECT_EQ(reasons(sealReplyPreviewSkippedItems(items, selection, nullptr, nullptr)),
            (std::vector<std::string>{"a=criteria_mismatch", "b=not_found", "c=not_replyable", "d=not_replyable"}));
}

TEST(SealReplyPreviewSkipTest, AppliesAndMaterialisesSkips) {
  SrpTDelivery d;
  SrpTJSON payload = SrpTJSON{{"skipped_file", "stale"}};
  const std::vector<SrpTJSON> skipped = {SrpTJSON{{"conversationId", "a|b"}, {"reason", "not_found"}},
                                         SrpTJSON{{"conversationId", "c"}, {"reason", "invalid_reply_scheme: x\ny"}}};
  applyReplyPreviewSkipped(payload, d.sessions(), "abcd1234", skipped);
  const std::string path = d.sessions() + "/abcd1234/reply-preview-skipped.compact.md";
  EXPECT_EQ(payload, SrpTJSON::parse(R"({"skippedCount":2,"skippedDetailAvailable":true,"skipped_file":")" + path +
                                     R"("})"));
  EXPECT_EQ(strutil::ReadTestFile(path),
            "# Reply Preview Skipped Targets\n\n- skippedCount: 2\n\n|#|conversationId|reason|\n|---|---|---|\n"
            "|1|a\\|b|not_found|\n|2|c|invalid_reply_scheme: x\\ny|\n");

  SrpTJSON none = SrpTJSON{{"skipped_file", "stale"}, {"skippedDetailAvailable", true}};
  applyReplyPreviewSkipped(none, d.sessions(), "abcd1234", {});
  EXPECT_EQ(none, SrpTJSON::parse(R"({"skippedDetailAvailable":false,"skippedCount":0})"));

  // A detail file that cannot be written is not an error.
  const std::string blocked = d.root() + "/blocked";
  d.write(blocked, "x");
  SrpTJSON failed = SrpTJSON::object();
  applyReplyPreviewSkipped(failed, blocked, "abcd1234", skipped);
  EXPECT_EQ(failed, SrpTJSON::parse(R"({"skippedCount":2,"skippedDetailAvailable":false})"));
}

TEST(SealReplyPreviewDraftTest, WritesTheTypedDraftBesideTheBatch) {
  SrpTDelivery d;
  const std::string filterRoot = d.sessions() + "/abcd1234";
  srpfs::create_directories(filterRoot + "/seller_reply");
  const std::string messageFile = filterRoot + "/seller_reply/reply_messages.md";
  const std::vector<SealReplyPreviewItem> items = {
      {"c1", {{"a", " <b>&ok "}}, std::nullopt},
      {"c2", {{"a", "x"}, {"b", "y"}}, std::string("b")},
  };
  auto path = writeSealedReplyPreviewDraft(messageFile, items, {});
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, filterRoot + "/.runtime/chat-analysis/reply_draft.json");
  const std::string bytes = strutil::ReadTestFile(*path);
  EXPECT_TRUE(bytes.ends_with("}\n") && !bytes.ends_with("\n\n"));
  EXPECT_NE(bytes.find("\n  \"items\": [\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"(" \u003cb\u003e\u0026ok ")"), std::string::npos) << bytes;
  // The draft's bytes: member order, indent and escapes.
  EXPECT_EQ(bytes, R"({
  "schemaVersion": "chat-analysis-reply-draft/v1",
  "items": [
    {
      "conversationId": "c1",
      "schemes": [
        {
          "schemeId": "a",
          "reply": " \u003cb\u003e\u0026ok "
        }
      ],
      "selectedSchemeId": null
    },
    {
      "conversationId": "c2",
      "schemes": [
        {
          "schemeId": "a",
          "reply": "x"
        },
        {
          "schemeId": "b",
          "reply": "y"
        }
      ],
      "selectedSchemeId": "b"
    }
  ]
}
)");
  EXPECT_EQ(SrpTJSON::parse(bytes), SrpTJSON::parse(R"({"schemaVersion":"chat-analysis-reply-draft/v1","items":[
      {"conversationId":"c1","schemes":[{"schemeId":"a","reply":" <b>&ok "}],"selectedSchemeId":null},
      {"conversationId":"c2","schemes":[{"schemeId":"a","reply":"x"},{"schemeId":"b","reply":"y"}],
       "selectedSchemeId":"b"}]})"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<SrpTJSON> skipped = {
      SrpTJSON{{"conversationId", "c3"},
               {"reason", "invalid_reply_scheme: each reply plan item must contain one to three schemes"}}};
  ASSERT_TRUE(writeSealedReplyPreviewDraft(messageFile, {items[0]}, skipped));
  const SrpTJSON again = SrpTJSON::parse(strutil::ReadTestFile(*path));
  EXPECT_EQ(again["skippedItems"], SrpTJSON(skipped));
  EXPECT_EQ(again["items"].size(), 1u);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
