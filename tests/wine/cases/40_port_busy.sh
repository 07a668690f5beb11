# Start-up when another program already listens on the service's port.

case_busy_port_stops_with_service_specific_error() {
  ensure_stopped
  helper_log_mark
  hold_port "$HELPER_PORT" 60
  # net start returns once the service has left its start-pending state.
  start_service >"$E2E_CASE_TMP/net-start.out" 2>&1 || log "net start returned $?"

  local deadline=$((SECONDS + START_LIMIT))
  while query_state && [[ "$SVC_STATE" == 2 ]]; do
    ((SECONDS < deadline)) || fail "still START_PENDING after $START_LIMIT s"
    sleep 0.1
  done
  log "$(state_summary)"
  assert_eq 1 "$SVC_STATE" "STATE"
  assert_eq 1066 "$SVC_WIN32_EXIT_CODE" "WIN32_EXIT_CODE"
  assert_eq 1 "$SVC_SERVICE_EXIT_CODE" "SERVICE_EXIT_CODE"
  kill -0 "$HOLDER_PID" 2>/dev/null || fail "the port holder ended"

  local new="$E2E_CASE_TMP/helper.log.new"
  helper_log_since_mark "$new"
  local prefix='\[scm\] service body failed: bind 127\.0\.0\.1:47991 failed: error creating server listener: '
  assert_file_has_line "$new" $'^[^\t]+\t'"$prefix"'.* \(os error 10048\)$' "helper.log"
  assert_eq 1 "$(grep -c 'service body failed' "$new")" "number of 'service body failed' lines"
}
