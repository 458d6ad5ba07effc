/*
 * Keeps a per-thread chain of budgets and charges work to the innermost one. The free functions
 * reach it through one thread-local pointer, so readers need no budget parameter. Any failed
 * charge, refusal or folded outcome sets the same lasting flag, after which later charges fail.
 */
#include "docs/budget.hpp"

namespace sellbox::docs {
namespace {

thread_local DocumentBudget* currentBudget = nullptr;

}  // namespace

DocumentBudget::DocumentBudget(std::size_t limit, std::stop_token stop)
    : limit_(limit), stop_(std::move(stop)), outer_(currentBudget) {
  currentBudget = this;
}

// Budgets must end on their own thread in reverse order of creation, or the pointer would name a
// dead one.
DocumentBudget::~DocumentBudget() { currentBudget = outer_; }

bool DocumentBudget::spend(std::size_t& account, std::size_t limit, std::size_t bytes) {
  if (exceeded_) return false;
  if (stop_.stop_requested()) {
    exceeded_ = stopped_ = true;
    return false;
  }
  // Subtracting avoids overflow in the sum, and account never passes limit. With limit 100 and
  // account 90, 10 more fits and 11 fails.
  if (bytes > limit - account) {
    exceeded_ = true;
    holdingExceeded_ = &account == &held_;
    used_ = limit_;
    return false;
  }
  account += bytes;
  return true;
}

bool chargeDocument(std::size_t bytes) {
  DocumentBudget* b = currentBudget;
  return b == nullptr || b->spend(b->used_, b->limit_, bytes);
}

bool chargeDocumentHolding(std::size_t bytes) {
  DocumentBudget* b = currentBudget;
  return b == nullptr || b->spend(b->held_, b->HoldingLimit(), bytes);
}

const DocumentBudget* currentDocumentBudget() { return currentBudget; }

void foldDocumentBudget(const DocumentBudgetOutcome& other) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr || !other.Exceeded) return;
  if (!other.Refusal.empty() && b->refusal_.empty()) b->refusal_ = other.Refusal;
  if (!other.TooDeep.empty() && b->tooDeep_.empty()) b->tooDeep_ = other.TooDeep;
  // Must run before exceeded_ is set, so a cause already recorded here stands.
  if (!b->exceeded_) b->holdingExceeded_ = other.HoldingExceeded;
  b->exceeded_ = true;
  b->stopped_ = b->stopped_ || other.Stopped;
  b->used_ = b->limit_;
}

// A requested stop shows here only after a charge has noticed it.
bool documentBudgetSpent() { return currentBudget != nullptr && currentBudget->Exceeded(); }

// The address is only compared, never read through.
bool documentPartPaid(const void* where) { return currentBudget != nullptr && currentBudget->paid_.contains(where); }

void refuseDocument(std::string why) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr) return;
  if (b->refusal_.empty()) b->refusal_ = std::move(why);
  b->exceeded_ = true;
}

void refuseDocumentDepth(std::string what) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr) return;
  if (b->tooDeep_.empty()) b->tooDeep_ = std::move(what);
  b->exceeded_ = true;
}

void markDocumentPartPaid(const void* where) {
  if (currentBudget != nullptr) currentBudget->paid_.insert(where);
}

}  // namespace sellbox::docs
