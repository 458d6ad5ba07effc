// Helpers of the RFQ unit tests.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "app/rfq/lookup.hpp"
#include "app/rfq/shared.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::app::rfq::testing {

inline Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

// The reason a reply reader gave, or "" when it read a detail.
template <class T>
std::string faultOf(const std::expected<T, ReplyFault>& read) {
  return read ? std::string() : read.error().reason;
}

}  // namespace sellbox::app::rfq::testing
