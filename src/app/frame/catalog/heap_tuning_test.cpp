/*
 * Runs shortRunInvocation over a table of argument lists, given without the program name, and
 * checks which of them count as short runs; leading flags, an empty list and the internal worker
 * each have a row.
 */
#include "app/frame/catalog/heap_tuning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sellbox::app {
namespace {

TEST(ShortRunInvocationTest, OnlyShortInvocationsGetTheTunedHeap) {
  const struct {
    std::vector<std::string> args;
    bool shortRun;
  } cases[] = {
      {{"ulvo", "qk", "query-recent-conversation", "--count", "5"}, true},
      {{"--format", "json", "ulvo", "qk", "query-recent-conversation"}, true},
      {{"schema", "ulvo.qk"}, true},
      {{"batch", "--file", "calls.json"}, true},
      {{"ulvo", "qk", "--help"}, true},
      {{}, true},
      {{"workflow", "chat-analysis", "run", "--mode", "blocking"}, false},
      {{"--format", "json", "workflow", "chat-analysis", "run"}, false},
      {{"--timeout", "30", "workflow", "local-store-analytics", "collect"}, false},
      {{"collect", "ulvo", "qk", "query-recent-conversation"}, false},
      {{"__internal-worker", "--spec", "/tmp/spec.json"}, false},
  };
  for (const auto& c : cases) {
    // The joined arguments serve as the failure message, because every row fails at the same
    // source line.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(shortRunInvocation(c.args), c.shortRun) << line;
  }
}

}  // namespace
}  // namespace sellbox::app
