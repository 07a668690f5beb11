# Starting under the service manager: RUNNING is reported only once the port is bound.

# Polls the service manager and the port while the service starts. Whenever sc query has shown
# RUNNING, the port must answer right after; once the port has answered, sc query must show
# RUNNING.
case_running_reported_only_once_port_answers() {
  ensure_stopped
  start_service >"$E2E_CASE_TMP/net-start.out" 2>&1 &
  local net_start=$!
  printf '%s\n' "$net_start" >>"$E2E_CASE_TMP/pids"

  local deadline=$((SECONDS + START_LIMIT)) states=()
  while :; do
    ((SECONDS < deadline)) || fail "the port did not answer within $START_LIMIT s ($(state_summary))"
    query_state || fail "sc query failed"
    states+=("$SVC_STATE")
    if port_answers; then
      query_state || fail "sc query failed"
      assert_eq 4 "$SVC_STATE" "state right after the port answered"
      break
    fi
    [[ "$SVC_STATE" != 4 ]] || fail "sc query showed RUNNING, but the port did not answer right after"
  done
  log "states seen, the last just before the port answered: ${states[*]}"

  local rc=0
  wait "$net_start" || rc=$?
  assert_eq 0 "$rc" "net start exit status ($(tr -d '\r' <"$E2E_CASE_TMP/net-start.out"))"
}
