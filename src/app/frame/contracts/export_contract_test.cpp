/*
 * Pins what an export command publishes and how it fails when there is nothing to export. The
 * first test builds a contract from a small document and checks its positional, exit list, output
 * fields and input file entry; the second checks the no-data error and then runs the fault hook
 * under different values of its variable.
 */
#include "app/frame/contracts/export_contract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/contract_test_support.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

TEST(ExportContract, ContractNamesTheSubjectAndEveryExitCode) {
  // The schema is null on purpose: the later check for a non-null one shows that an empty object
  // is made to hold the example.
  const StaticCommandContract c =
      exportXlsxStaticContract("hot product insight", "run the fetch step first",
                               {"report.json", "The report", nullptr, R"({"rows":[1]})"});
  EXPECT_TRUE(c.Idempotent);
  EXPECT_FALSE(c.Mutating);
  EXPECT_EQ(c.RequiredFlags, (std::map<std::string, bool>{{"output", true}}));
  ASSERT_EQ(c.Positionals.size(), 1u);
  EXPECT_EQ(c.Positionals[0].Name, "report");
  // Only the start is compared, since the note pointing to input_files is appended after this
  // text.
  EXPECT_TRUE(c.Positionals[0].Description.starts_with(
      "Path to the hot product insight report JSON (produced upstream; run the fetch step first)"));
  std::vector<std::string> reasons;
  // Five entries share code 30, so the reason is needed to tell them apart; comparing whole
  // vectors also pins their order and number.
  for (const auto& e : c.ExitCodes) reasons.push_back(std::to_string(e.Code) + ":" + e.Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"0:success", "33:missing_required_parameter",
                                               "30:invalid_parameter_value", "30:invalid_input_file", "30:invalid_json_structure", "30:invalid_data",
                                               "30:no_data", "70:write_output_failed"}));
  EXPECT_EQ(contracttest::OutputFieldSignatures(c), (std::vector<std::string>{"ok:boolean", "path:string", "sheets:integer", "rows_total:integer"}));
  // The document the examples name is the one input_files describes.
  EXPECT_EQ(c.Samples.at("report"), "report.json");
  ASSERT_EQ(c.InputFiles.size(), 1u);
  EXPECT_EQ(c.InputFiles[0].Flag, "report");
  ASSERT_NE(c.InputFiles[0].Schema, nullptr);
  EXPECT_EQ(c.InputFiles[0].Schema->at("example").dump(), R"({"rows":[1]})");
  EXPECT_NE(c.Positionals[0].Description.find("input_files"), std::string::npos);
}

TEST(ExportContract, NoDataAndTheFaultHook) {
  const errors::Error none = exportNoDataError("hot-product", "in.json", "rerun it");
  EXPECT_EQ(errors::ReasonOf(none), "no_data");
  EXPECT_EQ(errors::ExitCode(none), 30);
  EXPECT_EQ(errors::MessageOf(none), "no exportable data for hot-product export: in.json");

  struct Case {
    const char* value;
    bool fails;
  };
  // Wrong case, a leading blank and an empty value each leave the hook quiet, so nothing is
  // trimmed or folded.
  for (const Case& c : {Case{"export_fail", true}, Case{"EXPORT_FAIL", false}, Case{" export_fail", false},
                        Case{"", false}}) {
    strutil::ScopedEnv env("SELLBOX_INJECT_FAULT", c.value);
    const errors::Error err = exportXlsxFaultInjectionError();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.value;
    if (c.fails) {
      EXPECT_EQ(errors::ReasonOf(err), "no_data");
      EXPECT_EQ(errors::ExitCode(err), 30);
    }
  }
  // Covers the variable being absent, a separate branch from the empty value above.
  strutil::ScopedEnv unset("SELLBOX_INJECT_FAULT", nullptr);
  EXPECT_FALSE(static_cast<bool>(exportXlsxFaultInjectionError()));
}

}  // namespace
}  // namespace sellbox::app
