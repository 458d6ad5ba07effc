// Checks the command families' tests share: a command's flag table and the
// output fields its static contract declares.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::contracttest {

struct FlagRow {
  std::string name, shorthand, def, usage;
};

// Each flag of the table exists with that shorthand, default and usage.
inline void ExpectFlags(cobracmd::Command& cmd, const std::vector<FlagRow>& rows) {
  for (const FlagRow& row : rows) {
    SCOPED_TRACE(row.name);
    const cobracmd::Flag* flag = cmd.Flags().Lookup(row.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->Shorthand, row.shorthand);
    EXPECT_EQ(flag->DefValue, row.def);
    EXPECT_EQ(flag->Usage, row.usage);
  }
}

// "name:type" of every output field, in order.
inline std::vector<std::string> OutputFieldSignatures(const StaticCommandContract& contract) {
  std::vector<std::string> out;
  for (const auto& f : contract.OutputFields) out.push_back(f.Name + ":" + f.Type);
  return out;
}

}  // namespace sellbox::app::contracttest
