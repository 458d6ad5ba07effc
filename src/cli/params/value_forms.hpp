// The text forms a string parameter flag accepts: "@file" reads a file,
// "@-" standard input (once per run), "@@x" is the literal "@x", "@null" and
// "@empty" are sentinels, and array or object properties take inline JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// Marks on a flag (in its Annotations) whose value names a file the command
// reads: the whole value (a parameter file), or its "@file" form (a string
// parameter). The frame refuses an --output that would replace such a file.
inline constexpr std::string_view kFlagReadsFile = "reads_file";
inline constexpr std::string_view kFlagReadsAtFile = "reads_at_file";

// One read of the command's input per run; a second read fails.
class StdinGuard {
 public:
  explicit StdinGuard(std::istream* in) : in_(in) {}
  // Errors: "stdin already consumed" (plain), the stream's read failure,
  // "stdin input exceeds 10 MB limit" (invalid_parameter_value).
  [[nodiscard]] std::expected<std::string, errors::Error> ReadAll();

 private:
  std::istream* in_;
  bool consumed_ = false;
};

class InputResolver {
 public:
  InputResolver() = default;  // no input reader: "@-" fails with "stdin not configured"
  explicit InputResolver(std::istream* in);

  // The flag text with the @ forms applied (see the file comment).
  [[nodiscard]] std::expected<std::string, errors::Error> Resolve(std::string_view text);
  // The value of a string flag of `property`: null for "@null" (or "null"
  // in any case for non-container types), "" for "@empty" on strings, a
  // decoded list or map for array and object types (refused, named by
  // `flag`, "--<name>" when empty, when it holds an unpaired surrogate
  // escape or a repeated key), else the text.
  [[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> ResolveTyped(std::string_view name,
                                                                                 std::string_view text,
                                                                                 const ir::Property& property,
                                                                                 std::string_view flag = {});

 private:
  std::optional<StdinGuard> guard_;
};

// The resolver of one collection, over the command's input reader.
[[nodiscard]] std::shared_ptr<InputResolver> newInputResolverForCommand(cobracmd::Command* cmd);
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> resolveTypedWith(InputResolver& resolver,
                                                                                  std::string_view name,
                                                                                  std::string_view text,
                                                                                  const ir::Property& property);

}  // namespace sellbox::cli
