/*
 * Registers the --format and --output flags and works out which format, filters and output path a
 * command was asked for. The lookups read two sources, the flags as parsed and the words of the
 * requested arguments, and their precedence differs: a typed word wins for the format, a parsed
 * flag wins for --jq, --fields and the path. The path feeds both the JSON decision and
 * commandOutputWriter, whose target writeAndFinalizeCommandOutput then writes, flushes and
 * finishes.
 */
#include "app/frame/output/output_helpers.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <ostream>


#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/flags.hpp"
#include "cobracmd/command.hpp"
#include "output/files.hpp"
#include "output/format.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

// The flag of that name in force for the command, when it is a string flag.
cobracmd::Flag* stringFlag(Command* cmd, std::string_view name) {
  cobracmd::Flag* f = cmd->LookupFlag(name);
  // A flag of the same name but another type counts as absent, so parsedStringFlag goes on to ask
  // the root instead of reading its text.
  if (f && f->value && f->value->Type() == "string") return f;
  return nullptr;
}

// A string flag value that keeps its own storage.
class OwnedString : public cobracmd::Value {
 public:
  explicit OwnedString(std::string v) : v_(std::move(v)) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }

 private:
  std::string v_;
};

// The output format: a name outside the choices is refused when parsed,
// not printed as a table the caller did not ask for.
class FormatValue final : public OwnedString {
 public:
  using OwnedString::OwnedString;
  std::expected<void, errors::Error> Set(std::string_view text) override {
    static constexpr std::string_view kNames[] = {"auto", "json", "table", "text", "raw", "markdown", "md"};
    // Case and surrounding blanks are ignored for the check: " JSON " is looked up as "json" and
    // passes, blank text passes too, and "yaml" is refused with the old value left in place.
    const std::string name = strutil::Lower(Trim(text));
    if (!name.empty() && std::ranges::find(kNames, name) == std::end(kNames)) {
      return std::unexpected(newInvalidChoiceError("--format", text, {"json", "table", "raw", "markdown"}));
    }
    // Keeps the text as it was given, not the lowered name; parsedStringFlag trims it on reading.
    return OwnedString::Set(text);
  }
};

}  // namespace

void registerFormatFlagWithDefault(Command& cmd, std::string defaultFormat) {
  // The default goes in through the constructor, so it is not checked against the choices that Set
  // enforces.
  cmd.Flags().Var(std::make_unique<FormatValue>(std::move(defaultFormat)), "format", "f",
                  "Output format: json/table/raw/markdown");
}

void registerOutputFlagsWithDefault(Command& cmd, std::string defaultFormat) {
  // The values live in the flags themselves; readers go through the lookups below.
  registerFormatFlagWithDefault(cmd, std::move(defaultFormat));
  cmd.Flags().Var(std::make_unique<OwnedString>(""), "output", "o", "Write output to file");
}

// `found` means that a string flag exists, not that the user set it: a default counts, and an
// empty flag is found with the value "". Callers that want a fallback must test the value as well.
FoundString parsedStringFlag(Command* cmd, std::string_view name) {
  if (!cmd) return {};
  if (cobracmd::Flag* f = stringFlag(cmd, name)) return {Trim(f->value->String()), true};
  if (cmd->HasParent()) {
    if (cobracmd::Flag* f = stringFlag(&cmd->Root(), name)) return {Trim(f->value->String()), true};
  }
  return {};
}

std::string requestedStringFlagFromRawArgs(Command* cmd, std::string_view longName, std::string_view shortName) {
  const std::vector<std::string> args = requestedArgsFromCommand(cmd);
  const std::string longForm = "--" + std::string(longName);
  const std::string shortForm = shortName.empty() ? std::string() : "-" + std::string(shortName);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Without a short name shortForm is empty, and the guard keeps an empty argument word from
    // matching it.
    bool named = a == longForm || (!shortForm.empty() && a == shortForm);
    // The first match is final even when its value is blank. A name that is the last word has no
    // value and matches nothing here.
    if (named && i + 1 < args.size()) return Trim(args[i + 1]);
    if (strutil::StartsWith(a, longForm + "=")) return Trim(a.substr(longForm.size() + 1));
    if (!shortForm.empty() && strutil::StartsWith(a, shortForm + "=")) return Trim(a.substr(shortForm.size() + 1));
  }
  return {};
}

std::string commandFormatValue(Command* cmd) {
  if (!cmd) return {};
  std::string typed = requestedFormatFromRawArgs(cmd);
  if (!typed.empty()) return typed;
  FoundString parsed = parsedStringFlag(cmd, "format");
  // With no typed format this yields the registered default too, so a command that has the flag
  // rarely gets an empty answer.
  return parsed.found ? parsed.value : std::string();
}

namespace {

bool outputFiltersDeferred(Command* cmd) {
  auto it = cmd->Annotations.find(std::string(kOutputFiltersDeferred));
  // Only the exact text "true" defers. Both filter lookups then come back empty, and filters no
  // longer make commandRequestsJSON true.
  return it != cmd->Annotations.end() && it->second == "true";
}

}  // namespace

std::string commandJQExpr(Command* cmd) {
  if (!cmd || outputFiltersDeferred(cmd)) return {};
  FoundString parsed = parsedStringFlag(cmd, "jq");
  // A registered but unset flag is found with an empty value, hence the emptiness test before
  // falling back to the words.
  if (parsed.found && !parsed.value.empty()) return parsed.value;
  return requestedStringFlagFromRawArgs(cmd, "jq", "");
}

std::string commandFieldsValue(Command* cmd) {
  if (!cmd || outputFiltersDeferred(cmd)) return {};
  FoundString parsed = parsedStringFlag(cmd, "fields");
  if (parsed.found && !parsed.value.empty()) return parsed.value;
  return requestedStringFlagFromRawArgs(cmd, "fields", "");
}

bool commandHasStructuredFilters(Command* cmd) {
  return !Trim(commandJQExpr(cmd)).empty() || !Trim(commandFieldsValue(cmd)).empty();
}

bool commandRequestsJSONForFormat(Command* cmd, std::string_view format) {
  switch (output::ResolveFormat(Trim(format))) {
    case output::Format::JSON:
    case output::Format::Markdown:
      return true;
    case output::Format::Auto:
      // An output file settles auto as JSON even on a terminal; without one the output descriptor
      // decides. A null command has no path and gives false.
      if (!commandOutputPath(cmd).empty()) return true;
      return cmd && output::ResolveFormatForWriter("auto", cmd->OutFD()) == output::Format::JSON;
    default:
      return false;
  }
}

bool commandRequestsJSON(Command* cmd) {
  if (!cmd) return false;
  // Filters are asked before the format, so --fields id with --format table still counts as JSON.
  if (commandHasStructuredFilters(cmd)) return true;
  std::string format = commandFormatValue(cmd);
  if (format.empty()) return false;
  return commandRequestsJSONForFormat(cmd, format);
}

std::string rawParsedOutputPath(Command* cmd) {
  if (!cmd) return {};
  auto fromCommand = [](Command* c) -> std::string {
    // Local, own persistent, then inherited: the first non-blank value wins,
    // a defined but empty flag does not stop the search.
    std::vector<cobracmd::Flag*> candidates;
    if (auto* f = c->Flags().Lookup(frame::flagnames::kFlagOutput)) candidates.push_back(f);
    if (auto* f = c->PersistentFlags().Lookup(frame::flagnames::kFlagOutput)) candidates.push_back(f);
    for (Command* p = c->Parent(); p; p = p->Parent()) {
      if (auto* f = p->PersistentFlags().Lookup(frame::flagnames::kFlagOutput)) candidates.push_back(f);
    }
    for (auto* f : candidates) {
      if (f->value && f->value->Type() == "string") {
        std::string v = f->value->String();
        if (!Trim(v).empty()) return v;
      }
    }
    return {};
  };
  std::string v = fromCommand(cmd);
  // The parent walk reads only persistent flags; this second search also covers the root's local
  // ones.
  if (v.empty() && cmd->HasParent()) v = fromCommand(&cmd->Root());
  return v;
}

std::string rawRequestedOutputPathFromRawArgs(Command* cmd) {
  const std::vector<std::string> args = requestedArgsFromCommand(cmd);
  std::string candidate;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--output" || a == "-o") && i + 1 < args.size()) {
      // Stepping over the value keeps it from being read as a flag itself. There is no early
      // return, so the last occurrence wins: "--output a.json -o=b.json" gives "b.json", whereas
      // requestedStringFlagFromRawArgs takes the first.
      candidate = args[++i];
    } else if (strutil::StartsWith(a, "--output=")) {
      // 9 is the length of "--output=", as 3 below is that of "-o=".
      candidate = a.substr(9);
    } else if (strutil::StartsWith(a, "-o=")) {
      candidate = a.substr(3);
    }
  }
  return candidate;
}

std::string rawCommandOutputPath(Command* cmd) {
  if (!cmd) return {};
  auto it = cmd->Annotations.find(std::string(kPreserveSuccessfulOutput));
  if (it != cmd->Annotations.end() && it->second == "true") return {};
  std::string parsed = rawParsedOutputPath(cmd);
  if (!parsed.empty()) return parsed;
  std::string requested = rawRequestedOutputPathFromRawArgs(cmd);
  if (!Trim(requested).empty()) return requested;
  // Goes one level deep at most, since the root has no parent. The annotation is checked again
  // there, on the root.
  if (cmd->HasParent()) return rawCommandOutputPath(&cmd->Root());
  return {};
}

std::string commandOutputPath(Command* cmd) { return Trim(rawCommandOutputPath(cmd)); }

std::expected<OutputTarget, errors::Error> commandOutputWriter(Command* cmd) {
  if (!cmd) return std::unexpected(errors::New("command is not configured"));
  std::string path = rawCommandOutputPath(cmd);
  OutputTarget target;
  if (!path.empty()) {
    auto file = output::Writer(path);
    if (!file) return std::unexpected(file.error());
    target.os = file->os.get();
    // `os` is a bare pointer into the stream; `keep` shares its ownership, so the target must hold
    // both for as long as it is written to.
    target.keep = file->os;
    target.finish = file->finish;
    return target;
  }
  target.os = &cmd->OutOrStdout();
  // A finish that does nothing lets callers treat both targets alike without closing standard
  // output.
  target.finish = [] { return std::expected<void, errors::Error>{}; };
  return target;
}

std::expected<void, errors::Error> writeAndFinalizeCommandOutput(OutputTarget target, std::string_view text) {
  errors::Error writeErr;
  if (target.os) {
    // Cleared so that the value reported below comes from this write or flush and not from an
    // earlier call.
    errno = 0;
    target.os->write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the state is tested, because buffered text may fail only when it is pushed
    // out.
    target.os->flush();
    if (!*target.os) writeErr = output::newResultWriteError(errno);
  }
  errors::Error finishErr;
  if (target.finish) {
    // Runs after a failed write too, so the file is still finished and both errors can be
    // reported.
    auto r = target.finish();
    if (!r) finishErr = r.error();
  }
  if (!writeErr && !finishErr) return {};
  return std::unexpected(errors::Join({writeErr, finishErr}));
}

std::expected<void, errors::Error> writeCommandOutput(Command* cmd, std::string_view text) {
  auto target = commandOutputWriter(cmd);
  if (!target) return std::unexpected(target.error());
  return writeAndFinalizeCommandOutput(std::move(*target), text);
}

}  // namespace sellbox::app
