/*
 * Turns a path into a held executable that may be launched, and launches the core from a held one.
 * Admission looks at the location before the digest, and a refusal drops the handle on return, so
 * the caller gets the file held only on a match. The launch step repeats none of these checks and
 * relies on its caller to have made them.
 */
#include "service/owner/core_spawn.h"

#include "service/owner/digest.h"

namespace tavrune::owner {

ExecutableAdmission admitExecutable(platform::ProcessServices& processes, const std::string& path,
                                    std::string_view admittedDigest) {
  auto held = processes.holdExecutable(path);
  if (!held) return RefusedExecutable{};
  if (auto folder = locationRefusal(*held.value(), path)) {
    return UntrustedExecutable{std::move(*folder)};
  }
  auto digest = readerDigest(*held.value());
  if (!digest) return RefusedExecutable{};
  // Compared as exact text: a digest that differs only in letter case is refused.
  if (*digest == admittedDigest) return AdmittedExecutable{std::move(held).value()};
  if (!mayReportDigest(*held.value())) return RefusedExecutable{};
  return RefusedExecutable{std::move(*digest)};
}

std::optional<std::string> locationRefusal(platform::HeldExecutable& executable,
                                           const std::string& path) {
  auto folder = executable.untrustedLocation();
  // Present but empty is still a refusal, so the path stands in and untrustedLocationText has a
  // place to name.
  if (folder && folder->empty()) return path;
  return folder;
}

std::string untrustedLocationText(std::string_view folder) {
  return "The helper program only starts the admitted core from a location that only "
         "administrators can change; " +
         std::string(folder) + " can be changed by others.";
}

bool mayReportDigest(platform::HeldExecutable& executable) {
  const auto readable = executable.readableByEveryone();
  return readable && *readable;
}

Result<CoreChild> spawnCore(platform::ProcessServices& processes,
                            platform::HeldExecutable& executable, const std::string& path,
                            const std::string& arg) {
  auto spawned = processes.spawn(executable, path, arg);
  if (!spawned) return spawned.error();
  return CoreChild(std::move(spawned.value().process), std::move(spawned.value().standardError));
}

}  // namespace tavrune::owner
