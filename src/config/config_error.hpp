// The runtime loader's configuration error: what failed (Kind), on which file
// (Path, may be empty) and why (Err, also the wrapped cause). Callers find it
// anywhere in a chain with errors::As<config::Error>.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"

namespace sellbox::config {

inline constexpr std::string_view kRuntimeConfigReadFailed = "runtime_config_read_failed";
inline constexpr std::string_view kRuntimeConfigParseFailed = "runtime_config_parse_failed";
inline constexpr std::string_view kRegistryURLInvalid = "registry_url_invalid";

struct Error {
  std::string Kind;
  std::string Path;
  errors::Error Err;

  // "kind (path): cause" when the path is known, "kind: cause" otherwise.
  [[nodiscard]] std::string Text() const {
    std::string text = Kind;
    if (!Path.empty()) text += " (" + Path + ")";
    text += ": ";
    text += Err.Text();
    return text;
  }
};

[[nodiscard]] inline errors::Error MakeConfigError(std::string kind, std::string path, errors::Error err) {
  Error record{std::move(kind), std::move(path), err};
  std::string text = record.Text();
  return errors::Typed(std::move(text), std::move(record), std::move(err));
}

}  // namespace sellbox::config
