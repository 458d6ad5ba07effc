/*
 * Follows a dotted path one member at a time without copying, so the result points into the
 * caller's tree and is valid only while that tree stays unchanged.
 */
#include "jsonstrict/dotted_path.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "strutil/strutil.hpp"

namespace sellbox::jsonstrict {

const nlohmann::ordered_json* MemberAtDottedPath(const nlohmann::ordered_json& root, std::string_view path) {
  const nlohmann::ordered_json* current = &root;
  for (const std::string& name : strutil::Split(path, ".")) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(name);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

}  // namespace sellbox::jsonstrict
