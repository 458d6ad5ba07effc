/*
 * Checks the engine with handlers that leave a trace in the shared argument list, so the list's
 * final content shows which handlers ran and in what order. One test mixes phases and adds a null
 * handler; the other puts a failing handler between two working ones and then runs an engine with
 * nothing registered.
 */
#include "pipeline/engine.hpp"

#include <gtest/gtest.h>

namespace sellbox::pipeline {
namespace {

// Appends its name to the vector, or fails when told to.
class RecordingHandler final : public Handler {
 public:
  RecordingHandler(std::string name, pipeline::Phase phase, bool fail = false)
      : name_(std::move(name)), phase_(phase), fail_(fail) {}
  std::expected<void, errors::Error> Handle(Context& ctx) override {
    // Fails before touching Args, so a failing handler leaves no trace in the list.
    if (fail_) return std::unexpected(errors::NewInternal("handler fault", {errors::WithReason("internal_error")}));
    ctx.Args.push_back(name_);
    return {};
  }
  std::string_view Name() const override { return name_; }
  pipeline::Phase Phase() const override { return phase_; }

 private:
  std::string name_;
  pipeline::Phase phase_;
  bool fail_;
};

TEST(EngineTest, RunsOnlyTheRequestedPhaseInRegistrationOrder) {
  Engine engine;
  std::vector<std::unique_ptr<Handler>> hs;
  hs.push_back(std::make_unique<RecordingHandler>("a", PhasePreParse));
  hs.push_back(std::make_unique<RecordingHandler>("post", PhasePostParse));
  // Registered after the other phase's handler, to show that grouping by phase keeps the relative
  // order of "a" and "b".
  hs.push_back(std::make_unique<RecordingHandler>("b", PhasePreParse));
  engine.RegisterAll(std::move(hs));
  // The null adds nothing, so the count checked below stays at 2.
  engine.Register(nullptr);

  Context ctx;
  ASSERT_TRUE(engine.RunPhase(PhasePreParse, ctx).has_value());
  EXPECT_EQ(ctx.Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(engine.HasHandlers(PhasePostParse));
  EXPECT_EQ(engine.Count(PhasePreParse), 2u);
}

TEST(EngineTest, FirstFailureStopsTheRunAndEmptyPhaseDoesNothing) {
  Engine engine;
  engine.Register(std::make_unique<RecordingHandler>("a", PhasePreParse));
  engine.Register(std::make_unique<RecordingHandler>("bad", PhasePreParse, true));
  engine.Register(std::make_unique<RecordingHandler>("c", PhasePreParse));
  Context ctx;
  auto r = engine.RunPhase(PhasePreParse, ctx);
  ASSERT_FALSE(r.has_value());
  // The pointer is checked with ASSERT because the next line dereferences it.
  ASSERT_NE(r.error().Find(), nullptr);
  EXPECT_EQ(r.error().Find()->Reason, "internal_error");
  // "a" ran before the failure and its change is kept; "c" comes after it and never ran.
  EXPECT_EQ(ctx.Args, (std::vector<std::string>{"a"}));

  Engine empty;
  Context untouched{{"x"}, std::nullopt, {}, {}};
  EXPECT_FALSE(empty.HasHandlers(PhasePreParse));
  ASSERT_TRUE(empty.RunPhase(PhasePreParse, untouched).has_value());
  EXPECT_EQ(untouched.Args, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace sellbox::pipeline
