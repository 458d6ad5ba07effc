/*
 * Derives the permission to fall back to GB18030 from a code page number, a locale name or the
 * environment, the last by passing one variable's value to the locale parser.
 */
#include <cstdlib>
#include <string>

#include "textencoding/textencoding.hpp"

namespace sellbox::textencoding {

JSONDecodeOptions JSONDecodeOptionsForWindowsCodePage(unsigned codePage) {
  return {codePage == 936 || codePage == 54936};
}

JSONDecodeOptions JSONDecodeOptionsForLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view codeset = locale.substr(dot + 1);
  if (const std::size_t at = codeset.find('@'); at != std::string_view::npos) codeset = codeset.substr(0, at);
  std::string norm;
  for (char c : codeset) {
    // Dropping separators and raising case makes "gb-2312" compare equal to "GB2312".
    if (c == '-' || c == '_') continue;
    norm.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return {norm == "GB18030" || norm == "GBK" || norm == "GB2312"};
}

JSONDecodeOptions PlatformJSONDecodeOptions() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty value decides alone: LC_ALL=C refuses the fallback whatever LANG names.
    if (value != nullptr && value[0] != '\0') return JSONDecodeOptionsForLocale(value);
  }
  return {};
}

}  // namespace sellbox::textencoding
