/*
 * Pins down version parsing and ordering, window bounds, flag names, and the filtering of a tool's
 * declarations. The first tests feed small tables of texts to the public functions. The last one
 * builds a tool whose entries mostly break one rule apiece, then changes that same tool step by
 * step, so its later checks depend on the earlier edits.
 */
#include "ir/compatibility.hpp"

#include <gtest/gtest.h>
#include "ir/test_support.hpp"

namespace sellbox::ir {
namespace {

using testing::flagHint;

TEST(CLIVersion, AcceptsSemanticVersionsOnly) {
  for (const char* v : {"v1.2.3", "1.2.3", " 1.2.3 ", "1.2.3-rc.1", "1.2.3+build.7", "1.2.3-0.a-b+001", "0.0.0"}) {
    EXPECT_TRUE(ValidCLIVersion(v)) << v;
  }
  // The texts fail at different stages: 1.+2.3 has valid build text but leaves a core of two
  // parts, and the long patch number is all digits but overflows 64 bits.
  for (const char* v : {"", "v", "1.2", "01.2.3", "1.+2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3.4", "V1.2.3",
                        "1.2.3-a..b", "1.2.3-a_b", "1.2.99999999999999999999", "dev"}) {
    EXPECT_FALSE(ValidCLIVersion(v)) << v;
  }
}

// Each pair lists the lower version first. The pair alpha.2 and alpha.10 would come out reversed
// if numeric identifiers were compared as plain text, and so would 1.9.9 and 1.10.0.
TEST(CLIVersion, OrdersByCoreThenPreRelease) {
  struct Case {
    const char* a;
    const char* b;
  } smaller[] = {
      {"1.2.3-alpha", "1.2.3"},          {"1.2.3-alpha.2", "1.2.3-alpha.10"}, {"1.2.3-alpha", "1.2.3-alpha.1"},
      {"1.2.3-1", "1.2.3-alpha"},        {"1.9.9", "1.10.0"},                 {"1.2.3-alpha", "1.2.3-beta"},
      {"2.0.0-rc.1", "2.0.0"},
  };
  for (const Case& c : smaller) {
    // Both directions are checked for exactly -1 and 1, which is narrower than the sign promised
    // by the header. A nullopt would fail here too.
    EXPECT_EQ(CompareCLIVersions(c.a, c.b), -1) << c.a << " < " << c.b;
    EXPECT_EQ(CompareCLIVersions(c.b, c.a), 1) << c.b << " > " << c.a;
  }
  // Neither the leading v nor the build text affects equality.
  EXPECT_EQ(CompareCLIVersions("v1.2.3+a", "1.2.3+b"), 0);
  EXPECT_EQ(CompareCLIVersions("1.2.3", "x"), std::nullopt);
}

TEST(CompatibilityWindowActive, BoundsAreInclusiveThenExclusive) {
  CompatibilityWindow window{"1.0.0", "2.0.0", {}};
  // A pre-release sorts below its release, so 2.0.0-rc.1 is still under the upper bound, while
  // 1.0.0-rc.1 in the next list falls short of the lower one.
  for (const char* v : {"1.0.0", "1.9.9", "2.0.0-rc.1"}) EXPECT_TRUE(CompatibilityWindowActive(window, v, "")) << v;
  for (const char* v : {"2.0.0", "1.0.0-rc.1", "dev", ""}) EXPECT_FALSE(CompatibilityWindowActive(window, v, "")) << v;

  // Malformed bounds close the window on either side, whereas the blank lower bound after them
  // counts as absent.
  EXPECT_FALSE(CompatibilityWindowActive({"one", "", {}}, "9.9.9", ""));
  EXPECT_FALSE(CompatibilityWindowActive({"", "later", {}}, "0.0.1", ""));
  EXPECT_TRUE(CompatibilityWindowActive({" ", "", {}}, "0.0.1", ""));
  // The version of a build from an untagged checkout: below every release,
  // so only a window without a lower bound is open to it.
  EXPECT_TRUE(CompatibilityWindowActive({"", "2.0.0", {}}, "0.0.0-dev", ""));
  EXPECT_FALSE(CompatibilityWindowActive(window, "0.0.0-dev", ""));

  CompatibilityWindow pinned{"", "", {"aaa", "bbb"}};
  EXPECT_TRUE(CompatibilityWindowActive(pinned, "1.0.0", "bbb"));
  EXPECT_FALSE(CompatibilityWindowActive(pinned, "1.0.0", "ccc"));
  EXPECT_FALSE(CompatibilityWindowActive(pinned, "1.0.0", ""));
  // The padded second entry voids the list, so even the exact match on the first is refused.
  CompatibilityWindow voided{"", "", {"aaa", "bbb "}};
  EXPECT_FALSE(CompatibilityWindowActive(voided, "1.0.0", "aaa"));
  EXPECT_FALSE(CompatibilityWindowActive({"", "", {"aaa", ""}}, "1.0.0", "aaa"));
}

TEST(ValidCompatibilityFlagName, AllowsFlagCharactersOnly) {
  for (const char* n : {"a", "_x", "9lives", "file_name", "a-b"}) EXPECT_TRUE(ValidCompatibilityFlagName(n)) << n;
  // The last name is not ASCII: its bytes are neither letters nor digits to the character checks.
  for (const char* n : {"", "-x", " a", "a ", "total count", "a.b", "名"}) {
    EXPECT_FALSE(ValidCompatibilityFlagName(n)) << n;
  }
}

// The base fixture: at version 1.0.0 with this action version, one legacy path, two parameter
// aliases and two enum aliases survive.
Tool toolWithDeclarations() {
  Tool tool;
  tool.ActionVersion = "abc";
  Property mode;
  // The padding and capitals show that the type is trimmed and compared without regard to case.
  mode.Type = " STRING ";
  mode.Enum = {"fast", "slow"};
  Property count;
  count.Type = "integer";
  count.Enum = {"1"};
  tool.InputSchema = Schema{"object", {{"mode", mode}, {"count", count}, {"filename", Property{}}}, {}};
  // The padded shorthand must still reserve f, which one of the aliases below tries to claim.
  tool.FlagHints = {flagHint("filename", " f ", "fname")};
  CompatibilityMetadata meta;
  meta.Version = 1;
  // Only the first path survives. The last one is well formed, but its window ends at 0.1.0.
  meta.LegacyPaths = {
      {"a.old", "a.new", "exact", true, {}},
      {"a.x", "a.y", "approximate", false, {}},
      {" a.x", "a.y", "exact", false, {}},
      {"a.same", "a.same", "exact", false, {}},
      {"a.gone", "a.new", "exact", false, {"", "0.1.0", {}}},
  };
  meta.ParameterAliases = {
      {"zeta", "filename", {}},
      {"alpha", "filename", {}},
      {"dup", "filename", {}},
      {"dup", "filename", {}},
      {"f", "filename", {}},          // the hint's shorthand
      {"fname", "filename", {}},      // the hint's alias
      {"mode", "filename", {}},       // a property name
      {"ghost", "missing", {}},       // not a property
      {"-bad", "filename", {}},
      {"self", "self", {}},
      {"pinned", "filename", {"", "", {"other"}}},
  };
  meta.EnumAliases = {
      {"mode", "quick", "fast", {}},
      {"mode", "gentle", "slow", {}},
      {"mode", "slow", "fast", {}},    // alias is itself an enum value
      {"mode", "rapid", "turbo", {}},  // canonical is not an enum value
      {"mode", "twice", "fast", {}},
      {"mode", "twice", "slow", {}},
      {"count", "one", "1", {}},       // not a string property
  };
  tool.Compatibility = meta;
  return tool;
}

TEST(ActiveToolCompatibility, KeepsOnlySafeUnambiguousEntries) {
  Tool tool = toolWithDeclarations();
  CompatibilityMetadata active = ActiveToolCompatibility("1.0.0", tool);
  EXPECT_EQ(active.Version, 1);
  ASSERT_EQ(active.LegacyPaths.size(), 1u);
  EXPECT_EQ(active.LegacyPaths[0].Path, "a.old");
  EXPECT_TRUE(active.LegacyPaths[0].SafeForMutation);

  std::vector<std::string> aliases;
  for (const ParameterAlias& a : active.ParameterAliases) aliases.push_back(a.Alias);
  // Declared as zeta then alpha, and returned sorted. Both dup entries are gone although they name
  // the same parameter.
  EXPECT_EQ(aliases, (std::vector<std::string>{"alpha", "zeta"}));

  std::vector<std::string> enums;
  for (const EnumAlias& e : active.EnumAliases) enums.push_back(e.Alias + "=" + e.Canonical);
  EXPECT_EQ(enums, (std::vector<std::string>{"gentle=slow", "quick=fast"}));

  // The new action version opens the window of the pinned alias, which joins alpha and zeta.
  tool.ActionVersion = "other";
  active = ActiveToolCompatibility("1.0.0", tool);
  EXPECT_EQ(active.ParameterAliases.size(), 3u);

  // Without an input schema both kinds of alias vanish, while the legacy path stays.
  tool.InputSchema.reset();
  active = ActiveToolCompatibility("1.0.0", tool);
  EXPECT_EQ(active.LegacyPaths.size(), 1u);
  EXPECT_TRUE(active.ParameterAliases.empty());
  EXPECT_TRUE(active.EnumAliases.empty());

  tool.Compatibility->Version = 2;
  EXPECT_EQ(ActiveToolCompatibility("1.0.0", tool), CompatibilityMetadata{});
  EXPECT_EQ(ActiveToolCompatibility("1.0.0", Tool{}), CompatibilityMetadata{});
}

}  // namespace
}  // namespace sellbox::ir
