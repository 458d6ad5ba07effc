/*
 * Refuses output paths that Windows would read differently from how they look, using only the text
 * of the path. PlatformOutputPath trims the path, turns slashes into backslashes in its own copy,
 * and tests in turn for device namespaces, a drive without a root, and each component after the
 * volume. The first broken rule decides the subreason. The file system is not consulted, so the
 * result is the same on every host.
 */
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "strutil/strutil.hpp"
#include "validate/internal/text.hpp"
#include "validate/internal/windows_output.hpp"

#include "validate/reasons.hpp"
namespace sellbox::validate_internal {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name of a backslashed path: "C:" or "\\server\share".
std::size_t volumeNameLen(std::string_view p) {
  // A drive prefix needs an ASCII letter before the colon, so "1:x" has no volume here and its
  // colon is caught later as a stream.
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // Exactly two leading separators start a UNC name; with three, the server would be empty and the
  // length is 0.
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;  // server
    if (i >= p.size()) return i;
    ++i;
    const std::size_t shareStart = i;
    while (i < p.size() && !isSep(p[i])) ++i;  // share
    // An empty share leaves the separator out: "\\server\" gives 8, while "\\server\share\x" gives
    // 14.
    return i == shareStart ? shareStart - 1 : i;
  }
  return 0;
}

// "C:\x" is absolute, while "C:x" and a bare "C:" are not, since no separator follows the two
// volume characters.
bool isAbsWindows(std::string_view p, std::size_t volLen) {
  if (volLen == 0) return false;
  if (volLen > 2) return true;  // a UNC share is always absolute
  return p.size() > volLen && isSep(p[volLen]);
}

errors::Error windowsOutputPathError(std::string_view flag, std::string_view subreason, std::string_view detail,
                                     std::string_view hint) {
  return errors::NewValidation(fmt::format("{} path is invalid on Windows: {}", flag, detail),
                               {errors::WithReason(validate::reasons::kInvalidParameterValue),
                                errors::WithSubreason(std::string(subreason)), errors::WithHint(std::string(hint))});
}

}  // namespace

bool IsWindowsReservedComponent(std::string_view component) {
  while (!component.empty() && (component.back() == ' ' || component.back() == '.')) component.remove_suffix(1);
  // Cutting at the first dot ignores every extension, so both "nul.txt" and "nul.tar.gz" are
  // judged as "nul".
  if (const std::size_t dot = component.find('.'); dot != std::string_view::npos) component = component.substr(0, dot);
  std::string stem;
  stem.reserve(component.size());
  // Only ASCII letters are raised; the bytes of a superscript digit must survive for the
  // comparison below.
  for (char c : component) stem.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view n : kNames)
    if (stem == n) return true;
  for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
    if (!strutil::StartsWith(stem, prefix)) continue;
    const std::string_view rest = std::string_view(stem).substr(prefix.size());
    // Exactly one digit from 1 to 9 may follow, so COM0 and COM10 are ordinary names.
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three, which Windows also treats as digits.
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

// A blank path passes, because it has no components; SafeOutputPathForFlag relies on a later check
// to refuse it.
std::expected<void, errors::Error> PlatformOutputPath(std::string_view path, std::string_view flag) {
  std::string p(TrimSpace(path));
  for (char& c : p)
    if (c == '/') c = '\\';
  const std::string lower = strutil::Lower(p);
  // This must come before the volume is parsed: "\\.\pipe\x" would otherwise count as server "."
  // with share "pipe" and pass as a UNC path.
  for (std::string_view ns : {R"(\\.\)", R"(\\?\)", R"(\??\)"}) {
    if (strutil::StartsWith(lower, ns)) {
      return std::unexpected(windowsOutputPathError(
          flag, "windows_device_namespace", "device and raw Windows namespaces are not supported",
          R"(Use a normal relative path, C:\absolute\path, or UNC share path.)"));
    }
  }
  const std::size_t vol = volumeNameLen(p);
  if (vol > 0 && !isAbsWindows(p, vol)) {
    return std::unexpected(windowsOutputPathError(flag, "windows_drive_relative_path",
                                                  "drive-relative paths such as C:result.json are ambiguous",
                                                  R"(Use C:\result.json or a relative path without a drive prefix.)"));
  }
  std::vector<std::string_view> components;
  // Starting after the volume keeps the drive's own colon away from the stream rule.
  const std::string_view rest = std::string_view(p).substr(vol);
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    // Empty pieces from repeated separators are dropped, which is what makes c.back() below valid.
    if (j > i) components.push_back(rest.substr(i, j - i));
    i = j;
  }
  for (std::string_view c : components) {
    // These two would otherwise fail the trailing-dot rule, and "out/../x.json" could not be used.
    if (c == "." || c == "..") continue;
    if (c.find(':') != std::string_view::npos) {
      return std::unexpected(
          windowsOutputPathError(flag, "windows_ads_not_allowed", "alternate data stream syntax is not supported",
                                 "Remove ':' from every path component after the drive or UNC volume."));
    }
    if (c.find_first_of("<>\"|?*") != std::string_view::npos) {
      return std::unexpected(
          windowsOutputPathError(flag, "windows_invalid_name",
                                 fmt::format("path component {} contains a reserved character", strutil::Quote(c)),
                                 "Rename the path component using ordinary letters, numbers, spaces, '_' or '-'."));
    }
    // Trimming the whole path has already removed blanks at its end, so a trailing blank found
    // here belongs to an inner component, as in "a /x.json".
    if (c.back() == '.' || c.back() == ' ') {
      return std::unexpected(
          windowsOutputPathError(flag, "windows_trailing_dot_or_space",
                                 fmt::format("path component {} ends in a dot or space", strutil::Quote(c)),
                                 "Remove the trailing dot or space so Windows does not silently normalize the name."));
    }
    if (IsWindowsReservedComponent(c)) {
      return std::unexpected(
          windowsOutputPathError(flag, "windows_reserved_name",
                                 fmt::format("path component {} is a reserved Windows device name", strutil::Quote(c)),
                                 "Rename the component; do not use CON, PRN, AUX, NUL, COM1-9 or LPT1-9."));
    }
  }
  return {};
}

}  // namespace sellbox::validate_internal
