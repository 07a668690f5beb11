# The HTTP API of a running service, as a client on the machine sees it.

case_ping_serves_admitted_digest_and_helper_headers() {
  ensure_running
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status"
  assert_match '^[0-9a-f]{64}$' "$HTTP_BODY" "body"
  assert_eq "$E2E_DIGEST" "$HTTP_BODY" "body (the admitted digest)"
  assert_eq "text/plain; charset=utf-8" "$(http_header content-type)" "Content-Type"
  assert_eq 1 "$(http_header x-pelorin-helper-owner-protocol)" "x-pelorin-helper-owner-protocol"
  local epoch
  epoch=$(http_header x-pelorin-helper-boot-epoch)
  assert_match '^(0|[1-9][0-9]*)$' "$epoch" "x-pelorin-helper-boot-epoch"
  # Below 2^63 (a string comparison between numbers of the same length) and a multiple of 4.
  # shellcheck disable=SC2071
  if ((${#epoch} > 19)) || { ((${#epoch} == 19)) && [[ "$epoch" > 9223372036854775807 ]]; }; then
    fail "boot epoch $epoch is not below 2^63"
  fi
  assert_eq 0 "$((epoch % 4))" "boot epoch modulo 4"

  http_get /ping/extra?x=1
  assert_eq 200 "$HTTP_STATUS" "status of /ping/extra?x=1"
  assert_eq "$epoch" "$(http_header x-pelorin-helper-boot-epoch)" "boot epoch of a second request"
}

case_logs_begin_with_startup_marker() {
  ensure_running
  http_get /logs
  assert_eq 200 "$HTTP_STATUS" "status"
  assert_eq "text/plain" "$(http_header content-type)" "Content-Type"
  assert_file_starts_with "$HTTP_BODY_FILE" '[helper] startup marker ZQ_HELPER_PORT=47991\n' \
    "the /logs body"
}

# A page in a browser on this machine can send requests to 127.0.0.1; browsers add Origin.
case_request_with_origin_header_refused() {
  ensure_running
  http_get /ping -H 'Origin: http://example.com'
  assert_eq 403 "$HTTP_STATUS" "status of GET /ping with Origin"
  assert_not_contains "$HTTP_BODY" "$E2E_DIGEST" "the refusal"
  http_post /stop '' -H 'Origin: null'
  assert_eq 403 "$HTTP_STATUS" "status of POST /stop with Origin"
  # The same requests without Origin are served.
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of GET /ping without Origin"
}
