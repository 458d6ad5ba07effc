/*
 * Builds the image-search command: a product photo goes in, and a product table with a rendered
 * product wall comes out. The constructor binds the flags to one shared ImageSearchFlags object,
 * attaches the contract and sets Run, which passes that object to runImageSearch. From there
 * findWexoRunSearch drives the search through two hooks that fill the same context: withPayload
 * records the image as given, while viaAK prepares the photo and then fetches results for it.
 */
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

struct ImageSearchFlags : FindWexoSearchFlags {
  std::string image;
  double threshold = 0.7;  // deprecated, never read
};

// Starts from the contract shared by the searches. Appended entries keep the shared ones, while
// assigning OutputFields replaces that whole list.
StaticCommandContract imageSearchContract() {
  StaticCommandContract c = findWexoSearchContract();
  // The file stands for the product photo; one the decoder does not know is
  // sent as it is, for the service to judge.
  c.InputFiles.push_back({"image", "image",
                          "The product photo to search by: a JPEG, PNG, GIF, BMP, TIFF or WebP file inside the "
                          "working directory (an http(s) address is downloaded instead); a side over 800 pixels is "
                          "scaled down and sent as JPEG",
                          nullptr, "(the bytes of the product photo)\n"});
  c.OutputFields = {
      {"success", "boolean", "Whether the pipeline succeeded"},
      {"markdown", "string", "10-column product table plus visual page hint"},
      {"data.data.similar_products", "array", "Normalized products"},
      {"data.data.search_type", "string", "image_similarity"},
      {"data.data.visual_html_path", "string", "Product-wall HTML path in the working directory"},
  };
  c.RequiredFlags["image"] = true;
  c.ExitCodes.push_back(gatewayTokenMissingExit());
  c.Samples["image"] = "product.jpg";
  return c;
}

cobracmd::Result runImageSearch(Command& cmd, const ImageSearchFlags& flags) {
  FindWexoSearchContext context;
  context.profile.image = flags.image;
  // The hooks capture cmd and flags by reference, so they must not be kept beyond this call.
  return findWexoRunSearch(
      cmd, findWexoImageProfile(), flags, std::move(context),
      {.withPayload = [&](FindWexoSearchContext& ctx) { ctx.sourceImage = flags.image; },
       .akRequiredFlag = "image",
       .akRequiredBlank = strutil::Blank(flags.image),
       .viaAK = [&](FindWexoSearchContext& ctx) -> std::expected<Value, errors::Error> {
         auto prepared = prepareWexoImageInput(cli::CommandContext(), flags.image);
         if (!prepared) return std::unexpected(prepared.error());
         Value params = Value::object();
         // The photo travels as base64 in imgBase64, so imageUrl is an explicit null even when the
         // flag held a web address.
         params["imageUrl"] = nullptr;
         params["imgBase64"] = prepared->base64;
         params["pageSize"] = findWexoPageSize(flags.limit);
         ctx.sourceImage = prepared->source;
         return findWexoFetchAndRun(cmd, findWexoImageProfile(), params, ctx);
       }});
}

}  // namespace

std::unique_ptr<Command> newWexoFindImageSearchCommand(bool legacyThreshold) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "image-search";
  cmd->Aliases = {"image_search"};
  cmd->Short = "Search Wexo similar products by image and render the product wall";
  cmd->ArgsRule = cobracmd::NoArgs();
  // The flags are bound by raw pointers into this object; the shared pointer captured by Run keeps
  // it alive after this function returns.
  auto flags = std::make_shared<ImageSearchFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  findWexoAddSearchFlags(f, *flags);
  f.StringVar(&flags->image, flagnames::kFlagImage, "i", "", "Image local path, URL or identifier");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagImage, "Image");
  // With legacyThreshold the flag still parses but stays out of the help; without it the flag is
  // not defined at all.
  if (legacyThreshold) {
    f.Float64Var(&flags->threshold, "threshold", "t", 0.7,
                 "Deprecated: ignored by workflow wexo-product-find image-search")
        .Hidden = true;
  }
  findWexoAddCommonOutputFlags(*cmd);
  attachStaticContract(cmd.get(), imageSearchContract);
  cmd->Run = [flags](Command& c, const cobracmd::Args&) { return runImageSearch(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::wexo
