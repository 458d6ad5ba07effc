#include <mutex>

#include "dynlib/dynlib.hpp"
#include "output/internal/jqlib.hpp"

namespace sellbox::output_internal {

const JQLib& jqlib() {
  static JQLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Bound lazily: a filter reaches few of the library's functions.
#define SELLBOX_JQ_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
    const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_JQ_FUNCTIONS(SELLBOX_JQ_BIND)};
#undef SELLBOX_JQ_BIND
    lib.error = ::sellbox::dynlib::Load("libjq.so.1", symbols, ::sellbox::dynlib::Binding::Lazy);
    lib.loaded = lib.error.empty();
  });
  return lib;
}

}  // namespace sellbox::output_internal
