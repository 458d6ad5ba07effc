// The command tree (children, lazy children, aliases, annotations, flags, streams) and its execution. One
// call runs in a fixed order: parse flags, args rule, persistent pre-run (nearest only unless traversing),
// pre-run, required flags, run, post-runs; the first failure stops it and is returned as a value.
#include "cobracmd/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "cobracmd/command_impl.hpp"
#include "errors/panic.hpp"
#include "errors/reasons.hpp"
#include "cobracmd/internal/flagparse.hpp"
#include "cobracmd/internal/gotext.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cobracmd {

namespace in = cobracmd_internal;

namespace {

// Process-wide switch that execute() reads at its hook steps. It decides both the order of the
// persistent pre-runs and whether the walk goes on after the first hook found.
bool gTraverseRunHooks = false;

// Too few positional arguments is a missing input; otherwise the count is wrong.
Result countRefusal(std::string text, bool missing) {
  if (missing) {
    return std::unexpected(in::Refusal(std::move(text), errors::reasons::kMissingRequiredParameter, {},
                                       "Check the command usage with --help and provide the required positional "
                                       "arguments."));
  }
  return std::unexpected(in::Refusal(std::move(text), errors::reasons::kInvalidArgumentCount, {},
                                     "Check the command usage with --help and adjust the positional arguments."));
}

}  // namespace

void SetEnableTraverseRunHooks(bool enable) { gTraverseRunHooks = enable; }
bool EnableTraverseRunHooks() { return gTraverseRunHooks; }

// Refuses on the first extra word and names only that one, since a word given to a command without
// arguments is most likely a mistyped subcommand.
ArgsValidator NoArgs() {
  return [](Command& c, const Args& args) -> Result {
    if (!args.empty()) {
      return std::unexpected(in::Refusal(
          fmt::format("unknown command {} for {}", in::Quote(args[0]), in::Quote(c.CommandPath())),
          errors::reasons::kUnknownCommand));
    }
    return {};
  };
}

ArgsValidator ArbitraryArgs() {
  return [](Command&, const Args&) -> Result { return {}; };
}

// Only an empty list counts as missing here. With n = 2, no words give kMissingRequiredParameter,
// while one word or three give kInvalidArgumentCount.
ArgsValidator ExactArgs(int n) {
  return [n](Command&, const Args& args) -> Result {
    if (static_cast<int>(args.size()) != n)
      return countRefusal(fmt::format("accepts {} arg(s), received {}", n, args.size()), args.empty());
    return {};
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Result {
    if (static_cast<int>(args.size()) < n)
      return countRefusal(fmt::format("requires at least {} arg(s), only received {}", n, args.size()), true);
    return {};
  };
}

// Too many words can never be a missing input, so the flag passed on is a constant false.
ArgsValidator MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Result {
    if (static_cast<int>(args.size()) > n)
      return countRefusal(fmt::format("accepts at most {} arg(s), received {}", n, args.size()), false);
    return {};
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Result {
    const int got = static_cast<int>(args.size());
    // Both bounds are allowed values: RangeArgs(1, 3) takes one, two or three words, and reports
    // zero as missing but four as a wrong count.
    if (got < min || got > max)
      return countRefusal(fmt::format("accepts between {} and {} arg(s), received {}", min, max, got), got == 0);
    return {};
  };
}

// --- internals ---

std::vector<FlagSet*> CommandInternals::chain(const Command& c) {
  // The order is the lookup order: own flags, own persistent flags, then each ancestor's
  // persistent flags from the parent up to the root. An ancestor's plain flags are left out, so
  // they stay private to it.
  std::vector<FlagSet*> sets{&c.impl_->flags, &c.impl_->persistentFlags};
  for (Command* p = c.parent_; p != nullptr; p = p->parent_) sets.push_back(&p->impl_->persistentFlags);
  return sets;
}

// Adds a "help" flag to the command's own set once. Any "help" already visible, inherited ones
// included, is kept as it is, and the shorthand "h" is claimed only when no visible flag uses it.
void CommandInternals::ensureHelpFlag(Command& c) {
  Command::Impl& im = *c.impl_;
  if (im.helpFlagReady) return;
  im.helpFlagReady = true;
  if (c.LookupFlag("help") != nullptr) return;
  const std::string shorthand = c.LookupShorthand("h") == nullptr ? "h" : "";
  im.flags.BoolVar(&im.helpFlag, "help", shorthand, false, "help for " + c.Name());
}

// Looks the flag up by name rather than reading im.helpFlag, so a boolean "help" the program
// defined itself counts too. One of another type never asks for help.
bool CommandInternals::helpRequested(Command& c) {
  const Flag* f = c.LookupFlag("help");
  return f != nullptr && f->value->Type() == "bool" && f->value->String() == "true";
}

// --- tree ---

Command::Command() : impl_(std::make_unique<Impl>()) {}
Command::~Command() = default;

std::unique_ptr<Command> NewCommand(std::string use, std::string shortText, std::string longText, ArgsValidator args) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(shortText);
  cmd->Long = std::move(longText);
  cmd->ArgsRule = std::move(args);
  return cmd;
}

// Takes ownership of the child, which must not be null. The returned reference survives later
// additions: the vector may move its pointers, but not the commands they own.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Hands ownership back to the caller, or returns nullptr when the pointer is not a direct child.
// Placeholders are built first, so none can be taken out while pendingChildren_ still counts it.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  buildLazyChildren();
  auto it = std::ranges::find_if(children_, [child](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return nullptr;
  std::unique_ptr<Command> out = std::move(*it);
  children_.erase(it);
  out->parent_ = nullptr;
  // Without this the help pointer would dangle once the caller drops the command.
  if (impl_->helpCommand == child) impl_->helpCommand = nullptr;
  return out;
}

// The placeholder carries just the name and aliases, which is enough for ChildNamed to match it.
// The builder runs only when that child is picked or when all children are needed.
void Command::AddLazyCommand(std::string name, std::vector<std::string> aliases, CommandBuilder build) {
  auto placeholder = std::make_unique<Command>();
  placeholder->Use = std::move(name);
  placeholder->Aliases = std::move(aliases);
  placeholder->impl_->pendingBuild = std::move(build);
  placeholder->parent_ = this;
  children_.push_back(std::move(placeholder));
  ++pendingChildren_;
}

// Swaps the placeholder at this index for the real command. False means the builder gave nothing
// and the entry was erased, so later children have moved down by one.
bool Command::buildLazyChild(std::size_t index) const {
  Command& placeholder = *children_[index];
  // The builder is taken out and the count lowered before the call, so a builder that looks at its
  // parent's children does not start itself again.
  CommandBuilder build = std::move(placeholder.impl_->pendingBuild);
  placeholder.impl_->pendingBuild = nullptr;
  --pendingChildren_;
  std::unique_ptr<Command> built = build ? build() : nullptr;
  if (!built) {
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
    return false;
  }
  // The placeholder was matched and sorted by its name and aliases, so a command built with others
  // would answer to words it does not have.
  if (built->Name() != placeholder.Name() || built->Aliases != placeholder.Aliases) {
    errors::panic(fmt::format("lazy command {} was built as {}", placeholder.Name(), built->Name()));
  }
  built->parent_ = const_cast<Command*>(this);
  // This destroys the placeholder, so a pointer taken to it earlier is no longer valid.
  children_[index] = std::move(built);
  return true;
}

void Command::buildLazyChildren() const {
  // When a child is dropped the index stays put, because the next one has moved into its slot: if
  // entry 1 of three vanishes, the old entry 2 is looked at as entry 1. The count ends the loop as
  // soon as no placeholder is left.
  for (std::size_t i = 0; pendingChildren_ > 0 && i < children_.size();) {
    if (children_[i]->impl_->pendingBuild && !buildLazyChild(i)) continue;
    ++i;
  }
}

// Gives indices rather than pointers because buildLazyChild replaces entries by index. children_
// itself keeps the order of addition, so sorting can be switched on and off.
std::vector<std::size_t> Command::childOrder() const {
  std::vector<std::size_t> order(children_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (impl_->sortCommands) {
    // Compared in place: Name() builds a string, and this runs on every
    // listing of a large group.
    auto name = [this](std::size_t i) {
      const std::string_view use = children_[i]->Use;
      return use.substr(0, use.find(' '));
    };
    // A stable sort keeps children of the same name in the order they were added, which settles
    // who wins in ChildNamed.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return name(a) < name(b); });
  }
  return order;
}

// Builds at most the matching child and leaves the other placeholders alone, which keeps walking a
// large tree cheap.
Command* Command::ChildNamed(std::string_view word, bool orAlias) const {
  // In listing order, as Commands() gives them: the first name or alias
  // that matches wins. A lazy child that turns out to be none is dropped and
  // the search goes on.
  for (;;) {
    Command* found = nullptr;
    std::size_t at = 0;
    for (std::size_t i : childOrder()) {
      const Command& child = *children_[i];
      if (child.Name() == word || (orAlias && child.HasAlias(word))) {
        found = children_[i].get();
        at = i;
        break;
      }
    }
    if (found == nullptr || !found->impl_->pendingBuild) return found;
    // After a drop the indices have shifted, so the next pass computes the order anew. Each such
    // pass removes one child, so the search ends.
    if (buildLazyChild(at)) return children_[at].get();
  }
}

// Needs every child, so all placeholders are built here. The pointers are borrowed: the command
// still owns its children.
std::vector<Command*> Command::Commands() const {
  buildLazyChildren();
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (std::size_t i : childOrder()) out.push_back(children_[i].get());
  return out;
}

void Command::SetLazyAnnotation(std::string key, std::function<std::string()> compute) {
  // Annotation() looks at the plain map first, so an older plain value under this key would hide
  // the lazy one. A plain value set later wins for the same reason.
  Annotations.erase(key);
  std::lock_guard lock(impl_->lazyMutex);
  impl_->lazyAnnotations.insert_or_assign(std::move(key), Impl::LazyAnnotation{std::move(compute), std::nullopt});
}

std::string Command::Annotation(std::string_view key) const {
  auto it = Annotations.find(std::string(key));
  if (it != Annotations.end()) return it->second;
  // The lock is held while the text is computed, so two threads asking at once get one
  // computation. It guards the lazy entries, not the plain Annotations read above.
  std::lock_guard lock(impl_->lazyMutex);
  auto lazy = impl_->lazyAnnotations.find(key);
  if (lazy == impl_->lazyAnnotations.end()) return std::string();
  Impl::LazyAnnotation& entry = lazy->second;
  if (!entry.text) {
    entry.text = entry.compute ? entry.compute() : std::string();
    entry.compute = nullptr;  // what it captured is no longer needed
  }
  return *entry.text;
}

std::string Command::TrimmedAnnotation(std::string_view key) const { return strutil::Trim(Annotation(key)); }

// Counts unbuilt placeholders as children and builds nothing, so the answer can change if a
// builder later returns no command.
bool Command::HasSubCommands() const { return !children_.empty(); }

// The parent's help command is left out, so a group whose only child is "help" does not count as
// having something to offer. A command that cannot run is available only through an available
// child.
bool Command::IsAvailableCommand() const {
  if (Hidden) return false;
  if (parent_ != nullptr && parent_->impl_->helpCommand == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

// Builds the lazy children first, since a placeholder cannot tell whether it is runnable or
// hidden. With IsAvailableCommand this can recurse down through groups.
bool Command::HasAvailableSubCommands() const {
  buildLazyChildren();
  return std::ranges::any_of(children_, [](const auto& c) { return c->IsAvailableCommand(); });
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  // The name is what stands before the first blank: a Use of "get <id>" gives "get", and one
  // without a blank is the name as a whole.
  const std::size_t blank = Use.find(' ');
  return blank == std::string::npos ? Use : Use.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ != nullptr) return parent_->CommandPath() + " " + Name();
  return Name();
}

// Puts the parent's path before the full Use text. "[flags]" is added when any set in the chain
// has a visible flag, unless Use already places it.
std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  bool visibleFlags = false;
  for (FlagSet* set : CommandInternals::chain(*this)) visibleFlags = visibleFlags || set->HasVisibleFlags();
  if (visibleFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(std::string_view name) const { return std::ranges::find(Aliases, name) != Aliases.end(); }

void Command::SetSortCommands(bool sort) { impl_->sortCommands = sort; }

void Command::SetFlagErrorFunc(FlagErrorFunc fn) { impl_->flagErrorFunc = std::move(fn); }

FlagErrorFunc Command::GetFlagErrorFunc() const {
  // The nearest handler wins, so a group can set one for everything below it. The fallback returns
  // the error unchanged, so callers need no null check.
  for (const Command* c = this; c != nullptr; c = c->Parent()) {
    if (c->impl_->flagErrorFunc) return c->impl_->flagErrorFunc;
  }
  return [](Command&, const errors::Error& err) { return err; };
}

// --- flags ---

FlagSet& Command::Flags() { return impl_->flags; }
FlagSet& Command::PersistentFlags() { return impl_->persistentFlags; }

// The first match in chain order wins, so a command's own flag hides an ancestor's flag of the
// same name.
Flag* Command::LookupFlag(std::string_view name) {
  for (FlagSet* set : CommandInternals::chain(*this))
    if (Flag* f = set->Lookup(name)) return f;
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view letter) {
  for (FlagSet* set : CommandInternals::chain(*this))
    if (Flag* f = set->ShorthandLookup(letter)) return f;
  return nullptr;
}

std::vector<Flag*> Command::InheritedFlags() {
  // Starting with the command's own names leaves out ancestor flags it redefines. Since the walk
  // goes upward, a parent's flag likewise beats a grandparent's of the same name.
  std::set<std::string, std::less<>> seen;
  for (const Flag* f : impl_->flags.All()) seen.insert(f->Name);
  for (const Flag* f : impl_->persistentFlags.All()) seen.insert(f->Name);
  std::vector<Flag*> out;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->impl_->persistentFlags.All())
      if (seen.insert(f->Name).second) out.push_back(f);
  }
  std::ranges::sort(out, [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

std::vector<Flag*> Command::LocalFlags() {
  std::set<std::string, std::less<>> seen;
  std::vector<Flag*> out;
  for (FlagSet* set : {&impl_->flags, &impl_->persistentFlags})
    for (Flag* f : set->All())
      if (seen.insert(f->Name).second) out.push_back(f);
  std::ranges::sort(out, [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

// Searches only the command's own two sets, so an inherited flag has to be marked on the command
// that defines it. The mark is added once and is checked by execute() just before Run.
std::expected<void, errors::Error> Command::MarkFlagRequired(std::string_view name) {
  Flag* f = impl_->flags.Lookup(name);
  if (f == nullptr) f = impl_->persistentFlags.Lookup(name);
  if (f == nullptr) return std::unexpected(errors::New(fmt::format("no such flag -{}", name)));
  if (std::ranges::find(f->Annotations, "required") == f->Annotations.end()) f->Annotations.emplace_back("required");
  return {};
}

// --- streams ---

std::ostream& Command::OutOrStdout() {
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (c->out_.os != nullptr) return *c->out_.os;
  return std::cout;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (c->err_.os != nullptr) return *c->err_.os;
  return std::cerr;
}

std::istream& Command::InOrStdin() {
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (c->in_ != nullptr) return *c->in_;
  return std::cin;
}

// Walks by the same test as OutOrStdout, so the descriptor belongs to the stream that one returns;
// 1 is standard output.
int Command::OutFD() {
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (c->out_.os != nullptr) return c->out_.fd;
  return 1;
}

// --- help plumbing (rendering lives in help.cpp) ---

void Command::SetHelpFunc(std::function<void(Command&, const Args&)> fn) { impl_->helpFunc = std::move(fn); }

void Command::SetHelpCommand(std::unique_ptr<Command> cmd) {
  if (impl_->helpCommand != nullptr) {
    // Replacing an attached help command: the new one takes its place at once.
    (void)RemoveCommand(impl_->helpCommand);
    impl_->helpCommand = &AddCommand(std::move(cmd));
    return;
  }
  // Before a help command is attached the new one is only kept, and InitDefaultHelpCmd attaches it
  // if the root has subcommands.
  impl_->pendingHelp = std::move(cmd);
}

// Runs at each ExecuteC, and the second test keeps it from adding "help" twice. A command set
// through SetHelpCommand is preferred to the default one.
void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands() || impl_->helpCommand != nullptr) return;
  std::unique_ptr<Command> help = std::move(impl_->pendingHelp);
  if (!help) help = CommandInternals::newDefaultHelpCommand(*this);
  impl_->helpCommand = &AddCommand(std::move(help));
}

// --- execution ---

void Command::SetArgs(Args args) { args_ = std::move(args); }

namespace {

// Tells whether the next word is this flag's value. "--name=x" carries its own, and a flag with a
// NoOptDefVal needs none. Callers test for a bare "--" first, which would otherwise be looked up
// as a long flag with an empty name.
bool valueFollows(Command& c, std::string_view s) {
  if (s.find('=') != std::string_view::npos) return false;
  if (s.starts_with("--")) {
    const Flag* f = c.LookupFlag(s.substr(2));
    return f == nullptr || f->NoOptDefVal.empty();
  }
  // Only a lone letter such as "-n" can claim the next word; longer forms such as "-n5" fall
  // through to false.
  if (s.size() == 2 && s[0] == '-') {
    const Flag* f = c.LookupShorthand(s.substr(1));
    return f == nullptr || f->NoOptDefVal.empty();
  }
  return false;
}

// The non-flag words, skipping the value after a flag that takes one (an
// unknown flag is assumed to take one).
Args commandWords(Command& c, const Args& args) {
  Args words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are positional, so they can never pick a subcommand.
    if (s == "--") break;
    if (valueFollows(c, s)) {
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// Must skip values just as commandWords does, so that the word removed is the one that was
// matched. In "--name list list", where --name takes a value, the first "list" stays and the
// second goes.
Args withoutWord(Command& c, const Args& args, const std::string& word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (valueFollows(c, s)) {
      ++i;
    } else if (!s.starts_with("-") && s == word) {
      Args out = args;
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
  }
  return args;
}

Command* findChild(const Command& c, std::string_view word) { return c.ChildNamed(word); }

std::string suggestionsFor(const Command& c, std::string_view typed) {
  std::string out;
  const std::string lowTyped = strutil::Lower(typed);
  for (const Command* child : c.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    const std::string name = child->Name();
    // Offers names at most two edits away, or starting with the typed text, both without regard to
    // case: "crate" suggests "create", and so does "cr".
    if (strutil::EditDistance(typed, name, strutil::EditCase::FoldASCII) <= 2 || strutil::Lower(name).starts_with(lowTyped)) out += "\t" + name + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

struct Outcome {
  bool showHelp = false;
  errors::Error err;
};

Outcome failed(const errors::Error& e) { return {false, e}; }

// Hooks at every level receive c, the command being run, not the ancestor that defines them. With
// flag parsing disabled the words go through raw, so "--help" reaches the command as an argument.
Outcome execute(Command& c, const Args& rest) {
  Args args;
  if (c.DisableFlagParsing) {
    args = rest;
  } else {
    CommandInternals::ensureHelpFlag(c);
    auto parsed = c.ParseFlags(rest);
    if (!parsed) {
      // A handler may restate the failure, never swallow it.
      errors::Error handled = c.GetFlagErrorFunc()(c, parsed.error());
      return failed(handled ? handled : parsed.error());
    }
    // Checked before the args rule and required flags, so help can be had without supplying
    // either.
    if (CommandInternals::helpRequested(c)) return {true, {}};
    args = std::move(*parsed);
  }
  // A command that only groups others shows its help, and ExecuteC reports that as success.
  if (!c.Runnable()) return {true, {}};
  if (c.ArgsRule)
    if (auto r = c.ArgsRule(c, args); !r) return failed(r.error());

  std::vector<Command*> line;  // nearest first, or root first when traversing
  for (Command* p = &c; p != nullptr; p = p->Parent()) {
    // For root, group and leaf, traversing gives root, group, leaf, so outer hooks prepare for
    // inner ones; otherwise the order is leaf, group, root.
    if (EnableTraverseRunHooks()) {
      line.insert(line.begin(), p);
    } else {
      line.push_back(p);
    }
  }
  for (Command* p : line) {
    if (!p->PersistentPreRun) continue;
    if (auto r = p->PersistentPreRun(c, args); !r) return failed(r.error());
    // Commands without a hook were skipped above, so this stops after the nearest hook that
    // exists, not simply after c.
    if (!EnableTraverseRunHooks()) break;
  }
  if (c.PreRun)
    if (auto r = c.PreRun(c, args); !r) return failed(r.error());

  // Checked after the pre-runs, so a flag they mark as changed counts as given. InheritedFlags
  // leaves out redefined names, so no name is reported twice.
  std::vector<Flag*> all = c.LocalFlags();
  for (Flag* f : c.InheritedFlags()) all.push_back(f);
  std::ranges::sort(all, [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::string> missing;
  for (const Flag* f : all)
    if (!f->Changed && std::ranges::find(f->Annotations, "required") != f->Annotations.end())
      missing.push_back(f->Name);
  if (!missing.empty()) {
    std::string names;
    // The separator carries the inner quotes and the format string adds the outer ones: a and b
    // come out as "a", "b".
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i > 0 ? "\", \"" : "") + missing[i];
    return failed(in::Refusal(fmt::format("required flag(s) \"{}\" not set", names),
                              errors::reasons::kMissingRequiredParameter, {},
                              "Provide every flag named above; run the command with --help to see what each expects."));
  }

  if (auto r = c.Run(c, args); !r) return failed(r.error());
  if (c.PostRun)
    if (auto r = c.PostRun(c, args); !r) return failed(r.error());
  // Post-runs go from the command up to the root in both modes, so when traversing they unwind in
  // the reverse order of the pre-runs.
  for (Command* p = &c; p != nullptr; p = p->Parent()) {
    if (!p->PersistentPostRun) continue;
    if (auto r = p->PersistentPostRun(c, args); !r) return failed(r.error());
    if (!EnableTraverseRunHooks()) break;
  }
  return {};
}

}  // namespace

// Walks down one subcommand at a time, removing each matched word but keeping the flags around it.
// For "orders --limit 5 list x", where --limit takes a value, the result is list with "--limit 5
// x" left to parse.
Command::FindResult Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  while (true) {
    // Known before walking on, so "--help" is not taken for a flag with a value.
    CommandInternals::ensureHelpFlag(*c);
    // Worked out again at each level, because which flags take a value depends on the command
    // reached so far.
    const Args words = commandWords(*c, rest);
    if (words.empty()) break;
    Command* next = findChild(*c, words[0]);
    if (next == nullptr) break;
    rest = withoutWord(*c, rest, words[0]);
    c = next;
  }
  FindResult out{c, rest, {}};
  // Without a rule of its own, only the root checks its words against its
  // subcommands; anywhere else words are positional arguments.
  if (!c->ArgsRule && c->HasSubCommands() && !c->HasParent()) {
    const Args words = commandWords(*c, rest);
    if (!words.empty()) {
      out.error = in::Refusal(fmt::format("unknown command {} for {}{}", in::Quote(words[0]),
                                          in::Quote(c->CommandPath()), suggestionsFor(*c, words[0])),
                              errors::reasons::kUnknownCommand);
    }
  }
  return out;
}

std::expected<Args, errors::Error> Command::ParseFlags(const Args& args) {
  if (DisableFlagParsing) return args;
  // Lookups cover the whole chain, so a persistent flag typed after a subcommand sets the
  // ancestor's own Flag object.
  auto parsed = in::ParseArgs(
      args, [this](std::string_view n) { return LookupFlag(n); },
      [this](std::string_view l) { return LookupShorthand(l); });
  if (!parsed) return std::unexpected(parsed.error());
  // A copy is kept on the command before the list is moved out to the caller.
  parsedArgs_ = parsed->positional;
  return std::move(parsed->positional);
}

Command::ExecResult Command::ExecuteC() {
  // Execution starts at the root whichever command is asked, so the arguments used are those given
  // to the root's SetArgs.
  if (parent_ != nullptr) return Root().ExecuteC();
  // Must come before Find, or the word "help" would not resolve to a command.
  InitDefaultHelpCmd();
  const Args args = args_.value_or(Args{});
  // Answered before Find, which would take these words for unknown commands or arguments.
  if (!args.empty() && (args[0] == kCompleteCmd || args[0] == kCompleteNoDescCmd)) {
    CommandInternals::answerCompletionRequest(*this, Args(args.begin() + 1, args.end()), args[0] == kCompleteCmd);
    return {this, {}};
  }
  FindResult found = Find(args);
  if (found.error) return {found.command != nullptr ? found.command : this, found.error};
  Command* cmd = found.command;
  Outcome outcome = execute(*cmd, found.rest);
  if (outcome.showHelp) {
    // The help function gets the full argument list, not what Find left over.
    CommandInternals::helpFunc(*cmd)(*cmd, args);
    return {cmd, {}};
  }
  return {cmd, outcome.err};
}

}  // namespace sellbox::cobracmd
