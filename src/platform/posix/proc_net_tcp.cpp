/*
 * Looks up one connection in the text of the kernel's TCP table and returns its inode. Lines are
 * cut off the front of the view one by one, split at spaces, and their two address fields decoded
 * and compared with the endpoints asked for. The fields are views into the caller's text, which
 * must stay alive during the search. A match does not end the search, because a second one voids
 * the answer.
 */
#include "platform/posix/proc_net_tcp.h"

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrune::platform::posix {
namespace {

std::vector<std::string_view> tcpTableFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ')
      ++at;
    const std::size_t end = line.find(' ', at);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    // Trailing spaces leave `at` at the end of the line, so without this check they would add an
    // empty field.
    if (stop > at) fields.push_back(line.substr(at, stop - at));
    at = stop;
  }
  return fields;
}

// from_chars stops at the first character that is no digit, so `end` is compared to refuse text
// such as "12x"; a number too large for T is an error, not a wrapped value.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// For example "0100007F:1F90" has 8 + 1 + 4 = 13 characters and port 0x1F90 = 8080.
std::optional<Ipv4Endpoint> parseTcpTableEndpoint(std::string_view text) {
  if (text.size() != 13 || text[8] != ':') return std::nullopt;
  const auto address = parseNumber<std::uint32_t>(text.substr(0, 8), 16);
  const auto port = parseNumber<std::uint16_t>(text.substr(9), 16);
  if (!address || !port) return std::nullopt;
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &*address, sizeof(*address));  // kept in memory order
  endpoint.port = *port;
  return endpoint;
}

}  // namespace

std::optional<std::uint64_t> socketInodeOf(std::string_view procNetTcp, const Ipv4Endpoint& local,
                                           const Ipv4Endpoint& remote) {
  constexpr std::size_t kLocalField = 1;
  constexpr std::size_t kRemoteField = 2;
  constexpr std::size_t kInodeField = 9;
  std::optional<std::uint64_t> found;
  bool heading = true;
  while (!procNetTcp.empty()) {
    const std::size_t end = procNetTcp.find('\n');
    const std::string_view line = procNetTcp.substr(0, end);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, which would remove
    // nothing and loop forever.
    procNetTcp.remove_prefix(end == std::string_view::npos ? procNetTcp.size() : end + 1);
    if (std::exchange(heading, false)) continue;
    const auto fields = tcpTableFields(line);
    if (fields.size() <= kInodeField) continue;
    const auto lineLocal = parseTcpTableEndpoint(fields[kLocalField]);
    const auto lineRemote = parseTcpTableEndpoint(fields[kRemoteField]);
    if (!lineLocal || !lineRemote || *lineLocal != local || *lineRemote != remote) continue;
    const auto inode = parseNumber<std::uint64_t>(fields[kInodeField], 10);
    if (!inode || *inode == 0 || found) return std::nullopt;
    found = inode;
  }
  return found;
}

}  // namespace tavrune::platform::posix
