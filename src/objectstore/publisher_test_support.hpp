// Test-only fixtures of the publisher, reuse and capture tests: a store on a
// temporary root and builders of canonical Message and Conversation objects.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "objectstore/durable_store.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/test_support.hpp"
#include "objectmodel/publish.hpp"
#include "objectmodel/reuse.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::objectstore::publish_testing {

namespace oc = objectcontract;
namespace om = objectmodel;

inline constexpr std::string_view kDayKey = "message/qk/a1/20240501";
inline constexpr std::string_view kDayStart = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kDayEnd = "2024-05-02T00:00:00+08:00";

// A durable store on a fresh temporary root; counts atomic renames so tests
// can tell whether a file was rewritten.
class TempStore {
  strutil::ScopedTempDir tempDir_{"sellbox-publish"};

 public:
  explicit TempStore(oc::ResourceLimits limits = {}) {
    root = tempDir_.str();
    auto made = newDurableObjectStore(
        root, limits,
        [this](std::string_view phase, std::string_view) {
          if (phase == kPhaseAfterRename) renames.fetch_add(1);
          return errors::Error{};
        },
        openDurableObjectRoot, true);
    if (!made) throw std::runtime_error(made.error().Text());
    store = *made;
  }
  ~TempStore() {
    if (store) (void)store->Close();
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  [[nodiscard]] std::string objectFile(const oc::LogicalKey& key) const {
    return root + "/" + oc::ObjectRelativePath(key).value();
  }
  // Replaces an object file with arbitrary bytes, bypassing every check.
  void writeRaw(const oc::LogicalKey& key, std::string_view bytes) const {
    const std::filesystem::path path = objectFile(key);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  [[nodiscard]] std::string readRaw(const oc::LogicalKey& key) const {
    std::ifstream in(objectFile(key), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root;
  std::shared_ptr<DurableObjectStore> store;
  std::atomic<int> renames{0};
};

inline oc::LogicalKey Key(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// Canonical object bytes of the key's kind; `records` is any JSON array text.
inline std::string ObjectBytes(const oc::LogicalKey& key, std::string_view start, std::string_view end,
                               std::string_view records) {
  const oc::ObjectScope scope = key.Scope();
  const oc::ObjectWindow window{std::string(start), std::string(end)};
  auto bytes = key.ObjectKind() == oc::ObjectKindMessage
                   ? oc::MarshalCanonicalMessageObject(oc::MessageObject{1, scope, window, std::string(records)})
                   : oc::MarshalCanonicalConversationObject(
                         oc::ConversationObject{1, scope, window, std::string(records)});
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return *bytes;
}

inline oc::ObjectCoverage Coverage(const oc::LogicalKey& key, std::string_view start, std::string_view end) {
  return oc::ObjectCoverage{key, key.ObjectKind(), key.Scope(), {std::string(start), std::string(end)}};
}

// A candidate observed completely through `observedThrough`.
inline om::LatestObjectCandidate Candidate(const oc::LogicalKey& key, std::string bytes,
                                           std::string_view observedThrough) {
  auto proof = om::NewCompletePaginationProof(observedThrough);
  if (!proof) throw std::runtime_error(proof.error().Text());
  return om::LatestObjectCandidate{key, std::move(bytes), *proof};
}

// Stores an object the way a publish does (through the store's own write).
inline void Store(const TempStore& fx, const oc::LogicalKey& key, std::string_view bytes,
                  std::string_view observedThrough) {
  errors::Error err = fx.store->WriteMergedObject(key, bytes, observedThrough);
  if (err) throw std::runtime_error(err.Text());
}

inline om::ReuseRequest Request(const oc::LogicalKey& key, std::string_view start, std::string_view end,
                                std::vector<std::string> ids = {}) {
  // No ids: no projection; tests that need a present empty list set it.
  std::optional<std::vector<std::string>> projected;
  if (!ids.empty()) projected = std::move(ids);
  return om::ReuseRequest{key, Coverage(key, start, end), std::move(projected)};
}

}  // namespace sellbox::objectstore::publish_testing
