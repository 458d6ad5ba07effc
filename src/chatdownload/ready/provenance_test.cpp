/*
 * Exercises the provenance file of a Ready build in both directions, built from failed keys,
 * warnings and a request and then decoded from its bytes, and the rule for which artifacts a Ready
 * snapshot may hold. The decode cases edit copies of a document that the builder itself made, so
 * each differs from a good file just in what its lambda changes. Refusals are matched on their
 * error text, so rewording a message in the code under test breaks these cases.
 */
#include "chatdownload/ready/provenance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "objectcontract/errorkind.hpp"

namespace sellbox::chatdownload {
namespace {

namespace oc = objectcontract;
using ProvJson = nlohmann::ordered_json;

// Already in canonical form, so it serves both as input and as the value expected back after a
// padded copy is normalized.
Request provtRequest() {
  Request r;
  r.AnalysisRequestID = "req-1";
  r.Scope = {"ulvo", {"1002", "1001"}};
  r.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  // With both parts on, the "invalid request" case need only turn conversations off to leave
  // messages without them.
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

TEST(ProvenanceTest, BuildsSortedFailuresAndDecodesBack) {
  Request padded = provtRequest();
  // Building trims the padding; decoding refuses it instead, as the "padded startDate" case shows.
  padded.TimeRange.StartDate = " 2024-05-01 ";
  // The flag tells whether the key failed: 1001/20240501 is false and must be left out, so two of
  // the three keys remain, sorted with 1001 before 1002.
  auto built = buildReadyProvenance({{"message/ulvo/1002/20240501", true},
                                     {"message/ulvo/1001/20240502", true},
                                     {"message/ulvo/1001/20240501", false}},
                                    {"w2", "w1"}, padded);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->Provenance.Failures,
            (std::vector<std::string>{"message/ulvo/1001/20240502", "message/ulvo/1002/20240501"}));
  EXPECT_EQ(built->Provenance.TerminalStatus, "partial_ready");
  EXPECT_TRUE(built->Provenance.Partial);
  EXPECT_EQ(built->Provenance.Request, provtRequest());
  // Pins the written layout: schemaVersion first, two-space indent, newline at the end.
  EXPECT_TRUE(built->Bytes.starts_with("{\n  \"schemaVersion\": \"chat_analysis_provenance_ready_v1\",\n"));
  EXPECT_TRUE(built->Bytes.ends_with("}\n"));

  auto decoded = DecodeReadyProvenance(built->Bytes);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Failures, built->Provenance.Failures);
  // Warnings keep the order they were given in, unlike failures, which must be sorted.
  EXPECT_EQ(decoded->Warnings, (std::vector<std::string>{"w2", "w1"}));
  EXPECT_EQ(decoded->Request, provtRequest());

  auto clean = buildReadyProvenance({}, {}, provtRequest());
  ASSERT_TRUE(clean) << clean.error().Text();
  EXPECT_EQ(clean->Provenance.TerminalStatus, "ready");
  // Empty lists are written as [] and not as null, which the decoder refuses for warnings.
  EXPECT_NE(clean->Bytes.find("\"warnings\": [],\n  \"failures\": [],"), std::string::npos);
  ASSERT_TRUE(DecodeReadyProvenance(clean->Bytes));
}

TEST(ProvenanceTest, BuildRefusesBlankWarning) {
  // A padded warning is refused, not trimmed as the request's date is.
  auto built = buildReadyProvenance({}, {" padded"}, provtRequest());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "invalid object contract: Ready provenance warnings must be canonical non-empty strings");
}

TEST(ProvenanceTest, DecodeRefusesBrokenFiles) {
  // One failed key makes this a partial file with a single entry in failures, the state the cases
  // below start from.
  auto base = buildReadyProvenance({{"message/ulvo/1001/20240501", true}}, {"w"}, provtRequest());
  ASSERT_TRUE(base);
  const ProvJson doc = ProvJson::parse(base->Bytes);
  // failedWorkItems is 1 to agree with the one failure in the base file; otherwise "v2 with stats"
  // would be refused.
  const ProvJson stats = ProvJson::parse(R"({"schemaVersion":"chat_analysis_acquisition_stats_v3",
      "downloadedConversations":1,"downloadedMessages":2,"downloadedMessageBytes":3,"reusedConversations":0,
      "reusedMessages":0,"reusedMessageBytes":0,"readyConversations":1,"readyMessages":2,"failedWorkItems":1})");
  struct Case {
    const char* name;
    // Takes the document by value, so an edit never reaches the next case.
    std::function<std::string(ProvJson)> make;
    std::string want;  // "" = decodes
  };
  // Kept apart from the wanted texts because the missing-stats error comes without this prefix.
  const std::string contract = "invalid object contract: ";
  // Where a file breaks two rules, the expected text also fixes which check comes first. Setting
  // partial to false alone disagrees with both terminalStatus and failures, and terminalStatus is
  // reported; "failures while ready" changes both fields to get past that check.
  const std::vector<Case> cases = {
      {"partial without failures", [](ProvJson d) { d["failures"] = ProvJson::array(); return d.dump(); },
       contract + "Ready provenance failures do not match partial"},
      {"failures while ready",
       [](ProvJson d) { d["partial"] = false; d["terminalStatus"] = "ready"; return d.dump(); },
       contract + "Ready provenance failures do not match partial"},
      {"partial disagrees with status", [](ProvJson d) { d["partial"] = false; return d.dump(); },
       contract + "Ready provenance partial does not match terminalStatus"},
      {"unsorted failures", [](ProvJson d) { d["failures"] = {"b/x", "a/x"}; return d.dump(); },
       contract + "Ready provenance failures must be sorted and unique"},
      {"repeated failure", [](ProvJson d) { d["failures"] = {"a/x", "a/x"}; return d.dump(); },
       contract + "Ready provenance failures must be sorted and unique"},
      {"padded warning", [](ProvJson d) { d["warnings"] = {" w"}; return d.dump(); },
       contract + "Ready provenance warnings must be canonical non-empty strings"},
      {"null warnings", [](ProvJson d) { d["warnings"] = nullptr; return d.dump(); },
       contract + "Ready provenance warnings and failures must be arrays"},
      {"v1 with stats", [&](ProvJson d) { d["acquisitionStats"] = stats; return d.dump(); },
       contract + "Ready provenance v1 cannot contain acquisitionStats"},
      {"v2 without stats",
       [](ProvJson d) { d["schemaVersion"] = "chat_analysis_provenance_ready_v2"; return d.dump(); },
       "acquisitionStats is required"},
      {"v2 with stats",
       [&](ProvJson d) {
         // Version and stats must change together: v1 refuses stats and v2 requires them.
         d["schemaVersion"] = "chat_analysis_provenance_ready_v2";
         d["acquisitionStats"] = stats;
         return d.dump();
       },
       ""},
      {"v2 failed count differs",
       [&](ProvJson d) {
         d["schemaVersion"] = "chat_analysis_provenance_ready_v2";
         d["acquisitionStats"] = stats;
         // The stats now claim 2 failed items while failures lists one key.
         d["acquisitionStats"]["failedWorkItems"] = 2;
         return d.dump();
       },
       contract + "Ready acquisitionStats failedWorkItems does not match provenance failures"},
      {"unknown version", [](ProvJson d) { d["schemaVersion"] = "v9"; return d.dump(); },
       contract + "Ready provenance has an unsupported schemaVersion"},
      {"padded startDate", [](ProvJson d) { d["request"]["timeRange"]["startDate"] = "2024-05-01 "; return d.dump(); },
       contract + "Ready provenance request is not canonical"},
      {"empty domain", [](ProvJson d) { d["request"]["scope"]["domain"] = ""; return d.dump(); },
       contract + "Ready provenance request is not canonical"},
      {"id differs", [](ProvJson d) { d["analysisRequestId"] = "req-2"; return d.dump(); },
       contract + "Ready provenance analysisRequestId does not match request"},
      {"invalid request", [](ProvJson d) { d["request"]["include"]["conversations"] = false; return d.dump(); },
       contract + "Ready provenance request is invalid: include.messages requires include.conversations in P1"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeReadyProvenance(c.make(doc));
    if (c.want.empty()) {
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().Text();
      continue;
    }
    // Must stop the test here, as error() may not be read from a result that holds a value.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().Text(), c.want) << c.name;
  }
  // An unknown member and a second value after the document both fail while the text is being
  // decoded, so only the prefix is compared.
  for (const std::string& bad : {[&] { ProvJson d = doc; d["extra"] = 1; return d.dump(); }(), doc.dump() + " {}"}) {
    auto decoded = DecodeReadyProvenance(bad);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().Text().starts_with("decode Ready provenance: ")) << decoded.error().Text();
  }
}

TEST(ProvenanceTest, ReadyContractChecksArtifactSetAndRefs) {
  // Gives a manifest and refs that agree, each ref being ready/, the request id and the artifact
  // name; the cases then spoil one side.
  auto snapshot = [](std::vector<std::string> names) {
    jobruntime::ReadySnapshot s;
    s.Manifest.AnalysisRequestID = "req-1";
    for (const auto& n : names) {
      s.Manifest.Artifacts[n] = "sha256:x";
      s.ArtifactRefs[n] = "ready/req-1/" + n;
    }
    return s;
  };
  const std::string c = "conversations_ready.json", m = "messages_ready.json", p = "provenance_ready.json";
  EXPECT_TRUE(ValidateReadyContract(snapshot({c, m})));
  EXPECT_TRUE(ValidateReadyContract(snapshot({c, m, p})));

  const std::string contract = "invalid object contract: ";
  struct Case {
    jobruntime::ReadySnapshot s;
    std::string want;
  };
  auto dotted = snapshot({c, m, p});
  // Names the same path once "./" is resolved, yet is refused: the ref has to match as text.
  dotted.ArtifactRefs[m] = "ready/./req-1/" + m;
  auto foreign = snapshot({c, m});
  // The ref points under req-2 while the manifest belongs to req-1.
  foreign.ArtifactRefs[c] = "ready/req-2/" + c;
  auto fewerRefs = snapshot({c, m});
  fewerRefs.ArtifactRefs.erase(m);
  // One or four names fail on the size of the set; two or three with a wrong name get as far as
  // the error naming the absent artifact.
  const std::vector<Case> cases = {
      {snapshot({c}), contract + "chat-analysis Ready must contain the legacy two artifacts or the provenance-bound three artifacts"},
      {snapshot({c, m, p, "x.json"}),
       contract + "chat-analysis Ready must contain the legacy two artifacts or the provenance-bound three artifacts"},
      {snapshot({c, m, "other.json"}), contract + "chat-analysis Ready is missing artifact \"provenance_ready.json\""},
      {snapshot({c, p}), contract + "chat-analysis Ready is missing artifact \"messages_ready.json\""},
      {dotted, contract + "chat-analysis Ready artifact \"messages_ready.json\" has an invalid ref"},
      {foreign, contract + "chat-analysis Ready artifact \"conversations_ready.json\" has an invalid ref"},
      {fewerRefs, contract + "chat-analysis Ready artifact refs do not match its manifest"},
  };
  for (const auto& tc : cases) {
    auto result = ValidateReadyContract(tc.s);
    ASSERT_FALSE(result) << tc.want;
    EXPECT_EQ(result.error().Text(), tc.want);
    // The kind is checked besides the text, so code can recognize the refusal without comparing
    // messages.
    EXPECT_TRUE(oc::HasErrorKind(result.error(), oc::ErrInvalidObjectContract()));
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
