// One budget per document. A package can hold many parts that each stay
// under the per-part cap yet inflate together to gigabytes, and a short part
// can fan out into millions of kept texts. So the budget has two accounts:
// the document's own bytes (every part, picture and PDF stream as the engine
// inflates it, paid once however often a view inflates it again), the same
// for every view; and what the engine holds of it (each text it keeps with
// the bookkeeping beside it, each row, line and record). Once either is
// spent every read comes back empty and every walk stops, so the work ends
// soon and holds little; the command that set the budget then refuses the
// document by name, saying which account it passed.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <unordered_set>

namespace sellbox::docs {

// Small enough that a document at the very limit, with every copy the
// commands make of its text, stays far below half a gigabyte.
inline constexpr std::size_t kDocumentBudgetBytes = std::size_t{64} << 20;

// How deep the elements, collections or blocks of one document may nest.
// The readers' work is linear in their input up to it, and no ordinary
// document comes near it.
inline constexpr std::size_t kMaxDocumentDepth = 100000;
// How deep the XML of an office package's parts may nest, for every command
// that reads or edits one: their parts nest a few dozen levels, and the
// workbook editor's namespace lookups climb every ancestor.
inline constexpr std::size_t kMaxPackageXMLDepth = 512;
// YAML's parser does work per token that grows with the flow depth, so its
// bound is far lower (still far past any configuration a person writes).
inline constexpr std::size_t kMaxYAMLDepth = 256;
// The HTML parser's work per tag grows with the depth of the elements open.
inline constexpr std::size_t kMaxHTMLDepth = 1000;

// The budget of the document the calling thread works on while this object
// lives (an inner one replaces an outer one until it ends). Without one,
// only the per-part caps apply. A stop requested through `stop` ends the
// work as a spent budget does, so an interrupt is seen within milliseconds.
// How a budget ended, to carry across threads.
struct DocumentBudgetOutcome {
  bool Exceeded = false;
  bool Stopped = false;
  bool HoldingExceeded = false;
  std::string Refusal;
  std::string TooDeep;
};

class DocumentBudget {
 public:
  explicit DocumentBudget(std::size_t limit = kDocumentBudgetBytes, std::stop_token stop = {});
  ~DocumentBudget();
  DocumentBudget(const DocumentBudget&) = delete;
  DocumentBudget& operator=(const DocumentBudget&) = delete;

  // Spent, or stopped: Stopped() tells which.
  [[nodiscard]] bool Exceeded() const { return exceeded_; }
  [[nodiscard]] bool Stopped() const { return stopped_; }
  // Spent through what the engine holds rather than through the document's
  // own bytes.
  [[nodiscard]] bool HoldingExceeded() const { return holdingExceeded_; }
  [[nodiscard]] std::size_t Limit() const { return limit_; }
  // What the engine may hold of a document has a limit of the same size: an
  // ordinary workbook holds less than its parts inflate to, a fan-out (one
  // string shown in every cell, millions of empty rows) thousands of times
  // more.
  [[nodiscard]] std::size_t HoldingLimit() const { return limit_; }
  // The document's own bytes charged so far (the limit once spent).
  [[nodiscard]] std::size_t Used() const { return used_; }
  [[nodiscard]] std::size_t Held() const { return held_; }
  // Why the document is refused outright (empty when it is not): a part
  // that holds what no such document may. The work ends as a spent
  // budget's does.
  [[nodiscard]] const std::string& Refusal() const { return refusal_; }
  // What nests past its bound (empty when nothing does): the work ends as a
  // spent budget's does, and the refusal names the depth.
  [[nodiscard]] const std::string& TooDeep() const { return tooDeep_; }
  [[nodiscard]] std::stop_token StopToken() const { return stop_; }
  // How deep XML read under this budget may nest (kMaxDocumentDepth unless
  // bounded lower, as an office package's parts are).
  [[nodiscard]] std::size_t XMLDepth() const { return xmlDepth_; }
  void BoundXMLDepth(std::size_t depth) { xmlDepth_ = depth; }
  [[nodiscard]] DocumentBudgetOutcome Outcome() const {
    return {exceeded_, stopped_, holdingExceeded_, refusal_, tooDeep_};
  }

 private:
  friend bool chargeDocument(std::size_t bytes);
  friend bool chargeDocumentHolding(std::size_t bytes);
  friend bool documentPartPaid(const void* where);
  friend void markDocumentPartPaid(const void* where);
  friend void refuseDocument(std::string why);
// Ends the work on the current document because `what` nests past its
// bound ("YAML collections nest past 1000 levels at line 3"); the first
// reason stands.
void refuseDocumentDepth(std::string what);
  friend void refuseDocumentDepth(std::string what);
  friend void foldDocumentBudget(const DocumentBudgetOutcome& other);
  bool spend(std::size_t& account, std::size_t limit, std::size_t bytes);
  std::size_t limit_;
  std::size_t xmlDepth_ = kMaxDocumentDepth;
  std::size_t used_ = 0;
  std::size_t held_ = 0;
  bool exceeded_ = false;
  bool stopped_ = false;
  bool holdingExceeded_ = false;
  std::stop_token stop_;
  DocumentBudget* outer_;
  std::unordered_set<const void*> paid_;
  std::string refusal_;
  std::string tooDeep_;
};

// The budget the calling thread works under (nullptr without one). Work
// handed to another thread makes a budget of its own there like this one
// (a budget is the thread's), then folds its outcome back here.
[[nodiscard]] const DocumentBudget* currentDocumentBudget();
// Makes the current budget spent, or refused, when a budget that served the
// same document on another thread ended so.
void foldDocumentBudget(const DocumentBudgetOutcome& other);

// Charges `bytes` of the document's own (inflated parts, pictures, streams)
// to the current budget; false once it is exceeded (always true without a
// budget).
[[nodiscard]] bool chargeDocument(std::size_t bytes);
// Charges `bytes` of what the engine holds of the document (a row's list,
// the slots of its empty cells); false once the budget is exceeded.
[[nodiscard]] bool chargeDocumentHolding(std::size_t bytes);
// Charges one kept text: its bytes and what holding it costs beside them.
[[nodiscard]] inline bool chargeDocumentText(std::size_t bytes) {
  return chargeDocumentHolding(bytes + sizeof(std::string));
}
// Charges one kept record (a heading, a table): its text and what it costs
// beside it, in the engine and in the JSON the commands build of it.
inline constexpr std::size_t kDocumentRecordCost = 256;
[[nodiscard]] inline bool chargeDocumentRecord(std::size_t bytes) {
  return chargeDocumentHolding(bytes + kDocumentRecordCost);
}
// Whether the current budget is exceeded (false without one).
[[nodiscard]] bool documentBudgetSpent();

// Refuses the current document for `why` (the first reason stands); without
// a budget nothing is recorded and the caller's own fallback applies.
void refuseDocument(std::string why);
// Ends the work on the current document because `what` nests past its
// bound ("YAML collections nest past 1000 levels at line 3"); the first
// reason stands.
void refuseDocumentDepth(std::string what);

// A part or stream is paid for once however often the engine inflates it
// again for another view of the same document; it is named by where its
// compressed bytes lie in the document's content.
[[nodiscard]] bool documentPartPaid(const void* where);
void markDocumentPartPaid(const void* where);

}  // namespace sellbox::docs
