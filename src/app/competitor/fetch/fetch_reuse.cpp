// How a rerun fetch command reuses what an earlier run of it already wrote instead of calling again. Files are
// compared as canonical JSON (10, 10.0 and 1e1 equal; keys sorted); a stored artifact is answered again only when
// its receipt is bound to the current run, plan and input, its hashes and request set match, and no row failed.
// Only the calls whose responses are missing are sent; anything that disagrees is refused, never overwritten.
#include "app/competitor/fetch/fetch_reuse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// fetchJSONEquivalent returns this as an error rather than as false, so a caller that only passes
// errors on stops before it writes over the stored file.
constexpr const char* kReuseMismatch = "existing JSON does not match the current frozen request";
constexpr const char* kReuseUnbound = "existing fetch receipt is not bound to the current run, plan, or input";

// Numbers become doubles so that 10, 10.0 and 1e1 compare equal; objects
// keep sorted keys.
nlohmann::json reuseCanonical(const ojson& v) {
  // Both sides of a comparison pass through here, so 10 and 1e1 each become the double 10 and are
  // written out as the same text.
  if (v.is_number()) return v.get<double>();
  if (v.is_object()) {
    // A plain nlohmann::json object sorts its keys, while ordered_json keeps the order of
    // insertion. {"b":1,"a":2} and {"a":2,"b":1} therefore end up as the same text.
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = reuseCanonical(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Elements keep their positions, so [1,2] and [2,1] count as different. Lists whose order does
    // not matter must be sorted before they are compared.
    for (const auto& e : v) out.push_back(reuseCanonical(e));
    return out;
  }
  return v;
}

std::expected<std::string, errors::Error> reuseCanonicalText(std::string_view text) {
  jsonstrict::DecodeOptions options;
  // The canonical form recognises numbers by their JSON type, so they have to be decoded as real
  // numbers for 10 and 10.0 to meet.
  options.numbers = jsonstrict::NumberMode::Native;
  auto parsed = jsonstrict::Decode(text, options);
  if (!parsed) return std::unexpected(errors::New(parsed.error().message));
  return reuseCanonical(*parsed).dump();
}

std::string reuseEncode(const ojson& v) { return v.dump(); }

// The stored file's JSON: nullopt when absent.
std::expected<std::optional<ojson>, errors::Error> reuseRead(const std::string& path) {
  auto existing = fetchExistingJSON(path);
  if (!existing) return std::unexpected(existing.error());
  // An absent file is a normal answer and not an error: callers take the empty optional to mean
  // that nothing has been stored yet. A file that exists but does not parse is an error, so it is
  // never mistaken for an absent one.
  if (!existing->Exists) return std::optional<ojson>{};
  auto parsed = jsonstrict::Decode(existing->Bytes, jsonstrict::kNativeNumbers);
  if (!parsed) return std::unexpected(errors::New("existing artifact is not valid JSON"));
  return std::optional<ojson>(std::move(*parsed));
}

// Typed members of a stored record: absent is the zero value, another type
// than the record declares is a decode error.
std::expected<std::string, errors::Error> reuseString(const ojson& obj, const char* key) {
  // Looking up a key in a list or a number finds nothing, just like an absent member. Without this
  // test a document of the wrong shape would read as a record full of empty strings.
  if (!obj.is_object()) return std::unexpected(errors::New("decode existing fetch artifact: not a JSON object"));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return std::unexpected(errors::New(fmt::format("decode existing fetch artifact: {} is not a string", key)));
  }
  return it->get<std::string>();
}

// There is no object test here, so a document that is not an object would read as 0. The callers
// below pass documents whose schema_version was already read through reuseString, which refuses
// anything but an object.
std::expected<std::int64_t, errors::Error> reuseInt(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // A float is accepted when it survives the trip through an integer: 3.0 comes back as 3 and
    // equals itself, while 3.5 comes back as 3 and is refused.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  return std::unexpected(errors::New(fmt::format("decode existing fetch artifact: {} is not an integer", key)));
}

// A list or object member: `empty` when absent, `kind` names it otherwise.
std::expected<ojson, errors::Error> reuseContainer(const ojson& obj, const char* key, ojson empty, const char* kind) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  // `empty` has two uses: it is the value for an absent or null member, and its type is the type a
  // present member must have.
  if (it->type() != empty.type()) {
    return std::unexpected(errors::New(fmt::format("decode existing fetch artifact: {} is not {}", key, kind)));
  }
  return *it;
}

std::expected<ojson, errors::Error> reuseArray(const ojson& obj, const char* key) {
  return reuseContainer(obj, key, ojson::array(), "a list");
}

std::expected<ojson, errors::Error> reuseObject(const ojson& obj, const char* key) {
  return reuseContainer(obj, key, ojson::object(), "an object");
}

// A list of strings ("warnings"), never null in a payload.
std::expected<ojson, errors::Error> reuseStrings(const ojson& obj, const char* key) {
  auto list = reuseArray(obj, key);
  if (!list) return list;
  for (const auto& e : *list) {
    // One element of another type refuses the whole list, so the payload cannot carry a partly
    // usable set of warnings.
    if (!e.is_string()) {
      return std::unexpected(errors::New(fmt::format("decode existing fetch artifact: {} is not a list of strings", key)));
    }
  }
  return list;
}

// The "request_file" of every row, in order.
std::expected<std::vector<std::string>, errors::Error> reuseRequestFiles(const ojson& rows) {
  std::vector<std::string> files;
  for (const auto& row : rows) {
    auto file = reuseString(row, "request_file");
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

// The request files of `rows`, checked against the request set the receipt
// recorded.
std::expected<std::vector<std::string>, errors::Error> reuseCheckRequestSet(const std::string& receiptPath,
                                                                            const ojson& receipt, const ojson& rows) {
  auto files = reuseRequestFiles(rows);
  if (!files) return std::unexpected(files.error());
  auto recorded = reuseString(receipt, "request_set_sha256");
  if (!recorded) return std::unexpected(recorded.error());
  // The hash is recomputed from the request files on disk. Passing means that the files named by
  // the rows are still the ones the receipt was written for. The names are handed back so that a
  // caller can count them.
  if (auto set = validateCompetitorFetchRequestSet(receiptPath, *recorded, *files); !set) {
    return std::unexpected(set.error());
  }
  return files;
}

std::expected<void, errors::Error> reuseCheckBinding(const ojson& receipt, const FetchBinding& current) {
  // A receipt without a binding yields an empty object here, so whether it is refused is up to the
  // decoding and the comparison below. The binding is compared as a whole, not field by field.
  auto stored = reuseObject(receipt, "binding");
  if (!stored) return std::unexpected(stored.error());
  auto decoded = fetchBindingFromJSON(*stored);
  if (!decoded) return std::unexpected(decoded.error());
  if (!(*decoded == current)) return std::unexpected(errors::New(kReuseUnbound));
  return {};
}

std::expected<void, errors::Error> reuseCheckHash(const std::string& path, const ojson& receipt, const char* key,
                                                  const char* message) {
  auto sum = fetchFileSHA256(path);
  if (!sum) return std::unexpected(sum.error());
  auto recorded = reuseString(receipt, key);
  if (!recorded) return std::unexpected(recorded.error());
  // A receipt that lacks the key gives an empty string, which cannot equal a SHA-256 sum, so a
  // missing hash is reported as a mismatch and not skipped.
  if (*sum != *recorded) return std::unexpected(errors::New(message));
  return {};
}

// The receipt's "requests", once the artifact at `path` has the checksum the
// receipt records under `hashKey` (else `hashMismatch`) and the request files
// are the request set it recorded.
std::expected<ojson, errors::Error> reuseCheckedReceiptRequests(const std::string& path, const char* hashKey,
                                                                const char* hashMismatch,
                                                                const std::string& receiptPath, const ojson& receipt) {
  // The artifact is checked before the request files, so an artifact that was changed after its
  // receipt was written is reported under its own message, whatever state the request files are
  // in.
  if (auto h = reuseCheckHash(path, receipt, hashKey, hashMismatch); !h) return std::unexpected(h.error());
  auto requests = reuseArray(receipt, "requests");
  if (!requests) return requests;
  if (auto files = reuseCheckRequestSet(receiptPath, receipt, *requests); !files) return std::unexpected(files.error());
  return requests;
}

// Reads every artifact in order; nullopt as soon as one is missing.
std::expected<std::optional<std::vector<ojson>>, errors::Error> reuseReadAll(
    const std::vector<const std::string*>& paths) {
  std::vector<ojson> docs;
  for (const std::string* path : paths) {
    auto doc = reuseRead(*path);
    if (!doc) return std::unexpected(doc.error());
    // The first missing file ends the reading, so a damaged file later in the list goes
    // unreported. A damaged file before the missing one is still an error. Callers list the
    // receipt last.
    if (!*doc) return std::optional<std::vector<ojson>>{};
    docs.push_back(std::move(**doc));
  }
  return std::optional<std::vector<ojson>>(std::move(docs));
}

struct ReuseArtifactAndReceipt {
  ojson artifact;
  ojson receipt;
};

// An artifact and its receipt, each with the schema_version expected
// (`unsupported` when either has another); nullopt when either is missing.
std::expected<std::optional<ReuseArtifactAndReceipt>, errors::Error> reuseReadWithReceipt(
    const std::string& artifactPath, std::string_view artifactSchema, const std::string& receiptPath,
    std::string_view receiptSchema, const char* unsupported) {
  auto docs = reuseReadAll({&artifactPath, &receiptPath});
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return std::optional<ReuseArtifactAndReceipt>{};
  ReuseArtifactAndReceipt read{std::move((**docs)[0]), std::move((**docs)[1])};
  // Reading the version first also proves that both documents are objects, which the later member
  // reads rely on. An absent version reads as an empty string and so counts as unsupported.
  auto artifactHas = reuseString(read.artifact, "schema_version");
  if (!artifactHas) return std::unexpected(artifactHas.error());
  auto receiptHas = reuseString(read.receipt, "schema_version");
  if (!receiptHas) return std::unexpected(receiptHas.error());
  if (*artifactHas != artifactSchema || *receiptHas != receiptSchema) return std::unexpected(errors::New(unsupported));
  return std::optional<ReuseArtifactAndReceipt>(std::move(read));
}

bool reuseOneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Payload members sorted by key, as a map of values encodes.
ojson reuseSorted(const nlohmann::json& payload) { return ojson::parse(payload.dump()); }

// Summarises the rows of a status document. Rows for stores a, a and b with the statuses
// success_with_data, failed and partial give three counts of 1, two domains and both flags set.
// The domains form a set so that several requests for one store count as one store.
struct ReuseStatusTally {
  std::map<std::string, std::int64_t> counts;
  std::set<std::string> domains;
  bool failed = false, partial = false;
};

std::expected<ReuseStatusTally, errors::Error> reuseTallyStatus(const ojson& status) {
  auto rows = reuseArray(status, "requests");
  if (!rows) return std::unexpected(rows.error());
  ReuseStatusTally tally;
  for (const auto& row : *rows) {
    auto st = reuseString(row, "status");
    if (!st) return std::unexpected(st.error());
    auto domain = reuseString(row, "domain");
    if (!domain) return std::unexpected(domain.error());
    ++tally.counts[*st];
    tally.domains.insert(*domain);
    tally.failed = tally.failed || *st == "failed";
    tally.partial = tally.partial || *st == "partial";
  }
  return tally;
}

std::expected<bool, errors::Error> reuseHasFailedRows(const std::string& statusPath) {
  auto status = reuseRead(statusPath);
  if (!status) return std::unexpected(status.error());
  // Without a status file there are no rows to have failed, so the answer is false and not an
  // error.
  if (!*status) return false;
  auto tally = reuseTallyStatus(**status);
  if (!tally) return std::unexpected(tally.error());
  return tally->failed;
}

// What the shop-product and customer-profile tests share.
struct ReuseEvidenceKind {
  // Any listed version is accepted for its document, and the three documents are tested
  // separately, so a newer receipt may stand next to an older summary.
  std::initializer_list<std::string_view> statusSchemas, summarySchemas, receiptSchemas;
  const char* unsupported;
  const char* planLabel;
  const char* statusHash;
  const char* summaryHash;
  bool executedRequests;  // the receipt may list the requests it ran
  // The payload member names under which the absolute paths of the status and summary files are
  // published.
  const char* statusKey;
  const char* summaryKey;
};

// There are three outcomes. A payload means the stored result can be answered again; an empty
// optional means a file is absent or a row failed, so the caller has to fetch; an error means that
// the stored files conflict with the current request. The checks run from schema to binding, plan,
// file hashes and request set before any payload is built.
std::expected<std::optional<ojson>, errors::Error> reuseEvidencePayload(const ReuseEvidenceKind& kind,
                                                                       const std::string& statusPath,
                                                                       const std::string& summaryPath,
                                                                       const std::string& receiptPath,
                                                                       const FetchBinding& binding,
                                                                       const ojson& plan) {
  auto docs = reuseReadAll({&statusPath, &summaryPath, &receiptPath});
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return std::optional<ojson>{};
  // These are references into `docs`, which must stay alive and unmoved until the payload is
  // built.
  const ojson& status = (**docs)[0];
  const ojson& summary = (**docs)[1];
  const ojson& receipt = (**docs)[2];
  auto statusSchema = reuseString(status, "schema_version");
  auto summarySchema = reuseString(summary, "schema_version");
  auto receiptSchema = reuseString(receipt, "schema_version");
  for (const auto* s : {&statusSchema, &summarySchema, &receiptSchema}) {
    if (!*s) return std::unexpected(s->error());
  }
  if (!reuseOneOf(*statusSchema, kind.statusSchemas) || !reuseOneOf(*summarySchema, kind.summarySchemas) ||
      !reuseOneOf(*receiptSchema, kind.receiptSchemas)) {
    return std::unexpected(errors::New(kind.unsupported));
  }
  if (auto b = reuseCheckBinding(receipt, binding); !b) return std::unexpected(b.error());
  const auto storedPlan = receipt.find("plan");
  // A receipt without a plan is compared as null, so it is refused against a current plan that is
  // an object instead of slipping through.
  const ojson stored = storedPlan == receipt.end() ? ojson() : *storedPlan;
  if (auto v = validateCompetitorFetchValue(stored, plan, kind.planLabel); !v) return std::unexpected(v.error());
  if (auto h = reuseCheckHash(statusPath, receipt, "status_sha256", kind.statusHash); !h) {
    return std::unexpected(h.error());
  }
  if (auto h = reuseCheckHash(summaryPath, receipt, "summary_sha256", kind.summaryHash); !h) {
    return std::unexpected(h.error());
  }
  ojson requests = ojson::array();
  // The requests that really ran take precedence over those planned. If the plan lists 10 and the
  // receipt records 8 as executed, the request set and the request_count cover those 8. An absent
  // or empty list falls back to the plan.
  if (kind.executedRequests) {
    auto executed = reuseArray(receipt, "executed_requests");
    if (!executed) return std::unexpected(executed.error());
    requests = std::move(*executed);
  }
  if (requests.empty()) {
    // The stored plan may be something other than an object if the current plan is too. An empty
    // object then stands in for it, so that the lookup yields no requests.
    auto planRequests = reuseArray(stored.is_object() ? stored : ojson::object(), "requests");
    if (!planRequests) return std::unexpected(planRequests.error());
    requests = std::move(*planRequests);
  }
  auto files = reuseCheckRequestSet(receiptPath, receipt, requests);
  if (!files) return std::unexpected(files.error());
  auto tally = reuseTallyStatus(status);
  if (!tally) return std::unexpected(tally.error());
  // This comes after the checks on purpose: conflicting files are refused even when they hold
  // failed rows. Only a consistent set with a failure gives the empty optional that lets the
  // caller fetch again.
  if (tally->failed) return std::optional<ojson>{};
  auto warnings = reuseStrings(summary, "warnings");
  if (!warnings) return std::unexpected(warnings.error());
  // Failed rows have already returned above, so "partial" here comes from a row marked partial and
  // "complete" means that there was none. The warnings pass through text because the stored value
  // and the payload are different JSON types.
  nlohmann::json payload = {
      {"delivery_status", tally->partial ? "partial" : "complete"},
      {"store_count", tally->domains.size()},
      {"request_count", files->size()},
      {"status_counts", tally->counts},
      {kind.statusKey, analysisAbs(statusPath)},
      {kind.summaryKey, analysisAbs(summaryPath)},
      {"receipt_path", analysisAbs(receiptPath)},
      {"warnings", nlohmann::json::parse(warnings->dump())},
      {"recovered", true},
  };
  return std::optional<ojson>(reuseSorted(payload));
}

}  // namespace

// The result is true or an error, never false. Text that cannot be parsed and text that differs
// both come back as errors, with different messages.
std::expected<bool, errors::Error> fetchJSONEquivalent(std::string_view a, std::string_view b) {
  auto left = reuseCanonicalText(a);
  if (!left) return std::unexpected(left.error());
  auto right = reuseCanonicalText(b);
  if (!right) return std::unexpected(right.error());
  if (*left != *right) return std::unexpected(errors::New(kReuseMismatch));
  return true;
}

std::expected<bool, errors::Error> fetchJSONMatches(const std::string& path, const ojson& value) {
  auto existing = fetchExistingJSON(path);
  if (!existing) return std::unexpected(existing.error());
  // False means just one thing, that the file is absent. A stored file with other content is an
  // error from the comparison, so callers may take false as leave to write.
  if (!existing->Exists) return false;
  return fetchJSONEquivalent(existing->Bytes, reuseEncode(value));
}

std::expected<void, errors::Error> writeCompetitorFetchJSONRecoverable(const ctx::Context& context,
                                                                       const std::string& path, const ojson& value) {
  auto matches = fetchJSONMatches(path, value);
  if (!matches) return std::unexpected(matches.error());
  // An equal file is left untouched, keeping its stored spelling and key order. The write below is
  // reached only when there was no file, so a rerun can repeat this call without changing earlier
  // output.
  if (*matches) return {};
  return competitoranalysis::writeJSONAtomicContext(context, path, value);
}

std::expected<void, errors::Error> writeCompetitorFetchRawRecoverable(const ctx::Context& context,
                                                                      const std::string& path,
                                                                      std::string_view bytes) {
  auto existing = fetchExistingJSON(path);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->Exists) return competitoranalysis::WriteRawJSONAtomicContext(context, path, bytes);
  // When the two agree as JSON the bytes of the first run stay: a stored 10 is kept if the new
  // bytes say 1e1. Bytes are written exactly as given only when no file exists.
  if (auto same = fetchJSONEquivalent(existing->Bytes, bytes); !same) return std::unexpected(same.error());
  return {};
}

// Sorts every request into reuse or send before the first call goes out, so one conflict anywhere
// in the list stops the whole step with nothing sent. The caller must have its paths in the same
// order as `params`, since a position is what ties a request to its response.
std::expected<std::vector<FetchInvocationResult>, errors::Error>
runCompetitorFetchInvocationsRecoverable(const ctx::Context& context, executor::Runner& runner,
                                         const std::vector<std::string>& requestPaths,
                                         const std::vector<std::string>& responsePaths,
                                         const std::vector<ojson>& params, int workers,
                                         const ResolvedFetchTool& tool,
                                         const std::vector<FetchResponseCheck>& checks) {
  if (requestPaths.size() != responsePaths.size() || requestPaths.size() != params.size()) {
    return std::unexpected(errors::New("recoverable fetch path count mismatch"));
  }
  std::vector<FetchInvocationResult> results(params.size());
  std::vector<std::size_t> pending;
  std::vector<ojson> pendingParams;
  std::vector<FetchResponseCheck> pendingChecks;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A list that is too short and an empty slot both give a null pointer. Calling an empty
    // std::function would throw, so each use below tests the pointer first.
    const FetchResponseCheck* check = i < checks.size() && checks[i] ? &checks[i] : nullptr;
    auto request = fetchJSONMatches(requestPaths[i], params[i]);
    if (!request) return std::unexpected(errors::Wrapf("validate existing request " + requestPaths[i], request.error()));
    auto response = fetchExistingJSON(responsePaths[i]);
    if (!response) {
      return std::unexpected(errors::Wrapf("validate existing response " + responsePaths[i], response.error()));
    }
    // The request file is the only record of which parameters a response answers. Without it the
    // stored bytes could belong to another request, so they are refused and not reused.
    if (response->Exists && !*request) {
      return std::unexpected(errors::New("response exists without its bound request: " + responsePaths[i]));
    }
    if (response->Exists) {
      if (check) {
        // A stored response has to pass the same check as a new one. Failing it is an error and
        // does not cause another call, because the file would otherwise have to be replaced.
        if (auto ok = (*check)(response->Bytes); !ok) {
          return std::unexpected(errors::Wrapf("existing response failed validation", ok.error()));
        }
      }
      // The attempts stay at 0 and the error stays empty, which tells a reused response from a new
      // one. Zero attempts with an error means the request was never started.
      results[i].Raw = std::move(response->Bytes);
      continue;
    }
    // A request file without a response, as an interrupted run may leave behind, ends up here
    // together with requests that have no files at all.
    pending.push_back(i);
    pendingParams.push_back(params[i]);
    pendingChecks.push_back(check ? *check : FetchResponseCheck{});
  }
  // With every response on disk the runner is not touched.
  if (pending.empty()) return results;
  auto fetched = runCompetitorFetchInvocationsWithAttempts(context, runner, pendingParams, pendingChecks, workers,
                                                           kFetchAttempts, tool.Product, tool.Tool);
  // Results come back in the order of the pending list and are returned to their own positions.
  // With 4 requests and responses stored for 0 and 2, pending is {1,3}, so fetched[0] goes to
  // results[1] and fetched[1] to results[3].
  for (std::size_t k = 0; k < pending.size() && k < fetched.size(); ++k) results[pending[k]] = std::move(fetched[k]);
  return results;
}

std::expected<std::vector<FetchInvocationResult>, errors::Error>
runCompetitorFetchInvocationsRecoverableExcept(const ctx::Context& context, executor::Runner& runner,
                                               const std::vector<std::string>& requestPaths,
                                               const std::vector<std::string>& responsePaths,
                                               const std::vector<ojson>& params, const ResolvedFetchTool& tool,
                                               const std::vector<FetchResponseCheck>& checks,
                                               const std::vector<bool>& unsent, const std::string& unsentReason) {
  // This is tested here as well because the loop below indexes the path lists by the position in
  // `params`. The inner call would not notice, since the queued lists it receives always have
  // equal lengths.
  if (requestPaths.size() != responsePaths.size() || requestPaths.size() != params.size()) {
    return std::unexpected(errors::New("recoverable fetch path count mismatch"));
  }
  std::vector<FetchInvocationResult> results(params.size());
  std::vector<std::size_t> queued;
  std::vector<std::string> queuedRequests, queuedResponses;
  std::vector<ojson> queuedParams;
  std::vector<FetchResponseCheck> queuedChecks;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A request held back gets the given reason as its error and keeps 0 attempts. Its files are
    // not looked at, so a response already stored for it is neither reused nor checked. Positions
    // past the end of `unsent` are sent.
    if (i < unsent.size() && unsent[i]) {
      results[i].Err = errors::New(unsentReason);
      continue;
    }
    queued.push_back(i);
    queuedRequests.push_back(requestPaths[i]);
    queuedResponses.push_back(responsePaths[i]);
    queuedParams.push_back(params[i]);
    // A slot is added even when there is no check, so that the queued checks stay in step with the
    // queued requests.
    queuedChecks.push_back(i < checks.size() ? checks[i] : FetchResponseCheck{});
  }
  auto ran = runCompetitorFetchInvocationsRecoverable(context, runner, queuedRequests, queuedResponses, queuedParams,
                                                      kFetchWorkers, tool, queuedChecks);
  if (!ran) return std::unexpected(ran.error());
  // Positions are mapped twice, here and in the inner call. With three requests and the middle one
  // held back, queued is {0,2} and the inner result 1 goes to results[2].
  for (std::size_t k = 0; k < queued.size() && k < ran->size(); ++k) results[queued[k]] = std::move((*ran)[k]);
  return results;
}

std::expected<void, errors::Error> validateCompetitorFetchRequestSet(const std::string& receiptPath,
                                                                     std::string_view recordedSHA256,
                                                                     const std::vector<std::string>& requestFiles) {
  // Relative names are taken from the receipt's own directory and not from the working directory,
  // so the same receipt works wherever the command is started.
  const std::string base = fs::path(receiptPath).parent_path().string();
  std::vector<std::string> paths;
  paths.reserve(requestFiles.size());
  for (const std::string& file : requestFiles) {
    const std::string path = fs::path(file).is_absolute() ? file : (fs::path(base) / file).string();
    auto within = fetchPathWithin(path, base);
    if (!within) return std::unexpected(within.error());
    // Each path is tested before any file is hashed. For a receipt in /out, the name "../x.json"
    // becomes /out/../x.json and is refused without being read.
    if (!*within) return std::unexpected(errors::New("existing fetch request path escapes its workflow output directory"));
    paths.push_back(path);
  }
  auto sum = fetchFileSetSHA256(paths);
  if (!sum) return std::unexpected(sum.error());
  // The recorded sum has to match exactly, so a receipt with an empty one is refused here.
  if (*sum != recordedSHA256) return std::unexpected(errors::New("existing fetch request set does not match its receipt"));
  return {};
}

std::expected<void, errors::Error> validateCompetitorFetchValue(const ojson& stored, const ojson& current,
                                                                std::string_view label) {
  // Both values are encoded and put through the canonical comparison, so key order and number
  // spelling do not matter, but an extra or absent member does. validateCompetitorFetchScope is
  // the looser form.
  if (auto same = fetchJSONEquivalent(reuseEncode(stored), reuseEncode(current)); !same) {
    return std::unexpected(errors::Wrapf(
        "existing fetch " + std::string(label) + " does not match the current frozen plan", same.error()));
  }
  return {};
}

// Asks only that the stored value covers the current one: every current key must be there with an
// equal value, while further stored keys are ignored. A current {"a":1} accepts a stored
// {"a":1.0,"b":2} and refuses {"b":2} as missing "a".
std::expected<void, errors::Error> validateCompetitorFetchScope(const ojson& stored, const ojson& current,
                                                                std::string_view label) {
  // A current scope that is not an object names no keys and so demands nothing of the stored one.
  if (!current.is_object()) return {};
  for (auto it = current.begin(); it != current.end(); ++it) {
    const bool present = stored.is_object() && stored.contains(it.key());
    if (!present) {
      return std::unexpected(
          errors::New("existing fetch " + std::string(label) + " is missing " + strutil::Quote(it.key())));
    }
    // The key is added to the label, so that the message names the member that differs, such as
    // "scope.a". at() cannot miss here, because presence was tested just above.
    if (auto v = validateCompetitorFetchValue(stored.at(it.key()), it.value(), std::string(label) + "." + it.key());
        !v) {
      return v;
    }
  }
  return {};
}

std::expected<ojson, errors::Error> cloneCompetitorFetchValue(const ojson& source) {
  // The copy goes through text and the same decoding as a stored artifact, so it has the form the
  // value would have after being written and read back.
  auto copy = jsonstrict::Decode(reuseEncode(source), jsonstrict::kNativeNumbers);
  if (!copy) return std::unexpected(errors::New("clone fetch value: invalid JSON"));
  return std::move(*copy);
}

std::expected<std::optional<ojson>, errors::Error> decodeExistingCompetitorFetchArtifact(const std::string& path) {
  return reuseRead(path);
}

// Answers a supplier ranking fetch from its summary and receipt. An empty optional means that one
// of the two files is absent; any disagreement is an error.
std::expected<std::optional<ojson>, errors::Error> existingSupplierFetchPayload(const std::string& summaryPath,
                                                                               const std::string& receiptPath,
                                                                               const FetchBinding& binding,
                                                                               const ojson& requestScope) {
  auto docs = reuseReadWithReceipt(summaryPath, "supplier_candidate_summary/v1", receiptPath,
                                   "supplier_candidate_fetch_receipt/v1",
                                   "existing supplier fetch artifacts have an unsupported schema");
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return std::optional<ojson>{};
  const ojson& summary = (*docs)->artifact;
  const ojson& receipt = (*docs)->receipt;
  if (auto b = reuseCheckBinding(receipt, binding); !b) return std::unexpected(b.error());
  auto scope = reuseObject(receipt, "scope");
  if (!scope) return std::unexpected(scope.error());
  if (auto s = validateCompetitorFetchScope(*scope, requestScope, "scope"); !s) return std::unexpected(s.error());
  auto summaryScope = reuseObject(summary, "request_scope");
  if (!summaryScope) return std::unexpected(summaryScope.error());
  // The scope is stored in both files and each copy is compared with the current one. Further
  // stored keys are allowed in both, as this is the covering check and not the exact one.
  if (auto s = validateCompetitorFetchScope(*summaryScope, requestScope, "summary scope"); !s) {
    return std::unexpected(s.error());
  }
  auto requests = reuseCheckedReceiptRequests(summaryPath, "summary_sha256",
                                              "existing supplier summary hash does not match its receipt",
                                              receiptPath, receipt);
  if (!requests) return std::unexpected(requests.error());
  // These three are repeated as the summary states them; an absent one becomes an empty string.
  // The evidence payloads work differently and derive their delivery status from the status rows.
  auto delivery = reuseString(summary, "delivery_status");
  auto fallback = reuseString(summary, "fallback_state");
  auto next = reuseString(summary, "next_action");
  for (const auto* s : {&delivery, &fallback, &next}) {
    if (!*s) return std::unexpected(s->error());
  }
  auto candidates = reuseInt(summary, "candidate_count");
  if (!candidates) return std::unexpected(candidates.error());
  auto summaryRequests = reuseArray(summary, "requests");
  if (!summaryRequests) return std::unexpected(summaryRequests.error());
  auto warnings = reuseStrings(summary, "warnings");
  if (!warnings) return std::unexpected(warnings.error());
  // The request count comes from the summary's rows, while the rows checked against the request
  // set hash were those of the receipt.
  nlohmann::json payload = {
      {"delivery_status", *delivery},
      {"candidate_count", *candidates},
      {"fallback_state", *fallback},
      {"next_action", *next},
      {"warnings", nlohmann::json::parse(warnings->dump())},
      {"request_count", summaryRequests->size()},
      {"summary_path", analysisAbs(summaryPath)},
      {"receipt_path", analysisAbs(receiptPath)},
      {"recovered", true},
  };
  return std::optional<ojson>(reuseSorted(payload));
}

std::expected<std::optional<ojson>, errors::Error> existingShopProductFetchPayload(
    const std::string& statusPath, const std::string& summaryPath, const std::string& receiptPath,
    const FetchBinding& binding, const ojson& plan) {
  // The version lists only point at their elements. Being initialised in braces as part of this
  // static object keeps those elements alive for later calls. Three summary versions and two
  // receipt versions are accepted, and the shared code takes nothing but the version and the
  // warnings from the summary.
  static const ReuseEvidenceKind kind{
      {"shop_product_evidence/v1"},
      {"buyer_behavior_summary/v3", "buyer_behavior_summary/v2", "buyer_behavior_summary/v1"},
      {"shop_product_fetch_receipt/v1", "shop_product_fetch_receipt/v2"},
      "existing shop-product fetch artifacts have an unsupported schema",
      "shop-product plan",
      "existing shop-product status hash does not match its receipt",
      "existing shop-product summary hash does not match its receipt",
      true,
      "shop_product_status_path",
      "buyer_behavior_summary_path",
  };
  return reuseEvidencePayload(kind, statusPath, summaryPath, receiptPath, binding, plan);
}

std::expected<std::optional<ojson>, errors::Error> existingCustomerProfileFetchPayload(
    const std::string& statusPath, const std::string& summaryPath, const std::string& receiptPath,
    const FetchBinding& binding, const ojson& plan) {
  // One version is accepted for each document. The receipt is not asked for executed requests, so
  // the request set is always checked against the stored plan's own requests.
  static const ReuseEvidenceKind kind{
      {"customer_profile_evidence/v1"},
      {"customer_profile_summary/v1"},
      {"customer_profile_fetch_receipt/v1"},
      "existing customer-profile fetch artifacts have an unsupported schema",
      "customer-profile plan",
      "existing customer-profile status hash does not match its receipt",
      "existing customer-profile summary hash does not match its receipt",
      false,
      "customer_profile_status_path",
      "customer_profile_summary_path",
  };
  return reuseEvidencePayload(kind, statusPath, summaryPath, receiptPath, binding, plan);
}

std::expected<bool, errors::Error> shopProductFetchCheckpointHasFailedRows(const std::string& statusPath) {
  return reuseHasFailedRows(statusPath);
}

std::expected<bool, errors::Error> customerProfileFetchCheckpointHasFailedRows(const std::string& statusPath) {
  return reuseHasFailedRows(statusPath);
}

// Works from the receipt, because the metrics fetch has no separate status file in these checks.
// An absent receipt gives false, while one that is not a JSON object is an error.
std::expected<bool, errors::Error> supplierMetricsReceiptHasFailedRows(const std::string& receiptPath) {
  std::error_code ec;
  // With the error_code argument a path that cannot be examined gives false here instead of an
  // exception.
  if (!std::filesystem::exists(receiptPath, ec)) return false;
  auto bytes = pathutils::ReadFile(receiptPath);
  if (!bytes) return std::unexpected(bytes.error());
  // Only strings are compared below, so the way numbers are decoded does not matter here.
  auto doc = jsonstrict::Decode(*bytes);
  if (!doc || !doc->is_object()) return std::unexpected(errors::New("supplier-metrics receipt is not a JSON object"));
  const ojson* rows = jsonstrict::Member(*doc, "requests");
  if (rows == nullptr || !rows->is_array()) return false;
  for (const ojson& row : *rows) {
    const ojson* role = jsonstrict::Member(row, "role");
    const ojson* status = jsonstrict::Member(row, "status");
    // Only competitor rows count. A failed own-store row gives false, in line with
    // existingSupplierMetricsPayload, which also accepts a failed own store.
    if (role != nullptr && *role == "competitor" && status != nullptr && *status == "failed") return true;
  }
  return false;
}

// `supplierDomains` is the subset to be analysed and `selectedCount` the size of the whole
// selection, which may be larger. An empty optional means a file is absent or a competitor row
// failed; counts, rows or domains that disagree are errors.
std::expected<std::optional<ojson>, errors::Error> existingSupplierMetricsPayload(
    const std::string& outputPath, const std::string& receiptPath, const FetchBinding& binding,
    const std::vector<std::string>& supplierDomains, std::int64_t selectedCount, bool ownStore) {
  auto docs = reuseReadWithReceipt(outputPath, "1.0", receiptPath, "supplier_metrics_fetch_receipt/v1",
                                   "existing supplier-metrics artifacts have an unsupported schema");
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return std::optional<ojson>{};
  const ojson& output = (*docs)->artifact;
  const ojson& receipt = (*docs)->receipt;
  const auto n = static_cast<std::int64_t>(supplierDomains.size());
  auto selected = reuseInt(receipt, "selected_count");
  auto analyzed = reuseInt(receipt, "analyzed_count");
  auto omitted = reuseInt(receipt, "omitted_count");
  for (const auto* c : {&selected, &analyzed, &omitted}) {
    if (!*c) return std::unexpected(c->error());
  }
  std::int64_t sel = *selected, ana = *analyzed, omi = *omitted;
  // Receipts written before the subset counts existed cover every domain.
  if (sel == 0 && ana == 0 && omi == 0) {
    sel = n;
    ana = n;
  }
  // A store without metrics counts as omitted; such a pair is fetched again below.
  std::int64_t withoutMetrics = 0;
  if (const ojson* named = jsonstrict::Member(receipt, "omitted_stores"); named != nullptr && named->is_array()) {
    withoutMetrics = static_cast<std::int64_t>(named->size());
  }
  // With 10 selected, 8 to analyse and 1 of those without metrics, the receipt must say 10
  // selected, 7 analysed and 3 omitted: the 2 left out of the subset plus the 1 without metrics.
  // With no such store the same numbers are 10, 8 and 2.
  if (sel != selectedCount || ana + withoutMetrics != n || omi != selectedCount - n + withoutMetrics) {
    return std::unexpected(errors::New("existing supplier-metrics selection counts do not match the frozen analysis subset"));
  }
  if (auto b = reuseCheckBinding(receipt, binding); !b) return std::unexpected(b.error());
  auto requests = reuseCheckedReceiptRequests(outputPath, "output_sha256",
                                              "existing supplier-metrics output hash does not match its receipt",
                                              receiptPath, receipt);
  if (!requests) return std::unexpected(requests.error());
  // One row per competitor, plus one for the own store if it was asked for: 8 domains give 8 or 9
  // rows. The loop below relies on this count to tell the rows apart by position.
  if (static_cast<std::int64_t>(requests->size()) != n + (ownStore ? 1 : 0)) {
    return std::unexpected(errors::New("existing supplier-metrics receipt request count does not match the expected scope"));
  }
  static const std::initializer_list<std::string_view> kOwnStatuses = {"success_with_data", "partial",
                                                                        "success_empty", "failed"};
  ojson domains = ojson::array();
  bool failedCompetitor = false;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(requests->size()); ++i) {
    const ojson& row = (*requests)[static_cast<std::size_t>(i)];
    auto st = reuseString(row, "status");
    if (!st) return std::unexpected(st.error());
    // The first n rows are competitors, in the order of the domains. What follows can only be the
    // single own-store row.
    if (i < n) {
      // "partial" is refused for a competitor, although the own-store row below may have it.
      if (*st != "success_with_data" && *st != "success_empty" && *st != "failed") {
        return std::unexpected(errors::New("existing supplier-metrics competitor receipt is not complete"));
      }
      auto domain = reuseString(row, "domain");
      if (!domain) return std::unexpected(domain.error());
      domains.push_back(*domain);
      // The failure is only noted here. The loop goes on, so a malformed row further down is still
      // refused and not hidden by an earlier failure.
      failedCompetitor = failedCompetitor || *st == "failed";
      continue;
    }
    auto role = reuseString(row, "role");
    auto key = reuseString(row, "object_key");
    auto mode = reuseString(row, "identity_mode");
    auto domain = reuseString(row, "domain");
    auto domainID = reuseString(row, "domain_id");
    for (const auto* f : {&role, &key, &mode, &domain, &domainID}) {
      if (!*f) return std::unexpected(f->error());
    }
    // The own store is identified by the binding and not by a domain, so both domain members must
    // be empty. A failed status is allowed: it does not lead to another fetch.
    if (*role != "own_store" || *key != "own_store:bound" || *mode != "current_bound_store" || !domain->empty() ||
        !domainID->empty() || !reuseOneOf(*st, kOwnStatuses)) {
      return std::unexpected(errors::New("existing supplier-metrics bound own-store receipt is invalid"));
    }
  }
  // A pair published without some stores' metrics is fetched again for
  // those stores, never answered again as it stands.
  if (failedCompetitor) return std::optional<ojson>{};
  ojson current = ojson::array();
  for (const std::string& d : supplierDomains) current.push_back(d);
  // The lists are compared in order, so the same domains in another sequence are refused. The
  // order matters because rows and domains are matched by position.
  if (auto v = validateCompetitorFetchValue(domains, current, "supplier domains"); !v) {
    return std::unexpected(v.error());
  }
  auto accepted = reuseInt(output, "accepted_count");
  if (!accepted) return std::unexpected(accepted.error());
  // The output's own count has to agree with the current subset, as a second check besides the
  // receipt's counts.
  if (*accepted != n) {
    return std::unexpected(errors::New("existing supplier-metrics output count does not match current selection"));
  }
  // The output is tested for the own-store block only when it was asked for. An output that has
  // the block without need is not refused for it.
  if (ownStore) {
    const auto block = output.find("own_store");
    bool valid = block != output.end() && block->is_object();
    if (valid) {
      auto role = reuseString(*block, "role");
      auto key = reuseString(*block, "object_key");
      auto mode = reuseString(*block, "identity_mode");
      auto st = reuseString(*block, "status");
      // The four reads are tested before they are dereferenced. A member of the wrong type
      // therefore makes the block invalid under the one message below and does not bring up its
      // own decoding error.
      valid = role && key && mode && st && *role == "own_store" && *key == "own_store:bound" &&
              *mode == "current_bound_store" && reuseOneOf(*st, kOwnStatuses);
    }
    if (!valid) {
      return std::unexpected(errors::New("existing supplier-metrics output bound own-store block is invalid"));
    }
  }
  auto selectedInput = reuseString(receipt, "selected_input");
  if (!selectedInput) return std::unexpected(selectedInput.error());
  // The counts are the adjusted ones, so an older receipt without them still reports the full
  // number of stores. The next step depends on whether the binding names a workflow run: without
  // one the caller is pointed to the output file, otherwise to resuming the workflow.
  nlohmann::json payload = {
      {"delivery_status", "complete"},
      {"store_count", n},
      {"selected_count", sel},
      {"analyzed_count", ana},
      {"omitted_count", omi},
      {"selected_input", analysisAbs(*selectedInput)},
      {"output_path", analysisAbs(outputPath)},
      {"receipt_path", analysisAbs(receiptPath)},
      {"recovered", true},
      {"next_action", binding.WorkflowRunID.empty()
                          ? "Use output_path as --supplier-input for only the atomic evidence commands required by "
                            "the current question."
                          : "Run workflow resume; do not rebuild supplier_selection_results.json."},
  };
  return std::optional<ojson>(reuseSorted(payload));
}

}  // namespace sellbox::app::competitor
