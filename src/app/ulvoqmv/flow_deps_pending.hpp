// Stand-in for the flow's host interfaces and shared conventions until the
// publishflow group lands; replaced by the group's own header.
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

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::cobracmd {
// A forward declaration is enough, as this header only takes Command by reference.
class Command;
}

namespace sellbox::app::ulvoqmv {

using Json = nlohmann::ordered_json;

// One upstream call. Params points to const JSON, so the receiver can share the parameters but not
// alter them through this pointer.
struct CallRequest {
  std::string RPC;
  std::shared_ptr<const Json> Params;
};

// The route to the upstream: an answer comes back as JSON, a failure as an Error, and not through
// a separate status.
class Caller {
 public:
  virtual ~Caller() = default;
  [[nodiscard]] virtual std::expected<Json, errors::Error> Call(const ctx::Context& context,
                                                                const CallRequest& request) = 0;
};
// Success carries no value, so a caller only has to test the result before going on to the
// procedure named by `rpc`.
class CapabilityChecker {
 public:
  virtual ~CapabilityChecker() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> RequireRPC(std::string_view rpc) = 0;
};
// Returns the content as raw bytes in a string; decodeJSONText converts the encoding later. An
// empty file should come back as an empty string, since readStrictJSON reports that apart from a
// read error.
class FileReader {
 public:
  virtual ~FileReader() = default;
  [[nodiscard]] virtual std::expected<std::string, errors::Error> ReadFile(std::string_view path,
                                                                           std::int64_t limit) = 0;
};
class FileLister {
 public:
  virtual ~FileLister() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, errors::Error> ListFiles(std::string_view pattern,
                                                                                         int limit) = 0;
};
class AtomicJSONWriter {
 public:
  virtual ~AtomicJSONWriter() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> WriteJSON(std::string_view path, const Json& value) = 0;
};
// Adds claims to plain JSON writing. A claim is identified by its path, so the release must name
// the same path as the acquisition, and each of the two can fail on its own.
class ReceiptWriter {
 public:
  virtual ~ReceiptWriter() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> AcquireClaim(std::string_view path) = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> ReleaseClaim(std::string_view path) = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> WriteJSON(std::string_view path, const Json& value) = 0;
};
// Business files and receipts have separate checks, so their rules can differ. Both only accept or
// refuse: the path is not rewritten, and the caller goes on with the one it passed.
class PathValidator {
 public:
  virtual ~PathValidator() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> ValidateBusiness(std::string_view path) = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> ValidateReceipt(std::string_view path) = 0;
};
// Takes the command along with the value, so an implementation can consult that command when it
// writes the result.
class Renderer {
 public:
  virtual ~Renderer() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> Render(cobracmd::Command& cmd, const Json& value) = 0;
};

struct ReceiptIdentity {
  std::string Profile;
  std::string Environment;
  std::string ScopeHash;
  std::string CatalogRevision;
  std::string Server;
};

// The members are shared pointers, so copies of this struct use the same implementations and keep
// them alive. They start out null and must be set before use.
struct Dependencies {
  // The namespace qualifier is needed: the member has the same name as its type, and inside the
  // struct the plain name would change meaning once the member is declared.
  std::shared_ptr<ulvoqmv::Caller> Caller;
  std::shared_ptr<ulvoqmv::CapabilityChecker> Capability;
  std::shared_ptr<ulvoqmv::FileReader> Reader;
  std::shared_ptr<ulvoqmv::FileLister> Lister;
  std::shared_ptr<ulvoqmv::AtomicJSONWriter> Writer;
  std::shared_ptr<ulvoqmv::ReceiptWriter> ReceiptWriter;
  std::shared_ptr<ulvoqmv::PathValidator> PathValidator;
  std::shared_ptr<ulvoqmv::Renderer> Renderer;
  ReceiptIdentity Identity;
  // May stay empty, in which case flowTimestamp reads the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

[[nodiscard]] errors::Error validationError(std::string message, std::string subreason, std::string hint);
[[nodiscard]] errors::Error requiredError(std::string_view flag);
[[nodiscard]] errors::Error upstreamResponseError(std::string message, std::string subreason);

// The flow's clock reading as RFC 3339 UTC text.
[[nodiscard]] std::string flowTimestamp(const Dependencies& deps);

// Both members come from one document. Normalized is produced once, when the file is read, so a
// later change made through Value does not reach it.
struct StrictJSON {
  // Held by pointer because only the forward declaration of the JSON type is visible here, and a
  // direct member would need the full one.
  std::shared_ptr<Json> Value;
  std::string Normalized;
};
// The reader is taken by non-const reference because ReadFile is not a const method.
[[nodiscard]] std::expected<StrictJSON, errors::Error> readStrictJSON(FileReader& reader, std::string_view path,
                                                                      std::int64_t limit);
[[nodiscard]] std::expected<Json, errors::Error> decodeJSONText(std::string_view bytes);
// A null result means no value, so callers can test it with payloadEmpty.
[[nodiscard]] std::expected<Json, errors::Error> normalizeJSONPayload(const Json& payload);
[[nodiscard]] bool payloadEmpty(const Json& payload);
[[nodiscard]] std::string scalarID(const Json& value);

[[nodiscard]] std::expected<void, errors::Error> rejectFrameworkOutputCollision(cobracmd::Command& cmd,
                                                                                const std::vector<std::string>& paths);
[[nodiscard]] std::expected<void, errors::Error> rejectFrameworkOutputTreeCollision(
    cobracmd::Command& cmd, const std::vector<std::string>& dirs);

}  // namespace sellbox::app::ulvoqmv
