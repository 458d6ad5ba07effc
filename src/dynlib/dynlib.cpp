/*
 * Opens shared libraries with dlopen and fills the caller's function pointers through dlsym,
 * reporting failure as text, where empty means success. Both Load overloads open first and bind
 * second. The handle is neither returned nor closed, so the library stays mapped and the stored
 * addresses stay valid.
 */
#include "dynlib/dynlib.hpp"

#include "dynlib/reasons.hpp"
#include <dlfcn.h>

#include <fmt/format.h>

namespace sellbox::dynlib {

namespace {

void* open(const char* soname, Binding binding, std::string& error) {
  // RTLD_NOW makes unresolved references fail here, whereas RTLD_LAZY leaves functions until their
  // first call.
  void* handle = ::dlopen(soname, (binding == Binding::Lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    error = why ? why : fmt::format("{} could not be loaded", soname);
  }
  return handle;
}

std::string bind(void* handle, const char* soname, std::span<const Symbol> symbols) {
  std::string error;
  for (const Symbol& symbol : symbols) {
    void* address = ::dlsym(handle, symbol.name);
    // Only the first missing required symbol is reported, but the loop continues so that every
    // slot is written, with null where nothing was found.
    if (!address && !symbol.optional && error.empty()) error = fmt::format("{} lacks {}", soname, symbol.name);
    symbol.store(symbol.slot, address);
  }
  return error;
}

}  // namespace

std::string Load(const char* soname, std::span<const Symbol> symbols, Binding binding) {
  std::string error;
  void* handle = open(soname, binding, error);
  return handle ? bind(handle, soname, symbols) : error;
}

std::string Load(std::initializer_list<const char*> sonames, std::span<const Symbol> symbols, Binding binding) {
  std::string first;
  for (const char* soname : sonames) {
    std::string error;
    // The first name that opens is final: if it lacks a symbol, that error is returned and later
    // names are not tried.
    if (void* handle = open(soname, binding, error)) return bind(handle, soname, symbols);
    if (first.empty()) first = std::move(error);
  }
  return first;
}

errors::Error Unavailable(std::string_view what, std::string_view why, std::string_view package,
                          std::string_view soname) {
  return errors::NewInternal(
      fmt::format("{} is unavailable: {}", what, why),
      {errors::WithReason(reasons::kEnvironmentNotReady),
       errors::WithHint(fmt::format("Install the Debian package {} (it provides {}), then run the command again.",
                                    package, soname))});
}

}  // namespace sellbox::dynlib
