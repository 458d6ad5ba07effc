// fetch-buyer: a category's buyer profile, channel preference and crowd
// insight from three catalog tools, with one fallback to the parent
// category, and the raw three-file dump that `score` reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/market/market_values.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"

namespace sellbox::app::market {

struct BuyerTool {
  ir::Product product;
  ir::Tool tool;
  std::string path;  // canonical dotted command path
};

[[nodiscard]] std::expected<BuyerTool, errors::Error> resolveMarketBuyerTool(const ir::Catalog& catalog,
                                                                                 const executor::Runner* runner,
                                                                                 std::string_view path);

struct BuyerCallOutcome {
  std::optional<MJ> value;
  std::vector<std::string> warnings;
  // The service's words when it answered with a refusal: no data, and
  // never read as a source without buyers.
  std::string refused;
  // A rate limit: the delay the service named (0 when it named none);
  // nullopt for any other outcome.
  std::optional<std::int64_t> limitedMS;
};
// Up to retries+1 attempts of 90 s each; fails only when cancelled. A
// refusal the service answered ends the attempts: asking again is refused
// again.
[[nodiscard]] std::expected<BuyerCallOutcome, errors::Error> buyerCall(
    const ctx::Context& context, executor::Runner& runner, const MJ& params, int retries, const BuyerTool& tool);

// The reply text or value of a runner result; an error naming the reason
// when it has neither.
struct BuyerReply {
  std::string text;
  std::optional<MJ> value;
};
[[nodiscard]] std::expected<BuyerReply, errors::Error> buyerBusinessValue(const executor::Result& result);
[[nodiscard]] std::expected<MJ, errors::Error> buyerDecodeJSON(std::string_view bytes);

struct FetchBuyerOptions {
  std::string CateID;  // trimmed
  std::string ND = "30d";
  std::string Parent;
  std::string CateName;
  int Retries = 2;
  std::string DumpDir;
};

[[nodiscard]] std::expected<MJ, errors::Error> fetchBuyerRun(const ctx::Context& context,
                                                                   executor::Runner& runner,
                                                                   const FetchBuyerOptions& options,
                                                                   const ir::Catalog& catalog);

// The service's words for each source it refused; empty for one answered.
struct BuyerRefusals {
  std::string profile, channel, crowd;
};


// Writes buyer-profile.json, buyer-channel.json and crowd-insight.json
// together: nothing of the three changes unless all three are written. A
// refused source is written as the refusal it was ("success": false with
// the service's words), never as a source without buyers.
[[nodiscard]] std::expected<void, errors::Error> buyerDumpRaw(const std::string& dir, const MJ& profile,
                                                                    const MJ& channel, const MJ& crowd,
                                                                    const BuyerRefusals& refused = {});

}  // namespace sellbox::app::market
