# The proxy watchdog under Wine's service manager, with the real registry of the prefix: the
# console user's Internet Settings (HKCU, which is HKEY_USERS\{sid} of the service's user), the
# marker file and the GUI-alive lock file in the service's ProgramData (C:\users\Public), the lock
# held open by a Windows process (watchdog_check.exe hold).
#
# The watchdog's course takes minutes with the product timings. The course cases need the helper
# whose schedule runs faster: tavrune-helper-fast-watchdog.exe of the windows build, at the scale
# TAVRUNE_WATCHDOG_TIME_SCALE (N >= 10, 20 unless configured otherwise, read from the build
# directory's CMakeCache.txt):
#   scripts/wine-e2e build/windows/tests/wine/tavrune-helper-fast-watchdog.exe build/windows watchdog
# Against the product's tavrune-helper.exe they log "not run" and end; the platform checks run
# with either.
#
# PRESHUTDOWN is never delivered by Wine; its path is shown by the unit tests through the
# replaceable service manager layer (tests/unit/service/windows/preshutdown_test.cpp).

BACKGROUND_CASES+=(case_watchdog_platform_checks)

readonly WD_SETTINGS='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
readonly WD_PID=4321
readonly WD_WIN_DATA='C:\users\Public\Tavrune'
# The course needs this many times the product's speed to fit into a case.
readonly WD_MIN_SCALE=10

wd_check_exe() {
  local exe="$E2E_BUILD_DIR/tests/wine/watchdog_check.exe"
  [[ -f "$exe" ]] || fail "no $exe: build the windows preset first"
  printf '%s\n' "$exe"
}

# The time scale of the helper under test: the build's for the fast-watchdog helper (1 when the
# build does not say), 1 for the product's.
wd_time_scale() {
  local scale=""
  if [[ "$(basename "$E2E_HELPER_EXE")" == tavrune-helper-fast-watchdog.exe ]]; then
    scale=$(sed -n 's/^TAVRUNE_WATCHDOG_TIME_SCALE:[A-Z]*=//p' "$E2E_BUILD_DIR/CMakeCache.txt" \
      2>/dev/null | head -1)
  fi
  printf '%s\n' "${scale:-1}"
}

# Seconds (rounded up, plus a margin for a loaded machine) until the Startup check and between
# two checks of the scaled schedule.
wd_startup_limit() { printf '%s\n' $(((60 + WD_SCALE - 1) / WD_SCALE + 15)); }
wd_period_limit() { printf '%s\n' $(((30 + WD_SCALE - 1) / WD_SCALE + 10)); }

# False, with a "not run" line, when the helper under test runs the product's schedule: its
# Startup check alone comes a minute after the start, and the case limit would not hold the course.
wd_course_possible() {
  local scale
  scale=$(wd_time_scale)
  ((scale >= WD_MIN_SCALE)) && return 0
  log "not run: the helper under test has the time scale $scale; the course needs" \
    "tavrune-helper-fast-watchdog.exe with TAVRUNE_WATCHDOG_TIME_SCALE=$WD_MIN_SCALE or more"
  return 1
}

wd_data_dir() { printf '%s\n' "$WINEPREFIX/drive_c/users/Public/Tavrune"; }

wd_reg_set() {  # name type data
  wine_cmd reg add "$WD_SETTINGS" /v "$1" /t "$2" /d "$3" /f >/dev/null
}
wd_reg_delete() {  # name
  wine_cmd reg delete "$WD_SETTINGS" /v "$1" /f >/dev/null 2>&1 || true
}
# The data of value `name` as `reg query` shows it ("0x1", "127.0.0.1:8080"), empty when absent.
wd_reg_value() {  # name
  wine_cmd reg query "$WD_SETTINGS" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

# What the GUI client leaves: the proxy on at 127.0.0.1:PORT and its marker (schema 2, set now).
wd_gui_client_state() {  # port
  local proxy="127.0.0.1:$1"
  wd_reg_set ProxyEnable REG_DWORD 1
  wd_reg_set ProxyServer REG_SZ "$proxy"
  wd_reg_delete AutoConfigURL
  mkdir -p "$(wd_data_dir)"
  printf '{"schema_version":2,"host":"127.0.0.1","port":%s,"proxy_server":"%s","set_at":"%s","pid":%s}' \
    "$1" "$proxy" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$WD_PID" >"$(wd_data_dir)/proxy_owner.json"
}

# Holds the user's GUI-alive lock file open in a Windows process until `wd_release_lock`.
wd_hold_lock() {
  local dir
  dir="$(wd_data_dir)/sessions/$WD_SID"
  mkdir -p "$dir"
  rm -f "$(wd_data_dir)/release" "$E2E_CASE_TMP/holder.out"
  timeout --kill-after=5 300 wine "$(wd_check_exe)" hold \
    "$WD_WIN_DATA\\sessions\\$WD_SID\\app_alive.lock" "$WD_WIN_DATA\\release" \
    </dev/null >"$E2E_CASE_TMP/holder.out" 2>/dev/null &
  WD_HOLDER_PID=$!
  printf '%s\n' "$WD_HOLDER_PID" >>"$E2E_CASE_TMP/pids"
  wait_until 20 grep -qs '^holding' "$E2E_CASE_TMP/holder.out" ||
    fail "the lock holder did not start: $(cat "$E2E_CASE_TMP/holder.out")"
}

wd_release_lock() {
  touch "$(wd_data_dir)/release"
  local rc=0
  wait "$WD_HOLDER_PID" || rc=$?
  assert_eq 0 "$rc" "exit status of the lock holder"
}

wd_log_has() {  # ere
  helper_log_since_mark "$E2E_CASE_TMP/log.since"
  grep -Eq -- "$1" "$E2E_CASE_TMP/log.since"
}

# Waits for a watchdog line matching `ere` (after the tag) in helper.log since the last mark.
wd_wait_line() {  # ere limit
  wait_until "$2" wd_log_has $'\t\\[watchdog\\] '"$1" ||
    fail "helper.log has no watchdog line matching /$1/ within $2 s; since the mark:
$(grep -F '[watchdog]' "$E2E_CASE_TMP/log.since" | tail -n 20)"
}

wd_assert_no_line() {  # ere what
  helper_log_since_mark "$E2E_CASE_TMP/log.since"
  if grep -Eq -- $'\t\\[watchdog\\] '"$1" "$E2E_CASE_TMP/log.since"; then
    fail "$2: $(grep -E -- "$1" "$E2E_CASE_TMP/log.since")"
  fi
}

# The suite prefix with the service stopped, the GUI client's state in place and its lock held;
# then the service started. Sets WD_SCALE, WD_SID and WD_PORT.
wd_setup_live_gui_client() {
  WD_SCALE=$(wd_time_scale)
  ensure_stopped
  WD_SID=$(wine_cmd "$(wd_check_exe)" sid | tr -d '\r')
  assert_match '^S-1-5-21-' "$WD_SID" "the console user's SID"
  WD_PORT=$(free_tcp_port)
  rm -f "$(wd_data_dir)/proxy_owner.json"
  wd_gui_client_state "$WD_PORT"
  wd_hold_lock
  helper_log_mark
  ensure_running
  log "scale $WD_SCALE, user $WD_SID, proxy port $WD_PORT"
}

wd_observed_line() {
  printf 'observed alive: sid=%s pid=%s proxy=127\\.0\\.0\\.1:%s$' "$WD_SID" "$WD_PID" "$WD_PORT"
}

wd_teardown() {
  wd_reg_delete ProxyEnable
  wd_reg_delete ProxyServer
  wd_reg_delete AutoConfigURL
  stop_service >/dev/null 2>&1 || true
  wait_for_state 1 "$STOP_LIMIT"
}

# The GUI client is seen alive (its marker promoted), then dies: the residue is suspected,
# confirmed and switched off, and the marker deleted; ProxyServer stays as it was.
case_watchdog_switches_off_a_dead_gui_clients_proxy() {
  wd_course_possible || return 0
  wd_setup_live_gui_client
  wd_wait_line "$(wd_observed_line)" "$(wd_startup_limit)"
  wd_wait_line 'bail\(Startup\): gui-alive$' 5
  wd_wait_line 'bail\(Periodic\): gui-alive$' "$(wd_period_limit)"
  wd_assert_no_line 'pending' "a check suspected a residue while the GUI client ran"

  helper_log_mark
  wd_release_lock
  wd_wait_line 'pending\(Periodic\): residue suspected, awaiting 30s confirmation$' \
    "$(wd_period_limit)"
  wd_wait_line "cleaned ProxyEnable=0 \\(after-confirmation\\): observed alive [0-9]+ms ago pid=$WD_PID\$" \
    "$(wd_period_limit)"
  assert_eq 0x0 "$(wd_reg_value ProxyEnable)" "ProxyEnable after the cleanup"
  assert_eq "127.0.0.1:$WD_PORT" "$(wd_reg_value ProxyServer)" "ProxyServer after the cleanup"
  [[ ! -e "$(wd_data_dir)/proxy_owner.json" ]] || fail "the marker file is still there"
  wd_assert_no_line 'cleanup failed' "the cleanup failed"
  wd_teardown
}

# Rows: what changes after the GUI client was seen alive | the check's bail line. Each leaves the
# proxy on.
readonly WD_ALONE_ROWS=(
  'server-changed|registry-changed-since-observation'
  'non-loopback|non-loopback-proxy'
  'auto-config|AutoConfigURL-set'
  'alien-listener|alien-owner-on-same-port'
)

wd_apply_change() {  # change
  case "$1" in
    server-changed) wd_reg_set ProxyServer REG_SZ "127.0.0.1:$((WD_PORT == 65535 ? 1 : WD_PORT + 1))" ;;
    non-loopback) wd_reg_set ProxyServer REG_SZ "http=127.0.0.1:$WD_PORT;https=10.0.0.2:$WD_PORT" ;;
    auto-config) wd_reg_set AutoConfigURL REG_SZ 'http://wpad/proxy.pac' ;;
    alien-listener) hold_port "$WD_PORT" 120 ;;
    *) fail "unknown change $1" ;;
  esac
}

# A proxy that differs from the marker, a non-loopback proxy, an automatic configuration script,
# another program on the port, or a core of the service on it: the proxy stays on.
case_watchdog_leaves_other_proxies_alone() {
  wd_course_possible || return 0
  wd_setup_live_gui_client
  wd_wait_line "$(wd_observed_line)" "$(wd_startup_limit)"

  # Each row starts from a live GUI client whose marker was promoted; the first one is the
  # client the service found at its Startup check.
  local row change reason first=1
  for row in "${WD_ALONE_ROWS[@]}"; do
    change=${row%%|*} reason=${row#*|}
    log "$change"
    if ((!first)); then
      wd_gui_client_state "$WD_PORT"
      helper_log_mark
      wd_hold_lock
      wd_wait_line "$(wd_observed_line)" "$(wd_period_limit)"
    fi
    first=0
    wd_apply_change "$change"
    helper_log_mark
    wd_release_lock
    wd_wait_line "bail\\(Periodic\\): $reason\$" "$(wd_period_limit)"
    assert_eq 0x1 "$(wd_reg_value ProxyEnable)" "ProxyEnable after $change"
    wd_assert_no_line 'cleaned|pending' "$change"
    if [[ "$change" == alien-listener ]]; then
      kill "$HOLDER_PID" 2>/dev/null || true
      wait "$HOLDER_PID" 2>/dev/null || true
    fi
  done

  # The service's own core serves the port: the observation stays while it runs.
  log "test core"
  local core="$E2E_BUILD_DIR/tools/testcore/testcore.exe"
  [[ -f "$core" ]] || fail "no $core: build the windows preset first"
  cp "$core" "$WINEPREFIX/drive_c/tavrune/testcore.exe"
  wd_gui_client_state "$WD_PORT"
  helper_log_mark
  wd_hold_lock
  wd_wait_line "$(wd_observed_line)" "$(wd_period_limit)"
  http_post_json /start "{\"path\":\"C:\\\\tavrune\\\\testcore.exe\",\"arg\":\"listen:$WD_PORT\"}"
  assert_eq 200 "$HTTP_STATUS" "status of POST /start"
  assert_eq "" "$HTTP_BODY" "answer of POST /start"
  wait_until 10 tcp_port_answers "$WD_PORT" || fail "the test core does not listen on $WD_PORT"
  helper_log_mark
  wd_release_lock
  wd_wait_line 'bail\(Periodic\): orphan-core-alive$' "$(wd_period_limit)"
  assert_eq 0x1 "$(wd_reg_value ProxyEnable)" "ProxyEnable while the core runs"
  wd_assert_no_line 'cleaned|pending' "while the core runs"
  http_post /stop ''
  assert_eq 200 "$HTTP_STATUS" "status of POST /stop"
  wait_until 10 tcp_port_refuses "$WD_PORT" || fail "the test core still listens on $WD_PORT"
  wd_teardown
}

# The Windows layer on its own (watchdog_check.exe checks) in a prefix of its own, with links made
# on the Linux side: a symbolic link as the marker and one as the data folder. Their targets must
# survive whatever Wine makes of the links.
case_watchdog_platform_checks() {
  local exe
  exe=$(wd_check_exe)
  use_fresh_prefix watchdog-checks
  local work="$WINEPREFIX/drive_c/watchdog-check"
  mkdir -p "$work/linked" "$work/victim" "$work/victimdir"
  printf 'precious' >"$work/victim/secret.txt"
  printf 'not the service'"'"'s' >"$work/victimdir/proxy_owner.json"
  ln -s "$work/victim/secret.txt" "$work/linked/proxy_owner.json"
  ln -s "$work/victim/secret.txt" "$work/linked/app_alive.lock"
  mkdir -p "$work/fifos"
  mkfifo "$work/fifos/proxy_owner.json" "$work/fifos/app_alive.lock"
  ln -s "$work/fifos/app_alive.lock" "$work/fifos/linked.lock"
  ln -s "$work/victimdir" "$work/linkdir"
  local rc=0
  wine_cmd "$exe" checks 'C:\watchdog-check' </dev/null >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^watchdog checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
  assert_eq precious "$(cat "$work/victim/secret.txt")" "the linked marker's target"
  assert_eq "not the service's" "$(cat "$work/victimdir/proxy_owner.json")" \
    "the file behind the linked data folder"
}
