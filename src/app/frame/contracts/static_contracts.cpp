// The static command contract a built-in command carries (flags, input files, output fields, exit codes) and the
// shared exit and input-file entries commands build theirs from. A contract is attached as a lazy annotation:
// built and encoded only when first read, and every reader gets it back through that encoding. A contract whose
// output carries the counts record declares the made-nothing exit with it.
#include "app/frame/contracts/static_contracts.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "agentcontract/outcome_counts.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/reasons.hpp"
#include "cobracmd/command.hpp"
#include "errors/reasons.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;

// Counts contract builds, not reads of an annotation. Relaxed order is enough because no other
// data is published through the count.
std::atomic<std::size_t> contractsBuilt{0};
// A one-way switch: the code here sets it and never clears it.
std::atomic<bool> exampleFilesWanted{false};

// An empty list is written as null, not as []. eachObject ignores both alike, so an empty list
// comes back empty.
template <class T, class F>
json listOrNull(const std::vector<T>& items, F encode) {
  if (items.empty()) return nullptr;
  json arr = json::array();
  for (const auto& item : items) arr.push_back(encode(item));
  return arr;
}

// Writes the keys that staticCommandContractFor looks up by the same spelling, so a new field must
// be added in both places or it is lost on the way back. Keys up to Metadata are always present,
// with null for empty lists; those after it appear only when they hold something. The JSON type
// keeps insertion order, so moving a line moves the key in the output.
json encodeContract(const StaticCommandContract& c) {
  json j = json::object();
  j["Mutating"] = c.Mutating;
  j["RequiresYes"] = c.RequiresYes;
  j["SupportsStdin"] = c.SupportsStdin;
  j["SupportsDryRun"] = c.SupportsDryRun;
  j["Paginated"] = c.Paginated;
  j["Idempotent"] = c.Idempotent;
  j["JQExample"] = c.JQExample;
  j["CursorParam"] = c.CursorParam;
  j["LimitParam"] = c.LimitParam;
  if (c.RequiredFlags.empty()) {
    j["RequiredFlags"] = nullptr;
  } else {
    json flags = json::object();
    for (const auto& [name, required] : c.RequiredFlags) flags[name] = required;
    j["RequiredFlags"] = flags;
  }
  j["Positionals"] = listOrNull(c.Positionals, [](const StaticPositionalArg& p) {
    json e = {{"Name", p.Name}, {"Type", p.Type}, {"Description", p.Description}, {"Required", p.Required}};
    e["Enum"] = p.Enum.empty() ? json(nullptr) : json(p.Enum);
    // Left out for None; the reader takes a missing or unknown value as None, so the default
    // survives the round trip.
    if (p.Reads != PositionalRead::None) e["Reads"] = p.Reads == PositionalRead::File ? "file" : "file_or_inline";
    return e;
  });
  j["Constraints"] = listOrNull(c.Constraints, [](const StaticConstraint& k) {
    json e = {{"Kind", k.Kind}};
    e["Params"] = k.Params.empty() ? json(nullptr) : json(k.Params);
    e["Description"] = k.Description;
    return e;
  });
  j["OutputFields"] = listOrNull(c.OutputFields, [](const StaticOutputField& f) {
    return json{{"Name", f.Name}, {"Type", f.Type}, {"Description", f.Description}};
  });
  j["ExitCodes"] = listOrNull(c.ExitCodes, [](const StaticExitCode& x) {
    return json{{"Code", x.Code}, {"Reason", x.Reason}, {"Description", x.Description}};
  });
  // A null pointer and an empty object both become null here, so a reader gets a null pointer for
  // either and must test it before use.
  j["Metadata"] = (c.Metadata && !c.Metadata->empty()) ? *c.Metadata : json(nullptr);
  if (c.InputSchema && !c.InputSchema->empty()) j["InputSchema"] = *c.InputSchema;
  if (!c.InputSchemaSHA256.empty()) j["InputSchemaSHA256"] = c.InputSchemaSHA256;
  if (!c.InputFiles.empty()) {
    json files = json::array();
    for (const StaticInputFile& f : c.InputFiles) {
      json e = {{"Flag", f.Flag}, {"Format", f.Format}, {"Description", f.Description}};
      // Only a non-empty object is written; a schema of another kind, or {}, comes back as a null
      // pointer.
      if (f.Schema && f.Schema->is_object() && !f.Schema->empty()) e["Schema"] = *f.Schema;
      if (!f.Example.empty()) e["Example"] = f.Example;
      if (!f.MadeBy.empty()) e["MadeBy"] = f.MadeBy;
      if (!f.ValueFrom.empty()) e["ValueFrom"] = f.ValueFrom;
      if (!f.AdvancedBy.empty()) e["AdvancedBy"] = f.AdvancedBy;
      if (f.ExamplesByPath && f.ExamplesByPath->is_object() && !f.ExamplesByPath->empty()) {
        e["ExamplesByPath"] = *f.ExamplesByPath;
      }
      if (!f.PathFrom.empty()) e["PathFrom"] = f.PathFrom;
      files.push_back(std::move(e));
    }
    j["InputFiles"] = std::move(files);
  }
  if (!c.Samples.empty()) {
    json samples = json::object();
    for (const auto& [name, value] : c.Samples) samples[name] = value;
    j["Samples"] = samples;
  }
  if (!c.ExampleNeeds.empty()) j["ExampleNeeds"] = c.ExampleNeeds;
  return j;
}

// Missing keys and values of another type read as empty text, so decoding goes on with defaults
// instead of throwing. The two helpers below follow the same rule with false and an empty list.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Entries that are not strings are dropped one by one: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}
// Calls fn for the object entries in order and skips the others; null, which listOrNull writes for
// an empty list, means no calls.
template <class F>
void eachObject(const json& j, const char* key, F fn) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& v : *it) {
    if (v.is_object()) fn(v);
  }
}

}  // namespace

StaticExitCode gatewayTokenMissingExit() { return {20, frame::reasons::kDesktopNotAttached, "TARVO_GATEWAY_TOKEN is not set"}; }
// One reason can stand under several codes and one code under several reasons:
// remote_write_outcome_unknown is listed for 11, 130 and 143, and 130 also carries the cancelled
// reason. Only code and reason together identify an entry. 130 and 143 are 128 plus the signal
// number, 2 for SIGINT and 15 for SIGTERM.
std::vector<StaticExitCode> remoteWriteClaimExits() {
  return {{11, "remote_write_outcome_unknown",
           "An earlier run claimed this write and ended before its answer was recorded: check the remote side "
           "before deleting the claim in error.details.claimPath"},
          {30, "remote_write_in_progress", "Another run is sending the same write"},
          {11, errors::reasons::kMcpRateLimited,
           "The service turned the write away for a rate limit before it ran: nothing was done and nothing was sent "
           "again; run the same command after error.retry_after_ms"},
          {30, "remote_write_claim_damaged", "The claim file guarding the write is unreadable"},
          {30, "remote_write_claim_unavailable",
           "No claim can be kept where the write's claim belongs (a folder that cannot be made or written, a link to "
           "nowhere, a file in its place): nothing was sent"},
          {30, "remote_write_unrecorded",
           "The service accepted the write and its answer (error.details.answer) could not be recorded: do not send "
           "it again"},
          {130, "remote_write_outcome_unknown",
           "Interrupted (SIGINT) while a write was on its way and no answer came within the grace period: check "
           "before deleting the claim in error.details.claimPath"},
          {143, "remote_write_outcome_unknown", "Stopped (SIGTERM) while a write was on its way, as for 130"},
          {130, errors::reasons::kRequestCanceled,
           "Interrupted (SIGINT) before all its writes were sent: those not sent keep no claim and are left for the "
           "rerun"},
          {143, errors::reasons::kRequestCanceled, "Stopped (SIGTERM) before all its writes were sent, as for 130"}};
}

// Entries already present keep their place and their wording, since descriptions are not compared.
// A command can therefore list its own text for a pair first and call this afterwards; a second
// call adds nothing.
void addRemoteWriteClaimExits(std::vector<StaticExitCode>& exits) {
  for (StaticExitCode e : remoteWriteClaimExits()) {
    const bool given = std::ranges::any_of(exits, [&](const StaticExitCode& x) { return x.Code == e.Code && x.Reason == e.Reason; });
    if (!given) exits.push_back(std::move(e));
  }
}

// `after` completes both sentences, so it should read well behind the colon, for SIGINT and
// SIGTERM alike.
std::vector<StaticExitCode> interruptedRunExits(std::string_view after) {
  return {{130, errors::reasons::kCliWaitCancelled, fmt::format("Interrupted (SIGINT) before it finished: {}", after)},
          {143, errors::reasons::kCliWaitCancelled, fmt::format("Stopped (SIGTERM) before it finished: {}", after)}};
}

// Has the same code and reason as an entry of remoteWriteClaimExits. When this one is in the list
// first, addRemoteWriteClaimExits leaves that entry out and this description is the one shown.
StaticExitCode stateUpdateHeldExit() {
  return {30, "remote_write_in_progress",
          "Another run is updating this run's state (error.details.holderPid), or saved it after this run read it "
          "(error.details.foundRevision): run the command again once it ends"};
}

StaticExitCode gatewayUnreachableExit() { return {13, frame::reasons::kTransportError, "The gateway could not be reached"}; }
StaticExitCode missingInputFileExit() {
  return {30, frame::reasons::kInvalidParameterValue, "An input file it names does not exist or is not readable"};
}
StaticExitCode invalidInputDataExit() {
  return {30, frame::reasons::kInvalidData, "An input file or value does not hold what the command needs"};
}
StaticExitCode invalidInputFileExit() {
  return {30, frame::reasons::kInvalidInputFile, "An input file it names does not hold the JSON object it must"};
}
StaticExitCode workspaceContextMissingExit() {
  return {30, "workspace_context_required", "Neither --workspace-root nor TARVO_WORKSPACE_ROOT names the workspace"};
}
StaticExitCode preparedNothingExit() {
  return {30, errors::reasons::kCollectionIncomplete,
          "Nothing was prepared (status failed): the result, with its source failures, is the error's details"};
}
StaticExitCode conflictingFlagsExit() {
  return {39, frame::reasons::kConflictingFlags, "Flags that exclude each other were given together, or none of them"};
}

// Flags are given without dashes: {"file", "text"} yields "Give one of: --file --text." The
// description is finished before the vector is moved into the result.
StaticConstraint oneOfFlags(std::vector<std::string> flags) {
  std::string description = "Give one of:";
  for (const std::string& f : flags) description += " --" + f;
  return {"one_of", std::move(flags), description + "."};
}

// parse throws on malformed text, so `text` must be valid JSON; the result is a new object on each
// call, not shared between contracts.
std::shared_ptr<json> staticInputSchema(std::string_view text) { return std::make_shared<json>(json::parse(text)); }

// Schema and example stay empty because the caller is told to pass the file on unchanged, not to
// write one.
StaticInputFile producedInputFile(std::string flag, std::string format, std::string what) {
  return {std::move(flag), std::move(format), std::move(what) + "; pass it on as that command wrote it, never written by hand",
          nullptr, ""};
}

StaticInputFile producedInputFile(std::string flag, std::string format, std::string what, std::string madeBy) {
  StaticInputFile f = producedInputFile(std::move(flag), std::move(format), std::move(what));
  f.MadeBy = std::move(madeBy);
  return f;
}

// Format "id" marks a value taken from printed output rather than a file. The braces fill the
// members up to MadeBy, and ValueFrom, the next one, is set by name.
StaticInputFile printedIdInput(std::string name, std::string what, std::string madeBy, std::string from) {
  StaticInputFile f{std::move(name), "id", std::move(what) + "; pass it on as that command printed it, never written by hand",
                    nullptr, "", std::move(madeBy)};
  f.ValueFrom = std::move(from);
  return f;
}

// The description is used as given; unlike the two helpers above, no advice on passing it on is
// appended.
StaticInputFile savedStateInput(std::string name, std::string what, std::string madeBy) {
  return {std::move(name), "state", std::move(what), nullptr, "", std::move(madeBy)};
}

// describeInputFileFlag searches usage text for this exact sentence to avoid adding it twice, so
// both must get it from here.
std::string inputFileUsageNote(std::string_view format) {
  return fmt::format("{} file: format and example under input_files of this command's sellbox schema", format);
}

// Names the command does not have are skipped silently. The note is appended without looking for
// an earlier one, so a second call for the same flag repeats it.
void notePrintedIdFlags(cobracmd::Command& cmd, std::initializer_list<std::string_view> flags) {
  for (std::string_view name : flags) {
    if (cobracmd::Flag* f = cmd.Flags().Lookup(name)) f->Usage += std::string(kPrintedIdNote);
  }
}

// False means the command has no such flag and nothing changed; a note already there still gives
// true.
bool describeInputFileFlag(cobracmd::Command& cmd, std::string_view flag, std::string_view format) {
  cobracmd::Flag* f = cmd.Flags().Lookup(flag);
  if (f == nullptr) return false;
  const std::string note = inputFileUsageNote(format);
  // Empty usage becomes the bare note, while "Rows to write" becomes "Rows to write (JSON file:
  // ...)". A repeat with the same format changes nothing, but another format makes a different
  // note and is added as well.
  if (f->Usage.find(note) == std::string::npos) f->Usage += f->Usage.empty() ? note : " (" + note + ")";
  return true;
}

// Indent -1 gives one compact line. The replace handler swaps bytes that are not UTF-8 for the
// replacement character; the default handler would throw while the annotation is being read.
std::string encodeStaticContract(const StaticCommandContract& contract) {
  return encodeContract(contract).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A result that carries the counts record may end 1 when it made nothing:
// declaring the record declares that exit, so no command of items can carry
// one without it.
void declareMadeNothingExit(StaticCommandContract& c) {
  const bool carries = std::ranges::any_of(
      c.OutputFields, [](const StaticOutputField& f) { return f.Name == agentcontract::kOutcomeCountsKey; });
  if (!carries) return;
  // An entry with this code and reason that the command declared itself is kept, with its own
  // description, and no second one is added.
  const bool given = std::ranges::any_of(c.ExitCodes, [](const StaticExitCode& e) {
    return e.Code == 1 && e.Reason == frame::reasons::kCommandReportedFailure;
  });
  if (!given) {
    c.ExitCodes.push_back(reportedFailureExit(
        "Nothing was made: every item failed or was left out (outcomeCounts.made 0; its reason is the subreason); "
        "the result with each item's error is in error.details"));
  }
}

}  // namespace

// The name comes from the same constant declareMadeNothingExit looks for, so listing this field in
// OutputFields is what brings in exit 1.
StaticOutputField outcomeCountsOutputField() {
  return {agentcontract::kOutcomeCountsKey, "object",
          "The items to make and what came of them: total, made, failed, pending, skipped and a summary (\"1 of 2 "
          "made, 1 failed\"); none made ends 1, a partial result or nothing to do exits 0"};
}

// The builder is stored and runs later, so whatever it captures must still be valid when the
// annotation is first read. The command is returned to let calls be chained, and null passes
// through.
cobracmd::Command* attachStaticContract(cobracmd::Command* cmd, StaticContractFunc contract) {
  if (!cmd) return nullptr;
  // Readers get the contract back through its encoding, exactly as when it
  // was encoded at once (text that is not UTF-8 replaced, empty objects null).
  cmd->SetLazyAnnotation(std::string(kStaticContract), [build = std::move(contract)] {
    // An empty builder gives empty text, which staticCommandContractFor reports as not found, and
    // it does not count as a build.
    if (!build) return std::string();
    contractsBuilt.fetch_add(1, std::memory_order_relaxed);
    StaticCommandContract built = build();
    // Done on the built value just before encoding, so contracts from either overload get the exit
    // and the builder need not know of it.
    declareMadeNothingExit(built);
    return encodeStaticContract(built);
  });
  return cmd;
}

// The closure owns a copy, so the caller's contract may go away or change after this call without
// effect on what is read.
cobracmd::Command* attachStaticContract(cobracmd::Command* cmd, const StaticCommandContract& contract) {
  return attachStaticContract(cmd, [contract] { return contract; });
}

// The mark is an annotation with the text "true"; refusesUnknownFlags accepts that exact value and
// treats a null command as not marked.
cobracmd::Command* refuseUnknownFlags(cobracmd::Command* cmd) {
  if (cmd) cmd->Annotations[std::string(kRefuseUnknownFlags)] = "true";
  return cmd;
}

bool refusesUnknownFlags(const cobracmd::Command* cmd) {
  return cmd && cmd->Annotation(kRefuseUnknownFlags) == "true";
}

void wantStaticExampleFiles() { exampleFilesWanted.store(true, std::memory_order_relaxed); }
bool staticExampleFilesWanted() { return exampleFilesWanted.load(std::memory_order_relaxed); }

std::size_t staticContractsBuilt() { return contractsBuilt.load(std::memory_order_relaxed); }

// Undoes encodeContract. A null command, an empty annotation, or text that is not a JSON object
// gives found == false with a default contract, so callers must test found before trusting the
// values. Inside a valid object, a missing or mistyped member falls back to its default and the
// rest is still read.
ContractLookup staticCommandContractFor(const cobracmd::Command* cmd) {
  ContractLookup out;
  if (!cmd) return out;
  const std::string text = cmd->Annotation(kStaticContract);
  if (text.empty()) return out;
  json j = jsonstrict::DecodeOrDiscarded<json>(text);
  if (j.is_discarded() || !j.is_object()) return out;
  StaticCommandContract& c = out.contract;
  c.Mutating = flag(j, "Mutating");
  c.RequiresYes = flag(j, "RequiresYes");
  c.SupportsStdin = flag(j, "SupportsStdin");
  c.SupportsDryRun = flag(j, "SupportsDryRun");
  c.Paginated = flag(j, "Paginated");
  c.Idempotent = flag(j, "Idempotent");
  c.JQExample = str(j, "JQExample");
  c.CursorParam = str(j, "CursorParam");
  c.LimitParam = str(j, "LimitParam");
  if (auto rf = j.find("RequiredFlags"); rf != j.end() && rf->is_object()) {
    for (auto& [name, v] : rf->items()) {
      if (v.is_boolean()) c.RequiredFlags[name] = v.get<bool>();
    }
  }
  eachObject(j, "Positionals", [&](const json& v) {
    // Reads is fetched once because the choice below compares it twice; text other than the two
    // known words becomes None.
    const std::string reads = str(v, "Reads");
    c.Positionals.push_back({str(v, "Name"), str(v, "Type"), str(v, "Description"), flag(v, "Required"),
                             strings(v, "Enum"),
                             reads == "file"             ? PositionalRead::File
                             : reads == "file_or_inline" ? PositionalRead::FileOrInline
                                                         : PositionalRead::None});
  });
  eachObject(j, "Constraints", [&](const json& v) {
    c.Constraints.push_back({str(v, "Kind"), strings(v, "Params"), str(v, "Description")});
  });
  eachObject(j, "OutputFields", [&](const json& v) {
    c.OutputFields.push_back({str(v, "Name"), str(v, "Type"), str(v, "Description")});
  });
  eachObject(j, "ExitCodes", [&](const json& v) {
    auto code = v.find("Code");
    // A missing or non-integer code reads as 0, and the entry is kept with its reason and
    // description.
    int n = (code != v.end() && code->is_number_integer()) ? code->get<int>() : 0;
    c.ExitCodes.push_back({n, str(v, "Reason"), str(v, "Description")});
  });
  // Null, as written for absent or empty metadata, is not an object, so the pointer stays null.
  if (auto m = j.find("Metadata"); m != j.end() && m->is_object()) c.Metadata = std::make_shared<json>(*m);
  if (auto s = j.find("InputSchema"); s != j.end() && s->is_object()) c.InputSchema = std::make_shared<json>(*s);
  c.InputSchemaSHA256 = str(j, "InputSchemaSHA256");
  eachObject(j, "InputFiles", [&](const json& v) {
    // The braces depend on the member order of StaticInputFile, from Flag to AdvancedBy. A member
    // inserted among them would shift the values after it, many of which are strings and would
    // still compile.
    StaticInputFile f{str(v, "Flag"), str(v, "Format"), str(v, "Description"), nullptr, str(v, "Example"),
                      str(v, "MadeBy"), str(v, "ValueFrom"), str(v, "AdvancedBy")};
    if (auto s = v.find("Schema"); s != v.end() && s->is_object()) f.Schema = std::make_shared<json>(*s);
    if (auto s = v.find("ExamplesByPath"); s != v.end() && s->is_object()) {
      f.ExamplesByPath = std::make_shared<json>(*s);
    }
    f.PathFrom = str(v, "PathFrom");
    c.InputFiles.push_back(std::move(f));
  });
  if (auto s = j.find("Samples"); s != j.end() && s->is_object()) {
    for (auto& [name, v] : s->items()) {
      if (v.is_string()) c.Samples[name] = v.get<std::string>();
    }
  }
  c.ExampleNeeds = str(j, "ExampleNeeds");
  // Set only after every member has been read, so found never goes with a contract that was
  // refused above.
  out.found = true;
  return out;
}

// Builds one sentence and adds the final period itself, so `read` should come without one. With "A
// rejected draft" and "read its status" the text starts "A rejected draft is an outcome" and ends
// "exits 0; read its status."
std::string reportedOutcomeHelp(std::string_view outcome, std::string_view read) {
  return std::string(outcome) +
         " is an outcome, not a failure of the command: it is printed as the data of a success envelope and exits "
         "0; " + std::string(read) + ".";
}

// Each call adds another paragraph, so a command with two outcomes can call it twice, but
// repeating a call repeats the text. Short must be set before the call if Long is empty, because
// it is copied into Long here.
void endHelpWithReportedOutcome(cobracmd::Command& cmd, std::string_view outcome, std::string_view read) {
  // The help shows the short text when the long one is empty: it stays first.
  cmd.Long = (cmd.Long.empty() ? cmd.Short : cmd.Long) + "\n\n" + reportedOutcomeHelp(outcome, read);
}

}  // namespace sellbox::app
