#include "watchdog/proxy_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrune::watchdog {
namespace {

std::string show(const std::optional<ProxyEndpoint>& e) {
  return e ? "[" + e->host + "]:" + std::to_string(e->port) : "none";
}

std::string show(const std::vector<ProxyEndpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints)
    out += show(e) + " ";
  return out;
}

TEST(ParseProxyEndpoint, ReadsOneAddress) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "[127.0.0.1]:8080"},
      {"localhost : 8080", "[localhost]:8080"},
      {" localhost : 8080 ", "[localhost]:8080"},
      {"\t127.0.0.1:8080\u3000", "[127.0.0.1]:8080"},
      {"127.0.0.1:+8080", "[127.0.0.1]:8080"},
      {"127.0.0.1:08080", "[127.0.0.1]:8080"},
      {"127.0.0.1:1", "[127.0.0.1]:1"},
      {"127.0.0.1:65535", "[127.0.0.1]:65535"},
      {"127.0.0.1:0", "none"},
      {"127.0.0.1:65536", "none"},
      {"127.0.0.1:99999999999999999999", "none"},
      {"127.0.0.1:", "none"},
      {"127.0.0.1:+", "none"},
      {"127.0.0.1:-1", "none"},
      {"127.0.0.1:80a", "none"},
      {"127.0.0.1:8 0", "none"},
      {"127.0.0.1", "none"},
      {":8080", "none"},
      {" : 8080", "none"},
      // The host ends at the first ':', so a bare IPv6 address leaves an empty host.
      {"::1:8080", "none"},
      {"[::1]:8080", "[::1]:8080"},
      {"[]:8080", "[]:8080"},
      {"[ ::1 ]:8080", "[ ::1 ]:8080"},
      {"[::1]: 8080", "none"},
      {"[::1] :8080", "none"},
      {"[::1]8080", "none"},
      {"[::1]", "none"},
      {"[::1:8080", "none"},
      // One scheme is removed, case-sensitively, and nothing is trimmed after it.
      {"http://127.0.0.1:3128", "[127.0.0.1]:3128"},
      {"https://127.0.0.1:3128", "[127.0.0.1]:3128"},
      {"socks5://127.0.0.1:1080", "[127.0.0.1]:1080"},
      {"socks://127.0.0.1:1080", "[127.0.0.1]:1080"},
      {"socks5://[::1]:1080", "[::1]:1080"},
      {"socks5:// [::1]:1080", "none"},
      {"socks5:// 127.0.0.1:1080", "[127.0.0.1]:1080"},
      {"HTTP://127.0.0.1:3128", "none"},
      {"http://http://127.0.0.1:3128", "none"},
      {"socks5://", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parseProxyEndpoint(c.in)), c.expected);
  }
}

TEST(ParseProxyServer, ReadsOneAddressOrAPerProtocolList) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "[127.0.0.1]:8080 "},
      {"  127.0.0.1:8080 ", "[127.0.0.1]:8080 "},
      {"http=127.0.0.1:8080;https=127.0.0.1:8080", "[127.0.0.1]:8080 [127.0.0.1]:8080 "},
      {"http=127.0.0.1:8080;https=10.0.0.2:8080", "[127.0.0.1]:8080 [10.0.0.2]:8080 "},
      // Pieces split at white space as well; empty pieces are skipped.
      {"http=127.0.0.1:1 https=[::1]:2;;socks=localhost:3;",
       "[127.0.0.1]:1 [::1]:2 [localhost]:3 "},
      {"http=127.0.0.1:1\u2028https=127.0.0.1:2", "[127.0.0.1]:1 [127.0.0.1]:2 "},
      // Only the text after the first '=' is the address; the protocol is not looked at.
      {"=127.0.0.1:1", "[127.0.0.1]:1 "},
      {"anything=127.0.0.1:1", "[127.0.0.1]:1 "},
      // A bad piece makes the whole list empty.
      {"http=127.0.0.1:8080;garbage", ""},
      {"http=127.0.0.1:8080;https=", ""},
      {"http=127.0.0.1:8080;https=127.0.0.1:0", ""},
      {"http=a=127.0.0.1:8080", "[a=127.0.0.1]:8080 "},
      // A space inside "localhost : 8080" splits the per-protocol form into bad pieces.
      {"http=localhost : 8080", ""},
      {"127.0.0.1:0", ""},
      {"socks5://", ""},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parseProxyServer(c.in)), c.expected);
  }
}

TEST(IsLoopbackHost, AcceptsOnlyTheLoopbackNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"loopback", true},
      {"LOOPBACK", true},
      // KELVIN SIGN lower-cases to "k" under full Unicode lower-casing.
      {"LOOPBAC\u212A", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"127.000.000.001", true},
      {"127.+1.+0.+1", true},
      {"127.0.0.256", false},
      {"127.0.0.-1", false},
      {"127.1", false},
      {"127.0.0.1.", false},
      {"127.0.0.1.1", false},
      {"127.0..1", false},
      {"127.0.0.+", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"127.0.0.0x1", false},
      {"128.0.0.1", false},
      {"[::1]", false},
      {"::1%1", false},
      {"0:0:0:0:0:0:0:01", false},
      {"::ffff:127.0.0.1", false},
      {"localhost.", false},
      {"localhost.localdomain", false},
      {"10.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace tavrune::watchdog
