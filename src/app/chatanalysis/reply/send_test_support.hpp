// Test support for the tests of sending a reply: the catalog of the two tools
// a send calls (the chat token, then the send itself).
#pragma once

#include "ir/model.hpp"
#include "ir/test_support.hpp"

namespace sellbox::app::chatanalysis::sendtest {

inline ir::Catalog SendToolsCatalog() {
  return ir::testing::ulvoCatalog(
      {ir::testing::objectTool("qk", "get-communication-chat-token", "get_communication_chat_token"),
       ir::testing::objectTool("qk", "send-msg", "send_msg")});
}

}  // namespace sellbox::app::chatanalysis::sendtest
