// Browser tabs: one page session loads marketplace pages one after another,
// scrolls them so that lazy content arrives, and runs page scripts whose
// results come back as JSON. Sessions are opened by the browser pool.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

namespace devtools {
class Connection;
}

// What an expression's value may be decoded into: a destination that can be
// empty (a list, a map, an untyped value) or one that cannot (a bool, a
// number, a text, a record).
enum class EvalTarget { kNullable, kValue };

class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  // Closes the tab; a second call does nothing.
  virtual void Close() = 0;
  // The expression's value as JSON text ("null" for an empty nullable
  // result). A budget of zero or less runs with 30 s.
  [[nodiscard]] virtual std::expected<std::string, errors::Error> Evaluate(const ctx::Context& context,
                                                                           const std::string& expression,
                                                                           EvalTarget target,
                                                                           std::chrono::nanoseconds budget) = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> Navigate(const ctx::Context& context,
                                                                    const std::string& url) = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> Scroll(const ctx::Context& context, int passes,
                                                                  bool deep) = 0;
};

// The optional capability of waiting until product links show on a store's
// product list (or a verification page shows instead).
class StoreProductsWaiter {
 public:
  virtual ~StoreProductsWaiter() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> WaitForStoreProducts(const ctx::Context& context,
                                                                                std::chrono::nanoseconds budget) = 0;
};

// Opens a tab on a connected browser. Fails with "create browser tab: ..."
// when the browser refuses, or with the context's error when it has ended.
[[nodiscard]] std::expected<std::unique_ptr<BrowserSession>, errors::Error> openCDPSession(
    const ctx::Context& context, const std::shared_ptr<devtools::Connection>& connection);

// Test seam: the pause before every navigation (0.7 to 1.6 s) and the
// settle sleep after it (1 s), in that order.
void setNavigationPacingForTest(std::chrono::milliseconds min_pause, std::chrono::milliseconds spread,
                                std::chrono::milliseconds settle);

}  // namespace sellbox::competitoranalysis
