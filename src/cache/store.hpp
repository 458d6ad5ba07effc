// The catalog cache store: a versioned directory of saved catalogs.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "errors/error.hpp"

namespace sellbox::cache {

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Store(std::string dir, Clock now) : Dir(std::move(dir)), Now(std::move(now)) {}

  // Makes sure the directory holds a cache of the wanted format version;
  // returns whether it wiped an older one.
  [[nodiscard]] std::expected<bool, errors::Error> EnsureFormatVersion(int version);

  std::string Dir;
  Clock Now;
};

}  // namespace sellbox::cache
