// The persistent flags the tool commands inherit from the root.
#pragma once

#include <string>
#include <vector>

namespace sellbox::cliapi {

struct DynamicInheritedFlagSpec {
  std::string Name;
  std::string Type;     // "string", "bool" or "duration"
  std::string Default;  // as shown to users
  std::string Description;
  bool Hidden = false;
};

// A fresh copy of the shared table, in registration order.
[[nodiscard]] std::vector<DynamicInheritedFlagSpec> DynamicInheritedFlagSpecs();

}  // namespace sellbox::cliapi
