/*
 * Checks ResolveCommandMetadata against tools built in memory, with no catalog loaded. One table
 * covers paging and idempotency, where explicit values meet inferred ones; a second test changes a
 * single tool step by step to cover standard input, confirmation and aliases.
 */
#include "overlay/metadata.hpp"

#include <gtest/gtest.h>

namespace sellbox::overlay {
namespace {

// Builds an object schema whose properties carry nothing but a type, which is all that the
// inference reads besides their names.
ir::Schema schemaWith(std::initializer_list<std::pair<const char*, const char*>> props) {
  ir::Schema s;
  s.Type = "object";
  for (auto [name, type] : props) s.Properties[name].Type = type;
  return s;
}

TEST(ResolveCommandMetadata, ExplicitValuesWinAndInferenceFollowsFixedNames) {
  struct Case {
    const char* name;
    ir::Tool tool;
    bool paginated;
    std::string cursor, limit;
    bool idempotent;
    std::string key;
  };
  // Sets the names first and then lets the edit change the tool, so each case spells out only the
  // fields it is about.
  auto tool = [](auto&& edit) {
    ir::Tool t;
    t.RPCName = "list_things";
    t.CLIName = "list-things";
    edit(t);
    return t;
  };
  std::vector<Case> cases = {
      {"explicit false blocks inference",
       tool([](ir::Tool& t) {
         // Both input names are ones the inference knows, so the empty results show that the false
         // flag stopped the lookup.
         t.Paginated = false;
         t.InputSchema = schemaWith({{"cursor", "string"}, {"limit", "integer"}});
       }),
       false, "", "", false, ""},
      {"explicit params survive explicit false",
       tool([](ir::Tool& t) {
         // Neither "c" nor "n" is a name the inference knows; they can only come from the explicit
         // fields.
         t.Paginated = false;
         t.CursorParam = "c";
         t.LimitParam = "n";
       }),
       false, "c", "n", false, ""},
      {"output cursor makes it paginated",
       tool([](ir::Tool& t) {
         // The output cursor sets the flag, while the parameter names come from the input schema,
         // here from later entries of the name tables.
         t.InputSchema = schemaWith({{"pageToken", "string"}, {"pageSize", "integer"}});
         t.OutputSchema = schemaWith({{"next_cursor", "string"}});
       }),
       true, "pageToken", "pageSize", false, ""},
      {"limit before pageSize",
       tool([](ir::Tool& t) { t.InputSchema = schemaWith({{"pageSize", "integer"}, {"limit", "integer"}}); }),
       false, "", "limit", false, ""},
      {"explicit idempotent false",
       tool([](ir::Tool& t) {
         t.Idempotent = false;
         t.InputSchema = schemaWith({{"requestId", "string"}});
       }),
       false, "", "", false, ""},
      {"inferred key",
       tool([](ir::Tool& t) { t.InputSchema = schemaWith({{"client_token", "string"}}); }),
       false, "", "", true, "client_token"},
  };
  ir::Product product;
  for (const auto& c : cases) {
    // The product is left empty, as these checks do not look at aliases.
    auto m = ResolveCommandMetadata(product, c.tool);
    EXPECT_EQ(m.SourceKind, "dynamic") << c.name;
    EXPECT_EQ(m.Paginated, c.paginated) << c.name;
    EXPECT_EQ(m.CursorParam, c.cursor) << c.name;
    EXPECT_EQ(m.LimitParam, c.limit) << c.name;
    EXPECT_EQ(m.Idempotent, c.idempotent) << c.name;
    EXPECT_EQ(m.IdempotencyKeyParam, c.key) << c.name;
  }
}

TEST(ResolveCommandMetadata, StdinConfirmationAndAliases) {
  ir::Product product;
  product.Command = "ulvo";
  // The expected alias below shows that the blanks around "u" are trimmed, that the empty alias
  // yields no entry, and that group and command name are joined on with dots.
  product.Aliases = {" u ", ""};
  ir::Tool t;
  t.RPCName = "query_x";
  t.CLIName = "query-x";
  t.Group = "qk";
  auto plain = ResolveCommandMetadata(product, t);
  EXPECT_FALSE(plain.SupportsStdin) << "no input schema, no stdin";
  EXPECT_FALSE(plain.RequiresYes);
  EXPECT_EQ(plain.Aliases, std::vector<std::string>{"u.qk.query-x"});

  // The array alone turns standard input on; with only the integer left, the next check expects it
  // off again.
  t.InputSchema = schemaWith({{"n", "integer"}, {"ids", "array"}});
  EXPECT_TRUE(ResolveCommandMetadata(product, t).SupportsStdin);
  t.InputSchema = schemaWith({{"n", "integer"}});
  EXPECT_FALSE(ResolveCommandMetadata(product, t).SupportsStdin);

  // The same tool needed no confirmation above, so the change comes from this flag alone.
  t.Sensitive = true;
  EXPECT_TRUE(ResolveCommandMetadata(product, t).RequiresYes);
  // A state-changing name needs confirmation even when nothing marked it.
  ir::Tool save;
  save.RPCName = "save_reception_strategy";
  save.CLIName = "save-reception-strategy";
  EXPECT_TRUE(ResolveCommandMetadata(product, save).RequiresYes);
}

}  // namespace
}  // namespace sellbox::overlay
