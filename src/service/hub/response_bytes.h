#pragma once
// The bytes of an answer on the wire, written straight into a buffer the connection keeps.
//
// The status line ("HTTP/1.1 {status} {reason}"), the answer's headers in their order, then
// "Connection: close" when the connection closes after it, "Content-Length: {body size}", an empty
// line and the body. These are the bytes Boost.Beast's serializer writes for the same message
// (version 1.1, the headers inserted in order, keep-alive set, the payload prepared), without
// building a Beast message and walking its buffer sequences for every answer. Content-Length and
// Connection are the server's: an answer does not carry them among its headers.
//
// Thread safety: a pure function of its arguments.

#include <string>

#include "service/hub/http_message.h"

namespace tavrune::hub {

// What the connection does once the answer is written: stays open for the next request, or
// closes (the answer then says "Connection: close").
enum class AfterAnswer { KeepAlive, Close };

// Appends the bytes of `answer` to `out`.
void appendResponseBytes(std::string& out, const HttpResponse& answer, AfterAnswer after);

// Appends the bytes before the body (the status line, the headers and the empty line): a
// connection writes these and then the body from where it already is, without copying it.
void appendResponseHead(std::string& out, const HttpResponse& answer, AfterAnswer after);

}  // namespace tavrune::hub
