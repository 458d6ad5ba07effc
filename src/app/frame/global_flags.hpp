// The persistent options of one invocation, and the reading of the
// invocation's words that every command layer shares.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

struct BusinessSessionHolder;
struct CatalogSessionHolder;

// The persistent options of one invocation, bound to the root's flags and
// shared by reference with the command constructors that need them.
struct GlobalFlags {
  std::string Token;
  bool Debug = false;
  std::string Format = "auto";
  std::string JQ;
  std::string Fields;
  std::string Output;
  int Timeout = 60;
  std::string CompactOutput = "auto";
  std::string businessProfile;
  std::string Backend;
  bool Async = false;
  bool Wait = false;
  std::chrono::nanoseconds PollInterval{0};
  std::chrono::nanoseconds WaitTimeout{0};
  // The configuration folder the root resolved as the command started;
  // empty in flags made elsewhere (the bootstrap's, a test's).
  std::string ConfigDir;
  std::shared_ptr<BusinessSessionHolder> businessSession;
  std::shared_ptr<CatalogSessionHolder> catalogSession;
};

// The first word of the invocation that is no flag or flag value; empty
// after "--" or when there is none.
[[nodiscard]] std::string invocationRootArg(const std::vector<std::string>& args);
[[nodiscard]] bool invocationFlagConsumesValue(std::string_view arg, const std::vector<std::string>* extra = nullptr);
// The configuration directory: SELLBOX_CONFIG_DIR, else ~/.sellbox.
[[nodiscard]] std::string configDirectory();
// The same of a resolution already made (pathutils::ConfigDir's).
[[nodiscard]] std::string configDirectory(const std::optional<std::string>& found);
// The one the root resolved into `flags`, else resolved now.
[[nodiscard]] std::string configDirectory(const GlobalFlags* flags);

// The value of flag `name` ("--name value" or "--name=value") before the
// tree parses the words; empty when absent or after "--".
[[nodiscard]] std::string findFlagValue(const std::vector<std::string>& args, std::string_view name);
// The token, backend and time-out the bootstrap needs before the tree exists.
[[nodiscard]] GlobalFlags preparseBootstrapFlags(const std::vector<std::string>& args);
// Binds the inherited flags of the dynamic commands to `g`.
void registerDynamicInheritedFlags(cobracmd::FlagSet& flags, GlobalFlags& g);

}  // namespace sellbox::app
