// The page-by-page state of a collect run as an append-only ledger beside
// its working manifest. Rewriting the whole manifest for every page made a
// page cost grow with the pages before it (the manifest lists every raw page
// and every business key seen); a ledger line holds only what the page
// changed, so page 10 and page 10,000 cost the same. The manifest itself is
// rewritten at every other step, every few seconds and when the run ends,
// and a rewrite retires the ledger.
//
// File: "<working manifest without .json>.ledger.jsonl". Each line is
// "<sha256 of the JSON> <compact JSON>\n". Line 0 names the manifest it
// extends by SHA-256; every later line carries its number, the checksum of
// the line before it and one dataset's state: the entry without its growing
// lists, and what those lists gained since the line before.
//
// A line and the raw pages it names are flushed while the next page is
// being asked for (by one thread that lives as long as the ledger, so a
// page costs no thread start), and that flush ends before the next line is
// written: every line but the last is durable with its pages. After a
// power loss the last line may name a page that did not reach the disk;
// resume checks the last line's pages and, when one is missing or differs,
// drops the line so that its page is fetched again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsLedgerFlusher;

inline constexpr std::string_view kLocalStoreAnalyticsLedgerSchema = "local-store-analytics-manifest-ledger/v1";

// The ledger path that belongs to a manifest path (absolute or relative).
[[nodiscard]] std::string localStoreAnalyticsRunLedgerPath(std::string_view manifestPath);

// The writer's memory of what the manifest file plus the ledger hold.
struct LocalStoreAnalyticsRunLedger {
  struct Persisted {
    std::size_t Files = 0;
    std::string LastFile;  // path of the last file reference persisted
    std::size_t SourcePaths = 0;
    std::size_t Continuations = 0;
    std::string LastContinuation;
    std::size_t Keys = 0;  // seen business keys, in the order found
    std::string LastKey;
  };

  std::string ManifestPath;   // absolute
  std::string Path;           // absolute ledger path
  std::string WorkspaceRoot;  // what the entries' file paths are relative to
  int Fd = -1;                // open for appending once line 0 is written
  // Flushes the last line and its raw pages aside; null until the first
  // line.
  std::unique_ptr<LocalStoreAnalyticsLedgerFlusher> Flusher;
  std::string BaseSHA256;    // the manifest file the ledger extends
  std::string PrevSHA256;    // checksum of the last line written
  std::int64_t Line = 0;     // number of the last line written
  std::vector<Persisted> Datasets;
  std::chrono::steady_clock::time_point Rewritten{};
  std::chrono::steady_clock::duration RewriteCost{};

  LocalStoreAnalyticsRunLedger();
  LocalStoreAnalyticsRunLedger(const LocalStoreAnalyticsRunLedger&) = delete;
  LocalStoreAnalyticsRunLedger& operator=(const LocalStoreAnalyticsRunLedger&) = delete;
  ~LocalStoreAnalyticsRunLedger();

  // Before the manifest is rewritten: waits for the running flush and
  // flushes the raw pages the manifest names beyond what was persisted.
  [[nodiscard]] std::expected<void, errors::Error> Settle(const LocalStoreAnalyticsManifest& manifest);
  // After the manifest file was rewritten whole (its SHA-256 given): the
  // ledger is retired and the persisted state is the manifest's.
  void Rebase(const LocalStoreAnalyticsManifest& manifest, std::string manifestSHA256,
              std::chrono::steady_clock::duration cost);
  // Whether the manifest is due to be rewritten instead of extended: every
  // few seconds, and never more often than keeps rewrites a small share.
  [[nodiscard]] bool RewriteDue() const;
  // Appends the state of manifest.Datasets[index] and starts flushing it
  // and the raw pages it adds, after the previous line's flush ended.
  // Returns false (nothing written) when the entry changed in a way a line
  // cannot carry or the previous flush failed; the caller then rewrites the
  // manifest. The entry's lists are moved aside while its line is built and
  // put back.
  [[nodiscard]] std::expected<bool, errors::Error> Append(LocalStoreAnalyticsManifest& manifest, std::size_t index);
};

// Folds a ledger into the manifest it extends. `manifestBytes` are the
// manifest file's bytes. No ledger, or one that extends another manifest
// (the manifest was rewritten after it), leaves the manifest as it is. A
// torn last line (a crash during its append), or a last line naming a raw
// page that is missing or differs from its reference (a power loss before
// its flush ended), is dropped: the state before it repeats that page. A
// damaged or edited line is refused with resume_manifest_invalid /
// resume_ledger_damaged.
[[nodiscard]] std::expected<LocalStoreAnalyticsManifest, errors::Error> foldLocalStoreAnalyticsRunLedger(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& manifestAbsolutePath,
    std::string_view manifestBytes, LocalStoreAnalyticsManifest manifest);

}  // namespace sellbox::storeengine
