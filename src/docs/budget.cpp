#include "docs/budget.hpp"

namespace sellbox::docs {
namespace {

thread_local DocumentBudget* currentBudget = nullptr;

}  // namespace

DocumentBudget::DocumentBudget(std::size_t limit, std::stop_token stop)
    : limit_(limit), stop_(std::move(stop)), outer_(currentBudget) {
  currentBudget = this;
}

DocumentBudget::~DocumentBudget() { currentBudget = outer_; }

bool chargeDocument(std::size_t bytes) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr) return true;
  if (b->exceeded_) return false;
  if (b->stop_.stop_requested()) {
    b->exceeded_ = b->stopped_ = true;
    return false;
  }
  if (bytes > b->limit_ - b->used_) {
    b->exceeded_ = true;
    b->used_ = b->limit_;
    return false;
  }
  b->used_ += bytes;
  return true;
}

const DocumentBudget* currentDocumentBudget() { return currentBudget; }

void foldDocumentBudget(const DocumentBudgetOutcome& other) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr || !other.Exceeded) return;
  if (!other.Refusal.empty() && b->refusal_.empty()) b->refusal_ = other.Refusal;
  b->exceeded_ = true;
  b->stopped_ = b->stopped_ || other.Stopped;
  b->used_ = b->limit_;
}

bool documentBudgetSpent() { return currentBudget != nullptr && currentBudget->Exceeded(); }

bool documentPartPaid(const void* where) { return currentBudget != nullptr && currentBudget->paid_.contains(where); }

void refuseDocument(std::string why) {
  DocumentBudget* b = currentBudget;
  if (b == nullptr) return;
  if (b->refusal_.empty()) b->refusal_ = std::move(why);
  b->exceeded_ = true;
}

void markDocumentPartPaid(const void* where) {
  if (currentBudget != nullptr) currentBudget->paid_.insert(where);
}

}  // namespace sellbox::docs
