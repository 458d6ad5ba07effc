#include "cli/write_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "cli/shared/flag_plan.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

using json = nlohmann::ordered_json;

// Parameter names compared as the services spell them apart: case, "_" and
// "-" aside (conversationID and conversationId are one name).
std::string foldedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// An identifier names the object a write changes (orderId, productIds).
bool identifierName(std::string_view folded) {
  return folded.size() > 2 && (folded.ends_with("id") || folded.ends_with("ids"));
}

// A time in Unix milliseconds that bounds what a read returns.
bool timeName(std::string_view folded, const ir::Property& property) {
  return property.Type == "integer" && (strutil::Contains(folded, "time") || strutil::Contains(folded, "timestamp"));
}

bool startName(std::string_view folded) {
  return strutil::Contains(folded, "start") || strutil::Contains(folded, "begin") || strutil::Contains(folded, "from");
}

// The write's value of `name`, at the top or one object down (the request
// object a tool takes its members in).
const json* writeValue(const json& params, std::string_view folded) {
  const auto find = [&](const json& object) -> const json* {
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.items()) {
      if (foldedName(key) == folded && !value.is_null()) return &value;
    }
    return nullptr;
  };
  if (const json* found = find(params)) return found;
  if (!params.is_object()) return nullptr;
  for (const auto& [key, value] : params.items()) {
    if (const json* found = find(value)) return found;
  }
  return nullptr;
}

bool plainWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c == '/' || c == '@' || c == ',';
  });
}

// A value as it is typed after its flag.
std::string typedValue(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return plainWord(text) ? text : strutil::POSIXShellQuote(text);
  }
  const std::string text = jsonstrict::Encode(value);
  return value.is_array() || value.is_object() ? strutil::POSIXShellQuote(text) : text;
}

// The object a command's name acts on, the verb before it dropped and the
// last word made singular: save-reception-strategy and
// list-reception-strategies both name "reception-strategy".
std::string objectNoun(std::string_view cliName) {
  const auto dash = cliName.find('-');
  if (dash == std::string_view::npos) return {};
  std::string noun(cliName.substr(dash + 1));
  if (noun.ends_with("ies")) {
    noun.replace(noun.size() - 3, 3, "y");
  } else if (noun.ends_with("s") && !noun.ends_with("ss")) {
    noun.pop_back();
  }
  return noun;
}

bool scalar(const json& value) { return value.is_string() || value.is_number() || value.is_boolean(); }

// The title the write gives its object, at any depth, inside a JSON text
// member too (a publish sends its product as text): what a keyword search
// finds the object by.
const json* writeTitle(const json& value, int depth = 0) {
  if (depth > 6) return nullptr;
  if (value.is_string() && depth > 0) return nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string folded = foldedName(key);
      if (folded.ends_with("title") && member.is_string() && !strutil::TrimSpace(member.get<std::string>()).empty()) {
        return &member;
      }
    }
    for (const auto& [key, member] : value.items()) {
      if (const json* found = writeTitle(member, depth + 1)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& member : value) {
      if (const json* found = writeTitle(member, depth + 1)) return found;
    }
  }
  return nullptr;
}

// A title found inside a member that holds JSON text.
std::optional<json> writeTitleInText(const json& params) {
  if (const json* found = writeTitle(params)) return *found;
  if (!params.is_object()) return std::nullopt;
  for (const auto& [key, member] : params.items()) {
    if (!member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    if (!text.starts_with('{') && !text.starts_with('[')) continue;
    auto decoded = jsonstrict::Decode(text);
    if (!decoded) continue;
    if (const json* found = writeTitle(*decoded)) return *found;
  }
  return std::nullopt;
}

struct Candidate {
  WriteCheckRead read;
  int score = 0;
};

std::optional<Candidate> judge(const ir::Product& product, const ir::Tool& write, const ir::Tool& read,
                               const json& params) {
  if (&read == &write || read.Hidden || read.Group != write.Group || !read.InputSchema) return std::nullopt;
  if (executor::IsRemoteWrite(read) || mcp2cli::DeprecatedToolPolicy(product, read).Deprecated) return std::nullopt;
  const FlagPlans plans = buildParameterFlagPlans(product, read, overlay::ResolveCommandMetadata(product, read));
  const auto& required = read.InputSchema->Required;
  Candidate out;
  out.read.Product = &product;
  out.read.Read = &read;
  int identifiers = 0;
  int others = 0;
  int window = 0;
  // A read that lists the very kind of object the write makes shows it,
  // narrowed by every plain value the write sends that it filters on.
  const std::string noun = objectNoun(write.CLIName);
  const bool sameObject = !noun.empty() && noun == objectNoun(read.CLIName);
  for (const std::string& name : read.InputParamNames()) {
    const ir::Property& property = read.InputSchema->Properties.at(name);
    const bool needed = std::find(required.begin(), required.end(), name) != required.end();
    const std::string folded = foldedName(name);
    WriteCheckRead::Flag flag;
    if (const json* value = writeValue(params, folded);
        value != nullptr && (needed || identifierName(folded) || (sameObject && scalar(*value)))) {
      flag.Value = typedValue(*value);
      (identifierName(folded) ? identifiers : others) += 1;
    } else if (std::optional<json> title; folded == "keyword" && property.Type == "string" &&
               (title = writeTitleInText(params))) {
      // A search by the title the write gave its object finds that object.
      flag.Value = typedValue(*title);
      ++identifiers;
    } else if (timeName(folded, property)) {
      flag.TimeOffsetSign = startName(folded) ? -1 : 1;
      ++window;
    } else if (needed && property.Default) {
      flag.Value = typedValue(*property.Default);
    } else if (needed) {
      return std::nullopt;  // a flag it needs that nothing fills
    } else {
      continue;
    }
    auto plan = plans.find(name);
    if (plan == plans.end() || plan->second.ParamsFileOnly || plan->second.AgentFlag.empty()) return std::nullopt;
    flag.Name = plan->second.AgentFlag;
    out.read.Flags.push_back(std::move(flag));
  }
  // A read that neither names the write's object nor covers its time
  // cannot tell whether the write happened.
  if (identifiers == 0 && window == 0 && !sameObject) return std::nullopt;
  out.score = identifiers * 100 + (sameObject ? 50 : 0) + others * 10 + window;
  return out;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string WriteCheckRead::CommandAt(std::chrono::system_clock::time_point attempt) const {
  if (Read == nullptr || Product == nullptr) return {};
  std::string line = ir::CommandString(*Product, *Read);
  for (const Flag& flag : Flags) {
    std::string value = flag.Value;
    if (flag.TimeOffsetSign != 0) value = std::to_string(unixMillis(attempt + flag.TimeOffsetSign * kWriteCheckMargin));
    line += fmt::format(" --{} {}", flag.Name, value);
  }
  return line + " --format json";
}

WriteCheckRead FindWriteCheckRead(const ir::Product& product, const ir::Tool& tool, const json& params) {
  std::optional<Candidate> best;
  for (const ir::Tool& read : product.Tools) {
    auto judged = judge(product, tool, read, params);
    if (judged && (!best || judged->score > best->score)) best = std::move(judged);
  }
  if (!best) return WriteCheckRead{&product, nullptr, {}};
  return std::move(best->read);
}

std::string WriteCheckStep(const WriteCheckRead& read, const ir::Product& product, const ir::Tool& tool,
                           const json& params, std::chrono::system_clock::time_point attempt, bool claimed) {
  const std::string command = ir::CommandString(product, tool);
  // Without a claim nothing keeps the write back: the caller is told when
  // sending it again is safe.
  const std::string release =
      claimed ? fmt::format("only when it shows the write did not take effect, delete the claim in "
                            "error.details.claimPath and run `{}` again.",
                            command)
              : fmt::format("only when it shows the write did not take effect, send it (`{}` with the same "
                            "parameters) again.",
                            command);
  if (read.Read != nullptr) {
    const bool window = std::any_of(read.Flags.begin(), read.Flags.end(),
                                    [](const WriteCheckRead::Flag& f) { return f.TimeOffsetSign != 0; });
    return fmt::format("First run `{}`: it reads {}; {}", read.CommandAt(attempt),
                       window ? fmt::format("what the group holds from {} minutes before the attempt to {} after",
                                            kWriteCheckMargin.count(), kWriteCheckMargin.count())
                              : std::string("the object the write names"),
                       release);
  }
  // What the write names, for a look in the marketplace's own pages.
  std::vector<std::string> names;
  const auto collect = [&](const json& object) {
    if (!object.is_object()) return;
    for (const auto& [key, value] : object.items()) {
      if (identifierName(foldedName(key)) && !value.is_null() && !value.is_object()) {
        names.push_back(fmt::format("{} {}", key, jsonstrict::Encode(value)));
      }
    }
  };
  collect(params);
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) collect(value);
  }
  std::string group = ir::ToolPath(product, tool);
  if (const auto dot = group.rfind('.'); dot != std::string::npos) group.resize(dot);
  return fmt::format("No read command of `{}` can show what this write changes: look at {} in the marketplace's own "
                     "seller pages to see whether it took effect; {}",
                     ir::CommandStringFromPath(group),
                     names.empty() ? std::string("what it changes") : strutil::Join(names, ", "), release);
}

executor::CheckStep WriteCheckStepOf(const ir::Product& product, const ir::Tool& tool, const json& params,
                                     bool claimed) {
  return [&product, &tool, &params, claimed](std::chrono::system_clock::time_point attempt) {
    return WriteCheckStep(FindWriteCheckRead(product, tool, params), product, tool, params, attempt, claimed);
  };
}

}  // namespace sellbox::cli
