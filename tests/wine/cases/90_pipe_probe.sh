# The named-pipe self-test under Wine's service manager: the start-up probe's two lines in
# helper.log and GET /pipe-probe over real named pipes.
#
# Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE for pipes with unlimited instances, so a
# name that another process created first cannot be shown to fail the listener here; the native
# process tests and the in-memory pipe show that case.

BACKGROUND_CASES+=(case_pipe_layer_checks)

# The answer of a healthy probe numbered N of the service process PID, as the service writes it.
healthy_probe_json() {  # pid n
  printf '{"ok":true,"listener_ok":true,"client_connect_ok":true,"roundtrip_ok":true,'
  printf '"timed_out":false,"error_layer":null,"error":null,'
  printf '"pipe_name":"\\\\\\\\.\\\\pipe\\\\TavrunePipeProbe_%s_%s"}' "$1" "$2"
}

readonly BUSY_PROBE_JSON='{"ok":false,"listener_ok":false,"client_connect_ok":false,"roundtrip_ok":false,"timed_out":false,"error_layer":"busy","error":"another pipe probe is still running","pipe_name":""}'

# The start-up probe's lines among the helper.log lines written since the mark, messages only.
startup_probe_lines() {  # output file
  local since="$E2E_CASE_TMP/log-since-mark"
  helper_log_since_mark "$since"
  tr -d '\r' <"$since" | grep -F $'\t[startup-pipe-probe] ' | cut -f2- >"$1" || true
}

startup_probe_finished() {
  startup_probe_lines "$E2E_CASE_TMP/startup-lines"
  grep -q '^\[startup-pipe-probe\] result ' "$E2E_CASE_TMP/startup-lines"
}

# Starts a fresh service process and waits for its start-up probe; sets PROBE_PID, the service's
# process id as the start-up probe's pipe name shows it.
start_fresh_and_wait_for_startup_probe() {
  ensure_stopped
  helper_log_mark
  ensure_running
  wait_until 15 startup_probe_finished ||
    fail "no start-up probe result in helper.log: $(cat "$E2E_CASE_TMP/log-since-mark")"
  local result
  result=$(grep '^\[startup-pipe-probe\] result ' "$E2E_CASE_TMP/startup-lines")
  [[ "$result" =~ TavrunePipeProbe_([0-9]+)_0\" ]] || fail "no probe 0 in: $result"
  PROBE_PID=${BASH_REMATCH[1]}
}

case_startup_probe_lines_then_requests_count_on_from_one() {
  start_fresh_and_wait_for_startup_probe
  local lines
  lines=$(cat "$E2E_CASE_TMP/startup-lines")
  assert_eq "[startup-pipe-probe] begin
[startup-pipe-probe] result $(healthy_probe_json "$PROBE_PID" 0)" "$lines" "the start-up probe's lines"

  local n
  for n in 1 2; do
    http_get /pipe-probe
    assert_eq 200 "$HTTP_STATUS" "status of probe $n"
    assert_eq "application/json" "$(http_header content-type)" "Content-Type of probe $n"
    # Compared byte for byte: the members keep their fixed order.
    assert_eq "$(healthy_probe_json "$PROBE_PID" "$n")" "$HTTP_BODY" "probe $n"
  done

  # The start-up lines went straight to helper.log, not through the log sink.
  http_get /logs
  assert_not_contains "$HTTP_BODY" "startup-pipe-probe" "the /logs body"
}

# Probes requested at the same time: each answer is a healthy probe or "busy", and the probes that
# ran drew the next numbers without a gap, whatever number of them answered "busy".
case_concurrent_probes_draw_consecutive_numbers() {
  start_fresh_and_wait_for_startup_probe
  local i count=8
  for ((i = 0; i < count; i++)); do
    curl -sS --connect-timeout 2 --max-time 10 -o "$E2E_CASE_TMP/concurrent.$i" \
      "$HELPER_URL/pipe-probe" &
  done
  wait

  local numbers=() busy=0 body
  for ((i = 0; i < count; i++)); do
    body=$(cat "$E2E_CASE_TMP/concurrent.$i")
    if [[ "$body" == "$BUSY_PROBE_JSON" ]]; then
      busy=$((busy + 1))
    elif [[ "$body" =~ TavrunePipeProbe_${PROBE_PID}_([0-9]+)\" ]]; then
      assert_eq "$(healthy_probe_json "$PROBE_PID" "${BASH_REMATCH[1]}")" "$body" "answer $i"
      numbers+=("${BASH_REMATCH[1]}")
    else
      fail "answer $i is neither a healthy probe nor busy: $body"
    fi
  done
  log "${#numbers[@]} probes ran, $busy answered busy"
  local sorted expected
  sorted=$(printf '%s\n' "${numbers[@]}" | sort -n | tr '\n' ' ')
  expected=$(seq 1 "${#numbers[@]}" | tr '\n' ' ')
  assert_eq "$expected" "$sorted" "the numbers the probes drew"

  http_get /pipe-probe
  assert_eq "$(healthy_probe_json "$PROBE_PID" "$((${#numbers[@]} + 1))")" "$HTTP_BODY" \
    "the probe after them"
}

# The Windows pipe layer on its own: tests/wine/pipe_check.cpp, built by the windows preset, run
# as an ordinary process in a prefix of its own. It also starts itself as another process at
# either end of a pipe: a client that connects first is dropped by the echo side, a server of
# another process is named by the client end and sent nothing by the probe; and it reads back the
# DACL of an instance (Wine checks no access, so the DACL can only be shown as built).
case_pipe_layer_checks() {
  local exe="$E2E_BUILD_DIR/tests/wine/pipe_check.exe"
  [[ -f "$exe" ]] || fail "no $exe: build the windows preset first"
  use_fresh_prefix pipes
  local rc=0
  wine_cmd "$exe" >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^pipe checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}
