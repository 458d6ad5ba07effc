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

StaticCommandContract imageSearchContract() {
  StaticCommandContract c;
  c.InputFiles = findWexoInputFiles();
  // The file stands for the product photo; one the decoder does not know is
  // sent as it is, for the service to judge.
  c.InputFiles.push_back({"image", "image",
                          "The product photo to search by: a JPEG, PNG, GIF, BMP, TIFF or WebP file inside the "
                          "working directory (an http(s) address is downloaded instead); a side over 800 pixels is "
                          "scaled down and sent as JPEG",
                          nullptr, "(the bytes of the product photo)\n"});
  c.ExitCodes = {reportedFailureExit("The finder output reports a failure (success false, a Markdown message); the output is the error's details")};
  c.ExitCodes.push_back(missingInputFileExit());
  c.ExitCodes.push_back(invalidInputFileExit());
  c.Mutating = true;
  c.Idempotent = true;
  c.SupportsStdin = true;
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

cobracmd::Result runImageSearch(Command& cmd, ImageSearchFlags flags) {
  flags.lang = findWexoNormalizeLang(flags.lang);
  auto payload = findWexoLoadPayload(cmd, flags.mcpResultFile);
  if (!payload && payload.error().IsStructured()) return std::unexpected(payload.error());
  if (!payload) return findWexoWriteOutput(cmd, findWexoErrorOutput(payload.error()));
  FindWexoSearchContext context;
  context.lang = flags.lang;
  context.translationMapFile = flags.translationMapFile;
  context.profile.image = flags.image;
  std::expected<Value, errors::Error> result;
  if (*payload) {
    context.sourceImage = flags.image;
    result = findWexoRunSearchBypass(cmd, findWexoImageProfile(), **payload, context);
  } else {
    if (strutil::Blank(flags.image)) return std::unexpected(findWexoMissingRequired("image"));
    if (!currentWexoAK().usable) return findWexoWriteOutput(cmd, findWexoAKNotReadyOutput());
    auto prepared = prepareWexoImageInput(cli::CommandContext(), flags.image);
    if (!prepared) return findWexoWriteOutput(cmd, findWexoErrorOutput(prepared.error()));
    Value params = Value::object();
    params["imageUrl"] = nullptr;
    params["imgBase64"] = prepared->base64;
    params["pageSize"] = findWexoPageSize(flags.limit);
    context.sourceImage = prepared->source;
    result = findWexoFetchAndRun(cmd, findWexoImageProfile(), params, context);
  }
  return findWexoWriteResult(cmd, result);
}

}  // namespace

std::unique_ptr<Command> newWexoFindImageSearchCommand(bool legacyThreshold) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "image-search";
  cmd->Aliases = {"image_search"};
  cmd->Short = "Search Wexo similar products by image and render the product wall";
  cmd->ArgsRule = cobracmd::NoArgs();
  auto flags = std::make_shared<ImageSearchFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  findWexoAddSearchFlags(f, *flags);
  f.StringVar(&flags->image, flagnames::kFlagImage, "i", "", "Image local path, URL or identifier");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagImage, "Image");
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
