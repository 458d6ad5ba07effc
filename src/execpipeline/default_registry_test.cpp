/*
 * Looks up a sample of stage commands in the process-wide registry and expects a flow for six
 * known ones and null for an unknown one, without running any flow.
 */
#include "execpipeline/default_registry.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace sellbox::execpipeline {
namespace {

// The built-in stages answer their catalog tool commands.
TEST(Registry, DefaultRegistryHoldsTheBuiltStages) {
  ir::Product ulvo;
  ulvo.ID = "veltrix__ulvo-im";
  ulvo.Command = "ulvo";
  const auto tool = [](const char* group, const char* name) {
    ir::Tool t;
    t.Group = group;
    t.CLIName = name;
    return t;
  };
  for (const auto& [group, name] : {std::pair{"product", "split-material"}, std::pair{"product", "material-extract"},
                                    std::pair{"storefront", "material-collect"}, std::pair{"product", "check-category"},
                                    std::pair{"product", "query-template-info-by-id"},
                                    std::pair{"product", "export-template-excel"}}) {
    EXPECT_NE(LookupFlow(ulvo, tool(group, name)), nullptr) << group << " " << name;
  }
  // Null shows that an unknown name has no fallback flow, which gives the checks above their
  // meaning.
  EXPECT_EQ(LookupFlow(ulvo, tool("product", "no-such-stage")), nullptr);
}

}  // namespace
}  // namespace sellbox::execpipeline
