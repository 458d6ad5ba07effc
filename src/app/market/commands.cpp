// The `market` group and its commands: the extract frame, score,
// score-blue-ocean and fetch-buyer (the exports are in market_xlsx.cpp).
#include "app/market/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <ostream>

#include "app/market/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "app/market/fetch_buyer.hpp"
#include "app/market/market_extract.hpp"
#include "app/market/market_score.hpp"
#include "app/market/market_xlsx.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::market {
namespace {

using Command = cobracmd::Command;
using RunFunc = std::function<std::expected<MJ, errors::Error>(const cobracmd::Args&)>;

// The shared starting point of the contracts here. Callers get their own copy and add fields to
// it.
StaticCommandContract idempotentContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  return c;
}

// The data fields an extract prints, declared on its contract, and the exit
// of the input file it reads when that file is not there.
std::unique_ptr<Command> withOutputs(std::unique_ptr<Command> cmd, std::vector<StaticOutputField> fields) {
  // The contract is built from the base again and not read back from the command, so anything an
  // extract needs declared has to be set in this function.
  StaticCommandContract c = idempotentContract();
  c.OutputFields = std::move(fields);
  c.ExitCodes = {missingInputFileExit()};
  // Each file argument is the saved answer of the market command the step
  // follows; the example is a list of rows every extract reads.
  for (const std::string& word : strutil::Fields(cmd->Use)) {
    // The file arguments are taken from the usage line itself: only a whole word in angle brackets
    // counts. "extract-supply <ab_cnt_file> <rec_ord_amt_file>" therefore yields two arguments and
    // skips the command name. A name written without brackets would stay undeclared.
    if (word.size() < 3 || word.front() != '<' || word.back() != '>') continue;
    const std::string name = word.substr(1, word.size() - 2);
    c.Positionals.push_back({name, "string", "The market answer JSON it reads (" + inputFileUsageNote("JSON") + ")",
                             true, {}, PositionalRead::File});
    // Each argument is entered a second time as an input file, with the JSON shape it may have.
    // The name must equal the positional's name so that both entries speak of the same argument.
    c.InputFiles.push_back(
        {name, "json",
         "The JSON answer of the market data command this step reads, as that command printed it with --format json "
         "(saved to a file by the agent): the rows as a list, or the answer object with them under data",
         std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{
             {"type", {"array", "object"}},
             {"items", {{"type", "object"}}},
             {"description", "A list of row objects, or an answer object with them under data"},
             {"example", {{{"prodId", "1001"}, {"title", "Yoga mat"}, {"price", 9.5}, {"sales", 120}}}}}),
         ""});
  }
  // Two files read are two names in the example, each its own file.
  if (c.Positionals.size() > 1) {
    for (const StaticPositionalArg& p : c.Positionals) {
      // Cuts the ending to make a file name: ab_cnt_file gives ab_cnt.json and rec_ord_amt_file
      // gives rec_ord_amt.json. Where the ending is absent, rfind returns npos and substr keeps
      // the whole name.
      const std::string_view stem = std::string_view(p.Name).substr(0, p.Name.rfind("_file"));
      c.Samples[p.Name] = std::string(stem) + ".json";
    }
  }
  // Attached last, once the loops above have filled the contract from the command's own usage
  // line.
  attachStaticContract(cmd.get(), c);
  return cmd;
}

// Fields that several extracts print are declared once, so their type and wording agree across the
// commands.
const StaticOutputField kProducts{"products", "array", "Extracted product rows"};
const StaticOutputField kSummary{"summary", "object", "Totals over the extracted rows"};
const StaticOutputField kOpportunities{"opportunities", "array", "Extracted opportunity rows"};
// A top-N extract prints its product rows as a list.
const StaticOutputField kProductList{"[]product", "object", "An extracted product row"};

// The common end of the commands in this group: an error is handed on and no envelope is written
// for it; a value becomes the envelope's data, with a null passed for the meta.
cobracmd::Result printData(Command& cmd, const std::expected<MJ, errors::Error>& value) {
  if (!value) return std::unexpected(value.error());
  return writeSuccessEnvelopeJSONWithMeta(&cmd, *value, nullptr);
}

// One extract subcommand: --limit, the output flags, the static contract;
// the run function's value is printed as the envelope's data.
std::unique_ptr<Command> extractCommand(std::string use, std::string shortText, std::shared_ptr<int> limit,
                                              int defaultLimit, int argCount, RunFunc run,
                                              std::string_view limitHelp = "Maximum number of rows to return") {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText), {}, cobracmd::ExactArgs(argCount));
  attachStaticContract(cmd.get(), idempotentContract());
  // The flag set gets a bare pointer to the limit. The shared pointer captured by Run below keeps
  // the integer alive for as long as the command can run, even if the run function itself does not
  // use it.
  cmd->Flags().IntVar(limit.get(), "limit", "", defaultLimit, std::string(limitHelp));
  registerOutputFlagsWithDefault(*cmd, "json");
  // The run function only computes a value or an error and never prints, which keeps the output
  // form in one place.
  cmd->Run = [run = std::move(run), limit](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return printData(c, run(args));
  };
  return cmd;
}

using Extractor = MJ (*)(const MJ&, int);

// Covers the extracts that need just one file and a limit, so a plain function pointer is enough.
// Those that also need the file path, a second file, another flag or their own limit help are
// built by separate functions below.
std::unique_ptr<Command> simpleExtract(std::string use, std::string shortText, int defaultLimit, Extractor extract,
                                       std::vector<StaticOutputField> outputs) {
  auto limit = std::make_shared<int>(defaultLimit);
  return withOutputs(extractCommand(std::move(use), std::move(shortText), limit, defaultLimit, 1,
                              [limit, extract](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
                                SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
                                // The limit is read through the pointer when the command runs,
                                // after the flags are parsed. Capturing the integer itself would
                                // freeze it at the default.
                                return extract(value, *limit);
                              }),
                     std::move(outputs));
}

// Cannot go through simpleExtract, because the value is unwrapped first and the extractor also
// takes the file's path.
std::unique_ptr<Command> newMarketExtractAmazonTopNCommand() {
  auto limit = std::make_shared<int>(15);
  return withOutputs(
      extractCommand("extract-amazon-topn <json_file>", "Extract Amazon top products", limit, 15, 1,
                           [limit](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
                             SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
                             // The unwrapping comes first so that the extractor works on the inner
                             // answer; the demand extract does the same before its own extractor.
                             return extractAmazonTopN(unwrapAmazonNestedEnvelope(value), *limit, args[0]);
                           }),
      {kProductList});
}

// Declares both output forms, since the kind of input file decides which one is printed: a flat
// list of products, or an object with queries for a batch result. The path goes along with the
// parsed value.
std::unique_ptr<Command> newMarketExtractVeltrixTopNCommand() {
  auto limit = std::make_shared<int>(15);
  return withOutputs(
      extractCommand(
          "extract-veltrix-topn <json_file>",
          "Extract Veltrix.com top products as a flat list, or per query from a sellbox batch call result file", limit,
          15, 1,
          [limit](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
            SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
            return extractVeltrixTopN(value, *limit, args[0]);
          }),
      {kProductList, {"queries", "array", "Per query, from a batch call result file"}});
}

// The two files are not interchangeable: the first argument is the ab_cnt ranking and the second
// the rec_ord_amt one, and they reach extractSupply in that order.
std::unique_ptr<Command> newMarketExtractSupplyCommand() {
  auto limit = std::make_shared<int>(20);
  return withOutputs(
      extractCommand("extract-supply <ab_cnt_file> <rec_ord_amt_file>", "Extract merged supply products",
                              limit, 20, 2, [limit](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
                                SELLBOX_ASSIGN_OR_RETURN(MJ first, readMarketJSON(args[0]));
                                // Read only once the first file has succeeded, so with two bad
                                // files the error is about the first.
                                SELLBOX_ASSIGN_OR_RETURN(MJ second, readMarketJSON(args[1]));
                                return extractSupply(first, second, *limit);
                              }),
      {kProducts, {"supply_metrics", "object", "Supply metrics of the merged rows"}});
}

// Adds a second flag to the common extract frame. The source text is shared between the flag set,
// which writes it, and the run function, which reads it later.
std::unique_ptr<Command> newMarketExtractDemandCommand() {
  auto limit = std::make_shared<int>(30);
  auto source = std::make_shared<std::string>("amazon");
  auto cmd = extractCommand(
      "extract-demand <json_file>", "Extract standardized offsite demand products", limit, 30, 1,
      [limit, source](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
        // " Amazon " is accepted as amazon. The extractor receives this cleaned form, never the
        // text as typed.
        const std::string normalized = strutil::Lower(strutil::Trim(*source));
        if (normalized != "amazon" && normalized != "global") {
          // Checked before the file is read, so a wrong source is reported even when the file is
          // missing too.
          return std::unexpected(errors::NewValidation("--source must be amazon or global",
                                                       {errors::WithReason(reasons::kInvalidParameterValue)}));
        }
        SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
        return extractDemand(unwrapAmazonNestedEnvelope(value), normalized, *limit);
      });
  cmd->Long =
      "Extract standardized offsite demand products from market research JSON.\n\n"
      "Input: a JSON file containing product data (array or wrapped in \"data\"/\"attributes\" envelope).\n"
      "Field aliases accepted: title/name/prodName, productLink/link/url/detailUrl, imageUrl/image/img/prodImage, "
      "unitsSold/sales/monthlySales/soldCount/approximate_30_day_units_sold, price, rating/star, "
      "reviews/commentCnt/reviewCount, platform.\n\n"
      "Output: stdout JSON with \"products\" array and \"demand_metrics\" summary.";
  // Has to be registered after extractCommand has made the command. The run function already holds
  // the same shared text, so the order of capture and registration does not matter.
  cmd->Flags().StringVar(source.get(), "source", "", "amazon", "Demand source: amazon or global");
  return withOutputs(std::move(cmd), {kProducts, {"demand_metrics", "object", "Demand metrics of the rows"}});
}

// One required file gives the detail rows; a second one, named by --trend, adds a trend to the
// same result.
std::unique_ptr<Command> newMarketExtractDetailCommand() {
  auto limit = std::make_shared<int>(10);
  auto trend = std::make_shared<std::string>();
  auto cmd = extractCommand(
      "extract-market-detail <json_file>", "Extract market detail metrics (abCnt, YoY, dAbRate, supplyDemandRate)",
      limit, 10, 1, [limit, trend](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
        SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
        MJ result = extractDetail(value, *limit);
        // Without the flag the result has no trend key at all, rather than a null. The limit
        // applies to the detail rows and is not passed to the trend.
        if (!trend->empty()) {
          auto series = readMarketJSON(*trend);
          if (!series) {
            // A bad trend file gets its own reason, so a caller can tell it from a failure of the
            // main file, which is handed on unchanged by the macro above. The original text stays
            // in the message.
            return std::unexpected(errors::NewValidation("failed to read trend file: " + series.error().Text(),
                                                         {errors::WithReason("trend_file_invalid")}));
          }
          // Writing by key needs extractDetail to have returned an object; the JSON library throws
          // when the value is a list.
          result["trend"] = extractTrend(*series);
        }
        return result;
      });
  cmd->Flags().StringVar(trend.get(), "trend", "", "", "Optional trend JSON file");
  return withOutputs(std::move(cmd), {{"kind", "string", "What the rows are"},
                                      {"rows", "array", "Extracted market detail rows"},
                                      {"abCnt", "number", "Buyer count"},
                                      {"abCntYoy", "number", "Its change over a year"},
                                      {"dAbRate", "number", "Buyer growth rate"},
                                      {"supplyDemandRate", "number", "Supply to demand"},
                                      {"growth_judgment", "string", "What the growth says"},
                                      {"trend", "object", "The trend, with --trend"}});
}

// Passes its own help text for --limit, which simpleExtract has no parameter for. The limit is
// about seller rows; the other outputs are summaries.
std::unique_ptr<Command> newMarketExtractSellerCommand() {
  auto limit = std::make_shared<int>(20);
  return withOutputs(
      extractCommand(
          "extract-seller <json_file>",
          "Extract seller competition data (star distribution, inquiry/GMV tiers, leaf categories)", limit, 20, 1,
          [limit](const cobracmd::Args& args) -> std::expected<MJ, errors::Error> {
            SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
            return extractSeller(value, *limit);
          },
          "Maximum number of seller rows to return"),
      {{"kind", "string", "What the rows are"},
       {"sellers", "array", "Extracted seller rows"},
       {"summary", "object", "Totals over the sellers"},
       {"star_distribution", "object", "Sellers by star level"},
       {"inquiry_tiers", "object", "Sellers by inquiry tier"},
       {"gmv_tiers", "object", "Sellers by GMV tier"},
       {"leaf_concentration", "object", "How concentrated the leaf categories are"},
       {"leaf_top4", "array", "The four largest leaf categories"},
       {"product_types", "object", "Sellers by product type"}});
}

std::unique_ptr<Command> newMarketExtractBuyerCommand() {
  auto limit = std::make_shared<int>(20);
  auto type = std::make_shared<std::string>();
  auto cmd = cobracmd::NewCommand(
      "extract-buyer <json_file>", "Extract buyer data (profile/channel/crowd with auto-detection)");
  // Hidden from the listing yet still runnable, so existing calls keep working while the notice
  // below points to fetch-buyer.
  cmd->Hidden = true;
  cmd->ArgsRule = cobracmd::ExactArgs(1);
  // Set up by hand instead of through extractCommand, so the contract states only that the command
  // is idempotent and declares no input file or output fields.
  attachStaticContract(cmd.get(), idempotentContract());
  cmd->Flags().IntVar(limit.get(), "limit", "", 20, "Maximum number of rows to return");
  cmd->Flags().StringVar(type.get(), "type", "", "", "Buyer data type: profile/channel/crowd (auto-detect if empty)");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [limit, type](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    std::ostream& err = c.ErrOrStderr();
    // The notice says that extract-buyer is deprecated and that callers should move to
    // fetch-buyer. It goes to the error stream, so the JSON on standard output stays parseable,
    // and is written before the file is read, so it appears on a failed run as well.
    err << "⚠️ workflow market extract-buyer 已弃用，请迁移到 workflow market fetch-buyer\n";
    err.flush();
    SELLBOX_ASSIGN_OR_RETURN(MJ value, readMarketJSON(args[0]));
    // A type given by hand overrides the detection. It is compared exactly as typed, so "Crowd"
    // ends in the error below.
    const std::string kind = type->empty() ? detectBuyerType(value) : *type;
    if (kind == "crowd") return printData(c, extractBuyerCrowd(value, *limit));
    if (kind == "channel") return printData(c, extractBuyerChannel(value, *limit));
    if (kind == "profile") return printData(c, extractBuyerProfile(value, *limit));
    // Reached by a mistyped --type and equally by a detection result that is none of the three
    // kinds; the message names the value either way.
    return std::unexpected(
        errors::NewValidation("unknown buyer type: " + kind, {errors::WithReason("invalid_buyer_type")}));
  };
  return cmd;
}

// The paths given on the command line, one member per file flag; an empty text means the flag was
// not used. The flag set points into this object, so it must live as long as the command, which
// the capture in Run ensures.
struct ScoreFlags {
  std::string detail, trend, topn, seller, opportunity, buyerProfile, buyerChannel, crowd, amazon, categoryContext;
};

// Each file is optional, and a dimension without input is meant to be reported in
// missing_dimensions instead of failing the run.
std::unique_ptr<Command> newMarketScoreCommand() {
  auto flags = std::make_shared<ScoreFlags>();
  auto cmd = newNoArgsCommand("score", "4D market opportunity scoring (Demand / Competition / Growth / Fit)");
  // Its flags name the files it scores: a mistyped one must not be dropped.
  refuseUnknownFlags(attachStaticContract(cmd.get(), [] {
    StaticCommandContract c = idempotentContract();
    c.OutputFields = {{"total", "number", "The total score"},
                      {"label", "string", "What it means; a verdict from part of the four dimensions says how many"},
                      {"confidence", "string", "How sure it is, by the inputs given"},
                      {"scores", "object", "The score of each dimension"},
                      {"missing_dimensions", "array", "Dimensions without input"},
                      {"reasoning", "string", "Why"},
                      {"refused_inputs", "array", "Inputs holding the service's refusal, not scored (only when one does)"}};
    return c;
  }));
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->detail, "detail", "", "", "market-detail JSON file");
  f.StringVar(&flags->trend, "trend", "", "", "market-trend JSON file");
  f.StringVar(&flags->topn, "topn", "", "", "rank/product-selection JSON file");
  f.StringVar(&flags->seller, "seller", "", "", "seller-portrait JSON file");
  f.StringVar(&flags->opportunity, "opportunity", "", "", "opportunity JSON file");
  f.StringVar(&flags->buyerProfile, "buyer-profile", "", "", "buyer-profile JSON file");
  f.StringVar(&flags->buyerChannel, "buyer-channel", "", "", "buyer-channel JSON file");
  f.StringVar(&flags->crowd, "crowd", "", "", "crowd-insight JSON file");
  f.StringVar(&flags->amazon, "amazon", "", "", "amazon demand JSON file");
  f.StringVar(&flags->categoryContext, "category-context", "", "", "category-context JSON file");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [flags](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    ScoreInputs in;
    std::optional<MJ> context;
    // Ties each path to the place its parsed file goes. A new input needs a member in ScoreFlags,
    // a flag above and a row here; without the row its file would never be read.
    const std::vector<std::pair<const std::string*, std::optional<MJ>*>> files = {
        {&flags->detail, &in.detail},           {&flags->trend, &in.trend},
        {&flags->topn, &in.topn},               {&flags->seller, &in.seller},
        {&flags->opportunity, &in.opportunity}, {&flags->buyerProfile, &in.buyerProfile},
        {&flags->buyerChannel, &in.buyerChannel}, {&flags->crowd, &in.crowd},
        {&flags->amazon, &in.amazon},           {&flags->categoryContext, &context}};
    for (const auto& [path, slot] : files) {
      // The slot stays without a value, which is how a file that was not given is told from one
      // that was.
      if (path->empty()) continue;
      auto value = readMarketJSON(*path);
      // A file that was named but cannot be read stops the whole run, with its path in front of
      // the cause, so that no score is computed from fewer inputs than the caller asked for.
      if (!value) return std::unexpected(errors::Wrapf("reading " + *path, value.error()));
      // A file that holds only null is treated as if its flag had not been given.
      if (!value->is_null()) *slot = std::move(*value);
    }
    return printData(c, computeScore(in));
  };
  return cmd;
}

// The second step after extract-blue-ocean-opportunity: it takes the file that command wrote,
// scores its scenes and prints them with a note on how complete the inputs were.
std::unique_ptr<Command> newMarketScoreBlueOceanCommand() {
  auto opportunity = std::make_shared<std::string>();
  // The default is stated again where the flag is registered; the two have to agree.
  auto fit = std::make_shared<double>(3);
  auto cmd = cobracmd::NewCommand("score-blue-ocean", "Score blue-ocean opportunity scenes with the SVGF model");
  cmd->Example = "  sellbox workflow market score-blue-ocean --opportunity opportunity.json\n  sellbox workflow market score-blue-ocean --opportunity opportunity.json --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    // This declares the flag as required for readers of the contract. The run function makes its
    // own check, which also refuses a blank value.
    c.RequiredFlags = {{"opportunity", true}};
    c.InputFiles = {producedInputFile("opportunity", "json",
                                      "The file the command `sellbox workflow market extract-blue-ocean-opportunity "
                                      "<json_file> --output opportunity.json` wrote")};
    // Taking the front is valid because the list was filled with one entry just above. The example
    // shows one complete scene, including the QoQ fields whose absence lowers the confidence.
    c.InputFiles.front().Example =
        R"({"opportunities":[{"sceneName":"Travel yoga mat","sceneNameCn":"旅行瑜伽垫","supplyNeedsRate":1.8,)"
        R"("needsIndex":520,"supplyIndex":290,"busProdRate":0.12,"supplyNeedsRateQoq":0.05,"needsIndexQoq":0.15,)"
        R"("supplyIndexQoq":0.02,"busProdRateQoq":0.01}],)"
        R"("summary":{"total_scenes":1,"valid_scenes":1,"rising_scenes":1,"top_count":1}})";
    c.OutputFields = {
        {"opportunities", "array",
         "Scored scene rows: original extract fields plus s/v/g/f/total/label/qoq_interpretation per row"},
        {"score_model", "string", "Scoring model id, always svgf"},
        {"missing_dimensions", "array",
         "Dimensions excluded from weighting because their inputs are missing (growth when QoQ fields are absent/null)"},
        {"confidence", "string",
         "high with no missing dimension, medium when growth is missing (QoQ fields absent or unparseable)"}};
    // Two different failures share exit code 30, so a caller has to look at the reason to tell an
    // unusable file from one without rows.
    c.ExitCodes = {
        {0, "success", "Scoring completed and the opportunities payload was returned"},
        {33, reasons::kMissingRequiredParameter, "The required --opportunity flag was not provided"},
        {30, reasons::kInvalidParameterValue, "The --opportunity file is unreadable, not valid JSON, or has trailing garbage"},
        {30, "no_data", "The --opportunity file is valid but its opportunities array is empty"}};
    return c;
  });
  cmd->Flags().StringVar(opportunity.get(), "opportunity", "", "",
                         "extract-blue-ocean-opportunity output JSON file (required)");
  (void)describeInputFileFlag(*cmd, "opportunity", "JSON");
  cmd->Flags().Float64Var(fit.get(), "fit", "", 3, "F-dimension capability match score (1-5, out-of-range values are clamped)");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [opportunity, fit](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const std::string hint = "Pass the --output JSON file written by workflow market extract-blue-ocean-opportunity.";
    // A path made only of spaces counts as missing too. The exit code is set by hand to 33, to
    // match the contract's entry for a missing flag.
    if (strutil::Blank(*opportunity)) {
      return std::unexpected(errors::NewValidation("--opportunity is required",
                                                   {errors::WithReason(reasons::kMissingRequiredParameter),
                                                    errors::WithExitCode(33), errors::WithHint(hint)}));
    }
    auto value = readMarketJSON(*opportunity);
    if (!value) {
      // The read error is kept as the cause as well as in the message, while the reason becomes
      // the one the contract promises for an unusable file.
      return std::unexpected(errors::NewValidation(
          fmt::format("failed to read --opportunity file {}: {}", *opportunity, value.error().Text()),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithCause(value.error()), errors::WithHint(hint)}));
    }
    const MJ scenes = scoreBlueOceanItems(*value);
    // A readable file without scenes is an error and not an empty success. Its separate reason and
    // hint tell an automated caller that another file would not help.
    if (scenes.empty()) {
      return std::unexpected(errors::NewValidation(
          fmt::format("no opportunity rows found in {}: the file is valid but the opportunities array is empty",
                      *opportunity),
          {errors::WithReason(reasons::kNoData),
           errors::WithHint(
               "The extract produced no valid scenes. Treat this as no data; do not retry with a different file.")}));
    }
    // One fit value applies to all scenes, because it describes the seller and not the single row.
    // It passes through holdFit before it reaches the scoring.
    BlueOceanScored scored = scoreBlueOceanRows(scenes, holdFit(*fit));
    MJ out = MJ::object();
    // Only the rows are moved out of the result; the growth flag is still read below.
    out["opportunities"] = std::move(scored.rows);
    out["score_model"] = "svgf";
    // The same flag sets both fields, so they cannot disagree: with growth missing the output says
    // ["growth"] and medium, otherwise an empty list and high.
    out["missing_dimensions"] = scored.growthMissing ? MJ::array({"growth"}) : MJ::array();
    out["confidence"] = scored.growthMissing ? "medium" : "high";
    return printData(c, out);
  };
  return cmd;
}

// Refuses the empty text, signs, points and spaces, so "-5" and "1.5" fail. There is no limit on
// length, as the id is kept as text and not converted to a number.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!strutil::IsASCIIDigit(ch)) return false;
  }
  return true;
}

// Unlike the extracts, which read saved files, this command calls the tools itself. It therefore
// needs the group's inputs to get a catalog and a runner, and it checks its arguments before
// loading either.
std::unique_ptr<Command> newMarketFetchBuyerCommand(const WorkflowGroupInputs& inputs) {
  auto options = std::make_shared<FetchBuyerOptions>();
  auto cmd = cobracmd::NewCommand(
      "fetch-buyer <cateId>", "Fetch and normalize category buyer profile/channel/crowd data", {},
      cobracmd::ExactArgs(1));
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    c.Positionals = {{"cateId", "string", "Numeric leaf category id", true, {}}};
    // Lack of data is declared as a result and not as a failure: a caller has to read is_empty,
    // partial and warnings, since the exit code stays 0 in those cases.
    c.OutputFields = {
        {"ok", "boolean", "Always true; business-empty data is not a command failure"},
        {"is_empty", "boolean", "All three tools returned no data and no parent fallback succeeded"},
        {"partial", "boolean", "Data came from the parent category fallback, or a source was refused"},
        {"warnings", "array", "Orchestration warnings (nd downgrade, retries, fallback)"},
        {"source_granularity", "string", "self or parent"},
        {"source_cate_id", "string", "Category id actually fetched"},
        {"nd_used", "string", "Effective nd after whitelist enforcement"},
        {"nd_requested", "string", "nd requested by the caller"},
        {"profile", "object", "Normalized buyer profile segments"},
        {"channel", "object", "Normalized channel preference rows"},
        {"crowd", "object", "Normalized crowd insight rows"},
        {"refused_sources", "array", "Sources the service refused or rate-limited, with its words (and, for a limit, rate_limited and retry_after_ms; only when one was)"}};
    c.ExitCodes = {
        {0, "success", "Fetch completed; business-empty data stays exit 0 via ok/is_empty/warnings"},
        gatewayTokenMissingExit(),
        {30, reasons::kSourceContractUnavailable, "Catalog lacks a required buyer/crowd/category-infer MCP tool"},
        {30, reasons::kInvalidParameterValue, "--nd or --dump-dir value is invalid"},
        {70, reasons::kWriteOutputFailed, "--dump-dir raw three-file dump could not be written"}};
    // The exits of an interrupted run come from a shared helper and are appended to the command's
    // own, with a note on what an interruption means here.
    for (StaticExitCode& e : interruptedRunExits("nothing is printed; run the command again")) {
      c.ExitCodes.push_back(std::move(e));
    }
    return c;
  });
  cobracmd::FlagSet& f = cmd->Flags();
  // The value is passed on as typed; the run function below does not test it.
  f.StringVar(&options->ND, "nd", "", "30d", "Statistics window: 7d or 30d (other values downgrade to 30d with a warning)");
  f.StringVar(&options->Parent, "parent", "", "", "Explicit parent category id (skips category inference)");
  f.StringVar(&options->CateName, "cate-name", "", "", "Category English name enabling automatic parent category lookup");
  f.IntVar(&options->Retries, "retries", "", 2, "Retry count per MCP call (total attempts = retries+1)");
  f.StringVar(&options->DumpDir, "dump-dir", "", "", "Directory for the raw three-file dump consumed by market score");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Only the loader is chosen while the command is being built; the catalog is loaded when the
  // command runs. inputs.flags is dereferenced here, so it has to be set before the group is
  // created.
  BatchCatalogLoader load = batchCatalogLoaderOr(inputs.runDeps.loadCatalog, inputs.store, *inputs.flags, inputs.runner);
  cmd->Run = [options, load](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // Works on a copy, so the trimmed id is not written back into the options that the flags share
    // with the command.
    FetchBuyerOptions run = *options;
    run.CateID = strutil::Trim(args[0]);
    // Trimming comes first, so " 123 " is accepted, while an empty or signed id is refused before
    // anything is loaded.
    if (!allDigits(run.CateID)) {
      return std::unexpected(errors::NewValidation("cateId must be a positive numeric category id",
                                                   {errors::WithReason(reasons::kInvalidParameterValue)}));
    }
    // An empty parent means the flag was not given. Unlike the category id it is not trimmed, so "
    // 12" is refused.
    if (!run.Parent.empty() && !allDigits(run.Parent)) {
      return std::unexpected(errors::NewValidation("--parent must be a numeric category id",
                                                   {errors::WithReason(reasons::kInvalidParameterValue)}));
    }
    if (!run.DumpDir.empty()) {
      // Checked ahead of the catalog and the tool calls, so that an unusable directory is refused
      // at once and not after the data was fetched.
      auto checked = validate::SafeOutputPathForFlag(run.DumpDir, "--dump-dir");
      if (!checked) return std::unexpected(checked.error());
    }
    const ctx::Context context = cli::CommandContext();
    SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog loaded, load(context));
    // The loader can succeed without a runner, and the next line dereferences it.
    if (!loaded.runner) return std::unexpected(errors::New("market fetch-buyer requires a command runner"));
    SELLBOX_ASSIGN_OR_RETURN(MJ result, fetchBuyerRun(context, *loaded.runner, run, loaded.catalog));
    // The macro above has already handed on any error, so the plain value is written directly with
    // the same envelope as printData.
    return writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
  };
  return cmd;
}

}  // namespace

// Builds the whole group. Only fetch-buyer is given the inputs; the other factories take none.
std::unique_ptr<cobracmd::Command> newMarketWorkflowCommand(const WorkflowGroupInputs& inputs) {
  auto group = newCommandGroup("market", "Market research JSON extraction helpers");
  // The group gets an empty contract, without the idempotent mark of its commands, as it does no
  // work itself.
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newMarketExtractAmazonTopNCommand());
  // The number is the default of --limit, and it differs by extract: 15 for the top-N lists, 5 for
  // blue-ocean scenes, 30 for market rows.
  group->AddCommand(simpleExtract("extract-global-topn <json_file>", "Extract global hot-selling top products", 15,
                                  extractGlobalTopN, {kProductList}));
  group->AddCommand(newMarketExtractVeltrixTopNCommand());
  group->AddCommand(simpleExtract("extract-topn <json_file>", "Extract Veltrix.com top products with price band metrics",
                                  20, extractTopN,
                                  {kProducts,
                                   {"price_band", "object", "Price band of the products"},
                                   {"metrics", "object", "Market metrics"}}));
  group->AddCommand(newMarketExtractSupplyCommand());
  // The output of this command, saved to a file, is what score-blue-ocean takes as --opportunity.
  // A change to its opportunities rows therefore affects that command too.
  group->AddCommand(simpleExtract("extract-blue-ocean-opportunity <json_file>", "Extract blue ocean opportunity scenes",
                                  5, extractBlueOceanOpportunity, {kOpportunities, kSummary}));
  group->AddCommand(newMarketExtractDemandCommand());
  group->AddCommand(simpleExtract("extract-market <json_file>", "Extract market/category/country ranking rows", 30,
                                  extractMarket,
                                  {{"kind", "string", "category, country or unknown"},
                                   {"rows", "array", "Extracted market rows"},
                                   kSummary}));
  // Shares its output fields with the blue-ocean extract, but score reads opportunity files
  // through a flag of its own.
  group->AddCommand(simpleExtract("extract-opportunity <json_file>", "Extract product opportunity terms", 20,
                                  extractOpportunity, {kOpportunities, kSummary}));
  group->AddCommand(newMarketExtractDetailCommand());
  group->AddCommand(newMarketExtractSellerCommand());
  // Still registered so that old calls reach its deprecation notice.
  group->AddCommand(newMarketExtractBuyerCommand());
  group->AddCommand(newMarketFetchBuyerCommand(inputs));
  group->AddCommand(newMarketScoreCommand());
  group->AddCommand(newMarketScoreBlueOceanCommand());
  group->AddCommand(newMarketExportXlsxCommand());
  group->AddCommand(newMarketExportXlsxBlueOceanCommand());
  return group;
}

}  // namespace sellbox::app::market
