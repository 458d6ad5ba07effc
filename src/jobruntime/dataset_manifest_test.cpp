/*
 * Checks the manifest builder, the strict decoder and the path and request-id validators against
 * one small fixture: a plan with a conversation object and two message objects, captured in full,
 * and two artifacts. Plan, objects, capture and artifacts come from the shared ready_testing
 * helpers. The refusal tests change good input in one respect and compare the error text, so the
 * wording and the order of the checks are pinned too. The builder's output is also fed back to the
 * decoder, which has to yield the same value.
 */
#include "jobruntime/dataset_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: these files may share one translation unit.
namespace dataset_manifest_tests {

using namespace ready_testing;

// Pins the byte layout itself: key order, two-space indent, entries sorted by key and the newline
// after the closing brace. A change to any of these changes the ready token of the same dataset.
TEST(DatasetManifestTest, BuildsCanonicalManifestWhoseTokenIsTheChecksumOfItsBytes) {
  const SealedAnalysisPlan sealed = Seal(Plan());
  const auto objects = Objects();
  const BuiltDatasetManifest built = Build(sealed, objects, Artifacts());

  // The upper-case words are markers for the checksums, filled in below. The line break before the
  // closing delimiter belongs to the expected bytes.
  std::string expected = R"({
  "schemaVersion": 1,
  "analysisRequestId": "req-1",
  "stagePlanChecksum": "PLAN",
  "objectChecksums": {
    "conversation/qk/a1/20240424_20240502": "CONV",
    "message/qk/a1/20240501": "MSG1",
    "message/qk/a1/20240502": "MSG2"
  },
  "artifacts": {
    "conversations_ready.json": "ART1",
    "messages_ready.json": "ART2"
  }
}
)";
  // The sums are taken from the fixture's own bytes, not from the built manifest, so a checksum
  // filed under the wrong key shows up as a difference.
  const std::vector<std::pair<std::string, std::string>> sums = {
      {"PLAN", sealed.Checksum()},
      {"CONV", ChecksumBytes(objects.at(std::string(kConv)))},
      {"MSG1", ChecksumBytes(objects.at(std::string(kMsg1)))},
      {"MSG2", ChecksumBytes(objects.at(std::string(kMsg2)))},
      {"ART1", ChecksumBytes(Artifacts()[0].CanonicalBytes)},
      {"ART2", ChecksumBytes(Artifacts()[1].CanonicalBytes)}};
  // Replaces the first match only, which is enough because each marker stands once in the text;
  // the search is case-sensitive, so PLAN does not match inside stagePlanChecksum.
  for (const auto& [marker, sum] : sums) expected.replace(expected.find(marker), marker.size(), sum);
  EXPECT_EQ(built.CanonicalBytes, expected);
  EXPECT_EQ(built.ManifestChecksum, ChecksumBytes(built.CanonicalBytes));
  auto decoded = DecodePersistedDatasetManifest(built.CanonicalBytes);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, built.Manifest);
}

// Each case changes the good capture (or the skipped keys) in one way.
TEST(DatasetManifestTest, RefusesCapturesThatDoNotMatchThePlan) {
  const SealedAnalysisPlan sealed = Seal(Plan());
  struct Case {
    const char* name;
    std::function<void(om::FinalizeCapture&, std::set<std::string>&)> change;
    std::string error;  // "" for success
  };
  // The text of the error kind, which stands in front of each refusal.
  const std::string p = "invalid object contract: ";
  const std::string m1 = std::string(kMsg1);
  const std::string m2 = std::string(kMsg2);
  const std::vector<Case> cases = {
      {"missing item", [&](auto& c, auto&) { c = Capture(Objects({kMsg1})); },
       p + "FinalizeCapture keys and objectChecksums must exactly cover the executable StagePlan items (2 captured, 3 "
           "expected)"},
      {"missing item that is skipped",
       [&](auto& c, auto& s) {
         // Two objects are captured, and skipping the second message lowers the expected count
         // from 3 to 2, so the capture covers the plan again.
         c = Capture(Objects({kMsg1}));
         s = {m2};
       },
       ""},
      {"skipped key outside the plan hides a missing item",
       [&](auto& c, auto& s) {
         // The skipped key is no plan item, so it must not lower the expected count: 2 captured
         // still stand against 3 expected.
         c = Capture(Objects({kMsg1}));
         s = {"message/qk/a1/20240601"};
       },
       p + "FinalizeCapture keys and objectChecksums must exactly cover the executable StagePlan items (2 captured, 3 "
           "expected)"},
      {"skipped key captured in place of a missing one",
       [&](auto& c, auto& s) {
         // The counts alone would agree here: 2 captured, and 3 items less the skipped one is 2.
         // Only the look at each key finds that the skipped item was captured while the other
         // message is missing.
         c = Capture(Objects({kMsg1}));
         s = {m1};
       },
       p + "FinalizeCapture logicalKey \"message/qk/a1/20240501\" is a skipped StagePlan item"},
      {"object too many",
       [&](auto& c, auto&) {
         // Here the extra key makes the count 4 against 3, and the count is reported before the
         // key that the plan lacks.
         auto objects = Objects();
         objects["conversation/qk/a2/20240424_20240502"] = ObjectBytes(kConv, kConvRecords);
         c = Capture(objects);
       },
       p + "FinalizeCapture keys and objectChecksums must exactly cover the executable StagePlan items (4 captured, 3 "
           "expected)"},
      {"key outside the plan",
       [&](auto& c, auto&) {
         // One message is swapped for a date outside the plan, which keeps the count at 3, so the
         // refusal has to come from looking the key up in the plan.
         auto objects = Objects({kMsg1});
         objects["message/qk/a1/20240503"] = ObjectBytes(kMsg1, kMsgRecords);
         c = Capture(objects);
       },
       p + "FinalizeCapture logicalKey \"message/qk/a1/20240503\" is absent from sealed StagePlan"},
      {"duplicate key",
       [&](auto& c, auto&) {
         // The third item becomes a copy of the second. In the map one key goes and another comes,
         // so both still have 3 entries and the count check cannot answer before the duplicate
         // check.
         c.Items[2] = c.Items[1];
         c.ObjectChecksums.erase(m2);
         c.ObjectChecksums["x"] = c.Items[1].Checksum;
       },
       p + "FinalizeCapture contains duplicate logicalKey \"message/qk/a1/20240501\""},
      {"upper-case checksum in the map",
       [&](auto& c, auto&) {
         std::string& sum = c.ObjectChecksums[m1];
         // Starts at index 7 to leave the checksum's prefix as it is. The digits still mean the
         // same value, but checksums are compared as text, so the letter case counts.
         for (std::size_t i = 7; i < sum.size(); ++i) sum[i] = static_cast<char>(std::toupper(sum[i]));
       },
       p + "FinalizeCapture checksum map does not match captured object \"message/qk/a1/20240501\""},
      {"stored bytes changed after the capture",
       [&](auto& c, auto&) {
         // Only the reader is replaced: the items and the map keep the checksums of the first
         // bytes, so the builder has to read the object again and checksum it to notice.
         auto objects = Objects();
         objects[m1] = ObjectBytes(kMsg1, kConvRecords);
         c.Reader = ReaderOf(objects);
       },
       p + "captured object \"message/qk/a1/20240501\" bytes do not match its checksum"},
      {"stored object gone after the capture",
       [&](auto& c, auto&) {
         // The capture still lists the object, so the failure comes from the read, and the
         // reader's own message is kept at the end of the error.
         auto objects = Objects();
         objects.erase(m1);
         c.Reader = ReaderOf(objects);
       },
       p + "captured object \"message/qk/a1/20240501\" cannot be read: object message/qk/a1/20240501 does not exist"},
      {"object not canonical",
       [&](auto& c, auto&) {
         // The capture is made from the changed bytes, so all checksums agree with the trailing
         // space included, and only the check of the canonical form can refuse it.
         auto objects = Objects();
         objects[m1] += " ";
         c = Capture(objects);
       },
       p + "captured object \"message/qk/a1/20240501\" is not canonical: "},
      {"message with a conversation the snapshot lacks",
       [&](auto& c, auto&) {
         // The object is well formed and its checksum matches; it is refused because its second
         // record names conversation Z, which the captured conversation object does not hold.
         auto objects = Objects();
         objects[m2] = ObjectBytes(kMsg2, R"([{"conversationId":"A"},{"conversationId":"Z"}])");
         c = Capture(objects);
       },
       p + "captured Message object \"message/qk/a1/20240502\" contains non-projected Conversation ID \"Z\""},
      {"conversation dependency skipped",
       [&](auto& c, auto& s) {
         // Skipping the conversation makes the counts agree at 2, yet the messages still depend on
         // it, so a skipped dependency is refused all the same.
         auto objects = Objects();
         objects.erase(std::string(kConv));
         c = Capture(objects);
         s = {std::string(kConv)};
       },
       p + "captured Conversation dependency \"conversation/qk/a1/20240424_20240502\" is missing"},
  };
  // Each case gets a fresh good capture and an empty skipped set, so no change carries over to the
  // next case.
  for (const Case& tc : cases) {
    om::FinalizeCapture capture = Capture(Objects());
    std::set<std::string> skipped;
    tc.change(capture, skipped);
    auto built = BuildDatasetManifest(sealed, &capture, Artifacts(), skipped);
    if (tc.error.empty()) {
      EXPECT_TRUE(built) << tc.name << ": " << ErrText(built);
      continue;
    }
    ASSERT_FALSE(built) << tc.name;
    // Compares only as much text as the case gives, because the not-canonical case leaves out the
    // detail after its colon. An error shorter than the expected text still fails.
    EXPECT_EQ(built.error().Text().substr(0, tc.error.size()), tc.error) << tc.name;
    EXPECT_TRUE(oc::HasErrorKind(built.error(), oc::ErrInvalidObjectContract())) << tc.name;
  }
}

// Covers the refusals of sizes and counts, then a plan that disagrees with its own bytes, then
// colliding artifact paths.
TEST(DatasetManifestTest, PreflightAndPlanChecksComeFirst) {
  const SealedAnalysisPlan sealed = Seal(Plan());
  const om::FinalizeCapture capture = Capture(Objects());
  const std::string p = "invalid object contract: ";
  // A null capture is treated as one with no items, so it gets the count message.
  EXPECT_EQ(ErrText(BuildDatasetManifest(sealed, nullptr, Artifacts(), {})),
            p + "FinalizeCapture must contain 1..10000 items");
  EXPECT_EQ(ErrText(BuildDatasetManifest(sealed, &capture, {}, {})),
            p + "DatasetManifest artifacts must contain 1..10000 entries");
  EXPECT_EQ(ErrText(BuildDatasetManifest(SealedAnalysisPlan{}, &capture, Artifacts(), {})),
            p + "sealed StagePlan must contain 1..16777216 canonical bytes");
  EXPECT_EQ(ErrText(BuildDatasetManifest(sealed, &capture, {{"empty.json", ""}}, {})),
            p + "Ready artifact \"empty.json\" must contain 1..67108864 canonical bytes");

  // A sealed value that is not what its bytes say.
  AnalysisPlan other = Plan();
  // The value loses its last item while the bytes still describe the whole plan; the builder
  // decodes the bytes and compares the two.
  other.Items.pop_back();
  const SealedAnalysisPlan mismatched = sealedAnalysisPlan(other, sealed.CanonicalBytes());
  EXPECT_EQ(ErrText(BuildDatasetManifest(mismatched, &capture, Artifacts(), {})),
            p + "sealed StagePlan value differs from its canonical bytes");
  // Value and bytes differ by one trailing space only, which the strict decoding of the plan's
  // bytes refuses.
  const SealedAnalysisPlan padded = sealedAnalysisPlan(sealed.Plan(), sealed.CanonicalBytes() + " ");
  EXPECT_EQ(ErrText(BuildDatasetManifest(padded, &capture, Artifacts(), {}))
                .rfind(p + "sealed StagePlan canonical bytes are invalid: ", 0),
            0u);

  // The two names would be one file on a file system that ignores letter case. The earlier
  // artifact in the list is named first.
  EXPECT_EQ(
      ErrText(BuildDatasetManifest(sealed, &capture, {{"Conversations.json", "a"}, {"conversations.json", "b"}}, {})),
      p + "Ready artifact paths \"Conversations.json\" and \"conversations.json\" collide case-insensitively");
}

TEST(DatasetManifestTest, ArtifactPathRules) {
  const std::string p = "invalid object contract: ";
  struct Case {
    std::string path;
    std::string error;  // "" when accepted; else the message after the kind
  };
  // Several entries sit at a limit or show which rule answers first. 1025 bytes exceed the path
  // limit of 1024 and are called unsafe, though the single segment is also over 255; 256 bytes fit
  // the path limit and fail as a segment. The manifest's own name is refused in any letter case.
  // The message quotes the path, so one backslash appears as two.
  const std::vector<Case> cases = {
      {"conversations_ready.json", ""},
      {"dir/com0.json", ""},
      {"a/b/c-1_2.json", ""},
      {"a/./b", "Ready artifact path \"a/./b\" is unsafe or non-canonical"},
      {"a//b", "Ready artifact path \"a//b\" is unsafe or non-canonical"},
      {"/a", "Ready artifact path \"/a\" is unsafe or non-canonical"},
      {"a\\b", "Ready artifact path \"a\\\\b\" is unsafe or non-canonical"},
      {"../a", "Ready artifact path \"../a\" contains a relative segment"},
      {"a/", "Ready artifact path \"a/\" is unsafe or non-canonical"},
      {" a", "Ready artifact path \" a\" is unsafe or non-canonical"},
      {"", "Ready artifact path \"\" is unsafe or non-canonical"},
      {std::string(1025, 'a'), "Ready artifact path \"" + std::string(1025, 'a') + "\" is unsafe or non-canonical"},
      {"Dataset_Manifest.JSON", "Ready artifact cannot replace dataset_manifest.json"},
      {"C:/a", "Ready artifact path \"C:/a\" must be relative"},
      {"a.", "Ready artifact path \"a.\" contains a relative segment"},
      {std::string(256, 'b'), "Ready artifact path \"" + std::string(256, 'b') + "\" contains a relative segment"},
      {"a b",
       "invalid Ready artifact path \"a b\": unsafe download runtime path: path segment \"a b\" contains "
       "unsupported character ' '"},
      {"a/ b", "invalid Ready artifact path \"a/ b\": path segment \" b\" has surrounding white space"},
      {"con.json", "Ready artifact path \"con.json\" contains a Windows-reserved segment"},
      {"dir/LPT9", "Ready artifact path \"dir/LPT9\" contains a Windows-reserved segment"},
  };
  for (const Case& tc : cases) {
    auto valid = validateDatasetManifestArtifactPath(tc.path);
    EXPECT_EQ(ErrText(valid), tc.error.empty() ? "<ok>" : p + tc.error) << tc.path;
  }

  // The name is cut at the first dot, so AUX.a.b counts as AUX. COM and LPT need exactly one digit
  // from 1 to 9: COM0, LPT10 and a bare com are ordinary names.
  const std::vector<std::pair<std::string_view, bool>> reserved = {
      {"CON", true},   {"nul.json", true}, {"Com3.txt", true}, {"lpt1", true},  {"AUX.a.b", true},
      {"COM0", false}, {"LPT10", false},   {"CONSOLE", false}, {"prn_", false}, {"com", false}};
  for (const auto& [segment, want] : reserved)
    EXPECT_EQ(isWindowsReservedDatasetManifestSegment(segment), want) << segment;
}

TEST(DatasetManifestTest, AnalysisRequestIDRules) {
  const std::string p = "invalid object contract: ";
  // Empty, overlong and space-padded ids share this one message.
  const std::string length = p + "analysisRequestId must contain 1..128 canonical path-segment bytes";
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID("req-1.a_B")), "<ok>");
  // 128 bytes is the longest id accepted; 129 is refused below.
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID(std::string(128, 'r'))), "<ok>");
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID("")), length);
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID(std::string(129, 'r'))), length);
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID(" req")), length);
  // Passes the length and white-space rules and fails as a path segment. The rest of the message
  // belongs to the segment check, so only the start is compared; rfind from position 0 matches at
  // the very beginning or not at all.
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID("a/b")).rfind(p + "invalid analysisRequestId: ", 0), 0u);
  EXPECT_EQ(ErrText(validateDatasetManifestAnalysisRequestID("..")).rfind(p + "invalid analysisRequestId: ", 0), 0u);
}

std::string dmtReplace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A fixture text that no longer matches has to stop the test: returned unchanged, the good bytes
  // would be tested in place of the damaged ones.
  if (at == std::string::npos) throw std::runtime_error("fixture text not found");
  return text.replace(at, from.size(), to);
}

TEST(DatasetManifestTest, DecodeAcceptsOnlyExactCanonicalBytes) {
  const BuiltDatasetManifest built = Build(Seal(Plan()), Objects(), Artifacts());
  const std::string& good = built.CanonicalBytes;
  const std::string p = "invalid object contract: ";
  const std::string notExact = p + "persisted DatasetManifest is not exact canonical bytes";
  // Still valid JSON with the same five members and values, so only the comparison with the
  // canonical bytes can refuse it.
  const std::string reordered = dmtReplace(good, "\"schemaVersion\": 1,\n  \"analysisRequestId\": \"req-1\",",
                                           "\"analysisRequestId\": \"req-1\",\n  \"schemaVersion\": 1,");
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(reordered)), notExact);
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(dmtReplace(good, "\n  \"artifacts\"", "\n   \"artifacts\""))),
            notExact);
  // Drops just the final newline, which is part of the canonical form.
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(good.substr(0, good.size() - 1))), notExact);

  auto unknown = DecodePersistedDatasetManifest(dmtReplace(good, "{\n", "{\n  \"extra\": 1,\n"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("DatasetManifest contains unknown or non-canonical field \"extra\""),
            std::string::npos)
      << unknown.error().Text();
  auto duplicate = DecodePersistedDatasetManifest(
      dmtReplace(good, "\"schemaVersion\": 1,", "\"schemaVersion\": 1,\n  \"schemaVersion\": 1,"));
  EXPECT_FALSE(duplicate);
  // The version is checked before the exact bytes are compared, so this gets its own message.
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(dmtReplace(good, "\"schemaVersion\": 1", "\"schemaVersion\": 2"))),
            p + "DatasetManifest.schemaVersion must be 1");
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest("")), p + "DatasetManifest must contain 1..8388608 bytes");
  // Renames the first artifact to differ from the second only in its capital M. Upper case sorts
  // before lower case in the map, so that path is named first.
  EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(
                dmtReplace(good, "\"conversations_ready.json\"", "\"Messages_ready.json\""))),
            p + "artifacts paths \"Messages_ready.json\" and \"messages_ready.json\" collide case-insensitively");

  // The exact fault of each damage to a member.
  const std::string firstArtifact = "\"conversations_ready.json\": \"" + built.Manifest.Artifacts.begin()->second + "\"";
  // The single-line texts are not canonical either, yet the more exact fault is reported, since
  // the byte comparison comes last. In the last two, the plan checksum "s" is invalid in both: the
  // array is refused while decoding, before that is looked at, whereas null for artifacts passes
  // decoding and the checksum is what fails.
  const std::pair<std::string, std::string> damaged[] = {
      {dmtReplace(good, "\"schemaVersion\": 1,", "\"schemaVersion\": 1,\n  \"schemaVersion\": 1,"), p + R"(invalid JSON: duplicate object key "schemaVersion")"},
      {dmtReplace(good, "\"schemaVersion\": 1", "\"schemaVersion\": \"1\""), p + R"(decode DatasetManifest: json: cannot unmarshal string into field "schemaVersion" of type int64)"},
      {dmtReplace(good, "\"analysisRequestId\": \"req-1\"", "\"analysisRequestId\": 7"), p + R"(decode DatasetManifest: json: cannot unmarshal number into field "analysisRequestId" of type string)"},
      {dmtReplace(good, firstArtifact, "\"conversations_ready.json\": 5"), p + R"(decode DatasetManifest: artifacts["conversations_ready.json"] must be a string)"},
      {dmtReplace(good, firstArtifact, "\"conversations_ready.json\": null"), p + R"(decode DatasetManifest: artifacts["conversations_ready.json"] must be a string)"},
      {dmtReplace(good, "\"schemaVersion\": 1,\n", ""), p + R"(DatasetManifest requires field "schemaVersion")"},
      {R"({"schemaVersion":1,"analysisRequestId":"r","stagePlanChecksum":"s","objectChecksums":[],"artifacts":{}})",
       p + "decode DatasetManifest: objectChecksums must be a JSON object"},
      {R"({"schemaVersion":1,"analysisRequestId":"r","stagePlanChecksum":"s","objectChecksums":{},"artifacts":null})",
       p + "stagePlanChecksum must be a canonical SHA-256 checksum"},
  };
  for (const auto& [text, want] : damaged) EXPECT_EQ(ErrText(DecodePersistedDatasetManifest(text)), want) << text;
}

}  // namespace dataset_manifest_tests
}  // namespace sellbox::jobruntime
