// Flags and flag sets of the command-tree parser.
//
// A flag is bound to a variable the caller owns (the caller keeps it alive for
// the lifetime of the command tree). Values parse with the same failure texts
// the rest of the program recognises: "strconv.ParseBool: parsing %q: invalid
// syntax", "strconv.ParseInt: ...", "strconv.ParseFloat: ...",
// "time: invalid duration %q".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cobracmd {

using Duration = std::chrono::nanoseconds;

// A typed flag value. Set parses text; String prints the current value in the
// form help and defaults use; Type names the value type ("bool", "string",
// "int", "int64", "float64", "duration", "stringSlice", "stringArray").
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> Set(std::string_view text) = 0;
  [[nodiscard]] virtual std::string String() const = 0;
  [[nodiscard]] virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // one letter or empty
  std::string Usage;
  std::string DefValue;     // default as text (shown in help)
  std::string NoOptDefVal;  // value used when given without "=value" ("true" for bools)
  std::unique_ptr<Value> value;
  bool Changed = false;
  bool Hidden = false;
  std::vector<std::string> Annotations;  // free-form marks (e.g. "required")
  // Keyed annotations other packages attach to a flag (key -> list of texts).
  std::map<std::string, std::vector<std::string>, std::less<>> KeyedAnnotations;
};

// Duration text: "0s", "1.5ms", "2m0s", "1h2m3.5s" (hours, minutes and seconds;
// smaller units below one second).
[[nodiscard]] std::string FormatDuration(Duration d);
// Parses "300ms", "1.5h", "2h45m", "-1s"; error texts "time: invalid duration %q",
// "time: missing unit in duration %q", "time: unknown unit %q in duration %q".
[[nodiscard]] std::expected<Duration, errors::Error> ParseDuration(std::string_view text);

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. The bound variable receives the default at once. Registering
  // a name or shorthand twice is a programming fault (aborts with a message).
  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& IntVar(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64Var(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& Float64Var(double* p, std::string name, std::string shorthand, double def, std::string usage);
  Flag& DurationVar(Duration* p, std::string name, std::string shorthand, Duration def, std::string usage);
  Flag& StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // Repeatable, each occurrence one element as typed (no comma splitting).
  Flag& StringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // Comma-separated whole numbers (type "intSlice"); a repeated flag appends.
  Flag& Int64SliceVar(std::vector<std::int64_t>* p, std::string name, std::string shorthand,
                      std::vector<std::int64_t> def, std::string usage);
  // The same kinds with storage owned by the flag: read the value back
  // through the flag's value (String()).
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Int(std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64(std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& Float64(std::string name, std::string shorthand, double def, std::string usage);
  // A caller-provided value type.
  Flag& Var(std::unique_ptr<Value> value, std::string name, std::string shorthand, std::string usage);

  // Lookups by long name (after normalisation) and by one-letter form.
  [[nodiscard]] Flag* Lookup(std::string_view name) const;
  [[nodiscard]] Flag* ShorthandLookup(std::string_view letter) const;

  // Sets a flag by name as if typed; marks it changed. Errors: "no such flag
  // -%s", or the parser's "invalid argument ..." text.
  [[nodiscard]] std::expected<void, errors::Error> Set(std::string_view name, std::string_view value);
  // Marks a registered flag hidden; error when there is no such flag.
  [[nodiscard]] std::expected<void, errors::Error> MarkHidden(std::string_view name);

  // Flags in registration order, or sorted by name.
  [[nodiscard]] std::vector<Flag*> All() const;
  [[nodiscard]] std::vector<Flag*> Sorted() const;
  [[nodiscard]] bool HasFlags() const;
  [[nodiscard]] bool HasVisibleFlags() const;

  // Name normalisation (identity unless set); applied at registration and lookup.
  void SetNormalizeFunc(std::function<std::string(std::string_view)> fn);
  [[nodiscard]] std::string Normalize(std::string_view name) const;

  // Help listing of the set: "  -v, --debug           Enable debug logging" lines.
  [[nodiscard]] std::string FlagUsages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same help lines for a list of flags in the given order (a command's
// local or inherited flags), hidden ones left out.
[[nodiscard]] std::string FlagUsages(const std::vector<Flag*>& flags);

}  // namespace sellbox::cobracmd
