// The contract a hand-written command attaches for schema discovery and the
// envelope meta, carried as JSON in the annotation "sellbox.static_contract".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app {

struct staticPositionalArg {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  std::vector<std::string> Enum;
};

struct staticConstraint {
  std::string Kind;
  std::vector<std::string> Params;
  std::string Description;
};

struct staticOutputField {
  std::string Name;
  std::string Type;
  std::string Description;
};

struct staticExitCode {
  int Code = 0;
  std::string Reason;
  std::string Description;
};

struct staticCommandContract {
  bool Mutating = false;
  bool RequiresYes = false;
  bool SupportsStdin = false;
  bool SupportsDryRun = false;
  bool Paginated = false;
  bool Idempotent = false;
  std::string JQExample;
  std::string CursorParam;
  std::string LimitParam;
  std::map<std::string, bool> RequiredFlags;
  std::vector<staticPositionalArg> Positionals;
  std::vector<staticConstraint> Constraints;
  std::vector<staticOutputField> OutputFields;
  std::vector<staticExitCode> ExitCodes;
  // JSON objects; null pointers when unset.
  std::shared_ptr<nlohmann::ordered_json> Metadata;
  std::shared_ptr<nlohmann::ordered_json> InputSchema;
  std::string InputSchemaSHA256;
};

// Stores the contract on the command (replacing an earlier one); returns the
// command so constructors can chain it; null in, null out.
cobracmd::Command* attachStaticContract(cobracmd::Command* cmd, const staticCommandContract& contract);

struct ContractLookup {
  staticCommandContract contract;
  bool found = false;
};
// The command's own contract (never a parent's).
[[nodiscard]] ContractLookup staticCommandContractFor(const cobracmd::Command* cmd);

// The JSON text of a contract as stored in the annotation.
[[nodiscard]] std::string encodeStaticContract(const staticCommandContract& contract);

}  // namespace sellbox::app
