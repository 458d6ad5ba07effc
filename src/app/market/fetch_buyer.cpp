// The buyer-data fetch for a category: profile, channel and crowd tools called with retries over a supported window,
// falling back to the parent category (found or given) when the category has no data, every fallback told as a
// warning. The raw dumps are staged and renamed together only when all three are complete, so score never reads half.
#include "app/market/fetch_buyer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

#include "app/market/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "catalogrun/exact_source.hpp"
#include "jsonstrict/values.hpp"
#include "app/market/buyer_data.hpp"
#include "app/market/buyer_windows.hpp"
#include "ctx/context.hpp"
#include "ctx/time_limit.hpp"
#include "executor/invocation.hpp"
#include "executor/write_answer.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"
#include "validate/path.hpp"

namespace sellbox::app::market {
namespace {

// Set afresh for each attempt, not for the call as a whole: with 2 retries one tool may take 3 x
// 90 = 270 seconds before it is given up.
constexpr auto kAttemptLimit = std::chrono::seconds(90);
constexpr std::string_view kProfileTool = "ulvo.product.data-compass-industry-buyer-profile";
constexpr std::string_view kChannelTool = "ulvo.product.data-compass-industry-buyer-channel";
constexpr std::string_view kCrowdTool = "ulvo.product.data-compass-industry-crowd-insight";
constexpr std::string_view kInferTool = "ulvo.product.data-compass-category-infer";
// Runtime text that travels with the data: fetchBuyerRun copies it into the three blocks as
// displayRule, so whoever reads a block also gets the limits on using its numbers (ranking and
// comparing, not absolute counts or sums across dimensions).
constexpr std::string_view kDisplayRule =
    "可用于同维度排序、比大小、判断相对规模和读接口自带的环比；但不得当绝对数值（人数/询盘/GMV），不得跨维度加总；除 "
    "CHANNEL_PREF（渠道买家偏好）可折算成\"渠道偏好占比%\"用于展示（命令已算好 "
    "prefPct/highQualityPrefPct，直接引用）外，一律不得再算接口没给的占比或份额";

using Warnings = std::vector<std::string>;

// Both ways of being canceled, the caller's stop and a Canceled error from the runner, end here,
// so they carry the same category and reason and differ only in their cause.
errors::Error canceled(const errors::Error& cause) {
  return errors::newError(errors::Category::API, "market fetch-buyer was canceled",
                          {errors::WithReason(reasons::kRequestCanceled), errors::WithCause(cause)});
}

// Stands in as the cause when the stop token is set, because the runner's own error at that moment
// may name something other than a cancellation.
errors::Error callerCanceled() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

// Turns a dotted tool path into the spaced form used in warnings: "a.b.c-d" becomes "a b c-d";
// hyphens stay.
std::string spaced(std::string path) {
  for (char& c : path) {
    if (c == '.') c = ' ';
  }
  return path;
}

// Gives a source without data the shape of a block, with an empty array under rowKey and an empty
// summary, so fetchBuyerRun can add its keys to it and readers find zero rows rather than a
// missing block.
MJ emptyBlock(std::string_view role, std::string_view rowKey) {
  MJ block = MJ::object();
  block["type"] = std::string(role);
  block[std::string(rowKey)] = MJ::array();
  block["summary"] = MJ::object();
  return block;
}

// One source's result. hasData is set only together with non-empty items and a block built by an
// extractor. With hasData false, a non-empty refused means the service said no; an empty one means
// it had nothing or the tool kept failing, which the warnings tell apart.
struct Fetched {
  MJ block;
  bool hasData = false;
  Warnings warnings;
  // The raw rows behind block, kept for the dump. It starts as an array so that a source without
  // data is dumped as an empty list and not as null.
  MJ items = MJ::array();
  std::string refused;  // the service's words when it refused the source
  std::optional<std::int64_t> limitedMS;  // a rate limit's delay (0: none named)
};

void append(Warnings& to, const Warnings& from) { to.insert(to.end(), from.begin(), from.end()); }

struct BuyerTools {
  BuyerTool profile, channel, crowd;
};

// Asks for one index after another and keeps the first that has rows, so the order of the list is
// the order of preference. If visitor_country is empty and buyers_identity has 4 rows, the block
// is built from those 4 and cate_total is not requested. Warnings from the earlier tries are kept.
std::expected<Fetched, errors::Error> fetchProfile(const ctx::Context& context, executor::Runner& runner,
                                                   const std::string& cateID, const std::string& window, int retries,
                                                   const BuyerTool& tool) {
  Fetched out;
  for (std::string_view index : {"visitor_country", "buyers_identity", "cate_total"}) {
    MJ params = {{"cateId", buyerNormalizeID(cateID)},
                 {"indexName", std::string(index)},
                 {"nd", window},
                 {"terminalType", "TOTAL"}};
    auto call = buyerCall(context, runner, params, retries, tool);
    // buyerCall reports an error only for a cancellation, which must end the whole fetch; a tool
    // that fails or refuses comes back as an outcome instead.
    if (!call) return std::unexpected(call.error());
    append(out.warnings, call->warnings);
    if (!call->refused.empty()) {
      // The next index would be refused alike (a quota, a permission).
      out.refused = call->refused;
      out.limitedMS = call->limitedMS;
      break;
    }
    // A call that failed on all its attempts has no value and passes null here; it then counts as
    // empty and the next index is tried.
    MJ items = buyerNonemptyItems(call->value ? &*call->value : nullptr);
    if (!items.empty()) {
      out.block = buyerExtractProfile(items);
      // Records which index answered, since the three describe buyers by different things.
      out.block["indexName"] = std::string(index);
      out.hasData = true;
      out.items = std::move(items);
      return out;
    }
  }
  // Reached after a refusal as well as when no index had rows; out.refused is what tells the two
  // apart later.
  out.block = emptyBlock("profile", "segments");
  return out;
}

// The single-call counterpart of fetchProfile, for channel and crowd. The extractor runs on
// non-empty items only; otherwise role and rowKey shape the empty block. An error again means
// cancellation.
std::expected<Fetched, errors::Error> fetchOne(const ctx::Context& context, executor::Runner& runner, const MJ& params,
                                               int retries, const BuyerTool& tool, MJ (*extract)(const MJ&),
                                               std::string_view role, std::string_view rowKey) {
  Fetched out;
  auto call = buyerCall(context, runner, params, retries, tool);
  if (!call) return std::unexpected(call.error());
  out.warnings = call->warnings;
  out.refused = call->refused;
  out.limitedMS = call->limitedMS;
  MJ items = buyerNonemptyItems(call->value ? &*call->value : nullptr);
  if (items.empty()) {
    out.block = emptyBlock(role, rowKey);
    return out;
  }
  // The block must be built before items is moved into the result below.
  out.block = extract(items);
  out.hasData = true;
  out.items = std::move(items);
  return out;
}

// One category's three sources together. hasData is true as soon as one of them has rows, so a
// category with only crowd data does not trigger the parent fallback.
struct CategoryFetch {
  Fetched profile, channel, crowd;
  bool hasData = false;
  Warnings warnings;
};

// Runs the three tools one after another. A refusal or failure of one does not stop the next, so a
// category can come back with some sources filled and others empty; only a cancellation cuts the
// sequence short.
std::expected<CategoryFetch, errors::Error> fetchCategory(const ctx::Context& context, executor::Runner& runner,
                                                          const std::string& cateID, const std::string& window,
                                                          int retries, const BuyerTools& tools) {
  CategoryFetch out;
  auto profile = fetchProfile(context, runner, cateID, window, retries, tools.profile);
  if (!profile) return std::unexpected(profile.error());
  MJ channelParams = {
      {"cateId", buyerNormalizeID(cateID)}, {"indexName", "channel_total"}, {"nd", window}, {"terminalType", "TOTAL"}};
  auto channel = fetchOne(context, runner, channelParams, retries, tools.channel, buyerExtractChannel, "channel",
                          "channels");
  if (!channel) return std::unexpected(channel.error());
  // The crowd tool knows 30-day windows only.
  const std::string crowdWindow = window == "30d" || window == "1m" ? window : std::string("30d");
  // This tool takes the id under industryId and as the caller gave it, while the other two send it
  // through buyerNormalizeID as cateId.
  MJ crowdParams = {{"industryId", cateID}, {"nd", crowdWindow}};
  auto crowd = fetchOne(context, runner, crowdParams, retries, tools.crowd, buyerExtractCrowd, "crowd", "crowds");
  if (!crowd) return std::unexpected(crowd.error());
  out.hasData = profile->hasData || channel->hasData || crowd->hasData;
  // The flags and warnings have to be gathered before the moves below, which leave the local
  // results emptied.
  append(out.warnings, profile->warnings);
  append(out.warnings, channel->warnings);
  append(out.warnings, crowd->warnings);
  out.profile = std::move(*profile);
  out.channel = std::move(*channel);
  out.crowd = std::move(*crowd);
  return out;
}

// An empty parent means none was found. That is not an error, and the caller goes on without a
// fallback.
struct ParentLookup {
  std::string parent;
  Warnings warnings;
};

// Looks the parent up by name: the infer tool gets the category name and returns candidates, and
// the first one that is not the leaf and has level 2 or less wins. For leaf 300 and candidates 300
// (level 3), 120 (level 3), 45 (level 2), the answer is 45. Apart from cancellation, whatever goes
// wrong becomes a warning and an empty parent.
std::expected<ParentLookup, errors::Error> findParentCate(const ctx::Context& context, executor::Runner& runner,
                                                          const std::string& leaf, int retries,
                                                          const std::string& cateName, const ir::Catalog& catalog) {
  ParentLookup out;
  if (cateName.empty()) {
    out.warnings.push_back(
        "parent_skip: 未提供 --cate-name，无法自动反查父类目。建议调用时传入 --cate-name \"<品类英文名>\" "
        "以启用窄类目回退。");
    return out;
  }
  // Resolved only when the fallback needs it, so a catalog without this tool costs a warning. The
  // three data tools are different: fetchBuyerRun fails without them.
  auto tool = resolveMarketBuyerTool(catalog, &runner, kInferTool);
  if (!tool) {
    out.warnings.push_back(tool.error().Text());
    return out;
  }
  auto call = buyerCall(context, runner, MJ{{"categoryDesc", cateName}}, retries, *tool);
  if (!call) return std::unexpected(call.error());
  out.warnings = call->warnings;
  // Failed or refused; the warnings copied above already say which.
  if (!call->value) return out;
  for (const MJ& item : buyerUnwrapItems(*call->value)) {
    if (!item.is_object()) continue;
    const MJ* id = field(item, "cateId");
    // A candidate without a usable id could not be queried, so it is passed over silently.
    if (!id || id->is_null() || !buyerTruthy(*id)) continue;
    if (id->is_string() && id->get_ref<const std::string&>().empty()) continue;
    const std::string idText = buyerIDString(*id);
    // Ids are compared as text, because the service's id may be a JSON number while leaf is a
    // string. Without this test the empty category could be chosen as its own parent.
    if (idText == leaf) continue;
    const MJ* level = field(item, "cateLevel");
    if (!level || !buyerTruthy(*level)) continue;
    const std::optional<std::int64_t> n = buyerToInt(*level);
    // A level that is present but not an integer is worth a warning, unlike a missing one; the
    // search goes on with the next candidate.
    if (!n) {
      out.warnings.push_back(fmt::format("parent_level_invalid: 候选 {} 的 cateLevel={} 非整数，已跳过", idText,
                                         strutil::Quote(jsonstrict::plainTextForm(*level))));
      continue;
    }
    // The service's order decides among matches: a level 2 candidate listed before a level 1
    // candidate is taken.
    if (*n <= 2) {
      out.parent = idText;
      return out;
    }
  }
  return out;
}

// Renders one dump file. A refusal forces data to an empty array and adds errorMsg with success
// false, so a reader of the file can tell "refused" from "no buyers", where data is also empty but
// success is true. Sorted keys keep the text the same for the same content.
std::string dumpText(const MJ& items, const std::string& refused) {
  MJ doc = MJ::object();
  doc["data"] = refused.empty() ? items : MJ::array();
  if (!refused.empty()) doc["errorMsg"] = refused;
  doc["success"] = refused.empty();
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  return jsonstrict::Encode(doc, options) + "\n";
}

// Uses lstat because stat would follow the link and report its target. A path that does not exist
// yet gives false, so a first dump passes.
bool isSymlink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Finds the product and tool names that the runner needs for a catalog path, and keeps the path
// for warnings. A path that cannot be resolved becomes a validation error with a hint to refresh
// the catalog.
std::expected<BuyerTool, errors::Error> resolveMarketBuyerTool(const ir::Catalog& catalog,
                                                                   const executor::Runner* runner,
                                                                   std::string_view path) {
  auto match = catalogrun::resolveCatalogCommand(catalog, runner, path);
  if (!match) {
    return std::unexpected(
        errors::NewValidation(fmt::format("buyer data source command {} is unavailable in the catalog", path),
                              {errors::WithReason(reasons::kSourceContractUnavailable),
                               errors::WithHint("Refresh the sellbox catalog and retry.")}));
  }
  return BuyerTool{match->Product, match->Tool, match->Path};
}

// Turns reply text into JSON, with blank text reported apart from broken text. buyerCall maps a
// failure here to json_decode_error and retries, so these messages do not reach its warnings.
std::expected<MJ, errors::Error> buyerDecodeJSON(std::string_view bytes) {
  if (strutil::Blank(bytes)) return std::unexpected(errors::New("empty_response"));
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(bytes, options);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    // Both kinds mean that one complete value was followed by something else, as in "{} x" or
    // "{}{}", and get the same wording.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("extra data after JSON value"));
    }
    return std::unexpected(errors::New(decoded.error().message));
  }
  return std::move(*decoded);
}

// Picks the answer out of a result in a fixed order: raw response, first content text, then
// payload. The reply holds either text still to be decoded or a ready value, never both.
std::expected<BuyerReply, errors::Error> buyerBusinessValue(const executor::Result& result) {
  if (!result.RawResponse.empty()) {
    // If the raw response is a recognized wrapper, the inner bytes are used; otherwise the
    // response is passed on whole.
    std::optional<std::string> inner = catalogrun::localStoreAnalyticsKestrelBusinessBytes(result.RawResponse);
    return BuyerReply{inner ? *inner : result.RawResponse, std::nullopt};
  }
  // Only the first content block is looked at; if its text is empty, the payload is tried next.
  if (result.Response && !result.Response->Content.empty() && !result.Response->Content.front().Text.empty()) {
    return BuyerReply{result.Response->Content.front().Text, std::nullopt};
  }
  if (const MJ* payload = result.Payload.get()) {
    if (payload->is_string()) return BuyerReply{payload->get<std::string>(), std::nullopt};
    // This JSON type can hold a number literal as a binary value, so the extra test keeps a bare
    // number from being taken for a byte string. Such a number then falls through to the error
    // below.
    if (payload->is_binary() && !jsonstrict::IsNumberLiteral(*payload)) {
      const auto& bytes = payload->get_binary();
      return BuyerReply{std::string(bytes.begin(), bytes.end()), std::nullopt};
    }
    if (payload->is_structured()) return BuyerReply{{}, *payload};
  }
  return std::unexpected(errors::New("empty_or_unusable_response"));
}

// Makes up to retries + 1 attempts, without a pause between them. The outcome has a value on
// success, refused words when the service said no, or neither when the attempts ran out; the last
// two carry one warning. Only cancellation is returned as an error.
std::expected<BuyerCallOutcome, errors::Error> buyerCall(const ctx::Context& context,
                                                                     executor::Runner& runner, const MJ& params,
                                                                     int retries, const BuyerTool& tool) {
  // Overwritten by each passing fault, so the final warning names the last one.
  std::string reason;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    executor::ServiceAnswer read;
    {
      ctx::TimeLimit limit(context, kAttemptLimit);
      auto run = runner.Run(limit.context(), executor::NewInvocation(tool.product, tool.tool, params));
      // Read right after the run, so that the limit running out later is not mistaken for the
      // cause of this attempt's failure.
      const bool expired = limit.expired();
      if (!run) {
        // Checked first: a stop by the caller can surface as some other failure, even a timeout,
        // and would then be retried.
        if (context.StopToken().stop_requested()) return std::unexpected(canceled(callerCanceled()));
        // Tested before Canceled because an attempt cut off by its own limit can look canceled
        // too; in the other order a slow attempt could end the whole fetch instead of being
        // retried.
        if (expired || errors::Is(run.error().Error, errors::Condition::DeadlineExceeded)) {
          reason = "timeout";
          continue;
        }
        if (errors::Is(run.error().Error, errors::Condition::Canceled)) {
          return std::unexpected(canceled(run.error().Error));
        }
        // The runner's failure carries the refusal it found in the answer.
        read = executor::ReadCallFailure(run.error().Error);
      } else if (auto reply = buyerBusinessValue(*run); !reply) {
        reason = reply.error().Text();
        continue;
      } else if (reply->value) {
        read = executor::ReadServiceAnswer(*reply->value, tool.product, tool.tool);
      } else if (buyerIsHTMLOrEmpty(reply->text)) {
        // Caught before decoding, so that the warning names an HTML page or empty body rather than
        // a JSON error.
        reason = "html_or_empty_response";
        continue;
      } else {
        auto decoded = buyerDecodeJSON(reply->text);
        if (!decoded) {
          reason = "json_decode_error";
          continue;
        }
        read = executor::ReadServiceAnswer(*decoded, tool.product, tool.tool);
      }
    }
    if (read.IsData()) {
      // An answer that reads as data can still carry a failing business status. It is rewritten as
      // a refusal here, so the branch below handles it and it is not retried.
      const BuyerStatus status = buyerValidateStatus(read.Data);
      if (status.ok) return BuyerCallOutcome{std::move(read.Data), {}, {}, std::nullopt};
      read.Verdict = executor::AnswerVerdict::Refused;
      read.Words = buyerRefusalWords(status);
    }
    if (read.Declined()) {
      // The service answered and said no: not a passing fault, so not asked again.
      std::string words = read.Words.empty() ? read.Code : read.Words;
      if (words.empty()) words = read.Error.Text();
      // A limited answer sets the delay even when none was named: 1500 is kept as 1500, a missing
      // one becomes 0. Having a value at all is what marks a rate limit; other refusals leave it
      // unset.
      if (read.Verdict == executor::AnswerVerdict::Limited) {
        const std::string delay = read.DelayMS ? fmt::format("，{} 毫秒后可再查", *read.DelayMS) : std::string();
        return BuyerCallOutcome{
            std::nullopt, {fmt::format("{}: 服务限流，未再重试（{}{}）", spaced(tool.path), words, delay)}, words,
            read.DelayMS.value_or(0)};
      }
      return BuyerCallOutcome{
          std::nullopt, {fmt::format("{}: 服务拒绝，未再重试（api_error: {}）", spaced(tool.path), words)}, words,
          std::nullopt};
    }
    // Neither data nor a refusal, so the fault is noted and the loop goes on to the next attempt
    // if one is left.
    reason = read.Verdict == executor::AnswerVerdict::Unusable ? read.Words : read.Error.Text();
  }
  // A failed tool counts as giving no data; the warning tells the agent.
  return BuyerCallOutcome{
      std::nullopt, {fmt::format("{}: 重试 {} 次仍失败（{}）", spaced(tool.path), retries, reason)}, {}, std::nullopt};
}

// Writes the three sources as files in dir, in the order check, stage, rename. A refused source
// still gets its file, with the refusal inside it.
std::expected<void, errors::Error> buyerDumpRaw(const std::string& dir, const MJ& profile, const MJ& channel,
                                                      const MJ& crowd, const BuyerRefusals& refused) {
  auto resolved = validate::SafeOutputPathForFlag(dir, "--dump-dir");
  if (!resolved) return std::unexpected(resolved.error());
  if (auto made = pathutils::MkdirAll(*resolved, 0755); !made) return std::unexpected(made.error());
  // The texts are rendered before a temporary is opened. Crowd items are flattened first; profile
  // and channel items are written as they came.
  const std::vector<std::pair<std::string, std::string>> files = {
      {pathutils::JoinPath(*resolved, "buyer-profile.json"), dumpText(profile, refused.profile)},
      {pathutils::JoinPath(*resolved, "buyer-channel.json"), dumpText(channel, refused.channel)},
      {pathutils::JoinPath(*resolved, "crowd-insight.json"), dumpText(buyerFlattenCrowdItems(crowd), refused.crowd)},
  };
  // All three targets are checked before the first is staged, so a link at the last one ends the
  // dump with no data file written.
  for (const auto& [path, text] : files) {
    if (isSymlink(path)) {
      return std::unexpected(errors::Typed(fmt::format("dump target {} is a symlink", path),
                                           pathutils::BeneathRefusal{pathutils::BeneathRefusal::Kind::Link, path}));
    }
  }
  // All three are written beside their targets first and renamed only when
  // every one is complete, so `score` never reads a half dump. Uncommitted
  // temporaries are removed when `staged` goes.
  pathutils::AtomicWriteOptions options;
  options.mode = 0644;
  std::vector<pathutils::AtomicFile> staged;
  for (const auto& [path, text] : files) {
    auto file = pathutils::AtomicFile::Create(path, options);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->Write(text); !w) return std::unexpected(w.error());
    if (auto f = file->Flush(); !f) return std::unexpected(f.error());
    staged.push_back(std::move(*file));
  }
  for (auto& file : staged) {
    if (auto c = file.Commit(); !c) return std::unexpected(c.error());
  }
  return {};
}

// Fetches the category, turns to the parent when it has no data, writes the dumps if a directory
// was given, and builds the result. Empty or refused sources are told through flags and warnings;
// errors are left for an unresolved tool, a cancellation or a failed dump.
std::expected<MJ, errors::Error> fetchBuyerRun(const ctx::Context& context, executor::Runner& runner,
                                                     const FetchBuyerOptions& options,
                                                     const ir::Catalog& catalog) {
  BuyerTools tools;
  // All three tools are resolved before data is requested, so a catalog lacking one fails at once
  // and not halfway through.
  for (auto [path, slot] : {std::pair{kProfileTool, &tools.profile}, std::pair{kChannelTool, &tools.channel},
                            std::pair{kCrowdTool, &tools.crowd}}) {
    auto resolved = resolveMarketBuyerTool(catalog, &runner, path);
    if (!resolved) return std::unexpected(resolved.error());
    *slot = std::move(*resolved);
  }
  Warnings warnings;
  std::string window = options.ND;
  // An unsupported window is replaced, not rejected: a request for 90d runs as 30d, and the result
  // then has nd_used 30d beside nd_requested 90d.
  if (!buyerWindowsContains(window)) {
    window = "30d";
    warnings.push_back(fmt::format(
        "nd_downgraded: 请求的 nd={} 不在有效范围，平台买家维度仅提供 7d/30d 数据，已自动用 {}。报告须如实告知用户该限制。",
        strutil::Quote(options.ND), window));
  }
  auto leaf = fetchCategory(context, runner, options.CateID, window, options.Retries, tools);
  if (!leaf) return std::unexpected(leaf.error());
  append(warnings, leaf->warnings);
  // Points at the fetch that the result is built from: the leaf, unless a parent with data
  // replaces it.
  const CategoryFetch* chosen = &*leaf;
  std::string source = "self";
  std::string sourceID = options.CateID;
  // Declared out here because chosen may point into it until the end of the function.
  std::optional<CategoryFetch> parentFetch;
  // A refused source says nothing of the category's buyers, and the parent
  // would be refused alike: no fallback.
  const bool leafRefused =
      !leaf->profile.refused.empty() || !leaf->channel.refused.empty() || !leaf->crowd.refused.empty();
  // A source that failed on all attempts, unlike a refused one, counts as empty and does allow the
  // fallback.
  if (!leaf->hasData && !leafRefused) {
    std::string parent = options.Parent;
    // A parent given by the caller is used as it is, and the lookup by name is skipped.
    if (parent.empty()) {
      auto found = findParentCate(context, runner, options.CateID, options.Retries, options.CateName, catalog);
      if (!found) return std::unexpected(found.error());
      append(warnings, found->warnings);
      parent = found->parent;
    }
    if (!parent.empty()) {
      warnings.push_back(fmt::format("parent_fallback: 本品类 {} 买家数据为空，回退父类目 {} 重查", options.CateID, parent));
      auto fetched = fetchCategory(context, runner, parent, window, options.Retries, tools);
      if (!fetched) return std::unexpected(fetched.error());
      // Kept even if the parent turns out empty, since they may explain why.
      append(warnings, fetched->warnings);
      // Only a parent with data replaces the leaf. Otherwise chosen, source and sourceID stay with
      // the category asked for.
      if (fetched->hasData) {
        warnings.push_back(fmt::format("source_is_parent: 买家画像基于父类目 {}，非本品类精确数据，报告须标注", parent));
        parentFetch = std::move(*fetched);
        chosen = &*parentFetch;
        source = "parent";
        sourceID = parent;
      } else {
        warnings.push_back("parent_also_empty: 父类目买家数据同样为空，需降级为 web_search 定性推断");
      }
    } else {
      warnings.push_back("no_parent_found: 未找到父类目，需降级为 web_search 定性推断");
    }
  }
  // Taken from the chosen fetch, so after a fallback these are the parent's refusals.
  const BuyerRefusals refused{chosen->profile.refused, chosen->channel.refused, chosen->crowd.refused};
  MJ refusedSources = MJ::array();
  for (const auto& [role, fetched] : {std::pair<std::string_view, const Fetched*>{"profile", &chosen->profile},
                                      {"channel", &chosen->channel}, {"crowd", &chosen->crowd}}) {
    const std::string& words = fetched->refused;
    if (words.empty()) continue;
    MJ entry = {{"source", std::string(role)}, {"error", words}};
    if (fetched->limitedMS) {
      entry["rate_limited"] = true;
      // A delay of 0 means that the service named none, so the entry says rate_limited but gives
      // no time to wait.
      if (*fetched->limitedMS > 0) entry["retry_after_ms"] = *fetched->limitedMS;
    }
    refusedSources.push_back(std::move(entry));
    warnings.push_back(fmt::format("source_refused: {} 数据被服务拒绝（{}），该维度没有数据；报告须如实说明，不得写成"
                                   "\"无买家\"",
                                   role, words));
  }
  if (!options.DumpDir.empty()) {
    // The dump holds the rows of the chosen fetch, so after a fallback these files describe the
    // parent category. A failed dump fails the whole run, although the data was fetched.
    auto dumped = buyerDumpRaw(options.DumpDir, chosen->profile.items, chosen->channel.items, chosen->crowd.items,
                                     refused);
    if (!dumped) {
      return std::unexpected(errors::NewInternal(
          "write buyer raw dump files",
          {errors::WithReason(reasons::kWriteOutputFailed), errors::WithHint(dumped.error().Text()),
           errors::WithCause(dumped.error())}));
    }
  }
  // Copies, because chosen points to const; the keys added below do not touch the fetched blocks.
  MJ profile = chosen->profile.block, channel = chosen->channel.block, crowd = chosen->crowd.block;
  profile["semanticType"] = "INDEX";
  channel["semanticType"] = "CHANNEL_PREF";
  crowd["semanticType"] = "INDEX";
  for (MJ* block : {&profile, &channel, &crowd}) (*block)["displayRule"] = kDisplayRule;
  MJ out = MJ::object();
  // Means that the run completed, not that it found buyers; readers need is_empty and partial for
  // that.
  out["ok"] = true;
  // Empty means asked and answered with nothing. Leaf and parent both empty gives is_empty true
  // and partial false; a leaf without rows whose channel was refused gives false and true; data
  // from the parent also gives false and true.
  out["is_empty"] = !leaf->hasData && source == "self" && refusedSources.empty();
  out["partial"] = source == "parent" || !refusedSources.empty();
  out["warnings"] = textList(warnings);
  out["source_granularity"] = source;
  out["source_cate_id"] = sourceID;
  out["nd_used"] = window;
  out["nd_requested"] = options.ND;
  out["profile"] = std::move(profile);
  out["channel"] = std::move(channel);
  out["crowd"] = std::move(crowd);
  // The key is present only when something was refused. The array is moved here, after the two
  // flags above have read it.
  if (!refusedSources.empty()) out["refused_sources"] = std::move(refusedSources);
  return out;
}

}  // namespace sellbox::app::market
