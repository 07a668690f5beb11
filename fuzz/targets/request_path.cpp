// The whole request path from raw bytes: the HTTP parsing with the server's limits, the browser
// guard, routing with rejection combining, body decoding into every parameter record, and the
// handlers of every wired route over a world of fakes (fuzz_world.h).
//
// The input is what a client sends on one connection before it closes its sending side; the
// requests in it are served one after the other as long as the connection stays open. Properties
// checked for every request:
//  - the server either answers it itself (400, 413) or hands it on, and a handed-on request is
//    answered exactly once;
//  - every answer is one the API gives: status 200, 400, 403, 405, 413 or 415 (never 404 or
//    500), one Content-Type of the API's, the fixed texts of the rejections, and JSON answers
//    that carry the world's boot epoch beside their "status";
//  - a request that carries an Origin header is refused with 403;
//  - the bytes written for an answer carry its status and a Content-Length equal to its body;
//  - at no moment do two of the cores the world created run at once.
//
// With TAVRUNE_FUZZ_TRACE set in the environment every answer is printed to standard error, to
// see what an input (a crash, a seed) does: fuzz_request_path INPUT.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_world.h"
#include "service/hub/answers.h"
#include "service/hub/http_server.h"
#include "service/hub/refusals.h"

namespace tavrune::fuzzing {
namespace {

// A connection's requests beyond this are not looked at; the properties are per request.
constexpr int kMaxRequestsPerInput = 8;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string contentTypeOf(const hub::HttpResponse& answer) {
  std::string found;
  int count = 0;
  for (const auto& header : answer.headers) {
    if (header.name == hub::kContentTypeHeader) {
      found = header.value;
      ++count;
    }
  }
  fuzzCheck(count == 1, "an answer carries exactly one Content-Type", std::to_string(count));
  return found;
}

void checkAnswer(const hub::HttpResponse& answer) {
  const std::string contentType = contentTypeOf(answer);
  const std::string_view body = answer.body;
  switch (answer.status) {
    case 200: {
      fuzzCheck(contentType == hub::kTextPlainUtf8 || contentType == hub::kApplicationJson ||
                    contentType == "text/plain",
                "a handler answers text or JSON", contentType);
      if (contentType != hub::kApplicationJson) break;
      const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      fuzzCheck(value.is_object(), "a JSON answer is one object", body);
      if (value.contains("status")) {
        fuzzCheck(value["status"].is_string(), "an answer's status is a text", body);
        fuzzCheck(value.value("helperBootEpoch", std::uint64_t{0}) == kWorldEpoch,
                  "an owner-route answer carries the boot epoch", body);
      }
      break;
    }
    case 400:
      fuzzCheck(startsWith(body, hub::kBodyDeserializeErrorPrefix) ||
                    startsWith(body, hub::kBodyReadErrorPrefix) ||
                    startsWith(body, "Bad request: "),
                "a 400 answer names a body or head that could not be read", body);
      break;
    case 403:
      fuzzCheck(body == hub::kBrowserRefusalText, "the 403 answer is the browser refusal", body);
      break;
    case 405:
      fuzzCheck(body == hub::kMethodNotAllowedText, "the 405 answer's text", body);
      break;
    case 413:
      fuzzCheck(body == hub::kBodyTooLargeText && answer.closeConnection,
                "a 413 answer refuses the body and closes the connection", body);
      break;
    case 415:
      fuzzCheck(body == hub::kUnsupportedMediaTypeText, "the 415 answer's text", body);
      break;
    default:
      fuzzCheck(false, "an answer has one of the API's statuses", std::to_string(answer.status));
  }
  if (answer.status != 200) {
    fuzzCheck(contentType == hub::kTextPlainUtf8, "a refusal is plain UTF-8 text", contentType);
  }
}

void trace(const hub::HttpResponse& answer) {
  static const bool enabled = std::getenv("TAVRUNE_FUZZ_TRACE") != nullptr;
  if (!enabled) return;
  std::fprintf(stderr, "%u %s\n", answer.status, answer.body.c_str());
}

void checkRendered(const hub::HttpResponse& answer, bool keepAlive) {
  const std::string bytes = hub::renderResponse(
      answer, keepAlive ? hub::AfterAnswer::KeepAlive : hub::AfterAnswer::Close);
  fuzzCheck(startsWith(bytes, "HTTP/1.1 " + std::to_string(answer.status) + " "),
            "the status line carries the answer's status", bytes.substr(0, 40));
  const std::string length = "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  fuzzCheck(bytes.find(length) != std::string::npos, "Content-Length is the body's length");
  fuzzCheck(bytes.size() >= answer.body.size() &&
                std::string_view(bytes).substr(bytes.size() - answer.body.size()) == answer.body,
            "the body ends the bytes written");
}

}  // namespace
}  // namespace tavrune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  FuzzWorld world;
  for (int served = 0; served < kMaxRequestsPerInput && !rest.empty(); ++served) {
    hub::RequestReading reading = hub::readRequest(rest);
    if (std::holds_alternative<hub::IncompleteRequest>(reading)) break;
    if (const auto* own = std::get_if<hub::HttpResponse>(&reading)) {
      fuzzCheck(own->status == 400 || own->status == 413,
                "the server answers only an unreadable head or an oversized body itself");
      fuzzCheck(own->closeConnection, "the server's own answer closes the connection");
      trace(*own);
      checkAnswer(*own);
      checkRendered(*own, false);
      break;
    }
    auto& read = std::get<hub::ReadRequest>(reading);
    fuzzCheck(read.consumed > 0 && read.consumed <= rest.size(),
              "a request takes some of the bytes and no more than there are");
    const bool fromBrowser = !read.request.headerValues("Origin").empty();
    const std::vector<hub::HttpResponse> answers = world.serve(std::move(read.request));
    fuzzCheck(answers.size() == 1, "a request is answered exactly once",
              std::to_string(answers.size()));
    const hub::HttpResponse& answer = answers.front();
    trace(answer);
    checkAnswer(answer);
    if (fromBrowser) fuzzCheck(answer.status == 403, "a request with Origin is refused");
    fuzzCheck(world.runningSpawnedCores() <= 1, "two cores run at once");
    const bool keepAlive = read.keepAlive && !answer.closeConnection;
    checkRendered(answer, keepAlive);
    if (!keepAlive) break;
    rest.remove_prefix(read.consumed);
  }
  return 0;
}
