// `sellbox desktop query` and `sellbox desktop bridge`.
#include <fmt/format.h>
#include "strutil/rfc3339.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include "app/desktop/commands.hpp"
#include "app/desktop/desktop.hpp"
#include "app/desktop/flags.hpp"
#include "app/desktop/reasons.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/interrupt_grace.hpp"
#include "app/frame/commands/version.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::desktop {
namespace {

// The bridge's own stop: requests in flight get this long to be answered.
constexpr std::chrono::seconds kBridgeShutdownGrace{5};

using Json = jsonstrict::Value;

// The flag parser writes into these fields by address, and runDesktopQuery reads them once parsing
// is done. The defaults for locale, timeout and the two booleans are written again where
// newDesktopQueryCommand registers the flags, so a changed default has to be changed in both
// places.
struct QueryFlags {
  std::string Input;
  std::string GatewayURL;
  std::string AgentID;
  std::string Locale = "zh-CN";
  std::string ConversationName;
  cobracmd::Duration RequestTimeout = std::chrono::minutes(20);
  bool ApproveTools = false;
  bool JSON = false;
  std::vector<std::string> ReferencedPluginIDs;
};

// Has no counterpart to ApproveTools: runDesktopBridge sets that choice itself. As with
// QueryFlags, the defaults are repeated at registration and must stay equal.
struct BridgeFlags {
  std::string Listen = "127.0.0.1:8765";
  std::string GatewayURL;
  std::string AgentID;
  std::vector<std::string> AllowOrigins = {"http://localhost:8080", "http://127.0.0.1:8080"};
  cobracmd::Duration RequestTimeout = std::chrono::minutes(2);
};

// duration_cast truncates towards zero: 20 minutes becomes 1200000, while a positive value below
// one millisecond would become 0.
std::chrono::milliseconds millis(cobracmd::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The agent to talk to and the step when the desktop refuses it.
struct ResolvedAgent {
  // Not empty once resolveAgentAndToken succeeds, and already trimmed.
  std::string id;
  // Prepared before the conversation starts, while it is still known whether the id came from the
  // flag and which agent is active; the analyzer just carries the text.
  std::string refusedStep;
};

// Where the ids --agent-id takes are: the agents the desktop's plugins
// created, listed when there are any, else the registry that would hold them.
std::string agentIDsStep(const std::vector<backend::kestrel::PluginAgent>& agents, std::string_view registry) {
  // Listed agents win over the registry path. An agent "a1" of plugin "p" is shown as "a1 (plugin
  // p)", so the user can copy the id straight into --agent-id.
  if (!agents.empty()) {
    std::vector<std::string> named;
    for (const auto& a : agents) named.push_back(fmt::format("{} (plugin {})", a.agentID, a.plugin));
    return fmt::format("Tarvo Desktop's plugins run these agents: {}. Pass one with --agent-id <id>, or install and "
                       "enable veltrix-com-storehand in Tarvo Desktop, then retry.",
                       strutil::Join(named, ", "));
  }
  // An empty registry path is taken to mean that no account is active, so the hint shows the
  // general location with a placeholder and asks for sign-in. Otherwise it names the actual file
  // and says that it lists no agent yet.
  const std::string where =
      registry.empty() ? std::string("~/.tarvo/accounts/<account>/plugins/plugins.json of the desktop's active account "
                                     "(no active account is set: open Tarvo Desktop and sign in)")
                       : fmt::format("{} (it names none yet)", registry);
  return fmt::format("Tarvo Desktop keeps the id of each plugin's agent as createdAgentId in {}. Install and enable "
                     "veltrix-com-storehand in Tarvo Desktop, or pass --agent-id <id> with an id from that file, then "
                     "retry.",
                     where);
}

// The agent id: the flag, else the active account's seller agent; then the
// gateway token must be present (its own authentication error otherwise).
std::expected<ResolvedAgent, errors::Error> resolveAgentAndToken(std::string_view flag) {
  // Trimming comes first, so a flag made of blanks counts as not given and falls back to the
  // active agent.
  const std::string given = std::string(strutil::TrimSpace(flag));
  // Looked up even when the flag is given, because agentStep below needs the active id as well as
  // the chosen one.
  const std::string active = std::string(strutil::TrimSpace(backend::kestrel::ResolveSellerAgentID()));
  std::string agent = given.empty() ? active : given;
  if (agent.empty()) {
    // Without the gateway token the active agent cannot be looked up at
    // all: the missing setting is what to name then.
    if (auto verified = backend::auth::NewBasicEnvAuth()->Verify(); !verified) {
      return std::unexpected(verified.error());
    }
    // The desktop's setup, not the command line: no active agent to default
    // to. Name the agents it has, or where it keeps them.
    return std::unexpected(errors::NewDiscovery(
        "cannot resolve the Storehand agent; install/enable veltrix-com-storehand in Tarvo Desktop or pass --agent-id",
        {errors::WithReason(reasons::kEnvironmentNotReady), errors::WithSubreason("agent_id_unresolved"),
         errors::WithHint(agentIDsStep(backend::kestrel::ListPluginAgents(),
                                              backend::kestrel::PluginRegistryPath()))}));
  }
  // The check in the branch above runs just when no agent was found. This one covers an id that
  // came from the flag or from the active account, so a missing token is reported here and not by
  // the first gateway request.
  if (auto verified = backend::auth::NewBasicEnvAuth()->Verify(); !verified) return std::unexpected(verified.error());
  return ResolvedAgent{agent, agentStep(agent, !given.empty(), active)};
}

// The suffix is local time to the second, for example 20250102-030405 for 3:04:05 on 2 January
// 2025. Two runs within one second get the same name, so the conversation id is what tells them
// apart.
std::string defaultConversationName() {
  return "经营分析本地测试-" + strutil::FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
}

// The query is read and checked before the agent is resolved, so a bad argument or file is
// reported whatever state the desktop is in. Nothing reaches standard output until the analysis
// has succeeded, which means a failed run leaves no partial result there.
cobracmd::Result runDesktopQuery(cobracmd::Command& cmd, const cobracmd::Args& args, const QueryFlags& flags) {
  auto query = readDesktopQueryInput(args, flags.Input, cmd.InOrStdin());
  if (!query) return std::unexpected(commandError(query.error()));
  auto agent = resolveAgentAndToken(flags.AgentID);
  if (!agent) return std::unexpected(agent.error());
  // Blankness decides just whether the default applies; a name with other text is passed on as
  // typed, surrounding spaces included.
  const std::string name = strutil::Blank(flags.ConversationName) ? defaultConversationName() : flags.ConversationName;

  // Lives on the stack because a single blocking call uses it, unlike the bridge, which shares its
  // analyzer with the request handler.
  GatewayDesktopAnalyzer analyzer;
  analyzer.gatewayURL = std::string(strutil::TrimSpace(flags.GatewayURL));
  analyzer.agentID = agent->id;
  analyzer.agentRefusedStep = agent->refusedStep;
  analyzer.timeout = millis(flags.RequestTimeout);
  analyzer.client = transport::NewCurlClient();
  analyzer.approvePermissions = flags.ApproveTools;
  analyzer.referencedPluginIDs = flags.ReferencedPluginIDs;
  auto result = analyzer.AnalyzePrompt(cli::CommandContext(), *query, flags.Locale, name);
  if (!result) return std::unexpected(commandError(result.error()));

  if (flags.JSON) {
    // These keys are a published format: queryContract lists the same three names under
    // OutputFields, so rename them together.
    Json line = Json::object();
    line["analysis"] = result->Analysis;
    line["conversationId"] = result->ConversationID;
    line["ok"] = true;
    cmd.OutOrStdout() << jsonstrict::Encode(line) << "\n";
  } else {
    // The answer goes to standard output and the conversation id to standard error, so redirecting
    // or piping the command yields the answer alone.
    cmd.OutOrStdout() << result->Analysis << "\n";
    cmd.ErrOrStderr() << fmt::format("Tarvo Desktop conversation: {}\n", result->ConversationID);
    cmd.ErrOrStderr().flush();
  }
  cmd.OutOrStdout().flush();
  return {};
}

// Runs in three stages: check the flags and resolve the agent, bind and announce the address, then
// serve until the listener ends or the invocation is interrupted. The flags are checked first so
// that a wrong address or origin is reported without looking up an agent.
cobracmd::Result runDesktopBridge(cobracmd::Command& cmd, const BridgeFlags& flags) {
  // The trimmed copy is what gets validated, split, bound and quoted in the error, so all four
  // steps see the same address.
  const std::string listen = std::string(strutil::TrimSpace(flags.Listen));
  if (auto valid = validateLoopbackListenAddr(listen); !valid) return std::unexpected(commandError(valid.error()));
  auto origins = normalizeAllowedOrigins(flags.AllowOrigins);
  if (!origins) return std::unexpected(commandError(origins.error()));
  auto agent = resolveAgentAndToken(flags.AgentID);
  if (!agent) return std::unexpected(agent.error());

  // Shared ownership, since the handler given to the server takes it too and requests are served
  // on another thread.
  auto analyzer = std::make_shared<GatewayDesktopAnalyzer>();
  analyzer->gatewayURL = std::string(strutil::TrimSpace(flags.GatewayURL));
  analyzer->agentID = agent->id;
  analyzer->agentRefusedStep = agent->refusedStep;
  analyzer->timeout = millis(flags.RequestTimeout);
  analyzer->client = transport::NewCurlClient();
  // Fixed, with no flag to change it: the prompts here are caused by requests from web pages, not
  // by a user who typed the query and chose --approve-tools.
  analyzer->approvePermissions = false;

  const auto [host, port] = splitListenAddr(listen);
  transport::LoopbackHTTPServerOptions options;
  options.host = host;
  options.port = port;
  options.readTimeout = std::chrono::seconds(10);
  options.readHeaderTimeout = std::chrono::seconds(5);
  // Five seconds longer than the analysis may take, so that an answer or timeout error produced at
  // the last moment can still be written. With the default of 2 minutes this is 125 seconds; a
  // value at or below the request timeout would cut off slow analyses.
  options.writeTimeout = millis(flags.RequestTimeout) + std::chrono::seconds(5);
  options.idleTimeout = std::chrono::seconds(30);
  options.maxBodyBytes = kBridgeBodyMaxBytes;
  // The origins are printed further down as well, so they must not be moved into the handler here.
  auto server = transport::ListenLoopbackHTTP(options, newDesktopBridgeHandler(*origins, analyzer));
  if (!server) {
    // The address asked for is taken (or cannot be bound here): the flag's
    // value is at fault, not the program.
    return std::unexpected(errors::NewValidation(
        fmt::format("--listen {} cannot be bound: {}", listen, server.error().Text()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("listen_address_unavailable"),
         errors::WithHint("Another program may hold that address: stop it, or pass --listen with a free loopback "
                          "port, then retry."),
         errors::WithCause(server.error())}));
  }

  // Announced only once the address is bound: a busy port fails before any
  // "listening" line could mislead the caller.
  std::ostream& out = cmd.OutOrStdout();
  // The port bound, so that port 0 (any free one) names the real address.
  const std::string boundPort = std::to_string((*server)->Port());
  out << fmt::format("Tarvo Desktop bridge listening on http://{}\n",
                     host.find(':') != std::string::npos ? "[" + host + "]:" + boundPort : host + ":" + boundPort);
  // Shows the origins after normalization, that is, the values handed to the handler, which may
  // differ from what was typed.
  out << fmt::format("Allowed Web origins: {}\n",
                     strutil::Join(std::vector<std::string>(origins->begin(), origins->end()), ", "));
  out << "POST /v1/product-comparisons (Ctrl+C to stop)\n";
  // The process now stays up for a long time, and output to a pipe is usually buffered; without
  // the flush a program waiting for the address might not see it until the bridge stops.
  out.flush();

  // The graceful shutdown below may take its whole 5 s; the frame must not
  // end the process before the answers in flight are sent.
  requestInterruptGrace(kBridgeShutdownGrace + std::chrono::seconds(1));

  // The server runs on its own task; this one waits for its end or the
  // invocation's interrupt.
  std::promise<std::expected<void, errors::Error>> ended;
  // The future is taken before the thread starts, and both waits below use this one object because
  // get_future may be called just once per promise.
  std::future<std::expected<void, errors::Error>> serverEnd = ended.get_future();
  // The lambda holds references to the local server and promise, so the thread must be joined
  // before this function returns. Destroying a thread that is still joinable would also terminate
  // the process.
  std::thread serving([&server, &ended] { ended.set_value((*server)->Serve()); });
  const ctx::Context context = cli::CommandContext();
  const std::stop_token stop = context.StopToken();
  // Waits on two events with one loop: the end of the server wakes it at once, while an interrupt
  // is noticed at the next 50 ms turn.
  while (serverEnd.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stop.stop_requested()) break;
  }
  std::expected<void, errors::Error> outcome;
  // Asked again without waiting, because the server may have ended just as the stop request broke
  // the loop. In that case its own result is reported, not that of a shutdown. get() empties the
  // future, so it is called once.
  if (serverEnd.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    outcome = serverEnd.get();
    (void)(*server)->Shutdown(std::chrono::milliseconds(0));
  } else {
    // On an interrupt the shutdown's result becomes the command's result; whatever Serve returns
    // afterwards is stored in the promise but not read.
    outcome = (*server)->Shutdown(kBridgeShutdownGrace);
  }
  // Comes after Shutdown on both paths, since the join waits for Serve to return and would hold
  // the command for as long as the server kept running.
  serving.join();
  if (!outcome) return std::unexpected(commandError(outcome.error()));
  return {};
}

// The commands print text or their own JSON line (query) and answer over
// HTTP (bridge), never the envelope; the contracts say so to `schema`.
std::shared_ptr<nlohmann::ordered_json> textOutput() {
  // The nested braces matter: they build the object {"format":"text"}, whereas a single pair
  // around the two strings would build an array.
  return std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"format", "text"}});
}

// Both talk to the desktop's own agent, which no stand-in gateway offers.
constexpr std::string_view kAgentNeeds =
    "Tarvo Desktop itself, signed in, with the Storehand agent (veltrix-com-storehand) installed and enabled, or "
    "its id given with --agent-id";

// Describes the command and enforces nothing. The limits and reasons are applied by
// readDesktopQueryInput, resolveAgentAndToken and the analyzer, so a new failure there needs a row
// here too.
StaticCommandContract queryContract() {
  StaticCommandContract c;
  c.ExampleNeeds = std::string(kAgentNeeds);
  c.InputFiles = {{"input", "text",
                   "The query the agent writes, as plain UTF-8 text sent whole as one message (not empty, at most "
                   "512 KiB); - reads standard input",
                   nullptr, "Summarise last week's new inquiries and list the three buyers to answer first.\n"}};
  c.SupportsStdin = true;
  c.Metadata = textOutput();
  c.Positionals = {{"query", "string", "The query; or --input FILE, or --input - for standard input", false, {}}};
  // Optional to the parser only: without either there is nothing to ask.
  c.Constraints = {{"one_of", {"query", "input"}, "Give the query as an argument, or --input FILE (- for standard input)."}};
  c.Samples["query"] = "Which products sold best this week?";
  c.OutputFields = {{"analysis", "string", "The agent's final answer (the whole output without --json)"},
                    {"conversationId", "string", "The new conversation (on standard error without --json)"},
                    {"ok", "boolean", "true (with --json)"}};
  // A code may appear in several rows: 30 covers the argument count, a bad value and an oversized
  // query, and 13 has two reasons. Callers need the reason as well as the code to tell such cases
  // apart.
  c.ExitCodes = {{0, "success", "The agent's final answer printed"},
                 {20, reasons::kDesktopNotAttached, "TARVO_GATEWAY_TOKEN is not set"},
                 {30, reasons::kInvalidArgumentCount, "More than one query argument"},
                 {30, reasons::kInvalidParameterValue, "The --input file is missing, not a regular file, or the query is empty"},
                 {30, reasons::kInputLimitExceeded, "The query is over 512 KiB"},
                 {33, reasons::kMissingRequiredParameter, "No query, as an argument or with --input"},
                 {39, reasons::kConflictingFlags, "A query argument and --input both given"},
                 {50, reasons::kEnvironmentNotReady,
                  "No agent id given and none active in Tarvo Desktop, or no gateway address to try"},
                 {30, reasons::kInvalidParameterValue, "A --gateway-url that is malformed or plain HTTP off loopback"},
                 {11, reasons::kMcpUpstreamRejected,
                  "Tarvo Desktop or its agent refused the conversation (an unknown --agent-id, a query it does not "
                  "answer)"},
                 {12, reasons::kMcpInvalidResponse,
                  "Tarvo Desktop answered without a conversation id, or its agent finished with no analysis"},
                 {13, reasons::kGatewayHttpError,
                  "Tarvo Desktop failed to open the conversation (its status and words in the error)"},
                 {13, "gateway_transport_error", "The link to Tarvo Desktop failed (connect, send or read)"},
                 {10, reasons::kGatewayTimeout,
                  "Tarvo Desktop gave no final answer within --request-timeout (the bound in the error)"}};
  return c;
}

// Its output is the lines announcing the service, so the contract declares text and has no sample
// arguments or input files.
StaticCommandContract bridgeContract() {
  StaticCommandContract c;
  c.ExampleNeeds = std::string(kAgentNeeds);
  c.Metadata = textOutput();
  c.OutputFields = {{"[]line", "string", "The address it listens on; the analyses go to the browser over HTTP"}};
  // An interrupt is the normal way to end the bridge, so it counts as success as long as the
  // shutdown reports no error.
  c.ExitCodes = {{0, "success", "Stopped by an interrupt"},
                 {20, reasons::kDesktopNotAttached, "TARVO_GATEWAY_TOKEN is not set"},
                 {30, reasons::kInvalidParameterValue,
                  "A --listen address that is malformed, not loopback, in use or cannot be bound, or a refused "
                  "--allow-origin"},
                 {33, reasons::kMissingRequiredParameter, "No --allow-origin left"},
                 {50, reasons::kEnvironmentNotReady, "No agent id given, and none active in Tarvo Desktop"},
                 {70, reasons::kCliUnclassifiedError, "A listener failure while serving"}};
  return c;
}

// The Desktop and the agent a command talks to; both found when not given.
void addDesktopAgentFlags(cobracmd::FlagSet& f, std::string& gatewayURL, std::string& agentID) {
  // The parser keeps the addresses of the caller's strings, so these must outlive parsing and stay
  // in place; both callers pass fields of a struct held by shared_ptr.
  f.StringVar(&gatewayURL, flagnames::kFlagGatewayUrl, "", "", "Tarvo Desktop gateway URL (default: auto-detect)");
  f.StringVar(&agentID, flagnames::kFlagAgentId, "", "", "Storehand agent ID (default: resolve active plugin agent)");
}

}  // namespace

// Gives plain errors the reason, hint and cause that users of the command rely on. An empty error
// or one that is already structured comes back unchanged, so a specific reason is not replaced by
// kCliUnclassifiedError, and passing an error through twice does no harm.
errors::Error commandError(const errors::Error& err) {
  if (!err || err.IsStructured()) return err;
  const std::string text = err.Text();
  return errors::NewInternal(
      text, {errors::WithReason(reasons::kCliUnclassifiedError),
             errors::WithHint("Run the command again (with --debug to see where it failed); if it fails the same way, "
                              "report it with error.message."),
             errors::WithCause(err)});
}

// The bound comes from the declaration of the --input path flag and is applied to arguments and
// standard input too, so the three sources share one limit. The hint and contract texts spell it
// out as 512 KiB and have to follow if it changes.
std::size_t queryMaxBytes() { return pathFlagBound("desktop.query", "input").maxBytes; }

// Takes the query from the argument, standard input or a file, then applies the same size and
// emptiness checks to each. The text is returned untrimmed, because trimming serves just to detect
// a blank query.
std::expected<std::string, errors::Error> readDesktopQueryInput(const std::vector<std::string>& args,
                                                               std::string_view input, std::istream& stdinStream) {
  std::string query;
  // An argument counts by its presence, not its content: "" together with --input is a conflict,
  // and "" alone reaches the emptiness check below. A blank --input counts as left out.
  if (!args.empty() && !strutil::Blank(input)) {
    return std::unexpected(errors::NewValidation(
        "pass the query either as an argument or with --input, not both",
        {errors::WithReason(reasons::kConflictingFlags),
         errors::WithHint("Choose either the query argument or --input.")}));
  }
  if (!args.empty()) {
    query = args.front();
  } else {
    const std::string path = std::string(strutil::TrimSpace(input));
    const auto readCapped = [&query](std::istream& in) {
      // One byte more than the bound is requested, so an oversized stream shows itself without
      // being read to its end. With a bound of 524288 at most 524289 bytes are read; a 10-byte
      // input is cut back to 10 by gcount. Reaching the end early sets eofbit and failbit but not
      // badbit, so it is no failure.
      query.resize(queryMaxBytes() + 1);
      in.read(query.data(), static_cast<std::streamsize>(query.size()));
      query.resize(static_cast<std::size_t>(in.gcount()));
      return !in.bad();
    };
    if (path == "-") {
      // A plain error with no reason of its own; runDesktopQuery passes it through commandError,
      // which adds one.
      if (!readCapped(stdinStream)) return std::unexpected(errors::New("read Desktop query input: read failed"));
    } else if (path.empty()) {
      // A left-out input: 33, as in every family.
      return std::unexpected(errors::NewValidation(
          "query is required; pass it as an argument or with --input",
          {errors::WithReason(reasons::kMissingRequiredParameter),
           errors::WithHint("query is required; pass it as an argument or with --input")}));
    } else {
      // Opened without blocking and regular files only: a pipe or device
      // named by --input would otherwise hold the command.
      // The bound is checked before a byte is read (the frame checked it
      // too; the file may have grown since).
      auto file = pathutils::OpenInputFile(std::string(input), {.bound = {queryMaxBytes(), "Desktop query"}});
      if (!file) return std::unexpected(file.error());
      query.resize(queryMaxBytes() + 1);
      std::size_t got = 0;
      // read may return fewer bytes than asked for, so the loop goes on until the end of the file
      // or a full buffer. The buffer has the same extra byte as above, which exposes a file that
      // grew past the bound after it was opened.
      while (got < query.size()) {
        const ssize_t n = ::read(file->fd.Get(), query.data() + got, query.size() - got);
        // A signal arrived before any data was read; the call is repeated, not reported as a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          return std::unexpected(errors::Wrapf("read Desktop query input",
                                               errors::FromErrno("read", std::string(input), errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Drops the unused tail, which resize had filled with zero bytes and which would otherwise
      // be sent as part of the query.
      query.resize(got);
    }
  }
  // A query of exactly the bound passes, one byte more fails. The size counts UTF-8 bytes, so a
  // Chinese character usually takes three.
  if (query.size() > queryMaxBytes()) {
    return std::unexpected(errors::NewValidation(
        fmt::format("Desktop query exceeds {} bytes", queryMaxBytes()),
        {errors::WithReason(reasons::kInputLimitExceeded),
         errors::WithHint("Shorten the query to at most 512 KiB, or send the long material in parts.")}));
  }
  // Blank text from a source that was given is an invalid value, distinct from the missing
  // parameter reported when no source was given.
  if (strutil::TrimSpace(query).empty()) {
    return std::unexpected(errors::NewValidation(
        "Desktop query must not be empty",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithHint("Write the query text, then retry.")}));
  }
  return query;
}

// Wires flags, contract and handler together but reads no flag value itself, since parsing happens
// after this returns.
std::unique_ptr<cobracmd::Command> newDesktopQueryCommand() {
  auto flags = std::make_shared<QueryFlags>();
  auto cmd = cobracmd::NewCommand(
      "query [query]", "Send one query to a new Tarvo Desktop conversation",
      "Create a fresh Tarvo Desktop conversation, submit one query, and wait for\n"
      "the final answer. Pass the query as an argument or read it from --input. The\n"
      "gateway credential is read from TARVO_GATEWAY_TOKEN.",
      cobracmd::MaximumNArgs(1));
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->Input, "input", "i", "", "Read the query from a UTF-8 file (use - for stdin)");
  (void)describeInputFileFlag(*cmd, "input", "Text");
  addDesktopAgentFlags(f, flags->GatewayURL, flags->AgentID);
  f.StringVar(&flags->Locale, "locale", "", "zh-CN", "Conversation language");
  f.StringVar(&flags->ConversationName, "conversation-name", "", "", "Name of the new Tarvo Desktop conversation");
  f.DurationVar(&flags->RequestTimeout, flagnames::kFlagRequestTimeout, "", std::chrono::minutes(20),
                "Maximum time to wait for the final answer");
  f.BoolVar(&flags->ApproveTools, "approve-tools", "", false,
            "Automatically approve tool permission prompts for this query");
  f.BoolVar(&flags->JSON, "json", "", false, "Print conversation ID and final answer as JSON");
  f.StringSliceVar(&flags->ReferencedPluginIDs, "referenced-plugin-id", "", {},
                   "Plugin ID(s) to reference (default: published Storehand; local testing may pass "
                   "local:veltrix-com-storehand)");
  attachStaticContract(cmd.get(), queryContract);
  // The captured shared_ptr keeps the flags alive as long as the handler exists. Capturing a
  // reference to the local pointer instead would leave it dangling once this function returns.
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args& args) { return runDesktopQuery(c, args, *flags); };
  return cmd;
}

// Follows the same pattern as the query command but accepts no arguments, so its handler ignores
// them.
std::unique_ptr<cobracmd::Command> newDesktopBridgeCommand() {
  auto flags = std::make_shared<BridgeFlags>();
  auto cmd = newNoArgsCommand(
      "bridge", "Serve the loopback Web-to-Tarvo Desktop analysis bridge",
      "Start a loopback-only HTTP service for trusted local Web applications.\n\n"
      "The bridge accepts product JSON at POST /v1/product-comparisons, creates a\n"
      "conversation with the active Veltrix.com Storehand agent in Tarvo\n"
      "Desktop, and returns the final analysis text. The gateway credential is read\n"
      "from TARVO_GATEWAY_TOKEN and is never exposed to the browser.");
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->Listen, "listen", "", "127.0.0.1:8765", "Loopback listen address");
  addDesktopAgentFlags(f, flags->GatewayURL, flags->AgentID);
  f.StringSliceVar(&flags->AllowOrigins, "allow-origin", "", {"http://localhost:8080", "http://127.0.0.1:8080"},
                   "Allowed browser origin (repeatable)");
  f.DurationVar(&flags->RequestTimeout, flagnames::kFlagRequestTimeout, "", std::chrono::minutes(2),
                "Maximum time for one Desktop analysis");
  attachStaticContract(cmd.get(), bridgeContract);
  // Captured by value for the same lifetime reason as in the query command; the dereference
  // happens at run time, when the parsed values are in place.
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) { return runDesktopBridge(c, *flags); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newDesktopCommand() {
  std::unique_ptr<cobracmd::Command> group =
      newCommandGroup("desktop", "Integrate local applications with Tarvo Desktop");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  // The group takes ownership of both subcommands, and each brings its own flag storage, so
  // parsing one does not touch the other's values.
  group->AddCommand(newDesktopBridgeCommand());
  group->AddCommand(newDesktopQueryCommand());
  return group;
}

}  // namespace sellbox::app::desktop
