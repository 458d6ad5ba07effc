// Internal to src/cobracmd: do not include from outside the package.
//
// The private state of a command, shared by the sources of the package
// (tree and execution, help, completion).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cobracmd/command.hpp"

namespace sellbox::cobracmd {

struct Command::Impl {
  FlagSet flags;
  FlagSet persistentFlags;
  std::function<void(Command&, const Args&)> helpFunc;
  Command* helpCommand = nullptr;              // the attached help child of the root
  std::unique_ptr<Command> pendingHelp;        // a replacement waiting to be attached
  bool sortCommands = true;
  FlagErrorFunc flagErrorFunc;                 // empty: inherit from the parent
  bool helpFlag = false;                       // bound to the automatic --help
  bool helpFlagReady = false;
  // Annotations computed on first read (SetLazyAnnotation), with their text
  // once computed; the mutex guards the computing.
  struct LazyAnnotation {
    std::function<std::string()> compute;
    std::optional<std::string> text;
  };
  std::map<std::string, LazyAnnotation, std::less<>> lazyAnnotations;
  std::mutex lazyMutex;
  // Set only on the placeholder of a lazy child: what builds the real one.
  Command::CommandBuilder pendingBuild;
};

// Package-internal access to the private parts of Command.
struct CommandInternals {
  static Command::Impl& impl(Command& c) { return *c.impl_; }
  static const std::vector<std::unique_ptr<Command>>& children(const Command& c) {
    c.buildLazyChildren();
    return c.children_;
  }
  // The flag sets in force, nearest first: local, own persistent, then each
  // ancestor's persistent set.
  static std::vector<FlagSet*> chain(const Command& c);
  // Adds -h/--help to the command's local flags unless it defines its own.
  static void ensureHelpFlag(Command& c);
  // Whether the automatic (or an own) help flag was given.
  static bool helpRequested(Command& c);

  // help.cpp: the help function in force (nearest set one, else the default
  // rendering) and the default `help [command]` command.
  static std::function<void(Command&, const Args&)> helpFunc(Command& c);
  static std::unique_ptr<Command> newDefaultHelpCommand(Command& root);

  // completion.cpp: prints the answer to a hidden completion request.
  static void answerCompletionRequest(Command& root, const Args& words, bool withDescriptions);
};

}  // namespace sellbox::cobracmd
