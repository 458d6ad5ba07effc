// A small command tree shared by the unit tests of the package.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cobracmd/command.hpp"

namespace sellbox::cobracmd::fixture {

// sellbox            persistent -v/--debug, -f/--format, --timeout, hidden --token; local --version
//   version          runnable
//   group (alias g)  NoArgs; persistent --format of its own is NOT declared here
//     leaf [words]   local -c/--count, --name, --tags, --dur, -x, -y
//   secret           hidden
struct Tree {
  std::unique_ptr<Command> owner = std::make_unique<Command>();
  Command& root = *owner;
  Command* version = nullptr;
  Command* group = nullptr;
  Command* leaf = nullptr;
  Command* secret = nullptr;

  bool debug = false;
  std::string format;
  int timeout = 0;
  std::string token;
  bool showVersion = false;
  int count = 0;
  std::string name;
  std::vector<std::string> tags;
  Duration dur{};
  bool x = false;
  bool y = false;

  std::vector<std::string> ran;  // names of commands whose Run was called
  Args lastArgs;
  std::ostringstream out;
  std::ostringstream err;

  Tree() {
    root.Use = "sellbox";
    root.Short = "Short root";
    root.Long = "Root long text\n";
    root.Run = record();
    auto& pf = root.PersistentFlags();
    pf.BoolVar(&debug, "debug", "v", false, "Enable debug logging");
    pf.StringVar(&format, "format", "f", "auto", "Output format");
    pf.IntVar(&timeout, "timeout", "", 60, "HTTP timeout in seconds");
    pf.StringVar(&token, "token", "", "", "Override token");
    (void)pf.MarkHidden("token");
    root.Flags().BoolVar(&showVersion, "version", "", false, "Show version information");
    root.SetOut({&out, 7});
    root.SetErr({&err, -1});

    version = &root.AddCommand(make("version", "Show version information"));
    group = &root.AddCommand(make("group", "Group of things"));
    group->Aliases = {"g"};
    group->ArgsRule = NoArgs();
    leaf = &group->AddCommand(make("leaf [words]", "A leaf"));
    auto& lf = leaf->Flags();
    lf.IntVar(&count, "count", "c", 0, "How many");
    lf.StringVar(&name, "name", "", "", "A name");
    lf.StringSliceVar(&tags, "tags", "", {}, "Tags");
    lf.DurationVar(&dur, "dur", "", Duration{0}, "A duration");
    lf.BoolVar(&x, "x", "x", false, "Ex");
    lf.BoolVar(&y, "y", "y", false, "Why");
    secret = &root.AddCommand(make("secret", "Hidden one"));
    secret->Hidden = true;
  }

  RunFunc record() {
    return [this](Command& c, const Args& args) -> Result {
      ran.push_back(c.Name());
      lastArgs = args;
      return {};
    };
  }

  std::unique_ptr<Command> make(std::string use, std::string short_) {
    auto c = std::make_unique<Command>();
    c->Use = std::move(use);
    c->Short = std::move(short_);
    c->Run = record();
    return c;
  }

  Command::ExecResult run(Args args) {
    root.SetArgs(std::move(args));
    return root.ExecuteC();
  }
};

}  // namespace sellbox::cobracmd::fixture
