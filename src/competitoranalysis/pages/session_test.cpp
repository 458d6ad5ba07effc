/*
 * Drives a browser session through an in-memory connection and checks which addresses Navigate
 * accepts and how Evaluate turns a reply into JSON text or an error. FakeConnection answers at
 * once and records the command names, so a test can prove that a command was not sent. Its
 * evaluation field is the whole reply to Runtime.evaluate, so a test changes it before the
 * Evaluate call that should see it.
 */
#include "competitoranalysis/pages/session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "competitoranalysis/devtools/connection.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A browser that answers every command at once; evaluations return the
// reply the test sets.
class FakeConnection : public devtools::Connection {
 public:
  // Held in Call while it appends to methods and reads evaluation; the tests touch both fields
  // directly, between their own calls.
  std::mutex mu;
  std::vector<std::string> methods;
  json evaluation = {{"result", {{"type", "undefined"}}}};

  std::expected<json, errors::Error> Call(const ctx::Context&, const std::string&, const std::string& method,
                                          const json&, devtools::Clock::time_point) override {
    std::lock_guard lock(mu);
    methods.push_back(method);
    if (method == "Target.createTarget") return json{{"targetId", "T1"}};
    if (method == "Target.attachToTarget") return json{{"sessionId", "S1"}};
    if (method == "Runtime.evaluate") return evaluation;
    // A command without a case above succeeds with an empty object.
    return json::object();
  }
  std::shared_ptr<devtools::EventQueue> Subscribe(const std::string&) override { return nullptr; }
  void Unsubscribe(const std::shared_ptr<devtools::EventQueue>&) override {}
  void Close() override {}
  bool IsClosed() const override { return false; }
};

TEST(SessionTest, OnlyWebPagesAreOpened) {
  // Zero waits keep the test fast; its last line sets 700, 900 and 1000 ms for the tests that run
  // after it.
  setNavigationPacingForTest(0ms, 0ms, 0ms);
  auto conn = std::make_shared<FakeConnection>();
  auto tab = openCDPSession(ctx::Context(), conn);
  ASSERT_TRUE(tab.has_value()) << tab.error().Text();
  // One address with a file scheme, one with a script scheme and one with no scheme; the error
  // must repeat the address as given.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd"}) {
    auto nav = (*tab)->Navigate(ctx::Context(), url);
    ASSERT_FALSE(nav.has_value()) << url;
    EXPECT_EQ(nav.error().Text(), std::string("navigate ") + url + ": only http and https pages are opened");
  }
  EXPECT_EQ((*tab)->Navigate(ctx::Context(), "  ").error().Text(), "navigation URL is empty");
  // The refusal has to come before the browser is involved, so no navigate command may have been
  // recorded.
  for (const std::string& m : conn->methods) EXPECT_NE(m, "Page.navigate");
  setNavigationPacingForTest(700ms, 900ms, 1000ms);
}

TEST(SessionTest, EmptyResultsDecodeOnlyIntoNullableTargets) {
  auto conn = std::make_shared<FakeConnection>();
  auto tab = openCDPSession(ctx::Context(), conn);
  ASSERT_TRUE(tab.has_value());
  // The default reply has a type but no value: a nullable target reads it as null, a value target
  // reports an error.
  EXPECT_EQ(*(*tab)->Evaluate(ctx::Context(), "undefined", EvalTarget::kNullable, 0ns), "null");
  EXPECT_EQ((*tab)->Evaluate(ctx::Context(), "undefined", EvalTarget::kValue, 0ns).error().Text(),
            "evaluate page expression: encountered an undefined value");
  // An explicit null is told apart from undefined by its own message.
  conn->evaluation = {{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}};
  EXPECT_EQ((*tab)->Evaluate(ctx::Context(), "null", EvalTarget::kValue, 0ns).error().Text(),
            "evaluate page expression: encountered a null value");
  // The exception's description is reported in preference to the more general text "Uncaught".
  conn->evaluation = {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "ReferenceError: x"}}}}}};
  EXPECT_EQ((*tab)->Evaluate(ctx::Context(), "x", EvalTarget::kValue, 0ns).error().Text(),
            "evaluate page expression: ReferenceError: x");
  conn->evaluation = {{"result", {{"type", "object"}, {"value", {{"h", 10}}}}}};
  EXPECT_EQ(*(*tab)->Evaluate(ctx::Context(), "({h:10})", EvalTarget::kValue, 0ns), R"({"h":10})");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
