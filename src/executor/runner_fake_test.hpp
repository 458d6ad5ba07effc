// A scripted HTTP peer for the runner's unit tests: each request body is
// decoded and answered by a handler keyed on the called tool's name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ir/json_value.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"

namespace sellbox::executor::testing {

using Json = nlohmann::ordered_json;

class FakeHTTP final : public transport::HTTPClient {
 public:
  struct Call {
    transport::HTTPRequest request;
    ir::JSONValue body;  // the decoded request body
    std::string tool;    // params.name
  };
  using Handler = std::function<std::expected<transport::HTTPResponse, errors::Error>(const Call&)>;

  std::vector<Call> calls;
  std::map<std::string, Handler> byTool;
  Handler fallback;

  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                          const transport::HTTPRequest& request) override;
  // Tool names of the calls so far, in order.
  [[nodiscard]] std::vector<std::string> tools() const;
};

[[nodiscard]] transport::HTTPResponse ok(const Json& body);
// A JSON-RPC reply whose tools/call result holds one text block.
[[nodiscard]] transport::HTTPResponse rpcText(const std::string& text, bool isError = false);
// A client of the fake with tools.example trusted.
[[nodiscard]] std::shared_ptr<transport::Client> clientFor(std::shared_ptr<FakeHTTP> http,
                                                           const std::string& endpoint = "https://tools.example/mcp");

}  // namespace sellbox::executor::testing
