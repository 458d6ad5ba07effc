// The hidden completion request and the shell scripts.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cobracmd/command.hpp"
#include "cobracmd/command_impl.hpp"
#include "cobracmd/internal/flagparse.hpp"
#include "cobracmd/internal/gotext.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cobracmd {

namespace in = cobracmd_internal;

namespace {

// The result that both the printed request and Command::Complete are built from. A non-empty error
// comes with no items and the default directive, because compute returns before adding any.
struct Answer {
  // Starts as the root and moves to the found command, so there is a command to take output
  // streams from even when the lookup fails.
  Command* command = nullptr;  // the command completed for
  std::vector<std::string> items;
  int directive = ShellCompDirectiveDefault;
  std::string error;
};

bool required(const Flag& f) { return std::ranges::find(f.Annotations, "required") != f.Annotations.end(); }

// The two spellings are matched separately: typing "-" yields both "--format" and "-f", while
// "--f" yields only the long one. The usage text follows a tab, where cleaned() can cut it off.
void addFlagNames(const Flag& f, std::string_view toComplete, std::vector<std::string>& out) {
  if (f.Hidden) return;
  if (const std::string name = "--" + f.Name; name.starts_with(toComplete)) out.push_back(name + "\t" + f.Usage);
  if (f.Shorthand.empty()) return;
  if (const std::string name = "-" + f.Shorthand; name.starts_with(toComplete)) out.push_back(name + "\t" + f.Usage);
}

// Required flags not yet given are offered first, even without a dash typed.
std::vector<std::string> requiredFlagNames(Command& c, std::string_view toComplete) {
  // Local flags come before inherited ones. The Changed test only leaves out flags already on the
  // line if compute has parsed the line first.
  std::vector<std::string> out;
  for (const Flag* f : c.LocalFlags())
    if (required(*f) && !f->Changed) addFlagNames(*f, toComplete, out);
  for (const Flag* f : c.InheritedFlags())
    if (required(*f) && !f->Changed) addFlagNames(*f, toComplete, out);
  return out;
}

// A lone "-" and a bare "--" are not flag words: "--" is too short for the first test and its
// second dash fails the other. So a "--" before the cursor is never taken for a flag waiting for
// its value.
bool isFlagWord(std::string_view s) {
  return (s.size() >= 3 && s.starts_with("--")) || (s.size() >= 2 && s[0] == '-' && s[1] != '-');
}

// Whether the word being completed is a flag's value ("--name=" typed, or the
// previous word a flag that takes one); the flag's word is then dropped from
// args so an incomplete value cannot fail the flag parse.
struct ValueTarget {
  // Null when the word is not a flag's value, and also when error is set.
  Flag* flag = nullptr;
  // Set for a flag the command does not know. The caller holds it back until it has seen whether
  // "--" came earlier.
  std::string error;
};

// Edits args and toComplete in place. With args {"--name"} and an empty word, it returns the name
// flag and leaves args empty. With the word "--name=x", it returns the same flag, cuts the word to
// "x" and leaves args as they were.
ValueTarget flagValueTarget(Command& c, Args& args, std::string& toComplete) {
  // Without flag parsing, dashed words have no meaning here, so none can own a value.
  if (c.DisableFlagParsing) return {};
  std::string name;
  bool withEqual = false;
  Args trimmed = args;
  const std::string original = toComplete;
  if (!toComplete.empty() && toComplete[0] == '-') {
    const std::size_t eq = toComplete.find('=');
    // A dashed word without "=" is a flag name still being typed, whatever word precedes it.
    if (eq == std::string::npos) return {};
    // In a cluster ("-abc=") the value belongs to the last letter.
    name = toComplete.starts_with("--") ? toComplete.substr(2, eq - 2) : toComplete.substr(eq - 1, 1);
    // For "--name=x" the "=" is at index 6, so the name is the 4 characters from index 2 and the
    // value starts at index 7.
    toComplete = toComplete.substr(eq + 1);
    withEqual = true;
  } else if (!args.empty() && isFlagWord(args.back()) && args.back().find('=') == std::string::npos) {
    const std::string& prev = args.back();
    // In a short cluster only the last letter can take the next word: "-vf" gives "f". The
    // reference points into args, so popping from the copy leaves it valid.
    name = prev.starts_with("--") ? prev.substr(2) : prev.substr(prev.size() - 1);
    trimmed.pop_back();
  }
  if (name.empty()) return {};
  Flag* flag = name.size() == 1 ? c.LookupShorthand(name) : c.LookupFlag(name);
  if (flag == nullptr) {
    // Puts the whole word back, since after "--" the error is ignored and a word such as "--x=1"
    // must reach the positional completion uncut.
    toComplete = original;
    return {nullptr, fmt::format("Subcommand '{}' does not support flag '{}'", c.Name(), name)};
  }
  // Returning before args is replaced keeps the flag among the words to parse, so "-v" still
  // counts as given. With "=" typed, the word is a value even for such a flag.
  if (!withEqual && !flag->NoOptDefVal.empty()) return {};  // a bool flag: the word is not its value
  args = std::move(trimmed);
  return {flag, {}};
}

// Works in a fixed order: find the command, detach a flag still waiting for its value, parse the
// remaining flags, then choose between a flag value, flag names and positionals. The later choices
// read what the parse left behind: the Changed marks, the positionals and whether "--" was seen.
Answer compute(Command& root, const Args& words) {
  Answer a;
  a.command = &root;
  // Must run before Find, so that "help" can be found as a command and offered as one.
  root.InitDefaultHelpCmd();
  // The last word is the one being completed, even when it is empty. {"group", "--t"} looks up
  // {"group"} and completes "--t"; no words at all count as one empty word.
  std::string toComplete = words.empty() ? std::string() : words.back();
  const Args before = words.empty() ? Args{} : Args(words.begin(), words.end() - 1);
  // Only finished words choose the command. The word at the cursor is left out, so a half-typed
  // "ver" is not reported as an unknown command.
  Command::FindResult found = root.Find(before);
  if (found.error || found.command == nullptr) {
    a.error = "unable to find a command for arguments: " + in::BracketList(before);
    return a;
  }
  Command& c = *found.command;
  a.command = &c;
  Args args = found.rest;
  // Makes "--help" known before the flags are parsed and listed.
  if (!c.DisableFlagParsing) CommandInternals::ensureHelpFlag(c);

  // Has to come before the parse, which would otherwise meet a trailing "--name" with no value.
  ValueTarget target = flagValueTarget(c, args, toComplete);
  bool flagCompletion = true;
  if (!c.DisableFlagParsing) {
    // The lookups hand the parser the command's own Flag objects, so the flags inspected below are
    // the ones it has worked on.
    auto parsed = in::ParseArgs(
        args, [&c](std::string_view n) { return c.LookupFlag(n); },
        [&c](std::string_view l) { return c.LookupShorthand(l); });
    if (!parsed) {
      a.error = fmt::format("Error while parsing flags from args {}: {}", in::BracketList(args), parsed.error().Text());
      return a;
    }
    // After "--" every word is positional: no flag names or values.
    flagCompletion = !parsed->terminated;
    // From here on args holds positionals only: {"--name", "n", "a", "--count", "3"} becomes
    // {"a"}. The checks for a first positional and ValidArgsFunction depend on this.
    args = std::move(parsed->positional);
  }
  // Reported only now because the parse had to show whether the word comes after "--", where it is
  // an ordinary argument.
  if (!target.error.empty() && flagCompletion) {
    a.error = target.error;
    return a;
  }
  // Once help is asked for, no further word is useful, so neither items nor file names are
  // offered.
  if (CommandInternals::helpRequested(c)) {
    a.directive = ShellCompDirectiveNoFileComp;
    return a;
  }
  // The directive is still the default here, which lets the shell fall back to file names.
  if (target.flag != nullptr && flagCompletion) return a;  // values are left to the shell

  if (target.flag == nullptr && !toComplete.empty() && toComplete[0] == '-' &&
      toComplete.find('=') == std::string::npos && flagCompletion) {
    // If any missing required flag matches, the optional ones are withheld until it has been
    // given.
    a.items = requiredFlagNames(c, toComplete);
    if (a.items.empty()) {
      // A flag already given is dropped, except one whose type name contains "Slice": it can be
      // repeated to add more values.
      auto offer = [&](const Flag* f) {
        if (!f->Changed || f->value->Type().find("Slice") != std::string::npos) addFlagNames(*f, toComplete, a.items);
      };
      // Inherited flags go first here, the reverse of requiredFlagNames; the order is visible in
      // the output.
      for (const Flag* f : c.InheritedFlags()) offer(f);
      for (const Flag* f : c.LocalFlags()) offer(f);
    }
    a.directive = ShellCompDirectiveNoFileComp;
    if (a.items.size() == 1 && a.items[0].ends_with("=")) a.directive = ShellCompDirectiveNoSpace;
    // A command that parses its own flags goes on to ValidArgsFunction, which may add to the names
    // found here.
    if (!c.DisableFlagParsing) return a;
  } else if (target.flag == nullptr) {
    a.directive = ShellCompDirectiveDefault;
    // Subcommands are offered only while there is no positional and no flag in the command's own
    // set has been given.
    const bool localGiven = std::ranges::any_of(c.Flags().All(), [](const Flag* f) { return f->Changed; });
    if (args.empty() && !localGiven) {
      const Command* help = CommandInternals::impl(c).helpCommand;
      for (Command* sub : c.Commands()) {
        // The help command is listed even if it does not count as available.
        if (!sub->IsAvailableCommand() && sub != help) continue;
        if (sub->Name().starts_with(toComplete)) a.items.push_back(sub->Name() + "\t" + sub->Short);
        // Set for each child that may be offered, matching or not. Typing "sec" therefore gives an
        // empty list with file names switched off, rather than a list of files.
        a.directive = ShellCompDirectiveNoFileComp;
      }
    }
    // Names start with a dash, so for ordinary words this adds something only while the word is
    // still empty.
    for (std::string& f : requiredFlagNames(c, toComplete)) a.items.push_back(std::move(f));
    // Static values fill the first positional only, and they win: ValidArgsFunction is not called
    // for a command that has them. With "bash" already given, nothing is added and the directive
    // stays at the default.
    if (!c.ValidArgs.empty()) {
      if (args.empty()) {
        for (const std::string& v : c.ValidArgs)
          if (v.starts_with(toComplete)) a.items.push_back(v);
        if (!a.items.empty()) a.directive = ShellCompDirectiveNoFileComp;
      }
      return a;
    }
  }
  // The function's items are appended to those collected so far, but its directive replaces the
  // earlier one.
  if (c.ValidArgsFunction) {
    Completions more = c.ValidArgsFunction(c, args, toComplete);
    a.items.insert(a.items.end(), more.items.begin(), more.items.end());
    a.directive = more.directive;
  }
  return a;
}

// Keeps every item to one line, as the line-based answer requires. "a\tb\nc" becomes "a\tb" with
// descriptions and "a" without. A missing tab or newline makes find return npos, and substr then
// keeps the whole text.
std::vector<std::string> cleaned(const std::vector<std::string>& items, bool withDescriptions) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    if (!withDescriptions) item = item.substr(0, item.find('\t'));
    item = item.substr(0, item.find('\n'));
    out.push_back(strutil::Trim(item));
  }
  return out;
}

// Turns the bit set into readable text for the error stream, joining names in table order. Zero
// matches no bit and gives "ShellCompDirectiveDefault"; a negative value, or one of 64 and above,
// gives an error text instead.
std::string directiveNames(int d) {
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {ShellCompDirectiveError, "ShellCompDirectiveError"},
      {ShellCompDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {ShellCompDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {ShellCompDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {ShellCompDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
      {ShellCompDirectiveKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  if (d < 0 || d >= 64) return fmt::format("ERROR: unexpected ShellCompDirective value: {}", d);
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((d & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text becomes '', which is
// still one word.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Writes a shell array literal: {"a", "b c"} gives ('a' 'b c').
std::string shellList(const std::vector<std::string>& words) {
  std::string out = "(";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += shellQuote(words[i]);
  }
  return out + ")";
}

// Makes a program name usable inside shell function and variable names: "my-app" becomes "my_app".
// The cast matters because isalnum is undefined for negative char values.
std::string identifier(std::string_view name) {
  std::string out;
  for (const char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') ? c : '_';
  return out;
}

// Text for the arms of the two case statements in the bash script. The node arms list what a
// command path accepts; the child arms lead from a path and a typed word to the next path.
struct BashTables {
  std::string nodes;
  std::string children;
};

// Walks the tree depth first, adding one node arm per command and one child arm per subcommand.
// Hidden commands are left out of cmds but still get their arms, so their arguments complete once
// the name has been typed.
void describeForBash(Command& c, BashTables& t) {
  // Adds the help flag before the lists are read, so that it appears in them.
  CommandInternals::ensureHelpFlag(c);
  std::vector<std::string> cmds;
  const Command* help = CommandInternals::impl(c).helpCommand;
  for (Command* sub : c.Commands())
    if (sub->IsAvailableCommand() || sub == help) cmds.push_back(sub->Name());
  std::vector<std::string> shown;
  std::vector<std::string> valued;
  std::vector<std::string> plain;
  std::vector<Flag*> flags = c.LocalFlags();
  for (Flag* f : c.InheritedFlags()) flags.push_back(f);
  for (const Flag* f : flags) {
    std::vector<std::string> spellings{"--" + f->Name};
    if (!f->Shorthand.empty()) spellings.push_back("-" + f->Shorthand);
    // A hidden flag is not shown, yet it is still sorted by whether it takes a value, because the
    // script must know if the word after it belongs to it.
    for (const std::string& s : spellings) {
      (f->NoOptDefVal.empty() ? valued : plain).push_back(s);
      if (!f->Hidden) shown.push_back(s);
    }
  }
  const std::string path = c.CommandPath();
  t.nodes += fmt::format("    {})\n", shellQuote(path));
  // Empty lists can be left out, since the script's node function resets every array before its
  // case statement.
  if (!cmds.empty()) t.nodes += fmt::format("        cmds={}\n", shellList(cmds));
  if (!shown.empty()) t.nodes += fmt::format("        flags={}\n", shellList(shown));
  if (!valued.empty()) t.nodes += fmt::format("        vflags={}\n", shellList(valued));
  if (!plain.empty()) t.nodes += fmt::format("        bflags={}\n", shellList(plain));
  if (!c.ValidArgs.empty()) t.nodes += fmt::format("        args={}\n", shellList(c.ValidArgs));
  if (c.HasAvailableSubCommands()) t.nodes += "        nofile=1\n";
  t.nodes += "        ;;\n";
  for (Command* sub : c.Commands()) {
    std::vector<std::string> names{sub->Name()};
    names.insert(names.end(), sub->Aliases.begin(), sub->Aliases.end());
    std::string keys;
    // The name and its aliases share one arm, and next is the command's real path: both 'sellbox
    // group' and 'sellbox g' lead to 'sellbox group'. The keys need exactly one space, as the
    // script matches "$1 $2".
    for (const std::string& n : names) {
      if (!keys.empty()) keys += '|';
      keys += shellQuote(path + " " + n);
    }
    t.children += fmt::format("    {}) next={} ;;\n", keys, shellQuote(sub->CommandPath()));
    describeForBash(*sub, t);
  }
}

}  // namespace

// Items and the directive go to standard output for the shell script to read; messages go to the
// error stream, which the zsh and fish scripts discard. A failed request still ends with its
// directive line, ":0".
void CommandInternals::answerCompletionRequest(Command& root, const Args& words, bool withDescriptions) {
  Answer a = compute(root, words);
  std::ostream& out = a.command->OutOrStdout();
  std::ostream& err = a.command->ErrOrStderr();
  if (!a.error.empty()) err << "[Error] " << a.error << "\n";
  for (const std::string& item : cleaned(a.items, withDescriptions)) out << item << "\n";
  // Must remain the last line of standard output, because the scripts look for the directive there
  // and nowhere else.
  out << ":" << a.directive << "\n";
  err << "Completion ended with directive: " << directiveNames(a.directive) << "\n";
  out.flush();
}

// Gives the same answer as the printed request, but without the error text: a bad flag value looks
// like an empty list with the default directive.
Completions Command::Complete(const Args& words, bool withDescriptions) {
  Answer a = compute(Root(), words);
  return {cleaned(a.items, withDescriptions), a.directive};
}

// The script is a snapshot of the tree and does not call the program on Tab. It has to be
// generated again when commands or flags change, and results of ValidArgsFunction do not appear in
// it. Whichever command this is called on, the whole tree from the root is described.
std::string Command::GenBashCompletion() {
  Command& root = Root();
  // Needed before the walk, so the help command gets its own entries.
  root.InitDefaultHelpCmd();
  const std::string prog = root.Name();
  const std::string id = identifier(prog);
  // The tables enter the template as fmt arguments, so braces in them are copied as they are; only
  // braces in the template itself must be doubled.
  BashTables t;
  describeForBash(root, t);
  // The script keeps its state in variables named after the program so that
  // several programs' scripts can be loaded into one shell.
  return fmt::format(R"SCRIPT(# bash completion for {prog}                                -*- shell-script -*-
#
# Describes the commands and flags of the build that printed it; load it with
#   source <({prog} completion bash)

# Sets __{id}_cmds, _flags (offered), _vflags (take a value), _bflags (take
# none), _args and _nofile for one command path.
__{id}_node() {{
    local cmds=() flags=() vflags=() bflags=() args=() nofile=0
    case "$1" in
{nodes}    esac
    __{id}_cmds=("${{cmds[@]}}")
    __{id}_flags=("${{flags[@]}}")
    __{id}_vflags=("${{vflags[@]}}")
    __{id}_bflags=("${{bflags[@]}}")
    __{id}_args=("${{args[@]}}")
    __{id}_nofile=$nofile
}}

# Sets __{id}_next to the path of child word $2 (name or alias) of path $1.
__{id}_child() {{
    local next=""
    case "$1 $2" in
{children}    *) return 1 ;;
    esac
    __{id}_next="$next"
}}

__{id}_member() {{
    local word="$1" item
    shift
    for item in "$@"; do
        [[ "$item" == "$word" ]] && return 0
    done
    return 1
}}

__{id}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" node={root} word i skip=0 ended=0 nargs=0
    COMPREPLY=()
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word="${{COMP_WORDS[i]}}"
        if (( skip > 0 )); then
            skip=$(( skip - 1 ))
            continue
        fi
        if (( ended )); then
            nargs=$(( nargs + 1 ))
            continue
        fi
        # The shell splits "--name=value" at "=" into three words.
        if [[ "$word" == -* && "${{COMP_WORDS[i+1]-}}" == "=" ]]; then
            skip=2
            continue
        fi
        case "$word" in
        --) ended=1 ;;
        -*=*) ;;
        --*|-?)
            __{id}_node "$node"
            # A flag that takes a value, or one unknown here, owns the next word.
            if __{id}_member "$word" "${{__{id}_vflags[@]}}" ||
                ! __{id}_member "$word" "${{__{id}_bflags[@]}}"; then
                skip=1
            fi
            ;;
        -*) ;;
        *)
            if (( nargs == 0 )) && __{id}_child "$node" "$word"; then
                node="$__{id}_next"
            else
                nargs=$(( nargs + 1 ))
            fi
            ;;
        esac
    done
    # A flag's value: the shell's own (file name) completion.
    (( skip > 0 )) && return 0
    [[ "$cur" == "=" ]] && return 0
    __{id}_node "$node"
    if [[ "$cur" == -* ]] && (( ! ended )); then
        [[ "$cur" == *=* ]] && return 0
        for word in "${{__{id}_flags[@]}}"; do
            [[ "$word" == "$cur"* ]] && COMPREPLY+=("$word")
        done
        compopt +o default 2>/dev/null
        return 0
    fi
    if (( nargs == 0 && ! ended )); then
        for word in "${{__{id}_cmds[@]}}" "${{__{id}_args[@]}}"; do
            [[ "$word" == "$cur"* ]] && COMPREPLY+=("$word")
        done
        if (( ${{#COMPREPLY[@]}} == 0 && __{id}_nofile )); then
            compopt +o default 2>/dev/null
        fi
    fi
    return 0
}}

complete -o default -F __{id}_complete {root}
)SCRIPT",
                     fmt::arg("prog", prog), fmt::arg("id", id), fmt::arg("root", shellQuote(prog)),
                     fmt::arg("nodes", t.nodes), fmt::arg("children", t.children));
}

// This script holds no command data; it runs the program on each Tab, so it follows changes in the
// tree by itself. It strips the last ":<n>" line and tests its bits. Colons in names are escaped
// because _describe splits name and description at a colon: "a:b" with description "d" is passed
// as "a\:b:d".
std::string Command::GenZshCompletion() {
  const std::string prog = Root().Name();
  const std::string id = identifier(prog);
  // The directive bits are filled in from the C++ constants, so the script tests the same values
  // that compute returns.
  return fmt::format(R"SCRIPT(#compdef {prog}
(( $+functions[compdef] )) && compdef _{id} {prog}

# zsh completion for {prog}                                 -*- shell-script -*-
#
# Asks the program: {prog} {request} <words before the cursor> <current word>
# answers one "value<TAB>description" per line, then ":<directive>".

_{id}() {{
    local -a request lines completions opts
    local out directive=0 line name desc filter
    request=("${{words[1]}}" {request} "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}")
    out="$("${{request[@]}}" 2>/dev/null)" || return 1
    lines=("${{(@f)out}}")
    if [[ "${{lines[-1]}}" == :* ]]; then
        directive="${{lines[-1]#:}}"
        lines=("${{(@)lines[1,-2]}}")
    fi
    (( directive & {err} )) && return 1
    if (( directive & {ext} )); then
        filter="${{(j:|:)lines}}"
        _files -g "*.(${{filter}})"
        return
    fi
    if (( directive & {dirs} )); then
        if [[ -n "${{lines[1]}}" ]]; then
            _files -/ -W "${{lines[1]}}"
        else
            _files -/
        fi
        return
    fi
    for line in "${{lines[@]}}"; do
        [[ -z "$line" ]] && continue
        name="${{line%%$'\t'*}}"
        desc=""
        [[ "$line" == *$'\t'* ]] && desc="${{line#*$'\t'}}"
        name="${{name//:/\\:}}"
        if [[ -n "$desc" ]]; then
            completions+=("${{name}}:${{desc}}")
        else
            completions+=("${{name}}")
        fi
    done
    (( directive & {nospace} )) && opts+=(-S '')
    if (( ${{#completions}} > 0 )); then
        _describe 'completions' completions "${{opts[@]}}" && return 0
    fi
    (( directive & {nofile} )) && return 1
    _files
}}

if [ "$funcstack[1]" = "_{id}" ]; then
    _{id} "$@"
fi
)SCRIPT",
                     fmt::arg("prog", prog), fmt::arg("id", id), fmt::arg("request", kCompleteCmd),
                     fmt::arg("err", static_cast<int>(ShellCompDirectiveError)),
                     fmt::arg("ext", static_cast<int>(ShellCompDirectiveFilterFileExt)),
                     fmt::arg("dirs", static_cast<int>(ShellCompDirectiveFilterDirs)),
                     fmt::arg("nospace", static_cast<int>(ShellCompDirectiveNoSpace)),
                     fmt::arg("nofile", static_cast<int>(ShellCompDirectiveNoFileComp)));
}

// The prepare function serves as the condition of the fish rule. Success offers its results
// without files; failure disables the rule, and fish completes file names. An empty answer with
// ":4" therefore offers nothing, while an empty one with ":0" brings up files.
std::string Command::GenFishCompletion(bool includeDesc) {
  const std::string prog = Root().Name();
  const std::string id = identifier(prog);
  // The description choice only changes which hidden request is sent. Both filter directives share
  // one mask, as either of them leads to plain file completion.
  return fmt::format(R"SCRIPT(# fish completion for {prog}                                -*- shell-script -*-
#
# Asks the program: {prog} {request} <words before the cursor> <current word>
# answers one "value<TAB>description" per line, then ":<directive>".

# Fills __{id}_comp_results; false when the shell should complete file names.
function __{id}_prepare_completions
    set -g __{id}_comp_results
    set -l tokens (commandline -opc)
    set -l prog $tokens[1]
    set -e tokens[1]
    set -l current (commandline -ct)
    set -l out ($prog {request} $tokens $current 2>/dev/null)
    or return 1
    set -l directive 0
    if test (count $out) -gt 0; and string match -q -r '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, {err})") -ne 0
        return 0
    end
    # File extension and directory filters are not supported here: plain files.
    if test (math "bitand($directive, {filters})") -ne 0
        return 1
    end
    set -g __{id}_comp_results $out
    if test (count $out) -gt 0
        return 0
    end
    if test (math "bitand($directive, {nofile})") -ne 0
        return 0
    end
    return 1
end

complete -c {prog} -e
complete -c {prog} -n '__{id}_prepare_completions' -f -a '$__{id}_comp_results'
)SCRIPT",
                     fmt::arg("prog", prog), fmt::arg("id", id),
                     fmt::arg("request", includeDesc ? kCompleteCmd : kCompleteNoDescCmd),
                     fmt::arg("err", static_cast<int>(ShellCompDirectiveError)),
                     fmt::arg("filters",
                              static_cast<int>(ShellCompDirectiveFilterFileExt | ShellCompDirectiveFilterDirs)),
                     fmt::arg("nofile", static_cast<int>(ShellCompDirectiveNoFileComp)));
}

}  // namespace sellbox::cobracmd
