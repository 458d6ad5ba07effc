/*
 * Captures the thread's call stack as text and throws it inside a Panic, skipping two frames so
 * the trace starts at panic's caller.
 */
#include "errors/panic.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace sellbox::errors {

std::string currentStackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

void panic(std::string text) { throw Panic(std::move(text), currentStackTrace(2)); }

}  // namespace sellbox::errors
