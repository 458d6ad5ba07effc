/*
 * Pins down the flow's input parsing, payload handling and guards. Plain helpers are called
 * directly, and failures are matched on message and subreason, so rewording either one breaks a
 * test. Tests that need a command line go through FlowRig, which runs a list of arguments and
 * hands back the error, with a caller whose replies, denials and recorded calls the test can
 * reach. Several guard tests end by checking that no call was recorded, so a guard moved behind
 * the remote call would show up.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using testing::FlowRig;
using testing::Json;
using publish_testing::errMessage;

TEST(UlvoQMVFlow, PositiveInt64) {
  EXPECT_EQ(parsePositiveInt64(" 42 ", "--taskId").value(), 42);
  // The largest int64 is still accepted; one more, in the list below, must be refused and not wrap
  // to a negative number.
  EXPECT_EQ(parsePositiveInt64("9223372036854775807", "--taskId").value(), INT64_MAX);
  // "0" and "-5" are integers but not positive, while "1e3", "4 2" and "+" are not plain integers;
  // both kinds share one message and subreason.
  for (const char* bad : {"0", "-5", "1e3", "9223372036854775808", "4 2", "+"}) {
    auto got = parsePositiveInt64(bad, "--taskId");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(errMessage(got.error()), "--taskId must be a positive int64") << bad;
    EXPECT_EQ(errors::SubreasonOf(got.error()), "invalid_integer");
  }
  // Blank input counts as missing, not malformed, so the reason differs too. The subreason carries
  // the flag name without its dashes: --productId gives missing_productId.
  auto blank = parsePositiveInt64("  ", "--productId");
  ASSERT_FALSE(blank);
  EXPECT_EQ(errMessage(blank.error()), "--productId is required");
  EXPECT_EQ(errors::SubreasonOf(blank.error()), "missing_productId");
  EXPECT_EQ(blank.error().Find()->Reason, "missing_required_parameter");
}

TEST(UlvoQMVFlow, StrictInputDecodesOneValueOrSaysWhy) {
  FlowRig rig;
  Files files;
  // Each call rewrites the same in.json, so a case sees only its own bytes.
  auto read = [&](std::string_view bytes, std::int64_t limit = kStrictInputLimit) {
    rig.write("in.json", bytes);
    return readStrictJSON(files, rig.path("in.json"), limit);
  };
  // UTF-16LE with a byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character becomes two bytes, low byte first: '{' is written as 0x7B 0x00.
  for (char c : std::string(R"({"b":1,"a":[2]})")) utf16 += std::string{c, '\0'};
  auto ok = read(utf16);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The normalized text has sorted keys and no spacing, so "b" before "a" in the input comes out
  // as "a" before "b".
  EXPECT_EQ(ok->normalized, R"({"a":[2],"b":1})");

  struct Failure {
    std::string bytes;
    std::int64_t limit;
    const char* message;
    const char* subreason;
  };
  // A second value after the first and a repeated key in a nested object are both refused as
  // invalid JSON. The last case is valid but 7 bytes long against a limit of 3, and going over the
  // limit is told as a read failure, not a JSON error.
  for (const Failure& f : std::vector<Failure>{
           {"", kStrictInputLimit, "input JSON is empty", "empty_input_file"},
           {R"({"a":1}{"b":2})", kStrictInputLimit, "input file must contain exactly one valid JSON value", "invalid_json"},
           {R"({"a":{"k":1,"k":2}})", kStrictInputLimit, "input file must contain exactly one valid JSON value",
            "invalid_json"},
           {R"({"a":1})", 3, "cannot read input JSON", "input_file_unreadable"},
       }) {
    auto got = read(f.bytes, f.limit);
    ASSERT_FALSE(got) << f.bytes;
    EXPECT_EQ(errMessage(got.error()), f.message) << f.bytes;
    EXPECT_EQ(errors::SubreasonOf(got.error()), f.subreason) << f.bytes;
  }
  auto missing = readStrictJSON(files, rig.path("nope.json"), kStrictInputLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::SubreasonOf(missing.error()), "input_file_unreadable");
  // A blank path is reported as a missing --input, not as a file that cannot be read.
  auto blank = readStrictJSON(files, " ", kStrictInputLimit);
  ASSERT_FALSE(blank);
  EXPECT_EQ(errMessage(blank.error()), "--input is required");
}

TEST(UlvoQMVFlow, GB18030OnlyUnderAChineseLocale) {
  FlowRig rig;
  Files files;
  // {"k":"中"} with 中 in GB18030 (0xD6 0xD0), which is not valid UTF-8.
  rig.write("gb.json", "{\"k\":\"\xD6\xD0\"}");
  {
    // The inner block ends this setting before the next one is made. LC_ALL outranks LANG and
    // LC_CTYPE, so the locale of the machine running the test does not decide the result.
    strutil::ScopedEnv all("LC_ALL", "C.UTF-8");
    auto got = readStrictJSON(files, rig.path("gb.json"), kStrictInputLimit);
    ASSERT_FALSE(got);
    EXPECT_EQ(errMessage(got.error()), "input file is not supported JSON text");
    EXPECT_EQ(errors::SubreasonOf(got.error()), "unsupported_json_encoding");
  }
  strutil::ScopedEnv all("LC_ALL", "zh_CN.GB18030");
  // Same file, same bytes: only the locale has changed, and the text now arrives as UTF-8.
  auto got = readStrictJSON(files, rig.path("gb.json"), kStrictInputLimit);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got->decoded)["k"], "中");
}

TEST(UlvoQMVFlow, MaterialShape) {
  struct Shape {
    const char* json;
    const char* subreason;  // "" for accepted
  };
  // An array is judged by every element: one null after a good object is enough to refuse it.
  // Empty containers have their own subreasons, apart from wrong element types.
  for (const Shape& s : std::vector<Shape>{
           {R"({"a":1})", ""},
           {R"([{"a":1},{"b":2}])", ""},
           {R"({})", "empty_material_object"},
           {R"([])", "empty_material_array"},
           {R"([{}])", "invalid_material_array"},
           {R"([1])", "invalid_material_array"},
           {R"([{"a":1},null])", "invalid_material_array"},
           {R"("text")", "invalid_material_shape"},
       }) {
    auto got = validateMaterialShape(Json::parse(s.json));
    // Looks at the first character because comparing two const char* values would compare
    // addresses, not text.
    if (*s.subreason == '\0') {
      EXPECT_TRUE(got) << s.json;
    } else {
      ASSERT_FALSE(got) << s.json;
      EXPECT_EQ(errors::SubreasonOf(got.error()), s.subreason) << s.json;
    }
  }
}

TEST(UlvoQMVFlow, PayloadNormalisationAndEmptiness) {
  // A blank string is a success without a value, not a parse error.
  auto blank = normalizeJSONPayload(ir::JSONValue(Json("  ")));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_TRUE(payloadEmpty(ir::JSONValue(Json("  "))));

  // A string is parsed as JSON text, so "{}" turns into an object. It has a value and is still
  // empty, which is why the two questions are asked separately.
  auto emptyObject = normalizeJSONPayload(ir::JSONValue(Json("{}")));
  ASSERT_TRUE(emptyObject && emptyObject->has_value());
  EXPECT_TRUE((*emptyObject)->is_object());
  EXPECT_TRUE(payloadEmpty(*emptyObject));

  // Bytes are parsed like text. Zero bytes do not count as an empty payload, though, unlike a
  // blank string.
  auto bytes = normalizeJSONPayload(ir::JSONValue(Json::binary({'[', '1', ']'})));
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ(**bytes, Json::parse("[1]"));
  EXPECT_FALSE(payloadEmpty(ir::JSONValue(Json::binary({}))));

  auto broken = normalizeJSONPayload(ir::JSONValue(Json("[1")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "upstream returned invalid JSON data");
  // A value that is neither text nor bytes passes through unchanged, an absent one stays absent,
  // and the number 0 is not empty.
  EXPECT_EQ(**normalizeJSONPayload(ir::JSONValue(Json(7))), Json(7));
  EXPECT_FALSE(normalizeJSONPayload(ir::JSONValue())->has_value());
  EXPECT_FALSE(payloadEmpty(ir::JSONValue(Json(0))));
}

TEST(UlvoQMVFlow, ScalarIDs) {
  EXPECT_EQ(scalarID(Json(" 42 ")), "42");
  EXPECT_EQ(scalarID(Json(42)), "42");
  EXPECT_EQ(scalarID(Json(1.5)), "1.5");
  // Large numbers are written out in full, since an ID in exponent form would not match the same
  // ID given as digits.
  EXPECT_EQ(scalarID(Json(1e21)), "1000000000000000000000");
  // 24 digits fit neither int64 nor a double exactly, so the literal's own digits have to be kept.
  EXPECT_EQ(scalarID(jsonstrict::MakeNumberLiteral("123456789012345678901234")), "123456789012345678901234");
  EXPECT_EQ(scalarID(Json(true)), "");
  EXPECT_EQ(scalarID(nullptr), "");
}

TEST(UlvoQMVFlow, TimestampsAreUTCWithTrimmedFraction) {
  using namespace std::chrono;
  sys_days day = year{2026} / 12 / 17;
  // No fraction is printed when it is zero, and trailing zeros are dropped: 120ms gives .12, not
  // .120.
  EXPECT_EQ(formatFlowTime(day + 14h + 5min + 7s), "2026-12-17T14:05:07Z");
  EXPECT_EQ(formatFlowTime(day + 1s + 120ms), "2026-12-17T00:00:01.12Z");
  // The cast brings the sum to the clock's own duration; all nine digits survive only where that
  // clock ticks in nanoseconds.
  EXPECT_EQ(formatFlowTime(time_point_cast<system_clock::duration>(day + nanoseconds(123456789))),
            "2026-12-17T00:00:00.123456789Z");
  Dependencies deps;
  deps.Now = [&] { return system_clock::time_point(day + 3s); };
  EXPECT_EQ(flowTimestamp(deps), "2026-12-17T00:00:03Z");
}

TEST(UlvoQMVFlow, EveryRunStartsWithDependencyAndCapabilityChecks) {
  FlowRig rig;
  // One absent dependency is enough to stop the run.
  rig.deps.Lister.reset();
  auto incomplete = rig.run({"check-category", "--work_dir", rig.tmp.str()});
  ASSERT_TRUE(incomplete.err);
  EXPECT_EQ(incomplete.err.Text(), "ulvo-qmv publishflow dependencies are incomplete");

  FlowRig denied;
  // The tool is denied by the capability check, so the refusal has to come before the call is
  // made.
  denied.caller->denied.insert(std::string(kRPCQueryMaterialAnalysisResult));
  auto refused = denied.run({"fetch-material-result", "--taskId", "1", "--out", denied.path("p.json")});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Find()->Reason, "qmv_tool_not_allowed");
  EXPECT_TRUE(denied.caller->calls.empty());
}

TEST(UlvoQMVFlow, ModesDoNotMix) {
  struct Mix {
    std::vector<std::string> args;
    const char* message;
  };
  FlowRig rig;
  // The first case also lacks --work_dir, yet the error names --taskId: mixed modes are reported
  // ahead of missing flags.
  for (const Mix& m : std::vector<Mix>{
           {{"--batch", "--taskId", "7"}, "--taskId is not valid in this mode"},
           {{"--batch", "--work_dir", "w", "--scene", "initial"}, "--scene is not valid in this mode"},
           {{"--taskId", "7", "--out", "p.json", "--batch-size", "50"}, "--batch-size is not valid in this mode"},
           {{"--taskId", "7", "--out", "p.json", "--task-map", "@m.json"}, "--task-map is not valid in this mode"},
       }) {
    std::vector<std::string> args{"fetch-material-result"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    auto got = rig.run(args);
    ASSERT_TRUE(got.err) << m.message;
    EXPECT_EQ(errMessage(got.err), m.message);
    EXPECT_EQ(errors::SubreasonOf(got.err), "incompatible_batch_flag");
  }
  EXPECT_TRUE(rig.caller->calls.empty());
}

TEST(UlvoQMVFlow, OutputGuardsCompareFilesNotSpellings) {
  FlowRig rig;
  // Meant for the last run; the two before it must be refused before any call.
  rig.caller->reply(kRPCQueryMaterialAnalysisResult, Json{{"a", 1}});
  auto same = rig.run({"fetch-material-result", "--taskId", "7", "--out", rig.path("p.json"), "--output",
                       rig.path("./p.json")});
  ASSERT_TRUE(same.err);
  EXPECT_EQ(errMessage(same.err), "workflow artifact path conflicts with --output");
  EXPECT_EQ(errors::SubreasonOf(same.err), "output_path_conflict");

  // A hard link is the same file under another name.
  rig.write("linked.json", "{}");
  // No clean-up of the path text can match these two names, so the guard has to compare the files
  // themselves.
  std::filesystem::create_hard_link(rig.path("linked.json"), rig.path("alias.json"));
  auto linked = rig.run({"fetch-material-result", "--taskId", "7", "--out", rig.path("linked.json"), "--output",
                         rig.path("alias.json")});
  ASSERT_TRUE(linked.err);
  EXPECT_EQ(errors::SubreasonOf(linked.err), "output_path_conflict");
  EXPECT_TRUE(rig.caller->calls.empty());

  // Letter case makes a different file here.
  auto cased = rig.run({"fetch-material-result", "--taskId", "7", "--out", rig.path("p.json"), "--output",
                        rig.path("P.json")});
  ASSERT_FALSE(cased.err) << cased.err.Text();

  // A bare tree: the flag is declared on the root, and the child has to find it by inheritance.
  cobracmd::Command root;
  root.PersistentFlags().String("output", "", "", "");
  auto* child = &root.AddCommand(std::make_unique<cobracmd::Command>());
  ASSERT_TRUE(root.PersistentFlags().Lookup("output")->value->Set(rig.path("state/sub/out.json")));
  auto inside = rejectFrameworkOutputTreeCollision(*child, {rig.path("state")});
  ASSERT_FALSE(inside);
  EXPECT_EQ(errMessage(inside.error()), "workflow-managed directory conflicts with --output");
  // "stat" is a prefix of "state/sub/out.json" as text but not a parent directory, so the
  // comparison must go by whole path components.
  EXPECT_TRUE(rejectFrameworkOutputTreeCollision(*child, {rig.path("stat")}));
  // A path equal to --output conflicts as well, not just a directory above it.
  EXPECT_FALSE(rejectFrameworkOutputTreeCollision(*child, {rig.path("state/sub/out.json")}));
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
