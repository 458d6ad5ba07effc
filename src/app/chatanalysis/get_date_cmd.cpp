#include "app/chatanalysis/get_date_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/chatanalysis/dates.hpp"
#include "app/chatanalysis/result_writer.hpp"
#include "app/output_helpers.hpp"
#include "app/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// A list of integers: comma-separated values, appended when the flag repeats.
class getDateIntSliceValue final : public cobracmd::Value {
 public:
  explicit getDateIntSliceValue(std::vector<std::int64_t>* p) : p_(p) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    std::vector<std::int64_t> parsed;
    for (const std::string& part : strutil::Split(text, ",")) {
      const std::string word = strutil::Trim(part);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      if (word.empty() || ec != std::errc() || end != word.data() + word.size()) {
        return std::unexpected(errors::New(fmt::format("strconv.Atoi: parsing {}: {}", strutil::Quote(word),
                                                       ec == std::errc::result_out_of_range ? "value out of range"
                                                                                            : "invalid syntax")));
      }
      parsed.push_back(v);
    }
    if (!changed_) p_->clear();
    p_->insert(p_->end(), parsed.begin(), parsed.end());
    changed_ = true;
    return {};
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (std::int64_t v : *p_) parts.push_back(std::to_string(v));
    return "[" + strutil::Join(parts, ",") + "]";
  }
  std::string Type() const override { return "intSlice"; }

 private:
  std::vector<std::int64_t>* p_;
  bool changed_ = false;
};

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisGetDateCommand() {
  auto days = std::make_shared<std::vector<std::int64_t>>();
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "get-date";
  cmd->Short = "Get chat-analysis date anchors in China Standard Time";
  cmd->Flags().Var(std::make_unique<getDateIntSliceValue>(days.get()), "days", "",
                   "Additional day offsets to compute");
  registerOutputFlagsWithDefault(*cmd, "json");
  staticCommandContract contract;
  contract.Idempotent = true;
  contract.OutputFields = {{"today", "string", "Current date in CST"},
                           {"timestamp_ms", "string", "Current timestamp in milliseconds"},
                           {"lunar_date", "string", "Chinese lunar date"},
                           {"current_time", "string", "Human-readable current time"}};
  attachStaticContract(cmd.get(), contract);
  cmd->Run = [days](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const jsonstrict::Value payload = chatAnalysisDatePayload(std::chrono::system_clock::now(), *days);
    return writeChatAnalysisWorkflowResult(c, payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
