// An in-memory keychain for tests of the keychain's callers. Errors can be
// injected to exercise the callers' failure paths. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "keychain/keychain.hpp"

namespace sellbox::keychain {

class MemoryKeychain : public Keychain {
 public:
  [[nodiscard]] std::expected<std::string, errors::Error> Get(std::string_view service,
                                                              std::string_view account) override;
  [[nodiscard]] std::expected<void, errors::Error> Set(std::string_view service, std::string_view account,
                                                       std::string_view secret) override;
  void Remove(std::string_view service, std::string_view account) override;

  // When set (non-empty), Get or Set fails with it and changes nothing.
  void FailGet(errors::Error err);
  void FailSet(errors::Error err);
  [[nodiscard]] std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  errors::Error get_error_;
  errors::Error set_error_;
};

}  // namespace sellbox::keychain
