/*
 * Builds the link-search command, which finds similar products from a product link or id by
 * searching with the product's main image. Run copies the parsed flags into runLinkSearch, which
 * refuses a blank url and lets findWexoRunSearch drive the search through two hooks. The viaAK
 * hook takes the image from the flag or, failing that, from the product page; if neither gives
 * one, it returns a result that asks the user for an image address.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/wexo/flags.hpp"
#include "app/wexo/image.hpp"
#include "app/wexo/output.hpp"
#include "app/wexo/search.hpp"
#include "app/wexo/wall.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {
namespace {

struct LinkSearchFlags : FindWexoSearchFlags {
  std::string url;
  std::string image;
};

StaticCommandContract linkSearchContract() {
  StaticCommandContract c = findWexoSearchContract();
  // Assignment, not insertion: url becomes the single required flag whatever the shared contract
  // listed.
  c.RequiredFlags = {{"url", true}};
  c.OutputFields = {
      {"success", "boolean", "Whether the pipeline succeeded"},
      {"markdown", "string", "10-column product table, main-image row, visual page hint"},
      {"data.data.similar_products", "array", "Normalized products"},
      {"data.data.search_type", "string", "link_search"},
      {"data.data.visual_html_path", "string", "Product-wall HTML path in the working directory"},
  };
  return c;
}

// Builds the answer for a page without a usable main image. It is an ordinary result marked as a
// failure, not an error, so the caller still gets the empty product list, the need_image_url
// action and a command line to repeat with --image.
Value needImageOutput(const std::string& url) {
  Value inner = Value::object();
  inner["success"] = false;
  inner["source_url"] = url;
  inner["action"] = "need_image_url";
  inner["message"] = "无法自动获取商品主图，请手动输入商品图片 URL";
  inner["similar_products"] = Value::array();
  inner["search_type"] = "link_search";
  inner["total_results"] = 0;
  std::string markdown = fmt::format(
      "⚠️ 无法自动获取商品主图，请手动输入商品图片 URL\n\n请使用 `--image` 参数提供商品图片 URL：\nsellbox workflow "
      "wexo-product-find link-search --url {} --image \"图片URL\"",
      strutil::Quote(url));
  return findWexoWrapResult(Outcome::Failure, markdown, std::move(inner));
}

// Takes the flags by value because the viaAK hook writes the image it found back into them; the
// object shared with the flag set stays as parsed.
cobracmd::Result runLinkSearch(Command& cmd, LinkSearchFlags flags) {
  if (strutil::Blank(flags.url)) return std::unexpected(findWexoMissingRequired("url"));
  FindWexoSearchContext context;
  context.sourceURL = flags.url;
  return findWexoRunSearch(
      cmd, findWexoLinkProfile(), flags, std::move(context),
      {.withPayload =
           [&](FindWexoSearchContext& ctx) {
             ctx.sourceImage = flags.image;
             ctx.profile = {"", flags.image, flags.url};
           },
       .viaAK = [&](FindWexoSearchContext& ctx) -> std::expected<Value, errors::Error> {
         // A given image wins, and then the link is neither parsed nor fetched, so a url that
         // parseWexoProductLink would reject is still accepted.
         std::string mainImage = strutil::Trim(flags.image);
         if (mainImage.empty()) {
           auto link = parseWexoProductLink(flags.url);
           // An unrecognised link is an error, unlike a recognised one whose page yields no image.
           if (!link) return std::unexpected(link.error());
           mainImage = extractWexoMainImage(cli::CommandContext(), link->pageURL, link->platform);
           if (mainImage.empty()) return needImageOutput(flags.url);
           // Must come before the profile is filled below, which reads flags.image and would
           // otherwise get an empty image.
           flags.image = mainImage;
         }
         ctx.sourceImage = mainImage;
         ctx.profile = {"", flags.image, flags.url};
         Value params = Value::object();
         // The search receives the address of the image, not its bytes; nothing is downloaded in
         // this hook except the product page.
         params["imageUrl"] = mainImage;
         params["pageSize"] = findWexoPageSize(flags.limit);
         return findWexoFetchAndRun(cmd, findWexoLinkProfile(), params, ctx);
       }});
}

}  // namespace

std::unique_ptr<Command> newWexoFindLinkSearchCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "link-search";
  cmd->Aliases = {"link_search"};
  cmd->Short = "Find similar Wexo products by product link and render the product wall";
  // A product id with its main image: the search goes straight to the API,
  // without reading the product page.
  cmd->Example =
      "sellbox workflow wexo-product-find link-search --url 612345678901 --image "
      "https://cbu01.wexocdn.com/img/ibank/612345678901.jpg\n"
      "sellbox workflow wexo-product-find link-search --url 612345678901 --image "
      "https://cbu01.wexocdn.com/img/ibank/612345678901.jpg --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  auto flags = std::make_shared<LinkSearchFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  findWexoAddSearchFlags(f, *flags);
  f.StringVar(&flags->url, flagnames::kFlagUrl, "u", "", "Product URL or product id");
  f.StringVar(&flags->image, flagnames::kFlagImage, "i", "",
              "Main image URL (used as-is; auto-extracted when omitted on the AK path)");
  findWexoAddCommonOutputFlags(*cmd);
  attachStaticContract(cmd.get(), linkSearchContract);
  // The closure shares ownership of the flags, which the flag set reaches through raw pointers, so
  // they live as long as Run does.
  cmd->Run = [flags](Command& c, const cobracmd::Args&) { return runLinkSearch(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::wexo
