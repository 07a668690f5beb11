#pragma once
// Protections applied to every request before routing.
//
// Browser and cross-site refusal: the control API serves only local programs, never web pages.
// A page in a browser can reach 127.0.0.1 (directly, or through a host name that a hostile DNS
// server points there), so requests that show a browser's marks are refused with 403:
//  - any request with an "Origin" header, whatever its value;
//  - any request with a "Sec-Fetch-Site" header whose value is not "none" (a browser sends "none"
//    only for navigations the user started);
//  - any request with a "Host" header other than "127.0.0.1:{port}" or "localhost:{port}"
//    (compared without regard to letter case). A request without a Host header is allowed.
//
// Body size cap: the server reads at most `kMaxBodyBytes` (1 MiB) of a request body; a longer
// body is answered with `bodyTooLargeAnswer()` and the connection is closed. The largest honest
// body of this API is well under 256 KiB (a Windows path and a command line are each at most
// 32,767 UTF-16 units).
//
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/hub/http_message.h"

namespace tavrune::hub {

inline constexpr std::string_view kBrowserRefusalText =
    "Forbidden: browser and cross-site requests are not accepted";
inline constexpr std::string_view kBodyTooLargeText = "Request body too large";
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1024} * 1024;

// The 403 answer (Content-Type "text/plain; charset=utf-8", `kBrowserRefusalText`) when
// `request` must be refused, for a server listening on `port`; nullopt when it may be routed.
[[nodiscard]] std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request,
                                                               std::uint16_t port);

// Status 413, Content-Type "text/plain; charset=utf-8", `kBodyTooLargeText`, and the connection
// closed after it.
[[nodiscard]] HttpResponse bodyTooLargeAnswer();

}  // namespace tavrune::hub
