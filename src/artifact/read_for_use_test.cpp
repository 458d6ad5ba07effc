/*
 * Tests reading an artifact under a contract, from the matching case through contract mismatches,
 * expiry, edited metadata and an altered payload. SetUp writes one artifact with full provenance,
 * and contract() builds a contract that accepts it. Each test then changes one side: the contract,
 * the clock, the metadata file or the payload. The jq parser is process-wide, so it is set before
 * the write and cleared in TearDown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "artifact/store.hpp"
#include "artifact/test_support.hpp"

namespace sellbox::artifact {
namespace {

using namespace testing;

class ReadForUseTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Accepts any text, since parsing is not under test. It has to be registered before the write
    // below, because a manifest's selectors are refused without a parser, and it must stay
    // registered because ReadForUse validates the stored snapshots again.
    SetJQParser([](std::string_view) { return std::expected<void, errors::Error>{}; });
    manifest_.ArtifactType = "product_list";
    manifest_.AccountRef = StableNonSecretRef("acct-42");
    manifest_.SessionID = "sess-1";
    manifest_.ProducerCommand = "sellbox ulvo product list";
    manifest_.ProducerPath = "ulvo.product.list";
    // Differs from the artifact contract version, which is 1, so a mix-up of the two numbers would
    // show.
    manifest_.SchemaVersion = 2;
    manifest_.Complete = true;
    // ScopeRef stays empty on purpose for the scope case further down. The second selector gives
    // the metadata test a name it can turn into a duplicate.
    manifest_.Selectors = {{"ids", ".data.items[].id", ""}, {"next", ".data.nextCursor", ""}};
    WriteOptions options;
    options.Provenance = manifest_;
    auto written = store().Write(jsonstrict::Decode(R"({"data":{"items":[{"id":1}]}})").value(), options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // empty artifact_.
    ASSERT_TRUE(written) << written.error().Text();
    artifact_ = *written;
  }
  void TearDown() override {
    SetJQParser({});
    StoreFixture::TearDown();
  }

  // Matches the written artifact on each declared point. The account id is padded with spaces to
  // show that producer and consumer still derive the same reference. ScopeRef stays empty because
  // the artifact has no scope, and SHA256 because a blank hash is not checked.
  UseContract contract() const {
    UseContract c;
    c.ArtifactType = "product_list";
    c.ProducerCommand = "sellbox ulvo product list";
    c.ProducerPath = "ulvo.product.list";
    c.SessionID = "sess-1";
    c.AccountRef = StableNonSecretRef(" acct-42 ");
    c.SchemaVersion = 2;
    c.RequireComplete = true;
    c.Selector = "ids";
    return c;
  }

  // Rewrites the metadata file in place and leaves the payload alone. The ordered JSON type keeps
  // the keys in their stored order, so the content differs only by the edit. artifact_ still holds
  // the record as first written.
  void editMeta(const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto m = nlohmann::ordered_json::parse(readText(metaOf(artifact_)));
    edit(m);
    writeText(metaOf(artifact_), m.dump(2));
  }

  ProvenanceManifest manifest_;
  StoredArtifact artifact_;
};

TEST_F(ReadForUseTest, MatchingContractGetsPayloadAndRecord) {
  // The padded id shows that ReadForUse trims it before the lookup.
  auto used = store().ReadForUse(" " + artifact_.ID + " ", contract());
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->first["data"]["items"][0]["id"], 1);
  EXPECT_EQ(used->second, artifact_);
  EXPECT_EQ(used->second.Selector("ids")->JQ, ".data.items[].id");

  UseContract anyProducer = contract();
  // An empty command accepts any producer command, while the path still has to match.
  anyProducer.ProducerCommand = "";
  anyProducer.SHA256 = artifact_.SHA256;
  // The stored digest is turned to upper case to show that the hash comparison ignores case.
  for (char& c : anyProducer.SHA256) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(store().ReadForUse(artifact_.ID, anyProducer));
}

TEST_F(ReadForUseTest, ContractMismatchesNameTheirDimension) {
  struct Case {
    const char* name;
    std::function<void(UseContract&)> edit;
    std::string subreason;
    std::string message;
  };
  // Session and account each appear twice, once missing from the contract and once with another
  // value. Both rows share a subreason, so the message is what tells them apart.
  const Case cases[] = {
      {"type", [](auto& c) { c.ArtifactType = "order_list"; }, "artifact_use_type_mismatch",
       "artifact type is not accepted by this command"},
      {"type not exact", [](auto& c) { c.ArtifactType = "product_list "; }, "artifact_use_type_mismatch",
       "artifact type is not accepted by this command"},
      {"producer path", [](auto& c) { c.ProducerPath = "ulvo.product.get"; }, "artifact_use_producer_mismatch",
       "artifact producer path is not accepted by this command"},
      {"producer command", [](auto& c) { c.ProducerCommand = "sellbox other"; }, "artifact_use_producer_mismatch",
       "artifact producer command is not accepted by this command"},
      {"no session wanted", [](auto& c) { c.SessionID = ""; }, "artifact_use_session_mismatch",
       "artifact session binding does not match this command's contract"},
      {"other session", [](auto& c) { c.SessionID = "sess-2"; }, "artifact_use_session_mismatch",
       "artifact session does not match this request"},
      {"account missing", [](auto& c) { c.AccountRef = ""; }, "artifact_use_account_mismatch",
       "artifact account binding does not match this command's contract"},
      {"other account", [](auto& c) { c.AccountRef = StableNonSecretRef("acct-43"); },
       "artifact_use_account_mismatch", "artifact account does not match this request"},
      {"scope not carried", [](auto& c) { c.ScopeRef = StableNonSecretRef("ws"); }, "artifact_use_scope_mismatch",
       "artifact scope binding does not match this command's contract"},
      {"schema", [](auto& c) { c.SchemaVersion = 1; }, "artifact_use_schema_mismatch",
       "artifact schema version is not accepted by this command"},
      {"hash", [](auto& c) { c.SHA256 = std::string(64, '0'); }, "artifact_use_hash_mismatch",
       "artifact hash does not match this request"},
      {"selector with trailing space", [](auto& c) { c.Selector = "ids "; }, "artifact_use_selector_mismatch",
       "artifact selector name is invalid"},
      {"selector not stored", [](auto& c) { c.Selector = "names"; }, "artifact_use_selector_mismatch",
       "artifact does not contain the declared selector snapshot"},
      // The first failing check wins: type comes before session.
      {"type and session", [](auto& c) {
         // Both values are wrong, but only the type may be reported. Moving the dimension checks
         // ahead of the type check would change the subreason to the session one.
         c.ArtifactType = "order_list";
         c.SessionID = "sess-2";
       }, "artifact_use_type_mismatch",
       "artifact type is not accepted by this command"},
  };
  for (const Case& c : cases) {
    // Starts from a matching contract in each round, so the row's own edit is the only possible
    // cause of the refusal.
    UseContract k = contract();
    c.edit(k);
    auto used = store().ReadForUse(artifact_.ID, k);
    ASSERT_FALSE(used) << c.name;
    EXPECT_EQ(used.error().Find()->Message, c.message) << c.name;
    EXPECT_EQ(ReasonOf(used.error()), "invalid_parameter_value") << c.name;
    EXPECT_EQ(SubreasonOf(used.error()), c.subreason) << c.name;
    // The exit code is the same for all rows, so a caller that sees only the code can't learn
    // which check failed.
    EXPECT_EQ(errors::ExitCode(used.error()), 30) << c.name;
    EXPECT_FALSE(HintOf(used.error()).empty()) << c.name;
  }
}

TEST_F(ReadForUseTest, ExpiresAtItsExpiryTime) {
  // One nanosecond before expiry is the last moment that still passes; at the expiry time itself
  // the strict comparison fails. A change from "less than" to "less than or equal" would break the
  // second half of this test.
  now_ = *artifact_.ExpiresAt - std::chrono::nanoseconds(1);
  EXPECT_TRUE(store().ReadForUse(artifact_.ID, contract()));
  now_ = *artifact_.ExpiresAt;
  auto used = store().ReadForUse(artifact_.ID, contract());
  ASSERT_FALSE(used);
  EXPECT_EQ(SubreasonOf(used.error()), "artifact_use_expired");
  EXPECT_TRUE(store().Read(artifact_.ID));  // plain reads ignore expiry
}

TEST_F(ReadForUseTest, StoredMetadataFaults) {
  const std::string kNoManifest = "artifact does not have a complete supported provenance manifest";
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    std::string subreason;
    std::string message;
  };
  // The first six rows end in the same manifest error, though they fail at different points: a
  // null "complete" is caught by the key check, a foreign id by the id comparison. Without a path
  // the strict read still succeeds, because that key is not required, and the comparison with the
  // full read refuses it. "complete" set to false is a valid manifest and fails only because this
  // contract requires completeness.
  const Case cases[] = {
      {"complete null", [](auto& m) { m["complete"] = nullptr; }, "artifact_use_contract_invalid", kNoManifest},
      {"no contract version", [](auto& m) { m.erase("artifact_contract_version"); }, "artifact_use_contract_invalid",
       kNoManifest},
      {"contract version 2", [](auto& m) { m["artifact_contract_version"] = 2; }, "artifact_use_contract_invalid",
       kNoManifest},
      {"raw account id", [](auto& m) { m["account_ref"] = "acct-42"; }, "artifact_use_contract_invalid", kNoManifest},
      {"duplicate selector", [](auto& m) { m["selectors"][1]["name"] = "ids"; }, "artifact_use_contract_invalid",
       kNoManifest},
      {"foreign id", [](auto& m) { m["artifact_id"] = "art_other"; }, "artifact_use_contract_invalid", kNoManifest},
      {"no path", [](auto& m) { m.erase("artifact_path"); }, "artifact_use_contract_invalid",
       "artifact metadata changed while it was being validated"},
      {"complete false", [](auto& m) { m["complete"] = false; }, "artifact_use_incomplete",
       "artifact producer did not mark the source result complete"},
  };
  const std::string original = readText(metaOf(artifact_));
  for (const Case& c : cases) {
    // The rows share one file. Without the restore the null "complete" of the first row would
    // remain, and the later rows would fail for that reason instead of their own.
    writeText(metaOf(artifact_), original);
    editMeta(c.edit);
    auto used = store().ReadForUse(artifact_.ID, contract());
    ASSERT_FALSE(used) << c.name;
    EXPECT_EQ(used.error().Find()->Message, c.message) << c.name;
    EXPECT_EQ(SubreasonOf(used.error()), c.subreason) << c.name;
    // The strict read drops its underlying failure, so none may surface as a cause.
    EXPECT_FALSE(used.error().Find()->Cause) << c.name;
  }
}

TEST_F(ReadForUseTest, LookupFailuresBecomeTheManifestErrorButReadErrorsPassThrough) {
  // An id that was never written, a malformed one and an empty one must look alike to the caller.
  for (const char* id : {"art_never_written", "bad.id", ""}) {
    auto used = store().ReadForUse(id, contract());
    ASSERT_FALSE(used) << id;
    EXPECT_EQ(SubreasonOf(used.error()), "artifact_use_contract_invalid") << id;
  }
  // Written without provenance, this artifact is a valid store entry, yet it can't be read under a
  // contract.
  auto plain = store().Write(jsonstrict::Decode("[1]").value(), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(SubreasonOf(store().ReadForUse(plain->ID, contract()).error()), "artifact_use_contract_invalid");

  std::string payload = readText(artifact_.Path);
  // Swaps one character for another, so the file keeps its length and a byte count alone would not
  // reveal the change.
  payload[payload.find('1')] = '2';
  writeText(artifact_.Path, payload);
  auto altered = store().ReadForUse(artifact_.ID, contract());
  ASSERT_FALSE(altered);
  // The metadata is untouched, so the strict read succeeds and the full read is what fails. Its
  // own reason must come through, not the "invalid_parameter_value" that contract refusals carry.
  EXPECT_EQ(ReasonOf(altered.error()), "artifact_integrity_mismatch");
}

}  // namespace
}  // namespace sellbox::artifact
