// The command tree: commands with persistent and local flags, positional
// argument rules, run hooks of every ancestor, help and shell completion.
//
// The parser prints neither errors nor usage: every failure comes back from
// ExecuteC, for the caller to print, as a validation error whose reason
// (and so its exit class) is set where it is raised, with the texts below.
//   "unknown flag: --%s"                          unknown_flag
//   "unknown shorthand flag: %q in -%s"           unknown_flag ('x' quoted as a
//                                                 character, then the whole cluster)
//   "flag needs an argument: --%s" / "flag needs an argument: %q in -%s"
//                                                 invalid_parameter_value, missing_flag_value
//   "bad flag syntax: %s"                         invalid_parameter_value, bad_flag_syntax
//   "invalid argument %q for %q flag: %v"         invalid_parameter_value, invalid_number |
//                                                 invalid_boolean | invalid_flag_value by the
//                                                 flag's type (flag "-v, --debug" or "--debug")
//   "unknown command %q for %q" [+ "\n\nDid you mean this?\n\t%s\n"...]  unknown_command
//   "requires at least %d arg(s), only received %d"   missing_required_parameter
//   "accepts at most %d arg(s), received %d"          invalid_argument_count
//   "accepts %d arg(s), received %d"                  the same, or missing_required_parameter
//   "accepts between %d and %d arg(s), received %d"   when none was given
//   "required flag(s) \"%s\" not set"                missing_required_parameter
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/flags.hpp"
#include "errors/error.hpp"

namespace sellbox::cobracmd {

class Command;
struct CommandInternals;

using Result = std::expected<void, errors::Error>;
using Args = std::vector<std::string>;
using RunFunc = std::function<Result(Command&, const Args&)>;
using ArgsValidator = std::function<Result(Command&, const Args&)>;
// Turns a flag parsing failure of a command into the error reported.
using FlagErrorFunc = std::function<errors::Error(Command&, const errors::Error&)>;

// Positional-argument rules.
[[nodiscard]] ArgsValidator NoArgs();
[[nodiscard]] ArgsValidator ArbitraryArgs();
[[nodiscard]] ArgsValidator ExactArgs(int n);
[[nodiscard]] ArgsValidator MinimumNArgs(int n);
[[nodiscard]] ArgsValidator MaximumNArgs(int n);
[[nodiscard]] ArgsValidator RangeArgs(int min, int max);

// Completion directives of the hidden __complete request.
enum ShellCompDirective : int {
  ShellCompDirectiveDefault = 0,
  ShellCompDirectiveError = 1,
  ShellCompDirectiveNoSpace = 2,
  ShellCompDirectiveNoFileComp = 4,
  ShellCompDirectiveFilterFileExt = 8,
  ShellCompDirectiveFilterDirs = 16,
  ShellCompDirectiveKeepOrder = 32,
};
struct Completions {
  std::vector<std::string> items;  // "value" or "value\tdescription"
  int directive = ShellCompDirectiveDefault;
};
using CompletionFunc = std::function<Completions(Command&, const Args&, std::string_view toComplete)>;

// A writer the command prints to, with the file descriptor behind it when
// there is one (for the terminal test); -1 otherwise.
struct Stream {
  std::ostream* os = nullptr;
  int fd = -1;
};

// Process-wide switch: run the persistent pre-run hooks of every ancestor
// (root first) and the persistent post-run hooks from the command up to the
// root, instead of only the nearest one's.
void SetEnableTraverseRunHooks(bool enable);
[[nodiscard]] bool EnableTraverseRunHooks();

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Description.
  std::string Use;  // "name [args]"; the first word is the name
  std::string Short;
  std::string Long;
  std::string Example;
  std::vector<std::string> Aliases;
  bool Hidden = false;
  std::map<std::string, std::string> Annotations;
  // An annotation whose text is computed on its first read through
  // Annotation(), for texts that few invocations read: building the tree
  // then pays nothing for them. Replaces the key's entry in Annotations; an
  // entry set there afterwards takes precedence. Reading is thread-safe;
  // `compute` must not read the command's annotations.
  void SetLazyAnnotation(std::string key, std::function<std::string()> compute);
  // The value of an annotation (a plain entry, else a lazy one); empty when
  // it is not set.
  [[nodiscard]] std::string Annotation(std::string_view key) const;
  // The same without surrounding ASCII white space.
  [[nodiscard]] std::string TrimmedAnnotation(std::string_view key) const;
  bool DisableFlagParsing = false;
  std::vector<std::string> ValidArgs;  // static positional completions

  // Behaviour. A command without Run is not runnable: executing it prints its
  // help and succeeds.
  ArgsValidator ArgsRule;  // absent: subcommand checking at the root, anything elsewhere
  RunFunc PersistentPreRun;
  RunFunc PreRun;
  RunFunc Run;
  RunFunc PostRun;
  RunFunc PersistentPostRun;
  CompletionFunc ValidArgsFunction;

  // Tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  // A child known by its name and aliases until it is needed, and built
  // then: when the parser or ChildNamed reaches that name, or when anything
  // lists the children. Building a large tree then costs only the commands
  // an invocation reaches. `build` must give a command of that name and
  // aliases, or nullptr when there is none after all (it is dropped then).
  // Until it is built, the child counts for HasSubCommands.
  using CommandBuilder = std::function<std::unique_ptr<Command>()>;
  void AddLazyCommand(std::string name, std::vector<std::string> aliases, CommandBuilder build);
  // The child that a word typed after this command names (its name, else an
  // alias unless `orAlias` is false), as the parser picks it; built if it was
  // lazy; nullptr if none.
  [[nodiscard]] Command* ChildNamed(std::string_view word, bool orAlias = true) const;
  // Detaches and returns a child (nullptr when it is not a child).
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Children, sorted by name when sorting is enabled (the default).
  [[nodiscard]] std::vector<Command*> Commands() const;
  [[nodiscard]] bool HasSubCommands() const;
  // Listed in help and completion: not hidden, not the root's help command,
  // and runnable or holding such commands.
  [[nodiscard]] bool IsAvailableCommand() const;
  [[nodiscard]] bool HasAvailableSubCommands() const;  // any child IsAvailableCommand
  [[nodiscard]] Command* Parent() const { return parent_; }
  [[nodiscard]] bool HasParent() const { return parent_ != nullptr; }
  [[nodiscard]] Command& Root();
  [[nodiscard]] std::string Name() const;
  // Names from the root down, separated by blanks.
  [[nodiscard]] std::string CommandPath() const;
  [[nodiscard]] std::string UseLine() const;
  [[nodiscard]] bool Runnable() const { return static_cast<bool>(Run); }
  [[nodiscard]] bool HasAlias(std::string_view name) const;
  void SetSortCommands(bool sort);
  // The flag error handler: the command's own, else the nearest ancestor's;
  // without any, the flag error is reported unchanged.
  void SetFlagErrorFunc(FlagErrorFunc fn);
  [[nodiscard]] FlagErrorFunc GetFlagErrorFunc() const;

  // Flags. Flags() holds the command's local flags; PersistentFlags() those it
  // declares for itself and its descendants.
  [[nodiscard]] FlagSet& Flags();
  [[nodiscard]] FlagSet& PersistentFlags();
  // The flag in force for this command: local, own persistent, then each
  // ancestor's persistent flags up to the root.
  [[nodiscard]] Flag* LookupFlag(std::string_view name);
  [[nodiscard]] Flag* LookupShorthand(std::string_view letter);
  // The ancestors' persistent flags visible here (shadowed ones left out).
  [[nodiscard]] std::vector<Flag*> InheritedFlags();
  [[nodiscard]] std::vector<Flag*> LocalFlags();  // local and own persistent
  [[nodiscard]] std::expected<void, errors::Error> MarkFlagRequired(std::string_view name);

  // Streams (default: standard output and standard error).
  void SetOut(Stream s) { out_ = s; }
  // The command's own output stream as set (empty: the parent's is used).
  [[nodiscard]] Stream Out() const { return out_; }
  void SetErr(Stream s) { err_ = s; }
  void SetIn(std::istream* in) { in_ = in; }
  [[nodiscard]] std::ostream& OutOrStdout();
  [[nodiscard]] std::ostream& ErrOrStderr();
  [[nodiscard]] std::istream& InOrStdin();
  // The descriptor of the output stream in force (1 for standard output).
  [[nodiscard]] int OutFD();

  // Help: the help function in force (the nearest ancestor's when set, the
  // default rendering otherwise) writes to OutOrStdout().
  void SetHelpFunc(std::function<void(Command&, const Args&)> fn);
  void Help();
  [[nodiscard]] std::string UsageString();
  // Replaces the default `help` command of the root.
  void SetHelpCommand(std::unique_ptr<Command> cmd);
  // Attaches the `help` child ("help [command]") to the root now when it has
  // subcommands and none is attached yet; ExecuteC does this too.
  void InitDefaultHelpCmd();

  // Execution (on the root). Without SetArgs the arguments are empty.
  // ExecuteC finds the command, parses its flags, answers --help (and a
  // command without Run) with its help, checks the positional arguments, then
  // runs the persistent pre-run hooks, PreRun, the required-flag check, Run,
  // PostRun and the persistent post-run hooks; the first failure stops it and
  // is returned with the command reached (the root when none was found).
  // "__complete"/"__completeNoDesc" as the first word answers a completion
  // request instead, without running any hook.
  void SetArgs(Args args);
  [[nodiscard]] std::optional<Args> ExplicitArgs() const { return args_; }
  struct ExecResult {
    Command* command = nullptr;  // the command that ran or failed; may be null
    errors::Error error;
  };
  [[nodiscard]] ExecResult ExecuteC();

  // Finds the deepest command named by the non-flag words of args; returns it
  // and the remaining arguments. Error "unknown command ..." at the root.
  struct FindResult {
    Command* command = nullptr;
    Args rest;
    errors::Error error;
  };
  [[nodiscard]] FindResult Find(const Args& args);

  // Parses args against this command's flags; returns the positional words.
  [[nodiscard]] std::expected<Args, errors::Error> ParseFlags(const Args& args);
  // The positional words of the last successful ParseFlags; empty before one
  // and for a command that does not parse flags.
  [[nodiscard]] const Args& ParsedArgs() const { return parsedArgs_; }

  // Shell completion scripts and the hidden completion request. The bash
  // script describes the tree as it is now; zsh and fish ask the program.
  [[nodiscard]] std::string GenBashCompletion();
  [[nodiscard]] std::string GenZshCompletion();
  [[nodiscard]] std::string GenFishCompletion(bool includeDesc = true);
  // Completions for the words after the program name ("__complete" excluded),
  // the last of which is the word being completed.
  [[nodiscard]] Completions Complete(const Args& words, bool withDescriptions);

  // Names of the hidden completion requests.
  static constexpr std::string_view kCompleteCmd = "__complete";
  static constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

 private:
  friend struct CommandInternals;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Builds every lazy child still pending, in place.
  void buildLazyChildren() const;
  // Builds the pending child at `index`; false when its builder gave none and
  // the slot was dropped.
  bool buildLazyChild(std::size_t index) const;
  [[nodiscard]] std::vector<std::size_t> childOrder() const;

  Command* parent_ = nullptr;
  // Lazy children sit here as placeholders (see AddLazyCommand) until built;
  // no placeholder is ever handed out.
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::size_t pendingChildren_ = 0;
  std::optional<Args> args_;
  Args parsedArgs_;
  Stream out_;
  Stream err_;
  std::istream* in_ = nullptr;
};

// A command with its name and help texts and its positional-argument rule
// set (no rule: subcommand checking at the root, anything elsewhere); the
// caller adds flags and Run.
[[nodiscard]] std::unique_ptr<Command> NewCommand(std::string use, std::string shortText, std::string longText = {},
                                                ArgsValidator args = {});

}  // namespace sellbox::cobracmd
