// A small command tree for the tests of the pre-parse corrections: the
// root's persistent flags, catalog tools (one read-only, one mutating), and
// static leaves with and without a contract.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::repairfixture {

// sellbox                 persistent -f/--format, -v/--debug, --timeout; local --version
//   shop                  catalog product
//     items               group
//       list-items        read-only tool: --limit int, --name, --all bool
//       delete-item       mutating tool: --id, --yes
//       pick-items        read-only tool: --limit and --Limit
//   tools                 static group
//     show                read-only contract, no positionals: --verbose
//     wipe                mutating contract: --yes
//     raw                 no contract
//   internal              hidden from agent discovery
//     probe
struct Tree {
  std::unique_ptr<cobracmd::Command> owner = std::make_unique<cobracmd::Command>();
  cobracmd::Command& root = *owner;
  cobracmd::Command* listItems = nullptr;
  cobracmd::Command* deleteItem = nullptr;
  cobracmd::Command* pickItems = nullptr;
  cobracmd::Command* show = nullptr;
  cobracmd::Command* wipe = nullptr;
  cobracmd::Command* raw = nullptr;
  cobracmd::Command* probe = nullptr;
  std::ostringstream err;

  std::string format, name, id;
  bool debug = false, version = false, all = false, yes = false, verbose = false, wipeYes = false;
  int timeout = 60;
  int limit = 0;

  Tree() {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&format, "format", "f", "auto", "format");
    root.PersistentFlags().BoolVar(&debug, "debug", "v", false, "debug");
    root.PersistentFlags().IntVar(&timeout, "timeout", "", 60, "timeout");
    root.Flags().BoolVar(&version, "version", "", false, "version");
    root.SetErr({&err, -1});

    cobracmd::Command& shop = root.AddCommand(group("shop"));
    cobracmd::Command& items = shop.AddCommand(group("items"));
    listItems = &items.AddCommand(tool("list-items", false));
    listItems->Flags().IntVar(&limit, "limit", "", 0, "limit");
    listItems->Flags().StringVar(&name, "name", "", "", "name");
    listItems->Flags().BoolVar(&all, "all", "", false, "all");
    deleteItem = &items.AddCommand(tool("delete-item", true));
    deleteItem->Flags().StringVar(&id, "id", "", "", "id");
    deleteItem->Flags().BoolVar(&yes, "yes", "y", false, "confirm");
    pickItems = &items.AddCommand(tool("pick-items", false));
    pickItems->Flags().IntVar(&limit, "limit", "", 0, "limit");
    pickItems->Flags().IntVar(&limit, "Limit", "", 0, "limit in its old spelling");

    cobracmd::Command& tools = root.AddCommand(group("tools"));
    show = &tools.AddCommand(leaf("show"));
    show->ArgsRule = cobracmd::NoArgs();
    show->Flags().BoolVar(&verbose, "verbose", "", false, "verbose");
    attachStaticContract(show, StaticCommandContract{});
    wipe = &tools.AddCommand(leaf("wipe"));
    wipe->Flags().BoolVar(&wipeYes, "yes", "", false, "confirm");
    StaticCommandContract mutating;
    mutating.Mutating = true;
    mutating.RequiresYes = true;
    attachStaticContract(wipe, mutating);
    raw = &tools.AddCommand(leaf("raw"));

    cobracmd::Command& internal = root.AddCommand(group("internal"));
    internal.Annotations[std::string(kAgentDiscoveryHidden)] = "true";
    probe = &internal.AddCommand(leaf("probe"));
  }

  static std::unique_ptr<cobracmd::Command> group(const std::string& use) {
    auto c = std::make_unique<cobracmd::Command>();
    c->Use = use;
    return c;
  }
  static std::unique_ptr<cobracmd::Command> leaf(const std::string& use) {
    auto c = group(use);
    c->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
    return c;
  }
  static std::unique_ptr<cobracmd::Command> tool(const std::string& use, bool mutating) {
    auto c = leaf(use);
    c->Annotations[std::string(kDynamicCommand)] = "true";
    c->Annotations[std::string(kDynamicMutating)] = mutating ? "true" : "false";
    c->Annotations["sellbox.compatibility_idempotent"] = mutating ? "false" : "true";
    return c;
  }
};

}  // namespace sellbox::app::repairfixture
