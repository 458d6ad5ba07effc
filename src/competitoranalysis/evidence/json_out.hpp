// Small helpers for writing evidence records in their declared member order.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace sellbox::competitoranalysis {

// Sets `key` to a copy of `v` unless it is absent (null).
inline void putIfPresent(nlohmann::ordered_json& out, const char* key, const nlohmann::json& v) {
  if (!v.is_null()) out[key] = nlohmann::ordered_json(v);
}

// Sets `key` to the text unless it is empty.
inline void putText(nlohmann::ordered_json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

// Whole numbers as integers (the counts they usually are), others as doubles.
inline nlohmann::ordered_json wholeOrDouble(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

// The identity members of a store record: role, then domain, domain_id,
// object_key and identity_mode when set.
inline nlohmann::ordered_json storeIdentityJSON(const std::string& role, const std::string& domain,
                                                const std::string& domain_id, const std::string& object_key,
                                                const std::string& identity_mode) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["role"] = role;
  putText(o, "domain", domain);
  putText(o, "domain_id", domain_id);
  putText(o, "object_key", object_key);
  putText(o, "identity_mode", identity_mode);
  return o;
}

// A planned request's leading members: its sequence, then the identity of
// its store.
template <class Spec>
nlohmann::ordered_json requestIdentityJSON(const Spec& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["sequence"] = r.sequence;
  const auto identity = storeIdentityJSON(r.role, r.domain, r.domain_id, r.object_key, r.identity_mode);
  for (auto it = identity.begin(); it != identity.end(); ++it) o[it.key()] = it.value();
  return o;
}

// A fetch plan's "stores" and "requests" lists (each request through its
// own toJSON).
template <class Plan>
void putPlanStoresAndRequests(nlohmann::ordered_json& o, const Plan& plan) {
  o["stores"] = nlohmann::ordered_json::array();
  for (const auto& s : plan.stores) {
    o["stores"].push_back(storeIdentityJSON(s.role, s.domain, s.domain_id, s.object_key, s.identity_mode));
  }
  o["requests"] = nlohmann::ordered_json::array();
  for (const auto& r : plan.requests) o["requests"].push_back(toJSON(r));
}

inline void putNumber(nlohmann::ordered_json& out, const char* key, const std::optional<double>& v) {
  if (v) out[key] = wholeOrDouble(*v);
}

}  // namespace sellbox::competitoranalysis
