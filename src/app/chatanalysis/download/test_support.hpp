// Test support for the download and worker tests: a worker spec written
// whole, as the launchers write theirs field by field, and a session
// resolver that answers with one set result.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis::downloadtest {

inline std::expected<void, errors::Error> WriteWorkerSpec(const std::string& path, const WorkerSpecV1& s) {
  return writeWorkerSpecV1(path, s.Schema, s.Kind, s.Runtime.Backend, s.Runtime.TimeoutSeconds,
                                       s.Runtime.Debug, s.Download ? &*s.Download : nullptr,
                                       s.FetchMessages ? &*s.FetchMessages : nullptr, s.JobFile, s.ResultFile);
}

// Answers every lookup with `result`, counting the lookups and keeping the
// domain last asked for; the account binding is the result's.
class FakeSessionResolver final : public tarvostorage::Resolver {
 public:
  FakeSessionResolver() = default;
  explicit FakeSessionResolver(tarvostorage::ResolvedStorage storage) : result(std::move(storage)) {}

  std::expected<tarvostorage::ResolvedStorage, errors::Error> Resolve(const ctx::Context&,
                                                                      std::string_view d) const override {
    ++calls;
    domain = std::string(d);
    return result;
  }
  std::expected<tarvostorage::AccountBinding, errors::Error> ResolveCurrentAccountBinding(
      const ctx::Context& c, std::string_view d) const override {
    auto r = Resolve(c, d);
    if (!r) return std::unexpected(r.error());
    return r->Binding();
  }

  std::expected<tarvostorage::ResolvedStorage, errors::Error> result;
  mutable int calls = 0;
  mutable std::string domain;
};

// Installs `fake` as the session resolver for the scope's lifetime.
class SessionResolverScope {
 public:
  explicit SessionResolverScope(std::shared_ptr<FakeSessionResolver> fake) : saved_(newChatAnalysisSessionResolver()) {
    newChatAnalysisSessionResolver() = [fake = std::move(fake)] { return fake; };
  }
  ~SessionResolverScope() { newChatAnalysisSessionResolver() = saved_; }
  SessionResolverScope(const SessionResolverScope&) = delete;
  SessionResolverScope& operator=(const SessionResolverScope&) = delete;

 private:
  SessionResolverFactory saved_;
};

}  // namespace sellbox::app::chatanalysis::downloadtest
