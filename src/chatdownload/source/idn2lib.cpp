#include <mutex>

#include "chatdownload/shared/reasons.hpp"
#include "chatdownload/source/internal/idn2lib.hpp"
#include "dynlib/dynlib.hpp"

namespace sellbox::chatdownload_internal {

Idn2Lib loadIdn2Lib(const char* soname) {
  Idn2Lib lib;
#define SELLBOX_IDN2_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
  const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_IDN2_FUNCTIONS(SELLBOX_IDN2_BIND)};
#undef SELLBOX_IDN2_BIND
  lib.error = ::sellbox::dynlib::Load(soname, symbols);
  lib.loaded = lib.error.empty();
  return lib;
}

const Idn2Lib& idn2lib() {
  static Idn2Lib lib;
  static std::once_flag once;
  std::call_once(once, [] { lib = loadIdn2Lib(kIdn2Soname); });
  return lib;
}

errors::Error idn2Unavailable(const Idn2Lib& lib) {
  return ::sellbox::dynlib::Unavailable("international domain name support", lib.error, kIdn2Package, kIdn2Soname);
}

bool isIdn2Unavailable(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && s->Reason == chatdownload::reasons::kEnvironmentNotReady;
}

}  // namespace sellbox::chatdownload_internal
