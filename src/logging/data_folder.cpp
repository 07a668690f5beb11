/*
 * Makes and opens a folder by path, then judges it through the opened handle. A folder that fails
 * is renamed through that same handle, and the path is made, opened and judged once more. A second
 * failure ends in an error, so there is no loop.
 */
#include "logging/data_folder.h"

#include <utility>

#include "logging/helper_log.h"

namespace tavrune::logging {
namespace {

std::string reasonOf(const Result<platform::FolderTrust>& trust) {
  if (!trust) return "its owner and access cannot be read (" + trust.error().text + ")";
  switch (*trust) {
    case platform::FolderTrust::UntrustedOwner:
      return "it is owned by an account that is not trusted";
    case platform::FolderTrust::OthersMayDisplace:
      return "others may remove or replace its entries";
    case platform::FolderTrust::Trusted:
      break;
  }
  // Reached only for Trusted, and openOwnFolder returns on that before it asks for a reason.
  return {};
}

// A verdict that could not be read counts as not trusted.
bool trusted(const Result<platform::FolderTrust>& trust) {
  return trust && *trust == platform::FolderTrust::Trusted;
}

// Success says nothing about the owner, so the caller must still judge the folder.
Result<std::unique_ptr<platform::HeldDirectory>> makeAndOpen(platform::FileSystem& fs,
                                                             const std::string& path,
                                                             platform::OwnFolderKind kind) {
  // A failure shows up in the open.
  (void)fs.createOwnDirectory(path, kind);
  return fs.openDirectory(path);
}

}  // namespace

std::optional<std::string> asideNameOf(std::string_view name, platform::SystemTime now) {
  // "2027-01-03T00:15:00.000Z" without its separators and milliseconds.
  const std::optional<std::string> stamp = formatTimestamp(now);
  if (!stamp) return std::nullopt;
  std::string out(name);
  out += ".untrusted-";
  // The first 19 characters end at the seconds: "2027-01-03T00:15:00" becomes "20270103T001500".
  // Names made within one second are therefore equal.
  for (const char c : std::string_view(*stamp).substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  out += 'Z';
  return out;
}

Result<OwnFolder> openOwnFolder(platform::FileSystem& fs, platform::SystemTime now,
                                const std::string& parent, std::string_view name,
                                platform::OwnFolderKind kind) {
  const std::string path = fs.join(parent, name);
  TAVRUNE_ASSIGN_OR_RETURN(auto dir, makeAndOpen(fs, path, kind));
  const Result<platform::FolderTrust> trust = dir->trust();
  if (trusted(trust)) return OwnFolder{std::move(dir), std::nullopt};

  const std::optional<std::string> aside = asideNameOf(name, now);
  if (!aside) return plainError("no time to name the folder moved aside by");
  TAVRUNE_TRY(dir->renameAside(*aside));
  // The old handle is released before the path is made again; `trust` keeps the verdict for the
  // message below.
  dir.reset();
  TAVRUNE_ASSIGN_OR_RETURN(auto fresh, makeAndOpen(fs, path, kind));
  if (!trusted(fresh->trust())) {
    return plainError(path + " made afresh is not the service's own either");
  }
  return OwnFolder{std::move(fresh), "[helper] moved " + path + " aside to " + *aside + ": " +
                                         reasonOf(trust) + "; made it afresh"};
}

}  // namespace tavrune::logging
