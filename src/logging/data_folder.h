#pragma once
// The service's own folders: the data folder ({ProgramData}\{data dir}, where helper.log is kept
// and the GUI client leaves its marker) and the folder of the users' sessions in it.
//
// Ordinary users may add folders where the data folder lives, so one of them may have made it
// first, or made it so that others can displace what is in it. `openOwnFolder(fs, now, parent,
// name, kind)` makes `name` in `parent` when it is missing (FileSystem::createOwnDirectory, with
// the explicit access of `kind`), opens it as itself and judges it (HeldDirectory::trust,
// folder_trust.h). A folder that is not `Trusted`, or whose owner and access cannot be read, is
// renamed aside to "{name}.untrusted-{UTC time}" beside it (for example
// Tavrune.untrusted-20270103T001500Z; HeldDirectory::renameAside, which moves only the folder that
// was judged) and a fresh one is made and opened; the answer then carries the one line that tells
// what was moved and why:
//   "[helper] moved {path} aside to {aside name}: {reason}; made it afresh"
// with {reason} "it is owned by an account that is not trusted", "others may remove or replace
// its entries" or "its owner and access cannot be read ({error})". It fails, leaving what is
// there, when the folder cannot be opened (a link in its place is refused, files.h), cannot be
// renamed aside, or the fresh one is not the service's own either.
//
// Thread safety: the functions keep no state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_trust.h"
#include "platform/result.h"

namespace tavrune::logging {

// The folder of the users' session folders, in the data folder.
inline constexpr std::string_view kSessionsFolderName = "sessions";

struct OwnFolder {
  std::unique_ptr<platform::HeldDirectory> dir;
  std::optional<std::string> movedAside;  // the line telling what was moved aside and why
};

[[nodiscard]] Result<OwnFolder> openOwnFolder(platform::FileSystem& fs, platform::SystemTime now,
                                              const std::string& parent, std::string_view name,
                                              platform::OwnFolderKind kind);

// "{name}.untrusted-{yyyymmdd}T{hhmmss}Z", or nothing for a time before 1970.
[[nodiscard]] std::optional<std::string> asideNameOf(std::string_view name,
                                                     platform::SystemTime now);

}  // namespace tavrune::logging
