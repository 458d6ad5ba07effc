#include "pipeline/handlers/handlers.hpp"

namespace sellbox::pipeline::handlers {
namespace {

// The corrections need the catalog's aliases and flag tables; until the
// catalog commands exist, each handler passes the arguments through.
class PassThrough final : public Handler {
 public:
  explicit PassThrough(std::string_view name) : name_(name) {}
  std::string_view Name() const override { return name_; }
  Phase HandlerPhase() const override { return Phase::PreParse; }
  std::expected<void, errors::Error> Handle(Context&) override { return {}; }

 private:
  std::string_view name_;
};

}  // namespace

std::unique_ptr<Handler> AliasHandler() { return std::make_unique<PassThrough>("alias"); }
std::unique_ptr<Handler> StickyHandler() { return std::make_unique<PassThrough>("sticky"); }
std::unique_ptr<Handler> ParamNameHandler() { return std::make_unique<PassThrough>("param_name"); }
std::unique_ptr<Handler> ParamValueHandler() { return std::make_unique<PassThrough>("param_value"); }

}  // namespace sellbox::pipeline::handlers
