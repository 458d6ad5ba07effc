// For tests: sets (or, with nullptr, unsets) an environment variable for a
// scope and puts the old value back.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sellbox::strutil {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For tests: unsets each named variable for a scope, so a test starts from
// an environment that picks nothing, and puts every one back as it was
// (set to its old value, or unset) when the object goes, whatever the test
// set in between.
class ScopedEnvClear {
 public:
  explicit ScopedEnvClear(std::span<const char* const> names) { clear(names.begin(), names.end()); }
  ScopedEnvClear(std::initializer_list<const char*> names) { clear(names.begin(), names.end()); }
  ~ScopedEnvClear() {
    // Backwards, so a name given twice ends as it was before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, old] = *it;
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvClear(const ScopedEnvClear&) = delete;
  ScopedEnvClear& operator=(const ScopedEnvClear&) = delete;

 private:
  template <class It>
  void clear(It first, It last) {
    for (; first != last; ++first) {
      const char* old = ::getenv(*first);
      saved_.emplace_back(*first, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(*first);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sellbox::strutil
