#include "chatdownload/source/source_client.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "chatdownload/source/source_errors.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;

namespace {

class CatalogSourceImpl final : public SourceClient {
 public:
  explicit CatalogSourceImpl(CatalogCallerPtr caller) : caller_(std::move(caller)) {}

  SourceResult ListActiveConversationMessages(const ctx::Context* context,
                                              const jsonstrict::Value& parameters) const override {
    return call(context, kToolListActiveConversationMsg, parameters);
  }
  SourceResult ListConversations(const ctx::Context* context, const jsonstrict::Value& parameters) const override {
    return call(context, kToolQueryRecentConversation, parameters);
  }

 private:
  SourceResult call(const ctx::Context* context, std::string_view tool, const jsonstrict::Value& parameters) const {
    if (!caller_) return std::unexpected(oc::ContractError("chat-analysis Catalog source is not initialized"));
    if (!context) return std::unexpected(oc::ContractError("chat-analysis Catalog call context is required"));
    if (objectstore::ContextDone(*context)) return std::unexpected(objectstore::ContextError(*context));
    // nlohmann values own their members, so a copy is a deep copy: the
    // catalog layer can never alias the caller's parameters.
    const jsonstrict::Value copy = parameters;
    auto result = caller_->Call(context, tool, copy);
    if (!result) return std::unexpected(NormalizeSourceError(result.error()));
    return result;
  }

  CatalogCallerPtr caller_;
};

class LazySourceClientImpl final : public SourceClient {
 public:
  explicit LazySourceClientImpl(SourceInitializer initializer) : initializer_(std::move(initializer)) {}
  LazySourceClientImpl(const LazySourceClientImpl&) = delete;
  LazySourceClientImpl& operator=(const LazySourceClientImpl&) = delete;
  ~LazySourceClientImpl() override {
    if (warm_.joinable()) warm_.join();
  }

  // The set-up (the catalog load) costs a whole listing round trip and its
  // compile; started here it overlaps the store work that precedes the
  // first call instead of delaying that call.
  void Prepare() const override {
    if (warming_.exchange(true)) return;
    try {
      warm_ = std::thread([this] { initialize(); });
    } catch (const std::system_error&) {
      // No thread: the first call initialises, as without Prepare.
    }
  }

  SourceResult ListActiveConversationMessages(const ctx::Context* context,
                                              const jsonstrict::Value& parameters) const override {
    auto source = resolve(context);
    if (!source) return std::unexpected(source.error());
    return (*source)->ListActiveConversationMessages(context, parameters);
  }
  SourceResult ListConversations(const ctx::Context* context, const jsonstrict::Value& parameters) const override {
    auto source = resolve(context);
    if (!source) return std::unexpected(source.error());
    return (*source)->ListConversations(context, parameters);
  }

 private:
  std::expected<SourceClientPtr, errors::Error> resolve(const ctx::Context* context) const {
    if (!context) return std::unexpected(errors::New("chat-analysis Source context is required"));
    if (objectstore::ContextDone(*context)) return std::unexpected(objectstore::ContextError(*context));
    initialize();
    if (err_) return std::unexpected(err_);
    return source_;
  }

  void initialize() const {
    std::call_once(once_, [this] {
      if (!initializer_) {
        err_ = errors::New("chat-analysis Source initializer is required");
        return;
      }
      auto made = initializer_();
      if (!made) {
        err_ = made.error();
        if (!err_) err_ = errors::New("chat-analysis Source initializer returned nil");
        return;
      }
      if (!*made) {
        err_ = errors::New("chat-analysis Source initializer returned nil");
        return;
      }
      source_ = std::move(*made);
    });
  }

  SourceInitializer initializer_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> warming_{false};
  mutable std::thread warm_;
  mutable SourceClientPtr source_;
  mutable errors::Error err_;
};

class NormalizingSourceClientImpl final : public SourceClient {
 public:
  explicit NormalizingSourceClientImpl(SourceClientPtr source) : source_(std::move(source)) {}

  SourceResult ListActiveConversationMessages(const ctx::Context* context,
                                              const jsonstrict::Value& parameters) const override {
    auto result = source_->ListActiveConversationMessages(context, parameters);
    if (!result) return std::unexpected(NormalizeSourceError(result.error()));
    return result;
  }
  SourceResult ListConversations(const ctx::Context* context, const jsonstrict::Value& parameters) const override {
    auto result = source_->ListConversations(context, parameters);
    if (!result) return std::unexpected(NormalizeSourceError(result.error()));
    return result;
  }

  void Prepare() const override {
    if (source_) source_->Prepare();
  }

  [[nodiscard]] bool hasSource() const { return source_ != nullptr; }

 private:
  SourceClientPtr source_;
};

}  // namespace

std::expected<SourceClientPtr, errors::Error> NewCatalogSource(CatalogCallerPtr caller) {
  if (!caller) return std::unexpected(oc::ContractError("chat-analysis Catalog caller is required"));
  // A download's first calls of each tool go out together, several at once.
  caller->Ready(kToolQueryRecentConversation);
  caller->Ready(kToolListActiveConversationMsg);
  return std::make_shared<const CatalogSourceImpl>(std::move(caller));
}

SourceClientPtr NewLazySourceClient(SourceInitializer initializer) {
  return std::make_shared<const LazySourceClientImpl>(std::move(initializer));
}

SourceClientPtr NormalizeSourceClient(SourceClientPtr client) {
  if (!client) return nullptr;
  if (const auto* wrapper = dynamic_cast<const NormalizingSourceClientImpl*>(client.get())) {
    return wrapper->hasSource() ? client : nullptr;
  }
  return std::make_shared<const NormalizingSourceClientImpl>(std::move(client));
}

}  // namespace sellbox::chatdownload
