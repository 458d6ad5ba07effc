/*
 * Rewrites long-flag values in an argument vector into the plain spelling of their declared type.
 * The vector function looks up each flag's type and passes the value to
 * normalizePreParseFlagValue, whose changed bit decides whether tokens are replaced. Numbers lose
 * their comma and underscore separators, and yes/no words become true or false. Unknown flags,
 * values that do not convert and everything from a bare "--" on stay as typed.
 */
#include "compat/value_normalise.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "strutil/strutil.hpp"
#include "validate/integer.hpp"

namespace sellbox::compat {

namespace value_normalise_detail {

std::string withoutSeparators(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != ',' && c != '_') out.push_back(c);
  }
  return out;
}

bool isBool(std::string_view lowerType) { return lowerType == "bool" || lowerType == "boolean"; }

}  // namespace value_normalise_detail

bool isNumericPreParseValue(std::string_view typeName, std::string_view value) {
  const std::string type = strutil::Lower(strutil::TrimView(typeName));
  const std::string text(strutil::TrimView(value));
  if (text.empty()) return false;
  // The strto functions report overflow through errno and never reset it, so an old error would
  // make a valid number fail.
  errno = 0;
  char* end = nullptr;
  if (type == "int" || type == "int64" || type == "integer") {
    // Text without a minus sign gets the unsigned range, so 18446744073709551615 passes, while a
    // negative number must fit the signed one.
    if (text.front() == '-') {
      (void)std::strtoll(text.c_str(), &end, 10);
    } else {
      (void)std::strtoull(text.c_str(), &end, 10);
    }
    // strtol skips blanks and accepts a lone sign; a value must be digits.
    const size_t digitsAt = (text.front() == '-' || text.front() == '+') ? 1 : 0;
    if (digitsAt >= text.size() || !strutil::IsASCIIDigit(text[digitsAt])) return false;
    return errno == 0 && end == text.c_str() + text.size();
  }
  if (type == "number" || type == "float64") {
    (void)std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size();
  }
  return false;
}

PreParseFlagValue normalizePreParseFlagValue(std::string_view typeName, std::string_view value) {
  const std::string type = strutil::Lower(strutil::TrimView(typeName));
  PreParseFlagValue out{std::string(value), false};
  if (type == "int" || type == "integer" || type == "number" || type == "float64") {
    std::string stripped = value_normalise_detail::withoutSeparators(value);
    // The stripped text is used only if it is a number: 1,000 becomes 1000, but "a,b" stays as it
    // is.
    if (stripped != value && isNumericPreParseValue(type, stripped)) out = {std::move(stripped), true};
  } else if (type == "int64") {
    if (auto canonical = validate::NormalizeIntegralInt64(value_normalise_detail::withoutSeparators(value));
        canonical && *canonical != value) {
      out = {std::move(*canonical), true};
    }
  } else if (value_normalise_detail::isBool(type)) {
    const std::string word = strutil::Lower(strutil::TrimView(value));
    // Sets changed even when the value is already "true", so that the caller still joins a
    // separate value to its flag.
    if (word == "1" || word == "on" || word == "yes" || word == "true") out = {"true", true};
    if (word == "0" || word == "no" || word == "off" || word == "false") out = {"false", true};
  }
  return out;
}

std::vector<std::string> normalizePreParseFlagValues(const std::vector<std::string>& args,
                                                     const std::vector<pipeline::FlagInfo>& flags) {
  if (args.empty() || flags.empty()) return args;
  std::map<std::string, std::string, std::less<>> types;
  for (const pipeline::FlagInfo& f : flags) {
    // emplace keeps the first entry, so a repeated flag name does not change the type.
    if (!f.Name.empty()) types.emplace(f.Name, f.Type);
  }
  auto typeOf = [&](std::string_view name) {
    auto it = types.find(name);
    return it == types.end() ? std::string{} : it->second;
  };
  std::vector<std::string> out = args;
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string token = out[i];
    if (token == "--") break;
    if (!token.starts_with("--") || token.size() <= 2) continue;
    const size_t eq = token.find('=');
    if (eq != std::string::npos) {
      const std::string name = token.substr(2, eq - 2);
      PreParseFlagValue v = normalizePreParseFlagValue(typeOf(name), std::string_view(token).substr(eq + 1));
      if (v.changed) out[i] = "--" + name + "=" + v.value;
      continue;
    }
    if (i + 1 >= out.size()) continue;
    const std::string& next = out[i + 1];
    // A token with a leading dash may be the next flag. For an int flag, a separate -1,000 is
    // therefore left alone, while --n=-1,000 becomes --n=-1000.
    if (!next.empty() && next.starts_with('-')) continue;
    const std::string name = token.substr(2);
    const std::string type = typeOf(name);
    PreParseFlagValue v = normalizePreParseFlagValue(type, next);
    if (!v.changed) continue;
    if (value_normalise_detail::isBool(strutil::Lower(strutil::TrimView(type)))) {
      // A boolean is folded into one token: --f yes becomes --f=true and the vector shrinks by
      // one. The erase invalidates next, which is not read again.
      out[i] = "--" + name + "=" + v.value;
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      out[i + 1] = v.value;
      ++i;
    }
  }
  return out;
}

}  // namespace sellbox::compat
