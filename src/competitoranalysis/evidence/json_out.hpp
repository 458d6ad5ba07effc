// Small helpers for writing evidence records in their declared member order.
#pragma once

#include <nlohmann/json.hpp>

namespace sellbox::competitoranalysis {

// Sets `key` to a copy of `v` unless it is absent (null).
inline void putIfPresent(nlohmann::ordered_json& out, const char* key, const nlohmann::json& v) {
  if (!v.is_null()) out[key] = nlohmann::ordered_json(v);
}

}  // namespace sellbox::competitoranalysis
