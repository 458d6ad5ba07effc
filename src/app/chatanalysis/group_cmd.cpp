/*
 * Builds the chat-analysis command group from a table of names and builder functions, and renders
 * its compact help. Each table entry is registered as a lazy child, so its builder runs later,
 * with a copy of the shared inputs. A child that was built gets a help function of its own before
 * the group receives it. The help texts are put together when help is asked for, from the
 * command's place in the tree at that moment.
 */
#include "app/chatanalysis/group_cmd.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/diag_data_cmd.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/collect/failure_summary_cmd.hpp"
#include "app/chatanalysis/filters/filter_conversations_cmd.hpp"
#include "app/chatanalysis/filters/filter_id_cmd.hpp"
#include "app/chatanalysis/filters/filter_messages_cmd.hpp"
#include "app/chatanalysis/selection/finalize_buyers_cmd.hpp"
#include "app/chatanalysis/collect/fetch_conversations.hpp"
#include "app/chatanalysis/fetch_messages_cmd.hpp"
#include "app/chatanalysis/get_date_cmd.hpp"
#include "app/chatanalysis/collect/merge_messages_cmd.hpp"
#include "app/chatanalysis/reply/prepare_reply_context_cmd.hpp"
#include "app/chatanalysis/reception/reception_strategy_cmd.hpp"
#include "app/chatanalysis/reply/render_selection_messages_cmd.hpp"
#include "app/chatanalysis/reply/reply_identity.hpp"
#include "app/chatanalysis/reply/reply_plan.hpp"
#include "app/chatanalysis/reply/seal_reply_preview_cmd.hpp"
#include "app/chatanalysis/reply/send_message_cmd.hpp"
#include "app/chatanalysis/ready/render_compact_cmd.hpp"
#include "app/chatanalysis/selection/select_buyers_cmd.hpp"
#include "app/chatanalysis/reception/silence_cmd.hpp"
#include "app/chatanalysis/collect/split_conversations_cmd.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/command_path.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using cobracmd::Command;
using ChatGroupChild = std::unique_ptr<Command>;

// What the builders draw on, copied into the closure of each lazy child. The shared pointers keep
// the store and the runner alive as long as a closure exists. flags is a plain pointer, so the
// GlobalFlags object must outlive the command tree.
struct ChatGroupInputs {
  std::shared_ptr<cache::Store> store;
  GlobalFlags* flags = nullptr;
  std::shared_ptr<executor::Runner> runner;
};

using ChatGroupBuilder = ChatGroupChild (*)(const ChatGroupInputs&);

// One entry per child in attachment order, under the name its command
// carries (none has aliases): each is built only when the invocation
// reaches it or something lists the group, so a run of one command builds
// that command alone. A builder that gives no command leaves its slot out.
struct ChatGroupEntry {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table can capture nothing; whatever a builder
  // needs has to come through ChatGroupInputs.
  ChatGroupBuilder build;
};

// To add a command, put its exact command name beside its builder: lookup goes by the name here
// before the command exists. Builders of commands that call tools pass on store, flags and runner,
// the others ignore the inputs.
const ChatGroupEntry kChatGroupChildren[] = {
    {"get-date", [](const ChatGroupInputs&) { return newChatAnalysisGetDateCommand(); }},
    {"run", [](const ChatGroupInputs& in) { return newChatAnalysisDownloadRunCommand(in.store, *in.flags, in.runner); }},
    {"read-ready", [](const ChatGroupInputs&) { return newChatAnalysisDownloadReadReadyCommand(); }},
    {"read-acquisition-stats", [](const ChatGroupInputs&) { return newChatAnalysisDownloadReadAcquisitionStatsCommand(); }},
    {"status", [](const ChatGroupInputs&) { return newChatAnalysisDownloadStatusCommand(); }},
    {"retry", [](const ChatGroupInputs& in) { return newChatAnalysisDownloadRetryCommand(in.store, *in.flags, in.runner); }},
    {"object-gc", [](const ChatGroupInputs&) { return newChatAnalysisObjectGCCommand(); }},
    {"generate-filter-id", [](const ChatGroupInputs&) { return newChatAnalysisGenerateFilterIDCommand(); }},
    {"fetch-conversations", [](const ChatGroupInputs& in) {
      return newChatAnalysisFetchConversationsCommand(in.store, *in.flags, in.runner);
    }},
    {"fetch-messages", [](const ChatGroupInputs& in) { return newChatAnalysisFetchMessagesCommand(in.store, *in.flags, in.runner); }},
    {"filter-conversations", [](const ChatGroupInputs&) { return newChatAnalysisFilterConversationsCommand(); }},
    {"filter-messages", [](const ChatGroupInputs&) { return newChatAnalysisFilterMessagesCommand(); }},
    {"finalize-filter-buyers", [](const ChatGroupInputs&) { return newChatAnalysisFinalizeFilterBuyersCommand(); }},
    {"select-buyers", [](const ChatGroupInputs&) { return newChatAnalysisSelectBuyersCommand(); }},
    {"seal-reply-preview", [](const ChatGroupInputs&) { return newChatAnalysisSealReplyPreviewCommand(); }},
    {"render-selection-messages", [](const ChatGroupInputs&) { return newChatAnalysisRenderSelectionMessagesCommand(); }},
    {"prepare-reply-context", [](const ChatGroupInputs& in) {
      return newChatAnalysisPrepareReplyContextCommand(in.store, *in.flags, in.runner);
    }},
    {"seal-reply-plan", [](const ChatGroupInputs&) { return newChatAnalysisSealReplyPlanCommand(); }},
    {"render-compact", [](const ChatGroupInputs&) { return newChatAnalysisRenderCompactCommand(); }},
    {"failure-summary", [](const ChatGroupInputs&) { return newChatAnalysisFailureSummaryCommand(); }},
    {"split-conversations", [](const ChatGroupInputs&) { return newChatAnalysisSplitConversationsCommand(); }},
    {"merge-messages", [](const ChatGroupInputs&) { return newChatAnalysisMergeMessagesCommand(); }},
    {"calc-silence", [](const ChatGroupInputs&) {
      // Passes a function and not a time value, so the time is read when the command calls it
      // rather than when it is built.
      return newChatAnalysisCalcSilenceCommandWithClock([] { return std::chrono::system_clock::now(); });
    }},
    {"resolve-id", [](const ChatGroupInputs& in) { return newChatAnalysisResolveIDCommand(in.store, *in.flags, in.runner); }},
    {"send-message", [](const ChatGroupInputs& in) { return newChatAnalysisSendMessageCommand(in.store, *in.flags, in.runner); }},
    {"collect-diag-data", [](const ChatGroupInputs& in) { return newChatAnalysisCollectDiagDataCommand(in.store, *in.flags, in.runner); }},
    {"reception-strategy", [](const ChatGroupInputs& in) {
      return newChatAnalysisReceptionStrategyCommand(in.store, *in.flags, in.runner);
    }},
};

// Cuts white space at the end only. Leading spaces stay, because flag lines are indented to keep
// their columns: "  --x  " followed by a newline becomes "  --x".
std::string chatGroupTrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// A list that holds nothing but hidden flags counts as empty, so that no heading is printed above
// an empty section.
bool chatGroupAnyVisible(const std::vector<cobracmd::Flag*>& flags) {
  for (const cobracmd::Flag* f : flags) {
    if (!f->Hidden) return true;
  }
  return false;
}

// Help keeps the standard layout: the description, an empty line, then the
// command's usage text.
void chatGroupPrintHelp(Command& cmd, const std::string& usage) {
  std::string out;
  // The long description wins over the short one. With both empty the output starts directly at
  // the usage text, without an empty line before it.
  const std::string& about = cmd.Long.empty() ? cmd.Short : cmd.Long;
  if (!about.empty()) out += chatGroupTrimRight(about) + "\n\n";
  out += usage;
  cmd.OutOrStdout() << out;
}

void chatGroupStandardHelp(Command& cmd, const cobracmd::Args&) {
  std::string out;
  const std::string& about = cmd.Long.empty() ? cmd.Short : cmd.Long;
  if (!about.empty()) out += chatGroupTrimRight(about) + "\n\n";
  // Here the usage is the command's own UsageString and not a compact text. A command that neither
  // runs nor has subcommands prints its description alone.
  if (cmd.Runnable() || cmd.HasSubCommands()) out += cmd.UsageString();
  cmd.OutOrStdout() << out;
}

}  // namespace

std::string groupUsage(Command& group) {
  std::string out = "Usage:\n  " + group.CommandPath() + " [command]\n\nCommands:";
  // Listing the group builds its lazy children, so showing group help costs more than running one
  // command. A slot whose builder returned null does not appear.
  for (Command* child : group.Commands()) {
    if (!child->IsAvailableCommand() || child->Name() == "help") continue;
    out += "\n  " + child->Name();
  }
  out += "\n\nRun \"" + group.CommandPath() + " [command] --help\" for command flags.\n";
  out += "Shared global flags remain available; run \"sellbox --help\" for details.\n";
  return out;
}

// Each section after the use line brings its own empty line in front, so leaving one out leaves no
// gap. A runnable command with no example and no visible flags gives just the heading, its use
// line and a final newline.
std::string compactCommandUsage(Command& cmd) {
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (!cmd.Example.empty()) out += "\n\nExamples:\n" + cmd.Example;
  const std::vector<cobracmd::Flag*> local = cmd.LocalFlags();
  // The trailing newline of the flag table is trimmed, since the section after it starts with its
  // own two newlines; otherwise the gap would grow.
  if (chatGroupAnyVisible(local)) out += "\n\nFlags:\n" + chatGroupTrimRight(cobracmd::FlagUsages(local));
  // One visible inherited flag is enough to print this line. Its wording is fixed and not derived
  // from the flags that were found.
  if (chatGroupAnyVisible(cmd.InheritedFlags())) {
    out += "\n\nShared output flags: --compact-output, --fields, --jq; see \"sellbox --help\" for all globals.";
  }
  out += "\n";
  return out;
}

namespace {

void chatGroupCompactHelp(Command& cmd, const cobracmd::Args&) {
  chatGroupPrintHelp(cmd, compactCommandUsage(cmd));
}

// The group's compact help must not reach its children: each direct child
// renders the standard help of its own, a few the compact usage.
void chatGroupSetChildHelp(Command& child) {
  // Set for every child first and then replaced for the names listed below, so a new command has
  // the standard help unless it is added to that list.
  child.SetHelpFunc(chatGroupStandardHelp);
  for (std::string_view name : {"run", "select-buyers", "seal-reply-preview", "render-selection-messages",
                                "send-message"}) {
    if (child.Name() == name) child.SetHelpFunc(chatGroupCompactHelp);
  }
  if (child.Name() == "reception-strategy") {
    // Only the save subcommand becomes compact, while reception-strategy itself keeps the standard
    // help. If save is not found, nothing changes.
    if (Command* save = compat::findCommandByName(&child, "save")) save->SetHelpFunc(chatGroupCompactHelp);
  }
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisWorkflowCommand(std::shared_ptr<cache::Store> store,
                                                                  GlobalFlags& flags,
                                                                  std::shared_ptr<executor::Runner> runner) {
  std::unique_ptr<Command> group = newCommandGroup("chat-analysis", "Veltrix chat and reception analysis workflow");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it

  // Copied by value into each closure below, because this local is gone by the time a child is
  // built.
  const ChatGroupInputs inputs{std::move(store), &flags, std::move(runner)};
  for (const ChatGroupEntry& entry : kChatGroupChildren) {
    group->AddLazyCommand(std::string(entry.name), {}, [inputs, entry]() -> ChatGroupChild {
      ChatGroupChild child = entry.build(inputs);
      // A null child has no help to set; it is passed on as null, which leaves its slot out of the
      // group.
      if (child) chatGroupSetChildHelp(*child);
      return child;
    });
  }
  group->SetHelpFunc([](Command& cmd, const cobracmd::Args&) { chatGroupPrintHelp(cmd, groupUsage(cmd)); });
  return group;
}

std::unique_ptr<cobracmd::Command> workflowChild(const WorkflowGroupInputs& inputs) {
  // The constructor takes the flags by reference, so a null pointer cannot be passed on; the
  // caller gets no command instead.
  if (inputs.flags == nullptr) return nullptr;
  return newChatAnalysisWorkflowCommand(inputs.store, *inputs.flags, inputs.runner);
}

}  // namespace sellbox::app::chatanalysis
