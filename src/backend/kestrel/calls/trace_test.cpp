/*
 * Checks how the account key, the seller agent id and the call trace are resolved, by planting
 * files under a temporary HOME and setting environment variables before calling the real
 * functions. The registry is looked up under the key that current-space.json yields, so the agent
 * tests write that file first with account A1. The two table tests clear the sources an earlier
 * case may have left, so the order of their cases does not matter.
 */
#include "backend/kestrel/calls/trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/kestrel/test_support.hpp"

namespace sellbox::backend::kestrel {
namespace {

namespace fs = std::filesystem;

// A temporary HOME with the desktop app's files, and a clean environment.
class IdentityTest : public testing::HomeDirTest {
 protected:
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((home_ / rel).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the code under test reads it. An existing file is truncated, which lets a test
    // replace the registry.
    std::ofstream(home_ / rel) << text;
  }
  void currentSpace(const std::string& json) { write(".tarvo/state/current-space.json", json); }
  void plugins(const std::string& key, const std::string& json) {
    write(".tarvo/accounts/" + key + "/plugins/plugins.json", json);
  }
};

TEST_F(IdentityTest, StorageKeySources) {
  struct Case {
    const char* name;
    const char* space;      // nullptr: no file
    const char* tarvoID;    // nullptr: unset
    const char* metadata;   // nullptr: unset
    const char* defaultID;  // nullptr: no file
    const char* key;
  };
  // A team key joins both ids with "_", so A1 and T9 give A1_T9 and win over ENV. A team space
  // with a blank team id does not fall back to A1 alone: it gives no key, and the next source
  // decides.
  const Case cases[] = {
      {"team space", R"({"kind":"team","accountId":"A1","teamId":"T9"})", "ENV", nullptr, nullptr, "A1_T9"},
      {"personal space", R"({"kind":"personal","accountId":" A1 ","teamId":"T9"})", nullptr, nullptr, nullptr, "A1"},
      {"team without team id", R"({"kind":"team","accountId":"A1","teamId":" "})", "ENV", nullptr, nullptr, "ENV"},
      {"account with a dot", R"({"kind":"personal","accountId":"a.b"})", "  ENV2  ", nullptr, nullptr, "ENV2"},
      {"combination too long", nullptr, nullptr, nullptr, nullptr, ""},
      {"metadata", nullptr, "bad id!", R"({"accountId":"META"})", "FILE", "META"},
      {"default file", "not json", nullptr, nullptr, " FILE\n", "FILE"},
      {"nothing", nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".tarvo");
    fs::remove_all(home_ / ".sellbox");
    std::string space = c.space ? c.space : "";
    if (std::string(c.name) == "combination too long") {
      // 100 characters, "_" and 40 more make 141, over the limit of 128, although either id alone
      // would pass.
      space = R"({"kind":"team","accountId":")" + std::string(100, 'a') + R"(","teamId":")" + std::string(40, 'b') +
              R"("})";
    }
    if (!space.empty()) currentSpace(space);
    // A null entry unsets the variable, since the environment would otherwise carry over from the
    // previous case.
    c.tarvoID ? setenv("SELLBOX_TARVO_ID", c.tarvoID, 1) : unsetenv("SELLBOX_TARVO_ID");
    c.metadata ? setenv("SELLBOX_METADATA", c.metadata, 1) : unsetenv("SELLBOX_METADATA");
    if (c.defaultID) write(".sellbox/default_tarvo_id", c.defaultID);
    EXPECT_EQ(resolveStorageKey(), c.key);
  }
}

TEST_F(IdentityTest, AgentIDFromPluginRegistry) {
  currentSpace(R"({"kind":"personal","accountId":"A1"})");
  EXPECT_EQ(ResolveSellerAgentID(), "");
  plugins("A1", R"({"other-plugin":{"createdAgentId":"x"}})");
  EXPECT_EQ(ResolveSellerAgentID(), "");
  plugins("A1", R"({"veltrix-com-storehand":{"createdAgentId":""}})");
  EXPECT_EQ(ResolveSellerAgentID(), "");
  plugins("A1", R"({"veltrix-com-storehand":{"createdAgentId":" agent-7 "}})");
  // Surrounding spaces are kept: the id comes back as stored.
  EXPECT_EQ(ResolveSellerAgentID(), " agent-7 ");
  // Every plugin's agent is listed, those without an id left out.
  plugins("A1", R"({"a":{"createdAgentId":"id-a"},"b":{},"c":{"createdAgentId":" "},"d":"x"})");
  const std::vector<PluginAgent> agents = ListPluginAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].plugin, "a");
  EXPECT_EQ(agents[0].agentID, "id-a");
  EXPECT_TRUE(PluginRegistryPath().ends_with("/.tarvo/accounts/A1/plugins/plugins.json"));
}

TEST_F(IdentityTest, CallTrace) {
  struct Case {
    const char* name;
    const char* context;  // nullptr: unset
    bool registry;
    std::optional<TraceObject> want;
  };
  const std::string big(4097, 'x');
  // Kept in a named string because the table holds just its c_str() pointer. The value is 4097
  // bytes, one over the limit, and costs that member but not "b".
  const std::string bigContext = R"({"a":")" + big + R"(","b":"ok"})";
  const Case cases[] = {
      {"array", "[1,2]", false, std::nullopt},
      {"number dropped", R"({"n":1,"s":"t"})", false, TraceObject{{"s", "t"}}},
      {"oversized member dropped", bigContext.c_str(), false, TraceObject{{"b", "ok"}}},
      {"blank agent replaced", R"({"agentId":"  ","s":"t"})", true, TraceObject{{"agentId", "agent-7"}, {"s", "t"}}},
      {"blank agent removed", R"({"agentId":"  ","s":"t"})", false, TraceObject{{"s", "t"}}},
      {"own agent kept", R"({"agentId":"mine"})", true, TraceObject{{"agentId", "mine"}}},
      {"agent alone", nullptr, true, TraceObject{{"agentId", "agent-7"}}},
      {"nothing", nullptr, false, std::nullopt},
  };
  currentSpace(R"({"kind":"personal","accountId":"A1"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the registry but leaves current-space.json, written once before the loop, in place.
    fs::remove_all(home_ / ".tarvo/accounts");
    if (c.registry) plugins("A1", R"({"veltrix-com-storehand":{"createdAgentId":"agent-7"}})");
    c.context ? setenv("TARVO_TRACE_CONTEXT", c.context, 1) : unsetenv("TARVO_TRACE_CONTEXT");
    EXPECT_EQ(BuildCallTrace(), c.want);
  }
}

}  // namespace
}  // namespace sellbox::backend::kestrel
