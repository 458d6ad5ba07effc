// Shared fixtures of the ir tests; not part of the library.
#pragma once

#include <string>
#include <utility>

#include "ir/model.hpp"

namespace sellbox::ir::testing {

inline FlagHint flagHint(std::string property, std::string shorthand, std::string alias = "", std::string def = "") {
  FlagHint hint;
  hint.PropertyName = std::move(property);
  hint.Shorthand = std::move(shorthand);
  hint.Alias = std::move(alias);
  hint.Default = std::move(def);
  return hint;
}

}  // namespace sellbox::ir::testing
