// The seam through which the remote chat source reaches the two messaging
// tools of the catalog, and the wrappers that build and classify it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kToolQueryRecentConversation = "ulvo.qk.query-recent-conversation";
inline constexpr std::string_view kToolListActiveConversationMsg = "ulvo.qk.list-active-conversation-msg";

using SourceResult = std::expected<jsonstrict::Value, errors::Error>;

// One operation per remote tool; parameters are a JSON object, the result
// the tool's business payload. Implementations accept concurrent calls.
class SourceClient {
 public:
  virtual ~SourceClient() = default;
  [[nodiscard]] virtual SourceResult ListActiveConversationMessages(const ctx::Context* context,
                                                                    const jsonstrict::Value& parameters) const = 0;
  [[nodiscard]] virtual SourceResult ListConversations(const ctx::Context* context,
                                                       const jsonstrict::Value& parameters) const = 0;
  // A hint that calls are likely to follow: a client with a costly set-up
  // may start it now, in the background. The calls behave as without it.
  virtual void Prepare() const {}
};

// Calls one catalog tool by name and returns the `data` of its reply.
// Must accept concurrent calls.
class CatalogCaller {
 public:
  virtual ~CatalogCaller() = default;
  [[nodiscard]] virtual SourceResult Call(const ctx::Context* context, std::string_view tool,
                                          const jsonstrict::Value& parameters) const = 0;
  // Readies what a call of `tool` needs before any goes out, so that first
  // calls made side by side do not each do it. The calls behave as without.
  virtual void Ready(std::string_view /*tool*/) const {}
};

using SourceClientPtr = std::shared_ptr<const SourceClient>;
using CatalogCallerPtr = std::shared_ptr<const CatalogCaller>;
using SourceInitializer = std::function<std::expected<SourceClientPtr, errors::Error>()>;

// A client over the catalog; no caller fails "invalid object contract:
// chat-analysis Catalog caller is required". Each call gets a deep copy of
// the parameters and its failure passes NormalizeSourceError. The caller is
// readied for both tools before the client is handed out.
[[nodiscard]] std::expected<SourceClientPtr, errors::Error> NewCatalogSource(CatalogCallerPtr caller);

// A client that runs `initializer` once, on its first call or on a thread of
// its own from Prepare (concurrent first callers wait and share the result);
// a failed initialisation is final. Its destruction waits for that thread.
[[nodiscard]] SourceClientPtr NewLazySourceClient(SourceInitializer initializer);

// `client` wrapped so every error passes NormalizeSourceError; nullptr for
// no client or for a wrapper without inner client; an existing wrapper is
// returned as is.
[[nodiscard]] SourceClientPtr NormalizeSourceClient(SourceClientPtr client);

}  // namespace sellbox::chatdownload
