#include "app/site/site_errors.hpp"

#include <utility>

#include "app/frame/contracts/static_errors.hpp"
#include "app/site/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::site {

errors::Error siteRefusal(std::string text) {
  std::string hint = text;
  return errors::NewInternal(std::move(text), {errors::WithReason(reasons::kCliUnclassifiedError), errors::WithHint(hint)});
}

errors::Error siteMissingFlag(std::string_view flag, std::string_view hint) {
  return newMissingRequiredFlagError(flag, hint);
}

errors::Error siteCommandError(const errors::Error& err) {
  if (!err || err.IsStructured()) return err;
  if (errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded)) return err;
  const std::string text = strutil::Trim(err.Text());
  return errors::NewInternal(text, {errors::WithReason(reasons::kCliUnclassifiedError), errors::WithHint(text),
                                    errors::WithCause(err)});
}

errors::Error siteWrapf(std::string_view prefix, const errors::Error& cause) {
  if (const errors::Structured* found = cause.Find()) {
    errors::Structured copy = *found;
    copy.Message = std::string(prefix) + ": " + found->Message;
    copy.Cause = cause;
    return errors::FromStructured(std::move(copy));
  }
  return errors::Wrapf(prefix, cause);
}

}  // namespace sellbox::app::site
