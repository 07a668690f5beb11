// The bytes written for an answer, checked against what Boost.Beast's own serializer writes for
// the same message.
#include "service/hub/response_bytes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

namespace tavrune::hub {
namespace {

namespace http = boost::beast::http;

// Builds the reference bytes. The body is set before prepare_payload because that call derives
// Content-Length from it, and the version before keep_alive because the Connection field depends
// on it: in HTTP/1.1 staying open is the default and needs no field, while closing adds one.
std::string beastBytes(const HttpResponse& answer, bool keepAlive) {
  http::response<http::string_body> message;
  message.version(11);
  message.result(answer.status);
  // insert, unlike set, adds a field instead of replacing one of the same name.
  for (const HttpHeader& header : answer.headers)
    message.insert(header.name, header.value);
  message.body() = answer.body;
  message.keep_alive(keepAlive);
  message.prepare_payload();
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

HttpResponse answerOf(unsigned status, std::vector<HttpHeader> headers, std::string body) {
  HttpResponse answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

TEST(ResponseBytes, AreTheBytesBeastWritesForTheSameMessage) {
  // The binary body is built with an explicit length of 4, since a plain literal would end at its
  // leading NUL. 599 has no standard reason phrase, and the last row pairs an empty header value
  // with a 70000-byte body.
  const std::vector<HttpResponse> answers = {
      answerOf(200, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(64, 'a')),
      answerOf(200,
               {{"Content-Type", "text/plain; charset=utf-8"},
                {"x-owner-protocol", "1"},
                {"x-boot-epoch", "1734700000000"}},
               "digest"),
      answerOf(200, {{"Content-Type", "application/json"}}, R"({"a":1})"),
      answerOf(200, {}, ""),
      answerOf(403, {{"Content-Type", "text/plain; charset=utf-8"}}, "Forbidden"),
      answerOf(404, {}, "not found"),
      answerOf(405, {{"Allow", "GET"}}, "HTTP method not allowed"),
      answerOf(413, {{"Content-Type", "text/plain; charset=utf-8"}}, "Request body too large"),
      answerOf(415, {}, "x"),
      answerOf(500, {}, "The request was not answered"),
      answerOf(503, {}, ""),
      answerOf(599, {}, "a status without a reason phrase"),
      answerOf(200, {{"Content-Type", "application/octet-stream"}}, std::string("\0\r\n\xff", 4)),
      answerOf(200, {{"X-Empty", ""}}, std::string(70000, 'z')),
  };
  for (const HttpResponse& answer : answers) {
    for (const AfterAnswer after : {AfterAnswer::KeepAlive, AfterAnswer::Close}) {
      const bool keepAlive = after == AfterAnswer::KeepAlive;
      SCOPED_TRACE(std::to_string(answer.status) + (keepAlive ? " kept" : " closed") + " " +
                   std::to_string(answer.headers.size()) + " headers");
      // A fresh string for each round, because appendResponseBytes adds to what is there.
      std::string bytes;
      appendResponseBytes(bytes, answer, after);
      EXPECT_EQ(bytes, beastBytes(answer, keepAlive));
    }
  }
}

TEST(ResponseBytes, AreAppendedAfterWhatTheBufferHolds) {
  // The output follows "kept" directly, without a separator. The literal also fixes the form of a
  // kept-alive answer: a one-byte body gives Content-Length: 1 and no Connection field.
  std::string bytes = "kept";
  appendResponseBytes(bytes, answerOf(200, {}, "b"), AfterAnswer::KeepAlive);
  EXPECT_EQ(bytes, "keptHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
}

}  // namespace
}  // namespace tavrune::hub
