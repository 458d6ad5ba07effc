/*
 * Rewrites the arguments in up to three walks over the same list. The first follows the subcommand
 * names to the dynamic command they lead to, the second finds the --json-file that counts, reads
 * it and stores its snapshot, and the third builds the new list. The first and third walks look
 * flags up in the command reached so far, so a flag is known only once its command, or a parent
 * that hands it down, has been passed. Wherever a flag may take the next token, isKnownFlagToken
 * decides: what is not a known flag is a value, even with a leading dash.
 */
#include "cli/prepass.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "cli/params/param_flags.hpp"
#include "cli/tree.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// The empty string and "-" count as positional. "--" fits none of these three classes, so the
// walks have to test for it first.
bool isPositional(std::string_view token) { return token.empty() || token[0] != '-' || token == "-"; }
bool isLong(std::string_view token) { return token.size() > 2 && token.starts_with("--"); }
bool isShort(std::string_view token) { return token.size() > 1 && token[0] == '-' && token[1] != '-'; }

// Needs a token that isLong accepts. "--keyword=a" gives "keyword"; without "=" the find yields
// npos and the whole rest is the name.
std::string_view longName(std::string_view token) {
  std::string_view rest = token.substr(2);
  return rest.substr(0, rest.find('='));
}

// Short forms are looked up only as exactly "-x". Bundles and joined values such as "-kx" or
// "-k=v" give null, and the rewrite then copies them unchanged.
cobracmd::Flag* flagForToken(cobracmd::Command* cmd, std::string_view token) {
  if (isLong(token)) return lookupFlagForDynamicArg(cmd, longName(token), FlagSpelling::Long);
  if (isShort(token) && token.size() == 2) {
    return lookupFlagForDynamicArg(cmd, token.substr(1, 1), FlagSpelling::Shorthand);
  }
  return nullptr;
}

bool isBoolFlag(const cobracmd::Flag* flag) { return flag->value && flag->value->Type() == "bool"; }

// Whether `token` (a flag of `cmd`) takes the token at `next` as its value.
bool takesValue(cobracmd::Command* cmd, const cobracmd::Flag* flag, std::string_view token,
                const std::vector<std::string>& args, std::size_t next) {
  // A bool flag stands alone, so the token after it must stay free to be a command name or another
  // flag.
  if (!flag || isBoolFlag(flag)) return false;
  if (isLong(token) && token.find('=') != std::string_view::npos) return false;
  if (isShort(token) && token.size() != 2) return false;
  return next < args.size() && !isKnownFlagToken(cmd, args[next]);
}

// Does not look at the flag itself; callers first rule out a joined "=value" and, where it
// matters, bool flags.
bool nextIsValue(cobracmd::Command* cmd, const std::vector<std::string>& args, std::size_t next) {
  return next < args.size() && !isKnownFlagToken(cmd, args[next]);
}

}  // namespace

// The command's own flags are tried before inherited ones, so a tool parameter wins over a
// parent's flag of the same name. A null command or an empty name finds nothing.
cobracmd::Flag* lookupFlagForDynamicArg(cobracmd::Command* cmd, std::string_view name, FlagSpelling spelling) {
  if (!cmd || name.empty()) return nullptr;
  if (spelling == FlagSpelling::Shorthand) {
    if (auto* f = cmd->Flags().ShorthandLookup(name)) return f;
    if (auto* f = cmd->PersistentFlags().ShorthandLookup(name)) return f;
    for (auto* f : cmd->InheritedFlags()) {
      if (f->Shorthand == name) return f;
    }
    return nullptr;
  }
  if (auto* f = cmd->Flags().Lookup(name)) return f;
  if (auto* f = cmd->PersistentFlags().Lookup(name)) return f;
  for (auto* f : cmd->InheritedFlags()) {
    if (f->Name == name) return f;
  }
  return nullptr;
}

bool isKnownFlagToken(cobracmd::Command* cmd, std::string_view token) {
  // Counting "--" as known keeps it from being taken as the value of the flag before it.
  if (token == "--") return true;
  if (isPositional(token)) return false;
  if (isShort(token)) {
    return token.size() == 2 && lookupFlagForDynamicArg(cmd, token.substr(1, 1), FlagSpelling::Shorthand);
  }
  return isLong(token) && lookupFlagForDynamicArg(cmd, longName(token), FlagSpelling::Long);
}

cobracmd::Command* matchingDynamicArgSubcommand(cobracmd::Command* cmd, std::string_view token) {
  if (!cmd) return nullptr;
  for (cobracmd::Command* child : cmd->Commands()) {
    // Hidden commands are never entered, so the walk stays at their parent and their flags remain
    // unknown.
    if (child->Hidden) continue;
    if (child->Name() == token || child->HasAlias(token)) return child;
  }
  return nullptr;
}

cobracmd::Command* dynamicCommandTargetForArgs(cobracmd::Command* root, const std::vector<std::string>& args) {
  if (!root) return nullptr;
  cobracmd::Command* cur = root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (isPositional(token)) {
      // A word that matches no subcommand is passed over and the walk stays where it is.
      if (auto* sub = matchingDynamicArgSubcommand(cur, token)) cur = sub;
      continue;
    }
    // Skips the flag's value so it cannot be mistaken for a command: in "-f json shop", "json" is
    // never matched against the subcommands.
    if (isKnownFlagToken(cur, token) && takesValue(cur, flagForToken(cur, token), token, args, i + 1)) ++i;
  }
  auto it = cur->Annotations.find(std::string(kAnnotationDynamicCommand));
  // Only a command annotated "true", in any case and with blanks trimmed, is a target; a plain
  // container gives null.
  if (it == cur->Annotations.end() || !strutil::EqualFold(strutil::TrimView(it->second), "true")) return nullptr;
  return cur;
}

// Without a target, a reader or a path that is not blank, nothing is read and no snapshot is
// stored. Otherwise the reader is called once, and its outcome is stored whether it succeeded or
// failed.
JsonFileBusinessKeys jsonFileBusinessKeysForArgNormalization(cobracmd::Command* root,
                                                             const std::vector<std::string>& args,
                                                             const JSONObjectFileReader& reader) {
  cobracmd::Command* target = dynamicCommandTargetForArgs(root, args);
  if (!target || !reader) return {};
  // The last --json-file decides: each later one replaces the path, and a bare or blank one clears
  // it.
  std::string path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (token == "--json-file") {
      if (i + 1 < args.size() && !isKnownFlagToken(target, args[i + 1])) {
        path = args[++i];
      } else {
        path.clear();
      }
    } else if (token.starts_with("--json-file=")) {
      path = token.substr(std::string_view("--json-file=").size());
    }
    if (strutil::TrimView(path).empty()) path.clear();
  }
  if (path.empty()) return {};

  auto read = reader(target, path, "--json-file");
  DynamicJSONFileSnapshot snapshot;
  // The reader got the path as typed, but the snapshot is filed under the trimmed one, so
  // surrounding blanks do not matter when it is looked up.
  snapshot.Path = strutil::Trim(path);
  JsonFileBusinessKeys keys;
  if (read) {
    // The keys are copied before the object is moved into the snapshot below. JSON that is not an
    // object contributes none.
    if (read->Object && read->Object->is_object()) {
      for (const auto& [key, _] : read->Object->items()) keys.Keys.insert(key);
    }
    snapshot.Object = std::move(read->Object);
    snapshot.CleanupPath = std::move(read->CleanupPath);
  } else {
    snapshot.Err = read.error();
    keys.All = true;
  }
  storeDynamicJSONFileSnapshot(target, std::move(snapshot));
  return keys;
}

bool jsonFileBusinessKeysContainFlag(const JsonFileBusinessKeys& keys, const cobracmd::Flag* flag) {
  const std::string name = businessParamNameForFlag(flag);
  // Flags that are not tool parameters have no such name. This check comes before All, so --format
  // survives even when the file could not be read.
  if (name.empty()) return false;
  return keys.All || keys.Keys.contains(name);
}

std::vector<std::string> normalizeDynamicEmptyStringArgsWithReader(cobracmd::Command* root,
                                                                   std::vector<std::string> args,
                                                                   const JSONObjectFileReader& reader) {
  if (!root || args.empty()) return args;
  // Has to come before the keys are read, since that step stores the snapshot of this run.
  ClearDynamicJSONFileSnapshot(root);
  const JsonFileBusinessKeys keys = jsonFileBusinessKeysForArgNormalization(root, args, reader);
  cobracmd::Command* cur = root;
  std::vector<std::string> out;
  out.reserve(args.size());

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    const std::size_t next = i + 1;
    if (token == "--") {
      // Copies "--" and everything after it untouched.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (isPositional(token)) {
      out.push_back(token);
      if (auto* sub = matchingDynamicArgSubcommand(cur, token)) cur = sub;
      continue;
    }
    cobracmd::Flag* flag = flagForToken(cur, token);
    if (!flag) {  // an unknown flag, or a short form that is not "-x"
      out.push_back(token);
      continue;
    }
    const bool has_eq = isLong(token) && token.find('=') != std::string::npos;
    // Tested before any other rewrite, or a flag the file overrides would be sent on with its
    // value or "@empty". The value goes too: with "keyword" in the file, "--keyword a" leaves
    // nothing behind. A bool flag or a joined form has no separate value to skip.
    if (jsonFileBusinessKeysContainFlag(keys, flag)) {
      if (!isBoolFlag(flag) && !has_eq && nextIsValue(cur, args, next)) ++i;
      continue;
    }
    if (has_eq) {
      out.push_back(token);
      continue;
    }
    // The added "=" keeps the parser from taking the following flag as the file name: "--json-file
    // --format json" becomes "--json-file= --format json".
    if (isLong(token) && (flag->Name == "json-file" || flag->Name == "params-file") &&
        !nextIsValue(cur, args, next)) {
      out.push_back(token + "=");
      continue;
    }
    if (flagHasEmptyStringSentinel(flag)) {
      // An empty value that was given differs from a missing one: "--keyword" followed by ""
      // becomes "--keyword=", while "--keyword" at the end becomes "--keyword=@empty".
      if (nextIsValue(cur, args, next)) {
        out.push_back(token + "=" + args[next]);
        ++i;
      } else {
        out.push_back(token + "=@empty");
      }
      continue;
    }
    out.push_back(token);
    // The value is copied together with its flag so the next round does not read it as a command
    // name. A flag without a value, such as a final "--limit", is left for the parser to judge.
    if (takesValue(cur, flag, token, args, next)) out.push_back(args[++i]);
  }
  return out;
}

}  // namespace sellbox::cli
