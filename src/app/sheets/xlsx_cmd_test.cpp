#include "app/sheets/xlsx_cmd.hpp"

#include <gtest/gtest.h>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::sheets {
namespace {

TEST(XlsxCommand, GroupAndGenerateCarryTheirContract) {
  auto group = newXlsxWorkflowCommand(WorkflowGroupInputs{});
  EXPECT_EQ(group->Use, "xlsx");
  EXPECT_EQ(group->Short, "XLSX generation utilities");
  auto generate = newXlsxGenerateCommand();
  EXPECT_EQ(generate->Use, "generate <sheet_config.json>");
  EXPECT_EQ(generate->Annotations.at(std::string(kArtifactOutput)), "true");
  const ContractLookup found = staticCommandContractFor(generate.get());
  ASSERT_TRUE(found.found);
  const StaticCommandContract& c = found.contract;
  EXPECT_TRUE(c.Idempotent);
  std::vector<std::string> fields;
  for (const auto& f : c.OutputFields) fields.push_back(f.Name);
  // The receipt it prints.
  EXPECT_EQ(fields, (std::vector<std::string>{"ok", "path", "sheets", "rows_total"}));
  ASSERT_EQ(c.Positionals.size(), 1u);
  EXPECT_EQ(c.Positionals[0].Name, "sheet_config");
  std::vector<std::string> codes;
  for (const auto& e : c.ExitCodes) codes.push_back(std::to_string(e.Code) + ":" + e.Reason);
  EXPECT_EQ(codes, (std::vector<std::string>{"0:success", "33:missing_required_parameter",
                                             "30:invalid_parameter_value", "30:invalid_input_file", "30:invalid_json_structure", "30:invalid_data",
                                             "70:write_output_failed"}));
  // --output is the workbook's own; --format is the checked flag every command has.
  for (auto [flag, shorthand] : {std::pair{"output", ""}, std::pair{"format", "f"}}) {
    const cobracmd::Flag* f = generate->Flags().Lookup(flag);
    ASSERT_NE(f, nullptr) << flag;
    EXPECT_EQ(f->Shorthand, shorthand) << flag;
  }
  EXPECT_EQ(generate->Flags().Lookup("format")->Usage, "Output format: json/table/raw/markdown");
}

}  // namespace
}  // namespace sellbox::app::sheets
