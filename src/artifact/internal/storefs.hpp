// Internal to src/artifact; do not include from other packages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

// Named only, so that these helpers sit below the store they serve.
namespace sellbox::artifact {
class Store;
}  // namespace sellbox::artifact

namespace sellbox::artifact_internal {

// One or more ASCII letters, digits, underscores or hyphens.
[[nodiscard]] bool ValidID(std::string_view id);

struct Located {
  std::string payloadPath;
  std::string metaPath;
};

// The first regular file named <id>.json in depth-first lexical order over
// every root of the store; "artifact not found" when none holds it.
[[nodiscard]] std::expected<Located, errors::Error> Lookup(const artifact::Store& store, std::string_view id);

// The whole file.
[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);

}  // namespace sellbox::artifact_internal
