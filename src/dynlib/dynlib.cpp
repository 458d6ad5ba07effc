#include "dynlib/dynlib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace sellbox::dynlib {

std::string Load(const char* soname, std::span<const Symbol> symbols, Binding binding) {
  void* handle = ::dlopen(soname, (binding == Binding::Lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return why ? why : fmt::format("{} could not be loaded", soname);
  }
  std::string error;
  for (const Symbol& symbol : symbols) {
    void* address = ::dlsym(handle, symbol.name);
    if (!address && error.empty()) error = fmt::format("{} lacks {}", soname, symbol.name);
    symbol.store(symbol.slot, address);
  }
  return error;
}

errors::Error Unavailable(std::string_view what, std::string_view why, std::string_view package,
                          std::string_view soname) {
  return errors::NewInternal(
      fmt::format("{} is unavailable: {}", what, why),
      {errors::WithReason("environment_not_ready"),
       errors::WithHint(fmt::format("Install the Debian package {} (it provides {}), then run the command again.",
                                    package, soname))});
}

}  // namespace sellbox::dynlib
