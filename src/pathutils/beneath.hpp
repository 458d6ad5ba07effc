// Access to files below a directory (a workspace, a state directory) that
// never leaves it: every step is opened relative to the directory above it
// with O_NOFOLLOW (O_DIRECTORY for directories), so a link planted anywhere
// below the root, or swapped in between a check and the open, is refused
// instead of followed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::pathutils {

// Why an access below a root was refused. Found with errors::As on the error
// chain; callers turn it into their own family's reason.
struct BeneathRefusal {
  enum class Kind {
    Link,       // a component (or the file itself) is a symbolic link
    Traversal,  // a ".." component
    Absolute,   // the relative path is absolute
    Empty,      // nothing left after dropping "." and empty components
  };
  Kind kind = Kind::Link;
  std::string path;  // the full path of the offending component
};

// An open directory under which relative paths are resolved one component
// at a time. The root itself is opened as given (links in it are the
// caller's business: workspace roots are resolved before they get here).
class Beneath {
 public:
  [[nodiscard]] static std::expected<Beneath, errors::Error> Open(const std::string& root);

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  // The directory `rel` ("" or "." is the root). With `create`, missing
  // directories are made with `mode`.
  [[nodiscard]] std::expected<UniqueFd, errors::Error> OpenDir(std::string_view rel, bool create = false,
                                                              mode_t mode = 0700) const;
  // The file `rel` opened with `flags` (O_NOFOLLOW and O_CLOEXEC added).
  [[nodiscard]] std::expected<UniqueFd, errors::Error> OpenFile(std::string_view rel, int flags,
                                                               mode_t mode = 0600) const;
  [[nodiscard]] std::expected<std::string, errors::Error> ReadFile(std::string_view rel) const;
  // Replaces `rel` atomically (see AtomicFile::CreateAt); with
  // `createParents` missing directories are made with `dirMode`. A link at
  // `rel` is refused, not replaced.
  [[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(std::string_view rel, std::string_view data,
                                                                   const AtomicWriteOptions& opts = {},
                                                                   bool createParents = true,
                                                                   mode_t dirMode = 0700) const;
  // An atomic file at `rel`, to be written and committed by the caller.
  [[nodiscard]] std::expected<AtomicFile, errors::Error> CreateAtomic(std::string_view rel,
                                                                      const AtomicWriteOptions& opts = {},
                                                                      bool createParents = true,
                                                                      mode_t dirMode = 0700) const;
  // Refuses when any existing component of `rel` is a link; missing
  // components pass (they will be created by the writer).
  [[nodiscard]] std::expected<void, errors::Error> CheckNoLinks(std::string_view rel) const;

  // `abs` written relative to Root(), when it lies lexically below it.
  [[nodiscard]] std::expected<std::string, errors::Error> Relative(const std::string& abs) const;

 private:
  Beneath() = default;
  std::string root_;
  UniqueFd fd_;
};

// One-shot forms for callers holding a root and an absolute path below it.
[[nodiscard]] std::expected<void, errors::Error> WriteFileBeneath(const std::string& root, const std::string& abs,
                                                                  std::string_view data,
                                                                  const AtomicWriteOptions& opts = {});
[[nodiscard]] std::expected<std::string, errors::Error> ReadFileBeneath(const std::string& root,
                                                                        const std::string& abs);
[[nodiscard]] std::expected<void, errors::Error> CheckNoLinksBeneath(const std::string& root,
                                                                     const std::string& abs);

// The directory `dir` (absolute, or relative to the working directory)
// opened one component at a time without following links, when it lies
// below the working directory; with `create` missing ones are made with
// `dirMode`. A link on the way is refused (a BeneathRefusal). Empty when the
// directory lies elsewhere: the caller opens that as named.
[[nodiscard]] std::expected<std::optional<UniqueFd>, errors::Error> OpenDirBelowWorkingDir(const std::string& dir,
                                                                                        bool create, mode_t dirMode);
// The same below `root` (absolute; the working directory when empty).
[[nodiscard]] std::expected<std::optional<UniqueFd>, errors::Error> OpenDirBelow(const std::string& root,
                                                                              const std::string& dir, bool create,
                                                                              mode_t dirMode);

// The folder `name` (one component: "write-claims", "logs", "cache",
// "recovery") of the configuration folder `configDir`, opened without
// following a link: a link planted in its place is refused (a
// BeneathRefusal), never followed and never replaced, so what the program
// keeps there stays in the folder the user gave. The configuration folder
// itself is opened as named (a linked ~/.config stays usable). With
// `create` a missing folder is made with `mode` (and a missing
// configuration folder with 0700); without, a missing one is nullopt.
[[nodiscard]] std::expected<std::optional<UniqueFd>, errors::Error> OpenConfigFolder(const std::string& configDir,
                                                                                  std::string_view name, bool create,
                                                                                  mode_t mode = 0700);

// Output paths a check has passed (a file, or a directory written into),
// absolute, each with the root its check held below: the working directory
// (empty `root`) or a root a relative value was taken under. A file created
// at or below one of them, below its root, has its directory reached from
// the root without following links (see AtomicFile::Create and MkdirAll),
// so the file written is the one checked; other files keep their
// directories as named (a linked ~/.config stays usable).
void GuardCheckedOutput(const std::string& abs, const std::string& root = {});
// The root of the checked output that `abs` lies at or below ("" for the
// working directory), or nothing.
[[nodiscard]] std::optional<std::string> GuardedOutputRoot(const std::string& abs);

// The directory that is to hold the absolute path `abs` and the entry's name
// in it, for a writer that must create exactly the file its path check
// passed. Below the working directory each directory on the way is opened
// relative to the one above it without following links (missing ones made
// with `dirMode`), so a link swapped in after the check is refused, never
// followed; a path elsewhere has its directory made and opened as named.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
[[nodiscard]] std::expected<ParentDir, errors::Error> OpenParentForWrite(const std::string& abs, mode_t dirMode);

// Whether the error chain holds a refusal of a link, "..", or the like.
[[nodiscard]] const BeneathRefusal* AsBeneathRefusal(const errors::Error& err);

}  // namespace sellbox::pathutils
