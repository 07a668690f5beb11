#pragma once
// The core's standard-error mirror: every line the core writes to its standard error becomes one
// log line.
//
// `mirrorStandardError(reader, log)` reads `reader` through an 8192-byte buffer, splits the
// stream at "\n", removes the terminator ("\n" or "\r\n"; a final line without "\n" keeps a
// trailing "\r") and hands every line unchanged, without a prefix, to `log` - also a final line
// that has no line break. It returns at end of stream, at the first read error (the partial
// line read so far is dropped) or at the first line that is not valid UTF-8 (that line and the
// rest of the stream are not logged). Interrupted reads are retried by the platform's reader.
//
// `startStderrMirror(threads, log, child)` takes the reader out of `child` (nothing happens when
// it has none) and runs the mirror on a detached thread named "core-stderr-mirror" that nobody
// waits for. When the thread cannot be started the line
// "[ipc-out] [w4b] core stderr mirror thread could not be created; core diagnostics will be
// missing for this launch" is logged instead; the child runs on without a mirror.
//
// Thread safety: the mirror thread touches only its reader and `log`, which must be callable from
// any thread for as long as the thread may run (until the core's standard error ends).

#include <cstddef>
#include <string_view>

#include "platform/files.h"
#include "platform/threads.h"
#include "service/owner/core_child.h"
#include "service/owner/core_services.h"

namespace tavrune::owner {

inline constexpr std::size_t kStderrReadBytes = 8192;
inline constexpr std::string_view kStderrMirrorThreadName = "core-stderr-mirror";
inline constexpr std::string_view kStderrMirrorNotStartedLine =
    "[ipc-out] [w4b] core stderr mirror thread could not be created; core diagnostics will be "
    "missing for this launch";

void mirrorStandardError(platform::ReadFile& reader, const LogWriter& log);

void startStderrMirror(platform::ThreadLauncher& threads, const LogWriter& log, CoreChild& child);

}  // namespace tavrune::owner
