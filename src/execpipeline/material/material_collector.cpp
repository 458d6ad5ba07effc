// The storefront material collector flow (create-directories, get-company-info, process-history-data,
// build-output) that turns the seller's history data into Markdown files, and the hooks of the remote collector
// tools. The collector script runs only as the trusted copy beside the executable; no tool parameter picks it.
#include "execpipeline/material/material_collector.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/registry.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "transport/client.hpp"
#include "transport/download.hpp"
#include "transport/http.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kCompanyInfoTool = "ai_minisite_get_company_info";
constexpr std::string_view kScriptFolder = "tmp/tw-website-material-collector/scripts";
// Counts the first try too, so at most two retries follow it.
constexpr int kDownloadAttempts = 3;

// Progress goes to standard error, which keeps it out of anything written to standard output.
void collectorProgress(std::string_view line) {
  std::cerr << "[material-collect] " << line << '\n';
  std::cerr.flush();
}

// A text member of an object, "" when absent or of another type.
std::string collectorText(const Json& object, std::initializer_list<std::string_view> path) {
  // Walks down by pointer, so nothing is copied on the way. A missing key, or a step into
  // something that is not an object, ends the walk with "".
  const Json* cur = &object;
  for (std::string_view key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return {};
    cur = &*it;
  }
  // Nothing is converted: a number or null at the end of the path also gives "".
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// Null stands both for no parameters and for parameters that are not an object, so callers need a
// single test before looking up a key.
const Json* collectorParams(const FlowState& state) {
  return state.Params.has_value() && state.Params->is_object() ? state.Params.get() : nullptr;
}


// Turns a key into a heading or label: "company_name" becomes "Company Name". Only ASCII letters
// at the start or after a space are raised, so "groupName" becomes "GroupName" and UTF-8 text
// passes through unchanged.
std::string markdownLabel(std::string_view key) {
  std::string out(key);
  std::ranges::replace(out, '_', ' ');
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  return out;
}

// The decoded object of a reply or download: numbers kept exact, so they
// print as they were written.
std::expected<Json, errors::Error> decodeObject(std::string_view text) {
  auto value = jsonstrict::Decode(text);
  if (!value) return std::unexpected(errors::New(value.error().message));
  // Arrays and bare values are refused here, so callers can look up members without testing the
  // type again.
  if (!value->is_object()) return std::unexpected(errors::New("the JSON value is not an object"));
  return std::move(*value);
}

// An explicit history_url wins over the obxUrl inside _result_data. stepGetCompanyInfo stores the
// address it finds under the same history_url parameter, which is how it reaches this lookup.
std::string historyAddress(const FlowState& state) {
  if (std::string url = stringParam(state.Params, "history_url", ""); !url.empty()) return url;
  if (const Json* p = collectorParams(state)) {
    if (auto it = p->find("_result_data"); it != p->end()) return collectorText(*it, {"obxUrl"});
  }
  return {};
}

// Shared by the local flow and the script hook, so both give the same advice for a directory.
Json collectorNextActions(const std::string& dir) {
  return Json::array({"Review the markdown files in " + dir + "/ for company information.",
                      "Proceed to ask the user for additional input (company info, images, etc.)."});
}

// Has to run first: the later steps read the directory from the state values set here, not from
// output_dir.
std::expected<void, errors::Error> stepCreateDirectories(const ctx::Context&, FlowState& state) {
  std::string dir = stringParam(state.Params, "output_dir", "");
  if (dir.empty()) return std::unexpected(errors::New("output_dir is required"));
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return std::unexpected(errors::Wrapf("resolve output_dir", errors::WithErrno(ec.message(), ec)));
  // Normalising works on the text alone and does not resolve symbolic links. With /home/u as the
  // working directory, "a/../out/" becomes "/home/u/out/", and the next line drops the last slash.
  // The size test keeps the root "/" from becoming empty.
  std::string absText = abs.lexically_normal().string();
  if (absText.size() > 1 && absText.back() == '/') absText.pop_back();
  if (auto made = pathutils::MkdirAll(absText, 0755); !made) {
    return std::unexpected(errors::Wrapf("create output_dir", made.error()));
  }
  // All three keys name the same directory. stepProcessHistoryData reads website_dir and
  // material_dir, and stepBuildMaterialOutput reads website_dir.
  for (std::string_view key : {"website_dir", "material_dir", "project_dir"}) state.Set(key, absText);
  collectorProgress(fmt::format("output directory: {}", absText));
  return {};
}

// Asks the proxy for a history address when the parameters hold no history_url. An address present
// only in _result_data does not prevent the call, and a URL found in the reply then takes
// precedence over it. A failed call, a reply that is not an object or a reply without a URL is
// logged and counts as success. Text that opens like an object but does not decode is an error.
std::expected<void, errors::Error> stepGetCompanyInfo(const ctx::Context& context, FlowState& state) {
  if (!stringParam(state.Params, "history_url", "").empty()) return {};
  std::string language = stringParam(state.Params, "language", "en_US");
  collectorProgress(fmt::format("calling {} (language={})...", kCompanyInfoTool, language));
  // The nested braces build {"request": {"dataType": "all", "language": "en_US"}} for the default
  // language.
  Json args = {{"request", {{"dataType", "all"}, {"language", language}}}};
  auto reply = ReadThroughProxy(context, kCompanyInfoTool, args);
  if (!reply) {
    collectorProgress(fmt::format("{} failed: {}, skipping", kCompanyInfoTool, reply.error().Text()));
    return {};
  }
  std::string text = strutil::Trim(*reply);
  // A cheap test on the first character separates plain text from an object before decoding. A
  // reply that starts with "[" is skipped here as well.
  if (!strutil::StartsWith(text, "{")) {
    collectorProgress(fmt::format("{} returned non-JSON, skipping", kCompanyInfoTool));
    return {};
  }
  auto parsed = decodeObject(text);
  if (!parsed) return std::unexpected(errors::Wrapf(fmt::format("parse {} response", kCompanyInfoTool), parsed.error()));
  std::string url = extractURLFromMCPResponse(*parsed);
  if (url.empty()) {
    collectorProgress("url not found in response, skipping");
    return {};
  }
  // Stored twice because the readers differ: stepBuildMaterialOutput takes the address from the
  // state values, while historyAddress takes it from the parameters. Parameters that are absent or
  // not an object are replaced by an empty object first, so that the key can be added.
  state.Set("history_url", url);
  if (!state.Params.has_value() || !state.Params->is_object()) state.Params = Json::object();
  (*state.Params)["history_url"] = url;
  collectorProgress(fmt::format("got url: {}", url));
  return {};
}

// Downloads the history object and writes up to three Markdown files, one for each section that
// has content. No address is a normal case and ends the step with success and no files. The body
// is decoded in full before the first write, so a malformed download leaves existing files as they
// were.
std::expected<void, errors::Error> stepProcessHistoryData(const ctx::Context& context, FlowState& state) {
  std::string address = historyAddress(state);
  if (address.empty()) return {};
  if (state.GetString("website_dir").empty()) {
    return std::unexpected(errors::New("website_dir not set (step 1 must run first)"));
  }
  collectorProgress(fmt::format("downloading history data: {}", address));
  auto body = httpGet(context, address);
  if (!body) return std::unexpected(errors::Wrapf("download history data", body.error()));
  auto decoded = decodeObject(*body);
  if (!decoded) return std::unexpected(errors::Wrapf("parse history JSON", decoded.error()));
  const Json& history = *decoded;
  std::string dir = state.GetString("material_dir");
  if (dir.empty()) return std::unexpected(errors::New("material_dir not set (step 1 must run first)"));
  // Returns a pointer into the decoded history, valid as long as that object lives. Null covers an
  // absent key, another type and an empty object, so such sections produce no file.
  const auto nonEmptyObject = [&](const char* key) -> const Json* {
    auto it = history.find(key);
    return it != history.end() && it->is_object() && !it->empty() ? &*it : nullptr;
  };
  if (const Json* basic = nonEmptyObject("companyBasicInfo")) {
    writeMarkdown(dir, "company_basic_info.md", jsonToMarkdown(*basic, "Company Basic Information"));
  }
  if (const Json* extra = nonEmptyObject("companyExtraInfo")) {
    writeMarkdown(dir, "company_extra_info.md", jsonToMarkdown(*extra, "Company Extra Information"));
  }
  if (auto it = history.find("productGroup"); it != history.end() && it->is_array() && !it->empty()) {
    writeMarkdown(dir, "product_groups.md", productGroupsToMarkdown(*it));
  }
  // Records the address that was really used, which matters when it came from _result_data and is
  // not yet in the state values.
  state.Set("history_url", address);
  return {};
}

// Builds the report from state values alone, so it works whether or not any history data was
// found. The history_url key is left out when no address is known.
std::expected<void, errors::Error> stepBuildMaterialOutput(const ctx::Context&, FlowState& state) {
  std::string dir = state.GetString("website_dir");
  // A dry run made no directory, so it has nothing to report.
  if (dir.empty() && state.DryRun) return {};
  if (dir.empty()) return std::unexpected(errors::New("website_dir not set"));
  Json out = {{"website_dir", dir},
              {"output_dir", dir},
              {"agent_hints", "The extracted history data has been saved as markdown files in the output directory: " + dir},
              {"next_actions", collectorNextActions(dir)}};
  if (std::string url = state.GetString("history_url"); !url.empty()) out["history_url"] = url;
  // The value map may not exist yet, and dereferencing it without this would be undefined.
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] = std::move(out);
  return {};
}

// A tool parameter never picks the code that runs.
std::expected<void, errors::Error> refuseScriptPath(const Json& params) {
  // A script_path that is null or blank counts as not given. Any other content is an error rather
  // than being ignored, so the caller learns that it has no effect.
  if (params.is_object()) {
    if (auto it = params.find("script_path"); it != params.end() && !it->is_null() && !strutil::Blank(plainValueText(*it))) {
      return std::unexpected(errors::New(
          "script_path is not accepted: the material collector script only runs from the installation directory"));
    }
  }
  return {};
}

// The collector script, only when it is the trusted copy beside the
// executable.
std::expected<std::string, errors::Error> collectorScript(const Json& params) {
  // The order is parameter, location, file: a refused parameter is reported before the disk is
  // looked at. The path is returned only after checkCollectorScript has accepted the file.
  if (auto ok = refuseScriptPath(params); !ok) return std::unexpected(ok.error());
  std::string script = ResolveScriptPath("resource_init.sh");
  if (script.empty()) return std::unexpected(errors::New("the material collector script cannot be located"));
  if (auto ok = checkCollectorScript(script); !ok) return std::unexpected(ok.error());
  return script;
}

// Builds the arguments for bash: the script path first, then the history address if there is one.
// The script is resolved again because Check reports only success or failure and does not hand its
// path over.
std::vector<std::string> scriptArgs(const Json& params) {
  auto script = collectorScript(params);
  if (!script) return {};  // Check has refused it already; nothing starts.
  std::vector<std::string> args{*script};
  // A top-level obxUrl is trimmed before the emptiness test, so one made of spaces falls back to
  // the address in _result_data. With neither, the script gets no address argument at all.
  std::string address = params.is_object() ? strutil::Trim(collectorText(params, {"obxUrl"})) : std::string();
  if (address.empty() && params.is_object()) address = collectorText(params, {"_result_data", "obxUrl"});
  if (!address.empty()) args.push_back(address);
  return args;
}

}  // namespace

// The order carries the data: create-directories sets the directory that the last two steps need,
// and get-company-info supplies the address that process-history-data downloads. The two steps
// that fetch data use the warn policy, since history is optional, while the directory and the
// final output use abort. SideEffects marks the two steps that write to disk.
CommandFlow materialCollectFlow() {
  CommandFlow flow;
  const FailPolicy abort(kFailAbort);
  const FailPolicy warn(kFailWarn);
  flow.Steps.push_back(
      {.Name = "create-directories", .Run = stepCreateDirectories, .OnFail = abort, .SideEffects = true});
  flow.Steps.push_back({.Name = "get-company-info", .Run = stepGetCompanyInfo, .OnFail = warn});
  flow.Steps.push_back(
      {.Name = "process-history-data", .Run = stepProcessHistoryData, .OnFail = warn, .SideEffects = true});
  flow.Steps.push_back({.Name = "build-output", .Run = stepBuildMaterialOutput, .OnFail = abort});
  return flow;
}

ToolHooks materialCollectorHooks() {
  ScriptHook hook;
  hook.Command = "bash";
  hook.Args = scriptArgs;
  // Runs the same checks as scriptArgs and drops the path, so the reason for a refusal reaches the
  // caller as an error. scriptArgs itself can return only an empty list.
  hook.Check = [](const Json& params) -> std::expected<void, errors::Error> {
    auto script = collectorScript(params);
    if (!script) return std::unexpected(script.error());
    return {};
  };
  hook.ParseOutput = ParseResourceInitOutput;
  hook.OnFail = std::string(kFailAbort);
  ToolHooks hooks;
  // Refused before the remote call too, so a refused line does no remote work.
  hooks.PreFunc = [](const ctx::Context&, Json& params, bool) { return refuseScriptPath(params); };
  hooks.OnPreFail = std::string(kFailAbort);
  hooks.PostScript = std::move(hook);
  return hooks;
}

std::expected<void, errors::Error> RegisterMaterialCollectorFlow(Registry& registry) {
  return registry.RegisterFlow({"ulvo.storefront.material-collect", "ulvo.material-collect", "website.material-collect"},
                               materialCollectFlow());
}

std::expected<void, errors::Error> RegisterMaterialCollectorHooks(Registry& registry) {
  return registry.RegisterHooks({"ulvo.material-collect", "ulvo.material-collector.material-collect",
                                 "website.material-collect", "website.material-collector.material-collect"},
                                materialCollectorHooks());
}

// Looks first in the text of the first content item, which may hold the business payload as JSON
// inside a string, then in the reply itself. For example, data.content[0].text of {"url":"A"}
// gives "A". Text that is not a JSON object, or has no URL in it, is no error: the search goes on
// with the outer reply.
std::string extractURLFromMCPResponse(const Json& reply) {
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      auto content = data->find("content");
      if (content != data->end() && content->is_array() && !content->empty() && content->front().is_object()) {
        std::string text = collectorText(content->front(), {"text"});
        if (!text.empty()) {
          if (auto inner = decodeObject(text)) {
            if (std::string url = extractURLFromBusinessPayload(*inner); !url.empty()) return url;
          }
        }
      }
    }
  }
  return extractURLFromBusinessPayload(reply);
}

std::string extractURLFromBusinessPayload(const Json& payload) {
  // The order is the priority, from the most deeply nested form to the flat one, and the first
  // non-empty string wins. If data.result.url is "" and data.obxUrl is "B", the answer is "B".
  for (auto path : {std::initializer_list<std::string_view>{"data", "result", "url"},
                    std::initializer_list<std::string_view>{"data", "result", "obxUrl"},
                    std::initializer_list<std::string_view>{"data", "obxUrl"},
                    std::initializer_list<std::string_view>{"result", "url"},
                    std::initializer_list<std::string_view>{"url"}, std::initializer_list<std::string_view>{"obxUrl"}}) {
    if (std::string url = collectorText(payload, path); !url.empty()) return url;
  }
  return {};
}

// Returns the body of a 200 reply and turns everything else into an error. Only transport failures
// are tried again: any other status, a 503 included, ends the loop at once.
std::expected<std::string, errors::Error> httpGet(const ctx::Context& context, const std::string& address) {
  auto parsed = strutil::ParseURL(address);
  if (!parsed) return std::unexpected(errors::New(parsed.error().Text()));
  // Checked before any request is made, so another scheme or an address without a host never
  // reaches the client.
  if ((parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Hostname().empty()) {
    return std::unexpected(errors::New(fmt::format("unsupported history data address {}", strutil::Quote(address))));
  }
  transport::HTTPRequest req;
  req.url = address;
  req.redirect_policy = transport::SafeRedirectPolicy();
  // A stalled server must not hold the command forever: one deadline for
  // every attempt and pause.
  const transport::DownloadDeadline deadline(std::chrono::seconds(60));
  for (int attempt = 1;; ++attempt) {
    auto resp = transport::Download(materialHTTPClient(), context, req, kMaterialDownloadMaxBytes, deadline);
    if (!resp) {
      // An oversized body is not retried, since asking again would only repeat a large transfer
      // under the same limit.
      const auto* net = errors::As<transport::NetError>(resp.error());
      if (net != nullptr && net->op == transport::NetOp::kTooLarge) {
        return std::unexpected(errors::Wrapf("read response", resp.error()));
      }
      // The pause grows with the attempt: 1 second after the first failure, 2 after the second,
      // and none after the third, which returns the error.
      std::chrono::seconds pause(attempt);
      // Gives up early when the pause would use all the time left. With 2 seconds left after the
      // second failure, the 2-second pause leaves nothing for a third try, so the error is
      // returned now.
      if (attempt >= kDownloadAttempts || deadline.Left() <= pause) {
        return std::unexpected(errors::Wrapf("HTTP request failed", resp.error()));
      }
      collectorProgress(fmt::format("download attempt {}/{} failed ({}), retrying in {}s...", attempt, kDownloadAttempts,
                           resp.error().Text(), pause.count()));
      // An error from the pause ends the download and is returned in place of the last transport
      // error.
      if (auto slept = sleepWithContext()(context, pause); !slept) return std::unexpected(slept.error());
      continue;
    }
    if (resp->status == 200) return std::move(resp->body);
    std::string shown = strutil::RunePrefix(resp->body, 200);
    // Comparing sizes adds the dots only when the body was really cut.
    if (shown.size() < resp->body.size()) shown += "...";
    return std::unexpected(errors::New(fmt::format("HTTP {}: {}", resp->status, shown)));
  }
}

// Renders two levels. A nested object becomes a heading with one bullet per member, an array
// becomes a heading with indented bullets, and any other value is a bullet of its own. Anything
// deeper is put on a single line by plainValueText. For {"b":1,"a":{"x_y":2}} the body is "### A",
// "- **X Y**: 2", "- **B**: 1".
std::string jsonToMarkdown(const Json& object, std::string_view title) {
  std::vector<std::string> lines;
  if (!title.empty()) {
    lines.push_back("## " + markdownLabel(title));
    lines.emplace_back();
  }
  if (object.is_object()) {
    // Keys are taken in sorted order, so the same data gives the same file whatever order the
    // server sent.
    for (const std::string& key : jsonstrict::SortedKeys(object)) {
      const Json& value = object.at(key);
      if (value.is_object()) {
        lines.push_back("### " + markdownLabel(key));
        for (const std::string& k : jsonstrict::SortedKeys(value)) {
          lines.push_back(fmt::format("- **{}**: {}", markdownLabel(k), plainValueText(value.at(k))));
        }
      } else if (value.is_array()) {
        lines.push_back("### " + markdownLabel(key));
        for (const Json& element : value) {
          if (element.is_object()) {
            for (const std::string& k : jsonstrict::SortedKeys(element)) {
              lines.push_back(fmt::format("  - **{}**: {}", markdownLabel(k), plainValueText(element.at(k))));
            }
          } else {
            lines.push_back("  - " + plainValueText(element));
          }
        }
      } else {
        lines.push_back(fmt::format("- **{}**: {}", markdownLabel(key), plainValueText(value)));
      }
    }
  }
  // Joining puts no break after the last line, so the final newline is added here.
  return strutil::Join(lines, "\n") + "\n";
}

std::string productGroupsToMarkdown(const Json& groups) {
  if (!groups.is_array() || groups.empty()) return {};
  std::vector<std::string> lines{"## Product Groups", ""};
  int number = 0;
  for (const Json& group : groups) {
    // Counted before the type test, so the number is the position in the array: with an object, a
    // string and an object, the headings are 1 and 3.
    ++number;
    if (!group.is_object()) continue;
    std::string name = collectorText(group, {"groupName"});
    lines.push_back(fmt::format("### {}. {}", number, name));
    if (std::string url = collectorText(group, {"groupUrl"}); !url.empty()) {
      lines.push_back(fmt::format("- **URL**: [{}]({})", url, url));
    }
    if (std::string image = collectorText(group, {"groupImage"}); !image.empty()) {
      if (!strutil::StartsWith(image, "http")) image = "https:" + image;
      lines.push_back(fmt::format("- **Image**: ![{}]({})", name, image));
    }
    // The empty entry separates the groups, and after the last group it makes the joined text end
    // with a newline.
    lines.emplace_back();
  }
  return strutil::Join(lines, "\n");
}

// Writes through an AtomicFile, whose content takes its final name at Commit. The caller gets no
// result: if creating, writing or committing fails, the function returns early, and the missing
// "created" line is the only sign.
void writeMarkdown(const std::string& directory, std::string_view name, std::string_view content) {
  std::string path = pathutils::JoinPath(directory, name);
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) return;
  if (!file->Write(content) || !file->Commit()) return;
  collectorProgress(fmt::format("created: {}", path));
}

// With the executable at /opt/app/bin/tool, the result is
// /opt/app/bin/tmp/tw-website-material-collector/scripts/ followed by the name. Existence is not
// tested here; checkCollectorScript does that. An empty result means the executable could not be
// located.
std::string ResolveScriptPath(std::string_view name) {
  auto exe = pathutils::RunningExecutable();
  if (!exe) return {};
  // Only the installation's own folder: neither the working directory nor a parent decides what runs.
  return (fs::path(*exe).parent_path() / kScriptFolder / name).lexically_normal().string();
}

std::expected<void, errors::Error> checkCollectorScript(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the type, owner and mode tested below are those of the file a
  // link leads to.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::New(fmt::format("{} is not a regular file", path)));
  // Accepts two owners: the effective user of this process and root.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::unexpected(errors::New(fmt::format("{} is owned by another user; it is not run", path)));
  }
  // Either write bit is enough to refuse: 0775 & 0022 leaves 0020 and fails, while 0755 & 0022 is
  // 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(errors::New(fmt::format("{} is writable by group or others; it is not run", path)));
  }
  return {};
}

// Turns the script's printed text into the tool's payload. The website directory is the one
// required part, and without it params stays untouched. Hints and history address are added only
// when found, and the full text is kept as script_output.
std::expected<void, errors::Error> ParseResourceInitOutput(std::string_view output, Json& params) {
  std::string dir = extractWebsiteDir(output);
  if (dir.empty()) return std::unexpected(errors::New("resource_init: could not extract WEBSITE_DIR from script output"));
  Json payload = {{"website_dir", dir}, {"output_dir", dir}, {"script_output", std::string(output)}};
  if (std::string hints = extractAgentHints(output); !hints.empty()) payload["agent_hints"] = hints;
  if (params.is_object()) {
    if (std::string url = collectorText(params, {"obxUrl"}); !url.empty()) payload["history_url"] = url;
  }
  payload["next_actions"] = collectorNextActions(dir);
  // Comes after the obxUrl lookup because it discards params that are not an object. The payload
  // is then handed back inside params, under kPostPayloadParam.
  if (!params.is_object()) params = Json::object();
  params[std::string(kPostPayloadParam)] = std::move(payload);
  return {};
}

// Makes two passes, so a labelled line wins even if a line with a matching path comes earlier. A
// label with nothing after it returns "" at once, which the caller reports as an error.
std::string extractWebsiteDir(std::string_view output) {
  std::vector<std::string> lines = strutil::Split(output, "\n");
  for (const std::string& raw : lines) {
    std::string_view line = strutil::TrimView(raw);
    if (strutil::StartsWith(line, "Website directory:")) {
      return strutil::Trim(line.substr(std::string_view("Website directory:").size()));
    }
  }
  for (const std::string& raw : lines) {
    std::string_view line = strutil::TrimView(raw);
    if (strutil::StartsWith(line, "Created directory structure:") || !strutil::Contains(line, "/ai_website/website_")) {
      continue;
    }
    // "/assets" has to be tried first. In "/tmp/ai_website/website_7/assets/img" it gives
    // "/tmp/ai_website/website_7", whereas cutting at "/tmp" would leave nothing. A line with
    // neither part is passed over and the search goes on.
    for (std::string_view cut : {"/assets", "/tmp"}) {
      if (auto pos = line.find(cut); pos != std::string_view::npos) return strutil::Trim(line.substr(0, pos));
    }
  }
  return {};
}

// Takes the text between the marker and the next "===", or up to the end if none follows. The
// marker, then "Read a.md", then "=== End ===" gives "Read a.md". Without the marker the result is
// "", and the caller leaves agent_hints out.
std::string extractAgentHints(std::string_view output) {
  constexpr std::string_view kMarker = "=== Instructions for AI Model ===";
  auto pos = output.find(kMarker);
  if (pos == std::string_view::npos) return {};
  std::string_view rest = strutil::TrimView(output.substr(pos + kMarker.size()));
  if (auto end = rest.find("==="); end != std::string_view::npos) rest = rest.substr(0, end);
  return strutil::Trim(rest);
}

}  // namespace sellbox::execpipeline
