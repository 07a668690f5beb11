# Stopping through the service manager.

case_net_stop_reports_clean_stopped() {
  ensure_running
  local rc=0
  stop_service >"$E2E_CASE_TMP/net-stop.out" 2>&1 || rc=$?
  wait_for_state 1 "$STOP_LIMIT"
  log "$(state_summary)"
  assert_eq 0 "$SVC_WIN32_EXIT_CODE" "WIN32_EXIT_CODE"
  assert_eq 0 "$SVC_SERVICE_EXIT_CODE" "SERVICE_EXIT_CODE"
  assert_eq 0 "$rc" "net stop exit status ($(tr -d '\r' <"$E2E_CASE_TMP/net-stop.out"))"
  wait_until "$STOP_LIMIT" port_refuses || fail "the port still answers after STOPPED"
}
