/*
 * Checks profile lookup, the rendered Markdown with its metrics, the row-key naming, and the
 * hookup to the output layer. Most tests run a table of cases through one call and compare whole
 * strings, so a change in spacing or wording shows up. Larger payloads live as fixture pairs on
 * disk, which can be rewritten from the current output. Two tests call the internal functions
 * directly to reach cases the built-in profiles do not set up.
 */
#include "output/agentview/agentview.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "jsonstrict/json.hpp"
#include "output/agentview/views.hpp"

namespace sellbox::output::agentview {
namespace {

using Value = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A decoding failure is recorded with the offending text, and a null value is returned so that the
// calling test can carry on.
Value decode(std::string_view text) {
  auto v = jsonstrict::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// A file that cannot be opened reads as an empty string. A missing golden therefore shows up as a
// text mismatch rather than as an error of its own.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test runner names the package's source folder; a compiler cache may
// have made __FILE__ relative to the build folder.
fs::path testdataDir() {
  const char* dir = std::getenv("SELLBOX_TEST_SRCDIR");
  // A variable that is set but empty counts as unset and leads to the source path below.
  if (dir != nullptr && *dir != '\0') return fs::path(dir) / "agentview" / "testdata";
  return fs::path(__FILE__).parent_path() / "testdata";
}

// Worked out during static initialization, so the environment variable has to be set before the
// process starts.
const fs::path kTestdata = testdataDir();

// Covers trimming, exact case and precedence. In the case that gives an account path with the shop
// RPC name, the account profile wins because it comes earlier in the registry.
TEST(LookupTest, MatchesCommandPathOrRPCNameInRegistryOrder) {
  struct Case {
    const char* path;
    const char* rpc;
    const char* want;  // nullptr: no profile
  } cases[] = {
      {"", "", nullptr},
      {"ulvo.advisor.data-compass-shop-summary", "", "ulvo.advisor.data-compass-shop-summary"},
      {" advisor.data.account-summary ", "", "advisor.data.account-summary"},
      {"anything", "data_compass_shop_summary", "ulvo.advisor.data-compass-shop-summary"},
      {"ulvo.advisor.data-compass-account-summary", "data_compass_shop_summary",
       "ulvo.advisor.data-compass-account-summary"},
      {"workflow.analysis-brief.fetch-all-data", "", "sellbox.workflow.analysis-brief.fetch-all-data"},
      {"", "data-compass-shop-summary", nullptr},  // the surface name is not the RPC name
      {"ADVISOR.DATA.ACCOUNT-SUMMARY", "", nullptr},
  };
  for (const auto& c : cases) {
    const Profile* p = Lookup(c.path, c.rpc);
    if (c.want == nullptr) {
      EXPECT_EQ(p, nullptr) << c.path << "/" << c.rpc;
    } else {
      // ASSERT leaves the test here on a null pointer, which keeps the next line from
      // dereferencing it.
      ASSERT_NE(p, nullptr) << c.path << "/" << c.rpc;
      EXPECT_EQ(p->ID, c.want);
    }
  }
}

// Fixtures under testdata/: NAME.json is rendered and compared with NAME.md
// (SELLBOX_UPDATE_GOLDEN=1 rewrites the .md files).
TEST(RenderMarkdownTest, Goldens) {
  struct Case {
    const char* name;
    const char* path;
    const char* rpc;
    const char* profile;
    // Expected TableCount, NestedTableCount, RowsShown and ColumnsShown, in that order.
    // profile_shop expects 13 columns, the number its view lists.
    std::int64_t tables, nested, rows, columns;
  } cases[] = {
      {"fallback_nested", "", "", "fallback", 3, 2, 5, 10},
      {"fallback_mixed", "", "", "fallback", 4, 3, 10, 21},
      {"fallback_scalars", "", "", "fallback", 1, 0, 5, 1},
      {"profile_shop", "ulvo.advisor.data-compass-shop-summary", "", "ulvo.advisor.data-compass-shop-summary", 1, 0, 3,
       13},
      {"profile_brief", "workflow.analysis-brief.fetch-all-data", "", "sellbox.workflow.analysis-brief.fetch-all-data",
       1, 0, 1, 5},
  };
  // Only the variable's presence counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("SELLBOX_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value payload = decode(readFile(kTestdata / (std::string(c.name) + ".json")));
    const MarkdownRendering r = RenderMarkdown(payload, c.path, c.rpc);
    const fs::path golden = kTestdata / (std::string(c.name) + ".md");
    // The temporary stream closes at the end of this statement, so the comparison below reads the
    // complete new file. In this mode the text check compares the output with itself, while the
    // metrics are still held to the table.
    if (update) std::ofstream(golden, std::ios::binary) << r.Text;
    EXPECT_EQ(r.Text, readFile(golden));
    const MarkdownMetrics& m = r.Metrics;
    EXPECT_TRUE(m.Enabled);
    EXPECT_EQ(m.Profile, c.profile);
    // The profile name in the table also decides the expected source and fallback count, so a case
    // needs no columns for them.
    EXPECT_EQ(m.ProfileSource, std::string(c.profile) == "fallback" ? "fallback" : "builtin");
    EXPECT_EQ(m.FallbackCount, std::string(c.profile) == "fallback" ? 1 : 0);
    EXPECT_EQ(m.Bytes, static_cast<std::int64_t>(r.Text.size()));
    EXPECT_EQ(m.TableCount, c.tables);
    EXPECT_EQ(m.NestedTableCount, c.nested);
    EXPECT_EQ(m.RowsShown, c.rows);
    EXPECT_EQ(m.ColumnsShown, c.columns);
  }
}

// Whole outputs for payloads at the edges. The wrapper is dropped when success is the boolean
// true, whereas the string "true" is ordinary data and stays as a column. Under a profile, an
// empty array and a blank string both give the view's own empty text, and a lone number is printed
// below the title.
TEST(RenderMarkdownTest, SmallPayloads) {
  struct Case {
    const char* payload;
    const char* path;
    const char* want;
  } cases[] = {
      {"null", "", "No results\n"},
      {R"({"success": true, "data": null})", "", "No results\n"},
      {R"("a | b")", "", "a \\| b\n"},
      {R"({"success": "true", "data": [1]})", "", "## result\n\n| data | success |\n| --- | --- |\n| 1 | true |\n"},
      {R"({})", "", "{}\n"},
      {R"({"success": true, "data": []})", "advisor.data.account-summary", "暂无员工经营数据\n"},
      {R"({"success": true, "data": "  "})", "advisor.data.account-summary", "暂无员工经营数据\n"},
      {R"({"success": true, "data": 7})", "advisor.data.account-summary", "### 员工经营数据\n\n7\n"},
      // No "data" to select: the profile gives way to the fallback view.
      {R"({"rows": [{"a": 1}]})", "advisor.data.account-summary", "## rows\n\n| a |\n| --- |\n| 1 |\n"},
      // One key that is not a date: no expansion at all.
      {R"([{"2024-05-01": [{"a": 1}], "x": []}])", "",
       "## items\n\n| row | x |\n| --- | --- |\n| 1 |  |\n\n## 2024-05-01\n\n| 2024-05-01_row | row | a |\n| --- | --- "
       "| --- |\n| 1 | 1 | 1 |\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderMarkdown(decode(c.payload), c.path, "").Text, c.want) << c.payload;
  }
}

TEST(RenderMarkdownTest, ProfileRowLimit) {
  // One count exactly at the built-in limit of 30 and one just past it, so the note and the
  // truncated flag must change between them.
  for (int n : {30, 31}) {
    Value rows = Value::array();
    // nlohmann reads a braced list of pairs that begin with a string as an object, so the first
    // row is {"fullName": "e0"}.
    for (int i = 0; i < n; ++i) rows.push_back({{"fullName", "e" + std::to_string(i)}});
    const MarkdownRendering r = RenderMarkdown({{"data", rows}}, "advisor.data.account-summary", "");
    const bool note = r.Text.ends_with("\nShowing 30 / 31 rows.\n");
    EXPECT_EQ(note, n == 31) << n;
    EXPECT_EQ(r.Metrics.RowsShown, 30);
    EXPECT_EQ(r.Metrics.RowsTotal, n);
    EXPECT_EQ(r.Metrics.Truncated, n == 31);
    // Names start at e0, so e30 is the 31st row, the one the limit must cut. With 30 rows it does
    // not exist.
    EXPECT_EQ(r.Text.find("e30"), std::string::npos);
  }
}

TEST(RenderProfileTest, ViewsWithoutColumns) {
  Profile p;
  p.DefaultView = "v";
  p.FieldLabels = {{"a.b", " 标签 "}};
  // Blank title, no columns and a limit of 2, so headings disappear, columns come from the data
  // and truncation needs only three rows.
  p.Views["v"] = View{"", "$.data", {}, 2, ""};

  // Flattening gives eleven fields: a.b, a.c and k0 to k8. Ten are shown and k8 is left out, which
  // makes one omitted field. The view's limit of 2 does not apply to fields. The label is looked
  // up by the dotted path a.b and printed without its spaces.
  Value object = decode(R"({"data": {"a": {"b": 1, "c": [1, 2]}, "k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4,
                           "k5": 5, "k6": 6, "k7": 7, "k8": "x|y"}})");
  auto r = agentview_internal::RenderProfile(p, object);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text,
            "| Field | Value |\n| --- | --- |\n| 标签 | 1 |\n| a.c | 2 items |\n| k0 | 0 |\n| k1 | 1 |\n"
            "| k2 | 2 |\n| k3 | 3 |\n| k4 | 4 |\n| k5 | 5 |\n| k6 | 6 |\n| k7 | 7 |\n");
  EXPECT_EQ(r->Metrics.OmittedFields, 1);
  EXPECT_TRUE(r->Metrics.Lossy);

  r = agentview_internal::RenderProfile(p, decode(R"({"data": ["x", {"z": 1}, 3]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "| z |\n| --- |\n| 1 |\n\nShowing 2 / 3 rows.\n");  // "x" takes a slot of the limit

  // With no object among the values there are no columns to derive, so the rows become a bullet
  // list and the inner array is shown by its item count.
  r = agentview_internal::RenderProfile(p, decode(R"({"data": ["x", [1], 3]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "- x\n- 1 items\n\nShowing 2 / 3 rows.\n");

  // A default view missing from Views yields no result, which is what sends the public renderer to
  // its fallback.
  p.DefaultView = "missing";
  EXPECT_FALSE(agentview_internal::RenderProfile(p, object).has_value());
}

// The expected keys use the last dotted segment in lower case, without a list suffix or plural
// ending, so data.records gives record_row. When nothing is left, as for "s" or blanks, the key is
// plain row.
TEST(FallbackRowKeyTest, Names) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"orderList", "order_row"},
      {"data.records", "record_row"},
      {"categories", "category_row"},
      {"Products", "product_row"},
      {"  ", "row"},
      {"s", "row"},
      {"a.itemlist", "item_row"},
      {"Éclairs", "éclair_row"},
      {"data", "data_row"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentview_internal::FallbackRowKey(c.name), c.want) << c.name;
}

TEST(InstallTest, RegistersWithTheOutputWriters) {
  Install();
  // Calls the output layer's function rather than this namespace's own, so it passes only if the
  // registration took effect.
  auto r = output::RenderMarkdown(decode(R"([1, 2])"), "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "| value |\n| --- |\n| 1 |\n| 2 |\n");
  // The renderer is shared by the process, so an empty one is put in its place to keep this test
  // from affecting others.
  output::SetMarkdownRenderer({});
}

}  // namespace
}  // namespace sellbox::output::agentview
