#include "platform/win32/tcp_owner_table.h"

#include <cstddef>
#include <cstring>

#include "platform/os_error.h"

namespace tavrune::platform::win32 {
namespace {

Ipv4Endpoint tableEndpoint(DWORD address, DWORD port) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address, sizeof(address));  // already network order
  // Port 443 is stored as the bytes 01 BB, which a little-endian machine reads as 0xBB01; ntohs
  // turns that back into 443.
  endpoint.port = ::ntohs(static_cast<u_short>(port & 0xFFFF));
  return endpoint;
}

}  // namespace

TcpOwnerRow tcpOwnerRow(const MIB_TCPROW_OWNER_PID& row) {
  return TcpOwnerRow{{tableEndpoint(row.dwLocalAddr, row.dwLocalPort),
                      tableEndpoint(row.dwRemoteAddr, row.dwRemotePort)},
                     row.dwOwningPid};
}

Result<std::vector<TcpOwnerRow>> readTcpOwnerRows() {
  constexpr int kAttempts = 4;
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const DWORD status = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                               FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      // Room for a few more rows, in case connections open before the next read.
      buffer.assign(size + 16 * sizeof(MIB_TCPROW_OWNER_PID), 0);
      size = static_cast<ULONG>(buffer.size());
      continue;
    }
    if (status != NO_ERROR) return osError(status).wrap("GetExtendedTcpTable failed");
    if (buffer.empty()) return std::vector<TcpOwnerRow>{};
    MIB_TCPTABLE_OWNER_PID table;
    std::memcpy(&table, buffer.data(), sizeof(table.dwNumEntries));
    const std::size_t count = table.dwNumEntries;
    const std::size_t rowsAt = offsetof(MIB_TCPTABLE_OWNER_PID, table);
    if (rowsAt + count * sizeof(MIB_TCPROW_OWNER_PID) > buffer.size()) {
      return plainError("GetExtendedTcpTable listed more rows than it wrote");
    }
    std::vector<TcpOwnerRow> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      MIB_TCPROW_OWNER_PID row;
      std::memcpy(&row, buffer.data() + rowsAt + i * sizeof(row), sizeof(row));
      rows.push_back(tcpOwnerRow(row));
    }
    return rows;
  }
  return plainError("GetExtendedTcpTable kept growing");
}

}  // namespace tavrune::platform::win32
