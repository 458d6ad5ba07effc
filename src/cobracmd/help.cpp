// Default help rendering and the `help [command]` command.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cobracmd/command.hpp"
#include "cobracmd/command_impl.hpp"
#include "cobracmd/internal/flagparse.hpp"
#include "cobracmd/internal/gotext.hpp"

namespace sellbox::cobracmd {

namespace in = cobracmd_internal;

namespace {

// Strips the line end of a flag listing, because each help section brings its own leading blank
// line. Text made only of whitespace becomes empty.
std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return std::string(s);
}

// Decides whether a flag heading is printed at all, so that a list holding only hidden flags
// leaves no empty section.
bool anyVisible(const std::vector<Flag*>& flags) {
  return std::ranges::any_of(flags, [](const Flag* f) { return !f->Hidden; });
}

std::string helpText(Command& c) {
  std::string out;
  const std::string& about = c.Long.empty() ? c.Short : c.Long;
  if (!about.empty()) out += trimRight(about) + "\n\n";
  // A command that neither runs nor has children shows just its description.
  if (c.Runnable() || c.HasSubCommands()) out += c.UsageString();
  return out;
}

// A topic list as typed, each word in backquotes where it can be.
std::string topics(const Args& args) {
  std::vector<std::string> words;
  for (const std::string& a : args) {
    // Backquoted text cannot contain a backquote or a control character other than tab, so such
    // words go through Quote instead. An ordinary word gives [`nothing`].
    const bool plain = std::ranges::none_of(a, [](char ch) {
      return ch == '`' || (static_cast<unsigned char>(ch) < ' ' && ch != '\t') || ch == 0x7F;
    });
    words.push_back(plain ? "`" + a + "`" : in::Quote(a));
  }
  return in::BracketList(words);
}

}  // namespace

std::string Command::UsageString() {
  // Has to come before the flags are collected below, or -h would be missing from the listing.
  CommandInternals::ensureHelpFlag(*this);
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  const bool subcommands = HasAvailableSubCommands();
  if (subcommands) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    std::string names = Name();
    for (const std::string& a : Aliases) names += ", " + a;
    out += "\n\nAliases:\n  " + names;
  }
  if (!Example.empty()) out += "\n\nExamples:\n" + Example;
  if (subcommands) {
    // The name column is at least 11 wide and grows with the longest child name. Hidden children
    // are measured too, so a long hidden name widens the column.
    std::size_t pad = 11;
    // children_ is read directly in the next step, so children that are built on demand must exist
    // by then or their names would not count towards the width.
    buildLazyChildren();
    for (const auto& child : children_) pad = std::max(pad, child->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* child : Commands()) {
      // The help command is listed even when it does not count as available.
      if (!child->IsAvailableCommand() && child->Name() != "help") continue;
      out += fmt::format("\n  {:<{}} {}", child->Name(), pad, child->Short);
    }
  }
  const std::vector<Flag*> local = LocalFlags();
  if (anyVisible(local)) out += "\n\nFlags:\n" + trimRight(in::FlagUsages(local));
  const std::vector<Flag*> inherited = InheritedFlags();
  if (anyVisible(inherited)) out += "\n\nGlobal Flags:\n" + trimRight(in::FlagUsages(inherited));
  if (subcommands)
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  // Sections start with their own line breaks and end without one, so this supplies the single
  // final newline.
  out += "\n";
  return out;
}

// Passes no arguments, so a custom help function sees an empty list when help is requested this
// way.
void Command::Help() { CommandInternals::helpFunc(*this)(*this, Args{}); }

// The nearest command on the way up to the root that has its own function wins, which is how
// descendants inherit it. Without one, the default writes helpText to the command's output.
std::function<void(Command&, const Args&)> CommandInternals::helpFunc(Command& c) {
  for (Command* p = &c; p != nullptr; p = p->Parent())
    if (p->impl_->helpFunc) return p->impl_->helpFunc;
  return [](Command& cmd, const Args&) { cmd.OutOrStdout() << helpText(cmd); };
}

// The returned command is not attached to the tree; that is left to the caller. Both callbacks
// capture nothing and look up the root through self when they run.
std::unique_ptr<Command> CommandInternals::newDefaultHelpCommand(Command& root) {
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
               " help [path to command] for full details.";
  help->Run = [](Command& self, const Args& args) -> Result {
    Command::FindResult found = self.Root().Find(args);
    if (found.command == nullptr || found.error) {
      // An unknown topic prints the root usage on the error stream but still returns an empty
      // result, so the run does not count as failed.
      self.ErrOrStderr() << "Unknown help topic " << topics(args) << "\n" << self.Root().UsageString();
      return {};
    }
    // A custom help function may inspect the flags without calling UsageString, so the help flag
    // is added here first.
    ensureHelpFlag(*found.command);
    found.command->Help();
    return {};
  };
  help->ValidArgsFunction = [](Command& self, const Args& args, std::string_view toComplete) {
    Completions out;
    // Topics are command names, so the shell should not offer file names, even when the lookup
    // below fails.
    out.directive = ShellCompDirectiveNoFileComp;
    Command::FindResult found = self.Root().Find(args);
    if (found.error) return out;
    Command* target = found.command != nullptr ? found.command : &self.Root();
    for (Command* sub : target->Commands()) {
      // The target's own help command is offered although it may not count as available.
      if (!sub->IsAvailableCommand() && sub != target->impl_->helpCommand) continue;
      // A tab separates the candidate from its description.
      if (sub->Name().starts_with(toComplete)) out.items.push_back(sub->Name() + "\t" + sub->Short);
    }
    return out;
  };
  return help;
}

}  // namespace sellbox::cobracmd
