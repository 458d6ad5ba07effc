// A command test's own root: `sellbox` with a persistent --format flag over
// the commands under test, both streams captured. Each run builds the tree
// anew, so it starts from the flag defaults. And one run of a command tree
// the test built itself, both streams captured; and a root with the
// persistent output flags. Tests only.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame/args_annotations.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/error.hpp"

namespace sellbox::app::frametest {

// How one run ended and what it printed on each stream.
struct CapturedRun {
  errors::Error error;
  std::string out;
  std::string err;
};

// Runs `cmd` on `args` with both streams captured; `asTyped` also records
// the args as the user typed them, which the guidance of a refusal reads.
// The streams die with the call: a test that prints on `cmd` afterwards
// sets its own.
inline CapturedRun runCaptured(cobracmd::Command& cmd, const std::vector<std::string>& args, bool asTyped = false) {
  std::ostringstream out, err;
  cmd.SetOut({&out, -1});
  cmd.SetErr({&err, -1});
  cmd.SetArgs(args);
  if (asTyped) setRequestedArgs(&cmd, args);
  errors::Error error = cmd.ExecuteC().error;
  return {std::move(error), out.str(), err.str()};
}

// A `sellbox` root with the persistent output flags a test reads back:
// --format (defaulting to `format`), --jq, --fields and --output.
struct OutputFlagsRoot {
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  std::string format, jq, fields, output;

  explicit OutputFlagsRoot(std::string_view defaultFormat) {
    root->Use = "sellbox";
    auto& pf = root->PersistentFlags();
    pf.StringVar(&format, "format", "f", std::string(defaultFormat), "Output format");
    pf.StringVar(&jq, "jq", "", "", "jq");
    pf.StringVar(&fields, "fields", "", "", "fields");
    pf.StringVar(&output, "output", "o", "", "output");
  }
};

class RootRig {
 protected:
  // A fresh root whose --format defaults to `format` and is read into
  // `into` (format_ when null); both streams are emptied.
  cobracmd::Command& newRoot(std::string_view format = "auto", std::string* into = nullptr) {
    out_.str("");
    err_.str("");
    root_ = std::make_unique<cobracmd::Command>();
    root_->Use = "sellbox";
    root_->PersistentFlags().StringVar(into ? into : &format_, "format", "f", std::string(format), "Output format");
    return *root_;
  }

  // Runs `args` on the root newRoot built, as typed.
  errors::Error runRoot(const std::vector<std::string>& args) {
    root_->SetOut({&out_, -1});
    root_->SetErr({&err_, -1});
    root_->SetArgs(args);
    setRequestedArgs(root_.get(), args);
    return root_->ExecuteC().error;
  }

  // `cmd` alone under a fresh root, run with `args`.
  errors::Error runUnder(std::unique_ptr<cobracmd::Command> cmd, const std::vector<std::string>& args,
                         std::string_view format = "auto") {
    newRoot(format).AddCommand(std::move(cmd));
    return runRoot(args);
  }

  std::string format_;
  std::ostringstream out_, err_;
  std::unique_ptr<cobracmd::Command> root_;  // after what its flags and streams point at
};

}  // namespace sellbox::app::frametest
