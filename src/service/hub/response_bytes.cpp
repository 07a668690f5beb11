/*
 * Formats an answer as HTTP/1.1 bytes at the end of a caller's buffer, keeping what the buffer
 * already holds. The head writer puts out the status line, the headers and the length of the body;
 * the full writer runs it and then adds the body itself. Both reserve room first from the same
 * size estimate.
 */
#include "service/hub/response_bytes.h"

#include <array>
#include <charconv>
#include <ostream>  // needed by Beast's headers, which use it without including it
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace tavrune::hub {
namespace {

void appendNumber(std::string& out, std::size_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Room for the head's bytes, so that it is written without growing the buffer on the way.
std::size_t headSize(const HttpResponse& answer, std::string_view reason) {
  // 64 covers the fixed text: with a three-digit status and "Connection: close" that text takes 54
  // bytes, which leaves ten for the digits of the length.
  std::size_t size = 64 + reason.size();
  for (const HttpHeader& header : answer.headers)
    size += header.name.size() + header.value.size() + 4;
  return size;
}

std::string_view reasonOf(unsigned status) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

}  // namespace

void appendResponseHead(std::string& out, const HttpResponse& answer, AfterAnswer after) {
  const std::string_view reason = reasonOf(answer.status);
  out.reserve(out.size() + headSize(answer, reason));

  out.append("HTTP/1.1 ");
  appendNumber(out, answer.status);
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const HttpHeader& header : answer.headers)
    appendHeader(out, header.name, header.value);
  if (after == AfterAnswer::Close) appendHeader(out, "Connection", "close");
  out.append("Content-Length: ");
  appendNumber(out, answer.body.size());
  out.append("\r\n\r\n");
}

void appendResponseBytes(std::string& out, const HttpResponse& answer, AfterAnswer after) {
  // Reserves for head and body together, so the smaller reserve inside appendResponseHead finds
  // the room already there.
  out.reserve(out.size() + headSize(answer, reasonOf(answer.status)) + answer.body.size());
  appendResponseHead(out, answer, after);
  out.append(answer.body);
}

}  // namespace tavrune::hub
