/*
 * Exercises the reference digest, the manifest rules, the selector list check and the selector
 * lookup on a stored record. The jq parser is process-wide state, so the fixture registers a fake
 * before each of its tests and clears it afterwards. Rule tests start from one valid manifest and
 * edit it, which ties the resulting error to that edit. The lookup test at the end stands outside
 * the fixture and fills its record by hand.
 */
#include "artifact/provenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/store.hpp"
#include "artifact/test_support.hpp"

namespace sellbox::artifact {
namespace {

using testing::HintOf;
using testing::ReasonOf;
using testing::SubreasonOf;

// Stand-in for the jq parser: a dangling pipe does not parse. The path
// grammar is the real one.
void registerFakeParser() {
  // The fake refuses only text that ends in a pipe. So ".data | length" counts as parsed and goes
  // on to the path grammar, which lets the tests tell the two refusals apart.
  SetJQParser([](std::string_view jq) -> std::expected<void, errors::Error> {
    if (jq.ends_with("|")) return std::unexpected(errors::New("syntax error: unexpected end"));
    return {};
  });
}

class ProvenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { registerFakeParser(); }
  // An empty function unregisters the fake; without this it would stay in force for later tests in
  // the same process.
  void TearDown() override { SetJQParser({}); }

  // The session is the only dimension bound here, so clearing SessionID alone is enough to break
  // the dimension rule. ProducerCommand and both references stay empty and Complete stays false,
  // so the baseline also shows that none of these is needed to pass.
  static ProvenanceManifest valid() {
    ProvenanceManifest m;
    m.ArtifactType = "product_list";
    m.SessionID = "sess-1";
    m.ProducerPath = "ulvo.product.list";
    m.SchemaVersion = 1;
    m.Selectors = {{"ids", ".data.items[].id", ""}};
    return m;
  }
};

TEST_F(ProvenanceTest, StableNonSecretRef) {
  // Pins the exact output for a known SHA-256 input. A changed prefix, digit case or trimming rule
  // would stop new references from matching the ones already stored in metadata.
  EXPECT_EQ(StableNonSecretRef("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(StableNonSecretRef("  abc \t"), StableNonSecretRef("abc"));
  EXPECT_EQ(StableNonSecretRef("   "), "");
  EXPECT_TRUE(IsStableNonSecretRef(StableNonSecretRef("x")));
  std::string upper = StableNonSecretRef("x");
  // Index 7 is the first character after "sha256:", so only the hex digits change and the refusal
  // can come only from their case.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(IsStableNonSecretRef(upper));
  // The prefix is right but three digits follow it, where a SHA-256 digest has 64.
  EXPECT_FALSE(IsStableNonSecretRef("sha256:abc"));
}

TEST_F(ProvenanceTest, ValidManifestsPass) {
  EXPECT_TRUE(ValidateProvenance(valid()));
  // An account reference alone satisfies the dimension rule; no session is needed beside it.
  ProvenanceManifest accountOnly = valid();
  accountOnly.SessionID = "";
  accountOnly.AccountRef = StableNonSecretRef("acct-42");
  EXPECT_TRUE(ValidateProvenance(accountOnly));
}

TEST_F(ProvenanceTest, RulesFailInOrderWithTheirOwnMessage) {
  struct Case {
    const char* name;
    std::function<void(ProvenanceManifest&)> edit;
    std::string message;
    std::string hint;
    std::string cause;  // empty: no cause
  };
  const std::string kInvalid = "artifact provenance manifest is invalid";
  const std::string kInvalidHint = "Provide exact artifact_type and producer_path values plus a positive schema_version.";
  // The first row breaks two rules at once, and the expected message shows that the type is judged
  // before the producer command.
  const Case cases[] = {
      {"type with leading space, also a bad command",
       [](auto& m) {
         m.ArtifactType = " product_list";
         m.ProducerCommand = " x";
       },
       kInvalid, kInvalidHint, ""},
      {"empty producer path", [](auto& m) { m.ProducerPath = ""; }, kInvalid, kInvalidHint, ""},
      {"schema version 0", [](auto& m) { m.SchemaVersion = 0; }, kInvalid, kInvalidHint, ""},
      {"producer command", [](auto& m) { m.ProducerCommand = "sellbox x "; },
       "artifact producer command contains surrounding whitespace", "", ""},
      {"session", [](auto& m) { m.SessionID = " s"; }, "artifact session id contains surrounding whitespace", "", ""},
      {"raw account id", [](auto& m) { m.AccountRef = "acct-42"; },
       "artifact account_ref must be a deterministic non-secret reference",
       "Use artifact.StableNonSecretRef on the raw account identifier.", ""},
      {"raw scope id", [](auto& m) { m.ScopeRef = "workspace-1"; },
       "artifact scope must be a deterministic non-secret reference",
       "Use artifact.StableNonSecretRef on the raw workspace or scope identifier.", ""},
      {"no dimension", [](auto& m) { m.SessionID = ""; },
       "artifact provenance must declare at least one session, account, or scope dimension", "", ""},
      {"no selector", [](auto& m) { m.Selectors.clear(); }, "artifact provenance must snapshot at least one selector",
       "", ""},
      {"duplicate name", [](auto& m) { m.Selectors.push_back({"ids", ".data", ""}); },
       "artifact selector snapshot is invalid", "", ""},
      {"blank jq", [](auto& m) { m.Selectors[0].JQ = " \t "; }, "artifact selector snapshot is invalid", "", ""},
      {"dangling pipe", [](auto& m) { m.Selectors.push_back({"next", ".data |", ""}); },
       "artifact selector snapshot contains invalid jq", "", "syntax error: unexpected end"},
      {"outside the path grammar", [](auto& m) { m.Selectors[0].JQ = ".data | length"; },
       "artifact selector snapshot is outside the supported finite path grammar", "",
       "selector contains an unsupported operator"},
      // Each snapshot passes all three checks before the next one is looked at.
      {"grammar fault before a later duplicate",
       [](auto& m) {
         // "keys(.)" gets past the fake parser and then fails the grammar. If names were compared
         // across the whole list first, the repeated "a" would win with "artifact selector
         // snapshot is invalid".
         m.Selectors = {{"a", "keys(.)", ""}, {"a", ".x", ""}};
       },
       "artifact selector snapshot is outside the supported finite path grammar", "",
       "selector must start at root"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each row keeps one row's edit from breaking the next.
    ProvenanceManifest m = valid();
    c.edit(m);
    auto r = ValidateProvenance(m);
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // when a manifest unexpectedly passes.
    ASSERT_FALSE(r) << c.name;
    const errors::Structured* s = r.error().Find();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Category, errors::Category::Validation) << c.name;
    EXPECT_EQ(s->Message, c.message) << c.name;
    EXPECT_EQ(ReasonOf(r.error()), "invalid_parameter_value") << c.name;
    EXPECT_EQ(SubreasonOf(r.error()), "artifact_provenance_invalid") << c.name;
    EXPECT_EQ(HintOf(r.error()), c.hint) << c.name;
    // An empty expected cause is compared too, so a rule that should carry no cause fails here if
    // it gains one.
    EXPECT_EQ(s->Cause ? s->Cause.Text() : "", c.cause) << c.name;
  }
}

TEST_F(ProvenanceTest, SelectorListCheck) {
  EXPECT_TRUE(ValidSelectorSnapshots({{"a", ".a", ""}, {"b", ".b", "desc"}}));
  EXPECT_FALSE(ValidSelectorSnapshots({}));
  EXPECT_FALSE(ValidSelectorSnapshots({{"a", ".a", ""}, {"a", ".b", ""}}));
  EXPECT_FALSE(ValidSelectorSnapshots({{"a ", ".a", ""}}));
  EXPECT_FALSE(ValidSelectorSnapshots({{"a", ".a |", ""}}));
  // Unlike the line before, this text parses under the fake, so the refusal comes from the path
  // grammar.
  EXPECT_FALSE(ValidSelectorSnapshots({{"a", ".a | .b", ""}}));
}

// Without a parser even a manifest the fake parser passes is refused.
TEST_F(ProvenanceTest, UnregisteredParserRefusesEverySnapshot) {
  // Undoes the registration SetUp has just made.
  SetJQParser({});
  const ProvenanceManifest m = valid();
  auto r = ValidateProvenance(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find()->Message, "artifact selector snapshot contains invalid jq");
  EXPECT_FALSE(ValidSelectorSnapshots(m.Selectors));
}

TEST(StoredArtifactSelectorTest, FindsExactlyOneSnapshotOfContractOne) {
  StoredArtifact a;
  a.SelectorContractVersion = 1;
  // The list check would refuse this repeated name, but a record filled by hand can hold it. The
  // lookup then returns nothing instead of picking ".a" or ".b".
  a.Selectors = {{"ids", ".data.items[].id", "item ids"}, {"dup", ".a", ""}, {"dup", ".b", ""}};
  auto ids = a.Selector("ids");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->JQ, ".data.items[].id");
  EXPECT_EQ(ids->Description, "item ids");
  EXPECT_FALSE(a.Selector("dup"));
  EXPECT_FALSE(a.Selector("IDS"));
  EXPECT_FALSE(a.Selector("ids "));
  EXPECT_FALSE(a.Selector(""));
  // "ids" was found a few lines earlier in the same list, so the version alone now turns the
  // lookup down.
  a.SelectorContractVersion = 2;
  EXPECT_FALSE(a.Selector("ids"));
}

}  // namespace
}  // namespace sellbox::artifact
