/*
 * Reads a few flags straight from the raw words of an invocation, before a command tree exists,
 * and later binds the inherited flags to the same kind of GlobalFlags record. The word scanners
 * trim each word and stop at a bare "--", after which nothing counts as a flag. Values found early
 * matter again at registration, where the token and backend already in the record become the flag
 * defaults.
 */
#include "app/frame/global_flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "cliapi/flags.hpp"
#include "cobracmd/command.hpp"
#include "errors/panic.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

// Flags whose value is the following word. The joined form, such as "--format=json", matches no
// entry, so the word after it is not skipped.
const char* const kValueFlags[] = {"--backend", "--compact-output", "--fields", "--format",
                                   "--jq",      "--output",         "--poll-interval", "--timeout",
                                   "--token",   "--wait-timeout",   "-f",       "-o"};

// A programming fault in the inherited-flag table: thrown, and caught by the
// panic guard of the entry point.
[[noreturn]] void inheritedFlagFault(const std::string& text) { errors::panic(text); }

void requireDynamicInheritedFlagType(const cliapi::DynamicInheritedFlagSpec& spec, std::string_view want) {
  if (spec.Type != want) {
    inheritedFlagFault(fmt::format("dynamic inherited flag {} type is {}, want {}", strutil::Quote(spec.Name),
                                   strutil::Quote(spec.Type), strutil::Quote(want)));
  }
}

}  // namespace

std::string configDirectory() { return configDirectory(pathutils::ConfigDir()); }

std::string configDirectory(const std::optional<std::string>& found) { return found.value_or(".sellbox"); }

// Null flags or an empty ConfigDir fall back to resolving the directory anew.
std::string configDirectory(const GlobalFlags* flags) {
  return flags && !flags->ConfigDir.empty() ? flags->ConfigDir : configDirectory();
}

// `extra` adds a caller's own value-taking flags to the table; null means there are none.
bool invocationFlagConsumesValue(std::string_view arg, const std::vector<std::string>* extra) {
  std::string a = Trim(arg);
  if (std::any_of(std::begin(kValueFlags), std::end(kValueFlags), [&](const char* f) { return a == f; })) return true;
  return extra && std::find(extra->begin(), extra->end(), a) != extra->end();
}

std::string invocationRootArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    if (a.empty()) continue;
    if (a == "--") return {};
    // Steps over the value too, so it is not taken for a command: for "--format json ulvo" the
    // result is "ulvo", not "json".
    if (invocationFlagConsumesValue(a)) {
      ++i;
      continue;
    }
    if (!strutil::StartsWith(a, "-")) return a;
  }
  return {};
}

// The first occurrence decides, even when its value turns out empty; later repeats are not looked
// at.
std::string findFlagValue(const std::vector<std::string>& args, std::string_view name) {
  if (args.empty() || Trim(name).empty()) return {};
  const std::string withEq = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    if (a == "--") return {};
    if (a == name) {
      if (i + 1 >= args.size()) return {};
      std::string next = Trim(args[i + 1]);
      // An empty word or the "--" terminator is no value, so the flag reads as absent.
      if (next.empty() || next == "--") return {};
      return next;
    }
    if (strutil::StartsWith(a, withEq)) return Trim(a.substr(withEq.size()));
  }
  return {};
}

GlobalFlags preparseBootstrapFlags(const std::vector<std::string>& args) {
  GlobalFlags g;
  g.Timeout = 60;
  g.Token = findFlagValue(args, "--token");
  std::string backend = findFlagValue(args, "--backend");
  // Any other name is dropped without an error and leaves Backend empty.
  if (backend == "kestrel-gateway" || backend == "remote-registry") g.Backend = backend;
  std::string timeout = findFlagValue(args, "--timeout");
  if (!timeout.empty() && std::all_of(timeout.begin(), timeout.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Decimal digits only; an overflowing value is no valid time-out either.
    if (timeout.size() <= 9) {
      // At most nine digits, so 999999999 is the largest value and fits a 32-bit int; std::stoi
      // cannot throw here. Zero keeps the default of 60.
      int v = std::stoi(timeout);
      if (v > 0) g.Timeout = v;
    }
  }
  return g;
}

// The flag set holds pointers into `g`, so `g` must outlive it and stay at its address.
void registerDynamicInheritedFlags(cobracmd::FlagSet& flags, GlobalFlags& g) {
  for (const auto& spec : cliapi::DynamicInheritedFlagSpecs()) {
    if (spec.Name == "token") {
      requireDynamicInheritedFlagType(spec, "string");
      // The current value serves as default, so a token set before registration is kept as the
      // fallback.
      flags.StringVar(&g.Token, spec.Name, "", g.Token, spec.Description);
    } else if (spec.Name == "backend") {
      requireDynamicInheritedFlagType(spec, "string");
      flags.StringVar(&g.Backend, spec.Name, "", g.Backend, spec.Description);
    } else if (spec.Name == "async") {
      requireDynamicInheritedFlagType(spec, "bool");
      flags.BoolVar(&g.Async, spec.Name, "", false, spec.Description);
    } else if (spec.Name == "wait") {
      requireDynamicInheritedFlagType(spec, "bool");
      flags.BoolVar(&g.Wait, spec.Name, "", false, spec.Description);
    } else if (spec.Name == "poll-interval") {
      requireDynamicInheritedFlagType(spec, "duration");
      g.PollInterval = {};
      flags.DurationVar(&g.PollInterval, spec.Name, "", {}, spec.Description);
    } else if (spec.Name == "wait-timeout") {
      requireDynamicInheritedFlagType(spec, "duration");
      g.WaitTimeout = {};
      flags.DurationVar(&g.WaitTimeout, spec.Name, "", {}, spec.Description);
    } else {
      // A spec added to the shared list needs its own branch above, or registration panics here.
      inheritedFlagFault(fmt::format("dynamic inherited flag {} has no GlobalFlags binding", strutil::Quote(spec.Name)));
    }
    if (spec.Hidden) {
      // Must follow the binding above, since the flag is looked up by name.
      auto hidden = flags.MarkHidden(spec.Name);
      if (!hidden) {
        inheritedFlagFault(
            fmt::format("hide dynamic inherited flag {}: {}", strutil::Quote(spec.Name), hidden.error().Text()));
      }
    }
  }
}

}  // namespace sellbox::app
