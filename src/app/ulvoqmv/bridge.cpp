/*
 * Connects the publishing flow to the loaded catalog, the command runner and the local disk.
 * Binding runs once and either fills the table with the permitted procedures or leaves it empty
 * with an error stored in the caller. Each call checks that error first, then looks up its tool,
 * builds an invocation with the catalog's provenance, and takes the claimed path if it is a remote
 * write. File reads, listings and writes go through small policy classes that refuse links or odd
 * file types, and one function at the end installs them in the flow's dependencies.
 */
#include "app/ulvoqmv/bridge.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <utility>

#include "app/frame/command_surface.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "cli/write_check.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::ulvoqmv {

namespace {

// Trims each field and requires all four to match. A product that differs in one of them is passed
// over by the binding loop and is not an error by itself.
bool bridgeMatchingProduct(const ir::Product& p) {
  return strutil::Trim(p.Toolkit) == mcpadapter::qmv::kToolkit &&
         strutil::Trim(p.ToolkitService) == mcpadapter::qmv::kToolkitService &&
         strutil::Trim(p.ServiceName) == mcpadapter::qmv::kToolkitService &&
         strutil::Trim(p.Command) == kULVOQMVCommandName;
}

// Compares exactly, so the caller has to trim the name first.
bool bridgeAllowedRPC(std::string_view rpc) {
  return std::ranges::find(ulvoQMVPublishflowRPCs, rpc) != ulvoQMVPublishflowRPCs.end();
}

// The NotExist condition, not the text, is what lets callers tell an absent file from one that was
// refused.
errors::Error bridgeFileDoesNotExist(std::string_view path) {
  return errors::WithCondition(path.empty() ? std::string("file does not exist")
                                            : "open " + std::string(path) + ": file does not exist",
                               errors::Condition::NotExist);
}

// glob stops as soon as this returns nonzero and goes on when it returns 0.
int bridgeGlobError(const char*, int err) { return err == ENOENT || err == ENOTDIR ? 0 : 1; }

}  // namespace

// Always returns a caller, even on failure, so the reason can be reported later when the flow asks
// for a procedure. The caller holds its own copies of the catalog and of each bound product and
// tool.
std::shared_ptr<CatalogCaller> bindULVOQMVStaticCatalog(const ir::Catalog& catalog,
                                                               const std::shared_ptr<executor::Runner>& runner) {
  auto caller = std::make_shared<CatalogCaller>();
  caller->catalog = catalog;
  caller->runner = runner;
  // Clears what was bound so far, so a caller with bindErr set never holds a partial table.
  auto incomplete = [&] {
    caller->bindings.clear();
    caller->bindErr = ulvoQMVStaticCatalogIncompleteError();
    return caller;
  };
  if (runner == nullptr || !mcpadapter::qmv::ValidateCatalog(catalog)) return incomplete();
  for (const ir::Product& product : catalog.Products) {
    if (!bridgeMatchingProduct(product)) continue;
    for (const ir::Tool& tool : product.Tools) {
      std::string rpc = strutil::Trim(tool.RPCName);
      if (!bridgeAllowedRPC(rpc)) continue;
      if (caller->bindings.contains(rpc)) return incomplete();  // two tools for one procedure
      caller->bindings.emplace(std::move(rpc), ToolBinding{product, tool});
    }
  }
  // Only permitted names enter the table and a repeated one has already ended the binding, so
  // passing this loop means exactly one tool for each name.
  for (std::string_view rpc : ulvoQMVPublishflowRPCs)
    if (!caller->bindings.contains(rpc)) return incomplete();
  // Publishing must never look like a safe read to the runner.
  const ir::Tool& publish = caller->bindings.find("qmv_new_publish_product")->second.tool;
  // The lookup above cannot miss, because the loop before it returns when a name is absent. The
  // arguments are null, so the tool must count as mutating without any help from them.
  if (!ir::IsMutatingCall(publish, ir::JSONValue()))
    return incomplete();
  return caller;
}

// The binding error comes first, so nothing is callable from an incomplete catalog, not even a
// tool it does contain.
std::expected<void, errors::Error> CatalogCaller::RequireRPC(std::string_view rpc) const {
  if (bindErr) return std::unexpected(bindErr);
  if (bindings.contains(strutil::TrimView(rpc))) return {};
  return std::unexpected(ulvoQMVStaticCatalogIncompleteError());
}

std::expected<ir::JSONValue, errors::Error> CatalogCaller::Call(const ctx::Context& context,
                                                                     const CallRequest& request) {
  if (auto ok = RequireRPC(request.RPC); !ok) return std::unexpected(ok.error());
  // Keys are stored trimmed, so the name is trimmed again here. The check above has already shown
  // that the entry exists, so the iterator can be dereferenced.
  const ToolBinding& binding = bindings.find(strutil::TrimView(request.RPC))->second;
  executor::Invocation inv = executor::NewInvocation(
      binding.product, binding.tool, request.Params ? *request.Params : nlohmann::ordered_json(nullptr));
  // Only the seed source is renamed, ignoring case and outer blanks: " Seed " becomes
  // "seed_exact", while "cache" is passed on as it is.
  inv.Catalog.Source = strutil::EqualFold(strutil::TrimView(catalog.CatalogSource), "seed") ? std::string("seed_exact")
                                                                                            : catalog.CatalogSource;
  inv.Catalog.Revision = catalog.CatalogRevision;
  inv.Catalog.Status = catalog.CatalogStatus;
  inv.Catalog.Fresh = catalog.CatalogFresh;
  // A publish is claimed as the tool command claims the identical request:
  // either road's lost answer keeps the other from sending it again.
  if (executor::IsRemoteWrite(binding.tool, inv.Params)) {
    // Copied before inv is moved into the call below. Argument evaluation order is unspecified, so
    // reading inv.Params inside that same call could find it already moved from.
    const nlohmann::ordered_json sent = inv.Params ? *inv.Params : nlohmann::ordered_json::object();
    auto made = executor::RunClaimedWrite(context, *runner, std::move(inv),
                                          cli::WriteCheckStepOf(binding.product, binding.tool, sent, /*claimed=*/true),
                                          std::cerr);
    if (!made) return std::unexpected(made.error());
    return std::move(made->Payload);
  }
  auto result = runner->Run(context, std::move(inv));
  if (!result) return std::unexpected(result.error().Error);
  return std::move(result->Payload);
}

std::expected<std::string, errors::Error> Files::ReadFile(std::string_view path, std::int64_t limit) const {
  std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::unexpected(bridgeFileDoesNotExist(""));
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone is not reported as missing but
  // goes on to the link check.
  if (::lstat(trimmed.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(bridgeFileDoesNotExist(trimmed));
    return std::unexpected(errors::FromErrno("lstat", trimmed, errno));
  }
  auto resolved = validate::SafeNoSymlinkOutputPathForFlag(trimmed, "QMV input");
  if (!resolved) return std::unexpected(resolved.error());
  // A limit below 1 becomes 1. Without this, -1 would turn into a huge unsigned bound in the cast
  // below.
  if (limit <= 0) limit = 1;
  // The bounded reader: no wait on a pipe or device, links refused, at most
  // `limit` bytes.
  auto data = pathutils::ReadInputFile(
      *resolved, {.bound = {static_cast<std::uint64_t>(limit), "QMV input"}, .refuseLinks = true});
  if (!data) {
    // Only the size refusal is given the flow's own reason. Other failures are returned as they
    // came.
    const auto* refusal = errors::As<pathutils::InputRefusal>(data.error());
    if (refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::TooLarge) {
      return std::unexpected(errors::NewValidation("QMV input file exceeds the read limit",
                                                   {errors::WithReason(reasons::kInvalidInputFile),
                                                    errors::WithSubreason("input_file_too_large")}));
    }
  }
  return data;
}

std::expected<std::vector<std::string>, errors::Error> Files::ListFiles(std::string_view pattern,
                                                                             int limit) const {
  glob_t g{};
  const std::string pat(pattern);
  // A directory that is missing simply matches nothing; any other directory
  // that cannot be read stops the listing.
  int rc = ::glob(pat.c_str(), 0, bridgeGlobError, &g);
  std::vector<std::string> matches;
  // The names are copied out because globfree releases the array they point into.
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is not a failure and leaves the list empty.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return std::unexpected(errors::New("expand QMV file pattern " + pat + ": " +
                                       (rc == GLOB_NOSPACE ? "out of memory" : "read error")));
  }
  // Byte order, independent of the locale: "ref_10.json" comes before "ref_2.json".
  std::ranges::sort(matches);
  // A limit of 0 or less fails even when nothing matched. Testing the count first also bounds the
  // number of lstat calls below.
  if (limit <= 0 || matches.size() > static_cast<std::size_t>(limit)) {
    return std::unexpected(errors::New("too many matching QMV files"));
  }
  // One link, directory or vanished file fails the whole listing instead of being dropped from it
  // unnoticed.
  for (const std::string& m : matches) {
    struct stat st {};
    if (::lstat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(errors::New("QMV file match is not a regular file"));
    }
  }
  return matches;
}

std::expected<void, errors::Error> Files::WriteJSON(std::string_view path,
                                                          const nlohmann::ordered_json& value) const {
  if (auto w = output::WriteJSONFileNoFollow(path, value); !w) return std::unexpected(w.error());
  return {};
}

std::expected<void, errors::Error> SecureReceiptWriter::AcquireClaim(std::string_view path) const {
  return output::AcquireSecureJSONClaimNoFollow(path);
}

std::expected<void, errors::Error> SecureReceiptWriter::ReleaseClaim(std::string_view path) const {
  return output::ReleaseSecureJSONClaimNoFollow(path);
}

std::expected<void, errors::Error> SecureReceiptWriter::WriteJSON(std::string_view path,
                                                                        const nlohmann::ordered_json& value) const {
  if (auto w = output::WriteSecureJSONFileNoFollow(path, value); !w) return std::unexpected(w.error());
  return {};
}

// Runs the same check as the receipt variant below. Only the label differs, so an error can tell
// which kind of path was refused.
std::expected<void, errors::Error> NoSymlinkPathValidator::ValidateBusiness(std::string_view path) const {
  if (auto ok = validate::SafeNoSymlinkOutputPathForFlag(path, "QMV artifact"); !ok) return std::unexpected(ok.error());
  return {};
}

std::expected<void, errors::Error> NoSymlinkPathValidator::ValidateReceipt(std::string_view path) const {
  if (auto ok = validate::SafeNoSymlinkOutputPathForFlag(path, "QMV receipt"); !ok) return std::unexpected(ok.error());
  return {};
}

// One Files object is shared by the reader, lister and writer slots. The other members of deps are
// left as they were.
void useULVOQMVLocalFiles(Dependencies& deps) {
  auto files = std::make_shared<Files>();
  deps.Reader = files;
  deps.Lister = files;
  deps.Writer = files;
  deps.ReceiptWriter = std::make_shared<SecureReceiptWriter>();
  deps.PathValidator = std::make_shared<NoSymlinkPathValidator>();
}

}  // namespace sellbox::app::ulvoqmv
