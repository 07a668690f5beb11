#pragma once
// How the control API's listening socket is set up on this platform.
//
// The listener must never share its port with a program that already listens there. Windows
// gives that with no socket option at all (SO_REUSEADDR there would let a second socket take
// over the port). Linux gives it with or without SO_REUSEADDR, but without it a restart is
// refused for as long as connections of the previous run linger in TIME_WAIT; Windows does not
// refuse in that case. So the Linux listener sets SO_REUSEADDR and the Windows one sets nothing.
//
// Thread safety: both may be called from any thread; `keepFromChildProcesses` belongs right after
// a socket is made or accepted, before any core can be started with it open.

#include <cstdint>

namespace tavrune::platform {

[[nodiscard]] bool listenerReusesLingeringPort();

// Keeps a socket of the service from being inherited by any process it starts (Linux:
// FD_CLOEXEC; Windows: HANDLE_FLAG_INHERIT cleared), so that a core outliving the service can
// never hold its port or answer in its place.
void keepFromChildProcesses(std::uintptr_t nativeSocket);

}  // namespace tavrune::platform
