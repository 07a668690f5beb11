# Helpers for the Wine end-to-end cases; sourced by scripts/wine-e2e (bash).
#
# A case is a shell function `case_<name>` in tests/wine/cases/*.sh. The harness runs each case in
# a subshell of its own with `set -euo pipefail`: any failing command or assertion fails the case,
# and changes to variables do not leak into the next case. Wine state does: the cases of the suite
# share one prefix (the suite prefix) with the service installed but not started, and each case
# brings the service into the state it needs (`ensure_running`, `ensure_stopped`); a case that
# plants something in the suite prefix has it taken away when it ends (`at_case_end`), passed or
# failed. A case that needs a prefix of its own calls `use_fresh_prefix`.
#
# Every wait is bounded: wine commands run under `timeout`, curl has time limits, polls have
# deadlines.
#
# Variables provided by the harness:
#   E2E_ROOT         repository root
#   E2E_BUILD_DIR    the Windows build directory
#   E2E_HELPER_EXE   the tavrune-helper.exe under test (Linux path)
#   E2E_DIGEST       the admitted digest the service must serve (sha256sum of testcore.exe)
#   E2E_RUN_DIR      scratch directory of this run (prefixes live below it)
#   E2E_TEMPLATE     the settled template prefix
#   WINEPREFIX       the prefix the current case works in

readonly SERVICE_NAME="TavruneHelperService"
readonly HELPER_PORT=47991
readonly HELPER_URL="http://127.0.0.1:${HELPER_PORT}"
readonly HELPER_WIN_EXE='C:\tavrune\tavrune-helper.exe'

# Seconds; generous for a loaded machine, short enough that a hang ends the suite quickly.
readonly WINE_CMD_LIMIT=30
readonly START_LIMIT=20
readonly STOP_LIMIT=20

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

WINESERVER_BIN="/usr/lib/wine/wineserver"
[[ -x "$WINESERVER_BIN" ]] || WINESERVER_BIN="$(command -v wineserver || true)"
PYTHON_BIN="/usr/bin/python3"
[[ -x "$PYTHON_BIN" ]] || PYTHON_BIN="$(command -v python3 || true)"

# ---------------------------------------------------------------------------------------------
# Output and assertions

log() { printf '  %s\n' "$*"; }

fail() {
  printf '  assertion failed: %s\n' "$*"
  exit 1
}

assert_eq() {  # expected actual [what]
  [[ "$1" == "$2" ]] || fail "${3:-value}: expected '$1', got '$2'"
}

assert_ne() {  # unexpected actual [what]
  [[ "$1" != "$2" ]] || fail "${3:-value}: must not be '$1'"
}

assert_contains() {  # haystack needle [what]
  [[ "$1" == *"$2"* ]] || fail "${3:-text} does not contain '$2'; it is: '$1'"
}

assert_not_contains() {  # haystack needle [what]
  [[ "$1" != *"$2"* ]] || fail "${3:-text} contains '$2'; it is: '$1'"
}

assert_match() {  # regex actual [what]
  [[ "$2" =~ $1 ]] || fail "${3:-value} '$2' does not match /$1/"
}

# The file begins with exactly the given bytes (printf format, so "\n" is a line feed).
assert_file_starts_with() {  # file printf-format [what]
  local expected="$E2E_CASE_TMP/expected.$RANDOM"
  # shellcheck disable=SC2059
  printf "$2" >"$expected"
  local length
  length=$(stat -c %s "$expected")
  cmp -s -n "$length" "$expected" "$1" ||
    fail "${3:-$1} does not begin with '$2'; it begins with: '$(head -c 200 "$1" | od -c | head -5)'"
}

# Some line of the file matches the extended regular expression.
assert_file_has_line() {  # file ere [what]
  [[ -f "$1" ]] || fail "${3:-$1}: no such file"
  grep -Eq -- "$2" "$1" || fail "${3:-$1} has no line matching /$2/; it holds:
$(tail -n 20 "$1")"
}

# Runs the command when the case ends, passed or failed, newest first: for a case that changes the
# suite prefix (the data folder replaced by a link, a FIFO in place of helper.log) to put it back,
# so that a failure of its own does not fail the cases after it.
at_case_end() {  # command...
  printf '%q ' "$@" >>"$E2E_CASE_TMP/undo"
  printf '\n' >>"$E2E_CASE_TMP/undo"
}

# Wine itself now and then fails a step while other prefixes are busy (tests/README.md names the
# failures seen). Runs `step...` (which records what it did in variables and returns 0) up to
# three times while `hiccup` (reading them) prints what went wrong and succeeds: a run that was
# one of Wine's own failures. Each such run is told on standard error, which the case's log keeps;
# what the last run left is the caller's to judge.
again_on_wine_hiccup() {  # hiccup step...
  local hiccup=$1 attempt said
  shift
  for attempt in 1 2 3; do
    "$@"
    said=$("$hiccup") || return 0
    if ((attempt == 3)); then
      log "$said (attempt 3)" >&2
      return 0
    fi
    log "$said (attempt $attempt); trying again" >&2
    sleep 0.5
  done
}

# Waits until `$@` succeeds, up to `limit` seconds; returns 1 on time-out.
wait_until() {  # limit command...
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# ---------------------------------------------------------------------------------------------
# Prefixes

# Both refuse to run without WINEPREFIX, which would otherwise default to ~/.wine.
wine_cmd() {
  : "${WINEPREFIX:?no Wine prefix chosen}"
  timeout --kill-after=5 "$WINE_CMD_LIMIT" wine "$@"
}
wineserver_cmd() {
  : "${WINEPREFIX:?no Wine prefix chosen}"
  timeout --kill-after=5 "$WINE_CMD_LIMIT" "$WINESERVER_BIN" "$@"
}

# Makes the settled template prefix at `dir` unless a ready one for this Wine version exists.
ensure_template() {  # dir
  local dir=$1 version
  version=$(wine --version 2>/dev/null)
  if [[ -f "$dir/.tavrune-template" && "$(cat "$dir/.tavrune-template")" == "$version" ]]; then
    return 0
  fi
  local staging="$dir.staging.$$"
  rm -rf "$staging"
  printf 'making the Wine template prefix %s (about 15 s)\n' "$dir"
  # wineboot returns before the prefix has settled; the server's exit marks the end.
  WINEPREFIX="$staging" timeout 120 wineboot --init >/dev/null 2>&1
  WINEPREFIX="$staging" timeout 120 "$WINESERVER_BIN" -w
  printf '%s' "$version" >"$staging/.tavrune-template"
  rm -rf "$dir"
  mv "$staging" "$dir"
}

# Copies the template to a new prefix under the run directory and prints its path.
new_prefix() {  # name
  local prefix="$E2E_RUN_DIR/prefix-$1"
  rm -rf "$prefix"
  cp -a "$E2E_TEMPLATE" "$prefix"
  printf '%s\n' "$prefix" >>"$E2E_RUN_DIR/prefixes"
  printf '%s\n' "$prefix"
}

# Ends every process of the prefix and removes it.
destroy_prefix() {  # prefix
  [[ -d "$1" ]] || return 0
  WINEPREFIX="$1" timeout 20 "$WINESERVER_BIN" -k >/dev/null 2>&1 || true
  WINEPREFIX="$1" timeout 20 "$WINESERVER_BIN" -w >/dev/null 2>&1 || true
  [[ -n "${E2E_KEEP:-}" ]] || rm -rf "$1"
}

# Prepares the current WINEPREFIX for the service: a persistent server (Wine otherwise ends the
# prefix, services included, a few seconds after its last ordinary process), the executable at
# C:\tavrune\tavrune-helper.exe and the service entry, not started.
install_service() {
  wineserver_cmd -p || fail "the prefix's persistent wineserver did not start (status $?)"
  local dir="$WINEPREFIX/drive_c/tavrune" out="$E2E_CASE_TMP/sc-create.out"
  mkdir -p "$dir"
  cp "$E2E_HELPER_EXE" "$dir/tavrune-helper.exe"
  again_on_wine_hiccup sc_create_hiccup create_service_entry "$out"
  if ((SC_CREATE_STATUS != 0)); then
    query_state || fail "sc create failed (status $SC_CREATE_STATUS, three times):" \
      "$(tr -d '\r' <"$out" | tail -n 5)"
    log "sc create said status $SC_CREATE_STATUS, yet the service exists"
  fi
  query_state || fail "the service was not created"
}

# One `sc create` of the service's entry, its output in `file`; sets SC_CREATE_STATUS and
# SC_CREATE_OUT.
create_service_entry() {  # file
  SC_CREATE_STATUS=0 SC_CREATE_OUT=$1
  wine_cmd sc create "$SERVICE_NAME" binPath= "$HELPER_WIN_EXE" start= demand >"$1" 2>&1 ||
    SC_CREATE_STATUS=$?
}

# The first wine command of a fresh prefix also brings up its service manager; once in a CI run
# (eleven prefixes made at once) `sc create` then failed with status 1 and printed nothing, the
# prefix otherwise sound. A failed create that left no entry is such a failure.
sc_create_hiccup() {
  ((SC_CREATE_STATUS != 0)) || return 1
  ! query_state || return 1
  printf 'sc create failed (status %s): %s' "$SC_CREATE_STATUS" \
    "$(tr -d '\r' <"$SC_CREATE_OUT" | tail -n 5)"
}

# Switches the current case to a prefix of its own with the service installed; the prefix is
# destroyed when the case ends.
use_fresh_prefix() {  # name
  WINEPREFIX=$(new_prefix "$1")
  export WINEPREFIX
  # shellcheck disable=SC2034  # destroyed by the harness when the case ends
  E2E_CASE_PREFIX=$WINEPREFIX
  install_service
}

# ---------------------------------------------------------------------------------------------
# The service

# Runs `sc query` and sets SVC_STATE (number), SVC_STATE_NAME, SVC_WIN32_EXIT_CODE and
# SVC_SERVICE_EXIT_CODE. Returns 1 when sc fails or prints no state.
query_state() {
  local out
  SVC_STATE="" SVC_STATE_NAME="" SVC_WIN32_EXIT_CODE="" SVC_SERVICE_EXIT_CODE=""
  out=$(wine_cmd sc query "$SERVICE_NAME" 2>/dev/null | tr -d '\r') || return 1
  local key _colon value name
  while read -r key _colon value name _; do
    case "$key" in
      STATE) SVC_STATE=$value SVC_STATE_NAME=$name ;;
      WIN32_EXIT_CODE) SVC_WIN32_EXIT_CODE=$value ;;
      SERVICE_EXIT_CODE) SVC_SERVICE_EXIT_CODE=$value ;;
    esac
  done <<<"$out"
  [[ -n "$SVC_STATE" ]]
}

state_summary() {
  printf 'STATE %s %s, WIN32_EXIT_CODE %s, SERVICE_EXIT_CODE %s' "$SVC_STATE" "$SVC_STATE_NAME" \
    "$SVC_WIN32_EXIT_CODE" "$SVC_SERVICE_EXIT_CODE"
}

state_is() { query_state && [[ "$SVC_STATE" == "$1" ]]; }

# `query_state`, tried again for a few seconds: one `sc query` now and then fails under Wine while
# the machine is busy (seen once right after an msiexec run, the service running before and
# after), and a case should not fail on that alone.
query_state_settled() { wait_until 5 query_state; }

# Waits until the service is in state `state` (1 STOPPED, 4 RUNNING); fails the case otherwise.
wait_for_state() {  # state limit
  wait_until "$2" state_is "$1" || fail "service not in state $1 within $2 s ($(state_summary))"
}

start_service() { wine_cmd net start "$SERVICE_NAME"; }
stop_service() { wine_cmd net stop "$SERVICE_NAME"; }

# Whether anything answers HTTP on the port (any status).
port_answers() {
  curl -s -o /dev/null --connect-timeout 1 --max-time 2 "$HELPER_URL/ping"
}

port_refuses() { ! port_answers; }

# No socket of this machine has the port as its local port, TIME_WAIT included: a bind without
# SO_REUSEADDR (as the service makes it) would fail otherwise.
port_free() { [[ -z "$(ss -Htan "( sport = :$HELPER_PORT )" 2>/dev/null)" ]]; }

# Sockets of an earlier connection linger in TIME_WAIT for up to 60 s. They are the suite's own
# (the port is the suite's while it runs: see the lock in scripts/wine-e2e), so where this process
# may (root, or CAP_NET_ADMIN) they are closed at once through the kernel's socket diagnostics;
# elsewhere the wait runs them out.
wait_for_port_free() {
  port_free && return 0
  if ss -K -Htan state time-wait "( sport = :$HELPER_PORT )" >/dev/null 2>&1 && port_free; then
    return 0
  fi
  log "waiting for port $HELPER_PORT to be free: $(ss -Htan "( sport = :$HELPER_PORT )" | head -3)"
  wait_until 70 port_free || fail "port $HELPER_PORT still in use: $(ss -Htan "( sport = :$HELPER_PORT )")"
}

wait_for_port() {  # limit
  wait_until "$1" port_answers || fail "nothing answered on port $HELPER_PORT within $1 s"
}

# Starts the service unless it runs. When it cannot be started, later calls in the same prefix
# fail at once instead of waiting again.
ensure_running() {
  local broken
  broken="$E2E_RUN_DIR/start-failed.$(basename "$WINEPREFIX")"
  [[ ! -e "$broken" ]] || fail "not tried again: $(cat "$broken")"
  query_state_settled || fail "sc query failed: $(wine_cmd sc query "$SERVICE_NAME" 2>&1 | tr -d '\r' | head -5)"
  case "$SVC_STATE" in
    4 | 2) ;;
    3) wait_for_state 1 "$STOP_LIMIT" ;&
    *) start_service >/dev/null || log "net start returned $?" ;;
  esac
  if ! wait_until "$START_LIMIT" port_answers; then
    query_state || true
    printf 'the service did not start: nothing answered on port %s within %s s (%s)' \
      "$HELPER_PORT" "$START_LIMIT" "$(state_summary)" >"$broken"
    fail "$(cat "$broken")"
  fi
  wait_for_state 4 "$START_LIMIT"
}

ensure_stopped() {
  query_state_settled || fail "sc query failed: $(wine_cmd sc query "$SERVICE_NAME" 2>&1 | tr -d '\r' | head -5)"
  if [[ "$SVC_STATE" != 1 ]]; then
    stop_service >/dev/null || log "net stop returned $?"
    wait_for_state 1 "$STOP_LIMIT"
  fi
  wait_until "$STOP_LIMIT" port_refuses || fail "port $HELPER_PORT still answers after the stop"
  wait_for_port_free
}

helper_log_path() { printf '%s\n' "$WINEPREFIX/drive_c/users/Public/Tavrune/helper.log"; }

# Remembers the current end of helper.log; `helper_log_since_mark` writes what came after it.
helper_log_mark() {
  local path
  path=$(helper_log_path)
  E2E_LOG_MARK=0
  [[ -f "$path" ]] && E2E_LOG_MARK=$(stat -c %s "$path")
  return 0
}

helper_log_since_mark() {  # output file
  local path
  path=$(helper_log_path)
  : >"$1"
  [[ -f "$path" ]] && tail -c +"$((${E2E_LOG_MARK:-0} + 1))" "$path" >"$1"
  return 0
}

# ---------------------------------------------------------------------------------------------
# HTTP

# http_get PATH [curl options...] / http_post PATH BODY [curl options...]
# Set HTTP_STATUS, HTTP_BODY (text; trailing line feeds are lost, use HTTP_BODY_FILE for bytes),
# HTTP_BODY_FILE and HTTP_HEADERS_FILE. A transport failure fails the case.
# shellcheck disable=SC2034  # the HTTP_* results are read by the cases
http_request() {
  local n=$((++E2E_HTTP_COUNT))
  HTTP_BODY_FILE="$E2E_CASE_TMP/body.$n"
  HTTP_HEADERS_FILE="$E2E_CASE_TMP/headers.$n"
  HTTP_STATUS=$(curl -sS --connect-timeout 2 --max-time 10 -o "$HTTP_BODY_FILE" \
    -D "$HTTP_HEADERS_FILE" -w '%{http_code}' "$@") || fail "curl $* failed"
  HTTP_BODY=$(cat "$HTTP_BODY_FILE")
}

http_get() {
  local path=$1
  shift
  http_request "$@" "$HELPER_URL$path"
}

http_post() {
  local path=$1 body=$2
  shift 2
  http_request -X POST --data-binary "$body" "$@" "$HELPER_URL$path"
}

# http_post_json PATH BODY [curl options...]: a POST whose body is declared as JSON.
http_post_json() {
  local path=$1 body=$2
  shift 2
  http_post "$path" "$body" -H 'Content-Type: application/json' "$@"
}

# Value of the last response's header `name` (case-insensitive); empty when absent.
http_header() {
  awk -v name="$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')" '
    { sub(/\r$/, "") }
    index($0, ":") > 0 {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      if (key == name) { value = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", value) }
    }
    END { printf "%s", value }' "$HTTP_HEADERS_FILE"
}

# ---------------------------------------------------------------------------------------------
# Other processes

# Starts a Linux listener on 127.0.0.1:PORT that holds the port for `seconds`, and waits until
# it listens. Sets HOLDER_PID; the harness ends it with the case. SO_REUSEADDR lets it bind past
# lingering TIME_WAIT sockets; Linux still refuses any other bind while it listens.
hold_port() {  # port seconds
  local ready="$E2E_CASE_TMP/holder.ready"
  "$PYTHON_BIN" -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[2]))
' "$1" "$2" "$ready" &
  HOLDER_PID=$!
  printf '%s\n' "$HOLDER_PID" >>"$E2E_CASE_TMP/pids"
  wait_until 10 test -e "$ready" || fail "could not hold port $1"
}

# The Windows form of a Linux path, through the Z: drive that Wine maps to the Linux root.
windows_path_of() {  # linux-path
  local path=${1//\//\\}
  printf 'Z:%s\n' "$path"
}

# Prints a TCP port of 127.0.0.1 that was free a moment ago, chosen at random below the kernel's
# ephemeral range: a port from that range may become the local end of some client's connection
# (the suite's own curl calls) before the core listens on it, and the core then cannot.
free_tcp_port() {
  "$PYTHON_BIN" -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    port = random.randrange(max(1024, low - 12000), low)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
'
}

# Whether a TCP connection to 127.0.0.1:PORT is accepted (within 2 s).
tcp_port_answers() {  # port
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null
}

tcp_port_refuses() { ! tcp_port_answers "$1"; }
