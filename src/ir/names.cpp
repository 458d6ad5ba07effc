#include "ir/names.hpp"

#include <algorithm>
#include <array>

#include "strutil/strutil.hpp"

namespace sellbox::ir {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isUpper(c) || isLower(c) || strutil::IsASCIIDigit(c); }

// Sorted, so lookups are a binary search over constants.
constexpr std::array<std::string_view, 13> kReadVerbs = {
    "check", "describe", "fetch", "find", "get", "inspect", "list",
    "lookup", "query", "read", "retrieve", "search", "verify"};
constexpr std::array<std::string_view, 30> kWriteVerbs = {
    "add",    "append", "archive", "batch",  "cancel", "clear",  "close",  "create",   "delete",   "disable",
    "enable", "exchange", "import", "insert", "move",   "open",   "patch",  "post",     "publish",  "remove",
    "reply",  "revoke", "send",    "set",    "submit", "sync",   "transfer", "update", "upload",   "write"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::binary_search(table.begin(), table.end(), word);
}

}  // namespace

std::string KebabCase(std::string_view name) {
  // Hot (every tool name of a catalog passes here many times): each pass
  // writes into a buffer sized for its worst case instead of growing one.
  // Underscores become hyphens; a hyphen goes between a lower-case letter or
  // digit and a following capital.
  std::string camel(2 * name.size(), '\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i > 0 && isUpper(c)) {
      char prev = name[i - 1];
      if (isLower(prev) || strutil::IsASCIIDigit(prev)) camel[n++] = '-';
    }
    camel[n++] = c == '_' ? '-' : c;
  }
  camel.resize(n);
  // A run of two or more capitals followed by a lower-case letter splits
  // before its last capital ("SKUList" -> "SKU-List").
  std::string split(2 * camel.size(), '\0');
  n = 0;
  for (std::size_t i = 0; i < camel.size();) {
    if (!isUpper(camel[i])) {
      split[n++] = camel[i++];
      continue;
    }
    std::size_t j = i;
    while (j < camel.size() && isUpper(camel[j])) ++j;
    if (j - i >= 2 && j < camel.size() && isLower(camel[j])) {
      for (std::size_t k = i; k < j - 1; ++k) split[n++] = camel[k];
      split[n++] = '-';
      split[n++] = camel[j - 1];
    } else {
      for (std::size_t k = i; k < j; ++k) split[n++] = camel[k];
    }
    i = j;
  }
  split.resize(n);
  // Everything else collapses to single hyphens, trimmed, lower case.
  std::string out(split.size(), '\0');
  n = 0;
  for (char c : split) {
    if (isAlnum(c)) {
      out[n++] = isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (n > 0 && out[n - 1] != '-') {
      out[n++] = '-';
    }
  }
  while (n > 0 && out[n - 1] == '-') --n;
  out.resize(n);
  return out;
}

std::vector<std::string> KebabTokens(std::string_view name) {
  std::vector<std::string> tokens;
  std::string kebab = KebabCase(name);
  std::size_t start = 0;
  while (start <= kebab.size()) {
    std::size_t end = kebab.find('-', start);
    if (end == std::string::npos) end = kebab.size();
    if (end > start) tokens.emplace_back(kebab.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

bool IsReadVerb(std::string_view word) { return contains(kReadVerbs, word); }
bool IsWriteVerb(std::string_view word) { return contains(kWriteVerbs, word); }

}  // namespace sellbox::ir
