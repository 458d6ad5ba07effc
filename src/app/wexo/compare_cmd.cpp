#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/wexo/flags.hpp"
#include "app/wexo/markdown.hpp"
#include "app/wexo/output.hpp"
#include "app/wexo/search.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::wexo {
namespace {

// The search whose saved answer compare's examples read.
constexpr std::string_view kCompareInputMadeBy =
    "sellbox workflow wexo-product-find text-search --query 'sample text' --output found.json";

struct CompareFlags {
  std::string mcpResultFile;
  std::string image;
  std::string url;
  int limit = 3;
};

StaticCommandContract compareContract() {
  StaticCommandContract c;
  // What compare reads is what a search saved: its answer written with
  // --output, or the product-find tool's answer the agent saved.
  c.InputFiles = {producedInputFile(
      std::string(flagnames::kFlagMcpResultFile), "json",
      "The products to compare: the answer of text-search, image-search or link-search saved with --output, or the "
      "product-find tool's answer the agent saved (its MCP envelope); standard input when not given",
      std::string(kCompareInputMadeBy))};
  c.ExitCodes = findWexoFinderExits();
  c.Idempotent = true;
  c.SupportsStdin = true;
  c.OutputFields = {
      {"success", "boolean", "Whether the pipeline succeeded"},
      {"markdown", "string", "Single-product card or multi-product comparison table"},
      {"data.data.compare_products", "array", "Winners with merged _compare_label"},
      {"data.data.total_candidates", "integer", "Normalized candidate count"},
      {"data.data.total_compared", "integer", "Compared product count (≤ limit)"},
  };
  return c;
}

cobracmd::Result runCompare(Command& cmd, const CompareFlags& flags) {
  auto payload = findWexoLoadPayload(cmd, flags.mcpResultFile);
  if (!payload && payload.error().IsStructured()) return std::unexpected(payload.error());
  if (!payload) return findWexoWriteOutput(cmd, findWexoParamErrorOutput(payload.error()));
  if (!*payload) {
    return findWexoWriteOutput(cmd, findWexoParamErrorOutput(errors::New(std::string(kFindWexoMissingPayload))));
  }
  auto normalized = findWexoNormalizeProducts(**payload);
  if (!normalized) return findWexoWriteOutput(cmd, findWexoErrorOutput(normalized.error()));
  std::vector<Value> winners = findWexoSelectCompareProducts(normalized->products, flags.limit);
  const int candidates = static_cast<int>(normalized->products.size());
  Value inner = Value::object();
  inner["success"] = true;
  inner["source_image"] = flags.image;
  inner["compare_products"] = winners.empty() ? Value::array() : Value(winners);
  inner["search_type"] = "compare";
  inner["total_candidates"] = candidates;
  inner["total_compared"] = static_cast<int>(winners.size());
  if (!flags.url.empty()) inner["source_url"] = flags.url;
  std::string markdown;
  if (winners.empty()) {
    markdown = "未找到可比价的同款商品";
  } else {
    std::string heading =
        winners.size() == 1
            ? fmt::format("### 同款比价结果\n\n从 {} 个同款中综合评估，以下商品在多个维度均表现最优：", candidates)
            : fmt::format("### 同款比价结果\n\n从 {} 个同款中选出 {} 款对比：", candidates, winners.size());
    markdown = findWexoFormatCompareTable(winners, heading);
  }
  return findWexoWriteOutput(cmd, findWexoWrapResult(Outcome::Success, markdown, std::move(inner)));
}

}  // namespace

std::unique_ptr<Command> newWexoFindCompareCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "compare";
  cmd->Aliases = {"compare_products"};
  cmd->Short = "Compare similar Wexo products (pure post-processing, no fetching)";
  cmd->Long =
      "Pure post-processing over a pre-fetched JSON payload: selects up to --limit winners across "
      "销量最高/价格最低/综合最优 and renders a single-product card or a multi-product comparison table. By product "
      "definition compare produces no HTML and has no --lang flag.";
  cmd->Example =
      "sellbox workflow wexo-product-find compare --mcp-result-file found.json\n"
      "sellbox workflow wexo-product-find compare --mcp-result-file found.json --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  auto flags = std::make_shared<CompareFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->mcpResultFile, flagnames::kFlagMcpResultFile, "", "",
              "Pre-fetched JSON (MCP envelope or legacy output); reads stdin when omitted");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagMcpResultFile, "JSON");
  f.StringVar(&flags->image, flagnames::kFlagImage, "i", "", "Source image URL (result metadata only)");
  f.StringVar(&flags->url, flagnames::kFlagUrl, "u", "", "Source product link or id (result metadata only)");
  f.IntVar(&flags->limit, flagnames::kFlagLimit, "l", 3, "Maximum compared product count");
  findWexoAddCommonOutputFlags(*cmd);
  attachStaticContract(cmd.get(), compareContract);
  cmd->Run = [flags](Command& c, const cobracmd::Args&) { return runCompare(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::wexo
