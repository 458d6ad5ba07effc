#include "writeclaim/request_claim.hpp"

#include "writeclaim/claim_internal.hpp"
#include "writeclaim/in_flight.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/unicode_norm.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace sellbox::writeclaim {

namespace {

// The stores this run's requests were claimed in.
struct Stores {
  std::mutex Mu;
  std::set<std::string> Dirs;
};

Stores& storesOfThisRun() {
  static Stores* stores = new Stores;  // never destroyed: the process may end on any thread
  return *stores;
}

}  // namespace

std::expected<std::string, errors::Error> RequestClaimDir(const ctx::Context& context) {
  const std::optional<std::string> dir = pathutils::ConfigDirOf(context);
  if (!dir) {
    return std::unexpected(UnavailableError("$SELLBOX_CONFIG_DIR/write-claims",
                                            errors::NewValidation("neither SELLBOX_CONFIG_DIR nor a home folder is set")));
  }
  std::string store = pathutils::JoinPath(*dir, "write-claims");
  if (auto own = internal::CheckClaimStore(*dir, store); !own) return std::unexpected(own.error());
  Stores& stores = storesOfThisRun();
  std::lock_guard lock(stores.Mu);
  stores.Dirs.insert(store);
  return store;
}

bool internal::InRequestStore(const std::string& claimPath) {
  Stores& stores = storesOfThisRun();
  std::lock_guard lock(stores.Mu);
  return stores.Dirs.contains(pathutils::SlashDir(claimPath));
}

namespace {

// Every text in NFC, member names included: the service reads a composed and
// a decomposed "é" as one letter. Two names that compose to one are left as
// they are, so no member is lost from the name.
void composeText(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = strutil::ComposedUTF8(text);
    return;
  }
  if (value.is_array()) {
    for (auto& element : value) composeText(element);
    return;
  }
  if (!value.is_object()) return;
  bool renamed = false;
  for (auto& [key, member] : value.items()) {
    composeText(member);
    renamed = renamed || strutil::ComposedUTF8(key) != key;
  }
  if (!renamed) return;
  std::set<std::string> names;
  for (const auto& [key, member] : value.items()) names.insert(strutil::ComposedUTF8(key));
  if (names.size() != value.size()) return;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, member] : value.items()) out[strutil::ComposedUTF8(key)] = std::move(member);
  value = std::move(out);
}

}  // namespace

Write NameRequest(std::string_view tool, const nlohmann::ordered_json& args) {
  // The canonical value's numbers, written compact: a request without other
  // number forms or decomposed text keeps the digest it always had, so a
  // claim an earlier run left still stands for it. A number past the
  // canonical limits is named as written.
  auto canonical = jsonstrict::CanonicalValue(args, jsonstrict::CanonicalNumbers::Decimal);
  nlohmann::ordered_json named = canonical ? std::move(*canonical) : args;
  composeText(named);
  return NameWrite(std::string(tool), jsonstrict::Encode(named, {.sort_keys = true}));
}

std::expected<std::string, errors::Error> RequestClaimStem(const ctx::Context& context, std::string_view name,
                                                           std::string_view digest) {
  auto dir = RequestClaimDir(context);
  if (!dir) return std::unexpected(dir.error());
  // One folder, one file per write whatever its source.
  return pathutils::JoinPath(*dir, strutil::SHA256Hex(std::string(name) + "\n" + std::string(digest)).substr(0, 24));
}

std::expected<ClaimFile, errors::Error> RequestClaimOf(const ctx::Context& context, const Write& write) {
  auto stem = RequestClaimStem(context, write.Target, write.Digest);
  if (!stem) return std::unexpected(stem.error());
  return ClaimFile(*stem + ".claim");
}

std::expected<void, errors::Error> CheckRequest(const ClaimFile& file, const UnknownOutcome& how, const Write* asked) {
  auto found = file.Examine();
  if (!found) return std::unexpected(found.error());
  if (found->State() == Standing::Orphaned) {
    return std::unexpected(OutcomeUnknownError(file, *found->Record(), how, asked));
  }
  if (found->State() == Standing::InProgress) return std::unexpected(InProgressError(file, *found->Record()));
  return {};
}

Outgoing OutgoingOf(std::string_view tool, const nlohmann::ordered_json& args, Write name) {
  return Outgoing{std::string(tool), jsonstrict::Encode(args), std::move(name)};
}

Outgoing OutgoingOf(std::string_view tool, const nlohmann::ordered_json& args) {
  return OutgoingOf(tool, args, NameRequest(tool, args));
}

SentUnderClaim::SentUnderClaim(Outgoing request, std::string claimPath)
    : request_(std::move(request)), claimPath_(std::move(claimPath)) {}

// A moved-from ticket names no tool, so no send accepts it again.
SentUnderClaim::SentUnderClaim(SentUnderClaim&& other) noexcept
    : request_(std::exchange(other.request_, Outgoing{})), claimPath_(std::exchange(other.claimPath_, {})) {}

SentUnderClaim& SentUnderClaim::operator=(SentUnderClaim&& other) noexcept {
  request_ = std::exchange(other.request_, Outgoing{});
  claimPath_ = std::exchange(other.claimPath_, {});
  return *this;
}

namespace {

// Whether `file` lies in the store, where every road's claim of the same
// request meets: a ticket is never made for a claim kept anywhere else.
std::expected<void, errors::Error> inTheStore(const ctx::Context& context, const ClaimFile& file) {
  auto dir = RequestClaimDir(context);
  if (!dir) return std::unexpected(dir.error());
  if (pathutils::SlashDir(file.Path()) != *dir) {
    return std::unexpected(errors::NewInternal(
        "the claim " + file.Path() + " of a request lies outside the store " + *dir + "; nothing was sent"));
  }
  return {};
}

}  // namespace

std::expected<SentUnderClaim, errors::Error> BeginRequest(const ctx::Context& context, const ClaimFile& file,
                                                          Outgoing request, const UnknownOutcome& how) {
  if (auto stored = inTheStore(context, file); !stored) return std::unexpected(stored.error());
  // A run launched with this one made the very request moments ago, from
  // whatever road or folder: its kept answer answers this run as it answers
  // the catalog command's (a second identical write of this very run is
  // left to its caller, as it was before it was kept).
  const std::chrono::milliseconds window = Guard{}.Recent;
  if (auto kept = AnswerFromKept(file, request.Name, {.Window = window, .OwnRun = false})) {
    return std::unexpected(
        MadeByRunLaunchedWithError(file, fmt::format("`{}`", request.Tool), kept->Answer, window));
  }
  if (auto free = CheckRequest(file, how); !free) return std::unexpected(free.error());
  if (auto begun = file.Begin(request.Name, BeginAs::Sending); !begun) {
    // Settled between the look and the claim: by the run whose answer is
    // now kept.
    if (auto kept = AnswerFromKept(file, request.Name, {.Window = window, .OwnRun = false}); kept && IsInProgress(begun.error())) {
      return std::unexpected(
          MadeByRunLaunchedWithError(file, fmt::format("`{}`", request.Tool), kept->Answer, window));
    }
    return std::unexpected(begun.error());
  }
  return SentUnderClaim(std::move(request), file.Path());
}

Ending SendUnderRequest(const ctx::Context& context, const ClaimFile& request, Outgoing outgoing,
                        const UnknownOutcome& how,
                        const std::function<Ending(SentUnderClaim)>& send, const std::function<bool()>& madeUnrecorded,
                        std::optional<errors::Error>& refused) {
  const Write name = outgoing.Name;
  auto ticket = BeginRequest(context, request, std::move(outgoing), how);
  if (!ticket) {
    refused = ticket.error();
    return Ending::NotSent;
  }
  // Whether `send` met an answer that shows the write made (it keeps it).
  const std::size_t before = internal::MadeWritesNoted();
  Ending ending;
  {
    // A run stopped while the request is out answers with its unknown
    // outcome; where a folder claim's Perform already says so, its record
    // comes first and names that claim.
    const Sending onItsWay(request.Path(), how);
    ending = send(std::move(*ticket));
  }
  if (ending == Ending::NotSent) internal::ForgetNotedAnswer(request.Path());
  const std::optional<std::string> made = internal::MadeAnswerSince(before);
  if (ending == Ending::Answered && made) {
    // The request's claim is the one a copy of this write meets: it is
    // marked made where it cannot go, and the run's end warns of it.
    internal::NoteMadeWrite(request, name, *made);
    if (auto warning = internal::SettleAnswered(request, *made)) internal::NoteUnsettled(std::move(*warning));
  } else if (ending != Ending::Unknown) {
    if (auto gone = request.Settle(); !gone) internal::NoteUnsettled(SettleFailed(request, gone.error()));
  } else if (madeUnrecorded && madeUnrecorded()) {
    if (auto marked = request.MarkMade(made.value_or(std::string())); !marked) {
      internal::NoteUnsettled(errors::Wrapf(
          fmt::format("the write {} was made and its claim {} could not be marked so; a rerun will take it for an "
                      "unknown outcome",
                      name.Target, strutil::Quote(request.Path())),
          marked.error()));
    }
  }
  return ending;
}

std::expected<Performed, errors::Error> PerformRequest(const ctx::Context& context, const ClaimFile& file, Guard guard,
                                                       const DecideFunc& decide, const Outgoing& request,
                                                       const std::function<Ending(SentUnderClaim)>& send) {
  if (auto stored = inTheStore(context, file); !stored) return std::unexpected(stored.error());
  guard.Name = request.Name;
  // Perform calls `send` only once the claim stands committed as being sent.
  return PerformClaim(context, file, guard, decide, [&] { return send(SentUnderClaim(request, file.Path())); });
}

std::expected<std::optional<ClaimFile>, errors::Error> StandingRequestOf(const ctx::Context& context,
                                                                         const ClaimFile& slot, const Claim& record) {
  // A request's target is the tool it calls, one word; an older folder
  // claim named its write by the tool and a path.
  if (strutil::Contains(record.Target, " ")) return std::optional<ClaimFile>(slot);
  auto request = RequestClaimOf(context, Write{record.Target, record.Digest});
  if (!request) return std::unexpected(request.error());
  auto found = request->Examine();
  if (!found) return std::unexpected(found.error());
  if (found->State() == Standing::Free) return std::optional<ClaimFile>();
  return std::optional<ClaimFile>(std::move(*request));
}

}  // namespace sellbox::writeclaim
