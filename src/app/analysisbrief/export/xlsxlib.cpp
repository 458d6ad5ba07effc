/*
 * Opens a shared library through dlopen and fills a table of function pointers from it. xlsxlib()
 * runs loadXlsxLib once per process and hands out that same result on each call, a failed one
 * included. The loaded flag has to be true before a pointer is used; when it is not,
 * xlsxUnavailable turns the stored error text into an answer for the user.
 */
#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>

#include "app/analysisbrief/export/internal/xlsxlib.hpp"

namespace sellbox::app::analysisbrief_internal {

XlsxLib loadXlsxLib(const char* soname) {
  XlsxLib lib;
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    lib.error = why ? why : fmt::format("{} could not be loaded", soname);
    return lib;
  }
  bool all = true;
#define SELLBOX_XLSX_RESOLVE(name)                                              \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));     \
  if (!lib.name) {                                                              \
    all = false;                                                                \
    lib.error = fmt::format("{} lacks {}", soname, #name);                      \
  }
  SELLBOX_XLSX_FUNCTIONS(SELLBOX_XLSX_RESOLVE)
#undef SELLBOX_XLSX_RESOLVE
  lib.loaded = all;
  // The handle is not closed, because the pointers in lib are valid only while the library stays
  // loaded.
  return lib;
}

const XlsxLib& xlsxlib() {
  static XlsxLib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadXlsxLib(kXlsxSoname); });
  return lib;
}

errors::Error xlsxUnavailable(const XlsxLib& lib) {
  return errors::NewInternal(
      fmt::format("spreadsheet support is unavailable: {}", lib.error),
      {errors::WithReason("environment_not_ready"),
       errors::WithHint(fmt::format("Install the Debian package {} (it provides {}), then run the command again.",
                                    kXlsxPackage, kXlsxSoname))});
}

}  // namespace sellbox::app::analysisbrief_internal
