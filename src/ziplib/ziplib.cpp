#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>

#include "ziplib/ziplib.hpp"

namespace sellbox::ziplib {

ZipLib loadZipLib(const char* soname) {
  ZipLib lib;
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.error = why ? why : fmt::format("{} could not be loaded", soname);
    return lib;
  }
  bool all = true;
#define SELLBOX_ZIP_RESOLVE(name)                                            \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));   \
  if (!lib.name) {                                                           \
    all = false;                                                             \
    lib.error = fmt::format("{} lacks {}", soname, #name);                   \
  }
  SELLBOX_ZIP_FUNCTIONS(SELLBOX_ZIP_RESOLVE)
#undef SELLBOX_ZIP_RESOLVE
  lib.loaded = all;
  return lib;
}

const ZipLib& ziplib() {
  static ZipLib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadZipLib(kZipSoname); });
  return lib;
}

errors::Error zipUnavailable(const ZipLib& lib) {
  return errors::NewInternal(
      fmt::format("ZIP packages cannot be read or written: {}", lib.error),
      {errors::WithReason("environment_not_ready"),
       errors::WithHint(fmt::format("Install the Debian package {} (it provides {}), then run the command again.",
                                    kZipPackage, kZipSoname))});
}

}  // namespace sellbox::ziplib
