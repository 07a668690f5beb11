#include "service/owner/core_spawn.h"

#include "service/owner/digest.h"

namespace tavrune::owner {

ExecutableAdmission admitExecutable(platform::ProcessServices& processes, const std::string& path,
                                    std::string_view admittedDigest) {
  auto held = processes.holdExecutable(path);
  if (!held) return RefusedExecutable{};
  auto digest = readerDigest(*held.value());
  if (!digest) return RefusedExecutable{};
  if (*digest == admittedDigest) return AdmittedExecutable{std::move(held).value()};
  if (!mayReportDigest(*held.value())) return RefusedExecutable{};
  return RefusedExecutable{std::move(*digest)};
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
