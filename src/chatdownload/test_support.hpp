// Test support for the download run tests: a remote side that has nothing.
#pragma once

#include <atomic>

#include "chatdownload/source/source_client.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload::downloadtest {

// No conversations in any window and no messages; counts its calls, so a
// test can tell that a run asked the remote side nothing.
class EmptySourceClient final : public SourceClient {
 public:
  SourceResult ListConversations(const ctx::Context*, const jsonstrict::Value&) const override {
    ++calls;
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}, {"hasMore", false}};
  }
  SourceResult ListActiveConversationMessages(const ctx::Context*, const jsonstrict::Value&) const override {
    ++calls;
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}};
  }
  mutable std::atomic<int> calls{0};
};

}  // namespace sellbox::chatdownload::downloadtest
