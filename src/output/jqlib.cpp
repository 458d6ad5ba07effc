#include <dlfcn.h>

#include <mutex>

#include "output/internal/jqlib.hpp"

namespace sellbox::output_internal {

const JQLib& jqlib() {
  static JQLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Bound lazily: a filter reaches few of the library's functions.
    void* handle = ::dlopen("libjq.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      lib.error = why ? why : "libjq.so.1 could not be loaded";
      return;
    }
    bool all = true;
#define SELLBOX_JQ_RESOLVE(name)                                                 \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));       \
  if (!lib.name) {                                                               \
    all = false;                                                                 \
    lib.error = "libjq.so.1 lacks " #name;                                       \
  }
    SELLBOX_JQ_FUNCTIONS(SELLBOX_JQ_RESOLVE)
#undef SELLBOX_JQ_RESOLVE
    lib.loaded = all;
  });
  return lib;
}

}  // namespace sellbox::output_internal
