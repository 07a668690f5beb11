// What a connection makes of raw bytes (readRequest) and writes for an answer (renderResponse).
#include "service/hub/http_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "service/hub/refusals.h"

namespace tavrune::hub {
namespace {

// Has no Connection header, so HTTP/1.1's default applies and the case expects keepAlive to be
// true.
const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47991\r\n\r\n";

// One value for each type the tests look for in a RequestReading: ReadRequest, HttpResponse or
// IncompleteRequest.
enum class Kind { Request, Answer, Incomplete };

// The cases fill this aggregate by position, so a Kind::Answer case has to pass fillers for the
// request fields before its status and answerBody. The test compares only the fields of the case's
// own kind, and a new member in the middle would shift the values of the existing cases.
struct ReadCase {
  const char* name;
  std::string bytes;
  // Bounds the body alone, not the head: kPost5 passes with a limit of 5 although its head is far
  // longer than that.
  std::size_t limit;
  Kind kind;
  // Kind::Request
  std::string method{};
  std::string body{};
  bool keepAlive = false;
  // Bytes taken from the front of the input; whatever follows is left for the next request. With
  // kPing + kPost5 it is kPing.size(), so the POST stays untouched.
  std::size_t consumed = 0;
  // Empty when the body was read whole. A body that breaks off or is malformed still gives a
  // request, with the reason held here.
  std::optional<std::string> bodyReadError{};
  // Kind::Answer
  unsigned status = 0;
  std::string answerBody{};
};

class ReadRequestCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequestCases, GivesWhatTheServerWouldHandOnOrAnswer) {
  const ReadCase& c = GetParam();
  const RequestReading reading = readRequest(c.bytes, c.limit);
  switch (c.kind) {
    case Kind::Incomplete:
      EXPECT_TRUE(std::holds_alternative<IncompleteRequest>(reading));
      break;
    case Kind::Answer: {
      const auto* answer = std::get_if<HttpResponse>(&reading);
      // A failed ASSERT returns from the test, which keeps the dereferences below from using a
      // null pointer.
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answerBody);
      // Holds for each refusal, whether 400 or 413: the connection is not kept for another request
      // once one could not be taken.
      EXPECT_TRUE(answer->closeConnection);
      break;
    }
    case Kind::Request: {
      const auto* read = std::get_if<ReadRequest>(&reading);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->request.method, c.method);
      EXPECT_EQ(read->request.body, c.body);
      // False after "Connection: close", for HTTP/1.0, and after a body read error, where the
      // start of a next request is not known.
      EXPECT_EQ(read->keepAlive, c.keepAlive);
      EXPECT_EQ(read->consumed, c.consumed);
      EXPECT_EQ(read->request.bodyReadError, c.bodyReadError);
      break;
    }
  }
}

// The body is exactly five bytes, which lets the cases test both sides of the limit: 5 accepts it,
// 4 gives a 413.
const std::string kPost5 = "POST /stop HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
const std::string kClose = "GET /logs HTTP/1.1\r\nConnection: close\r\n\r\n";
const std::string kHttp10 = "GET /ping HTTP/1.0\r\n\r\n";
// Announces ten bytes and brings five. The case expects those five as the body, all the input
// consumed and "partial message" as the error.
const std::string kHalfBody = "POST /start HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234";
const std::string kChunkedHead = "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
// Chunks of 3 and 2 bytes decode to "abcde". Under a limit of 4 neither chunk is too large alone,
// so the 413 depends on adding them up: 3 + 2 = 5.
const std::string kChunked =
    "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
const std::string kChunkedInCapitals =
    "POST /start HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";

// A POST /stop with the given Transfer-Encoding whose body is a whole GET /logs request.
std::string smuggledRequest(std::string_view coding) {
  // There is no Content-Length either, so a reader that ignored the coding would take the POST as
  // having no body and go on to the GET.
  return "POST /stop HTTP/1.1\r\nTransfer-Encoding: " + std::string(coding) +
         "\r\n\r\nGET /logs HTTP/1.1\r\n\r\n";
}
const std::string kBadTransferEncoding = "Bad request: bad Transfer-Encoding";

// The lambda at the end turns each case's name into part of the test's name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ReadRequestCases,
    ::testing::Values(
        ReadCase{"Get", kPing, kMaxBodyBytes, Kind::Request, "GET", "", true, kPing.size()},
        ReadCase{"PipelinedTakesOnlyTheFirst", kPing + kPost5, kMaxBodyBytes, Kind::Request, "GET",
                 "", true, kPing.size()},
        ReadCase{"ConnectionClose", kClose, kMaxBodyBytes, Kind::Request, "GET", "", false,
                 kClose.size()},
        ReadCase{"Http10ClosesAfterTheAnswer", kHttp10, kMaxBodyBytes, Kind::Request, "GET", "",
                 false, kHttp10.size()},
        ReadCase{"BodyByLength", kPost5 + "GET", kMaxBodyBytes, Kind::Request, "POST", "hello",
                 true, kPost5.size()},
        ReadCase{"ChunkedBody", kChunked, kMaxBodyBytes, Kind::Request, "POST", "abcde", true,
                 kChunked.size()},
        ReadCase{"HeadAtTheLimitOfTheBody", kPost5, 5, Kind::Request, "POST", "hello", true,
                 kPost5.size()},
        ReadCase{"HalfABodyIsABodyReadError", kHalfBody, kMaxBodyBytes, Kind::Request, "POST",
                 "01234", false, kHalfBody.size(), "partial message"},
        // The bad chunk's bytes are not taken.
        ReadCase{"BadChunkIsABodyReadError", kChunkedHead + "zz\r\n", kMaxBodyBytes, Kind::Request,
                 "POST", "", false, kChunkedHead.size(), "bad chunk"},
        ReadCase{"NothingAtAll", "", kMaxBodyBytes, Kind::Incomplete},
        ReadCase{"HalfAHead", "GET /ping HTTP/1.1\r\nHost: 127.", kMaxBodyBytes, Kind::Incomplete},
        ReadCase{"DeclaredLengthOverTheLimit", kPost5, 4, Kind::Answer, "", "", false, 0,
                 std::nullopt, 413, std::string(kBodyTooLargeText)},
        ReadCase{"ChunksOverTheLimit", kChunked, 4, Kind::Answer, "", "", false, 0, std::nullopt,
                 413, std::string(kBodyTooLargeText)},
        ReadCase{"UnreadableHead", "GET /ping HTTP/9.9 x\r\n\r\n", kMaxBodyBytes, Kind::Answer, "",
                 "", false, 0, std::nullopt, 400, "Bad request: bad version"},
        // Transfer-Encodings the body's length cannot be taken from: what follows the head would
        // otherwise be read as a next request.
        ReadCase{"NotQuiteChunked", smuggledRequest("xchunked"), kMaxBodyBytes, Kind::Answer, "",
                 "", false, 0, std::nullopt, 400, kBadTransferEncoding},
        ReadCase{"ChunkedThenIdentity", smuggledRequest("chunked, identity"), kMaxBodyBytes,
                 Kind::Answer, "", "", false, 0, std::nullopt, 400, kBadTransferEncoding},
        ReadCase{"AnotherCodingBeforeChunked", smuggledRequest("gzip, chunked"), kMaxBodyBytes,
                 Kind::Answer, "", "", false, 0, std::nullopt, 400, kBadTransferEncoding},
        ReadCase{"IdentityWithALength",
                 "POST /stop HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: "
                 "5\r\n\r\nhello",
                 kMaxBodyBytes, Kind::Answer, "", "", false, 0, std::nullopt, 400,
                 kBadTransferEncoding},
        ReadCase{"ChunkedOnASecondLine",
                 "POST /stop HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n0\r\n\r\n",
                 kMaxBodyBytes, Kind::Answer, "", "", false, 0, std::nullopt, 400,
                 kBadTransferEncoding},
        // A coding's name is case-insensitive (RFC 9112 7): still exactly one chunked coding.
        ReadCase{"ChunkedInCapitals", kChunkedInCapitals, kMaxBodyBytes, Kind::Request, "POST",
                 "abcde", true, kChunkedInCapitals.size()},
        ReadCase{"ChunkedInCapitalsThenIdentity", smuggledRequest("Chunked, identity"),
                 kMaxBodyBytes, Kind::Answer, "", "", false, 0, std::nullopt, 400,
                 kBadTransferEncoding}),
    [](const auto& p) { return std::string(p.param.name); });

// A client may announce a body of nearly the limit and send a few bytes of it: what the server
// stores of that body is the bytes that came, not the announced length.
TEST(ReadRequest, AnAnnouncedLengthReservesNothingBeyondTheBytesThatCame) {
  // The announced length equals kMaxBodyBytes and is still accepted, since the limit itself is
  // allowed.
  const std::string head =
      "POST /start HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n";
  const RequestReading reading = readRequest(head + "{\"pa");
  const auto* read = std::get_if<ReadRequest>(&reading);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->request.body, "{\"pa");
  EXPECT_EQ(read->request.bodyReadError, "partial message");
  // Capacity is checked because the size would be 4 even if room for the whole announced length
  // had been reserved.
  EXPECT_LT(read->request.body.capacity(), std::size_t{4096});
}

// The answer carries only a status, one header and a body; the reason phrase and Content-Length
// are expected to be added from these, 23 being the length of the body text.
TEST(RenderResponse, WritesStatusHeadersLengthConnectionAndBody) {
  HttpResponse answer;
  answer.status = 405;
  answer.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  answer.body = "HTTP method not allowed";
  EXPECT_EQ(renderResponse(answer, AfterAnswer::Close),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 23\r\n\r\nHTTP method not allowed");
  // The same answer kept alive differs only in lacking the Connection line, as HTTP/1.1
  // connections persist by default.
  EXPECT_EQ(renderResponse(answer, AfterAnswer::KeepAlive),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 23\r\n\r\nHTTP method not allowed");
}

}  // namespace
}  // namespace tavrune::hub
