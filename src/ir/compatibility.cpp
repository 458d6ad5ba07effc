/*
 * Parses version texts, orders them, and uses that order to pick the compatibility declarations of
 * a tool that apply to one program version. parseVersion turns a text into a Version,
 * compareVersions ranks two of them, and CompatibilityWindowActive tests a window's bounds with
 * that ranking. ActiveToolCompatibility filters a tool's entries through the window test and
 * through checks against its schema and flag hints, then copies the survivors into a new record.
 * Nothing is kept between calls, and malformed input gives false, nullopt or a dropped entry.
 */
#include "ir/compatibility.hpp"

#include "strutil/strutil.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

namespace sellbox::ir {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), strutil::IsASCIIDigit); }

// Keeps empty pieces, so 1..2 gives three parts and an empty text gives one; callers rely on this
// to reject stray dots. The views point into s, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// leadingZeroRule is on for pre-releases and off for build text, so 1.2.3-01 fails while 1.2.3+001
// passes.
bool validIdentifiers(std::string_view list, bool leadingZeroRule) {
  if (list.empty()) return false;
  for (std::string_view id : splitDots(list)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!isAlpha(c) && !strutil::IsASCIIDigit(c) && c != '-') return false;
    }
    if (leadingZeroRule && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

struct Version {
  std::int64_t core[3] = {0, 0, 0};
  std::string pre;
};

std::optional<Version> parseVersion(std::string_view text) {
  text = strutil::TrimView(text);
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Build text is cut off before the dash is looked for, because it may hold a dash itself:
  // 1.2.3+a-b has no pre-release. It is checked but not stored, so it plays no part in ordering.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty() || !validIdentifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> parts = splitDots(text);
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (!allDigits(p) || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    // Only digits get this far, so what can still fail is a number too large for 64 bits, which
    // makes the whole version invalid.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v.core[i]);
    if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  }
  return v;
}

// Digit-only identifiers compare by value without being converted, so their length has no limit: 2
// is below 10 because it is shorter. They rank below identifiers that hold a letter or hyphen.
int compareIdentifier(std::string_view a, std::string_view b) {
  bool na = allDigits(a);
  bool nb = allDigits(b);
  if (na && nb) {
    // No leading zeros, so length orders first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareVersions(const Version& a, const Version& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // Two releases also match here, so an empty pre-release below means a release against a
  // pre-release, and the release ranks higher.
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  std::vector<std::string_view> pa = splitDots(a.pre);
  std::vector<std::string_view> pb = splitDots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (int c = compareIdentifier(pa[i], pb[i]); c != 0) return c;
  }
  // All shared identifiers were equal, so the longer list ranks higher: alpha is below alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

bool isProperty(const Schema& schema, const std::string& name) { return schema.Properties.contains(name); }

}  // namespace

bool ValidCLIVersion(std::string_view version) { return parseVersion(version).has_value(); }

std::optional<int> CompareCLIVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  return compareVersions(*va, *vb);
}

bool CompatibilityWindowActive(const CompatibilityWindow& window, std::string_view cliVersion,
                               std::string_view actionVersion) {
  auto current = parseVersion(cliVersion);
  // An unreadable program version closes even a window without bounds.
  if (!current) return false;
  // A blank bound is open, while a malformed one closes the window instead of being ignored.
  if (std::string_view since = strutil::TrimView(window.SinceCLI); !since.empty()) {
    auto v = parseVersion(since);
    if (!v || compareVersions(*current, *v) < 0) return false;
  }
  if (std::string_view until = strutil::TrimView(window.UntilCLI); !until.empty()) {
    auto v = parseVersion(until);
    if (!v || compareVersions(*current, *v) >= 0) return false;
  }
  if (window.ActionVersions.empty()) return true;
  if (actionVersion.empty()) return false;
  // One empty or padded entry voids the whole list, even when another entry would match.
  for (const std::string& entry : window.ActionVersions) {
    if (entry.empty() || strutil::Untrimmed(entry)) return false;
  }
  return std::find(window.ActionVersions.begin(), window.ActionVersions.end(), actionVersion) !=
         window.ActionVersions.end();
}

bool ValidCompatibilityFlagName(std::string_view name) {
  if (name.empty() || strutil::Untrimmed(name)) return false;
  if (!isAlpha(name[0]) && !strutil::IsASCIIDigit(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return isAlpha(c) || strutil::IsASCIIDigit(c) || c == '_' || c == '-'; });
}

CompatibilityMetadata ActiveToolCompatibility(std::string_view cliVersion, const Tool& tool) {
  if (!tool.Compatibility || tool.Compatibility->Version != 1) return {};
  const CompatibilityMetadata& declared = *tool.Compatibility;
  CompatibilityMetadata out;
  out.Version = 1;
  auto active = [&](const CompatibilityWindow& w) { return CompatibilityWindowActive(w, cliVersion, tool.ActionVersion); };

  for (const LegacyPath& p : declared.LegacyPaths) {
    if (p.Equivalence != "exact" || strutil::Untrimmed(p.Path) || strutil::Untrimmed(p.CanonicalPath)) continue;
    if (!active(p.Window) || p.Path.empty() || p.CanonicalPath.empty() || p.Path == p.CanonicalPath) continue;
    out.LegacyPaths.push_back(p);
  }
  // Legacy paths need no schema and are returned without one; the aliases below are checked
  // against its properties.
  if (!tool.InputSchema) return out;
  const Schema& schema = *tool.InputSchema;

  // Names already in use on this tool, which an alias may not take over. A blank hint adds an
  // empty string, which does no harm because an empty alias is refused anyway.
  std::set<std::string> reserved;
  for (const auto& [name, property] : schema.Properties) reserved.insert(name);
  for (const FlagHint& hint : tool.FlagHints) {
    reserved.insert(strutil::Trim(hint.Alias));
    reserved.insert(strutil::Trim(hint.Shorthand));
  }

  // Grouped by key; a key claimed more than once is ambiguous and dropped.
  std::map<std::string, std::vector<const ParameterAlias*>> byAlias;
  for (const ParameterAlias& a : declared.ParameterAliases) {
    if (strutil::Untrimmed(a.Alias) || strutil::Untrimmed(a.Parameter) || !ValidCompatibilityFlagName(a.Alias)) continue;
    if (a.Parameter.empty() || a.Alias == a.Parameter || reserved.contains(a.Alias)) continue;
    // Closed entries are left out before grouping, so two declarations of one alias whose windows
    // do not overlap are not ambiguous.
    if (!active(a.Window) || !isProperty(schema, a.Parameter)) continue;
    byAlias[a.Alias].push_back(&a);
  }
  // The map yields aliases sorted, not in declaration order. Identical duplicates are dropped too,
  // not merged.
  for (const auto& [alias, entries] : byAlias) {
    if (entries.size() == 1) out.ParameterAliases.push_back(*entries.front());
  }

  std::map<std::string, std::vector<const EnumAlias*>> byKey;
  for (const EnumAlias& e : declared.EnumAliases) {
    if (strutil::Untrimmed(e.Parameter)) continue;
    auto prop = schema.Properties.find(e.Parameter);
    if (prop == schema.Properties.end() || !strutil::EqualFold(strutil::TrimView(prop->second.Type), "string")) {
      continue;
    }
    if (strutil::Untrimmed(e.Alias) || strutil::Untrimmed(e.Canonical) || e.Alias.empty() || e.Canonical.empty() ||
        e.Alias == e.Canonical || !active(e.Window)) {
      continue;
    }
    const StringList& values = prop->second.Enum;
    if (std::find(values.begin(), values.end(), e.Canonical) == values.end()) continue;
    if (std::find(values.begin(), values.end(), e.Alias) != values.end()) continue;
    std::string key = e.Parameter;
    // The NUL keeps the two parts distinct: a with bc and ab with c get different keys. It is
    // added as a char, since the literal "\0" would append nothing.
    key += '\0';
    key += e.Alias;
    byKey[key].push_back(&e);
  }
  for (const auto& [key, entries] : byKey) {
    if (entries.size() == 1) out.EnumAliases.push_back(*entries.front());
  }
  return out;
}

}  // namespace sellbox::ir
