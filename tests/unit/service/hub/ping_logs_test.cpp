/*
 * Drives the ping and logs handlers directly, with no server and no route table. Each test builds
 * a handler from a small callable, runs it through call(), and compares the status, headers and
 * body of the answer it gave. The callables hold references to a local clock, epoch or ring, so
 * those locals must outlive the handler. The longer tests reuse one handler over several calls,
 * which shows what is fixed for good and what is read anew per request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "hub_test_support.h"
#include "logging/log_ring.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/logs_route.h"
#include "service/hub/ping_route.h"

namespace tavrune::hub {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Expects exactly one answer per run. If none came, value_or supplies an empty HttpResponse, so
// the test goes on to fail its own checks instead of reading an empty optional.
HttpResponse call(const RouteAction& handler) {
  test::CaughtAnswer caught;
  handler(caught.respond());
  EXPECT_EQ(caught.calls, 1);
  return caught.response.value_or(HttpResponse{});
}

TEST(PingRouteTest, AnswersDigestWithBothHelperHeaders) {
  // The epoch here is 2^64 - 4, above the signed 64-bit range and too large for a double to hold
  // exactly, so the header matches only if the value stays unsigned all the way to text.
  const HttpResponse answer =
      call(makePingHandler(kDigest, [] { return 18446744073709551612ULL; }));
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, kDigest);
  ASSERT_EQ(answer.headers.size(), 3U);
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(test::header(answer, "x-pelorin-helper-owner-protocol"), "1");
  EXPECT_EQ(test::header(answer, "x-pelorin-helper-boot-epoch"), "18446744073709551612");
  EXPECT_FALSE(answer.closeConnection);
}

TEST(PingRouteTest, TwoRequestsCarryTheSameEpoch) {
  testing::FakeClock clock;
  const BootEpoch epoch(clock, [] { return std::uint32_t{4242}; });
  const RouteAction ping = makePingHandler(kDigest, [&epoch] { return epoch.value(); });

  const platform::SystemTime firstUse = clock.systemNow();
  const HttpResponse first = call(ping);
  // The clock moves between the requests, so an epoch computed anew for the second one would start
  // from a later time than firstUse.
  clock.advance(std::chrono::minutes(3));
  const HttpResponse second = call(ping);
  const std::string expected = std::to_string(computeBootEpoch(firstUse, 4242));
  EXPECT_EQ(test::header(first, "x-pelorin-helper-boot-epoch"), expected);
  EXPECT_EQ(test::header(second, "x-pelorin-helper-boot-epoch"), expected);
  EXPECT_EQ(second.body, first.body);
}

TEST(LogsRouteTest, JoinsEntriesWithOneLineFeedBetweenThem) {
  struct Case {
    std::vector<std::string> entries;
    std::string body;
  };
  // The separator goes between entries and is added to any line feed an entry already ends with,
  // so "a\n" and "b\n" are parted by an empty line. An empty entry still counts: "no newline"
  // followed by "" gives "no newline\n".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"[helper] startup marker ZQ_HELPER_PORT=47991\n"},
       "[helper] startup marker ZQ_HELPER_PORT=47991\n"},
      {{"a\n", "b\n", "c\n"}, "a\n\nb\n\nc\n"},
      {{"no newline", ""}, "no newline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    logging::LogRing ring;
    for (const std::string& entry : c.entries)
      ring.push(entry);
    const HttpResponse answer = call(
        makeLogsHandler([&ring](std::string_view separator) { return ring.joined(separator); }));
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.body, c.body);
    ASSERT_EQ(answer.headers.size(), 1U);
    EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain");
  }
}

TEST(LogsRouteTest, ServesTheLastHundredEntriesOfTheRingOldestFirst) {
  logging::LogRing ring;
  const RouteAction logs =
      makeLogsHandler([&ring](std::string_view separator) { return ring.joined(separator); });
  EXPECT_EQ(call(logs).body, "");

  ring.push("line 0\n");
  EXPECT_EQ(call(logs).body, "line 0\n");

  for (int i = 1; i < 150; ++i)
    ring.push("line " + std::to_string(i) + "\n");
  std::string expected;
  for (int i = 50; i < 150; ++i) {
    if (i != 50) expected += "\n";
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(call(logs).body, expected);
}

}  // namespace
}  // namespace tavrune::hub
