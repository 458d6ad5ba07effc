/*
 * Writes a collect run's manifest to disk, either whole or as one ledger line for a page step. The
 * whole write has two passes: the growing lists are swapped out and the small rest is encoded with
 * a marker string where each non-empty list belongs, then that text is streamed with every marker
 * replaced by its list, one element at a time. The save functions tie this to the run's ledger,
 * which is settled before the manifest is written and rebased on the new file's hash afterwards. A
 * page save falls back to the whole manifest when no line can be used.
 */
#include "storeengine/collect/collect_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/collect/run_ledger.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// The growing lists of every dataset, swapped out of the manifest and
// back. A manifest being saved is never a const object (the run it is part
// of is changed by every step), only seen through a const reference.
struct SacrunListsAside {
  struct Lists {
    LocalStoreAnalyticsFileReferenceList files;
    std::vector<std::string> sourcePaths;
    LocalStoreAnalyticsKeyList keys;
    std::vector<std::string> continuations;
  };
  LocalStoreAnalyticsManifest& manifest;
  std::vector<Lists> lists;

  // Swapping with default-made lists leaves the manifest's lists empty without copying an element.
  // While this object lives, the manifest must keep its dataset count and its checkpoints, because
  // the swap back pairs lists by index and skips an entry without a checkpoint.
  explicit SacrunListsAside(const LocalStoreAnalyticsManifest& m)
      : manifest(const_cast<LocalStoreAnalyticsManifest&>(m)), lists(m.Datasets.size()) {
    Swap();
  }
  ~SacrunListsAside() { Swap(); }
  SacrunListsAside(const SacrunListsAside&) = delete;
  SacrunListsAside& operator=(const SacrunListsAside&) = delete;

  // Its own inverse: the first call takes the lists out, the second puts them back.
  void Swap() {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      auto& entry = manifest.Datasets[i];
      lists[i].files.swap(entry.Files);
      lists[i].sourcePaths.swap(entry.SourcePaths);
      if (entry.Checkpoint) {
        lists[i].keys.swap(entry.Checkpoint->SeenBusinessKeys);
        lists[i].continuations.swap(entry.Checkpoint->SeenContinuations);
      }
    }
  }
};

// One list's place in the encoded rest of the manifest: where its marker
// string stands and how to encode its elements there.
struct SacrunSplice {
  // Byte offset and length of the quoted marker in the encoded text. Both stay 0 until the text
  // exists and the marker has been found in it.
  std::size_t at = 0;
  std::size_t length = 0;
  std::size_t dataset = 0;
  int list = 0;  // 0 files, 1 source paths, 2 keys, 3 continuations
};

// Gives a pointer into the object, not a copy, so markers written through it land in the tree that
// is encoded. Null means no such key, or not an object at all.
Value* sacrunMember(Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Dataset and list number make each marker distinct: the keys of dataset 1 get sellbox-list-1-2
// between two control characters.
std::string sacrunMarker(std::size_t dataset, int list) {
  // A control character no field of a manifest holds, escaped in the text.
  return fmt::format("\x01sellbox-list-{}-{}\x01", dataset, list);
}

}  // namespace

std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsManifestAtomic(
    const std::string& absolutePath, const LocalStoreAnalyticsManifest& manifest) {
  // Stays unset unless every marker was found exactly once; unset selects the plain write below.
  std::optional<std::string> text;
  std::vector<SacrunSplice> splices;
  {
    // The scope matters: its end puts the lists back, so the plain write after it sees the full
    // manifest. The early return on an encoding error restores them too.
    SacrunListsAside aside(manifest);
    Value rest = localStoreAnalyticsManifestJSON(manifest);
    Value* datasets = sacrunMember(rest, "datasets");
    // Index i is used for both the JSON array and the lists set aside, so the two sizes must
    // agree.
    bool placed = datasets != nullptr && datasets->is_array() && datasets->size() == aside.lists.size();
    std::vector<std::pair<std::string, SacrunSplice>> markers;
    for (std::size_t i = 0; placed && i < aside.lists.size(); ++i) {
      const auto& lists = aside.lists[i];
      Value& entry = (*datasets)[i];
      Value* checkpoint = sacrunMember(entry, "checkpoint");
      // An empty list keeps whatever form the manifest's JSON gave it. A non-empty one gets its
      // marker, and the key is added if the emptied manifest left it out.
      const auto place = [&](Value& object, const char* key, bool empty, int list) {
        if (empty) return;
        std::string marker = sacrunMarker(i, list);
        object[key] = marker;
        jsonstrict::EncodeOptions options;
        options.escape_html = false;
        // The search text includes the key and the quotes as the indented output shows them, so
        // the marker's text under another key does not match.
        markers.emplace_back(fmt::format("\"{}\": {}", key, jsonstrict::Encode(Value(marker), options)),
                             SacrunSplice{.dataset = i, .list = list});
      };
      place(entry, "files", lists.files.empty(), 0);
      place(entry, "source_paths", lists.sourcePaths.empty(), 1);
      // Keys or continuations without a checkpoint object in the JSON would have no place to go,
      // so the splice is given up rather than losing them.
      if ((!lists.keys.empty() || !lists.continuations.empty()) &&
          (checkpoint == nullptr || !checkpoint->is_object())) {
        placed = false;
        break;
      }
      if (checkpoint != nullptr) {
        place(*checkpoint, "seen_business_keys", lists.keys.empty(), 2);
        place(*checkpoint, "seen_continuations", lists.continuations.empty(), 3);
      }
    }
    if (placed) {
      auto encoded = encodeLocalStoreAnalyticsJSON(rest);
      if (!encoded) return std::unexpected(encoded.error());
      // Each marker stands once, as the value of its key; anything else
      // (a redacted key, a marker's text met in the data) is written the
      // plain way.
      for (auto& [needle, splice] : markers) {
        const auto found = encoded->find(needle);
        if (found == std::string::npos || encoded->find(needle, found + 1) != std::string::npos) {
          placed = false;
          break;
        }
        // Keeps the key in the text and replaces only the quoted marker. For "files" the colon is
        // at 7, so keyLength is 9 and the splice starts nine bytes after the match.
        const std::size_t keyLength = needle.find(": ") + 2;
        splice.at = found + keyLength;
        splice.length = needle.size() - keyLength;
        splices.push_back(splice);
      }
      if (placed) text = std::move(*encoded);
    }
  }
  if (!text) return writeLocalStoreAnalyticsJSONAtomic(absolutePath, localStoreAnalyticsManifestJSON(manifest));
  // Splices were gathered in list order, which need not be the order of keys in the text. The copy
  // below only moves forward, and an offset smaller than done would make the unsigned length wrap
  // around.
  std::sort(splices.begin(), splices.end(),
            [](const SacrunSplice& a, const SacrunSplice& b) { return a.at < b.at; });

  // The streaming pass reads the lists from aside.lists. They go back into the manifest when the
  // function returns, whether the write succeeded or failed.
  SacrunListsAside aside(manifest);
  return writeLocalStoreAnalyticsStreamAtomic(
      absolutePath, [&](const LocalStoreAnalyticsByteSink& sink) -> std::expected<void, errors::Error> {
        std::string out;
        // Hands the buffer on once it holds 65536 bytes, so memory use follows the largest element
        // and stretch of text, not the length of a list.
        const auto drain = [&](bool always) -> std::expected<void, errors::Error> {
          if (!always && out.size() < (std::size_t{1} << 16)) return {};
          auto wrote = sink(out);
          out.clear();
          return wrote;
        };
        std::size_t done = 0;
        for (const SacrunSplice& splice : splices) {
          out.append(*text, done, splice.at - done);
          // The key's line is indented two spaces for each level it is at.
          const std::size_t lineStart = text->rfind('\n', splice.at);
          // Elements sit one level below their key: a key line indented by six spaces is at level
          // 3, so the encoder gets 6 / 2 + 1 = 4.
          const std::size_t indent = text->find_first_not_of(' ', lineStart + 1) - (lineStart + 1);
          LocalStoreAnalyticsArrayEncoder encoder(static_cast<int>(indent / 2) + 1);
          const auto& lists = aside.lists[splice.dataset];
          const auto append = [&](const Value& element) -> std::expected<void, errors::Error> {
            if (auto appended = encoder.Append(out, element); !appended) return appended;
            return drain(false);
          };
          std::expected<void, errors::Error> listed;
          if (splice.list == 0) {
            for (const auto& file : lists.files) {
              if (listed = append(localStoreAnalyticsFileReferenceJSON(file)); !listed) break;
            }
          } else if (splice.list == 2) {
            // Held in the order found and written sorted.
            lists.keys.forEachSorted([&](const std::string& key) {
              listed = append(Value(key));
              return listed.has_value();
            });
          } else {
            for (const std::string& item : splice.list == 1 ? lists.sourcePaths : lists.continuations) {
              if (listed = append(Value(item)); !listed) break;
            }
          }
          if (!listed) return listed;
          encoder.Finish(out);
          // Steps over the marker, so its bytes never reach the file.
          done = splice.at + splice.length;
        }
        // The tail after the last marker. With no splices done is still 0 and this is the whole
        // text.
        out.append(*text, done, std::string::npos);
        return drain(true);
      });
}

std::expected<void, errors::Error> saveLocalStoreAnalyticsRunManifest(const LocalStoreAnalyticsCollectRun& run) {
  if (run.ManifestPath.empty()) {
    return std::unexpected(errors::NewInternal("local store analytics run has no manifest path"));
  }
  const auto started = std::chrono::steady_clock::now();
  // Raw pages written since the last flush reach the disk before a
  // manifest that names them.
  if (run.Ledger) {
    if (auto settled = run.Ledger->Settle(run.Manifest); !settled) return std::unexpected(settled.error());
  }
  auto written = writeLocalStoreAnalyticsManifestAtomic(run.ManifestPath, run.Manifest);
  if (!written) return std::unexpected(written.error());
  // The first save, or a manifest path changed since the last one, needs a new ledger bound to the
  // current path.
  if (!run.Ledger || run.Ledger->ManifestPath != run.ManifestPath) {
    if (run.Ledger) run.Ledger->Rebase(run.Manifest, "", {});  // retires the old manifest's ledger
    run.Ledger = std::make_shared<LocalStoreAnalyticsRunLedger>();
    run.Ledger->ManifestPath = run.ManifestPath;
    run.Ledger->Path = localStoreAnalyticsRunLedgerPath(run.ManifestPath);
    run.Ledger->WorkspaceRoot = run.Workspace.Root;
  }
  // The time passed on covers settling the ledger as well as writing the manifest.
  run.Ledger->Rebase(run.Manifest, std::move(written->SHA256), std::chrono::steady_clock::now() - started);
  return {};
}

std::expected<void, errors::Error> saveLocalStoreAnalyticsRunPageState(LocalStoreAnalyticsCollectRun& run,
                                                                       const LocalStoreAnalyticsDatasetManifest& entry) {
  const auto* first = run.Manifest.Datasets.data();
  // An address test, because the index below is a pointer difference and has meaning only inside
  // this array. An empty manifest gives an empty range and so a whole save.
  const bool ours = &entry >= first && &entry < first + run.Manifest.Datasets.size();
  if (!ours || !run.Ledger || run.Ledger->ManifestPath != run.ManifestPath || run.Ledger->RewriteDue()) {
    return saveLocalStoreAnalyticsRunManifest(run);
  }
  // The result has two levels: an error, or false when no line was written. Both end in a whole
  // save.
  auto appended = run.Ledger->Append(run.Manifest, static_cast<std::size_t>(&entry - first));
  // A failed append has retired the ledger; the whole manifest carries the
  // step instead, and its own failure is the one that counts.
  if (!appended || !*appended) return saveLocalStoreAnalyticsRunManifest(run);
  return {};
}

std::string effectiveLocalStoreAnalyticsCompletionPolicy(const LocalStoreAnalyticsCollectRun& run) {
  return run.CompletionPolicy.empty() ? run.Plan.CompletionPolicy : run.CompletionPolicy;
}

LocalStoreAnalyticsTaskRun localStoreAnalyticsTaskRunOf(LocalStoreAnalyticsCollectRun& run) {
  LocalStoreAnalyticsTaskRun view;
  view.Workspace = &run.Workspace;
  view.Plan = &run.Plan;
  view.Manifest = &run.Manifest;
  const LocalStoreAnalyticsCollectRun* owner = &run;
  // The argument is ignored: what gets saved is the owner's manifest, the same one view.Manifest
  // points at.
  view.Save = [owner](const LocalStoreAnalyticsManifest&) { return saveLocalStoreAnalyticsRunManifest(*owner); };
  return view;
}

LocalStoreAnalyticsArtifactRun localStoreAnalyticsArtifactRunOf(const LocalStoreAnalyticsCollectRun& run) {
  return LocalStoreAnalyticsArtifactRun{run.Workspace, run.Manifest.WorkspaceBinding.RunDir};
}

}  // namespace sellbox::storeengine
