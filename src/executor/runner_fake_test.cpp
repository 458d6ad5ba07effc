#include "executor/runner_fake_test.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::executor::testing {

std::expected<transport::HTTPResponse, errors::Error> FakeHTTP::Do(const ctx::Context&,
                                                                  const transport::HTTPRequest& request) {
  Call call{request, Json::parse(request.body, nullptr, false), ""};
  if (call.body->is_object() && call.body->contains("params")) call.tool = (*call.body)["params"].value("name", "");
  calls.push_back(call);
  if (auto it = byTool.find(call.tool); it != byTool.end()) return it->second(call);
  if (fallback) return fallback(call);
  return transport::HTTPResponse{500, {}, "unscripted", request.url};
}

std::vector<std::string> FakeHTTP::tools() const {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.tool);
  return out;
}

transport::HTTPResponse ok(const Json& body) { return {200, {}, body.dump(), ""}; }

transport::HTTPResponse rpcText(const std::string& text, bool isError) {
  Json result = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (isError) result["isError"] = true;
  return ok(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}});
}

std::shared_ptr<transport::Client> clientFor(std::shared_ptr<FakeHTTP> http, const std::string& endpoint) {
  auto c = std::make_shared<transport::Client>();
  c->Endpoint = endpoint;
  c->HTTP = std::move(http);
  c->TrustedDomains = {"tools.example"};
  return c;
}

}  // namespace sellbox::executor::testing
