/*
 * Runs refuseBrowserRequest on hand-made requests and checks which ones come back with a refusal
 * and which come back with an empty optional, meaning the request may go on. A table covers the
 * Origin, Sec-Fetch-Site and Host headers singly and then in pairs; a refused row must carry one
 * fixed 403 answer. The remaining tests cover the port as a parameter and the separate answer for
 * a body that is too large.
 */
#include "service/hub/request_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.h"

namespace tavrune::hub {
namespace {

// The rows below spell this number out in their Host values, so changing it here alone turns the
// accepted Host rows into refusals.
constexpr std::uint16_t kPort = 47123;

struct GuardCase {
  std::string name;
  std::vector<HttpHeader> headers;
  bool refused;
};

TEST(RequestGuardTest, RefusesBrowserMarksAndForeignHosts) {
  const std::vector<GuardCase> cases = {
      {"no headers", {}, false},
      {"unrelated headers", {{"User-Agent", "curl/8"}, {"Accept", "*/*"}}, false},
      {"Origin from a site", {{"Origin", "https://evil.example"}}, true},
      {"Origin null", {{"Origin", "null"}}, true},
      {"Origin empty", {{"Origin", ""}}, true},
      {"Origin of the service itself", {{"origin", "http://127.0.0.1:47123"}}, true},
      {"Sec-Fetch-Site none", {{"Sec-Fetch-Site", "none"}}, false},
      {"Sec-Fetch-Site same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"Sec-Fetch-Site cross-site", {{"sec-fetch-site", "cross-site"}}, true},
      {"Sec-Fetch-Site empty", {{"Sec-Fetch-Site", ""}}, true},
      {"Host 127.0.0.1 with the port", {{"Host", "127.0.0.1:47123"}}, false},
      {"Host localhost with the port", {{"Host", "localhost:47123"}}, false},
      {"Host LOCALHOST with the port", {{"host", "LOCALHOST:47123"}}, false},
      {"Host with surrounding blanks", {{"Host", " localhost:47123\t"}}, false},
      {"Host of another name", {{"Host", "evil.com:47123"}}, true},
      {"Host with another port", {{"Host", "127.0.0.1:8080"}}, true},
      {"Host localhost without port", {{"Host", "localhost"}}, true},
      {"Host 127.0.0.1 without port", {{"Host", "127.0.0.1"}}, true},
      {"Host IPv6 loopback", {{"Host", "[::1]:47123"}}, true},
      {"Host name ending like localhost", {{"Host", "evil-localhost:47123"}}, true},
      {"Host empty", {{"Host", ""}}, true},
      {"Host with a longer port ending in the port", {{"Host", "127.0.0.1:147123"}}, true},
      {"Host with the port twice", {{"Host", "localhost:47123:47123"}}, true},
      {"Host of only the port", {{"Host", ":47123"}}, true},
      {"Host of only the digits", {{"Host", "47123"}}, true},
      {"second Host foreign", {{"Host", "127.0.0.1:47123"}, {"Host", "evil.com:47123"}}, true},
      {"good Host but Origin", {{"Host", "127.0.0.1:47123"}, {"Origin", "x"}}, true},
      {"good Host and Sec-Fetch-Site none",
       {{"Host", "localhost:47123"}, {"Sec-Fetch-Site", "none"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = refuseBrowserRequest(test::request("GET", "/ping", c.headers), kPort);
    // An ASSERT leaves the test at the first wrong row, so the rows after it are not tried.
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 403U);
    EXPECT_EQ(refusal->body, "Forbidden: browser and cross-site requests are not accepted");
    EXPECT_EQ(test::header(*refusal, "Content-Type"), "text/plain; charset=utf-8");
    // This refusal leaves the connection open, unlike the 413 answer below.
    EXPECT_FALSE(refusal->closeConnection);
  }
}

TEST(RequestGuardTest, PortComesFromTheCaller) {
  // "1" is a prefix of "10", so the second check shows that the port is compared in full.
  const auto r = test::request("GET", "/ping", {{"Host", "127.0.0.1:1"}});
  EXPECT_FALSE(refuseBrowserRequest(r, 1).has_value());
  EXPECT_TRUE(refuseBrowserRequest(r, 10).has_value());
}

TEST(RequestGuardTest, BodyTooLargeAnswerClosesTheConnection) {
  const HttpResponse answer = bodyTooLargeAnswer();
  EXPECT_EQ(answer.status, 413U);
  EXPECT_EQ(answer.body, "Request body too large");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(answer.closeConnection);
  EXPECT_EQ(kMaxBodyBytes, 1048576U);
}

}  // namespace
}  // namespace tavrune::hub
