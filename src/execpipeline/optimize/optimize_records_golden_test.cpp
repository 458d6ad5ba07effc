// The optimisation flow's own state files: the exact bytes each is written
// as, and what every damage to one reads as, so a rewrite of their codecs
// cannot change a file already on disk or what a reader makes of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "execpipeline/optimize/optimize_apply.hpp"
#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_poll.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Works on the state files of product 42 in a temporary root. The draft-write transport is
// replaced by one that records tool names and gives a fixed reply, so apply runs the real step and
// its file handling without reaching a server. put plants exact bytes and bytes reads a file back,
// which lets the tests compare whole files as text.
class OptimizeRecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reaches calls_ and failTrade_ through this, so it must not stay installed after
    // the fixture is gone; savedCall_ sees to that.
    CallMCPProxyNoRetry() = testsupport::WriteTransport([this](const ctx::Context&, std::string_view tool,
                                 const Json&) -> std::expected<std::string, errors::Error> {
      calls_.emplace_back(tool);
      // A refusal arrives as a normal reply with success false and not as a transport error, which
      // leads to a failed entry holding the message as its reason.
      if (tool == "product_edit_draft_trade" && failTrade_) return std::string(R"({"success":false,"errorMsg":"价格非法"})");
      return std::string(R"({"success":true})");
    });
  }
  fs::path file(std::string_view name) const { return tmp_.path() / "optimize" / "42" / name; }
  void put(std::string_view name, std::string_view bytes) const {
    // file("") ends in a separator, so its parent path is the 42 directory itself.
    fs::create_directories(file("").parent_path());
    // Binary mode keeps line breaks as given on platforms that would otherwise translate them.
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string bytes(std::string_view name) const { return strutil::ReadTestFile(file(name)); }
  // Runs the apply step once in a new flow state. A default Error stands for success, so
  // ASSERT_FALSE(apply()) means that no error came back. output receives the step's output value,
  // or null when it set none.
  errors::Error apply(Json* output = nullptr) {
    FlowState s;
    s.Params = ir::JSONValue(Json{{"productId", "42"}});
    s.Values.emplace();
    auto r = stepOptimizeApplyDraftGroups(ctx::Context::Background(), s);
    if (output != nullptr) {
      const Json* o = optimizeFlowJSON(s, kOutputKey);
      *output = o != nullptr ? *o : Json();
    }
    return r ? errors::Error{} : r.error();
  }

  strutil::ScopedTempDir tmp_{"optimize-records"};
  // The draft writes' request claims, in a store of this test's own.
  strutil::ScopedTempDir config_{"optimize-records-config"};
  // Reads the path of config_ and so has to be declared after it. It is in place before a test
  // body runs, which keeps the claims out of the user's own configuration.
  strutil::ScopedEnv configDir_{"SELLBOX_CONFIG_DIR", config_.str().c_str()};
  testsupport::OptimizeRootAt root_{tmp_.path() / "optimize"};
  // Built before SetUp swaps the transport, so what it restores is the one that was there before
  // the test.
  testsupport::RestoreOnExit<ProxyWrite> savedCall_{CallMCPProxyNoRetry()};
  // Tool names in the order called. A refused call is listed too, since the name is added before
  // the reply is chosen.
  std::vector<std::string> calls_;
  // Set by a test ahead of apply to have the trade write refused.
  bool failTrade_ = false;
};

// Pins the file's text, checks that the record's encoder writes the same bytes as a plain JSON
// object, then reads the key from files of many shapes. Damage of whatever kind in the table gives
// an empty key and not an error.
TEST_F(OptimizeRecordFiles, SubmitRecordBytesAndTheRequestKeyEachShapeReadsAs) {
  ASSERT_TRUE(optimizeWriteJSON("42", "submit.json",
                                Json{{"requestKey", "rk-1"}, {"submittedAt", "2026-12-18T02:00:00Z"}})
                  .has_value());
  EXPECT_EQ(bytes("submit.json"), "{\n  \"requestKey\": \"rk-1\",\n  \"submittedAt\": \"2026-12-18T02:00:00Z\"\n}\n");
  EXPECT_EQ(optimizeStoredRequestKey("42"), "rk-1");
  // Kept aside because the encoder's output overwrites the same file next.
  const std::string written = bytes("submit.json");
  ASSERT_TRUE(optimizeWriteJSON("42", "submit.json",
                                optimizeEncodeRecord(OptimizeSubmitRecord{"rk-1", "2026-12-18T02:00:00Z"}))
                  .has_value());
  EXPECT_EQ(bytes("submit.json"), written);

  struct Case {
    const char* name;
    const char* text;
    const char* key;
  };
  // A number is accepted as a key with its text intact: the 23-digit one does not fit in 64 bits,
  // and 1.50 keeps its zero. Text is trimmed at both ends. A boolean, an object or null gives no
  // key, and a submittedAt of the wrong type does no harm to the key beside it.
  const Case cases[] = {
      {"trimmed text", R"({"requestKey": "  rk-2 \n", "submittedAt": "x"})", "rk-2"},
      {"number as written", R"({"requestKey": 12345678901234567890123})", "12345678901234567890123"},
      {"fraction as written", R"({"requestKey": 1.50})", "1.50"},
      {"no submittedAt", R"({"requestKey": "rk-3"})", "rk-3"},
      {"submittedAt of another type", R"({"requestKey": "rk-4", "submittedAt": 5})", "rk-4"},
      {"unknown member", R"({"requestKey": "rk-5", "other": [1]})", "rk-5"},
      {"boolean key", R"({"requestKey": true})", ""},
      {"object key", R"({"requestKey": {"a": 1}})", ""},
      {"null key", R"({"requestKey": null})", ""},
      {"missing key", R"({"submittedAt": "x"})", ""},
      {"duplicate key: the last stands", R"({"requestKey": "a", "requestKey": "b"})", "b"},
      {"array file", R"(["rk"])", ""},
      {"null file", "null", ""},
      {"not JSON", R"({"requestKey": )", ""},
  };
  for (const auto& c : cases) {
    put("submit.json", c.text);
    EXPECT_EQ(optimizeStoredRequestKey("42"), c.key) << c.name;
  }
  // An absent file reads the same as one without a key.
  fs::remove(file("submit.json"));
  EXPECT_EQ(optimizeStoredRequestKey("42"), "");
}

// A later run passes over a group recorded as applied, sends a failed one again and sends one that
// has no entry yet, then writes all three back.
TEST_F(OptimizeRecordFiles, ApplyRecordKeepsEarlierGroupsByteForByteAndAddsNewOnes) {
  put("edit-basicInfo.json", R"({"title": "t"})");
  put("edit-trade.json", R"({"price": "1"})");
  put("edit-detail.json", R"({"desc": "d"})");
  // As an earlier run wrote it: basicInfo applied, trade failed.
  put("apply-result.json",
      "{\n  \"groups\": {\n    \"basicInfo\": {\n      \"appliedAt\": \"2026-12-17T01:02:03Z\",\n"
      "      \"status\": \"applied\",\n      \"tool\": \"product_edit_draft_basic_info\"\n    },\n"
      "    \"trade\": {\n      \"appliedAt\": \"2026-12-17T01:02:04Z\",\n      \"failReason\": \"价格非法\",\n"
      "      \"status\": \"failed\",\n      \"tool\": \"product_edit_draft_trade\"\n    }\n  }\n}\n");
  // The second attempt at trade is refused as well. The run still goes on to detail and returns no
  // error; the refusal is kept in the group's entry.
  failTrade_ = true;
  ASSERT_FALSE(apply());
  // basicInfo has an edit file too but is not sent, since its entry says applied.
  EXPECT_EQ(calls_, (std::vector<std::string>{"product_edit_draft_trade", "product_edit_draft_detail"}));
  // Entries made by this run carry the current time, which a test cannot pin, so each timestamp is
  // replaced by T. That hides the old time of basicInfo as well, hence the separate check on the
  // raw bytes at the end.
  const std::string now = std::regex_replace(bytes("apply-result.json"),
                                             std::regex(R"("appliedAt": "20[0-9-]+T[0-9:]+Z")"), R"("appliedAt": "T")");
  // The file is in key order, so detail stands before trade although trade was sent first. The new
  // detail entry has no failReason key.
  EXPECT_EQ(now,
            "{\n  \"groups\": {\n    \"basicInfo\": {\n      \"appliedAt\": \"T\",\n"
            "      \"status\": \"applied\",\n      \"tool\": \"product_edit_draft_basic_info\"\n    },\n"
            "    \"detail\": {\n      \"appliedAt\": \"T\",\n      \"status\": \"applied\",\n"
            "      \"tool\": \"product_edit_draft_detail\"\n    },\n"
            "    \"trade\": {\n      \"appliedAt\": \"T\",\n      \"failReason\": \"价格非法\",\n"
            "      \"status\": \"failed\",\n      \"tool\": \"product_edit_draft_trade\"\n    }\n  }\n}\n");
  // The applied group's entry is carried over as it was.
  EXPECT_NE(bytes("apply-result.json").find("\"2026-12-17T01:02:03Z\""), std::string::npos);
}

// Tells two kinds of damage apart. If the groups object cannot be read, the run stops before
// sending, as it cannot know what was already written. If only one entry is unreadable, or its
// status is not exactly "applied", that group is sent again.
TEST_F(OptimizeRecordFiles, ApplyRecordDamagesStopTheRunOrReplayTheGroup) {
  const std::string refused = "apply-result.json 存在但解析失败，为防止非幂等写入被重放已终止: ";
  struct Case {
    const char* name;
    const char* text;
    std::string fault;  // "" when the run goes on
    bool sent;          // trade was sent
  };
  // The "not JSON" case leaves its fault empty although the run stops; only the start of its
  // message is checked below. In the case with a doubled groups key the applied entry is lost to
  // the later empty object, so trade is sent.
  const Case cases[] = {
      {"groups a list", R"({"groups": []})", refused + "内容不是 {groups: {...}} 对象", false},
      {"groups a text", R"({"groups": "trade"})", refused + "内容不是 {groups: {...}} 对象", false},
      {"file a list", R"([{"groups": {}}])", refused + "内容不是 {groups: {...}} 对象", false},
      {"file null", "null", refused + "内容不是 {groups: {...}} 对象", false},
      {"not JSON", R"({"groups": {)", "", false},
      {"duplicate key: the last stands", R"({"groups": {"trade": {"status": "applied"}}, "groups": {}})", "", true},
      {"groups null", R"({"groups": null})", "", true},
      {"no groups", R"({})", "", true},
      {"entry a text", R"({"groups": {"trade": "applied"}})", "", true},
      {"status of another type", R"({"groups": {"trade": {"status": true}}})", "", true},
      {"status in another case", R"({"groups": {"trade": {"status": "Applied"}}})", "", true},
      {"applied", R"({"groups": {"trade": {"status": "applied"}}})", "", false},
      {"applied, members unknown", R"({"groups": {"trade": {"status": "applied", "x": 1}}, "y": 2})", "", false},
  };
  // The only edit file, so trade is the one group a run can send, and a non-empty calls_ means
  // that it was sent.
  put("edit-trade.json", R"({"price": "1"})");
  for (const auto& c : cases) {
    put("apply-result.json", c.text);
    // Each case is a run of its own, not one launched with the last: the
    // kept answer that would answer that one goes.
    fs::remove_all(config_.path() / "write-claims");
    // Emptied for each case, since the check below asks whether this run alone sent anything.
    calls_.clear();
    errors::Error err = apply();
    EXPECT_EQ(!calls_.empty(), c.sent) << c.name;
    // A given fault must match in full, the file that is not JSON must match by prefix, and the
    // rest must end without an error. The two applied cases are excluded by name because they send
    // nothing either; a further case that sends nothing and succeeds has to be added to that
    // condition.
    if (!c.fault.empty()) {
      EXPECT_EQ(err.Text(), c.fault) << c.name;
    } else if (!c.sent && std::string_view(c.name) != "applied" && std::string_view(c.name) != "applied, members unknown") {
      ASSERT_TRUE(err) << c.name;
      // rfind with position 0 matches only at the start, so this tests for a prefix.
      EXPECT_EQ(err.Text().rfind(refused, 0), 0u) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
}

using jsonstrict::testing::MustDecode;

// Runs the extraction on two replies and pins both forms of its record: the file, indented and
// with sorted keys, and the flow value, compact and in the order of the field table, valid first.
TEST_F(OptimizeRecordFiles, DiagnosisRecordBytesAndItsOrderAsAFlowValue) {
  struct Case {
    const char* name;
    const char* reply;
    const char* scope;
    std::string file;     // candidates.json as written
    std::string compact;  // the flow value in its own order
  };
  // The first reply has no problems: it takes the boost branch, has a descUpgrade, and 4.50 keeps
  // its zero. In the second, image_num is false in extendCheckMap but true in extendProblemMap;
  // the problem map wins and a warning says so. price goes to unsupportedItems, its score text
  // "0.5" becomes a number, and the descUpgrade key is missing altogether.
  const Case cases[] = {
      {"boost, nothing hit", R"({"finalScore": 4.50})", "general", "{\n  \"branch\": \"boost\",\n  \"branchLabel\": \"效果提升\",\n  \"candidates\": [],\n  \"descUpgrade\": {\n    \"available\": true,\n    \"reason\": \"效果提升：AI 商详升级（需另选装修档位）\"\n  },\n  \"errors\": [],\n  \"finalScore\": 4.50,\n  \"hitProblemKeys\": [],\n  \"manualItems\": [],\n  \"ruleScores\": [],\n  \"unsupportedItems\": [],\n  \"valid\": true,\n  \"warnings\": [\n    \"未命中任何诊断维度\"\n  ]\n}\n", "{\"valid\":true,\"errors\":[],\"warnings\":[\"未命中任何诊断维度\"],\"finalScore\":4.50,\"branch\":\"boost\",\"branchLabel\":\"效果提升\",\"candidates\":[],\"unsupportedItems\":[],\"manualItems\":[],\"ruleScores\":[],\"hitProblemKeys\":[],\"descUpgrade\":{\"available\":true,\"reason\":\"效果提升：AI 商详升级（需另选装修档位）\"}}"},
      {"repair with candidates", R"({"finalScore": 3.1, "extend": {
          "extendProblemMap": {"selling_point_attribute_conflict": true, "price": true, "image_num": true},
          "extendCheckMap": {"image_num": false},
          "errorReasonSellingPointAttributeMap": {"zh": "卖点冲突"},
          "ruleScoreMap": {"price": "0.5"}}})",
       "general", "{\n  \"branch\": \"repair\",\n  \"branchLabel\": \"基础问题修复\",\n  \"candidates\": [\n    {\n      \"itemType\": \"text\",\n      \"optimizeCommand\": \"optimizeSellingpoint\",\n      \"reason\": \"卖点冲突\"\n    },\n    {\n      \"itemType\": \"image\",\n      \"optimizeCommand\": \"expandImageNum\",\n      \"reason\": \"主图少于4张\"\n    }\n  ],\n  \"errors\": [],\n  \"finalScore\": 3.1,\n  \"hitProblemKeys\": [\n    \"image_num\",\n    \"price\",\n    \"selling_point_attribute_conflict\"\n  ],\n  \"manualItems\": [],\n  \"ruleScores\": [\n    {\n      \"key\": \"price\",\n      \"label\": \"价格\",\n      \"score\": 0.5\n    }\n  ],\n  \"unsupportedItems\": [\n    {\n      \"key\": \"price\",\n      \"reason\": \"价格问题，需后台处理\"\n    }\n  ],\n  \"valid\": true,\n  \"warnings\": [\n    \"image_num 在 extendCheckMap 中 check=false 但 extendProblemMap 命中，按 problem 提取\"\n  ]\n}\n", "{\"valid\":true,\"errors\":[],\"warnings\":[\"image_num 在 extendCheckMap 中 check=false 但 extendProblemMap 命中，按 problem 提取\"],\"finalScore\":3.1,\"branch\":\"repair\",\"branchLabel\":\"基础问题修复\",\"candidates\":[{\"itemType\":\"text\",\"optimizeCommand\":\"optimizeSellingpoint\",\"reason\":\"卖点冲突\"},{\"itemType\":\"image\",\"optimizeCommand\":\"expandImageNum\",\"reason\":\"主图少于4张\"}],\"unsupportedItems\":[{\"key\":\"price\",\"reason\":\"价格问题，需后台处理\"}],\"manualItems\":[],\"ruleScores\":[{\"key\":\"price\",\"label\":\"价格\",\"score\":0.5}],\"hitProblemKeys\":[\"image_num\",\"price\",\"selling_point_attribute_conflict\"]}"},
  };
  for (const auto& c : cases) {
    auto record = extractDiagnosisCandidates(MustDecode(c.reply), c.scope);
    ASSERT_TRUE(record.has_value()) << c.name;
    // The record is already a JSON value here, so only layout and key order change on the way to
    // the file.
    ASSERT_TRUE(optimizeWriteJSON("42", "candidates.json", *record).has_value());
    EXPECT_EQ(bytes("candidates.json"), c.file) << c.name;
    EXPECT_EQ(jsonstrict::Encode(*record), c.compact) << c.name;
  }
}

// Plants a candidates file for each case and selects all of it. The payload is compared as compact
// text, so the order of its keys and the digits of its numbers count too.
TEST_F(OptimizeRecordFiles, DiagnosisRecordDamagesAndWhatTheSelectionTakesFromThem) {
  struct Case {
    const char* name;
    const char* text;
    std::string payload;  // items_payload, or the halt message, or the fault
  };
  // A list of the wrong type, an absent one and one without objects all halt with this message, as
  // does a file that is itself a list or null.
  const std::string empty = "halt: 诊断候选为空，无可优化项";
  // Only objects among the candidates survive: ["x", 1, null, {"id": 1}, []] leaves one item.
  // finalScore, unsupportedItems and manualItems are passed on even when of an odd type, such as
  // the text "u", but a null or absent list becomes []. A wrongly typed descUpgrade, warnings or
  // errors does not affect the candidates.
  const Case cases[] = {
      {"as written", R"({"valid": true, "errors": [], "warnings": [], "finalScore": 3.10, "branch": "repair",
          "candidates": [{"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "a"}],
          "unsupportedItems": [{"key": "price", "reason": "p"}], "manualItems": [], "ruleScores": [],
          "hitProblemKeys": ["price"]})",
       "{\"finalScore\":3.10,\"items\":[{\"itemType\":\"text\",\"optimizeCommand\":\"optimizeSellingpoint\",\"reason\":\"a\"}],\"unsupportedItems\":[{\"key\":\"price\",\"reason\":\"p\"}],\"manualItems\":[]}"},
      {"elements not objects passed over", R"({"candidates": ["x", 1, null, {"id": 1}, []]})", "{\"finalScore\":null,\"items\":[{\"id\":1}],\"unsupportedItems\":[],\"manualItems\":[]}"},
      {"members of other types", R"({"finalScore": "3", "candidates": [{"a": 1}], "unsupportedItems": "u",
          "manualItems": {"m": 1}, "valid": "yes"})",
       "{\"finalScore\":\"3\",\"items\":[{\"a\":1}],\"unsupportedItems\":\"u\",\"manualItems\":{\"m\":1}}"},
      {"null members", R"({"finalScore": null, "candidates": [{"a": 1}], "unsupportedItems": null, "manualItems": null})",
       "{\"finalScore\":null,\"items\":[{\"a\":1}],\"unsupportedItems\":[],\"manualItems\":[]}"},
      {"duplicate key: the last stands", R"({"candidates": [], "candidates": [{"b": 2}], "finalScore": 1, "finalScore": 2})",
       "{\"finalScore\":2,\"items\":[{\"b\":2}],\"unsupportedItems\":[],\"manualItems\":[]}"},
      {"candidates not a list", R"({"candidates": {"a": {}}})", empty},
      {"candidates absent", R"({"finalScore": 3})", empty},
      {"no object elements", R"({"candidates": [1, "a"]})", empty},
      {"file a list", R"([{"candidates": [{"a": 1}]}])", empty},
      {"file null", "null", empty},
      {"other members of other types", R"({"candidates": [{"a": 1}], "descUpgrade": 5, "warnings": [1], "errors": "e"})",
       "{\"finalScore\":null,\"items\":[{\"a\":1}],\"unsupportedItems\":[],\"manualItems\":[]}"},
      {"not JSON", R"({"candidates": [)", "fault: 读取 candidates.json 失败: JSON 解析失败 (<dir>/candidates.json): unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    put("candidates.json", c.text);
    FlowState s;
    s.Params = ir::JSONValue(Json{{"productId", "42"}, {"select", "all"}});
    s.Values.emplace();
    auto r = resolveItemsFromSelection(s, "42", "all");
    // Folds the three possible results into one string, with halt: or fault: in front of the two
    // failures, so that one expected column serves every case.
    std::string got;
    if (r) {
      const Json* p = optimizeFlowJSON(s, kOptimizeItemsPayloadKey);
      got = p != nullptr ? jsonstrict::Encode(*p) : "";
    } else if (IsFlowHalted(r.error())) {
      // A halt leaves its message in the flow's output, whereas a plain error carries its own
      // text.
      const Json* o = optimizeFlowJSON(s, kOutputKey);
      got = "halt: " + (o != nullptr ? (*o)["message"].get<std::string>() : "");
    } else {
      got = "fault: " + r.error().Text();
      // The parse error names the file's full path, which depends on the temporary directory, so
      // that part is replaced by <dir> before comparing.
      const std::string dir = file("").parent_path().string();
      if (auto at = got.find(dir); at != std::string::npos) got.replace(at, dir.size(), "<dir>");
    }
    EXPECT_EQ(got, c.payload) << c.name;
  }
}

// Writing comes first: fixed bytes for a full and an empty preview, then the record's encoder
// against plain JSON. Reading follows through the apply step, which copies preview and
// itemOutcomes to its output when they are usable and leaves them out when not.
TEST_F(OptimizeRecordFiles, PreviewRecordBytesAndWhatTheApplyOutputTakesFromIt) {
  // The keys are given as group, field, after, while the file below has after, field, group:
  // sorting reaches nested objects as well.
  const Json entries = Json::array({{{"group", "basicInfo"}, {"field", "title"}, {"after", "新"}}});
  ASSERT_TRUE(optimizeWriteJSON("42", "preview.json",
                                Json{{"preview", "## 预览"}, {"previewEntries", entries},
                                     {"itemOutcomes", Json::array({{{"status", "changed"}, {"id", 1}}})}})
                  .has_value());
  EXPECT_EQ(bytes("preview.json"), "{\n  \"itemOutcomes\": [\n    {\n      \"id\": 1,\n      \"status\": \"changed\"\n    }\n  ],\n  \"preview\": \"## 预览\",\n  \"previewEntries\": [\n    {\n      \"after\": \"新\",\n      \"field\": \"title\",\n      \"group\": \"basicInfo\"\n    }\n  ]\n}\n");
  // A null itemOutcomes has to stay in the file as null, distinct from the empty list of
  // previewEntries.
  ASSERT_TRUE(optimizeWriteJSON("42", "preview.json",
                                Json{{"preview", ""}, {"previewEntries", Json::array()}, {"itemOutcomes", nullptr}})
                  .has_value());
  EXPECT_EQ(bytes("preview.json"), "{\n  \"itemOutcomes\": null,\n  \"preview\": \"\",\n  \"previewEntries\": []\n}\n");
  // The same two through the record's own encoder.
  const Json outcomes = Json::array({{{"status", "changed"}, {"id", 1}}});
  // Each record beside the plain JSON it must equal on disk, one with content and one with empty
  // text, an empty list and null.
  const std::pair<OptimizePreviewRecord, Json> pairs[] = {
      {{"## 预览", entries, outcomes}, Json{{"preview", "## 预览"}, {"previewEntries", entries}, {"itemOutcomes", outcomes}}},
      {{"", Json::array(), nullptr}, Json{{"preview", ""}, {"previewEntries", Json::array()}, {"itemOutcomes", nullptr}}},
  };
  // Both forms go through optimizeWriteJSON into the same file in turn, so a difference in bytes
  // can only come from the encoder.
  for (const auto& [record, plain] : pairs) {
    ASSERT_TRUE(optimizeWriteJSON("42", "preview.json", plain).has_value());
    const std::string expected = bytes("preview.json");
    ASSERT_TRUE(optimizeWriteJSON("42", "preview.json", optimizeEncodeRecord(record)).has_value());
    EXPECT_EQ(bytes("preview.json"), expected);
  }

  struct Case {
    const char* name;
    const char* text;
    const char* preview;   // the output's preview, "-" when it has none
    const char* outcomes;  // the output's itemOutcomes compact, "-" when none
  };
  // Empty text or an empty list counts as nothing to show, so its key is left out. An object as
  // itemOutcomes is dropped, whereas a list is passed on whatever its elements are, as in ["x",2].
  const Case cases[] = {
      {"as written", R"({"itemOutcomes": [{"id": 1}], "preview": "## p", "previewEntries": []})", "## p", R"([{"id":1}])"},
      {"empty text and list", R"({"itemOutcomes": [], "preview": "", "previewEntries": []})", "-", "-"},
      {"null outcomes", R"({"itemOutcomes": null, "preview": "p"})", "p", "-"},
      {"members of other types", R"({"itemOutcomes": {"a": 1}, "preview": 5, "previewEntries": "x"})", "-", "-"},
      {"outcomes of any elements", R"({"itemOutcomes": ["x", 2]})", "-", R"(["x",2])"},
      {"unknown members", R"({"preview": "p", "other": 1})", "p", "-"},
      {"duplicate key: the last stands", R"({"preview": "a", "preview": "b"})", "b", "-"},
      {"file a list", R"([{"preview": "p"}])", "-", "-"},
      {"not JSON", R"({"preview": )", "-", "-"},
  };
  // Gives each run a group to apply.
  put("edit-trade.json", R"({"price": "1"})");
  for (const auto& c : cases) {
    // The record left by the preceding case would mark trade as applied, so it goes, and the cases
    // all start alike.
    fs::remove(file("apply-result.json"));
    put("preview.json", c.text);
    Json out;
    // A preview that cannot be parsed must not fail the run either: it adds to the output, but the
    // draft write does not depend on it.
    ASSERT_FALSE(apply(&out)) << c.name;
    // contains is asked first because operator[] on a non-const object would insert the missing
    // key as null, and get<std::string> would then throw.
    EXPECT_EQ(out.contains("preview") ? out["preview"].get<std::string>() : "-", c.preview) << c.name;
    EXPECT_EQ(out.contains("itemOutcomes") ? jsonstrict::Encode(out["itemOutcomes"]) : "-", c.outcomes) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::execpipeline
