// Test helpers of the market family: JSON from text, as a saved file reads.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "app/market/market_values.hpp"

namespace sellbox::app::market {

// Decoded with literal numbers, as readMarketJSON decodes a file.
inline MJ mj(std::string_view text) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  return jsonstrict::Decode(text, options).value();
}

// Compact, keys in byte order.
inline std::string mtext(const MJ& value) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  return jsonstrict::Encode(value, options);
}

}  // namespace sellbox::app::market
