// The stateless argument-correction handlers: alias, sticky and paramname
// rewrite long flags before parsing; paramvalue normalises parsed values.
// No handler ever rewrites a token into a confirmation flag ("--yes"): a
// confirmation counts only when typed exactly.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/engine.hpp"

namespace sellbox::pipeline::handlers {

// snake_case or camelCase long flags into the registered kebab-case name.
class AliasHandler final : public Handler {
 public:
  [[nodiscard]] std::expected<void, errors::Error> Handle(Context& ctx) override;
  [[nodiscard]] std::string_view Name() const override { return "alias"; }
  [[nodiscard]] pipeline::Phase Phase() const override { return PhasePreParse; }
};

// A numeric value glued to its flag name ("--limit20") into two tokens.
class StickyHandler final : public Handler {
 public:
  [[nodiscard]] std::expected<void, errors::Error> Handle(Context& ctx) override;
  [[nodiscard]] std::string_view Name() const override { return "sticky"; }
  [[nodiscard]] pipeline::Phase Phase() const override { return PhasePreParse; }
};

// A misspelt long flag into the nearest registered name (edit distance <= 2,
// <= 1 for names of up to 3 bytes).
class ParamNameHandler final : public Handler {
 public:
  [[nodiscard]] std::expected<void, errors::Error> Handle(Context& ctx) override;
  [[nodiscard]] std::string_view Name() const override { return "paramname"; }
  [[nodiscard]] pipeline::Phase Phase() const override { return PhasePreParse; }
};

// Boolean words and number separators in Params, by the flag's declared type.
class ParamValueHandler final : public Handler {
 public:
  [[nodiscard]] std::expected<void, errors::Error> Handle(Context& ctx) override;
  [[nodiscard]] std::string_view Name() const override { return "paramvalue"; }
  [[nodiscard]] pipeline::Phase Phase() const override { return PhasePostParse; }
};

// The four handlers in their order: alias, sticky, paramname, paramvalue.
[[nodiscard]] std::vector<std::unique_ptr<Handler>> DefaultHandlers();
// Registers DefaultHandlers() on the engine.
void RegisterDefaultHandlers(Engine& engine);

// A confirmation flag name: never the target of a correction.
[[nodiscard]] bool isConfirmationFlagName(std::string_view name);

// Helpers of the handlers.
[[nodiscard]] std::string toKebabCase(std::string_view text);
[[nodiscard]] std::string normalizeNumber(std::string_view text);
[[nodiscard]] std::string normalizeBool(std::string_view text);
[[nodiscard]] bool canSplitStickyValue(std::string_view type, std::string_view value);
[[nodiscard]] bool canParseStickyFloat(std::string_view text);

}  // namespace sellbox::pipeline::handlers
