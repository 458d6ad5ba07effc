// The contract a hand-written command attaches for schema discovery and the
// envelope meta, carried as JSON in the annotation "sellbox.static_contract".
// The contract is built and encoded when first read, never while the command
// tree is built: `--version` and a tool call pay nothing for it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/reasons.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app {

// What a positional names that the command reads: the frame keeps --output
// off it, and `schema` shows it as an input file.
enum class PositionalRead : unsigned char {
  None,
  File,          // a path
  FileOrInline,  // a path, or the JSON itself (a value that begins with "{" or "[")
};

struct StaticPositionalArg {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  std::vector<std::string> Enum;
  PositionalRead Reads = PositionalRead::None;
};

struct StaticConstraint {
  std::string Kind;
  std::vector<std::string> Params;
  std::string Description;
};

struct StaticOutputField {
  std::string Name;
  std::string Type;
  std::string Description;
};

struct StaticExitCode {
  int Code = 0;
  std::string Reason;
  std::string Description;
};

// The exit of a command whose printed result reports its own failure
// (resultReportedFailure): `what` says when that happens. Declaring it is
// also what makes a result of the command with `status` "failed" and nothing
// made end so, so that schema and the exit cannot disagree.
[[nodiscard]] inline StaticExitCode reportedFailureExit(std::string what) {
  return {1, frame::reasons::kCommandReportedFailure, std::move(what)};
}

// The counts record a result of items carries (outcomeCounts): a contract
// whose output fields hold it declares the exit of a result that made nothing.
[[nodiscard]] StaticOutputField outcomeCountsOutputField();

// Exits that many commands share, in the words every contract gives them.
// The gateway token is not set (a command that calls a tool).
[[nodiscard]] StaticExitCode gatewayTokenMissingExit();
// The refusals of a remote write guarded by a claim file: an earlier run's
// claim stands unsettled (11), another run holds it (30), or it is damaged (30);
// and the interrupt that stops the run before all its writes were sent (130, 143).
[[nodiscard]] std::vector<StaticExitCode> remoteWriteClaimExits();
// Adds those of them `exits` does not give yet (a command may word its own 11).
void addRemoteWriteClaimExits(std::vector<StaticExitCode>& exits);
// A run stopped by SIGINT (130) or SIGTERM (143) before it finished:
// `after` says what it keeps and how to go on.
[[nodiscard]] std::vector<StaticExitCode> interruptedRunExits(std::string_view after);
// A local state file another live run is updating (a competitor run's
// state): the same retry-once-it-ends answer as a held remote write.
[[nodiscard]] StaticExitCode stateUpdateHeldExit();
// The gateway could not be reached.
[[nodiscard]] StaticExitCode gatewayUnreachableExit();
// An input file the command names does not exist or cannot be read.
[[nodiscard]] StaticExitCode missingInputFileExit();
// An input file or value does not hold what the command needs.
[[nodiscard]] StaticExitCode invalidInputDataExit();
// An input file it names is not the JSON it must hold (not JSON at all, or
// not an object).
[[nodiscard]] StaticExitCode invalidInputFileExit();
// Flags that exclude each other were given together, or none of them.
[[nodiscard]] StaticExitCode conflictingFlagsExit();
// No --workspace-root and no TARVO_WORKSPACE_ROOT: the command runs outside
// the desktop's workspace and was not told where it is.
[[nodiscard]] StaticExitCode workspaceContextMissingExit();
// What the examples of a command that keeps its data in the desktop
// session's storage need.
inline constexpr std::string_view kDesktopSessionExampleNeeds =
    "the desktop's session: TARVO_TRACE_CONTEXT naming the seller's connected account (connectId) as Tarvo Desktop "
    "sets it, whose storage the gateway describes";
// What the examples of such a command need: the folder the desktop names.
inline constexpr std::string_view kWorkspaceExampleNeeds =
    "the desktop's working folder: TARVO_WORKSPACE_ROOT as Tarvo Desktop sets it (or --workspace-root), the folder "
    "the agent host reads the round's files from and writes its coverage and query results in";
// A local store-analytics prepare prepared nothing (newPreparedNothingError).
[[nodiscard]] StaticExitCode preparedNothingExit();

// A group of flags of which the command needs one; "a+b" names flags given
// together.
[[nodiscard]] StaticConstraint oneOfFlags(std::vector<std::string> flags);

// The JSON schema text `text` (with an "example" to copy) as the contract's
// input schema; a text that does not parse is a fault of the program.
[[nodiscard]] std::shared_ptr<nlohmann::ordered_json> staticInputSchema(std::string_view text);

// The paragraph a command's long help ends with when a result of its reports
// a failure that is an outcome of the command, not its failure (printed as the
// data of a success envelope, exit 0, unlike a result payloadReportedFailure
// turns into an error): `outcome` names those results, `read` what tells
// what happened.
[[nodiscard]] std::string reportedOutcomeHelp(std::string_view outcome, std::string_view read);
// Ends the command's long help with reportedOutcomeHelp, as its own paragraph.
void endHelpWithReportedOutcome(cobracmd::Command& cmd, std::string_view outcome, std::string_view read);

// A file the command reads, described so that an agent with only `schema`
// and `--help` can write it: its format, what it holds and what makes it,
// and a JSON schema with an "example" to copy (JSON files) or an example text
// (other formats).
struct StaticInputFile {
  std::string Flag;    // the flag's name without dashes, or a positional's name
  std::string Format;  // json, csv, markdown, text, xlsx, directory
  std::string Description;
  std::shared_ptr<nlohmann::ordered_json> Schema;  // null pointer when unset
  std::string Example;
  // The example line of the earlier command that makes this input at the
  // path this command's examples name, run first in the same folder.
  std::string MadeBy = {};
  // For an id that earlier command prints: the member of its answer that
  // holds it (e.g. batch_id, or message_artifact.sha256 for one nested in an
  // object); this command's example value stands for it.
  std::string ValueFrom = {};
  // For a run the made_by command starts: the member of each step's answer
  // that hands out the next step (e.g. next_action); the steps it hands out
  // are taken, as handed out, until it hands out this command.
  std::string AdvancedBy = {};
  // The file's example for one example line, by the path that line names,
  // where one example cannot serve every line (a table beside a text); a
  // line whose path is not here takes Example or the schema's. A value is
  // the file's text, a JSON document, or a binary file given whole as
  // {"base64": its bytes, "media_type": its type}.
  std::shared_ptr<nlohmann::ordered_json> ExamplesByPath = {};
  // For a file the agent writes where that earlier command says: the member
  // of its answer that holds the path (dotted as ValueFrom); the file's
  // example is written there, and that path stands for this command's.
  std::string PathFrom = {};
};

// A file another command made, which the agent passes on as it is: `what`
// names it and the command that makes it.
[[nodiscard]] StaticInputFile producedInputFile(std::string flag, std::string format, std::string what);
// The same, with the example line that makes it where this command's
// examples read it.
[[nodiscard]] StaticInputFile producedInputFile(std::string flag, std::string format, std::string what,
                                                std::string madeBy);
// An id an earlier command prints (`from`, a member of its answer), passed on
// as `name`: the positional or flag that takes it, whose help ends with
// kPrintedIdNote.
inline constexpr std::string_view kPrintedIdNote = " (which command prints it: input_files of this command's sellbox schema)";
[[nodiscard]] StaticInputFile printedIdInput(std::string name, std::string what, std::string madeBy,
                                             std::string from);
// Ends the help of each of `flags` the command has with kPrintedIdNote.
void notePrintedIdFlags(cobracmd::Command& cmd, std::initializer_list<std::string_view> flags);
// State the command reads from the configuration folder, named on no line of
// its own (`name` says what it is): madeBy is the example that leaves it.
[[nodiscard]] StaticInputFile savedStateInput(std::string name, std::string what, std::string madeBy);

// Ends the usage of an input-file flag with its format and where its full
// description is, so `--help` points at it. Returns false for a missing flag.
bool describeInputFileFlag(cobracmd::Command& cmd, std::string_view flag, std::string_view format);
// The note describeInputFileFlag adds, for flags registered by shared helpers.
[[nodiscard]] std::string inputFileUsageNote(std::string_view format);

struct StaticCommandContract {
  bool Mutating = false;
  bool RequiresYes = false;
  bool SupportsStdin = false;
  bool SupportsDryRun = false;
  bool Paginated = false;
  bool Idempotent = false;
  std::string JQExample;
  std::string CursorParam;
  std::string LimitParam;
  std::map<std::string, bool> RequiredFlags;
  std::vector<StaticPositionalArg> Positionals;
  std::vector<StaticConstraint> Constraints;
  std::vector<StaticOutputField> OutputFields;
  std::vector<StaticExitCode> ExitCodes;
  // JSON objects; null pointers when unset.
  std::shared_ptr<nlohmann::ordered_json> Metadata;
  std::shared_ptr<nlohmann::ordered_json> InputSchema;
  std::string InputSchemaSHA256;
  // Every file a flag or positional names for the command to read.
  std::vector<StaticInputFile> InputFiles;
  // A value that works in a copied example, by flag or positional name (a
  // file name, a date); a name without one gets a value from its type.
  std::map<std::string, std::string> Samples;
  // What the command's examples need beyond an empty folder, their input
  // files and the gateway (the desktop signed in, a key, a download), in
  // words; empty when they need nothing more.
  std::string ExampleNeeds;
};

// Builds a command's contract; called at most once, on the first read.
using StaticContractFunc = std::function<StaticCommandContract()>;

// Stores the contract on the command (replacing an earlier one), to be built
// by `contract` on its first read; returns the command so constructors can
// chain it; null in, null out.
cobracmd::Command* attachStaticContract(cobracmd::Command* cmd, StaticContractFunc contract);
// The same for a contract already at hand (an empty one, a table's entry).
cobracmd::Command* attachStaticContract(cobracmd::Command* cmd, const StaticCommandContract& contract);

struct ContractLookup {
  StaticCommandContract contract;
  bool found = false;
};
// The command's own contract (never a parent's).
[[nodiscard]] ContractLookup staticCommandContractFor(const cobracmd::Command* cmd);

// Marks a command whose unknown flags are refused although its contract says
// it changes nothing: its flags say what it reads, so dropping a mistyped one
// with a warning would answer a different question. Returns the command.
cobracmd::Command* refuseUnknownFlags(cobracmd::Command* cmd);
[[nodiscard]] bool refusesUnknownFlags(const cobracmd::Command* cmd);

// Whole example files (a document a schema carries for an example line) are
// made only for a reader of the schema: a command's own run reads its
// contract for its traits alone, and making them there would cost every
// run. The schema command asks for them before it reads any contract.
void wantStaticExampleFiles();
[[nodiscard]] bool staticExampleFilesWanted();

// How many contracts this process has built so far (for tests of what the
// start of a command pays for).
[[nodiscard]] std::size_t staticContractsBuilt();

// The JSON text of a contract as stored in the annotation.
[[nodiscard]] std::string encodeStaticContract(const StaticCommandContract& contract);

}  // namespace sellbox::app
