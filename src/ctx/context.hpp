// The request context of one operation: a cancellation token and a set of
// values that travel with it.
//
// A Context is an immutable value; WithValue and WithStopToken return a new
// context and leave the receiver unchanged. Copies are cheap (they share the
// value map). Keys are plain strings; packages prefix their keys with their
// own name ("logging.") so keys of different packages never collide.
// Thread safety: a Context may be read from any number of threads.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace sellbox::ctx {

class Context {
 public:
  // The empty background context: no values, a token that is never stopped.
  Context() = default;
  [[nodiscard]] static Context Background() { return Context(); }

  // A context that carries `value` under `key`, replacing an earlier value
  // of that key in the new context only.
  [[nodiscard]] Context WithValue(std::string key, std::any value) const;

  // The value under `key`, or nullptr. The pointer stays valid while this
  // context or a copy of it lives.
  [[nodiscard]] const std::any* Value(std::string_view key) const;

  [[nodiscard]] std::stop_token StopToken() const { return stop_; }
  // A context with the same values whose cancellation follows `token`.
  [[nodiscard]] Context WithStopToken(std::stop_token token) const;

 private:
  using Map = std::map<std::string, std::any, std::less<>>;

  std::stop_token stop_;
  std::shared_ptr<const Map> values_;
};

}  // namespace sellbox::ctx
