#include "app/schema/schema_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/global_flags.hpp"
#include "app/schema/schema_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;

json t1Commands(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back(json{{"path", "g.c" + std::to_string(i)}});
  return json{{"path", "g"}, {"commands", list}};
}

TEST(SchemaRecursiveLimit, CapsAndCountsCommandLists) {
  struct Case {
    int total, limit;
    std::size_t returned;
    bool truncated, hasLimit;
  };
  for (const Case& c : {Case{12, 5, 5, true, true}, Case{12, 0, 12, false, false}, Case{12, -3, 12, false, false},
                        Case{3, 5, 3, false, true}, Case{0, 5, 0, false, true}}) {
    SCOPED_TRACE(c.total * 100 + c.limit);
    json out = applyRecursiveSchemaLimit(t1Commands(c.total), c.limit);
    EXPECT_EQ(out["commands"].size(), c.returned);
    EXPECT_EQ(out["total_commands"], c.total);
    EXPECT_EQ(out["returned_commands"], c.returned);
    EXPECT_EQ(out["truncated"], c.truncated);
    EXPECT_EQ(out.contains("limit"), c.hasLimit);
    if (c.hasLimit) {
      EXPECT_EQ(out["limit"], c.limit);
    }
  }
  for (const json& untouched : {json{{"path", "x"}}, json{{"commands", json::array({1, 2})}},
                                json{{"commands", "text"}}}) {
    EXPECT_EQ(applyRecursiveSchemaLimit(untouched, 1), untouched);
  }
}

TEST(SchemaPathFromArgs, DottedAndWordFormsAgree) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {Case{{}, ""}, Case{{"ulvo.product.list"}, "ulvo.product.list"},
                        Case{{"ulvo", "product", "list"}, "ulvo.product.list"},
                        Case{{"ulvo", "product.list"}, "ulvo.product.list"}, Case{{"Workflow"}, "workflow"},
                        Case{{" . ", "..", " "}, ""}, Case{{"ulvo", "", "member"}, "ulvo.member"}}) {
    EXPECT_EQ(pathFromArgs(c.args), c.want);
  }
}

TEST(SchemaDynamicCatalogStatus, DescribesBackendAndFailure) {
  config::BackendChoice gateway{"kestrel-gateway", "flag", "", ""};
  json ok = dynamicCatalogStatus(gateway, nullptr);
  EXPECT_EQ(ok, (json{{"available", true}, {"backend", "kestrel-gateway"}, {"backend_display", "Tarvo Desktop"},
                      {"backend_source", "flag"}}));

  errors::Error structured = errors::NewDiscovery("load catalog failed", {errors::WithReason("catalog_load_failed"),
                                                                          errors::WithHint("retry later")});
  json failed = dynamicCatalogStatus(config::BackendChoice{"remote-registry", "env", "", ""}, &structured);
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["backend_display"], "remote-registry");
  EXPECT_EQ(failed["category"], 4);
  EXPECT_EQ(failed["reason"], "catalog_load_failed");
  EXPECT_EQ(failed["message"], "load catalog failed");
  EXPECT_EQ(failed["hint"], "retry later");

  errors::Error plain = errors::New("boom");
  json unknown = dynamicCatalogStatus(std::nullopt, &plain);
  EXPECT_EQ(unknown, (json{{"available", false}, {"message", "boom"}}));
}

// sellbox with `schema` and a hidden static command, over a backend that
// cannot load: the requests below must fail or succeed without a catalog.
class CommandTest : public ::testing::Test {
 protected:
  errors::Error run(const std::vector<std::string>& args) {
    out_.str("");
    root_ = std::make_unique<cobracmd::Command>();
    root_->Use = "sellbox";
    root_->PersistentFlags().IntVar(&timeout_, "timeout", "", 0, "Timeout");
    auto hidden = std::make_unique<cobracmd::Command>();
    hidden->Use = "secret";
    hidden->Hidden = true;
    hidden->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
    attachStaticContract(hidden.get(), StaticCommandContract{});
    root_->AddCommand(std::move(hidden));
    flags_.Backend = "no-such-backend";
    root_->AddCommand(newSchemaCommand(nullptr, {CommandDeps{&flags_, nullptr}}));
    root_->SetOut({&out_, -1});
    root_->SetErr({&out_, -1});
    root_->SetArgs(args);
    return root_->ExecuteC().error;
  }

  GlobalFlags flags_;
  int timeout_ = 0;
  std::ostringstream out_;
  std::unique_ptr<cobracmd::Command> root_;
};

TEST_F(CommandTest, RejectedRequestsNeverLoadTheCatalog) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    int exit;
  };
  for (const Case& c : {Case{{"schema", ".."}, "invalid_schema_path", 37},
                        Case{{"schema", "ulvo."}, "invalid_schema_path", 37},
                        Case{{"schema", ".ulvo"}, "invalid_schema_path", 37},
                        Case{{"schema", "ulvo..product"}, "invalid_schema_path", 37},
                        Case{{"schema", "ulvo", ".", "--search", "x"}, "invalid_schema_path", 37},
                        Case{{"schema", "ulvo.product", "--search", "x"}, "invalid_parameter_value", 30},
                        Case{{"schema", "ulvo", "--related", "ulvo.member.list"}, "invalid_parameter_value", 30}}) {
    errors::Error err = run(c.args);
    ASSERT_TRUE(err.IsStructured()) << c.args[1];
    EXPECT_EQ(err.Find()->Reason, c.reason) << c.args[1];
    EXPECT_EQ(errors::ExitCode(err), c.exit) << c.args[1];
  }
}

TEST_F(CommandTest, AHiddenCommandIsDescribedByItsPathWithoutTheCatalog) {
  ASSERT_FALSE(run({"schema", "secret", "--format", "json"}));
  EXPECT_NE(out_.str().find(R"("command":"sellbox secret")"), std::string::npos) << out_.str();
  ASSERT_FALSE(run({"schema", "--format", "json"}));
  EXPECT_EQ(out_.str().find("sellbox secret"), std::string::npos) << out_.str();
}

TEST_F(CommandTest, DetailModeIsComparedExactly) {
  errors::Error err = run({"schema", "schema", "--detail", "FULL"});
  ASSERT_TRUE(err.IsStructured());
  EXPECT_EQ(err.Find()->Subreason, "invalid_schema_detail");
  for (const char* mode : {"full", "compact", ""}) EXPECT_FALSE(run({"schema", "schema", "--detail", mode})) << mode;
}

TEST_F(CommandTest, ZeroTimeoutKeepsTheInjectedOne) {
  ASSERT_FALSE(run({"schema", "schema", "--timeout", "0"}));
  cobracmd::Command* schema = nullptr;
  for (cobracmd::Command* c : root_->Commands()) {
    if (c->Name() == "schema") schema = c;
  }
  ASSERT_NE(schema, nullptr);
  for (auto [injected, want] : {std::pair{25, 25}, std::pair{0, 60}}) {
    GlobalFlags given;
    given.Timeout = injected;
    EXPECT_EQ(flagsFromCommand(schema, &given).Timeout, want);
  }
}

}  // namespace
}  // namespace sellbox::app
