// Shared libraries loaded on first use: the program needs nothing beyond the
// C library at start-up, and only the commands that reach a library pay for
// mapping it.
//
//   #define SELLBOX_FOO_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
//   const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_FOO_FUNCTIONS(SELLBOX_FOO_BIND)};
//   lib.error = ::sellbox::dynlib::Load("libfoo.so.1", symbols);
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::dynlib {

// One function to look up: its name and the pointer that receives it. An
// optional one may be missing (its pointer is then null).
struct Symbol {
  const char* name;
  void* slot;
  void (*store)(void* slot, void* address);
  bool optional = false;
};

template <class F>
[[nodiscard]] Symbol Bind(const char* name, F*& slot) {
  return {name, &slot, [](void* s, void* address) { *static_cast<F**>(s) = reinterpret_cast<F*>(address); }};
}

template <class F>
[[nodiscard]] Symbol BindOptional(const char* name, F*& slot) {
  Symbol symbol = Bind(name, slot);
  symbol.optional = true;
  return symbol;
}

enum class Binding { Now, Lazy };

// Opens `soname` and stores the address of every symbol; an empty text when
// all were found, else why the library is unusable (its first missing symbol,
// or the loader's own message).
[[nodiscard]] std::string Load(const char* soname, std::span<const Symbol> symbols, Binding binding = Binding::Now);
// The first of `sonames` that opens; the first one's error when none does.
[[nodiscard]] std::string Load(std::initializer_list<const char*> sonames, std::span<const Symbol> symbols,
                               Binding binding = Binding::Now);

// reason environment_not_ready: `what` cannot work because `why`, with a hint
// naming the Debian package that provides `soname`.
[[nodiscard]] errors::Error Unavailable(std::string_view what, std::string_view why, std::string_view package,
                                        std::string_view soname);

}  // namespace sellbox::dynlib
