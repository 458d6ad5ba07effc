/*
 * Sorts business roots into allowed and denied sets per profile and tells callers why a root is
 * refused. Resolve fills both sets from the root lists below; ClassifyBusinessRoot looks a word up
 * in them, and DenialDirection and AllowsDynamicRoot both start from its answer, so the three
 * cannot disagree about a root.
 */
#include "commandsurface/surface.hpp"

#include "strutil/strutil.hpp"

namespace sellbox::commandsurface {

const std::vector<std::string>& DefaultBusinessRoots() {
  static const std::vector<std::string> roots = {"ulvo",     "task",        "collect",     "batch",
                                                 "workflow", "publishflow", "optimizeflow"};
  return roots;
}

const std::vector<std::string>& IsolatedBusinessRoots() {
  static const std::vector<std::string> roots = {"ulvo-qmv"};
  return roots;
}

const std::vector<std::string>& AllBusinessRoots() {
  // The lambda runs once, on first use, and puts the isolated root after the seven default ones.
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> all = DefaultBusinessRoots();
    all.insert(all.end(), IsolatedBusinessRoots().begin(), IsolatedBusinessRoots().end());
    return all;
  }();
  return roots;
}

RootClass Surface::ClassifyBusinessRoot(std::string_view root) const {
  std::string word = strutil::Trim(root);
  // The allowed set is asked first, so a word present in both sets counts as allowed.
  if (allowed_.count(word)) return RootClass::RootAllowed;
  if (denied_.count(word)) return RootClass::RootDenied;
  return RootClass::RootUnclassified;
}

Denial Surface::DenialDirection(std::string_view root) const {
  // Unclassified roots leave here too, so DenialNone does not mean that the root is allowed.
  if (ClassifyBusinessRoot(root) != RootClass::RootDenied) return Denial::DenialNone;
  if (profile_ == "qmv") return Denial::DenialRootNeedsJexa;
  if (profile_ == "jexa" || profile_ == "default_jexa") return Denial::DenialRootNeedsQMV;
  if (profile_ == "unresolved") return Denial::DenialProfileUnresolved;
  return Denial::DenialNone;
}

bool Surface::AllowsDynamicRoot(std::string_view root) const {
  switch (ClassifyBusinessRoot(root)) {
    case RootClass::RootAllowed: return true;
    case RootClass::RootDenied: return false;
    // An unclassified root passes only under the two jexa profiles; "qmv" and "unresolved" refuse
    // it.
    default: return profile_ == "default_jexa" || profile_ == "jexa";
  }
}

std::expected<Surface, errors::Error> Resolve(std::string_view profile) {
  auto set = [](const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()); };
  if (profile == "jexa" || profile == "default_jexa") {
    return Surface(std::string(profile), set(DefaultBusinessRoots()), set(IsolatedBusinessRoots()));
  }
  if (profile == "qmv") return Surface("qmv", set(IsolatedBusinessRoots()), set(DefaultBusinessRoots()));
  // With nothing allowed, every business root is denied and DenialDirection answers
  // DenialProfileUnresolved.
  if (profile == "unresolved") return Surface("unresolved", {}, set(AllBusinessRoots()));
  return std::unexpected(errors::New("command surface profile is unknown"));
}

}  // namespace sellbox::commandsurface
