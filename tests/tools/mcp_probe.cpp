// Test-only driver of the transport client, for end-to-end runs against real
// MCP servers:
//   mcp_probe URL list              -> {"tools":[{"name":..,"description":..}]}
//   mcp_probe URL call NAME ARGS    -> {"content":[{"type":..,"text":..}],"isError":..}
// Failures go to standard error with exit status 1.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonstrict/json.hpp"
#include "transport/client.hpp"

namespace {

// Returns the exit status so that main can write "return fail(...)"; standard output stays empty,
// as the JSON is printed only at the end.
int fail(const std::string& text) {
  std::fprintf(stderr, "mcp_probe: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sellbox;
  if (argc < 3) return fail("usage: mcp_probe URL list | mcp_probe URL call NAME ARGS");
  std::string command = argv[2];
  auto client = transport::NewClientWithTimeout(argv[1], "", std::chrono::seconds(20));
  client.CLIVersion = "test";
  ctx::Context context;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (command == "list") {
    auto tools = client.ListTools(context);
    if (!tools) return fail(tools.error().Text());
    out["tools"] = nlohmann::ordered_json::array();
    for (const auto& t : *tools) {
      nlohmann::ordered_json entry = {{"name", t.Name}, {"description", t.Description}};
      // The schema arrives as text and is embedded as a JSON value, not as a quoted string. A tool
      // with an empty schema gets no "inputSchema" key, and one schema that does not decode fails
      // the whole listing.
      if (!t.InputSchema.empty()) {
        auto schema = jsonstrict::Decode(t.InputSchema);
        if (!schema) return fail("inputSchema of " + t.Name + " does not decode");
        entry["inputSchema"] = *schema;
      }
      out["tools"].push_back(std::move(entry));
    }
  } else if (command == "call" && argc == 5) {
    // Reached only with exactly NAME and ARGS after "call", which makes argc 5; another count
    // falls through to the last branch.
    auto args = jsonstrict::Decode(argv[4]);
    if (!args) return fail("ARGS: " + args.error().message);
    transport::CallOptions options;
    // The call is declared as not mutating, whichever tool is named.
    options.mutating = false;
    auto result = client.CallTool(context, argv[3], *args, options);
    if (!result) return fail(result.error().Text());
    out["content"] = nlohmann::ordered_json::array();
    for (const auto& block : result->Content) out["content"].push_back({{"type", block.Type}, {"text", block.Text}});
    // A tool that reports an error of its own is still an answered call: it is printed with
    // isError true and the exit status is 0.
    out["isError"] = result->IsError;
  } else {
    return fail("unknown command " + command);
  }
  std::printf("%s\n", jsonstrict::Encode(out).c_str());
  return 0;
}
