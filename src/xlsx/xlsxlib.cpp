/*
 * Resolves the libxlsxwriter functions by name at run time into a table of pointers and shares one
 * such table across the process.
 */
#include <mutex>

#include "xlsx/xlsxlib.hpp"
#include "dynlib/dynlib.hpp"

namespace sellbox::xlsx {

Lib loadXlsxLib(const char* soname) {
  Lib lib;
#define SELLBOX_XLSX_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_XLSX_FUNCTIONS(SELLBOX_XLSX_BIND)};
#undef SELLBOX_XLSX_BIND
  lib.error = ::sellbox::dynlib::Load(soname, symbols);
  lib.loaded = lib.error.empty();
  return lib;
}

const Lib& xlsxlib() {
  static Lib lib;
  static std::once_flag once;
  // A failed load is kept as well, so later saves report it without trying again.
  std::call_once(once, [] { lib = loadXlsxLib(kSoname); });
  return lib;
}

errors::Error unavailable(const Lib& lib) {
  return ::sellbox::dynlib::Unavailable("spreadsheet support", lib.error, kPackage, kSoname);
}

}  // namespace sellbox::xlsx
