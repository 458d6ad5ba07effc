/*
 * Runs a Wexo product search from flags to written output, for text, image and link searches
 * alike. A pre-fetched payload, if there is one, takes precedence; otherwise the products are
 * fetched with the AK. Both roads normalize their products and meet in one pipeline, which builds
 * the result, tries to write an HTML page and renders the Markdown table. The search profile
 * supplies what differs between searches: type name, titles, summary and subtitle. Unstructured
 * errors end up as in-band failure outputs, while structured payload errors and a missing required
 * flag go back to the caller.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/wexo/flags.hpp"
#include "app/wexo/markdown.hpp"
#include "app/wexo/output.hpp"
#include "app/wexo/reasons.hpp"
#include "app/wexo/recommend.hpp"
#include "app/wexo/search.hpp"
#include "app/wexo/wall.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::wexo {

// The profile is a function-local static, built on the first call, so the returned reference stays
// valid for later calls. Its lambdas capture nothing and receive the query through the input.
const FindWexoSearchProfile& findWexoTextProfile() {
  static const FindWexoSearchProfile profile{
      "text_search", "Wexo 文本搜索结果", "Wexo Text Search Results",
      [](int n, const FindWexoProfileInput& in) { return fmt::format("✅ 搜索「{}」找到 {} 个商品", in.query, n); },
      [](std::string_view lang, const FindWexoProfileInput& in) {
        return (lang == "en" ? "Keyword: " : "关键词：") + in.query;
      }};
  return profile;
}

const FindWexoSearchProfile& findWexoImageProfile() {
  static const FindWexoSearchProfile profile{
      "image_similarity", "Wexo 以图搜图结果", "Wexo Image Search Results",
      [](int n, const FindWexoProfileInput&) { return fmt::format("✅ 找到 {} 个匹配商品", n); },
      [](std::string_view lang, const FindWexoProfileInput& in) -> std::string {
        // Without an image address the subtitle falls back to a general phrase, so the page does
        // not show a label with nothing after it.
        if (lang == "en") return in.image.empty() ? "Find similar by image" : "Reference image: " + in.image;
        return in.image.empty() ? "以图搜同款" : "参考图：" + in.image;
      }};
  return profile;
}

const FindWexoSearchProfile& findWexoLinkProfile() {
  static const FindWexoSearchProfile profile{
      "link_search", "Wexo 链接找同款结果", "Wexo Find Similar by Link Results",
      [](int n, const FindWexoProfileInput& in) {
        std::string s = fmt::format("✅ 找到 {} 个同款/匹配商品", n);
        if (!in.image.empty()) s += "\n\n📷 商品主图: " + in.image;
        return s;
      },
      [](std::string_view lang, const FindWexoProfileInput& in) -> std::string {
        const bool en = lang == "en";
        std::vector<std::string> parts;
        if (!in.url.empty()) parts.push_back((en ? "Source link: " : "来源链接：") + in.url);
        if (!in.image.empty()) parts.push_back((en ? "Main image: " : "主图：") + in.image);
        // This return yields a character pointer and the one below a string, so the lambda needs
        // its explicit return type. With both a link and an image, the parts are joined with a
        // middle dot, as in "Source link: U · Main image: I".
        if (parts.empty()) return en ? "Find similar by link" : "链接找同款";
        return strutil::Join(parts, " · ");
      }};
  return profile;
}

// Zero and negative limits mean the default of 10, and larger ones are capped: 250 becomes 100.
int findWexoPageSize(int limit) {
  if (limit <= 0) return 10;
  return limit > 100 ? 100 : limit;
}

errors::Error findWexoMissingRequired(std::string_view flag) {
  return errors::NewValidation(fmt::format("--{} is required", flag),
                               {errors::WithReason(reasons::kMissingRequiredParameter)});
}

// Zero products still count as a success, with total_results 0 and the not-found text as Markdown.
// The HTML page is an extra: failing to build or write it only prints a warning.
Value findWexoRunSearchPipeline(Command& cmd, const FindWexoSearchProfile& profile, const std::vector<Value>& products,
                                const std::vector<std::string>& crowdTypes, const FindWexoSearchContext& context) {
  const int n = static_cast<int>(products.size());
  Value inner = Value::object();
  inner["success"] = true;
  inner["similar_products"] = Value(products);
  inner["search_type"] = profile.searchType;
  inner["total_results"] = n;
  // Context members are written only when filled, so a missing key means that the search had no
  // such input.
  if (!context.query.empty()) inner["query"] = context.query;
  if (!context.sourceImage.empty()) inner["source_image"] = context.sourceImage;
  if (!context.sourceURL.empty()) inner["source_url"] = context.sourceURL;
  const std::string summary = profile.summary(n, context.profile);
  const char* noHTML = std::getenv("SELLBOX_WEXO_FIND_NO_HTML");
  // Any non-empty value of the variable switches the page off, even "0"; unset and empty both
  // leave it on.
  if (n > 0 && (!noHTML || !*noHTML)) {
    std::optional<FindWexoTranslationMap> map;
    std::string title = profile.titleZh;
    if (context.lang == "en") {
      // The translation file is read for English only; in other cases the map stays empty and the
      // file is never opened here.
      map = findWexoLoadTranslationMap(context.translationMapFile, &cmd.ErrOrStderr());
      title = profile.titleEn;
    }
    std::string subtitle = profile.subtitle(context.lang, context.profile);
    auto page = findWexoBuildProductsViewHTML(products, title, subtitle, crowdTypes, context.lang, map,
                                              std::chrono::system_clock::now());
    if (!page) {
      cmd.ErrOrStderr() << "[WARN] HTML生成失败: " << page.error().Text() << "\n";
    } else if (!page->empty()) {
      // An empty page is no error: no file is written and no warning is printed.
      auto path = findWexoWriteProductsHTMLFile(*page);
      if (!path) {
        cmd.ErrOrStderr() << "[WARN] HTML生成失败: " << path.error().Text() << "\n";
      } else {
        inner["visual_html_path"] = *path;
      }
    }
  }
  std::string markdown = n == 0 ? std::string("未找到匹配商品") : findWexoFormatProductsTable(products, summary, crowdTypes);
  // Reading the path back from inner ties the hint to a page that was really written. The
  // reference points into inner, so this has to happen before inner is moved in the return below.
  if (const Value& path = findWexoGet(inner, "visual_html_path"); path.is_string() && !path.get<std::string>().empty()) {
    markdown = findWexoAppendVisualHintMarkdown(markdown, path.get<std::string>(), context.lang);
  }
  return findWexoWrapResult(Outcome::Success, markdown, std::move(inner));
}

// Works on the payload alone, without a product fetch. Its errors carry no AK marker, so an
// authorization text in them is reported as a connector problem.
std::expected<Value, errors::Error> findWexoRunSearchBypass(Command& cmd, const FindWexoSearchProfile& profile,
                                                           const Value& payload, const FindWexoSearchContext& context) {
  auto normalized = findWexoNormalizeProducts(payload);
  if (!normalized) return std::unexpected(normalized.error());
  return findWexoRunSearchPipeline(cmd, profile, normalized->products, normalized->crowdTypes, context);
}

std::expected<FindWexoNormalized, errors::Error> findWexoFetchViaAK(const Value& params, const APIDeps& deps) {
  auto found = callWexoFindProductRaw(cli::CommandContext(), params, deps);
  // Marks a failed call as coming from the AK road, which makes findWexoErrorOutput advise
  // configuring the key instead of the connector.
  if (!found) return std::unexpected(findWexoAKChannelError(found.error()));
  // The fetched items are wrapped in an object with data and optional crowdTypes, so that the same
  // normalizer handles them as on the payload road.
  Value wrapped = Value::object();
  if (!found->crowdTypes.empty()) wrapped["crowdTypes"] = found->crowdTypes;
  Value items = Value::array();
  for (const Value& item : found->items) items.push_back(rawToOrderedFindWexo(item));
  wrapped["data"] = std::move(items);
  return findWexoNormalizeProducts(wrapped);
}

// The flag set receives the addresses of the fields in into, so that struct must still exist when
// the command line is parsed and the values are read.
void findWexoAddSearchFlags(cobracmd::FlagSet& flags, FindWexoSearchFlags& into) {
  flags.StringVar(&into.mcpResultFile, flagnames::kFlagMcpResultFile, "", "",
                  "Pre-fetched JSON (MCP envelope or legacy output); reads stdin when omitted (" +
                      inputFileUsageNote("JSON") + ")");
  flags.StringVar(&into.lang, "lang", "", "zh", "Visual page language: zh or en");
  flags.StringVar(&into.translationMapFile, "translation-map-file", "", "",
                  "English translation map JSON (only effective with --lang en) (" + inputFileUsageNote("JSON") + ")");
  flags.IntVar(&into.limit, flagnames::kFlagLimit, "l", 10, "Maximum result count for the AK fetch path");
}

std::vector<StaticInputFile> findWexoInputFiles() {
  std::vector<StaticInputFile> files = {producedInputFile(
      std::string(flagnames::kFlagMcpResultFile), "json",
      "The answer of the product-find tool the agent saved (its MCP envelope, or an earlier legacy output of this "
      "command); standard input when not given")};
  files.push_back(
      {"translation-map-file", "json",
       "English wording the agent writes for --lang en: titles, specs and suppliers each map a source text to its "
       "English; other top-level text keys count as titles; a file that is not a JSON object is warned about and "
       "ignored",
       staticInputSchema(R"({"type":"object","properties":{
  "titles":{"type":"object"},"specs":{"type":"object"},"suppliers":{"type":"object"}},
  "example":{"titles":{"便携式榨汁杯":"Portable juicer cup"},"specs":{"白色 380ml":"White 380ml"},
             "suppliers":{"义乌示例日用品有限公司":"Yiwu Example Daily Goods Co."}}})"),
       ""});
  return files;
}

std::vector<StaticExitCode> findWexoFinderExits() {
  return {reportedFailureExit("The finder output reports a failure (success false, a Markdown message); the output is the error's details"),
          missingInputFileExit(), invalidInputFileExit()};
}

// Declares the same input files and exit codes for any search command that uses it, so a change
// here reaches all of them.
StaticCommandContract findWexoSearchContract() {
  StaticCommandContract c;
  c.InputFiles = findWexoInputFiles();
  c.ExitCodes = findWexoFinderExits();
  c.ExampleNeeds = std::string(kKeyExampleNeeds);
  c.Mutating = true;
  // Matches findWexoLoadPayload, which reads the JSON from standard input when no result file is
  // named.
  c.SupportsStdin = true;
  c.Idempotent = true;
  return c;
}

std::expected<Value, errors::Error> findWexoFetchAndRun(Command& cmd, const FindWexoSearchProfile& profile,
                                                        const Value& params, const FindWexoSearchContext& context) {
  auto fetched = findWexoFetchViaAK(params);
  if (!fetched) return std::unexpected(fetched.error());
  return findWexoRunSearchPipeline(cmd, profile, fetched->products, fetched->crowdTypes, context);
}

// Turns an error into a failure output and sends it down the same path as a result. The returned
// error therefore only tells whether writing worked, not whether the search did.
std::expected<void, errors::Error> findWexoWriteResult(Command& cmd,
                                                       const std::expected<Value, errors::Error>& result) {
  if (!result) return findWexoWriteOutput(cmd, findWexoErrorOutput(result.error()));
  return findWexoWriteOutput(cmd, *result);
}

std::expected<void, errors::Error> findWexoRunSearch(Command& cmd, const FindWexoSearchProfile& profile,
                                                     const FindWexoSearchFlags& flags, FindWexoSearchContext context,
                                                     const FindWexoSearchRoads& roads) {
  // The pipeline and the subtitles compare with exactly "en", so the flag has to be normalized
  // before the context is used.
  context.lang = findWexoNormalizeLang(flags.lang);
  auto payload = findWexoLoadPayload(cmd, flags.mcpResultFile);
  // A bad result file is a structured refusal and goes back to the caller unchanged. Plain errors,
  // such as empty or malformed standard input, are written as failure outputs by the next line.
  if (!payload && payload.error().IsStructured()) return std::unexpected(payload.error());
  if (!payload) return findWexoWriteOutput(cmd, findWexoErrorOutput(payload.error()));
  context.translationMapFile = flags.translationMapFile;
  // Two layers are open here: the expected holds a value, and this tests the optional inside it.
  // With a payload present, neither the required flag nor the AK is checked.
  if (*payload) {
    if (roads.withPayload) roads.withPayload(context);
    return findWexoWriteResult(cmd, findWexoRunSearchBypass(cmd, profile, **payload, context));
  }
  // Checked before the AK, so a caller who lacks both hears about the flag first. An empty flag
  // name means that this search requires none.
  if (!roads.akRequiredFlag.empty() && roads.akRequiredBlank) {
    return std::unexpected(findWexoMissingRequired(roads.akRequiredFlag));
  }
  if (!currentWexoAK().usable) return findWexoWriteOutput(cmd, findWexoAKNotReadyOutput());
  // Unlike withPayload, viaAK is called without testing that it is set, so callers must always
  // provide it.
  return findWexoWriteResult(cmd, roads.viaAK(context));
}

}  // namespace sellbox::app::wexo
