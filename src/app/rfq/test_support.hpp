// Helpers of the RFQ unit tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "app/rfq/shared.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::app::rfq::testing {

inline Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

}  // namespace sellbox::app::rfq::testing
