// The command records the compatibility resolver matches typed lines against: walked from the command tree
// (paths, flags, legacy paths, service aliases, evidence) plus the hidden candidates of the catalogs. The
// hidden candidates stay in process: a command's annotation carries a handle to records kept here, built on
// first read, and only text written in the JSON form is decoded.
#include "compat/command_records.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include <algorithm>

#include <fmt/format.h>
#include <map>
#include <set>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ir/command.hpp"
#include "ir/compatibility.hpp"
#include "ir/model.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

using cobracmd::Command;
using SpecPath = std::vector<std::string>;
using strutil::Trim;

// Walks from the command up through its parents, so one mark on a group hides its whole subtree.
// The value is trimmed and compared without regard to case, so " True " counts. A null command is
// not hidden.
bool specsHiddenFromAgents(const Command* cmd) {
  for (const Command* c = cmd; c != nullptr; c = c->Parent()) {
    auto it = c->Annotations.find(std::string(kAnnotationAgentDiscoveryHidden));
    if (it != c->Annotations.end() && strutil::EqualFold(strutil::TrimView(it->second), "true")) return true;
  }
  return false;
}

// Any type but bool or boolean takes a value. A flag without a value object has an empty type
// here, so it counts as taking one.
bool specsTakesValue(const cobracmd::Flag& flag) {
  const std::string type = flag.value ? strutil::Lower(strutil::TrimView(flag.value->Type())) : std::string();
  return type != "bool" && type != "boolean";
}

FlagSpec specsFlagSpecOf(const cobracmd::Flag& flag) { return FlagSpec{flag.Name, flag.Shorthand, specsTakesValue(flag)}; }

// Joined lists may repeat a name. The first flag of a name wins, so the order in which callers
// append their lists is the precedence. Null entries are skipped, and sorting comes last because
// the set only filters.
std::vector<FlagSpec> specsUniqueSortedFlags(const std::vector<cobracmd::Flag*>& flags) {
  std::vector<FlagSpec> out;
  std::set<std::string, std::less<>> seen;
  for (const cobracmd::Flag* f : flags) {
    if (f == nullptr || !seen.insert(f->Name).second) continue;
    out.push_back(specsFlagSpecOf(*f));
  }
  std::ranges::stable_sort(out, {}, &FlagSpec::Name);
  return out;
}

std::string specsLowerDotted(const SpecPath& path) { return strutil::Lower(dottedPath(path)); }

SpecPath specsSplitDots(std::string_view text) { return strutil::Split(text, "."); }

// Service names are held to the same rule as compatibility flag names.
bool specsValidSegment(std::string_view text) { return ir::ValidCompatibilityFlagName(text); }

// What a parent hands down to its children: `path` is the canonical path so far, `prefixes` every
// spelling of it through names and aliases, the canonical one included.
struct SpecsWalkFrame {
  SpecPath path;
  std::vector<SpecPath> prefixes;
};

// Adds records in pre-order, for groups as well as leaves. A child that is null, blank-named or
// hidden is skipped with everything below it.
void specsWalk(Command* parent, const SpecsWalkFrame& frame, std::vector<CommandSpec>& out) {
  for (Command* child : parent->Commands()) {
    if (child == nullptr) continue;
    const std::string name = child->Name();
    if (strutil::Blank(name) || specsHiddenFromAgents(child)) continue;

    SpecsWalkFrame next;
    next.path = frame.path;
    next.path.push_back(name);
    std::vector<std::string> names{name};
    names.insert(names.end(), child->Aliases.begin(), child->Aliases.end());
    // Every spelling of the parent is combined with every name of the child. With contact (alias
    // ct) above user (alias u) this gives contact/user, contact/u, ct/user and ct/u, so the list
    // multiplies with each level that has aliases.
    for (const SpecPath& prefix : frame.prefixes) {
      for (const std::string& n : names) {
        SpecPath p = prefix;
        p.push_back(n);
        next.prefixes.push_back(std::move(p));
      }
    }

    CommandSpec spec;
    spec.Path = next.path;
    for (const SpecPath& p : next.prefixes) {
      // The canonical spelling is among the prefixes because each name list starts with the
      // command's own name. It is left out here so that Aliases holds alternatives only.
      if (p != spec.Path) spec.Aliases.push_back(p);
    }
    // The service name is passed as stored, not trimmed: the alias builder refuses a name with
    // surrounding blanks, and trimming here would hide that from it.
    spec.ServiceAliases =
        compatibilityMCPServiceAliasPaths(spec.Path, compatibilityRawAnnotation(child, kAnnotationServiceName));
    spec.Flags = compatibilityCommandFlagSpecs(child);
    spec.Evidence = compatibilityCatalogEvidence(child);
    spec.RPCName = compatibilityAnnotation(child, kAnnotationRPCName);
    spec.MCPServiceIdentity = compatibilityAnnotation(child, kAnnotationServiceIdentity);
    spec.ActionVersion = compatibilityAnnotation(child, kAnnotationActionVersion);
    spec.Executable = !child->HasSubCommands();
    const cobracmd::Flag* yes = child->LookupFlag("yes");
    // Either sign is enough: the annotation, which must be exactly "true", or the mere presence of
    // a "yes" flag, which also becomes the confirmation flag below.
    spec.Mutating = compatibilityRawAnnotation(child, kAnnotationDynamicMutating) == "true" || yes != nullptr;
    spec.Idempotent = compatibilityIdempotent(child);
    spec.ConfirmationFlag = yes ? yes->Name : std::string();
    spec.LegacyPaths = compatibilityDeclaredLegacyPaths(child, spec.Path);
    out.push_back(std::move(spec));

    specsWalk(child, next, out);
  }
}

// The service token an alias names for the command at `path`, when the
// alias has the shape the alias builder gives it.
std::optional<std::string> specsServiceAliasToken(const SpecPath& path, const SpecPath& alias) {
  // Aliases are built for product/group/tool paths only, so no other path length can have a
  // service token.
  if (path.size() != 3) return std::nullopt;
  // For the path a/b/c, the alias a/x/c and the shorter x/c both yield x. The first and last
  // segments must match exactly.
  if (alias.size() == 3 && alias[0] == path[0] && alias[2] == path[2]) return alias[1];
  if (alias.size() == 2 && alias[1] == path[2]) return alias[0];
  return std::nullopt;
}

}  // namespace

std::string compatibilityAnnotation(const Command* cmd, std::string_view key) {
  return Trim(compatibilityRawAnnotation(cmd, key));
}

// A null command, a missing key and an empty stored value all give the empty string, so callers
// cannot tell them apart.
std::string compatibilityRawAnnotation(const Command* cmd, std::string_view key) {
  if (cmd == nullptr) return {};
  auto it = cmd->Annotations.find(std::string(key));
  return it == cmd->Annotations.end() ? std::string() : it->second;
}

CatalogEvidence compatibilityCatalogEvidence(const Command* cmd) {
  CatalogEvidence e;
  e.Revision = compatibilityRawAnnotation(cmd, kAnnotationCatalogRevision);
  e.Status = CatalogStatus(compatibilityRawAnnotation(cmd, kAnnotationCatalogStatus));
  e.Source = CatalogSource(compatibilityRawAnnotation(cmd, kAnnotationCatalogSource));
  // Fresh needs the exact text "true". A missing annotation or any other spelling reads as not
  // fresh.
  e.Fresh = compatibilityRawAnnotation(cmd, kAnnotationCatalogFresh) == "true";
  return e;
}

// Collects the tree's records, then the candidates, checking each kind of alternative path once
// the records it depends on are present.
std::vector<CommandSpec> compatibilityCommandSpecs(Command* root) {
  if (root == nullptr) return {};
  std::vector<CommandSpec> specs;
  // The walk starts from one empty prefix, not from none: children extend existing prefixes, so an
  // empty list would leave every command without aliases.
  specsWalk(root, SpecsWalkFrame{{}, {SpecPath{}}}, specs);
  specs = validateCompatibilityLegacyPaths(std::move(specs));
  for (CommandSpec& hidden : compatibilityHiddenCommandSpecs(root)) specs.push_back(std::move(hidden));
  // Runs after the candidates are appended, so that a service token shared between a live command
  // and a candidate is seen as ambiguous.
  specs = validateCompatibilityMCPServiceAliases(std::move(specs));
  // The sort is stable: where a live command and a candidate have the same dotted path, the live
  // one stays first.
  std::ranges::stable_sort(specs, [](const CommandSpec& a, const CommandSpec& b) {
    return dottedPath(a.Path) < dottedPath(b.Path);
  });
  return specs;
}

// Service aliases and legacy paths are not listed. Candidates are left out because no command of
// the tree stands behind them.
std::vector<SpecPath> compatibilityKnownCommandPaths(Command* root) {
  std::vector<SpecPath> out;
  for (const CommandSpec& spec : compatibilityCommandSpecs(root)) {
    if (spec.CandidateOnly) continue;
    out.push_back(spec.Path);
    out.insert(out.end(), spec.Aliases.begin(), spec.Aliases.end());
  }
  return out;
}

std::vector<FlagSpec> compatibilityRootFlagSpecs(Command* root) {
  if (root == nullptr) return {};
  std::vector<cobracmd::Flag*> flags = root->Flags().All();
  // Appended after the local flags, so a local flag wins over a persistent one of the same name.
  for (cobracmd::Flag* f : root->PersistentFlags().All()) flags.push_back(f);
  return specsUniqueSortedFlags(flags);
}

std::vector<FlagSpec> compatibilityCommandFlagSpecs(Command* cmd) {
  if (cmd == nullptr) return {};
  std::vector<cobracmd::Flag*> flags = cmd->LocalFlags();
  // Inherited flags come second, so a command's own flag hides an ancestor's flag of the same
  // name.
  for (cobracmd::Flag* f : cmd->InheritedFlags()) flags.push_back(f);
  return specsUniqueSortedFlags(flags);
}

// Needs a path of exactly three segments and a trimmed, valid service name; otherwise there are no
// aliases. For a/b/c and the service my-svc the result is a/my-svc/c, my-svc/c, a/my_svc/c and
// my_svc/c, as long as both variants are valid segments.
std::vector<SpecPath> compatibilityMCPServiceAliasPaths(const SpecPath& path, std::string_view serviceName) {
  if (path.size() != 3 || strutil::Untrimmed(serviceName) || !specsValidSegment(serviceName)) return {};
  std::string dashed(serviceName);
  std::ranges::replace(dashed, '_', '-');
  std::string underscored(serviceName);
  std::ranges::replace(underscored, '-', '_');
  std::vector<SpecPath> out;
  std::set<std::string> seen;
  auto add = [&](SpecPath p) {
    // Segments are joined with a NUL byte to form the key, so paths split at different places,
    // such as ab/c and a/bc, stay distinct.
    if (seen.insert(strutil::Join(p, std::string_view("\0", 1))).second) out.push_back(std::move(p));
  };
  // At least one variant repeats another when the name has no separator or only one kind of it;
  // the `seen` set drops the repeats and keeps the first.
  for (const std::string& variant : {std::string(serviceName), underscored, dashed}) {
    // Checked again because swapping the separators makes a new text that the check on the
    // original name did not cover.
    if (!specsValidSegment(variant)) continue;
    add({path[0], variant, path[2]});
    add({variant, path[2]});
  }
  return out;
}

// Structural errors void the whole list: an item that is not an object, or a field of the wrong
// type, returns nothing even if earlier items were good. Entries that are well formed but do not
// apply are only skipped.
std::vector<LegacyPathSpec> compatibilityDeclaredLegacyPaths(const Command* cmd, const SpecPath& path) {
  if (cmd == nullptr || cmd->Annotations.empty()) return {};
  auto decoded = jsonstrict::Decode(compatibilityRawAnnotation(cmd, kAnnotationLegacyPaths));
  if (!decoded || !decoded->is_array()) return {};
  struct Entry {
    std::string path, canonical, equivalence;
    bool safe = false;
  };
  std::vector<Entry> entries;
  // Returns false only for a value of the wrong type. A missing or null key passes and leaves
  // `out` empty, and the filter below then drops an entry lacking a field it needs.
  auto text = [](const jsonstrict::Value& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (const auto& item : *decoded) {
    if (!item.is_object()) return {};
    Entry e;
    if (!text(item, "path", e.path) || !text(item, "canonical_path", e.canonical) ||
        !text(item, "equivalence", e.equivalence)) {
      return {};
    }
    if (auto it = item.find("safe_for_mutation"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) return {};
      e.safe = it->get<bool>();
    }
    entries.push_back(std::move(e));
  }
  const std::string canonical = dottedPath(path);
  std::vector<LegacyPathSpec> out;
  for (const Entry& e : entries) {
    // An entry counts only if it names this very command and its equivalence is exactly "exact".
    // An entry for another path is ignored, so an annotation cannot give a command the legacy path
    // of another.
    if (Trim(e.canonical) != canonical || e.equivalence != "exact") continue;
    SpecPath segments = specsSplitDots(Trim(e.path));
    // One-word legacy paths are not accepted.
    if (segments.size() < 2) continue;
    out.push_back(LegacyPathSpec{std::move(segments), e.safe});
  }
  return out;
}

// Three results: true, false, and no value when the annotation is absent or reads otherwise.
// "TRUE" also gives no value, since case counts.
std::optional<bool> compatibilityIdempotent(const Command* cmd) {
  const std::string value = compatibilityAnnotation(cmd, kAnnotationIdempotent);
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// Joins two kinds of alias: whole dotted paths from ir::CommandAliases, and the tool's own
// aliases, which replace only the last segment. Repeats are not removed.
std::vector<SpecPath> compatibilityHiddenAliases(const ir::Product& product, const ir::Tool& tool) {
  std::vector<SpecPath> out;
  for (const std::string& alias : ir::CommandAliases(product, tool)) {
    SpecPath segments = specsSplitDots(Trim(alias));
    if (segments.size() >= 2) out.push_back(std::move(segments));
  }
  const std::string text = Trim(ir::ToolPath(product, tool));
  if (!text.empty()) {
    const SpecPath path = specsSplitDots(text);
    for (const std::string& alias : tool.Aliases) {
      if (strutil::Blank(alias)) continue;
      SpecPath p = path;
      // With the tool path a.b.c, the alias d gives a/b/d. The alias is not split, so a dot in it
      // stays inside the one segment.
      p.back() = Trim(alias);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Makes a record for each tool that is not hidden, belongs to a product that is not skipped and
// has a path of at least two segments. Flags, confirmation flag and legacy paths stay at their
// defaults.
std::vector<CommandSpec> compatibilityHiddenSpecs(const std::vector<ir::Catalog>& catalogs) {
  std::vector<CommandSpec> out;
  for (const ir::Catalog& catalog : catalogs) {
    for (const ir::Product& product : catalog.Products) {
      if (product.Skip) continue;
      for (const ir::Tool& tool : product.Tools) {
        if (tool.Hidden) continue;
        SpecPath segments = specsSplitDots(Trim(ir::ToolPath(product, tool)));
        if (segments.size() < 2) continue;
        CommandSpec spec;
        spec.Path = segments;
        spec.Aliases = compatibilityHiddenAliases(product, tool);
        spec.ServiceAliases = compatibilityMCPServiceAliasPaths(segments, product.ServiceName);
        spec.Evidence = CatalogEvidence{catalog.CatalogRevision, CatalogStatus(catalog.CatalogStatus),
                                        CatalogSource(catalog.CatalogSource), catalog.CatalogFresh};
        spec.RPCName = Trim(tool.RPCName);
        spec.ActionVersion = Trim(tool.ActionVersion);
        // The first identity that is not blank wins: service name, then domain name, then server
        // key. If all are blank the field ends up empty.
        for (const std::string* identity : {&product.ServiceName, &product.DomainName, &product.ServerKey}) {
          spec.MCPServiceIdentity = Trim(*identity);
          if (!spec.MCPServiceIdentity.empty()) break;
        }
        spec.Executable = true;
        // This mark keeps the record out of the known command paths, the reserved namespace and
        // the legacy path checks.
        spec.CandidateOnly = true;
        spec.Mutating = ir::MayWrite(tool);
        spec.Idempotent = ir::CompatibilityIdempotency(tool);
        out.push_back(std::move(spec));
      }
    }
  }
  return out;
}

namespace {

// Tests the command itself before its children and stops at the first hit, so later holders are
// not looked at. `cmd` must not be null; the caller checks the root and the loop skips null
// children.
const Command* specsFirstWithHiddenCandidates(const Command* cmd) {
  if (!compatibilityAnnotation(cmd, kAnnotationHiddenCandidates).empty()) return cmd;
  for (const Command* child : cmd->Commands()) {
    if (child == nullptr) continue;
    if (const Command* found = specsFirstWithHiddenCandidates(child)) return found;
  }
  return nullptr;
}

}  // namespace

namespace {

// The candidate records of the last hidden-candidates text written or read:
// the text holds hundreds of candidates and is read back several times per
// invocation, and the program that wrote it already holds the records.
struct HiddenCandidatesMemo {
  // Guards all the fields below; they change together, so that `text` always belongs to the
  // records or the builder beside it.
  std::mutex mu;
  // The lookup key. While it is empty nothing is remembered, and the reader does not use the memo.
  std::string text;
  std::vector<CommandSpec> specs;
  // Builds `specs` on first read: a command line taken as typed never reads them.
  std::function<std::vector<CommandSpec>()> pending;
};

HiddenCandidatesMemo& hiddenCandidatesMemo() {
  // One memo for the whole process, created at the first call; the language makes that creation
  // thread-safe.
  static HiddenCandidatesMemo memo;
  return memo;
}

// Replaces the single entry. `pending` must be cleared as well, or the next read would run an
// older builder and overwrite these records.
void rememberHiddenCandidates(std::string text, std::vector<CommandSpec> specs) {
  HiddenCandidatesMemo& memo = hiddenCandidatesMemo();
  std::lock_guard lock(memo.mu);
  memo.text = std::move(text);
  memo.specs = std::move(specs);
  memo.pending = nullptr;
}

// Stores the key with the builder only. The old records are cleared at once, since they belong to
// the previous text.
void rememberPendingHiddenCandidates(std::string text, std::function<std::vector<CommandSpec>()> build) {
  HiddenCandidatesMemo& memo = hiddenCandidatesMemo();
  std::lock_guard lock(memo.mu);
  memo.text = std::move(text);
  memo.specs.clear();
  memo.pending = std::move(build);
}

// As read back from the text: runnable candidates with a path, never
// parsed or confirmable.
std::vector<CommandSpec> specsAsHiddenCandidates(std::vector<CommandSpec> decoded) {
  std::vector<CommandSpec> out;
  for (CommandSpec& spec : decoded) {
    // A group, or a record without a path, cannot be offered as a candidate.
    if (spec.Path.empty() || !spec.Executable) continue;
    // A candidate is recognised, never run: it gets nothing that would let
    // the resolver treat it as a parsed, confirmable command.
    spec.CandidateOnly = true;
    spec.Flags.clear();
    spec.ConfirmationFlag.clear();
    spec.LegacyPaths.clear();
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace

// Finds the first annotated command and resolves its text: from the memo when the text matches,
// otherwise by decoding it. Text that does not decode gives an empty list.
std::vector<CommandSpec> compatibilityHiddenCommandSpecs(Command* root) {
  if (root == nullptr) return {};
  const Command* holder = specsFirstWithHiddenCandidates(root);
  if (holder == nullptr) return {};
  std::string text = compatibilityAnnotation(holder, kAnnotationHiddenCandidates);
  {
    HiddenCandidatesMemo& memo = hiddenCandidatesMemo();
    std::lock_guard lock(memo.mu);
    if (!memo.text.empty() && memo.text == text) {
      if (memo.pending) {
        // The builder runs with the lock held, so it must not read or write the memo itself:
        // std::mutex is not recursive. Concurrent readers wait and then share the one result.
        memo.specs = memo.pending();
        // Dropping the builder also releases what it captured, such as the shared catalog. It is
        // dropped only after the build, so if that throws, the next read tries again.
        memo.pending = nullptr;
      }
      // Returns a copy, made before the lock is released, so callers may change their list freely.
      return memo.specs;
    }
  }
  // Decoding happens outside the lock. Two threads may both decode the same text; each returns its
  // own result and the later one is remembered.
  auto decoded = decodeCommandSpecs(text);
  if (!decoded) return {};
  std::vector<CommandSpec> out = specsAsHiddenCandidates(std::move(*decoded));
  rememberHiddenCandidates(std::move(text), out);
  return out;
}

// Needs two passes: whether a legacy path is free depends on every record, so real paths and
// declarations are counted before anything is erased.
std::vector<CommandSpec> validateCompatibilityLegacyPaths(std::vector<CommandSpec> specs) {
  std::set<std::string> known;
  std::map<std::string, int> declared;
  for (const CommandSpec& spec : specs) {
    if (spec.CandidateOnly) continue;
    known.insert(specsLowerDotted(spec.Path));
    for (const SpecPath& alias : spec.Aliases) known.insert(specsLowerDotted(alias));
    // Counts declarations over all commands, without regard to case. If two commands declare
    // old.send the count is 2 and both lose it, rather than the first one winning.
    for (const LegacyPathSpec& legacy : spec.LegacyPaths) ++declared[specsLowerDotted(legacy.Path)];
  }
  for (CommandSpec& spec : specs) {
    if (spec.CandidateOnly) {
      spec.LegacyPaths.clear();
      continue;
    }
    std::erase_if(spec.LegacyPaths, [&](const LegacyPathSpec& legacy) {
      const std::string key = specsLowerDotted(legacy.Path);
      // The count is 1 when this entry is the only declaration. The same path declared twice by
      // one command is dropped too.
      return known.contains(key) || declared[key] != 1;
    });
  }
  return specs;
}

bool CompatibilityNamespace::ReservedRoot(std::string_view key) const {
  // Binary search relies on Roots being sorted in byte order. The key must already have the form
  // compatibilityServiceTokenKey gives, as no folding happens here.
  return std::ranges::binary_search(Roots, key, std::less<>{});
}

bool CompatibilityNamespace::ReservedUnder(std::string_view rootKey, std::string_view key) const {
  return std::ranges::binary_search(GroupsUnderRoot, std::pair<std::string, std::string>(rootKey, key));
}

// Collects the first and second segments of real paths and their aliases, as normalised keys.
// contact/user with the alias ct/user reserves the roots contact and ct, and user under each.
// Candidates reserve nothing.
CompatibilityNamespace reserveCompatibilityNamespace(const std::vector<CommandSpec>& specs) {
  std::set<std::string> roots;
  std::set<std::pair<std::string, std::string>> groups;
  auto reserve = [&](const SpecPath& path) {
    if (path.empty()) return;
    const std::string root = compatibilityServiceTokenKey(path[0]);
    roots.insert(root);
    if (path.size() >= 2) groups.emplace(root, compatibilityServiceTokenKey(path[1]));
  };
  for (const CommandSpec& spec : specs) {
    if (spec.CandidateOnly) continue;
    reserve(spec.Path);
    for (const SpecPath& alias : spec.Aliases) reserve(alias);
  }
  // The sets iterate in sorted order without repeats, which is what the binary searches of the
  // result need.
  return CompatibilityNamespace{{roots.begin(), roots.end()}, {groups.begin(), groups.end()}};
}

// Folds the spellings of one token together: " My_Svc" and "my-svc" both become "my-svc", so
// variants of a service name count as one.
std::string compatibilityServiceTokenKey(std::string_view token) {
  std::string key = Trim(token);
  std::ranges::replace(key, '_', '-');
  return strutil::Lower(key);
}

// First records which product and group pairs use each service token, then erases aliases against
// that complete picture. Erasing in a single pass would make the outcome depend on record order.
std::vector<CommandSpec> validateCompatibilityMCPServiceAliases(std::vector<CommandSpec> specs) {
  const CompatibilityNamespace ns = reserveCompatibilityNamespace(specs);
  std::map<std::string, std::set<std::string>> owners;
  for (const CommandSpec& spec : specs) {
    if (spec.Path.size() != 3) continue;
    // The owner is product and group, not the single tool, so many tools of one group can share a
    // service token without making it ambiguous.
    const std::string owner = strutil::Lower(spec.Path[0]) + "." + strutil::Lower(spec.Path[1]);
    for (const SpecPath& alias : spec.ServiceAliases) {
      if (auto token = specsServiceAliasToken(spec.Path, alias)) owners[compatibilityServiceTokenKey(*token)].insert(owner);
    }
  }
  for (CommandSpec& spec : specs) {
    std::erase_if(spec.ServiceAliases, [&](const SpecPath& alias) {
      auto token = specsServiceAliasToken(spec.Path, alias);
      // An alias without the builder's shape is dropped; this empties the list of every record
      // whose path is not three segments long.
      if (!token) return true;
      const std::string key = compatibilityServiceTokenKey(*token);
      // A token used by both a.b and c.d has two owners, and its aliases are removed from both.
      if (owners[key].size() > 1) return true;
      // In the two-word form the token is typed first, so it may not equal a real root. The
      // three-word form is checked only against groups under its own product, so one form can
      // survive when the other is dropped.
      if (alias.size() == 2) return ns.ReservedRoot(key);
      return ns.ReservedUnder(compatibilityServiceTokenKey(spec.Path[0]), key);
    });
  }
  return specs;
}

namespace {

// Numbers the handles, so that a new attachment gets a different text from the previous one and
// cannot match its memo entry. Atomic because attachments may come from several threads.
std::atomic<unsigned>& hiddenCandidatesGeneration() {
  static std::atomic<unsigned> generation{0};
  return generation;
}

// Writes the same evidence and handle to the command and all its descendants, so the reader can
// take the first holder it meets.
void specsAnnotateEvidence(Command* cmd, const ir::Catalog& catalog, const std::string& hidden) {
  if (cmd == nullptr) return;
  auto& a = cmd->Annotations;
  a[std::string(kAnnotationCatalogStatus)] = catalog.CatalogStatus;
  a[std::string(kAnnotationCatalogSource)] = catalog.CatalogSource;
  a[std::string(kAnnotationCatalogRevision)] = catalog.CatalogRevision;
  a[std::string(kAnnotationCatalogFresh)] = catalog.CatalogFresh ? "true" : "false";
  if (hidden.empty()) {
    // Removes a handle left by an earlier attachment, which would otherwise outlive the catalog it
    // came from.
    a.erase(std::string(kAnnotationHiddenCandidates));
  } else {
    a[std::string(kAnnotationHiddenCandidates)] = hidden;
  }
  for (Command* child : cmd->Commands()) specsAnnotateEvidence(child, catalog, hidden);
}

}  // namespace

void attachCompatibilityCatalogEvidence(const std::vector<Command*>& commands,
                                        std::shared_ptr<const ir::Catalog> catalog) {
  // Without a catalog the commands keep whatever annotations they have.
  if (!catalog) return;
  // The same records as below, built when first read. Candidates still to
  // be read are not read to learn whether any tool is there: records found
  // empty then read as no annotation would.
  const bool any = catalog->CompatibilityCandidateCatalogs.pending() ||
                   std::ranges::any_of(catalog->CompatibilityCandidateCatalogs, [](const ir::Catalog& candidate) {
                     return std::ranges::any_of(candidate.Products, [](const ir::Product& product) {
                       return !product.Skip &&
                              std::ranges::any_of(product.Tools, [](const ir::Tool& tool) { return !tool.Hidden; });
                     });
                   });
  std::string hidden;
  if (any) {
    hidden = fmt::format("@hidden-candidates/{}", ++hiddenCandidatesGeneration());
    // The lambda holds its own share of the catalog, which keeps it alive until the records are
    // built or the memo entry is replaced. The entry is stored before any command carries the
    // handle.
    rememberPendingHiddenCandidates(hidden, [catalog] {
      return specsAsHiddenCandidates(compatibilityHiddenSpecs(catalog->CompatibilityCandidateCatalogs));
    });
  }
  for (Command* cmd : commands) specsAnnotateEvidence(cmd, *catalog, hidden);
}

void attachCompatibilityCatalogEvidence(const std::vector<Command*>& commands, const ir::Catalog& catalog) {
  // Built at once because the catalog is only borrowed by reference and may be gone by the first
  // read.
  std::vector<CommandSpec> candidates = compatibilityHiddenSpecs(catalog.CompatibilityCandidateCatalogs);
  // The candidates never leave the process, and encoding hundreds of them
  // for every command of the tree costs more than a tool call's own work:
  // the annotation carries a handle of the records kept here. Text written
  // in the JSON form (by a test, say) is still decoded.
  std::string hidden;
  if (!candidates.empty()) {
    hidden = fmt::format("@hidden-candidates/{}", ++hiddenCandidatesGeneration());
    rememberHiddenCandidates(hidden, specsAsHiddenCandidates(std::move(candidates)));
  }
  for (Command* cmd : commands) specsAnnotateEvidence(cmd, catalog, hidden);
}

}  // namespace sellbox::compat
