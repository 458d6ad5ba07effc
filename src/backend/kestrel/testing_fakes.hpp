// In-memory doubles for the kestrel backend's unit tests: a gateway that
// answers from a script, credentials that always apply, and a byte cache.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth/auth.hpp"
#include "backend/kestrel/discovery.hpp"
#include "transport/http.hpp"

namespace sellbox::backend::kestrel::testing {

// Answers by base address (any path below it); each address serves its queue of replies in order and repeats
// the last one. A reply with status 0 is a transport failure of `op`.
class FakeGateway final : public transport::HTTPClient {
 public:
  // Holds the gateway script, the request log and the cache entries in memory, where a test can
  // set them up and read them back. Do logs a request, picks a reply by address prefix and turns
  // it into a response or a typed NetError. The credentials add one fixed header, and the cache
  // keeps bytes under string keys with an optional saved time. Nothing here takes a lock, so calls
  // from several threads need their own ordering.
  struct Reply {
    int status = 200;
    std::string body;
    transport::NetOp op = transport::NetOp::kDial;
  };

  void Serve(const std::string& url, std::vector<Reply> replies) { replies_[url] = std::move(replies); }
  void Refuse(const std::string& url) { Serve(url, {Reply{0, "", transport::NetOp::kDial}}); }

  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    // Logged before the lookup, so refused and failed requests count in requests.size() too.
    requests.push_back(request);
    // The added slash keeps an address on port 4097 from matching a url on port 40970. A url equal
    // to the bare address, with no slash after it, finds no reply and is refused.
    auto it = std::find_if(replies_.begin(), replies_.end(),
                           [&](const auto& entry) { return request.url.rfind(entry.first + "/", 0) == 0; });
    if (it == replies_.end() || it->second.empty()) {
      return std::unexpected(errors::Typed("dial tcp: connect: connection refused",
                                           transport::NetError{transport::NetOp::kDial, request.url}));
    }
    std::size_t& served = served_[it->first];
    // With two replies the index runs 0, 1, 1 and so on; the empty check above keeps size() - 1
    // from wrapping around.
    const Reply& reply = it->second[std::min(served, it->second.size() - 1)];
    ++served;
    if (reply.status == 0) {
      return std::unexpected(errors::Typed(reply.op == transport::NetOp::kDial
                                               ? "dial tcp: connect: connection refused"
                                               : "gateway request failed",
                                           transport::NetError{reply.op, request.url}));
    }
    transport::HTTPResponse response;
    response.status = reply.status;
    response.body = reply.body;
    response.final_url = request.url;
    return response;
  }

  std::vector<transport::HTTPRequest> requests;

 private:
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, std::size_t> served_;
};

class FakeAuth final : public auth::AuthSource {
 public:
  std::expected<void, errors::Error> ApplyTo(const ctx::Context&, transport::HTTPRequest* request) const override {
    request->headers.emplace_back("Authorization", "Basic a2VzdHJlbDp0");
    return {};
  }
  std::string Name() const override { return "fake"; }
  std::string RefreshHint() const override { return "Launch the app."; }
  std::expected<void, errors::Error> Verify() const override {
    // A default verifyError tests false, so Verify succeeds until a test assigns an error.
    if (verifyError) return std::unexpected(verifyError);
    return {};
  }
  errors::Error verifyError;
};

class FakeCache final : public CatalogCache {
 public:
  std::expected<cache::Entry, errors::Error> Get(std::string_view key) const override {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::unexpected(errors::New("cache miss"));
    return it->second;
  }
  std::expected<void, errors::Error> Set(std::string_view key, std::string_view data) const override {
    // Counts attempts, so a write refused through failSet is included.
    ++sets;
    if (failSet) return std::unexpected(errors::New("read-only"));
    entries[std::string(key)] = cache::Entry{std::string(data), std::chrono::system_clock::now()};
    return {};
  }
  // Bypasses Set, so it neither counts in `sets` nor obeys failSet, and dates the entry back by
  // `age`: 61min gives a saved time just over an hour ago.
  void Put(std::string key, std::string data, std::chrono::system_clock::duration age) {
    entries[std::move(key)] = cache::Entry{std::move(data), std::chrono::system_clock::now() - age};
  }

  // Mutable because Set is const yet has to store entries and count calls.
  mutable std::map<std::string, cache::Entry> entries;
  mutable int sets = 0;
  bool failSet = false;
};

}  // namespace sellbox::backend::kestrel::testing
