#include "service/hub/product_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_environment.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_processes.h"
#include "fakes/fake_threads.h"
#include "hub_test_support.h"
#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/outbound_mirror.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/dispatch.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"

namespace tavrune::hub {
namespace {

using test::request;

// A log sink on fakes; without ProgramData nothing reaches a file.
class ProductRoutesTest : public ::testing::Test {
 protected:
  HttpResponse send(HttpRequest r) {
    test::CaughtAnswer caught;
    dispatchRequest(table_.value(), std::move(r), caught.respond());
    EXPECT_EQ(caught.calls, 1);
    return caught.response.value_or(HttpResponse{});
  }

  testing::FakeClock clock_;
  testing::FakeFileSystem fs_;
  testing::FakeEnvironment env_;
  testing::FakeThreads threads_;
  logging::HelperLog helperLog_{clock_, fs_, env_, "Tavrune"};
  logging::LogRing ring_;
  logging::OutboundMirror mirror_{helperLog_, ring_, threads_};
  logging::LogSink sink_{ring_, mirror_};
  testing::FakeProcesses processes_{clock_};
  owner::DigestService digests_{fs_, threads_, clock_};
  owner::CoreServices services_{processes_, clock_,
                                threads_,   [this](std::string_view line) { sink_.write(line); },
                                digests_,   owner::admittedDigest()};
  owner::CoreSlot slot_{services_};
  V1Routes v1_{slot_, services_};
  Result<RouteTable> table_ = buildRouteTable(sink_, v1_);
};

TEST_F(ProductRoutesTest, PingAnswersTheAdmittedDigestAndTheProcessEpoch) {
  ASSERT_TRUE(table_.ok()) << table_.error().text;
  const std::string digest(owner::admittedDigest());
  ASSERT_EQ(digest.size(), 64U);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  const HttpResponse first = send(request("GET", "/ping"));
  const HttpResponse second = send(request("GET", "/ping/anything?x=1"));
  for (const auto* answer : {&first, &second}) {
    EXPECT_EQ(answer->status, 200U);
    EXPECT_EQ(answer->body, digest);
    EXPECT_EQ(test::header(*answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(test::header(*answer, "x-pelorin-helper-owner-protocol"), "1");
    EXPECT_EQ(test::header(*answer, "x-pelorin-helper-boot-epoch"),
              std::to_string(helperBootEpoch()));
  }
}

TEST_F(ProductRoutesTest, LogsAnswersTheSinksRing) {
  ASSERT_TRUE(table_.ok());
  EXPECT_EQ(send(request("GET", "/logs")).body, "");
  sink_.write("[helper] startup marker ZQ_HELPER_PORT=47991");
  const HttpResponse answer = send(request("GET", "/logs"));
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.body, "[helper] startup marker ZQ_HELPER_PORT=47991\n");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain");
}

TEST_F(ProductRoutesTest, RoutesWithoutHandlersYetAnswerMethodNotAllowed) {
  ASSERT_TRUE(table_.ok());
  const std::vector<HttpRequest> requests = {
      request("GET", "/pipe-probe"),
      request("POST", "/owner-start", {}, "{"),
      request("POST", "/owner-stop", {{"Content-Type", "text/plain"}}, "x"),
      request("GET", "/nothing"),
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResponse answer = send(r);
    EXPECT_EQ(answer.status, 405U);
    EXPECT_EQ(answer.body, "HTTP method not allowed");
  }
}

TEST_F(ProductRoutesTest, StartAndStopReachTheCoreSlot) {
  ASSERT_TRUE(table_.ok());
  const HttpResponse start = send(request("POST", "/start", {}, R"({"path":"/missing","arg":""})"));
  EXPECT_EQ(start.status, 200U);
  EXPECT_EQ(start.body, digestMismatchText("", owner::admittedDigest()));
  const HttpResponse stop = send(request("POST", "/stop", {}, "ignored"));
  EXPECT_EQ(stop.status, 200U);
  EXPECT_EQ(stop.body, "");
}

TEST_F(ProductRoutesTest, OnlyPingCarriesTheHelperHeaders) {
  ASSERT_TRUE(table_.ok());
  const std::vector<HttpRequest> requests = {
      request("GET", "/logs"),
      request("POST", "/ping"),
      request("POST", "/start", {}, ""),
      request("POST", "/stop"),
      request("POST", "/owner-stop", {}, "[]"),
      request("GET", "/Ping"),
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResponse answer = send(r);
    EXPECT_FALSE(test::header(answer, "x-pelorin-helper-owner-protocol").has_value());
    EXPECT_FALSE(test::header(answer, "x-pelorin-helper-boot-epoch").has_value());
  }
}

}  // namespace
}  // namespace tavrune::hub
