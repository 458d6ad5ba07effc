#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/wexo/output.hpp"
#include "app/wexo/search.hpp"
#include "app/wexo/wall.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {
namespace {

struct TextSearchFlags : FindWexoSearchFlags {
  std::string query;
};

StaticCommandContract textSearchContract() {
  StaticCommandContract c = findWexoSearchContract();
  c.RequiredFlags = {{"query", true}};
  c.OutputFields = {
      {"success", "boolean", "Whether the pipeline succeeded"},
      {"markdown", "string", "10-column product table plus visual page hint"},
      {"data.data.similar_products", "array", "Normalized products with 6-dimension tags"},
      {"data.data.search_type", "string", "text_search"},
      {"data.data.total_results", "integer", "Product count"},
      {"data.data.visual_html_path", "string", "Product-wall HTML path in the working directory"},
  };
  return c;
}

cobracmd::Result runTextSearch(Command& cmd, const TextSearchFlags& flags) {
  if (strutil::Blank(flags.query)) return std::unexpected(findWexoMissingRequired("query"));
  FindWexoSearchContext context;
  context.query = flags.query;
  context.profile.query = flags.query;
  return findWexoRunSearch(cmd, findWexoTextProfile(), flags, std::move(context),
                           {.viaAK = [&](FindWexoSearchContext& ctx) {
                             Value params = Value::object();
                             params["query"] = flags.query;
                             params["pageSize"] = findWexoPageSize(flags.limit);
                             return findWexoFetchAndRun(cmd, findWexoTextProfile(), params, ctx);
                           }});
}

}  // namespace

std::unique_ptr<Command> newWexoFindTextSearchCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "text-search";
  cmd->Aliases = {"text_search"};
  cmd->Short = "Search Wexo products by keyword and render the crowd-aware product wall";
  cmd->Long =
      "One-stop text search: fetches via the Wexo AK channel, then normalizes, crowd-filters and renders the markdown "
      "table plus a visual product-wall HTML. Pass --mcp-result-file (or pipe JSON via stdin) to skip fetching and "
      "only post-process.";
  cmd->ArgsRule = cobracmd::NoArgs();
  auto flags = std::make_shared<TextSearchFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->query, "query", "q", "", "Search keyword");
  findWexoAddSearchFlags(f, *flags);
  findWexoAddCommonOutputFlags(*cmd);
  attachStaticContract(cmd.get(), textSearchContract);
  cmd->Run = [flags](Command& c, const cobracmd::Args&) { return runTextSearch(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::wexo
