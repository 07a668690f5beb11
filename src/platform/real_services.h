#pragma once
// Internal to src/platform: where each real service is made, one function per service, defined
// by the implementation (posix/ or win32/) or by the common file of its concept. Only
// platform/system.cpp gathers them; everything outside src/platform takes them from
// `realSystem()` (platform/system.h).
//
// Thread safety: each may be called from any thread and always gives the same object, made on
// its first call and never destroyed.

#include "platform/clock.h"
#include "platform/connection_peer.h"
#include "platform/console_session.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/internet_options.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/shared_files.h"
#include "platform/threads.h"
#include "platform/user_registry.h"

namespace tavrune::platform {

// The real clocks: system time from the platform, monotonic time from std::chrono::steady_clock.
// The real clocks: system time from the platform, monotonic time from std::chrono::steady_clock.
[[nodiscard]] const Clock& systemClock();
[[nodiscard]] FileSystem& localFileSystem();
[[nodiscard]] SharedFiles& systemSharedFiles();
[[nodiscard]] const Environment& processEnvironment();
[[nodiscard]] ProcessServices& systemProcesses();
[[nodiscard]] ThreadLauncher& systemThreads();
[[nodiscard]] PipeServices& systemPipes();
[[nodiscard]] const ConnectionPeers& systemConnectionPeers();
[[nodiscard]] const ConsoleSession& systemConsoleSession();
[[nodiscard]] UserRegistry& systemUserRegistry();
[[nodiscard]] InternetOptions& systemInternetOptions();

}  // namespace tavrune::platform
