// Fixtures of the system command tests; not part of the library.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::app::systemtest {

// Answers each scripted URL with its status and body; any other URL is a
// refused dial whose text is `refusal`. Records every request.
class URLFakeHTTP : public transport::HTTPClient {
 public:
  explicit URLFakeHTTP(std::string refusal) : refusal_(std::move(refusal)) {}

  void reply(const std::string& url, int status, std::string body = "") {
    replies_[url] = {status, std::move(body)};
  }

  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    sent.push_back(request);
    auto it = replies_.find(request.url);
    if (it == replies_.end()) {
      return std::unexpected(
          errors::Typed(refusal_, transport::NetError{transport::NetOp::kDial, request.url}));
    }
    return transport::HTTPResponse{it->second.first, {}, it->second.second, request.url};
  }

  // "METHOD URL" of every request so far, in order.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const transport::HTTPRequest& request : sent) out.push_back(request.method + " " + request.url);
    return out;
  }

  std::vector<transport::HTTPRequest> sent;

 private:
  std::string refusal_;
  std::map<std::string, std::pair<int, std::string>> replies_;
};

}  // namespace sellbox::app::systemtest
