/*
 * Runs the template export flow end to end on JSON files in a temporary directory, then checks the
 * payload and the workbooks left on disk. The fixture writes the input below "in", so templates
 * land there too unless out_dir names another place. Files stay between runs of one test, and the
 * naming test counts on that, since a template that exists changes the next name. A halt comes
 * back as a payload with a status, while a failure comes back as an error, and the tests keep the
 * two apart.
 */
#include "execpipeline/excel/template_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "errors/test_support.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/display_reader.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Local date as MMDD, matching the suffix of dated templates. tm_mon counts from zero, so 5 March
// has tm_mon 2 and gives "0305".
std::string teTestToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02d}{:02d}", local.tm_mon + 1, local.tm_mday);
}

class TemplateExportTest : public ::testing::Test {
 protected:
  // Returns the path of the written file. A second call with the default name replaces
  // products.json but leaves the templates already beside it. The stream is a temporary, so it is
  // flushed and closed before the path is handed out.
  std::string input(const Json& products, const std::string& name = "products.json") {
    const fs::path p = dir_.path() / "in" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << products.dump();
    return p.string();
  }

  // The step's payload, or its error.
  std::expected<Json, errors::Error> run(Json params) {
    // A halt counts as a successful run here: its status and message arrive in the payload, so
    // callers must look at those and not just at has_value().
    FlowState state;
    state.Params = std::move(params);
    auto ran = newExportTemplateExcelFlow().ExecuteWithStderr(ctx::Context::Background(), state);
    if (!ran) return std::unexpected(ran.error());
    return std::any_cast<Json>(ran->Payload);
  }

  std::vector<std::string> namesOf(const Json& out) {
    std::vector<std::string> names;
    for (const Json& p : out["templatePaths"]) names.push_back(fs::path(p.get<std::string>()).filename().string());
    return names;
  }

  strutil::ScopedTempDir dir_{"template-export"};
};

Json product(std::string title) {
  return Json{{"basicInfo", {{"productTitle", std::move(title)}, {"images", {"https://cdn/a.jpg"}}}},
              {"trade", {{"sku", {{{"unitPrice", 12}}}}}}};
}

TEST_F(TemplateExportTest, NamesSingleAndNumberedTemplates) {
  const std::string today = teTestToday();
  const std::string single = input(product("Cup"));
  const Json params = {{"in", single}, {"category", "杯子"}};
  // The order of these three runs matters. The first finds no template and takes the plain name,
  // the second finds that file and adds the date, and the third writes the dated name again
  // instead of looking for another free one.
  EXPECT_EQ(namesOf(*run(params)), std::vector<std::string>{"杯子发品模版.xlsx"});
  EXPECT_EQ(namesOf(*run(params)), std::vector<std::string>{"杯子发品模版" + today + ".xlsx"});
  EXPECT_EQ(namesOf(*run(params)), std::vector<std::string>{"杯子发品模版" + today + ".xlsx"});

  // A list of one is named like a single product; with_date dates it.
  const std::string one = input(Json::array({product("Cup")}));
  // Neither "new" nor "new/dir" exists yet, so the run has to create the whole path before it can
  // save.
  const fs::path out = dir_.path() / "new" / "dir";
  Json listed = {{"in", one}, {"category", "碗"}, {"out_dir", out.string()}};
  EXPECT_EQ(namesOf(*run(listed)), std::vector<std::string>{"碗发品模版.xlsx"});
  listed["with_date"] = true;
  EXPECT_EQ(namesOf(*run(listed)), std::vector<std::string>{"碗发品模版" + today + ".xlsx"});

  // Several products are numbered; with_date has no effect on them.
  const std::string three = input(Json::array({product("A"), product("B"), product("C")}));
  const Json many = {{"in", three}, {"category", "盘"}, {"with_date", true}};
  auto first = run(many);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(namesOf(*first), (std::vector<std::string>{"盘发品模版_1.xlsx", "盘发品模版_2.xlsx", "盘发品模版_3.xlsx"}));
  // templateName carries neither the number nor the date, although the file names do.
  EXPECT_EQ((*first)["templateName"], "盘发品模版");
  EXPECT_EQ((*first)["productCount"], 3);
  // The numbered files of the first run now exist, so the date follows the number: "_1" becomes
  // "_1_" plus MMDD.
  EXPECT_EQ(namesOf(*run(many)), (std::vector<std::string>{"盘发品模版_1_" + today + ".xlsx", "盘发品模版_2_" + today + ".xlsx",
                                                          "盘发品模版_3_" + today + ".xlsx"}));
  EXPECT_TRUE(fs::exists(dir_.path() / "in" / "杯子发品模版.xlsx"));
}

TEST_F(TemplateExportTest, WritesTheFourSheets) {
  const std::string in = input(product("Steel <Cup>"));
  auto out = run(Json{{"in", in}, {"category", "杯子"}});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  auto wb = xlsx::DisplayWorkbook::OpenFile((*out)["templatePaths"][0].get<std::string>());
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"模版信息", "商品图策略", "使用说明", "基线JSON"}));
  auto info = wb->Rows("模版信息");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0][0], "模版名称");
  EXPECT_EQ((*info)[1][0], "杯子发品模版");
  // Searches the whole row, so the title's column may move without breaking the test.
  EXPECT_NE(std::find((*info)[1].begin(), (*info)[1].end(), "Steel <Cup>"), (*info)[1].end());
  auto images = wb->Rows("商品图策略");
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 7u);
  EXPECT_EQ((*images)[6], (std::vector<std::string>{"营销图", "含卖点文案的促销图，适用于活动场景与栖店 Banner"}));
  auto usage = wb->Rows("使用说明");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->size(), 5u);
  auto base = wb->Rows("基线JSON");
  ASSERT_TRUE(base.has_value());
  ASSERT_EQ(base->size(), 2u);
  EXPECT_EQ((*base)[1][0], "杯子发品模版");
  EXPECT_NE((*base)[1][1].find(R"("productTitle": "Steel \u003cCup\u003e")"), std::string::npos);
}

TEST_F(TemplateExportTest, BaselineCellLimit) {
  // Pad the product so its baseline text has exactly the limit's length.
  Json fits = product("A");
  // The empty pad comes first so that its key, quotes and comma are already counted. If that text
  // has 200 characters, the pad gets the limit minus 200; an 'x' needs no escape, so each one adds
  // exactly one character.
  fits["pad"] = "";
  fits["pad"] = std::string(kExcelCellTextLimit - strutil::RuneCount(productBaselineJSON(fits)), 'x');
  ASSERT_EQ(strutil::RuneCount(productBaselineJSON(fits)), kExcelCellTextLimit);
  Json over = fits;
  over["pad"] = over["pad"].get<std::string>() + "x";

  auto ok = run(Json{{"in", input(fits)}, {"category", "c"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // The fitting product goes first: it must be saved as _1 and survive the failure of the second,
  // which is one character too long and must leave no _2 behind.
  auto failed = run(Json{{"in", input(Json::array({fits, over}))}, {"category", "d"}});
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().Find(), nullptr);
  EXPECT_EQ(failed.error().Find()->Reason, "excel_cell_limit");
  EXPECT_TRUE(fs::exists(dir_.path() / "in" / "d发品模版_1.xlsx"));
  EXPECT_FALSE(fs::exists(dir_.path() / "in" / "d发品模版_2.xlsx"));
}

TEST_F(TemplateExportTest, Halts) {
  const std::string in = input(product("A"));
  struct Case {
    Json params;
    const char* status;
    std::string message;
  };
  // The whole table is built before the loop runs. The empty list therefore needs its own file
  // name; under the default one it would replace the product that the category cases read.
  const Case cases[] = {
      {{{"category", "c"}}, "pending_fix", "缺少 in 参数"},
      {{{"in", in}}, "pending_fix", "缺少 category 参数"},
      {{{"in", in}, {"category", "../up"}}, "pending_fix", "category 含非法字符: ../up"},
      {{{"in", in}, {"category", "a/b"}}, "pending_fix", "category 含非法字符: a/b"},
      {{{"in", in}, {"category", "a\tb"}}, "pending_fix", "category 含非法字符: a\tb"},
      {{{"in", input(Json::array(), "empty.json")}, {"category", "c"}}, "pending_fix", "商品数组为空"},
  };
  for (const Case& c : cases) {
    auto out = run(c.params);
    ASSERT_TRUE(out.has_value()) << c.message;
    EXPECT_EQ((*out)["status"], c.status) << c.message;
    EXPECT_EQ((*out)["message"], c.message);
  }
  // Joined to the "in" directory, "../up" would have landed one level higher, in the fixture's
  // root.
  EXPECT_FALSE(fs::exists(dir_.path() / "up发品模版.xlsx"));
}

TEST_F(TemplateExportTest, AnAbsentInputIsTheCallersNotAHalt) {
  // Saves the real sleep function before it is replaced, and puts it back when the test ends, so
  // later tests in the process are not affected.
  testsupport::RestoreOnExit<SleepFunc> saved{sleepWithContext()};
  int sleeps = 0;
  sleepWithContext() = [&](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    ++sleeps;
    return {};
  };
  const std::string absent = (dir_.path() / "absent.json").string();
  auto out = run(Json{{"in", absent}, {"category", "c"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), errors::HasReason("missing_required_file"));
  EXPECT_EQ(out.error().Find()->Message, "输入 JSON 文件尚不可访问: " + absent);
  // The step waits for the file before it gives up. The number of waits is left open; the fake
  // sleep just keeps them from taking real time.
  EXPECT_GT(sleeps, 0);
}

}  // namespace
}  // namespace sellbox::execpipeline
