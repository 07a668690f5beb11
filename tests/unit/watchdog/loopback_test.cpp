/*
 * Checks which host spellings isLoopbackHost() accepts, by running a table of accepted and refused
 * strings through it.
 */
#include "watchdog/loopback.h"

#include <gtest/gtest.h>

namespace tavrune::watchdog {
namespace {

TEST(IsLoopbackHost, AcceptsOnlyTheLoopbackNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // Spelling decides, not the address meant: "0:0:0:0:0:0:0:1" passes, but the same address ending
  // in "01" does not. IPv4 needs four decimal parts, the first being 127 and the others at most
  // 255; leading zeros and plus signs are tolerated, blanks and the short form "127.1" are not.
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
