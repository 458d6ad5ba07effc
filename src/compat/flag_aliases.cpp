/*
 * Lets a command accept old flag spellings that stay hidden from help. An alias is a flag of its
 * own whose value object forwards to the canonical flag's value, so both spellings write the same
 * storage while each keeps its own Changed mark. The wrapped argument validator reads those marks
 * to refuse a parameter given under two spellings, then hands over to the validator it replaced.
 * Add aliases after the canonical flags are registered and ArgsRule is set, because a later
 * assignment to ArgsRule would drop the check.
 */
#include "compat/flag_aliases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/reasons.hpp"
#include "errors/error.hpp"
#include "errors/panic.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

// The alias writes through to the canonical flag's value, so the command
// reads whatever spelling was typed through the canonical name.
class AliasSharedValue final : public cobracmd::Value {
 public:
  explicit AliasSharedValue(cobracmd::Value* target) : target_(target) {}
  std::expected<void, errors::Error> Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  std::string Type() const override { return target_->Type(); }

 private:
  // Borrowed from the canonical flag, which owns it, so that flag's value must outlive this object
  // and must not be replaced.
  cobracmd::Value* target_;
};

using AliasGroupList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Returns the spellings that were typed, canonical name first and then the aliases in the order
// given. The order on the command line plays no part, so the error text is the same either way
// round.
std::vector<std::string> aliasChangedSpellings(cobracmd::FlagSet& flags, const std::string& canonical,
                                          const std::vector<std::string>& aliases) {
  std::vector<std::string> set;
  auto note = [&](const std::string& name) {
    const cobracmd::Flag* f = flags.Lookup(name);
    if (f != nullptr && f->Changed) set.push_back("--" + name);
  };
  note(canonical);
  for (const std::string& alias : aliases) note(alias);
  return set;
}

}  // namespace

void addLosslessFlagAliases(cobracmd::Command* cmd, const FlagAliasTable& aliases) {
  if (cmd == nullptr || aliases.empty()) return;
  cobracmd::FlagSet& flags = cmd->Flags();
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [rawAlias, rawCanonical] : aliases) {
    // Trimming comes before the checks, so "unread" mapped to " unread " counts as the same name
    // and panics.
    const std::string alias = strutil::Trim(rawAlias);
    const std::string canonical = strutil::Trim(rawCanonical);
    if (alias.empty() || canonical.empty() || alias == canonical) {
      errors::panic("lossless flag aliases require distinct non-empty names");
    }
    cobracmd::Flag* target = flags.Lookup(canonical);
    if (target == nullptr || !target->value) errors::panic(fmt::format("canonical flag --{} is not registered", canonical));
    // Aliases added earlier in this loop are found too, so two keys that differ only in
    // surrounding spaces end here.
    if (flags.Lookup(alias) != nullptr) errors::panic(fmt::format("compatibility alias --{} is already registered", alias));
    cobracmd::Flag& added =
        flags.Var(std::make_unique<AliasSharedValue>(target->value.get()), alias, "", fmt::format("Compatibility alias of --{}", canonical));
    // With NoOptDefVal copied, an alias can be typed without a value wherever its target can, such
    // as --has-unread.
    added.DefValue = target->DefValue;
    added.NoOptDefVal = target->NoOptDefVal;
    added.Hidden = true;
    added.Changed = false;
    added.Annotations.clear();
    added.KeyedAnnotations.clear();
    groups[canonical].push_back(added.Name);
  }
  AliasGroupList sorted(groups.begin(), groups.end());  // the map keeps canonical names sorted
  // The table is walked by untrimmed key, where " b" comes before "a"; sorting the trimmed names
  // puts "a" first.
  for (auto& [canonical, names] : sorted) std::ranges::sort(names);

  cobracmd::ArgsValidator previous = cmd->ArgsRule;
  cmd->ArgsRule = [sorted = std::move(sorted), previous](cobracmd::Command& c,
                                                          const cobracmd::Args& args) -> cobracmd::Result {
    for (const auto& [canonical, names] : sorted) {
      const std::vector<std::string> given = aliasChangedSpellings(c.Flags(), canonical, names);
      // Spellings are counted, not occurrences or values: --account-ids typed twice gives one
      // entry and passes, while two spellings with equal values are refused.
      if (given.size() > 1) {
        return std::unexpected(errors::NewValidation(
            fmt::format("parameter --{} was provided by multiple flags: {}", canonical, strutil::Join(given, ", ")),
            {errors::WithReason(reasons::kConflictingParameterAliases),
             errors::WithHint("Pass exactly one flag form for each parameter.")}));
      }
    }
    // The earlier rule may be unset, in which case the arguments are accepted.
    if (previous) return previous(c, args);
    return {};
  };
}

void addHiddenNoopStringFlags(cobracmd::Command* cmd, const std::vector<std::string>& names) {
  if (cmd == nullptr) return;
  cobracmd::FlagSet& flags = cmd->Flags();
  for (const std::string& raw : names) {
    const std::string name = strutil::Trim(raw);
    // A repeated name is skipped as well, since the second pass finds the flag that the first one
    // added.
    if (name.empty() || flags.Lookup(name) != nullptr) continue;
    flags.String(name, "", "", "Compatibility no-op; ignored by this command").Hidden = true;
  }
}

}  // namespace sellbox::compat
