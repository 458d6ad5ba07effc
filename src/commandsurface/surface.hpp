// Which business roots an account profile may see.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::commandsurface {

// RootUnclassified means the word is in neither set, which is a different answer from being
// denied.
enum class RootClass { RootAllowed, RootDenied, RootUnclassified };
enum class Denial { DenialNone, DenialRootNeedsJexa, DenialRootNeedsQMV, DenialProfileUnresolved };

[[nodiscard]] const std::vector<std::string>& DefaultBusinessRoots();
[[nodiscard]] const std::vector<std::string>& IsolatedBusinessRoots();
[[nodiscard]] const std::vector<std::string>& AllBusinessRoots();

// No method changes the sets or the profile, so answers stay the same until the whole object is
// assigned over.
class Surface {
 public:
  // Empty profile and empty sets: every root is unclassified and AllowsDynamicRoot returns false.
  Surface() = default;
  // Takes the sets as they come; keeping them disjoint is up to the caller, as Resolve does.
  Surface(std::string profile, std::set<std::string> allowed, std::set<std::string> denied)
      : profile_(std::move(profile)), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

  [[nodiscard]] const std::string& Profile() const { return profile_; }
  [[nodiscard]] RootClass ClassifyBusinessRoot(std::string_view root) const;
  [[nodiscard]] Denial DenialDirection(std::string_view root) const;
  [[nodiscard]] bool AllowsDynamicRoot(std::string_view root) const;

 private:
  std::string profile_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
};

// The surface of a known profile ("jexa", "default_jexa", "qmv", "unresolved").
[[nodiscard]] std::expected<Surface, errors::Error> Resolve(std::string_view profile);

}  // namespace sellbox::commandsurface
