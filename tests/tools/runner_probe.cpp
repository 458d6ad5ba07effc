// Test-only driver of the runtime runner, for end-to-end runs against real
// MCP servers. It runs one invocation of a small product whose tools are
// named on the command line:
//   runner_probe URL TOOL ARGS [--dry-run] [--async submit|wait]
//                [--state-dir DIR] [--spec ASYNC_JSON] [--poll-tool NAME]
//                [--interval-ms N] [--timeout-ms N]
// and prints {"ok":..,"content":[..],"payload":..,"preview":..,
// "execution":..,"diagnostics":..,"error":{"reason":..,"message":..}}.
// The async notices and progress go to standard error.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "agentcontract/contract.hpp"
#include "executor/runtime_runner.hpp"
#include "ir/codec.hpp"
#include "jsonstrict/json.hpp"
#include "transport/client.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Status 2 means the command line could not be used. A run that fails still prints its JSON and
// exits with 0, with "ok" false.
int fail(const std::string& text) {
  std::fprintf(stderr, "runner_probe: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sellbox;
  if (argc < 4) return fail("usage: runner_probe URL TOOL ARGS [options]");
  auto args = jsonstrict::Decode(argv[3]);
  if (!args) return fail("ARGS: " + args.error().message);

  ir::Product product;
  product.ID = "everything";
  product.Endpoint = argv[1];
  ir::Tool tool;
  tool.RPCName = tool.CLIName = argv[2];
  executor::Invocation inv;
  inv.Params = *args;
  std::string pollTool;
  for (int i = 4; i < argc; ++i) {
    std::string flag = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option: with
    // "--state-dir" at 4 it returns argument 5 and the loop goes on at 6. At the end of the line
    // it gives an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (flag == "--dry-run") {
      inv.DryRun = true;
    } else if (flag == "--async") {
      // Only the word "submit" selects Submit; any other value means Wait.
      inv.Async.Mode = value() == "submit" ? executor::AsyncMode::Submit : executor::AsyncMode::Wait;
    } else if (flag == "--state-dir") {
      inv.Async.StateDir = value();
    } else if (flag == "--spec") {
      auto spec = jsonstrict::Decode(value());
      ir::AsyncSpec parsed;
      // The text has to decode as JSON and also fit the async spec; the tool is changed only after
      // both succeed.
      if (!spec || !ir::FromJSON(*spec, parsed)) return fail("--spec: not an async spec");
      tool.Async = parsed;
    } else if (flag == "--poll-tool") {
      pollTool = value();
    } else if (flag == "--interval-ms") {
      inv.Async.PollInterval = std::chrono::milliseconds(std::stoll(value()));
    } else if (flag == "--timeout-ms") {
      inv.Async.WaitTimeout = std::chrono::milliseconds(std::stoll(value()));
    } else {
      return fail("unknown option " + flag);
    }
  }
  // Added after the option loop, because --spec changes the tool and the product stores a copy of
  // it.
  product.Tools.push_back(tool);
  // The poll tool is only listed in the product; the invocation below still names the tool under
  // test.
  if (!pollTool.empty()) {
    ir::Tool poll;
    poll.RPCName = poll.CLIName = pollTool;
    product.Tools.push_back(poll);
  }
  // Set last, so that the invocation sees both tools and the parsed spec.
  inv.Product = product;
  inv.Tool = tool;

  auto client = std::make_shared<transport::Client>(
      transport::NewClientWithTimeout(argv[1], "", std::chrono::seconds(20)));
  client->CLIVersion = "test";
  auto runner = executor::NewRuntimeRunner(client, "", std::chrono::seconds(20), {executor::WithCliVersion("test")});
  auto run = runner->Run({}, inv);

  // A failed run carries a partial result, so whatever was obtained before the failure is printed
  // through the same code. The reference points into run, which lives to the end of main.
  const executor::Result& result = run ? *run : run.error().Partial;
  Json out = Json::object();
  out["ok"] = run.has_value();
  Json content = Json::array();
  if (result.Response)
    for (const auto& block : result.Response->Content) content.push_back({{"type", block.Type}, {"text", block.Text}});
  out["content"] = content;
  // An absent payload or preview is printed as null, so both keys are present in every answer.
  out["payload"] = result.Payload.has_value() ? *result.Payload : Json();
  out["preview"] = result.Preview.has_value() ? *result.Preview : Json();
  // The "execution" key is left out when the result has no execution, and is null when there is
  // one but no payload comes of it.
  if (result.Execution) {
    auto execution = agentcontract::ExecutionPayload(&*result.Execution);
    out["execution"] = execution ? *execution : Json();
  }
  out["diagnostics"] = executor::DiagnosticsJSON(result.Diagnostics);
  if (!run) {
    // Not every error need hold a structured part; without one the reason is an empty string and
    // the message still tells what failed.
    const errors::Structured* s = run.error().Error.Find();
    out["error"] = {{"reason", s ? s->Reason : ""}, {"message", run.error().Error.Text()}};
  }
  std::printf("%s\n", jsonstrict::Encode(out).c_str());
  return 0;
}
