/*
 * Runs the compaction entry points on small built values and compares the receipt, or the
 * untouched value, left in printed_. The size tests pad one string so that the measured length
 * lands on either side of the budget; the receipt tests use force or a 60,000-byte value. Where an
 * artifact is stored, its id is taken from the receipt and the data read back from the same store.
 * The file and existing-artifact cases check that a receipt only points at data kept elsewhere.
 */
#include "output/compact.hpp"

#include <gtest/gtest.h>

#include "output/test_support.hpp"
#include "output/writer.hpp"

namespace sellbox::output {
namespace {

using testing::J;
using testing::ReasonOf;
using testing::SubreasonOf;

// {"s":"xxx..."} whose compact JSON is exactly `bytes` long.
Value sized(size_t bytes, char fill = 'x') {
  // bytes must be at least 8, or the subtraction wraps around. The length holds only for a fill
  // that JSON writes as is; '<' measures longer.
  Value v = Value::object();
  // {"s":""} alone takes 8 bytes, so sized(50000) holds 49,992 fill characters.
  v["s"] = std::string(bytes - 8, fill);
  return v;
}

// printed_ lives through a whole test, so each check on it reads the outcome of the latest
// successful call.
class CompactTest : public testing::TempDirTest {
 protected:
  // Runs CompactIfNeeded; returns whether it compacted.
  bool compacts(const Value& v, const CompactOptions& o) {
    // An error is reported as a test failure before it turns into false, so
    // EXPECT_FALSE(compacts(...)) cannot pass because of an error.
    auto r = CompactIfNeeded(v, o, &printed_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r && *r;
  }
  Value printed_;
};

// A value of exactly 50,000 bytes is still printed whole; one byte more gives a receipt.
TEST_F(CompactTest, ThresholdIsStrict) {
  EXPECT_EQ(MeasuredJSONBytes(sized(50000)), 50000);
  EXPECT_FALSE(compacts(sized(50000), compactOptions()));
  EXPECT_EQ(printed_, sized(50000));
  EXPECT_TRUE(compacts(sized(50001), compactOptions()));
  // Sizes are measured with HTML escaping: 10,000 "<" count 60,000 bytes.
  EXPECT_TRUE(compacts(sized(10008, '<'), compactOptions()));
  // A threshold of 0 selects the default budget, which 50,001 bytes just exceeds.
  CompactOptions defaults = compactOptions();
  defaults.ThresholdBytes = 0;
  EXPECT_TRUE(compacts(sized(50001), defaults));
}

TEST_F(CompactTest, Modes) {
  // Size alone is not enough: auto leaves even 90,000 bytes whole outside agent mode.
  EXPECT_FALSE(compacts(sized(90000), compactOptions("auto", false)));
  // The mode is read without regard to case or surrounding blanks, and off wins over size.
  EXPECT_FALSE(compacts(sized(90000), compactOptions(" OFF ")));
  // force ignores the budget, here for a 7-byte value.
  EXPECT_TRUE(compacts(J(R"({"a":1})"), compactOptions(" Force ")));
  EXPECT_TRUE(compacts(sized(50001), compactOptions("")));
  // The mode is validated even for a tiny value, and "forced" shows that a mere prefix match is
  // not accepted.
  for (const char* bad : {"none", "on", "forced"}) {
    auto r = CompactIfNeeded(J("{}"), compactOptions(bad), &printed_);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(ReasonOf(r.error()), "invalid_parameter_value");
    EXPECT_EQ(SubreasonOf(r.error()), "invalid_compact_output");
    EXPECT_EQ(r.error().Text(), std::string("invalid --compact-output value \"") + bad + "\"");
  }
}

// Characters are counted on the escaped text: {"s":"é\u003c","t":"\ufffd"}
// with é and the replaced byte as one character each: 23 of 26 bytes.
TEST_F(CompactTest, OriginalCharsCountTheMeasuredText) {
  Value v = Value::object();
  v["s"] = "\xC3\xA9<";
  // 0xFF can never occur in valid UTF-8, so it is measured as the replacement character.
  v["t"] = "\xFF";
  ASSERT_TRUE(compacts(v, compactOptions("force")));
  EXPECT_EQ(MeasuredJSONBytes(v), 26);
  // é takes two bytes and the replacement character three, so 26 - 1 - 2 = 23. The escaped '<'
  // counts as six characters.
  EXPECT_EQ(printed_.at("original_chars"), 23);  // lifted in agent mode
}

TEST_F(CompactTest, ReceiptPointsAtTheStoredArtifact) {
  const Value v = J(R"({"success":true,"data":{"items":[{"id":1},{"id":2}],"blob":"<<<"},"meta":{"n":1}})");
  CompactOptions o = compactOptions("force");
  // The blanks around the command must be trimmed before it is stored; with no "tool" key the
  // artifact's tool stays empty.
  o.Meta = std::make_shared<const Value>(J(R"({"command":" sellbox x y ","path":"x.y"})"));
  ASSERT_TRUE(compacts(v, o));
  // Agent mode lifts the receipt's keys to the top level, so the receipt is printed_ itself and
  // not its "data".
  const Value& data = printed_;
  EXPECT_EQ(printed_.at("success"), true);
  EXPECT_FALSE(printed_.contains("meta"));  // contract 1
  const std::string id = data.at("artifact_id");
  auto stat = o.Store->Stat(id);
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  EXPECT_EQ(stat->Command, "sellbox x y");
  EXPECT_EQ(stat->CommandPath, "x.y");
  EXPECT_EQ(stat->Tool, "");
  EXPECT_EQ(data.at("bytes"), stat->Bytes);
  EXPECT_EQ(data.at("original_bytes"), stat->Bytes);
  EXPECT_EQ(data.at("original_chars"), MeasuredJSONBytes(v));  // ASCII: chars = bytes
  EXPECT_EQ(data.at("sha256"), stat->SHA256);
  EXPECT_EQ(data.at("result_kind"), "artifact_reference");
  EXPECT_EQ(data.at("truncated"), true);
  EXPECT_EQ(data.at("truncation_reason"), "stdout_budget");
  // Without a provenance contract nothing vouches for the source, so completeness is null rather
  // than false.
  EXPECT_TRUE(data.at("source_complete").is_null());
  EXPECT_TRUE(data.contains("expires_at"));
  EXPECT_TRUE(data.at("preview").is_object());
  EXPECT_EQ(data.at("fields"), J(R"([".data.blob",".data.items",".data.items[].id"])"));
  // Selectors reach into the list first; the first of them is the one next_action quotes.
  EXPECT_EQ(data.at("jq"), J(R"([".data.items[].id",".data.items[0]"])"));
  EXPECT_EQ(data.at("next_action"), "Run `sellbox artifact get " + id +
                                        " --jq '.data.items[].id' --format json`, or choose another selector from "
                                        "the receipt's jq list.");
  auto back = o.Store->Read(id);
  ASSERT_TRUE(back.has_value());
  // Compared as serialized text: the store must hold the answer itself, key order included, not
  // its preview.
  EXPECT_EQ(marshalJSONNoHTMLEscape(back->first), marshalJSONNoHTMLEscape(v));
}

// The control meta comes from the options, but each part is dropped when the value's own meta
// carries a different one.
TEST_F(CompactTest, ControlMetaUnderContractTwo) {
  agentcontract::CompatibilityReceipt receipt{true, "a.old", "a.new", "sellbox a new", {"alias"}, "live"};
  auto payload = agentcontract::CompatibilityPayload(receipt);
  ASSERT_TRUE(payload.has_value()) << payload.error().Text();

  CompactOptions o = compactOptions("force");
  o.Contract = agentcontract::V2;
  o.Compatibility = receipt;
  Value matching = J("{}");
  matching["meta"]["compatibility"] = *payload;
  ASSERT_TRUE(compacts(matching, o));
  const Value& meta = printed_.at("meta");
  EXPECT_EQ(meta.at("agent_output_contract"), "v2");
  EXPECT_EQ(meta.at("output_compaction"),
            J(R"({"version":1,"producer":"sellbox","state":"materialized_reference","recompress":"bypass"})"));
  EXPECT_EQ(marshalJSONNoHTMLEscape(meta.at("compatibility")), marshalJSONNoHTMLEscape(*payload));
  EXPECT_FALSE(meta.contains("agent_friendly"));

  auto execution = agentcontract::NewSubmittedExecution("task-1", "batch-1", "poll_tool");
  ASSERT_TRUE(execution.has_value());
  // matching has no execution of its own, so the one from the options is attached; a value naming
  // task-2 contradicts it and the receipt then names neither.
  o.Execution = *execution;
  ASSERT_TRUE(compacts(matching, o));
  EXPECT_EQ(printed_.at("meta").at("agent_friendly").at("execution").at("task_id"), "task-1");
  Value otherExecution = matching;
  otherExecution["meta"]["agent_friendly"]["execution"] = J(R"({"task_id":"task-2"})");
  ASSERT_TRUE(compacts(otherExecution, o));
  EXPECT_FALSE(printed_.at("meta").contains("agent_friendly"));

  Value differing = matching;
  // One changed field is enough to drop the whole compatibility receipt.
  differing["meta"]["compatibility"]["executed_path"] = "a.other";
  ASSERT_TRUE(compacts(differing, o));
  EXPECT_FALSE(printed_.at("meta").contains("compatibility"));
}

TEST_F(CompactTest, StoreFailureKeepsTheFullResult) {
  CompactOptions o = compactOptions("force");
  // /dev/null is not a directory, so no store can be created beneath it, whatever the user's
  // rights.
  o.Store = artifact::NewStore("/dev/null/artifacts");
  const Value v = J(R"({"data":[1,2,3]})");
  auto r = CompactIfNeeded(v, o, &printed_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(printed_, v);
}

TEST_F(CompactTest, FileReference) {
  CompactOptions o = compactOptions();
  // 60001 differs from the measured 60,000 on purpose: the receipt must report the written size
  // passed in. Path and hash are trimmed.
  auto r = CompactFileReferenceIfNeeded(sized(60000), " out/result.json ", 60001, " abc ", o, &printed_);
  ASSERT_TRUE(r.has_value() && *r);
  const Value receipt = J(R"({"source_complete":null,"receipt_version":1,
      "result_kind":"file_reference","inline_complete":false,"materialized_complete":true,
      "output_path":"out/result.json","bytes":60001,"sha256":"abc",
      "next_action":"Read out/result.json; artifact get is not required."})");
  // Lifted beside success in agent mode, as every object answer; under data without it.
  Value lifted = receipt;
  // ordered_json compares objects in key order, so this also fixes success as the last key.
  lifted["success"] = true;
  EXPECT_EQ(printed_, lifted);
  EXPECT_TRUE(listing(dir_).empty());  // nothing stored
  // Outside agent mode only force compacts, so it is needed to reach the unlifted form.
  CompactOptions full = compactOptions("force");
  full.AgentMode = false;
  ASSERT_TRUE(*CompactFileReferenceIfNeeded(sized(60000), " out/result.json ", 60001, " abc ", full, &printed_));
  EXPECT_EQ(printed_, (Value{{"data", receipt}, {"success", true}}));

  auto missing = CompactFileReferenceIfNeeded(sized(60000), "  ", 1, "", o, &printed_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "output path is missing");
}

TEST_F(CompactTest, ReferenceToAnExistingArtifact) {
  artifact::StoredArtifact a;
  a.ID = " art_20240301T000000_abcdef012345 ";
  a.SHA256 = " ABC ";
  a.ArtifactContractVersion = 1;
  a.ArtifactType = "orders";
  a.Complete = true;
  a.SelectorContractVersion = 1;
  // The value has no items list, so this selector can only come from the artifact. Its blank third
  // part is left out of the receipt.
  a.Selectors = {{"ids", ".data.items[].id", ""}};
  const Value v = sized(60000);
  auto r = CompactReferenceIfNeeded(v, compactOptions(), a, &printed_);
  ASSERT_TRUE(r.has_value() && *r);
  const Value& data = printed_;
  EXPECT_EQ(data.at("artifact_id"), "art_20240301T000000_abcdef012345");
  EXPECT_EQ(data.at("sha256"), "ABC");
  // With no size on the artifact, the measured size of the value stands in.
  EXPECT_EQ(data.at("original_bytes"), 60000);  // the artifact has no size
  EXPECT_EQ(data.at("jq").front(), ".data.items[].id");
  EXPECT_EQ(data.at("source_complete"), true);
  EXPECT_EQ(data.at("selectors"), J(R"([{"name":"ids","jq":".data.items[].id"}])"));
  EXPECT_FALSE(data.contains("expires_at"));

  a.ID = " ";
  auto missing = CompactReferenceIfNeeded(v, compactOptions(), a, &printed_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "artifact id is missing");
}

// Version 0 means no contract: Complete is then not reported, and the contract's keys are absent.
TEST(ArtifactReferenceFields, ContractKeysOnlyForContractOne) {
  artifact::StoredArtifact plain;
  plain.ID = "art_1";
  plain.Bytes = 10;
  plain.SHA256 = "h";
  plain.Complete = true;  // ignored without a contract
  EXPECT_EQ(ArtifactReferenceFields(plain),
            J(R"({"source_complete":null,"receipt_version":1,"result_kind":"artifact_reference",
                 "inline_complete":false,"materialized_complete":true,"artifact_id":"art_1","bytes":10,
                 "sha256":"h"})"));
  artifact::StoredArtifact c1 = plain;
  c1.ArtifactContractVersion = 1;
  c1.SessionID = "s";
  const Value f = ArtifactReferenceFields(c1);
  EXPECT_EQ(f.at("artifact_contract_version"), 1);
  // Under the contract, empty selectors appear as null and an empty type as "", while an empty
  // account_ref is left out.
  EXPECT_TRUE(f.at("selectors").is_null());
  EXPECT_EQ(f.at("artifact_type"), "");
  EXPECT_EQ(f.at("session_id"), "s");
  EXPECT_FALSE(f.contains("account_ref"));
}

}  // namespace
}  // namespace sellbox::output
