#pragma once
// Starting the core: the admission of an executable and the launch of a process from it.
//
// The executable that runs must be the file whose digest was checked. `admitExecutable` holds
// the file at `path` open (it cannot be changed or replaced while held; see
// platform::HeldExecutable), refuses it unread when it lies where others than the trusted
// accounts can change it or what it loads (`locationRefusal`), computes the digest of what it
// reads through that very handle and compares it with the admitted digest: only an admitted file
// comes back held. `spawnCore` then
// starts the core from that held executable. A caller that computes the digest another way (the
// owner routes' budgeted digest) holds the executable with ProcessServices::holdExecutable
// before the digest is computed and passes the same held executable to `spawnCore`.
//
// `spawnCore(processes, executable, path, arg)`: the core gets exactly one argument, `arg`
// (also when empty; several words stay one argument), inherits the service's environment,
// current directory, standard input and output, and gets a new pipe as its standard error.
// A NUL in path or arg is refused before any process is created. Failure: the platform error.
//
// Thread safety: may be called from any thread; the held executable by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/processes.h"
#include "platform/result.h"
#include "service/owner/core_child.h"

namespace tavrune::owner {

// An executable whose digest equals the admitted digest, held open since it was read.
struct AdmittedExecutable {
  std::unique_ptr<platform::HeldExecutable> executable;
};
// An executable that is not admitted: the digest that was computed, or the empty text when the
// file could not be opened or read, or when ordinary users may not read it (the service reads
// with its own rights, and tells nobody the digest of a file they could not read themselves).
struct RefusedExecutable {
  std::string actualDigest;
};
// An executable that lies where others can change it: `folder` is the first such place.
struct UntrustedExecutable {
  std::string folder;
};
using ExecutableAdmission =
    std::variant<AdmittedExecutable, RefusedExecutable, UntrustedExecutable>;

[[nodiscard]] ExecutableAdmission admitExecutable(platform::ProcessServices& processes,
                                                  const std::string& path,
                                                  std::string_view admittedDigest);

// The first place on the held file's final path that others than the trusted accounts can change
// (platform::HeldExecutable::untrustedLocation), or nothing when there is none; `path` is named
// when the held file has no final path any more.
[[nodiscard]] std::optional<std::string> locationRefusal(platform::HeldExecutable& executable,
                                                         const std::string& path);

// The answer to a core that lies where others can change it.
[[nodiscard]] std::string untrustedLocationText(std::string_view folder);

// Whether the digest of the held file may be told to a caller: only when every ordinary user may
// read the file (platform::HeldExecutable::readableByEveryone); not when that cannot be seen.
[[nodiscard]] bool mayReportDigest(platform::HeldExecutable& executable);

[[nodiscard]] Result<CoreChild> spawnCore(platform::ProcessServices& processes,
                                          platform::HeldExecutable& executable,
                                          const std::string& path, const std::string& arg);

}  // namespace tavrune::owner
