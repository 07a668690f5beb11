/*
 * Checks the refusals given to HTTP requests: a 403 from refuseBrowserRequest when the headers
 * carry browser marks or a foreign host, a 413 for a body over the cap, and the answers for route
 * rejections. Route rejections are built by small factory functions, merged two at a time by
 * combineRejections and turned into a response by rejectionAnswer, so the merge and the final text
 * are tested apart. A parameterised test at the end feeds header values to isJsonContentType. The
 * tests share no mutable state and need no order among themselves.
 */
#include "service/hub/refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.h"

namespace tavrune::hub {
namespace {

// ---- Before routing: the browser guard and the body size cap ---------------------------------

constexpr std::uint16_t kPort = 47123;

// One set of headers and whether it must be refused. The headers are a list because a name may
// occur twice, as in the case where a good Host is followed by a foreign one.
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
    ASSERT_EQ(refusal.has_value(), c.refused);
    // Accepted cases have no response to inspect, and dereferencing an empty optional would be
    // undefined.
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 403U);
    EXPECT_EQ(refusal->body, "Forbidden: browser and cross-site requests are not accepted");
    EXPECT_EQ(test::header(*refusal, "Content-Type"), "text/plain; charset=utf-8");
    // The connection may stay open after this 403, unlike after the 413 for a large body.
    EXPECT_FALSE(refusal->closeConnection);
  }
}

// One Host value passes for port 1 and fails for port 10, so the port comes from the argument and
// is compared in full: the digit 1 is merely the start of 10.
TEST(RequestGuardTest, PortComesFromTheCaller) {
  const auto r = test::request("GET", "/ping", {{"Host", "127.0.0.1:1"}});
  EXPECT_FALSE(refuseBrowserRequest(r, 1).has_value());
  EXPECT_TRUE(refuseBrowserRequest(r, 10).has_value());
}

// This answer is built without looking at a request. The last check fixes the cap at 1048576
// bytes, which is 1024 * 1024.
TEST(RequestGuardTest, BodyTooLargeAnswerClosesTheConnection) {
  const HttpResponse answer = bodyTooLargeAnswer();
  EXPECT_EQ(answer.status, 413U);
  EXPECT_EQ(answer.body, "Request body too large");
  EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(answer.closeConnection);
  EXPECT_EQ(kMaxBodyBytes, 1048576U);
}

// ---- Route rejections ------------------------------------------------------------------------

struct CombineCase {
  const char* name;
  Rejection earlier;
  Rejection later;
  Rejection kept;
};

// Kind is compared before status: a body error with 400 beats method not allowed with 405,
// although its number is lower. Between body and media type errors the higher status wins, so 415
// beats 400 from either side. On a tie the earlier one is kept.
TEST(RejectionTest, CombinesPairwiseByKindThenStatusThenOrder) {
  const Rejection nf = notFound();
  const Rejection mna = methodNotAllowed();
  const Rejection media = unsupportedMediaType();
  const Rejection bad = bodyDeserializeError("first");
  // Same kind and status as the one above, so the detail text is what shows which of the two was
  // kept.
  const Rejection bad2 = bodyDeserializeError("second");
  const Rejection read = bodyReadError("cut");
  const std::vector<CombineCase> cases = {
      {"not found gives way to method not allowed", nf, mna, mna},
      {"... also when it comes later", mna, nf, mna},
      {"not found gives way to a body error", nf, bad, bad},
      {"method not allowed gives way to a body error", mna, bad, bad},
      {"... also when the body error came first", bad, mna, bad},
      {"method not allowed gives way to a media type error", mna, media, media},
      {"higher status wins", bad, media, media},
      {"higher status wins when earlier", media, read, media},
      {"equal status: the earlier stays", bad, bad2, bad},
      {"equal status, other kind: the earlier stays", read, bad, read},
      {"two not found stay not found", nf, nf, nf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combineRejections(c.earlier, c.later), c.kept);
  }
}

TEST(RejectionTest, AnswersCarryStatusTextAndPlainTextType) {
  // The table holds the rejections that answer with a text; not found has its own test because its
  // answer has neither body nor type.
  struct Expected {
    Rejection rejection;
    unsigned status;
    std::string body;
  };
  const std::vector<Expected> cases = {
      {methodNotAllowed(), 405, "HTTP method not allowed"},
      {unsupportedMediaType(), 415, "The request's content-type is not supported"},
      {bodyDeserializeError("missing field `arg`"), 400,
       "Request body deserialize error: missing field `arg`"},
      {bodyReadError("connection reset"), 400, "Request body read error: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse answer = rejectionAnswer(c.rejection);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(test::header(answer, "Content-Type"), "text/plain; charset=utf-8");
    // Content-Type must be the sole header, so an extra one added to these answers fails here.
    EXPECT_EQ(answer.headers.size(), 1U);
    EXPECT_FALSE(answer.closeConnection);
  }
}

TEST(RejectionTest, NotFoundAnswersEmpty404WithoutContentType) {
  const HttpResponse answer = rejectionAnswer(notFound());
  EXPECT_EQ(answer.status, 404U);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(answer.headers.empty());
}

// ---- The Content-Type rule --------------------------------------------------------------------

struct ContentTypeCase {
  // A std::string and not a C string, so that a value can hold a NUL byte.
  std::string value;
  bool json;
};

// Needs no members of its own; the base class supplies GetParam().
class ContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

// The quotes in the failure message make an empty value or outer blanks visible.
TEST_P(ContentTypeTest, IsJsonOnlyForApplicationJsonWithOptionalSuffixAndParameters) {
  EXPECT_EQ(isJsonContentType(GetParam().value), GetParam().json) << "'" << GetParam().value << "'";
}

// Each value becomes a test of its own, so one failure does not hide the rest. A suffix after json
// is accepted (json+x) but json as the suffix of another subtype is not (problem+json). Outer
// blanks and a bare trailing semicolon pass, while a parameter needs both a name and a value. The
// last case gives its length, 17, as 16 characters plus the NUL: without it the string would end
// before the NUL and equal the accepted application/json.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentTypeTest,
    ::testing::Values(
        ContentTypeCase{"application/json", true},
        ContentTypeCase{"application/json; charset=utf-8", true},
        ContentTypeCase{"Application/JSON; charset=utf-8", true},
        ContentTypeCase{"APPLICATION/JSON", true}, ContentTypeCase{"application/json+x", true},
        ContentTypeCase{"application/json;charset=\"utf-8\"", true},
        ContentTypeCase{"application/json ;\tcharset=utf-8 ; q=\"a\\\"b\"", true},
        ContentTypeCase{"  application/json  ", true}, ContentTypeCase{"application/json;", true},
        ContentTypeCase{"application/problem+json", false},
        ContentTypeCase{"application/jsonx", false}, ContentTypeCase{"application/x-json", false},
        ContentTypeCase{"text/plain", false}, ContentTypeCase{"text/json", false},
        ContentTypeCase{"*/*", false}, ContentTypeCase{"application/*", false},
        ContentTypeCase{"application", false}, ContentTypeCase{"application/", false},
        ContentTypeCase{"/json", false}, ContentTypeCase{"", false},
        ContentTypeCase{"application /json", false},
        ContentTypeCase{"application/json charset=utf-8", false},
        ContentTypeCase{"application/json; charset", false},
        ContentTypeCase{"application/json; charset=", false},
        ContentTypeCase{"application/json; charset=\"utf-8", false},
        ContentTypeCase{"application/json; charset=utf-8\x01", false},
        ContentTypeCase{"application/json; charset=\xC3\xA9", false},
        ContentTypeCase{"application/json\r\n", false},
        ContentTypeCase{std::string("application/json\0", 17), false}));

}  // namespace
}  // namespace tavrune::hub
