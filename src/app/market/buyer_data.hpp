// Buyer data of fetch-buyer: the coercions, the three normalised blocks
// (profile segments, channel preference, crowd insight), and the pure part
// of the call layer (reply status test, item lists of a reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/market/market_values.hpp"

namespace sellbox::app::market {

[[nodiscard]] bool buyerTruthy(const MJ& value);
[[nodiscard]] std::string buyerStringDefault(const MJ& value, std::string_view fallback);
[[nodiscard]] double buyerToNum(const MJ& value);
[[nodiscard]] double buyerCoerceScalar(const MJ& value);
[[nodiscard]] std::optional<std::int64_t> buyerToInt(const MJ& value);
[[nodiscard]] double buyerRound2(double x);

[[nodiscard]] MJ buyerExtractProfile(const MJ& items);
[[nodiscard]] MJ buyerExtractChannel(const MJ& items);
[[nodiscard]] MJ buyerFlattenCrowdItems(const MJ& items);
[[nodiscard]] MJ buyerExtractCrowd(const MJ& items);

// Whether the reply reports success; the failure reason otherwise.
struct BuyerStatus {
  bool ok = true;
  std::string reason;
};
[[nodiscard]] BuyerStatus buyerValidateStatus(const MJ& value);
// A failed status's reason as the service said it, without "api_error: ".
[[nodiscard]] std::string buyerRefusalWords(const BuyerStatus& status);
[[nodiscard]] std::string buyerFirstTruthyString(const MJ& object, const MKeys& keys);
[[nodiscard]] MJ buyerUnwrapItems(const MJ& value);
// The object items holding at least one value; empty for no value.
[[nodiscard]] MJ buyerNonemptyItems(const MJ* value);
[[nodiscard]] bool buyerIsHTMLOrEmpty(std::string_view text);

[[nodiscard]] std::string buyerNormalizeID(std::string_view id);
[[nodiscard]] std::string buyerIDString(const MJ& value);

}  // namespace sellbox::app::market
