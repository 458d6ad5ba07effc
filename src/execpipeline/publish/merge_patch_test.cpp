// Tests of merge patches: the schema problems and actions of single operations, document structure checks and
// the dry run, and the schema-version fix written back to the patch file. Each case runs in both the pipeline
// variant (numbers as doubles) and the command variant (numbers as written) where the two differ.
#include "execpipeline/publish/merge_patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Decodes with numbers kept as written, so 1.50 stays "1.50" and 1e6 stays "1e6", which is how the
// command variant sees its input. The result is dereferenced without a check, so the text handed
// in must be valid JSON.
Json mpExact(std::string_view text) {
  jsonstrict::DecodeOptions o;
  o.numbers = jsonstrict::NumberMode::Exact;
  return *jsonstrict::Decode(text, o);
}

// Goes through the exact decoder first and converts afterwards, so both variants share one parser
// and differ only in how numbers are held: 100 and 100.0 end up as the same double here.
Json mpPipeline(std::string_view text) { return patchNumbersAsDoubles(mpExact(text)); }

// Joins the problems with " | " in the order they were found, so one string comparison pins their
// text, number and order; an empty string means the operation is well formed. The operation is
// decoded exactly for both variants, and only the variant argument changes the check.
std::string mpProblems(std::string_view op, PatchVariant v = PatchVariant::Pipeline) {
  std::string out;
  for (const auto& p : patchValidateOpSchema(mpExact(op), v)) out += (out.empty() ? "" : " | ") + p;
  return out;
}

// Each expected string is the whole problem list, so an extra or reordered problem fails the case.
// The primary key rule depends on the list's name: "productSkuList" matched on price alone is
// refused, while the modify on "x" matches on "a" without complaint. Problems inside a modify
// carry their position, as in "sub_op[1]: ".
TEST(MergePatchOps, SchemaProblems) {
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {R"({"path":"a"})", "op missing required field 'action'"},
      {R"({"action":3,"path":"a"})", "'action' must be a string, got number"},
      {R"({"action":"replace","path":"a"})",
       "unknown action \"replace\" (allowed: [append delete modify remove reorder set upsert])"},
      {R"({"action":"set","path":"a"})", "action 'set' missing required field 'value'"},
      {R"({"action":"set","path":7,"value":1})", "'path' must be a string, got number"},
      {R"({"action":"delete","path":"productSkuList[0].price"})",
       "path 'productSkuList[0].price' contains '[]' — array indices are forbidden; use match-based actions "
       "(remove/upsert/modify) instead"},
      {R"({"action":"delete","path":"a..b"})", "path 'a..b' has empty segment"},
      {R"({"action":"delete","path":"a.标题"})",
       "path 'a.标题' segment '标题' has invalid characters (only alphanumerics and underscore allowed)"},
      {R"({"action":"delete","path":""})", "path must be non-empty string, got \"\""},
      {R"({"action":"remove","path":"productSkuList","match":{"price":1}})",
       "action 'remove' on 'productSkuList': match must include primary key 'skuCode'"},
      {R"({"action":"upsert","path":"x","match":{},"value":1})", "action 'upsert' requires non-empty 'match' object"},
      {R"({"action":"modify","path":"x","match":{"a":1},"operations":[{"action":"set","path":"b"},5]})",
       "sub_op[0]: action 'set' missing required field 'value' | sub_op[1]: op must be object, got number"},
      {R"({"action":"reorder","path":"x","by":"","order":{}})",
       "reorder requires non-empty 'by' string | reorder requires 'order' list"},
      {R"({"action":"remove","path":"imageList","match":{"imgUrl":"u"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mpProblems(c.op), c.want) << c.op;
  // The command variant takes a missing or odd action as the empty name.
  EXPECT_EQ(mpProblems(R"({"path":"a"})", PatchVariant::Command),
            "unknown action \"\" (allowed: [append delete modify remove reorder set upsert])");
}

// One operation applied to one product. The product afterwards is given for failures and warnings
// too, so a case also pins what a failed operation leaves behind.
struct ApplyCase {
  const char* name;
  const char* product;
  const char* op;
  const char* status;
  const char* error;  // "" when none
  const char* after;  // the product afterwards
};

// Cases that look alike differ on purpose. A remove whose parent object is absent ("a.l" on {})
// only warns, but one whose parent exists without the key ("l" on {}) fails. A failing modify is
// not rolled back: its first sub-operation has already set "a" to 1, and that stays in the
// product. A reorder puts the listed elements first and keeps the rest in their old order, so a,
// b, c with order [b, x] becomes b, a, c, with a warning for x.
TEST(MergePatchOps, ApplyActions) {
  const ApplyCase cases[] = {
      {"set creates objects", R"({})", R"({"action":"set","path":"basicInfo.productTitle","value":"N"})", "OK", "",
       R"({"basicInfo":{"productTitle":"N"}})"},
      {"set through a scalar", R"({"a":1})", R"({"action":"set","path":"a.b","value":2})", "FAIL",
       "at 'a': expected object, got number", R"({"a":1})"},
      {"set null keeps the key", R"({"a":1})", R"({"action":"set","path":"a","value":null})", "OK", "", R"({"a":null})"},
      {"delete absent", R"({})", R"({"action":"delete","path":"x.y"})", "WARN", "path 'x.y' not present", R"({})"},
      {"append to absent list", R"({})", R"({"action":"append","path":"l","value":1})", "OK", "", R"({"l":[1]})"},
      {"append to non-list", R"({"l":null})", R"({"action":"append","path":"l","value":1})", "FAIL",
       "'l' is not a list", R"({"l":null})"},
      {"remove every match", R"({"l":[{"k":1},{"k":2},{"k":1}]})", R"({"action":"remove","path":"l","match":{"k":1}})",
       "OK", "", R"({"l":[{"k":2}]})"},
      {"remove nothing", R"({"l":[{"k":1}]})", R"({"action":"remove","path":"l","match":{"k":3}})", "WARN",
       "no element in 'l' matches map[k:3]", R"({"l":[{"k":1}]})"},
      {"remove under absent object", R"({})", R"({"action":"remove","path":"a.l","match":{"k":3}})", "WARN",
       "array at 'a.l' not present", R"({})"},
      {"remove from absent key", R"({})", R"({"action":"remove","path":"l","match":{"k":3}})", "FAIL",
       "'l' is not a list", R"({})"},
      {"upsert creates", R"({})", R"({"action":"upsert","path":"l","match":{"k":1},"value":{"k":1}})", "OK", "",
       R"({"l":[{"k":1}]})"},
      {"upsert replaces", R"({"l":[{"k":1,"v":0}]})",
       R"({"action":"upsert","path":"l","match":{"k":1},"value":{"k":1,"v":9}})", "OK", "", R"({"l":[{"k":1,"v":9}]})"},
      {"upsert ambiguous", R"({"l":[{"k":1},{"k":1}]})", R"({"action":"upsert","path":"l","match":{"k":1},"value":{}})",
       "FAIL", "match map[k:1] hits 2 elements in 'l'; require unique", R"({"l":[{"k":1},{"k":1}]})"},
      {"modify stops at the first failure", R"({"l":[{"k":1}]})",
       R"({"action":"modify","path":"l","match":{"k":1},"operations":[{"action":"set","path":"a","value":1},
          {"action":"append","path":"k","value":2},{"action":"set","path":"c","value":3}]})",
       "FAIL", "sub-op failed: 'k' is not a list", R"({"l":[{"k":1,"a":1}]})"},
      {"modify gathers warnings", R"({"l":[{"k":1}]})",
       R"({"action":"modify","path":"l","match":{"k":1},"operations":[{"action":"delete","path":"z"}]})", "WARN",
       "sub-op warnings: path 'z' not present", R"({"l":[{"k":1}]})"},
      {"modify without match", R"({"l":[]})",
       R"({"action":"modify","path":"l","match":{"k":1},"operations":[{"action":"delete","path":"z"}]})", "FAIL",
       "no element in 'l' matches map[k:1]", R"({"l":[]})"},
      {"modify under absent object", R"({})",
       R"({"action":"modify","path":"a.l","match":{"k":1},"operations":[{"action":"delete","path":"z"}]})", "FAIL",
       "path 'a.l': at 'a': key not present", R"({})"},
      {"reorder with unknown entry", R"({"l":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
       R"({"action":"reorder","path":"l","by":"id","order":["b","x"]})", "WARN",
       "reorder on 'l': order contains keys not found in array: x", R"({"l":[{"id":"b"},{"id":"a"},{"id":"c"}]})"},
      {"reorder keeps non-objects", R"({"l":[5,{"id":2},{"id":1}]})",
       R"({"action":"reorder","path":"l","by":"id","order":[1,2]})", "OK", "", R"({"l":[{"id":1},{"id":2},5]})"},
      {"reorder absent list", R"({})", R"({"action":"reorder","path":"a.l","by":"id","order":[]})", "FAIL",
       "array at 'a.l' not present", R"({})"},
      {"numeric match", R"({"ladderPriceList":[{"minQuantity":100.0,"p":1}]})",
       R"({"action":"remove","path":"ladderPriceList","match":{"minQuantity":100}})", "OK", "",
       R"({"ladderPriceList":[]})"},
  };
  for (const auto& c : cases) {
    // The operation edits its document in place, so each case decodes a fresh one.
    Json doc = mpPipeline(c.product);
    // The index is 4 rather than 0 so that a report which ignored the argument and used zero would
    // be noticed.
    Json report = patchApplyOp(doc, mpPipeline(c.op), 4);
    EXPECT_EQ(report["op_index"], 4) << c.name;
    EXPECT_EQ(report["status"], c.status) << c.name;
    // A report without an "error" key reads as "", which is how the table writes a case with no
    // error.
    EXPECT_EQ(report.value("error", ""), c.error) << c.name;
    // Compares by value, so the way a number was written cannot fail a case; the dump shows the
    // actual document when it differs.
    EXPECT_TRUE(patchValuesEqual(doc, mpPipeline(c.after))) << c.name << ": " << doc.dump();
  }
}

// Covers where the command variant departs from the pipeline: a modify that goes on after a
// failure and counts the failures, another wording for unknown reorder keys, and numbers printed
// as written.
TEST(MergePatchOps, CommandVariantPoints) {
  Json doc = mpExact(R"({"l":[{"k":1,"p":1e6}]})");
  Json modify = mpExact(R"({"action":"modify","path":"l","match":{"k":1},"operations":[
      {"action":"append","path":"k","value":1},{"action":"set","path":"n","value":2},
      {"action":"append","path":"p","value":1}]})");
  // Both "k" and "p" hold numbers, so the two appends fail while the set between them succeeds,
  // giving "2 sub-op(s) failed". The pipeline variant would stop at the first append and report
  // that error alone.
  Json report = patchApplyOp(doc, modify, 0, PatchVariant::Command);
  EXPECT_EQ(report["status"], "FAIL");
  EXPECT_EQ(report["error"], "2 sub-op(s) failed");
  EXPECT_EQ(doc["l"][0]["n"], 2);  // every sub-operation ran

  Json list = mpExact(R"({"l":[{"id":"a"}]})");
  report = patchApplyOp(list, mpExact(R"({"action":"reorder","path":"l","by":"id","order":["a","x","y"]})"), 0,
                        PatchVariant::Command);
  // The command variant puts the unknown keys in brackets and does not name the list, unlike the
  // pipeline's "reorder on 'l': ..." text.
  EXPECT_EQ(report["error"], "order keys not found in array: [x y]");

  // Numbers print as written in the command variant, as doubles in the pipeline's.
  const char* miss = R"({"action":"remove","path":"l","match":{"p":1000000.50}})";
  // The list exists but is empty, so the remove gets past the list check and fails to match, which
  // is what puts the match value into the error text.
  Json cmdDoc = mpExact(R"({"l":[]})");
  EXPECT_EQ(patchApplyOp(cmdDoc, mpExact(miss), 0, PatchVariant::Command)["error"],
            "no element in 'l' matches map[p:1000000.50]");
  Json pipeDoc = mpPipeline(R"({"l":[]})");
  EXPECT_EQ(patchApplyOp(pipeDoc, mpPipeline(miss), 0)["error"],
            "no element in 'l' matches map[p:1.0000005e+06]");
}

// Decodes base and patch the same way, so both documents hold their numbers in the form the chosen
// variant works with.
Json mpValidate(std::string_view base, std::string_view patch, PatchVariant v = PatchVariant::Pipeline) {
  return v == PatchVariant::Pipeline ? patchValidateDocument(mpPipeline(base), mpPipeline(patch), v)
                                     : patchValidateDocument(mpExact(base), mpExact(patch), v);
}

// Ten entries give ten errors, one each, since an entry is dropped at its first fault: "patch_0"
// also has an empty operations list, but only its index is reported. Duplicates are judged by the
// key's text, not its number, so "patch_01" does not clash with "patch_1". A key counts as seen
// even when its body was refused, which is why the second "patch_01" is a duplicate. The two-key
// entry at position 0 does not register its "patch_1", so the later one is judged on its body.
TEST(MergePatchDocument, StructureErrors) {
  const char* base = R"([{"a":1},{"b":2}])";
  Json r = mpValidate(base, R"({"schema_version":"v2","merge_patches":[
      {"patch_1":{"operations":[{"action":"delete","path":"a"}]},"x":1},
      {"patch_0":{"operations":[]}}, {"patch_3":{"operations":[]}},
      {"patch_x":{}}, {"patch_":{}}, {"pat":{}},
      {"patch_2":[]}, {"patch_1":{}}, {"patch_01":{"operations":[]}}, {"patch_01":{}}]})");
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["summaries"], Json::array());
  // The entries with the j delimiter contain a closing parenthesis followed by a quote, which
  // would end a plain raw string early.
  const char* want[] = {
      R"({"stage":"structure","patch_pos":0,"error":"each merge_patches entry must be a single-key object {patch_<N>: {...}}"})",
      R"j({"stage":"structure","patch":"patch_0","error":"product index 0 out of range (base has 2 products)"})j",
      R"j({"stage":"structure","patch":"patch_3","error":"product index 3 out of range (base has 2 products)"})j",
      R"({"stage":"structure","patch":"patch_x","error":"patch key suffix must be integer"})",
      R"({"stage":"structure","patch":"patch_","error":"patch key suffix must be integer"})",
      R"({"stage":"structure","patch":"pat","error":"key must match 'patch_<N>'"})",
      R"({"stage":"structure","patch":"patch_2","error":"patch body must be object"})",
      R"({"stage":"structure","patch":"patch_1","error":"patch body must have 'operations' list"})",
      R"({"stage":"structure","patch":"patch_01","error":"'operations' list is empty"})",
      R"({"stage":"structure","patch":"patch_01","error":"duplicate patch key in merge_patches"})",
  };
  // Must stop the test on a mismatch: indexing a non-const JSON array past its end appends nulls
  // instead of failing. The comparisons below also depend on key order, because ordered_json
  // objects compare as sequences.
  ASSERT_EQ(r["errors"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(r["errors"][i], Json::parse(want[i])) << i;

  // An empty patch list passes, and the absent "schema_version" goes unreported because the
  // pipeline variant leaves the version to its caller.
  Json empty = mpValidate(base, R"({"merge_patches":[]})");
  EXPECT_TRUE(empty["ok"]);
  // An object in place of the list gets the same error as a missing key. The pipeline variant
  // still gives an empty "summaries" here.
  Json missing = mpValidate(base, R"({"merge_patches":{}})");
  EXPECT_EQ(missing, Json::parse(R"({"ok":false,"schema_version":"v2","summaries":[],
      "errors":[{"stage":"patch","error":"missing 'merge_patches' list"}]})"));
}

// A bad operation does not stop the rest from being checked. "replace" is reported twice, by the
// schema check and again by the dry run. The number 7 is only a schema error and is left out of
// the dry run, so "delete" is operation 2 in the document but 1 in the warning, and the summary
// counts three: set OK, delete WARN, replace FAIL. The second base product is a number, so its
// patch gets a single error with no "op_index".
TEST(MergePatchDocument, SchemaAndDryRun) {
  Json r = mpValidate(R"([{"a":1}, 5])", R"({"merge_patches":[
      {"patch_1":{"operations":[{"action":"replace","path":"a"}, 7, {"action":"delete","path":"zz"},
                               {"action":"set","path":"a","value":2}]}},
      {"patch_2":{"operations":[{"action":"delete","path":"a"}]}}]})");
  const std::string unknown = "unknown action \"replace\" (allowed: [append delete modify remove reorder set upsert])";
  Json want = Json::parse(R"([
      {"stage":"schema","patch":"patch_1","op_index":0,"error":""},
      {"stage":"schema","patch":"patch_1","op_index":1,"error":"op must be object, got number"},
      {"stage":"dry-run","patch":"patch_1","op_index":0,"action":"replace","path":"a","error":""},
      {"stage":"dry-run","patch":"patch_2","error":"base product must be object"}])");
  // Fills in the "error" keys already present as empty strings. Assigning to an existing key keeps
  // its place, which the order-sensitive comparison below needs.
  want[0]["error"] = unknown;
  want[2]["error"] = unknown;
  EXPECT_EQ(r["errors"], want);
  // The dry run numbers the operations among the object ones.
  EXPECT_EQ(r["summaries"], Json::parse(R"([
      {"patch":"patch_1","product_index":0,"summary":"3 ops: 1 OK, 1 WARN, 1 FAIL"},
      {"patch":"patch_1","op_index":1,"warning":"path 'zz' not present"}])"));
}

// A wrong version is an error here but does not end the check: the patch is still dry-run, and
// "actual" repeats the value found, even one that is not a string. With no patch list as well,
// both errors are reported.
TEST(MergePatchDocument, CommandVariantSchemaVersion) {
  Json r = mpValidate(R"([{"a":1}])", R"({"schema_version":3,"merge_patches":[
      {"patch_1":{"operations":[{"action":"delete","path":"a"}]}}]})", PatchVariant::Command);
  EXPECT_FALSE(r["ok"]);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0], Json::parse(R"({"stage":"patch","field":"schema_version","expected":"v2","actual":3,
      "error":"schema_version must be \"v2\""})"));
  EXPECT_EQ(r["summaries"].size(), 1u);  // still dry-run
  Json noList = mpValidate(R"([])", R"({"schema_version":"v1"})", PatchVariant::Command);
  EXPECT_FALSE(noList.contains("summaries"));
  EXPECT_EQ(noList["errors"].size(), 2u);
}

// Replaces the whole file and writes the bytes unchanged, byte-order mark included. The temporary
// stream closes at the end of the statement, so the data is in the file before the caller goes on.
void mpWriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Either a wrong version or a byte-order mark is enough to cause a rewrite; the second case is
// already "v2" and is rewritten for its mark alone.
TEST(MergePatchFiles, SchemaVersionFixIsWrittenBack) {
  strutil::ScopedTempDir dir("merge-patch");
  const std::string base = dir.str() + "/infer_category_result.json";
  const std::string patch = dir.str() + "/merge_patch.json";
  mpWriteFile(base, R"([{"t":"x"}])");
  struct Case {
    const char* name;
    std::string bytes;
    bool rewritten;
  } cases[] = {
      {"old version", R"({"schema_version":"v1","z":1.50,"merge_patches":[],"a":"<&>"})", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\":\"v2\",\"merge_patches\":[]}", true},
      {"already plain v2", R"({"schema_version":"v2","merge_patches":[]})", false},
  };
  for (const auto& c : cases) {
    mpWriteFile(patch, c.bytes);
    ::chmod(patch.c_str(), 0640);
    auto r = validateAndFixMergePatch(base, patch);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_TRUE((*r)["ok"]) << c.name;
    if (!c.rewritten) {
      // The input has no final newline and no indentation, so equal bytes show that an acceptable
      // file was not reformatted.
      EXPECT_EQ(strutil::ReadTestFile(patch), c.bytes) << c.name;
      continue;
    }
    const std::string text = strutil::ReadTestFile(patch);
    EXPECT_EQ(text.back(), '\n') << c.name;
    // The space after the colon appears in none of the inputs, so finding it shows the text came
    // from the rewrite.
    EXPECT_NE(text.find("\"schema_version\": \"v2\""), std::string::npos) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(patch.c_str(), &st), 0);
    // The rewrite has to carry over the file's permissions, set to 0640 before the call; the mask
    // drops the file type bits that stat also returns.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
  }
  // Keys sorted, numbers as written, HTML characters escaped.
  mpWriteFile(patch, cases[0].bytes);
  ASSERT_TRUE(validateAndFixMergePatch(base, patch).has_value());
  // Compared byte for byte, which also pins the two-space indent, the empty list on one line and
  // the final newline. The number stays 1.50 although the pipeline variant validates with doubles,
  // so the rewrite must work from the exact form.
  EXPECT_EQ(strutil::ReadTestFile(patch),
            "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"merge_patches\": [],\n  \"schema_version\": \"v2\",\n"
            "  \"z\": 1.50\n}\n");
}

// The steps build on each other: each write removes the previous fault, so the next check is
// reached. The order of the reasons shows that the base file is judged before the patch file.
TEST(MergePatchFiles, InputErrors) {
  strutil::ScopedTempDir dir("merge-patch");
  const std::string base = dir.str() + "/infer_category_result.json";
  const std::string patch = dir.str() + "/merge_patch.json";
  // Reads both files anew on each call and reduces the outcome to the error's reason, or "ok" when
  // a verdict came back, whatever that verdict says.
  auto reason = [&]() {
    auto r = validateAndFixMergePatch(base, patch);
    return r ? std::string("ok") : r.error().Find()->Reason;
  };
  EXPECT_EQ(reason(), "base_file_read_error");
  mpWriteFile(base, R"({"a":1})");
  EXPECT_EQ(reason(), "base_file_invalid");
  // A base of null counts as usable, unlike the object before it, so the failure moves on to the
  // patch file, which does not exist yet.
  mpWriteFile(base, "null");
  EXPECT_EQ(reason(), "patch_file_read_error");
  mpWriteFile(patch, "[1]");
  EXPECT_EQ(reason(), "patch_file_invalid");
  mpWriteFile(patch, R"({"schema_version":"v2","merge_patches":[]})");
  EXPECT_EQ(reason(), "ok");
}

// Takes the step through its outcomes on one directory: base file missing, patch unparsable, patch
// with a bad operation, and patch that only warns.
TEST(MergePatchStep, HaltsAndPasses) {
  strutil::ScopedTempDir dir("merge-patch");
  const std::string patch = dir.str() + "/merge_patch.json";
  // Builds a new flow state for each run, so output from an earlier run cannot leak into the next.
  // Gives "ok", "halt" or the text of a real error, together with the step's output, which stays
  // null when the step stored none.
  auto run = [&]() {
    FlowState state;
    state.Values.emplace();
    (*state.Values)["work_dir"] = dir.str();
    (*state.Values)["patch_file"] = patch;
    auto r = stepValidatePatchContent(ctx::Context(), state);
    Json out;
    // The cast needs the stored type to be exactly ordered_json; any other JSON type would throw
    // bad_any_cast.
    if (auto it = state.Values->find(kOutputKey); it != state.Values->end()) out = std::any_cast<Json>(it->second);
    return std::pair{r.has_value() ? std::string("ok") : IsFlowHalted(r.error()) ? "halt" : r.error().Text(), out};
  };
  auto [r1, out1] = run();
  EXPECT_EQ(r1, "halt");
  EXPECT_EQ(out1["status"], "pending_dependency");
  // The patch file is missing too at this point, but only the base file is listed.
  EXPECT_EQ(out1["missing"], Json::array({"infer_category_result.json"}));

  mpWriteFile(dir.str() + "/infer_category_result.json", R"([{"a":1}])");
  mpWriteFile(patch, "{");
  auto [r2, out2] = run();
  EXPECT_EQ(out2["status"], "pending_fix");
  EXPECT_NE(out2["next_step"].get<std::string>().find("。修正后重试 material-collect"), std::string::npos);

  mpWriteFile(patch, R"({"schema_version":"v2","merge_patches":[{"patch_1":{"operations":[{"action":"nope"}]}}]})");
  auto [r3, out3] = run();
  EXPECT_EQ(out3["message"], "patch 内容校验未通过");
  // The single bad operation accounts for both entries.
  EXPECT_EQ(out3["details"].size(), 2u);

  // The base product has no "q", so the delete only warns. Warnings are kept in the summaries
  // rather than the errors, which leaves the verdict ok.
  mpWriteFile(patch, R"({"schema_version":"v2","merge_patches":[{"patch_1":{"operations":[{"action":"delete","path":"q"}]}}]})");
  EXPECT_EQ(run().first, "ok");  // warnings do not halt
}

}  // namespace
}  // namespace sellbox::execpipeline
