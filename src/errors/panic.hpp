// A programming fault that must end the invocation through the panic guards:
// thrown as `Panic`, carrying the stack of the place that raised it.
#pragma once

#include <exception>
#include <string>

#include "errors/error.hpp"

namespace sellbox::errors {

class Panic : public std::exception {
 public:
  Panic(std::string text, std::string stack) : text_(std::move(text)), stack_(std::move(stack)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& stack() const { return stack_; }

 private:
  std::string text_;
  std::string stack_;
};

// A failure of the machine (a full disk, say) met where no error value can
// travel, inside a value type's copy or append: the guard prints the error it
// carries rather than a panic's.
class Raised : public std::exception {
 public:
  explicit Raised(Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "error raised as an exception"; }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

[[noreturn]] void panic(std::string text);

// The current thread's stack as text, one frame per line.
[[nodiscard]] std::string currentStackTrace(int skip = 1);

}  // namespace sellbox::errors
