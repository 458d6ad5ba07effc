/*
 * Builds the record of a tool call and derives from it the routing domain, the command path and
 * the request with the bytes to be sent. It also holds the base Runner behaviour, which refuses to
 * send a claimed write and describes a request by its parameters alone.
 */
#include "executor/invocation.hpp"
#include "executor/runner.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/call_args.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::executor {

AsyncMode AsyncModeFromFlags(bool asyncFlag, bool waitFlag) {
  if (waitFlag) return AsyncMode::Wait;
  if (asyncFlag) return AsyncMode::Submit;
  return AsyncMode::Auto;
}

RunResult Runner::RunWrite(const ctx::Context&, Invocation invocation, writeclaim::SentUnderClaim ticket) {
  // Takes the ticket over so that it ends with this call, although nothing is sent.
  const writeclaim::SentUnderClaim spent = std::move(ticket);
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence the std::free deleter. If it fails, the
  // mangled name is used. typeid(*this) names the derived runner, not the base class.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string runner = status == 0 && demangled ? demangled.get() : typeid(*this).name();
  // The message reads the product and tool, so it must be built before the invocation is moved
  // into the result below.
  errors::Error refused = errors::NewInternal(fmt::format(
      "the runner {} cannot send the claimed write `{}`: it sends no write by its claim; nothing was sent", runner,
      ir::CommandString(invocation.Product, invocation.Tool)));
  Result bare;
  bare.Invocation = std::move(invocation);
  return std::unexpected(RunFailure{std::move(refused), std::move(bare)});
}

std::string SentBytesOf(const Request& request) {
  // Recorded bytes are returned untouched, since encoding the arguments again could give different
  // text. With neither bytes nor arguments the result is "{}".
  if (!request.Sent.empty()) return request.Sent;
  return jsonstrict::Encode(request.Arguments ? *request.Arguments : nlohmann::ordered_json::object());
}

writeclaim::Outgoing OutgoingOf(const ir::Tool& tool, const Request& request, writeclaim::Write name) {
  return writeclaim::Outgoing{tool.RPCName, SentBytesOf(request), std::move(name)};
}

Request Runner::RequestOf(const ctx::Context&, const Invocation& invocation) const {
  return Request{"", invocation.Params ? *invocation.Params : nlohmann::ordered_json::object(), {}, ""};
}

Invocation NewInvocation(const ir::Product& product, const ir::Tool& tool, const nlohmann::ordered_json& params) {
  Invocation inv;
  inv.Product = product;
  inv.Tool = tool;
  inv.Params = mcp2cli::ApplyRuntimeDefaults(params, mcp2cli::TimePoint{}, tool);
  return inv;
}

// The caller's params are moved from and should not be read afterwards.
Invocation NewInvocation(const ir::Product& product, const ir::Tool& tool, nlohmann::ordered_json&& params) {
  Invocation inv;
  inv.Product = product;
  inv.Tool = tool;
  inv.Params = mcp2cli::ApplyRuntimeDefaults(std::move(params), mcp2cli::TimePoint{}, tool);
  return inv;
}

// " shop-domain " gives "shop-domain", and a domain of blanks gives the ID. If both are blank the
// result is empty.
std::string RouteDomain(const ir::Product& product) {
  std::string_view domain = strutil::TrimSpace(product.DomainName);
  if (!domain.empty()) return std::string(domain);
  return std::string(strutil::TrimSpace(product.ID));
}

std::string CommandPath(const ir::Product& product, const ir::Tool& tool) { return ir::ToolPath(product, tool); }

}  // namespace sellbox::executor
