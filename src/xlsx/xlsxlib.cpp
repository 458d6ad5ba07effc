#include <mutex>

#include "xlsx/xlsxlib.hpp"
#include "dynlib/dynlib.hpp"

namespace sellbox::xlsx {

XlsxLib loadXlsxLib(const char* soname) {
  XlsxLib lib;
#define SELLBOX_XLSX_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_XLSX_FUNCTIONS(SELLBOX_XLSX_BIND)};
#undef SELLBOX_XLSX_BIND
  lib.error = ::sellbox::dynlib::Load(soname, symbols);
  lib.loaded = lib.error.empty();
  return lib;
}

const XlsxLib& xlsxlib() {
  static XlsxLib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadXlsxLib(kXlsxSoname); });
  return lib;
}

errors::Error xlsxUnavailable(const XlsxLib& lib) {
  return ::sellbox::dynlib::Unavailable("spreadsheet support", lib.error, kXlsxPackage, kXlsxSoname);
}

}  // namespace sellbox::xlsx
