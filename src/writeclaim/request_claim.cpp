#include "writeclaim/request_claim.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::writeclaim {

std::expected<std::string, errors::Error> RequestClaimDir() {
  const std::optional<std::string> dir = pathutils::ConfigDir({.trimmed = true});
  if (!dir) {
    return std::unexpected(UnavailableError("$SELLBOX_CONFIG_DIR/write-claims",
                                            errors::NewValidation("neither SELLBOX_CONFIG_DIR nor a home folder is set")));
  }
  return pathutils::JoinPath(*dir, "write-claims");
}

Write NameRequest(std::string_view tool, const nlohmann::ordered_json& args) {
  return NameWrite(std::string(tool), jsonstrict::Encode(args, {.sort_keys = true}));
}

std::expected<std::string, errors::Error> RequestClaimStem(std::string_view name, std::string_view digest) {
  auto dir = RequestClaimDir();
  if (!dir) return std::unexpected(dir.error());
  // One folder, one file per write whatever its source.
  return pathutils::JoinPath(*dir, strutil::SHA256Hex(std::string(name) + "\n" + std::string(digest)).substr(0, 24));
}

std::expected<ClaimFile, errors::Error> RequestClaimOf(const Write& write) {
  auto stem = RequestClaimStem(write.Target, write.Digest);
  if (!stem) return std::unexpected(stem.error());
  return ClaimFile(*stem + ".claim");
}

std::expected<void, errors::Error> CheckRequest(const ClaimFile& file, const UnknownOutcome& how) {
  auto found = file.Examine();
  if (!found) return std::unexpected(found.error());
  if (found->State == Standing::Orphaned) return std::unexpected(OutcomeUnknownError(file, *found->Record, how));
  if (found->State == Standing::InProgress) return std::unexpected(InProgressError(file, *found->Record));
  return {};
}

std::expected<void, errors::Error> BeginRequest(const ClaimFile& file, const Write& write, const UnknownOutcome& how) {
  if (auto free = CheckRequest(file, how); !free) return free;
  return file.Begin(write, BeginAs::Sending);
}

Ending SendUnderRequest(const ClaimFile& request, const Write& write, const UnknownOutcome& how,
                        const std::function<Ending()>& send, const std::function<bool()>& madeUnrecorded,
                        std::optional<errors::Error>& refused) {
  if (auto begun = BeginRequest(request, write, how); !begun) {
    refused = begun.error();
    return Ending::NotSent;
  }
  const Ending ending = send();
  if (ending != Ending::Unknown) {
    (void)request.Settle();
  } else if (madeUnrecorded && madeUnrecorded()) {
    (void)request.MarkMade();
  }
  return ending;
}

std::expected<std::optional<ClaimFile>, errors::Error> StandingRequestOf(const ClaimFile& slot, const Claim& record) {
  // A request's target is the tool it calls, one word; an older folder
  // claim named its write by the tool and a path.
  if (strutil::Contains(record.Target, " ")) return std::optional<ClaimFile>(slot);
  auto request = RequestClaimOf(Write{record.Target, record.Digest});
  if (!request) return std::unexpected(request.error());
  auto found = request->Examine();
  if (!found) return std::unexpected(found.error());
  if (found->State == Standing::Free) return std::optional<ClaimFile>();
  return std::optional<ClaimFile>(std::move(*request));
}

}  // namespace sellbox::writeclaim
