// The Ready provenance stamped into a derived conversation file's meta, as
// bytes, and the fault each damaged or foreign stamp reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The values here mirror kRpgStampedMeta, so a change to the scope, dates, token or ids must be
// made in both. ConversationCount is set by hand and has to equal the number of conversations in
// the JSON below, because the validator compares against this field and the stamp writes it.
ReadyDataset rpgDataset() {
  ReadyDataset d;
  d.AnalysisRequestID = "req-1";
  d.ReadyManifestRef = "ready/req-1/dataset_manifest.json";
  d.ReadyToken = "sha256:abc";
  d.Request.AnalysisRequestID = "req-1";
  d.Request.Scope = {"ulvo", {"1001", "1002"}};
  d.Request.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  d.Conversations = *jsonstrict::Decode(R"({"conversations":[{"conversationId":"c1","sellerZelId":7},
      {"conversationId":"c2"}]})");
  d.ConversationCount = 2;
  return d;
}

// The meta an earlier build stamped, as its file holds it.
constexpr std::string_view kRpgStampedMeta =
    R"({"filterId":"abcd1234","startDate":"2024-05-01","totalConversations":2,"endDate":"2024-05-02",)"
    R"("timezone":"Asia/Shanghai","sourceAnalysisRequestId":"req-1",)"
    R"("sourceReadyManifestRef":"ready/req-1/dataset_manifest.json","sourceReadyToken":"sha256:abc",)"
    R"("sourceReadySchemaVersion":"chat_analysis_conversations_ready_v1","sourceReadyConversationCount":2,)"
    R"("sourceRequestScope":{"domain":"ulvo","accountIds":["1001","1002"]}})";

// Builds a derived file holding every conversation of the dataset. The list goes through the same
// extract and normalize calls as the validator's index, since raw records could differ from the
// normalized ones and fail the comparison. The meta is passed as text so that a test can supply
// bytes that were not just produced by the stamping code.
jsonstrict::Value rpgFile(const ReadyDataset& d, std::string_view metaText) {
  jsonstrict::Value list = jsonstrict::Value::array();
  for (auto& r : storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(d.Conversations))) {
    list.push_back(std::move(r));
  }
  // Each inner pair starts with a string, so the JSON library reads the nested braces as an object
  // with two members and not as an array of arrays.
  return {{"meta", *jsonstrict::Decode(metaText)}, {"conversations", std::move(list)}};
}

// Compares encoded text instead of parsed values, so a change in member order fails the test as
// well as a change in a value.
TEST(ReadyProvenanceGolden, StampBytes) {
  const ReadyDataset d = rpgDataset();
  struct Case {
    std::string before;
    std::string after;
  };
  // The first case replaces a stale startDate where it stands and leaves totalConversations alone.
  // The second starts from an empty object, so it shows the plain stamp order and that no total is
  // added. The third has an old scope and a count of the wrong type: the scope is replaced whole,
  // dropping "extra", the string "9" becomes the number 2, and the unrelated null member "z"
  // stays.
  const std::vector<Case> cases{
      // Keys the meta holds keep their places; the rest follow in stamp order.
      {R"({"filterId":"abcd1234","startDate":"1999-01-01","totalConversations":2})", std::string(kRpgStampedMeta)},
      {R"({})",
       R"({"startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai","sourceAnalysisRequestId":"req-1",)"
       R"("sourceReadyManifestRef":"ready/req-1/dataset_manifest.json","sourceReadyToken":"sha256:abc",)"
       R"("sourceReadySchemaVersion":"chat_analysis_conversations_ready_v1","sourceReadyConversationCount":2,)"
       R"("sourceRequestScope":{"domain":"ulvo","accountIds":["1001","1002"]}})"},
      {R"({"sourceRequestScope":{"domain":"x","extra":1},"sourceReadyConversationCount":"9","z":null})",
       R"({"sourceRequestScope":{"domain":"ulvo","accountIds":["1001","1002"]},"sourceReadyConversationCount":2,"z":null,)"
       R"("startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai","sourceAnalysisRequestId":"req-1",)"
       R"("sourceReadyManifestRef":"ready/req-1/dataset_manifest.json","sourceReadyToken":"sha256:abc",)"
       R"("sourceReadySchemaVersion":"chat_analysis_conversations_ready_v1"})"},
  };
  for (const Case& c : cases) {
    // Stamping changes the meta in place, so each case decodes its own copy.
    jsonstrict::Value meta = *jsonstrict::Decode(c.before);
    applyReadyConversationProvenance(meta, d);
    EXPECT_EQ(jsonstrict::Encode(meta), c.after) << c.before;
  }

  // A request without accounts must still write accountIds as an empty list. If the member were
  // omitted, the reader would see an absent list and report a scope mismatch.
  ReadyDataset none = d;
  none.Request.Scope.AccountIDs.clear();
  jsonstrict::Value meta = jsonstrict::Value::object();
  applyReadyConversationProvenance(meta, none);
  EXPECT_EQ(jsonstrict::Encode(meta["sourceRequestScope"]), R"({"domain":"ulvo","accountIds":[]})");
}

TEST(ReadyProvenanceGolden, StampOfAnEarlierBuildReadsBack) {
  const ReadyDataset d = rpgDataset();
  // The meta comes from the fixed text and not from a fresh stamp, so writer and reader cannot
  // drift together unnoticed: a renamed member would break this test even if both sides agreed on
  // the new name.
  auto ok = validateReadyConversationProvenance(rpgFile(d, kRpgStampedMeta), d);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds no error.
  EXPECT_TRUE(ok) << ok.error().Text();
}

// Each case edits the valid meta and names the exact message and subreason that must come back,
// which pins both the wording and the order of the checks in validateReadyConversationProvenance.
TEST(ReadyProvenanceGolden, FaultsOfEachMember) {
  const ReadyDataset d = rpgDataset();
  const std::string missing = "ready_conversation_filter_provenance_missing";
  const std::string dataset = "ready_conversation_filter_dataset_mismatch";
  const std::string count = "ready_conversation_filter_count_mismatch";
  const std::string invalid = "ready_conversation_filter_provenance_invalid";
  const std::string noID = "--conversation-file must include meta.sourceAnalysisRequestId in Ready mode";
  const std::string noRef = "--conversation-file must include meta.sourceReadyManifestRef and meta.sourceReadyToken";
  const std::string scopeMismatch = "--conversation-file meta.sourceRequestScope does not match the Ready request scope";
  const std::string scopeObject = "--conversation-file meta.sourceRequestScope must be an object";
  const std::string totalMismatch = "--conversation-file meta.totalConversations does not match conversations length";
  struct Case {
    // The text "null" and nullopt are different edits: the first leaves the member in place with a
    // JSON null, the second removes it. The cases try both because the reader has to treat them
    // alike.
    std::vector<std::pair<std::string, std::optional<std::string>>> edits;  // meta key, JSON text (nullopt deletes)
    std::string subreason;  // "" = valid
    std::string message;
  };
  // Blank text is judged differently by member: a sourceAnalysisRequestId of one space is a
  // dataset mismatch, while a sourceReadyToken holding only a tab is missing. A startDate given as
  // the number 20240501 counts as absent and so as a mismatch. Counts accept 2.0 for 2 but not the
  // string "2". In the scope, unknown members and member order are ignored, but account ids given
  // as numbers or with a null among them spoil the list.
  const std::vector<Case> cases{
      {{{"sourceAnalysisRequestId", "5"}}, missing, noID},
      {{{"sourceAnalysisRequestId", "null"}}, missing, noID},
      {{{"sourceAnalysisRequestId", "\"\""}}, missing, noID},
      {{{"sourceAnalysisRequestId", "\" \""}}, dataset, "--conversation-file belongs to a different Ready analysisRequestId"},
      {{{"sourceReadyManifestRef", "1"}}, missing, noRef},
      {{{"sourceReadyManifestRef", std::nullopt}}, missing, noRef},
      {{{"sourceReadyToken", "\"\\t\""}}, missing, noRef},
      {{{"sourceReadyToken", "[\"sha256:abc\"]"}}, missing, noRef},
      {{{"sourceReadyManifestRef", "\" ready/req-1/dataset_manifest.json\""}}, dataset,
       "--conversation-file belongs to a different Ready manifest snapshot"},
      {{{"startDate", "20240501"}}, dataset, "--conversation-file meta.startDate does not match the Ready request"},
      {{{"endDate", "null"}}, dataset, "--conversation-file meta.endDate does not match the Ready request"},
      {{{"timezone", std::nullopt}}, dataset, "--conversation-file meta.timezone does not match the Ready request"},
      {{{"sourceReadySchemaVersion", "1"}}, dataset,
       "--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"},
      {{{"sourceReadySchemaVersion", std::nullopt}}, dataset,
       "--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"},
      {{{"sourceReadyConversationCount", "2.0"}}, "", ""},
      {{{"sourceReadyConversationCount", "null"}}, count,
       "--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"},
      {{{"sourceReadyConversationCount", std::nullopt}}, count,
       "--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"},
      {{{"sourceRequestScope", "null"}}, dataset, scopeObject},
      {{{"sourceRequestScope", "[]"}}, dataset, scopeObject},
      {{{"sourceRequestScope", std::nullopt}}, dataset, scopeObject},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":["1001","1002"],"extra":{}})"}}, "", ""},
      {{{"sourceRequestScope", R"({"accountIds":["1001","1002"],"domain":"ulvo"})"}}, "", ""},
      {{{"sourceRequestScope", R"({"domain":1,"accountIds":["1001","1002"]})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"accountIds":["1001","1002"]})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":["1001",null]})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":[1001,1002]})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":"1001"})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":null})"}}, dataset, scopeMismatch},
      {{{"sourceRequestScope", R"({"domain":"ulvo","accountIds":["1001"]})"}}, dataset, scopeMismatch},
      {{{"totalConversations", "\"2\""}}, count, totalMismatch},
      {{{"totalConversations", "2.0"}}, "", ""},
      {{{"totalConversations", std::nullopt}}, count, totalMismatch},
      // Unknown members are the file's own; a null one is as good as absent.
      {{{"anything", "{}"}, {"filterId", "null"}}, "", ""},
      // The first fault in the reader's order is the one named.
      {{{"timezone", "1"}, {"sourceAnalysisRequestId", "2"}}, missing, noID},
      {{{"sourceReadyConversationCount", "9"}, {"sourceReadySchemaVersion", "\"v0\""}}, dataset,
       "--conversation-file meta.sourceReadySchemaVersion does not match the Ready conversations schema"},
      {{{"totalConversations", "9"}, {"sourceRequestScope", "1"}}, dataset, scopeObject},
      {{{"totalConversations", "9"}, {"sourceReadyConversationCount", "9"}}, count,
       "--conversation-file meta.sourceReadyConversationCount does not match the Ready dataset"},
  };
  const jsonstrict::Value base = rpgFile(d, kRpgStampedMeta);
  for (const Case& c : cases) {
    // Working on a copy keeps the edits of one case out of the next.
    jsonstrict::Value file = base;
    std::string label;
    for (const auto& [key, value] : c.edits) {
      // The label lists every edit, so a failure message shows which row of the table it belongs
      // to.
      label += key + "=" + value.value_or("(deleted)") + " ";
      if (value) {
        // Indexing adds the key when the meta lacks it, which is how the row with "anything"
        // brings in an unknown member.
        file["meta"][key] = *jsonstrict::Decode(*value);
      } else {
        file["meta"].erase(key);
      }
    }
    auto r = validateReadyConversationProvenance(file, d);
    if (c.subreason.empty()) {
      EXPECT_TRUE(r) << label << r.error().Text();
      continue;
    }
    // An assertion is needed here, not an expectation, because the next lines read error(), which
    // requires a failed result. It leaves the whole test, so rows after it are not run.
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().Text(), c.message) << label;
    EXPECT_EQ(r.error().Find()->Subreason, c.subreason) << label;
  }

  // The file itself, or its meta, of another type.
  for (const char* text : {R"([])", R"(null)", R"({"meta":null})", R"({"meta":"x"})", R"({"conversations":[]})"}) {
    // All five inputs stop at the first check, whether the file is not an object, has no meta, or
    // has a meta of another type.
    auto r = validateReadyConversationProvenance(*jsonstrict::Decode(text), d);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "--conversation-file meta must be an object in Ready mode") << text;
    EXPECT_EQ(r.error().Find()->Subreason, missing) << text;
  }
  // The meta still claims 2 conversations, yet the expected fault is the missing array, as the
  // list's type is checked before its length.
  jsonstrict::Value noList = base;
  noList.erase("conversations");
  auto r = validateReadyConversationProvenance(noList, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "--conversation-file conversations must be an array in Ready mode");
  EXPECT_EQ(r.error().Find()->Subreason, invalid);
}

// Exercises the scope check by itself, without a dataset or a full file, through the entry point
// that takes a raw JSON pointer.
TEST(ReadyProvenanceGolden, RequestScopeAlone) {
  const std::vector<std::string> ids{"1", "2"};
  struct Case {
    const char* json;  // nullptr = absent
    std::string want;  // "" = matches
  };
  // The rows show that the domain is compared case by case, "D" not matching "d", that one extra
  // account id is enough to fail, and that a null domain is a mismatch while a scope that is no
  // object gets the other message.
  const Case cases[] = {
      {R"({"domain":"d","accountIds":["1","2"]})", ""},
      {R"({"domain":"d","accountIds":["1","2"],"x":1})", ""},
      {R"({"domain":"D","accountIds":["1","2"]})", "--conversation-file meta.sourceRequestScope does not match the Ready request scope"},
      {R"({"domain":"d","accountIds":["1","2","3"]})", "--conversation-file meta.sourceRequestScope does not match the Ready request scope"},
      {R"({"domain":null,"accountIds":["1","2"]})", "--conversation-file meta.sourceRequestScope does not match the Ready request scope"},
      {R"("d")", "--conversation-file meta.sourceRequestScope must be an object"},
      {nullptr, "--conversation-file meta.sourceRequestScope must be an object"},
  };
  for (const Case& c : cases) {
    std::optional<jsonstrict::Value> value;
    if (c.json != nullptr) value = *jsonstrict::Decode(c.json);
    // The optional owns the decoded value for the length of the call, and an empty one is passed
    // as a null pointer to stand for an absent member.
    auto r = validateReadyDerivedRequestScope(value ? &*value : nullptr, "d", ids);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.json;
    } else {
      ASSERT_FALSE(r) << (c.json ? c.json : "(absent)");
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // No account ids: an empty list matches, and only an empty list.
  const jsonstrict::Value empty = *jsonstrict::Decode(R"({"domain":"d","accountIds":[]})");
  EXPECT_TRUE(validateReadyDerivedRequestScope(&empty, "d", {}));
  // The domain agrees, so only the missing list can cause this failure: an empty optional does not
  // equal an empty vector.
  const jsonstrict::Value absent = *jsonstrict::Decode(R"({"domain":"d"})");
  EXPECT_FALSE(validateReadyDerivedRequestScope(&absent, "d", {}));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
