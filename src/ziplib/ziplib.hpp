// libzip, loaded when a package is first read or written: the program needs
// nothing beyond the C library at start-up, and only commands that open or
// pack a ZIP package pay for mapping libzip.
#pragma once

#include <zip.h>

#include <string>

#include "errors/error.hpp"

namespace sellbox::ziplib {

#define SELLBOX_ZIP_FUNCTIONS(X) \
  X(zip_close)                   \
  X(zip_discard)                 \
  X(zip_error_fini)              \
  X(zip_error_init)              \
  X(zip_error_strerror)          \
  X(zip_fclose)                  \
  X(zip_file_add)                \
  X(zip_file_get_external_attributes) \
  X(zip_file_replace)            \
  X(zip_file_set_dostime)        \
  X(zip_fopen_index)             \
  X(zip_fread)                   \
  X(zip_file_strerror)           \
  X(zip_get_error)               \
  X(zip_get_name)                \
  X(zip_get_num_entries)         \
  X(zip_open_from_source)        \
  X(zip_set_file_compression)    \
  X(zip_source_buffer)           \
  X(zip_source_buffer_create)    \
  X(zip_source_close)            \
  X(zip_source_error)            \
  X(zip_source_free)             \
  X(zip_source_keep)             \
  X(zip_source_open)             \
  X(zip_source_read)             \
  X(zip_source_stat)             \
  X(zip_source_zip)              \
  X(zip_stat_index)              \
  X(zip_stat_init)               \
  X(zip_strerror)

struct ZipLib {
#define SELLBOX_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_ZIP_FUNCTIONS(SELLBOX_ZIP_MEMBER)
#undef SELLBOX_ZIP_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

inline constexpr const char* kZipSoname = "libzip.so.4";
inline constexpr const char* kZipPackage = "libzip4";

// Loads the library from `soname` (not cached; for tests of a missing one).
[[nodiscard]] ZipLib loadZipLib(const char* soname);
// The library, loaded once from kZipSoname (thread-safe).
[[nodiscard]] const ZipLib& ziplib();
// reason environment_not_ready, naming the Debian package to install.
[[nodiscard]] errors::Error zipUnavailable(const ZipLib& lib);

}  // namespace sellbox::ziplib
