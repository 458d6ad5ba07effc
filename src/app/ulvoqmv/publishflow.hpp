// `ulvo-qmv publishflow`: the isolated product publishing flow. It knows
// nothing of catalogs, runners or file-system policy; everything it needs of
// its host comes through the `Dependencies` record, which the bridge
// (bridge.hpp) fills for this program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app::ulvoqmv {

using cobracmd::Command;

// One remote procedure call: the procedure's name and its arguments (an
// object; absent for none).
struct CallRequest {
  std::string RPC;
  ir::JSONValue Params;
};

// Performs one remote procedure call and returns the tool result's payload
// (absent when the tool returned none). Called from several threads at once
// by the batch fetch.
class Caller {
 public:
  virtual ~Caller() = default;
  [[nodiscard]] virtual std::expected<ir::JSONValue, errors::Error> Call(const ctx::Context& context,
                                                                       const CallRequest& request) = 0;
};

// Whether a procedure may be called at all.
class CapabilityChecker {
 public:
  virtual ~CapabilityChecker() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> RequireRPC(std::string_view rpc) const = 0;
};

// Bounded reads. A missing file is reported with the NotExist condition
// (errors::Is(err, errors::Condition::NotExist)), which callers test for.
class FileReader {
 public:
  virtual ~FileReader() = default;
  [[nodiscard]] virtual std::expected<std::string, errors::Error> ReadFile(std::string_view path,
                                                                         std::int64_t limit) const = 0;
};

// Bounded glob listings, sorted by byte order.
class FileLister {
 public:
  virtual ~FileLister() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, errors::Error> ListFiles(std::string_view pattern,
                                                                                       int limit) const = 0;
};

// Atomic JSON writes of business files.
class AtomicJSONWriter {
 public:
  virtual ~AtomicJSONWriter() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> WriteJSON(std::string_view path,
                                                                    const nlohmann::ordered_json& value) const = 0;
};

// Claims and secure (owner-only) writes of receipts and of the batch state.
// AcquireClaim of a path whose claim exists fails with an error carrying the
// Exist condition (errors::Is(err, errors::Condition::Exist)).
class ReceiptWriter {
 public:
  virtual ~ReceiptWriter() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> AcquireClaim(std::string_view path) const = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> ReleaseClaim(std::string_view path) const = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> WriteJSON(std::string_view path,
                                                                    const nlohmann::ordered_json& value) const = 0;
};

// Path checks of business files and of receipts.
class PathValidator {
 public:
  virtual ~PathValidator() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> ValidateBusiness(std::string_view path) const = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> ValidateReceipt(std::string_view path) const = 0;
};

// Prints a command's result; the commands never write to stdout themselves.
class Renderer {
 public:
  virtual ~Renderer() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> Render(Command& cmd,
                                                                 const nlohmann::ordered_json& value) const = 0;
};

// A plain function serving as a Renderer.
class RendererFunc : public Renderer {
 public:
  using Func = std::function<std::expected<void, errors::Error>(Command&, const nlohmann::ordered_json&)>;
  explicit RendererFunc(Func fn) : fn_(std::move(fn)) {}
  [[nodiscard]] std::expected<void, errors::Error> Render(Command& cmd,
                                                         const nlohmann::ordered_json& value) const override {
    return fn_(cmd, value);
  }

 private:
  Func fn_;
};

// The account scope and catalog that receipts and the batch state are bound
// to (JSON keys profile, environment, scope_hash, catalog_revision, server).
struct ReceiptIdentity {
  std::string Profile;
  std::string Environment;
  std::string ScopeHash;
  std::string CatalogRevision;
  std::string Server;
  bool operator==(const ReceiptIdentity&) const = default;
};

// The host interfaces of the flow. Every interface field must be set; `Now`
// is optional (the system clock otherwise).
struct Dependencies {
  std::shared_ptr<ulvoqmv::Caller> Caller;
  std::shared_ptr<ulvoqmv::CapabilityChecker> Capability;
  std::shared_ptr<ulvoqmv::FileReader> Reader;
  std::shared_ptr<ulvoqmv::FileLister> Lister;
  std::shared_ptr<ulvoqmv::AtomicJSONWriter> Writer;
  std::shared_ptr<ulvoqmv::ReceiptWriter> ReceiptWriter;
  std::shared_ptr<ulvoqmv::PathValidator> PathValidator;
  std::shared_ptr<ulvoqmv::Renderer> Renderer;
  ulvoqmv::ReceiptIdentity Identity;
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The group `publishflow` with fetch-material-result, publish-from-json,
// check-category and query-template-info-by-id (in that order). Each child
// keeps its own copy of `deps`.
[[nodiscard]] std::unique_ptr<Command> NewPublishflowCommand(const Dependencies& deps);

}  // namespace sellbox::app::ulvoqmv
