#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>

#include "chatdownload/source/internal/idn2lib.hpp"

namespace sellbox::chatdownload_internal {

Idn2Lib loadIdn2Lib(const char* soname) {
  Idn2Lib lib;
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.error = why ? why : fmt::format("{} could not be loaded", soname);
    return lib;
  }
  bool all = true;
#define SELLBOX_IDN2_RESOLVE(name)                                          \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!lib.name) {                                                          \
    all = false;                                                            \
    lib.error = fmt::format("{} lacks {}", soname, #name);                  \
  }
  SELLBOX_IDN2_FUNCTIONS(SELLBOX_IDN2_RESOLVE)
#undef SELLBOX_IDN2_RESOLVE
  lib.loaded = all;
  return lib;
}

const Idn2Lib& idn2lib() {
  static Idn2Lib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadIdn2Lib(kIdn2Soname); });
  return lib;
}

errors::Error idn2Unavailable(const Idn2Lib& lib) {
  return errors::NewInternal(
      fmt::format("international domain name support is unavailable: {}", lib.error),
      {errors::WithReason("environment_not_ready"),
       errors::WithHint(fmt::format("Install the Debian package {} (it provides {}), then run the command again.",
                                    kIdn2Package, kIdn2Soname))});
}

bool isIdn2Unavailable(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && s->Reason == "environment_not_ready";
}

}  // namespace sellbox::chatdownload_internal
