/*
 * Assembles the publishflow command group by asking each stage's factory for a finished command
 * and handing its ownership to the group, which the caller then owns as a whole.
 */
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/publishflow/commands.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::publishflow {

std::unique_ptr<Command> newPublishflowCommand() {
  auto group = newCommandGroup("publishflow", "发品本地流水线: 素材提取/打包上传/解析结果下载/发品/Excel 工具/模版查询");
  // Must stay off for the AddCommand order below to be the order shown; a new stage belongs at its
  // place in the pipeline.
  group->SetSortCommands(false);
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(newProductMaterialCollectCommand());
  group->AddCommand(newProductMaterialExtractCommand());
  group->AddCommand(newProductFetchMaterialResultCommand());
  group->AddCommand(newProductPublishFromJSONCommand());
  group->AddCommand(newProductRenderExcelCommand());
  group->AddCommand(newProductParseExcelCommand());
  group->AddCommand(newProductSplitMaterialCommand());
  group->AddCommand(newProductExportTemplateCommand());
  group->AddCommand(newProductQueryTemplateInfoCommand());
  group->AddCommand(newProductRenderCompletenessCommand());
  group->AddCommand(newProductParseCompletedExcelCommand());
  group->AddCommand(newProductCheckCategoryCommand());
  return group;
}

}  // namespace sellbox::app::publishflow
