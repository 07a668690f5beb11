# The v1 routes POST /start and POST /stop with the real test core in the suite prefix: the
# admitted core runs with its one argument and its standard error reaches /logs, a second start
# replaces it, other files are refused with their digest, /stop ends it, and a core that outlives
# the service does not keep the service from starting again.
#
# A core is told to listen on a TCP port of its own that was free before; that port tells from
# Linux whether it runs, and so does its Linux process, whose command line (the Windows one, as
# Wine shows it) names the port.

readonly CORE_WIN_EXE='C:\tavrune\testcore.exe'
readonly MISMATCH_HEAD='The SHA256 hash of the program requesting execution is: '
readonly CORE_LIMIT=10

# Puts the admitted test core into the prefix at CORE_WIN_EXE.
install_test_core() {
  local core="$E2E_BUILD_DIR/tools/testcore/testcore.exe"
  [[ -f "$core" ]] || fail "no $core: build the windows preset first"
  cp "$core" "$WINEPREFIX/drive_c/tavrune/testcore.exe"
}

# A running service with an empty core slot and the test core in place.
core_case_setup() {
  ensure_running
  install_test_core
  post_stop
}

post_start() {  # windows-path arg
  local body
  body=$("$PYTHON_BIN" -c 'import json, sys; print(json.dumps({"path": sys.argv[1], "arg": sys.argv[2]}))' \
    "$1" "$2")
  again_on_wine_hiccup v1_start_hiccup http_post_json /start "$body"
}

# Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR while other prefixes are busy
# (seen once in a CI run, inside the service's core start); that says nothing about the start
# under test.
v1_start_hiccup() {
  [[ "$HTTP_STATUS" == 200 && "$HTTP_BODY" == *" (os error 1359)" ]] || return 1
  printf "POST /start answered '%s'" "$HTTP_BODY"
}

post_stop() { http_post /stop ''; }

# The last answer is a v1 text answer whose body is exactly `expected`.
assert_text_answer() {  # expected what
  assert_eq 200 "$HTTP_STATUS" "status of $2"
  assert_eq "text/plain; charset=utf-8" "$(http_header content-type)" "Content-Type of $2"
  assert_eq "" "$(http_header x-pelorin-helper-boot-epoch)" "boot epoch header of $2"
  assert_eq "" "$(http_header x-pelorin-helper-owner-protocol)" "owner protocol header of $2"
  local body
  body=$(cat "$HTTP_BODY_FILE" && printf .)
  assert_eq "$1" "${body%.}" "body of $2"
}

mismatch_text() {  # actual-digest
  printf '%s%s. The helper program only allows execution of applications with the SHA256 hash: %s.' \
    "$MISMATCH_HEAD" "$1" "$E2E_DIGEST"
}

# Linux process ids of the live test cores listening on `port` (zombies have no command line).
core_pids() {  # port
  pgrep -f -- "^[A-Za-z]:.*testcore[.]exe listen:$1(;|\$)" || true
}

core_runs() { tcp_port_answers "$1" && [[ -n "$(core_pids "$1")" ]]; }
core_gone() { tcp_port_refuses "$1" && [[ -z "$(core_pids "$1")" ]]; }

# Waits until the core of `port` runs and lists its Linux process for the harness to end with
# the case, whatever the case leaves behind.
wait_core_runs() {  # port what
  wait_until "$CORE_LIMIT" core_runs "$1" ||
    fail "$2 (port $1) does not run within $CORE_LIMIT s; Linux processes: '$(core_pids "$1")'"
  core_pids "$1" >>"$E2E_CASE_TMP/pids"
}

wait_core_gone() {  # port what
  wait_until "$CORE_LIMIT" core_gone "$1" ||
    fail "$2 (port $1) still runs after $CORE_LIMIT s; Linux processes: '$(core_pids "$1")'"
}

# Fetches GET /logs into LOGS_FILE.
fetch_logs() {
  http_get /logs
  assert_eq 200 "$HTTP_STATUS" "status of GET /logs"
  LOGS_FILE=$HTTP_BODY_FILE
}

logs_have_line() { fetch_logs && grep -Fxq -- "$1" "$LOGS_FILE"; }

# Waits until /logs holds the line `text` exactly; fails the case otherwise.
wait_for_logs_line() {  # text
  wait_until "$CORE_LIMIT" logs_have_line "$1" ||
    fail "/logs has no line '$1' within $CORE_LIMIT s; its end:
$(tail -n 24 "$LOGS_FILE")"
}

assert_logs_line() {  # text
  grep -Fxq -- "$1" "$LOGS_FILE" || fail "/logs has no line '$1'; its end:
$(tail -n 24 "$LOGS_FILE")"
}

# Two free ports that differ.
two_free_ports() {
  FIRST_PORT=$(free_tcp_port)
  SECOND_PORT=$(free_tcp_port)
  while [[ "$SECOND_PORT" == "$FIRST_PORT" ]]; do SECOND_PORT=$(free_tcp_port); done
}

# One argument of several words, with double quotes and backslashes before a quote, so that the
# quoting of the command line shows too. The core decodes its own escapes: "\\" is one
# backslash, "\r\n" and "\n" line ends.
case_v1_start_runs_core_with_one_argument_and_mirrors_its_stderr() {
  core_case_setup
  local port tag
  port=$(free_tcp_port)
  tag="core-$RANDOM$RANDOM"
  local arg="listen:$port;err:$tag says \"hi there\" to a\\\\\"b\\n;err:abc\\r\\ndef\\n;args"
  post_start "$CORE_WIN_EXE" "$arg"
  assert_text_answer "" "POST /start of the admitted core"
  wait_core_runs "$port" "the core"

  # The args step writes last.
  wait_for_logs_line "argv[1]=$arg"
  assert_logs_line "argc=2"
  assert_logs_line "argv[0]=$CORE_WIN_EXE"
  if grep -q '^argv\[2\]=' "$LOGS_FILE"; then
    fail "the core got more than one argument: $(grep '^argv\[' "$LOGS_FILE")"
  fi
  assert_logs_line "listening=$port"
  assert_logs_line "$tag says \"hi there\" to a\\\"b"
  # One write of "abc\r\ndef\n": two entries, "\r\n" removed like "\n".
  local logs
  logs=$(cat "$LOGS_FILE" && printf .)
  assert_contains "${logs%.}" $'\nabc\n\ndef\n\n' "the /logs body"
  post_stop
}

# The command lines of this prefix's live console hosts (conhost.exe), one a line.
console_hosts() {
  local pid
  for pid in $(pgrep -f 'conhost[.]exe' || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -Fxq "WINEPREFIX=$WINEPREFIX" ||
      continue
    { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null
    printf '\n'
  done
}

# The core works in its own folder with PATH limited to the Windows folders and its own, and its
# console has no window: Wine runs the console host of a CREATE_NO_WINDOW child headless
# ("conhost.exe --server ... --headless"); for a child that may have a window it starts one that
# tries to open a window (and, without a display, ends at once).
case_v1_start_runs_the_core_in_its_folder_with_a_limited_path_and_no_console_window() {
  core_case_setup
  local port
  port=$(free_tcp_port)
  post_start "$CORE_WIN_EXE" "listen:$port;cwd;env:PATH"
  assert_text_answer "" "POST /start of the admitted core"
  wait_core_runs "$port" "the core"
  wait_for_logs_line 'cwd=C:\tavrune'
  assert_logs_line 'PATH=C:\windows\System32;C:\windows;C:\windows\System32\Wbem;C:\tavrune'
  local hosts
  hosts=$(console_hosts)
  log "console hosts of the prefix: ${hosts:-none}"
  grep -Eq 'conhost[.]exe .*--headless' <<<"$hosts" || fail "the core's console host is not headless"
  if grep -v -- '--headless' <<<"$hosts" | grep -q 'conhost'; then
    fail "a console host with a window runs: $hosts"
  fi
  post_stop
}

# Whether some folder above `path` can be changed by anyone (as /tmp): the Windows build refuses
# to start a core from below it.
below_an_open_folder() {  # path
  "$PYTHON_BIN" -c '
import os, stat, sys
path = os.path.dirname(os.path.realpath(sys.argv[1]))
while True:
    if os.stat(path).st_mode & stat.S_IWOTH:
        sys.exit(0)
    if path == "/":
        sys.exit(1)
    path = os.path.dirname(path)
' "$1"
}

# The second core comes from outside the prefix, through Z:, its path used as given: from the
# build directory, or from a copy in the home folder when the build directory lies below a folder
# that anyone can change (a checkout in /tmp).
case_v1_start_again_replaces_the_running_core() {
  core_case_setup
  two_free_ports
  post_start "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_text_answer "" "the first POST /start"
  wait_core_runs "$FIRST_PORT" "the first core"

  local core="$E2E_BUILD_DIR/tools/testcore/testcore.exe" copy_dir=""
  if below_an_open_folder "$core"; then
    copy_dir=$(mktemp -d "$HOME/.tavrune-e2e-core.XXXXXX")
    cp "$core" "$copy_dir/testcore.exe"
    core="$copy_dir/testcore.exe"
  fi
  local outside_core
  outside_core=$(windows_path_of "$core")
  post_start "$outside_core" "listen:$SECOND_PORT;args"
  assert_text_answer "" "the second POST /start"
  wait_core_gone "$FIRST_PORT" "the first core"
  wait_core_runs "$SECOND_PORT" "the second core"
  wait_for_logs_line "argv[1]=listen:$SECOND_PORT;args"
  assert_logs_line "argv[0]=$outside_core"
  post_stop
  wait_core_gone "$SECOND_PORT" "the second core"
  [[ -z "$copy_dir" ]] || rm -rf "$copy_dir"
}

# Rows: Windows path | its file seen from Linux, empty where it cannot be read as a file.
readonly MISMATCH_ROWS=(
  'C:\windows\system32\notepad.exe|drive_c/windows/system32/notepad.exe'
  'C:\tavrune\tavrune-helper.exe|drive_c/tavrune/tavrune-helper.exe'
  'C:\tavrune\no-such-core.exe|'
  'C:\tavrune|'
)

case_v1_start_refuses_other_files_with_their_digest() {
  core_case_setup
  local port
  port=$(free_tcp_port)
  post_start "$CORE_WIN_EXE" "listen:$port"
  assert_text_answer "" "POST /start of the admitted core"
  wait_core_runs "$port" "the running core"

  local row path file actual
  for row in "${MISMATCH_ROWS[@]}"; do
    path=${row%%|*} file=${row#*|} actual=""
    if [[ -n "$file" ]]; then
      actual=$(sha256sum "$WINEPREFIX/$file" | cut -d' ' -f1)
      assert_ne "$E2E_DIGEST" "$actual" "digest of $path"
    fi
    post_start "$path" "args"
    assert_text_answer "$(mismatch_text "$actual")" "POST /start of $path"
  done

  core_runs "$port" || fail "the running core (port $port) ended after the refused starts"
  fetch_logs
  assert_not_contains "$(cat "$LOGS_FILE")" "$MISMATCH_HEAD" "the /logs body"
  post_stop
  wait_core_gone "$port" "the running core"
}

# A copy of the admitted core in a folder that everybody may write (Wine shows the Unix mode 0777
# as an allow ACE for Everyone) is refused unread, and the refusal is a line of the log.
readonly OPEN_CORE_WIN_EXE='C:\open-core\testcore.exe'
readonly OPEN_CORE_REFUSAL='The helper program only starts the admitted core from a location that only administrators can change; C:\open-core can be changed by others.'
plant_core_in_an_open_folder() {
  local open="$WINEPREFIX/drive_c/open-core"
  mkdir -p "$open"
  chmod 0777 "$open"
  cp "$WINEPREFIX/drive_c/tavrune/testcore.exe" "$open/testcore.exe"
}

case_v1_start_refuses_the_admitted_core_where_others_can_change_it() {
  core_case_setup
  plant_core_in_an_open_folder
  local port
  port=$(free_tcp_port)
  post_start "$OPEN_CORE_WIN_EXE" "listen:$port"
  assert_text_answer "$OPEN_CORE_REFUSAL" "POST /start from a folder that everybody may write"
  fetch_logs
  grep -qxF "$OPEN_CORE_REFUSAL" "$LOGS_FILE" || fail "no refusal line in /logs"
  tcp_port_refuses "$port" || fail "a core started from the open folder"
}

case_v1_stop_ends_the_core_and_then_answers_empty() {
  core_case_setup
  local port
  port=$(free_tcp_port)
  post_start "$CORE_WIN_EXE" "listen:$port"
  assert_text_answer "" "POST /start"
  wait_core_runs "$port" "the core"

  post_stop
  assert_text_answer "" "POST /stop of the running core"
  wait_core_gone "$port" "the core"
  # A body is not read, whatever its type.
  http_post /stop 'not json' -H 'Content-Type: text/plain'
  assert_text_answer "" "POST /stop of an empty slot"
}

# The core is not ended by the service's stop; the restarted service neither inherits nor knows
# it. It is ended through the service manager's own tool at the end.
case_core_outliving_service_stop_does_not_block_restart() {
  core_case_setup
  local port
  port=$(free_tcp_port)
  post_start "$CORE_WIN_EXE" "listen:$port"
  assert_text_answer "" "POST /start"
  wait_core_runs "$port" "the core"

  stop_service >"$E2E_CASE_TMP/net-stop.out" 2>&1 ||
    fail "net stop failed: $(tr -d '\r' <"$E2E_CASE_TMP/net-stop.out")"
  wait_for_state 1 "$STOP_LIMIT"
  # Had the core inherited the service's listening socket, the port would go on listening.
  wait_until "$STOP_LIMIT" test -z "$(ss -Hltn "( sport = :$HELPER_PORT )")" ||
    fail "port $HELPER_PORT still listens after STOPPED: $(ss -Hltnp "( sport = :$HELPER_PORT )")"
  core_runs "$port" || fail "the core (port $port) ended with the service"

  wait_for_port_free
  ensure_running
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of GET /ping after the restart"
  assert_eq "$E2E_DIGEST" "$HTTP_BODY" "body of GET /ping after the restart"
  post_stop
  assert_text_answer "" "POST /stop of the restarted service"
  core_runs "$port" || fail "the restarted service ended a core it never started (port $port)"

  wine_cmd taskkill /f /im testcore.exe >"$E2E_CASE_TMP/taskkill.out" 2>&1 ||
    fail "taskkill failed: $(tr -d '\r' <"$E2E_CASE_TMP/taskkill.out")"
  wait_core_gone "$port" "the core"
}
