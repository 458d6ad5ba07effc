// The kept answer of a write: written beside its claim once the answer
// came, it answers the same write asked again by a run launched with the
// one that sent it, so that it is not sent twice.
#include "writeclaim/kept_answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/detached.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_internal.hpp"

namespace sellbox::writeclaim {

namespace {

namespace kaf = jsonstrict::fields;

struct KeptAnswerRecord {
  std::string Target;
  std::string Digest;
  std::string AnsweredAt;  // RFC 3339, UTC
  std::string Answer;      // as printed, registered secrets masked
};

const auto& FieldsOf(std::type_identity<KeptAnswerRecord>) {
  using R = KeptAnswerRecord;
  static const auto table = kaf::Record<R>(
      "kept answer", kaf::Bytes::Frozen, kaf::Member("target", &R::Target), kaf::Member("digest", &R::Digest),
      kaf::Member("answeredAt", &R::AnsweredAt), kaf::Member("answer", &R::Answer, kaf::Emit::Always, kaf::Need::Required));
  return table;
}

// A member of another type reads as absent: such a file answers no write.
using KeptAnswerReading = kaf::PassFail<kaf::Rules{.wrong_type_absent = true}>;

}  // namespace

std::optional<std::chrono::system_clock::time_point> ThisProcessStarted() {
  static const std::optional<std::chrono::system_clock::time_point> started =
      []() -> std::optional<std::chrono::system_clock::time_point> {
    // The wall clock is read before the time running: a pause between the
    // two readings then moves the start earlier, never past an answer kept
    // by a run launched with this one.
    const auto now = std::chrono::system_clock::now();
    const auto& since = internal::OwnStartAfterBoot();
    auto running = since ? procspawn::RunningSinceBoot(*since) : std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!running || perSecond <= 0) return std::nullopt;
    // The start is kept in whole clock ticks, cut down: the latest instant
    // it can have been is one tick on.
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / perSecond);
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*running - tick);
  }();
  return started;
}

std::optional<std::string> RecentAnswer(const std::string& path, const Write& write, std::chrono::milliseconds window,
                                        std::optional<std::chrono::system_clock::time_point> keptSince) {
  auto bytes = internal::ReadClaimBytes(path);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto doc = jsonstrict::DecodeAny(**bytes);
  KeptAnswerRecord kept;
  if (!doc || !doc->is_object() || !kaf::Decode<KeptAnswerReading>(*doc, kept)) return std::nullopt;
  auto at = strutil::ParseRFC3339Time(kept.AnsweredAt);
  if (kept.Target != write.Target || kept.Digest != write.Digest || !at) return std::nullopt;
  // Dated ahead of this clock it was not kept by a run launched with this
  // one (a clock set back, a copied file): it would answer for ever.
  const auto now = std::chrono::system_clock::now();
  if (*at > now || *at + window < now) return std::nullopt;
  if (keptSince && *at < *keptSince) return std::nullopt;
  return std::move(kept.Answer);
}

namespace {

// The answer's file as it is written in place: made when missing, never
// through a link, kept as it was until written.
int openAnswerInPlace(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

void PrepareAnswer(const std::string& path) {
  if (const int fd = openAnswerInPlace(path); fd >= 0) ::close(fd);
}

std::expected<void, errors::Error> KeepAnswer(const std::string& path, const Write& write, std::string_view answer,
                                              KeepAnswerOptions keep) {
  const KeptAnswerRecord kept{write.Target, write.Digest, strutil::FormatRFC3339(std::chrono::system_clock::now(), 0),
                              // Kept as printed: a secret the service echoed stays out of the file.
                              errors::MaskRegisteredSecrets(answer)};
  const std::string text = jsonstrict::Encode(kaf::Encode(kept)) + "\n";
  const auto failed = [&](const errors::Error& cause) {
    return std::unexpected(errors::Wrapf(fmt::format("keep the answer at {}", strutil::Quote(path)), cause));
  };
  if (!keep.durable) {
    // Only the holder of the write's claim reads or writes its answer, so
    // it is written in place; one torn by a kill or a crash answers
    // nothing, and the claim it was kept for still stands. It is cut to
    // its length after the write, not emptied on opening: a file emptied
    // and then closed is pushed to the disk at once.
    const int fd = openAnswerInPlace(path);
    if (fd < 0) return failed(errors::FromErrno("open", path, errno));
    const bool whole = pathutils::WriteAll(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    const int err = errno;
    if (::close(fd) != 0 && whole) return failed(errors::FromErrno("close", path, errno));
    if (!whole) return failed(errors::FromErrno("write", path, err));
    return {};
  }
  auto written = pathutils::WriteFileAtomic(path, text);
  if (!written) return failed(written.error());
  return {};
}

}  // namespace sellbox::writeclaim
