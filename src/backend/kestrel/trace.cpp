#include "backend/kestrel/trace.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace sellbox::backend::kestrel {

std::optional<std::map<std::string, std::string>> BuildCallTrace() {
  const char* raw = std::getenv("TARVO_TRACE_CONTEXT");
  if (!raw || !*raw) return std::nullopt;
  auto doc = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [key, value] : doc.items()) {
    if (out.size() >= 64) break;
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > 4096) continue;
    out[key] = text;
  }
  // The seller agent id from the desktop plugin registry joins this map once
  // the gateway backend can read that registry.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sellbox::backend::kestrel
