/*
 * Implements lookups over the catalog records and the lazily loaded list of candidate catalogs.
 * Copies of a CandidateCatalogs share one State, which values() fills on first read, and the read
 * accessors go through values(). Changes go through own(), which first detaches from any shared or
 * still pending State.
 */
#include "ir/model.hpp"

#include <atomic>
#include <mutex>

namespace sellbox::ir {

bool WorkflowMetadata::Empty() const {
  return Resource.empty() && Phase.empty() && Requires.empty() && Produces.empty() && EffectTarget.empty() &&
         RetryStrategy.empty() && NextActions.empty();
}

std::vector<std::string> Tool::InputParamNames() const {
  std::vector<std::string> names;
  if (!InputSchema) return names;
  names.reserve(InputSchema->Properties.size());
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, property] : InputSchema->Properties) names.push_back(name);
  return names;
}

// The result points into Products and dangles once that vector reallocates or the catalog is
// destroyed.
const Product* Catalog::FindProduct(std::string_view id) const {
  for (const Product& product : Products) {
    if (product.ID == id) return &product;
  }
  return nullptr;
}

const Tool* Catalog::FindTool(std::string_view productID, std::string_view cliName) const {
  const Product* product = FindProduct(productID);
  if (product == nullptr) return nullptr;
  for (const Tool& tool : product->Tools) {
    if (tool.CLIName == cliName) return &tool;
  }
  return nullptr;
}

struct CandidateCatalogs::State {
  std::once_flag once;
  // Starts true, so a State built from plain values never reaches the loader; only Pending sets it
  // to false.
  std::atomic<bool> loaded{true};
  Loader load;  // empty once run
  std::vector<Catalog> values;
};

CandidateCatalogs::CandidateCatalogs(std::vector<Catalog> values) {
  if (values.empty()) return;
  state_ = std::make_shared<State>();
  state_->values = std::move(values);
}

CandidateCatalogs::CandidateCatalogs(std::initializer_list<Catalog> values)
    : CandidateCatalogs(std::vector<Catalog>(values)) {}

CandidateCatalogs CandidateCatalogs::Pending(Loader load) {
  CandidateCatalogs out;
  if (!load) return out;
  out.state_ = std::make_shared<State>();
  out.state_->load = std::move(load);
  out.state_->loaded.store(false, std::memory_order_release);
  return out;
}

bool CandidateCatalogs::pending() const { return state_ && !state_->loaded.load(std::memory_order_acquire); }

const std::vector<Catalog>& CandidateCatalogs::values() const {
  static const std::vector<Catalog> none;
  if (!state_) return none;
  // Once loaded, readers skip call_once. The acquire pairs with the release store below, so a
  // thread that sees true also sees the finished values.
  if (!state_->loaded.load(std::memory_order_acquire)) {
    std::call_once(state_->once, [this] {
      // Moving the loader into a local frees whatever it captured as soon as the load ends.
      Loader load = std::move(state_->load);
      state_->load = nullptr;
      // A loader that fails leaves no candidates rather than trying again.
      try {
        state_->values = load();
      } catch (...) {
        state_->values.clear();
      }
      // Must stay after the values are written. Exceptions are caught above because one leaving
      // call_once would let the next reader run it again, with the loader already moved away.
      state_->loaded.store(true, std::memory_order_release);
    });
  }
  return state_->values;
}

std::vector<Catalog>::const_iterator CandidateCatalogs::begin() const { return values().begin(); }
std::vector<Catalog>::const_iterator CandidateCatalogs::end() const { return values().end(); }
std::size_t CandidateCatalogs::size() const { return values().size(); }
bool CandidateCatalogs::empty() const { return values().empty(); }
const Catalog& CandidateCatalogs::operator[](std::size_t i) const { return values()[i]; }
const Catalog& CandidateCatalogs::front() const { return values().front(); }
const Catalog& CandidateCatalogs::back() const { return values().back(); }

std::vector<Catalog>& CandidateCatalogs::own() {
  if (!state_) {
    state_ = std::make_shared<State>();
  } else if (state_.use_count() > 1 || pending()) {
    auto copy = std::make_shared<State>();
    // Reading through values() runs a pending loader first, so a push_back adds to the loaded
    // candidates. Other copies keep the old State and do not see the change.
    copy->values = values();
    state_ = std::move(copy);
  }
  return state_->values;
}

void CandidateCatalogs::push_back(Catalog catalog) { own().push_back(std::move(catalog)); }

// Comparing runs the loader of either side that is still pending.
bool CandidateCatalogs::operator==(const CandidateCatalogs& other) const { return values() == other.values(); }

}  // namespace sellbox::ir
