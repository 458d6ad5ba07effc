// `sellbox workflow chat-analysis filter-messages`: keeps the conversations
// whose buyer messages show chosen catalogue behaviours and writes them as a
// named filter result.
#include "app/chatanalysis/filters/filter_messages_cmd.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/chatanalysis/filters/filter_params_file.hpp"
#include "app/chatanalysis/filters/message_filter.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::chatanalysis {

namespace {

// A repeatable text flag that keeps each value whole (no comma splitting).
class FmcmdStringArray final : public cobracmd::Value {
 public:
  // The vector is borrowed, not owned: whoever registers the flag must keep it alive for as long
  // as the flag can be parsed or printed.
  explicit FmcmdStringArray(std::vector<std::string>* target) : target_(target) {}
  // Appends one entry per occurrence and accepts any text, so giving the flag twice yields two
  // entries, while a single "a,b" stays one entry. Nothing is validated here.
  std::expected<void, errors::Error> Set(std::string_view text) override {
    target_->emplace_back(text);
    return {};
  }
  // Display form only. Commas inside values are not escaped, so one value "a,b" and two values "a"
  // and "b" both print as [a,b]; do not parse this text back into values. An empty list prints as
  // [].
  [[nodiscard]] std::string String() const override {
    std::string out = "[";
    for (std::size_t i = 0; i < target_->size(); ++i) {
      if (i > 0) out += ",";
      out += (*target_)[i];
    }
    return out + "]";
  }
  [[nodiscard]] std::string Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* target_;
};

// Gathers the variables that the flags and the parameter file write to in one object, so that a
// single owner can keep them all alive until the command has run.
struct FmcmdState {
  FilterMessagesOptions options;
  FilterParamsFileOptions files;
};

}  // namespace

// Registers the flags against a shared state object, attaches the static contract, and then
// installs the handler. Flags have to exist before the later steps that look them up by name, hide
// them or describe them.
std::unique_ptr<cobracmd::Command> newChatAnalysisFilterMessagesCommand() {
  auto cmd = cobracmd::NewCommand(
      "filter-messages", "Filter buyer messages with predefined multilingual behavior intents");
  cmd->Example =
      "  sellbox workflow chat-analysis filter-messages --filter-description 'Buyers asking for samples' "
      "--message-file data/messages_self.json --behavior-id sample_request\n"
      "  sellbox workflow chat-analysis filter-messages --filter-description 'Buyers asking for samples' "
      "--message-file data/messages_self.json --behavior-id sample_request --format json";
  cmd->ArgsRule = cobracmd::NoArgs();
  // Flags hold raw pointers into this object, and this function returns before any of them is
  // parsed. The copy captured by Run is what keeps the object alive afterwards; dropping that
  // capture would leave the flags pointing at freed memory.
  auto state = std::make_shared<FmcmdState>();
  FilterMessagesOptions& o = state->options;
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&o.MessageFile, flagnames::kFlagMessageFile, "", "",
              "data/messages_*.json, messages_convfilter_*.json, or messages_msgfilter_*.json input");
  addChatAnalysisReadyInputFlags(f, &o.ReadyManifestFile, &o.ReadyToken, "--message-file");
  f.StringVar(&o.ConversationFile, flagnames::kFlagConversationFile, "", "",
              "Optional convfilter/msgfilter conversation subset used with Ready manifest input");
  // The default repeats the initializer in FilterMessagesOptions, which callers that build the
  // options without this command receive. Change the two together; the same goes for the "any"
  // defaults of the sender and match-mode flags.
  f.StringVar(&o.OutputDir, flagnames::kFlagOutputDir, "", "sessions",
              "Delivery-local sessions root for Ready-manifest outputs");
  f.StringVar(&o.FilterName, "filter-name", "", "", "Lowercase output suffix using letters, digits, _ or -");
  f.StringVar(&o.FilterDescription, flagnames::kFlagFilterDescription, "", "",
              "Human-readable message filter intent stored in output metadata");
  // The flag set takes ownership of the adapter, but the collected values land in the options,
  // where the handler reads them.
  f.Var(std::make_unique<FmcmdStringArray>(&o.Keywords), "keyword", "",
        "Literal multilingual keyword; repeat once per keyword");
  f.StringVar(&o.Sender, "sender", "", "any", "Message participant scope: any, buyer, seller, or both");
  f.StringVar(&o.MatchMode, "match-mode", "", "any", "Keyword mode across the conversation: any or all");
  f.Var(std::make_unique<FmcmdStringArray>(&o.BehaviorIDs), "behavior-id", "",
        "Predefined buyer behavior id; repeat for multiple behaviors");
  f.Var(std::make_unique<FmcmdStringArray>(&o.BehaviorCategories), "behavior-category", "",
        "Predefined buyer behavior category; expands to all child behaviors");
  f.StringVar(&o.BehaviorMatchMode, "behavior-match-mode", "", "any",
              "How multiple selected behaviors match: any or all");
  addChatAnalysisFilterParamsFileFlags(*cmd, state->files);
  // Both names were registered by the call just above, so this loop cannot move in front of it.
  for (std::string_view flag : {"json-file", "params-file"}) (void)describeInputFileFlag(*cmd, flag, "JSON");
  // An empty list is no default worth showing in help.
  for (std::string_view list : {"keyword", "behavior-id", "behavior-category"}) f.Lookup(list)->DefValue.clear();
  // Hidden flags still parse and still fill the options. These four are also absent from the
  // bindings in Run, so a parameter file containing "keyword" is refused as having an unknown key.
  for (std::string_view hidden : {"filter-name", "keyword", "sender", "match-mode"}) {
    (void)f.MarkHidden(hidden);
  }
  registerOutputFlagsWithDefault(*cmd, "json");

  (void)describeInputFileFlag(*cmd, "message-file", "JSON");
  (void)describeInputFileFlag(*cmd, "conversation-file", "JSON");
  // The lambda captures nothing, so the contract cannot depend on flag values or on the state of a
  // run.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        producedInputFile("message-file", "json", "A data/messages_*.json fetch-messages wrote, or a messages_convfilter_*.json or messages_msgfilter_*.json an earlier filter wrote",
                          "sellbox workflow chat-analysis fetch-messages --input-file ./data/conversations_self.json"),
        producedInputFile("conversation-file", "json", "A conversations_convfilter_*.json or conversations_msgfilter_*.json subset an earlier filter wrote, used with --ready-manifest-file"),
        readyManifestInputFile(),
    };
    // Yields two entries, one for json-file and one for params-file, that share this schema. Its
    // nine properties must match the nine bindings in Run: the schema tells callers what they may
    // write, while the bindings decide what is accepted.
    for (StaticInputFile& f : filterParamsInputFiles(
             "flag names without dashes (behavior-id and behavior-category lists of strings)",
             R"({"type":"object","properties":{
  "message-file":{"type":"string"},"ready-manifest-file":{"type":"string"},"ready-token":{"type":"string"},
  "conversation-file":{"type":"string"},"output-dir":{"type":"string"},"filter-description":{"type":"string"},
  "behavior-id":{"type":"array","items":{"type":"string"}},
  "behavior-category":{"type":"array","items":{"type":"string"}},
  "behavior-match-mode":{"type":"string","enum":["any","all"]}},"additionalProperties":false,
  "example":{"message-file":"sessions/Ab12Cd34/filters/messages_convfilter_unread.json",
             "filter-description":"Buyers asking about a product","behavior-category":["product_consultation"],
             "behavior-match-mode":"any"}})")) {
      // Moving the element out is fine because the vector is a temporary that lives only for this
      // loop.
      contract.InputFiles.push_back(std::move(f));
    }
    contract.Idempotent = true;
    contract.RequiredFlags = {{"filter-description", true}};
    // Two separate conditions: one on where the messages come from, one on how behaviours are
    // selected. The hidden keyword flags take part in neither.
    contract.Constraints = {{"one_of",
                             {"message-file", "ready-manifest-file"},
                             "Provide exactly one message source: a legacy message file or Ready manifest/token pair."},
                            oneOfFlags({"behavior-id", "behavior-category"})};
    // The first row corresponds to the error decodeChatAnalysisFilterFileParams returns for an
    // unknown key, which is raised before any file value reaches the options.
    contract.ExitCodes = {
        {35, reasons::kUnknownParameter,
         "--json-file or --params-file holds a key that is no flag of this command; the message names it"},
        {39, reasons::kConflictingFlags, "--message-file and Ready input were given together: give one message source"}};
    // An id of the buyer-behavior catalogue: any other is refused.
    contract.Samples["behavior-id"] = "sample_request";
    // These rows describe the payload returned by filterMessages. Nothing here compares the two,
    // so a field added to or renamed in the payload needs the same edit in this list.
    contract.OutputFields = withChatAnalysisReadyProvenanceFields({
        {"status", "string", "success or partial_success when some message conversations failed to load"},
        {"output_file", "string", "Canonical conversations_msgfilter_<behavior-or-category>.json output path"},
        {"compact_file", "string", "Matching conversations_msgfilter_<behavior-or-category>.compact.md path"},
        {"message_file", "string", "Matching messages_msgfilter_<behavior-or-category>.json with full histories"},
        {"message_compact_file", "string", "Matching messages_msgfilter_<behavior-or-category>.compact.md path"},
        {"filter_id", "string", "Filter ID derived from a convfilter input or generated for data/msgfilter input"},
        {"behavior_ids", "array", "Selected predefined child behavior ids"},
        {"behavior_categories", "array", "Selected predefined behavior categories"},
        {"catalog_version", "string", "Version of the sellbox-owned multilingual behavior catalog"},
        {"source_conversation_count", "integer", "Number of canonical conversations in the paired convfilter file"},
        {"message_conversation_count", "integer", "Number of successfully collected conversation message records"},
        {"matched_conversation_count", "integer", "Number of matched canonical conversations"},
        {"failed_message_conversation_count", "integer", "Number of conversations whose message collection failed"},
    });
    return contract;
  });

  // Merges the parameter file into the options, runs the filter, writes the result and only then
  // cleans up. Each earlier failure returns at once, which leaves the parameter file in place for
  // another attempt.
  cmd->Run = [state](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    FilterMessagesOptions& opts = state->options;
    // Each pointer targets the same variable its flag writes, and its type selects the accepted
    // JSON type: behavior-id needs an array of strings, output-dir a string. The order here is
    // also the order of type checks, so with several wrong types the first one in this list is
    // reported.
    const std::vector<FilterParamBinding> bindings = {
        {"message-file", &opts.MessageFile},
        {"ready-manifest-file", &opts.ReadyManifestFile},
        {"ready-token", &opts.ReadyToken},
        {"conversation-file", &opts.ConversationFile},
        {"output-dir", &opts.OutputDir},
        {"filter-description", &opts.FilterDescription},
        {"behavior-id", &opts.BehaviorIDs},
        {"behavior-category", &opts.BehaviorCategories},
        {"behavior-match-mode", &opts.BehaviorMatchMode},
    };
    // Has to run before the filter because it may overwrite the options. With
    // --behavior-match-mode any on the command line and "all" in the file, the run uses "all" if
    // the file came through --json-file and "any" if it came through --params-file.
    auto file = loadChatAnalysisFilterParamsFile(c, state->files, bindings);
    if (!file) return std::unexpected(file.error());
    // The options are passed by value, so this call works on a copy. Moving them in instead would
    // empty MessageFile, which the clean-up below still needs.
    auto payload = filterMessages(opts);
    if (!payload) return std::unexpected(payload.error());
    if (auto wrote = writeChatAnalysisWorkflowResult(c, *payload, nullptr); !wrote) return wrote;
    // The message input and the output path are passed as protected, so a --json-file that names
    // either of them is not deleted.
    cleanupChatAnalysisFilterParamsFile(c, *file, {opts.MessageFile, commandOutputPath(&c)});
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
