/*
 * Settles which argument vector is used for a given mode, and converts command records to and from
 * their JSON text. The mode functions turn free text into one of four known words, and Decision
 * then compares that word with "safe" to choose between the typed and the repaired vector. For
 * JSON, one field table per record type lists its keys, and the command table nests the evidence,
 * flag and legacy path records. Decoding is all or nothing.
 */
#include "compat/decision.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

// For example, " Shadow " becomes "shadow" and matches, while "saef" matches nothing and ends as
// "off". Text made only of blanks counts as empty.
Mode ParseMode(std::string_view text) {
  const std::string word = strutil::Lower(strutil::TrimView(text));
  if (word.empty()) return kModeSafe;
  for (const auto m : {kModeOff, kModeSafe, kModeShadow, kModeSuggest}) {
    if (m.text == word) return m;
  }
  // An unknown word is read as a wish for no repairs at all.
  return kModeOff;
}

Mode ModeFromEnv() { return ParseMode(strutil::EnvTrimmed("SELLBOX_COMPAT_MODE")); }

// A default Decision already has AllTokensConsumed and Safe set, so it is the outcome and the
// empty list of transformations that keep it from passing.
bool Decision::CanApplySafe() const {
  return Outcome == kOutcomeAutoExecute && AllTokensConsumed && !ParameterLoss && Safe && BlockingReason.empty() &&
         !Transformations.empty();
}

// Only "safe" is tested, so "shadow" and "suggest" give the typed vector just as "off" does.
std::vector<std::string> Decision::ArgsForMode(const Mode& mode) const {
  if (mode == kModeSafe && CanApplySafe()) return ResolvedArgs;
  return OriginalArgs;
}

std::vector<std::string> Decision::ResolutionArgsForMode(const Mode& mode) const {
  // This test has to come first: a blocking reason makes CanApplySafe false, so ArgsForMode would
  // return the typed vector. For a blocked lossless repair the two methods therefore differ, and
  // this result is for finding the command, not for running it.
  if (mode == kModeSafe && !BlockingReason.empty() && AllTokensConsumed && !ParameterLoss) return ResolvedArgs;
  return ArgsForMode(mode);
}

// A segment that itself contains a dot cannot be told apart afterwards: {"a.b"} and {"a", "b"}
// give the same text.
std::string dottedPath(const std::vector<std::string>& path) { return strutil::Join(path, "."); }

// --- JSON form ---

namespace {

namespace f = jsonstrict::fields;

// A missing key or null keeps the zero value, a value of another type fails
// the whole decoding; unknown keys are passed over.
struct DecisionDialect {
  using Error = bool;
  static constexpr f::Rules kRules{.null_items_empty = false, .null_record_empty = false};
  // The error value carries no detail, because decodeCommandSpecs only asks whether decoding
  // succeeded.
  static Error WrongType(const f::Mismatch& /*m*/) { return false; }
  static Error Missing(std::string_view /*key*/) { return false; }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) { return false; }
};

// A word of a closed set, kept as its text.
struct DecisionKindCodec {
  template <class Tag>
  static bool Empty(const StringKind<Tag>& v) {
    return v.empty();
  }
  template <class Tag>
  static bool Same(const StringKind<Tag>& a, const StringKind<Tag>& b) {
    return a == b;
  }
  template <class Tag>
  static jsonstrict::Value Write(const StringKind<Tag>& v) {
    return v.str();
  }
  template <class D, class Tag>
  static f::Result<D> Read(const jsonstrict::Value& v, std::string_view key, StringKind<Tag>& out) {
    // The text is read into a local first, so a failed read leaves out as it was. The word is not
    // checked against the named constants: an unfamiliar status or source is kept as written.
    std::string text;
    if (auto r = f::ValueCodec<std::string>::Read<D>(v, key, text); !r) return r;
    out = StringKind<Tag>(std::move(text));
    return {};
  }
};

// A path list whose null element reads as an empty path.
using DecisionPaths = f::ListWith<f::OrNull<f::ValueCodec<std::vector<std::string>>>>;

}  // namespace

// The members in byte order of their keys: the stored form has always been
// written that way.
static const auto& FieldsOf(std::type_identity<CatalogEvidence>) {
  using E = CatalogEvidence;
  static const auto table = f::Record<E>(
      "catalog evidence", f::Bytes::Frozen, f::Member("Fresh", &E::Fresh), f::Member("Revision", &E::Revision),
      f::MemberWith<DecisionKindCodec>("Source", &E::Source), f::MemberWith<DecisionKindCodec>("Status", &E::Status));
  return table;
}

static const auto& FieldsOf(std::type_identity<FlagSpec>) {
  static const auto table =
      f::Record<FlagSpec>("flag", f::Bytes::Frozen, f::Member("Name", &FlagSpec::Name),
                          f::Member("Shorthand", &FlagSpec::Shorthand), f::Member("TakesValue", &FlagSpec::TakesValue));
  return table;
}

static const auto& FieldsOf(std::type_identity<LegacyPathSpec>) {
  static const auto table = f::Record<LegacyPathSpec>("legacy path", f::Bytes::Frozen,
                                                      f::Member("Path", &LegacyPathSpec::Path),
                                                      f::Member("SafeForMutation", &LegacyPathSpec::SafeForMutation));
  return table;
}

static const auto& FieldsOf(std::type_identity<CommandSpec>) {
  using S = CommandSpec;
  // Byte order puts "MCPServiceIdentity" before "Mutating", since upper-case C sorts before
  // lower-case u. The order differs from that of the struct, so a new field belongs where its key
  // sorts. Only the two alias lists accept a null element as an empty path.
  static const auto table = f::Record<S>(
      "command", f::Bytes::Frozen, f::Member("ActionVersion", &S::ActionVersion),
      f::MemberWith<DecisionPaths>("Aliases", &S::Aliases), f::Member("CandidateOnly", &S::CandidateOnly),
      f::Member("ConfirmationFlag", &S::ConfirmationFlag), f::Member("Evidence", &S::Evidence),
      f::Member("Executable", &S::Executable), f::Member("Flags", &S::Flags), f::Member("Idempotent", &S::Idempotent),
      f::Member("LegacyPaths", &S::LegacyPaths), f::Member("MCPServiceIdentity", &S::MCPServiceIdentity),
      f::Member("Mutating", &S::Mutating), f::Member("Path", &S::Path), f::Member("RPCName", &S::RPCName),
      f::MemberWith<DecisionPaths>("ServiceAliases", &S::ServiceAliases));
  return table;
}

std::string encodeCommandSpecs(const std::vector<CommandSpec>& specs) {
  // Starting from an explicit array keeps an empty list an array, which decodeCommandSpecs
  // requires.
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& s : specs) out.push_back(f::Encode(s));
  return jsonstrict::Encode(out);
}

std::optional<std::vector<CommandSpec>> decodeCommandSpecs(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !decoded->is_array()) return std::nullopt;
  std::vector<CommandSpec> specs;
  for (const auto& e : *decoded) {
    if (!e.is_object()) return std::nullopt;
    // A fresh record for each element keeps missing keys at their defaults instead of inheriting
    // values from the element before.
    CommandSpec spec;
    // One bad element discards the records decoded so far, so callers do not receive a partial
    // list.
    if (!f::Decode<DecisionDialect>(e, spec)) return std::nullopt;
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace sellbox::compat
