// Internal to src/xlsx; do not include from elsewhere.
//
// libxlsxwriter, loaded when a workbook is first saved: only the exports that
// write a spreadsheet pay for mapping it and its zlib, minizip and libcrypto.
#pragma once

#include <xlsxwriter.h>

#include <string>

#include "errors/error.hpp"

namespace sellbox::xlsx {

#define SELLBOX_XLSX_FUNCTIONS(X)   \
  X(workbook_new)                   \
  X(workbook_add_format)            \
  X(workbook_add_worksheet)         \
  X(workbook_close)                 \
  X(lxw_workbook_free)              \
  X(lxw_strerror)                   \
  X(format_set_align)               \
  X(format_set_bg_color)            \
  X(format_set_bold)                \
  X(format_set_font_color)          \
  X(format_set_num_format_index)    \
  X(format_set_pattern)             \
  X(format_set_text_wrap)           \
  X(format_set_underline)           \
  X(worksheet_autofilter)           \
  X(worksheet_freeze_panes)         \
  X(worksheet_set_column)           \
  X(worksheet_set_row)              \
  X(worksheet_write_blank)          \
  X(worksheet_write_boolean)        \
  X(worksheet_write_number)         \
  X(worksheet_write_string)         \
  X(worksheet_write_url_opt)

struct Lib {
#define SELLBOX_XLSX_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_XLSX_FUNCTIONS(SELLBOX_XLSX_MEMBER)
#undef SELLBOX_XLSX_MEMBER
  bool loaded = false;
  std::string error;  // why loading failed
};

inline constexpr const char* kSoname = "libxlsxwriter.so.4";
inline constexpr const char* kPackage = "libxlsxwriter4";

// Loads the library from `soname` (not cached; for tests of a missing one).
[[nodiscard]] Lib loadXlsxLib(const char* soname);
// The library, loaded once from kSoname (thread-safe); `loaded` false
// when it is missing.
[[nodiscard]] const Lib& xlsxlib();
// The error of a save without the library: reason environment_not_ready,
// naming the Debian package to install.
[[nodiscard]] errors::Error unavailable(const Lib& lib);

}  // namespace sellbox::xlsx
