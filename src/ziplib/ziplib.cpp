/*
 * Fills a table of libzip function pointers at run time: loadZipLib binds the names in
 * SELLBOX_ZIP_FUNCTIONS afresh on each call, and ziplib keeps one such table for the whole
 * process.
 */
#include <mutex>

#include "dynlib/dynlib.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::ziplib {

ZipLib loadZipLib(const char* soname) {
  ZipLib lib;
#define SELLBOX_ZIP_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_ZIP_FUNCTIONS(SELLBOX_ZIP_BIND)};
#undef SELLBOX_ZIP_BIND
  // An empty error text is what marks success, so loaded is derived from it.
  lib.error = ::sellbox::dynlib::Load(soname, symbols);
  lib.loaded = lib.error.empty();
  return lib;
}

const ZipLib& ziplib() {
  static ZipLib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadZipLib(kZipSoname); });
  return lib;
}

errors::Error zipUnavailable(const ZipLib& lib) {
  return ::sellbox::dynlib::Unavailable("ZIP package support", lib.error, kZipPackage, kZipSoname);
}

}  // namespace sellbox::ziplib
