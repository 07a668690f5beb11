#pragma once
// The machine's IPv4 TCP connections with their owning processes, as Windows lists them
// (GetExtendedTcpTable, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS), for the connection peer lookup.
//
// A row's addresses are in network order and its ports in the low 16 bits of a DWORD, also in
// network order; `tcpOwnerRow` turns one into the platform's value type. Wine lists every row
// with owner 0.
//
// Thread safety: may be called from any thread.

#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "platform/connection_peer.h"
#include "platform/result.h"

namespace tavrune::platform::win32 {

[[nodiscard]] TcpOwnerRow tcpOwnerRow(const MIB_TCPROW_OWNER_PID& row);

// Every listed connection (not the listening sockets). The table is asked for again, larger,
// while it grows between the size query and the read.
[[nodiscard]] Result<std::vector<TcpOwnerRow>> readTcpOwnerRows();

}  // namespace tavrune::platform::win32
