/*
 * Checks route matching in three steps: building a RouteTable, cutting the first segment out of a
 * request target, and choosing a route. RouteTable::create gives a table or an error that names
 * the bad segment; matchRequest then gives a RouteAction to run or a Rejection with a status.
 * statusOf folds both outcomes into one number, so the tags set by answersWith show which entry
 * was picked.
 */
#include "service/hub/route_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "service/hub/route_handlers.h"

namespace tavrune::hub {
namespace {

TEST(RouteTableTest, RefusesEmptySegmentsAndSegmentsWithSlash) {
  const auto answer = [](Respond respond) { respond(HttpResponse{}); };
  EXPECT_TRUE(RouteTable::create({{"GET", "ping", plainRoute(answer)}}).ok());

  // The message counts routes from 1, unwired ones included: the empty segment is the second entry
  // and is reported as route 2.
  const auto empty = RouteTable::create({{"GET", "ping", {}}, {"GET", "", plainRoute(answer)}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "invalid route segment `` of route 2: it is empty");

  const auto slash = RouteTable::create({{"POST", "owner/start", plainRoute(answer)}});
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().text, "invalid route segment `owner/start` of route 1: it holds \"/\"");
}

TEST(RouteTableTest, FirstPathSegmentIsTheTextUpToTheNextSlashWithoutQuery) {
  // The segment is raw text, so case and percent escapes stay as sent. A target without a leading
  // slash has no segment at all, while "/" has an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/ping", "ping"},
      {"/ping/", "ping"},
      {"/ping/extra/more", "ping"},
      {"/ping?x=1", "ping"},
      {"/ping?x=/y", "ping"},
      {"/ping/extra?x=1", "ping"},
      {"/Ping", "Ping"},
      {"/p%69ng", "p%69ng"},
      {"/", ""},
      {"/?ping", ""},
      {"//ping", ""},
      {"ping", std::nullopt},
      {"*", std::nullopt},
      {"http://127.0.0.1/ping", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, segment] : cases) {
    SCOPED_TRACE(target);
    const auto found = firstPathSegment(target);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, segment);
  }
}

// Each route answers with its own number, so a test sees which route took the request.
RouteHandler answersWith(unsigned tag) {
  return plainRoute([tag](Respond respond) {
    HttpResponse r;
    r.status = tag;
    respond(std::move(r));
  });
}

// Returns a rejection's status or the tag of the route that ran; 0 means the action returned
// without answering.
unsigned statusOf(const RouteTable& table, const HttpRequest& request) {
  const RouteOutcome outcome = matchRequest(table, request);
  if (const auto* rejection = std::get_if<Rejection>(&outcome)) return rejection->status;
  test::CaughtAnswer caught;
  std::get<RouteAction>(outcome)(caught.respond());
  return caught.response ? caught.response->status : 0;
}

TEST(RouteTableTest, FirstRouteThatMatchesMethodAndSegmentAnswers) {
  // Tags 1 and 3 share method and segment, so the answer 1 shows that the earlier entry wins.
  const auto table = RouteTable::create({{"GET", "a", answersWith(1)},
                                         {"POST", "a", answersWith(2)},
                                         {"GET", "a", answersWith(3)},
                                         {"GET", "b", {}},
                                         {"GET", "b", answersWith(5)}});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(statusOf(*table, test::request("GET", "/a")), 1U);
  EXPECT_EQ(statusOf(*table, test::request("POST", "/a/x")), 2U);
  // An unwired route does not take the request; a later route with the same segment does.
  EXPECT_EQ(statusOf(*table, test::request("GET", "/b")), 5U);
  EXPECT_EQ(statusOf(*table, test::request("HEAD", "/a")), 405U);
  EXPECT_EQ(statusOf(*table, test::request("get", "/a")), 405U);
}

TEST(RouteTableTest, UnwiredRoutesStillRejectOtherMethodsAsMethodNotAllowed) {
  // Only GET routes are wired; the unwired POST route is what turns GET /unknown into 405.
  const auto table = RouteTable::create({{"GET", "a", answersWith(1)}, {"POST", "b", {}}});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(statusOf(*table, test::request("GET", "/unknown")), 405U);
  // The unwired POST entry cannot answer, and the wired GET entry refuses the method, which leaves
  // 405.
  EXPECT_EQ(statusOf(*table, test::request("POST", "/b")), 405U);

  // With GET entries alone, no entry refuses the method of a GET request, so a miss stays 404.
  const auto onlyGet = RouteTable::create({{"GET", "a", answersWith(1)}, {"GET", "b", {}}});
  ASSERT_TRUE(onlyGet.ok());
  EXPECT_EQ(statusOf(*onlyGet, test::request("GET", "/b")), 404U);
  EXPECT_EQ(statusOf(*RouteTable::create({}), test::request("GET", "/a")), 404U);
}

}  // namespace
}  // namespace tavrune::hub
