# POST /owner-start and POST /owner-stop under the service manager with real owners: each owner
# is helperctl.exe in session mode, a live Windows process of the prefix that sends its own pid
# and start time, and the cores are the admitted test core, each listening on a port of its own
# so that Linux sees whether it runs. Uses the core helpers of 80_core_control.sh.

readonly OWNER_LIMIT=30
readonly OWNER_PROCESS_LIMIT=300
readonly HELPERCTL_EXE_NAME=helperctl.exe

declare -A OWNER_FD=()

helperctl_exe() { printf '%s\n' "$E2E_BUILD_DIR/tools/helperctl/$HELPERCTL_EXE_NAME"; }

# Starts owner `name`: helperctl.exe session, reading commands from a FIFO the case writes.
# Extra arguments are environment assignments for it (e.g. HELPERCTL_EPOCH=1).
start_owner() {  # name [VAR=value...]
  local name=$1 dir="$E2E_CASE_TMP/owner-$1"
  shift
  [[ -f "$(helperctl_exe)" ]] || fail "no $(helperctl_exe): build the windows preset first"
  mkdir -p "$dir"
  mkfifo "$dir/in"
  : >"$dir/out"
  (
    # Another owner's input must not stay open in this one, or closing it would not end it.
    for fd in "${OWNER_FD[@]}"; do eval "exec $fd>&-"; done
    exec env "$@" timeout --kill-after=5 "$OWNER_PROCESS_LIMIT" wine "$(helperctl_exe)" session
  ) <"$dir/in" >"$dir/out" 2>"$dir/err" &
  printf '%s\n' "$!" >>"$E2E_CASE_TMP/pids"
  printf '%s\n' "$!" >"$dir/pid"
  local fd
  exec {fd}>"$dir/in"
  OWNER_FD[$name]=$fd
}

owner_lines() { tr -d '\r' <"$E2E_CASE_TMP/owner-$1/out" | wc -l; }
owner_has_lines() { (($(owner_lines "$1") >= $2)); }

# Whether owner `name` still runs and how the service answers /ping now: what tells a service that
# did not answer from an owner process that never got to ask.
owner_state() {  # name
  local pid ping
  pid=$(cat "$E2E_CASE_TMP/owner-$1/pid")
  if [[ -e "/proc/$pid" ]]; then printf 'the owner still runs'; else printf 'the owner has ended'; fi
  ping=$(curl -s -o /dev/null --max-time 2 -w '%{http_code} in %{time_total} s' "$HELPER_URL/ping") ||
    true
  printf '; /ping now: %s' "$ping"
}

# Runs one command as owner `name`; sets OWNER_ANSWER to the line it printed.
owner_run() {  # name word...
  local name=$1 dir="$E2E_CASE_TMP/owner-$1"
  shift
  local before line
  before=$(owner_lines "$name")
  line=$(IFS=$'\t' && printf '%s' "$*")
  printf '%s\n' "$line" >&"${OWNER_FD[$name]}"
  wait_until "$OWNER_LIMIT" owner_has_lines "$name" $((before + 1)) ||
    fail "owner $name answered nothing to '$line' within $OWNER_LIMIT s ($(owner_state "$name")):" \
      "$(cat "$dir/err")"
  OWNER_ANSWER=$(tr -d '\r' <"$dir/out" | sed -n "$((before + 1))p")
}

# Ends owner `name`: its input is closed, it exits, and Wine has let go of its process.
end_owner() {  # name
  local dir="$E2E_CASE_TMP/owner-$1" pid fd=${OWNER_FD[$1]}
  exec {fd}>&-
  pid=$(cat "$dir/pid")
  wait_until "$OWNER_LIMIT" test ! -e "/proc/$pid" || fail "owner $1 did not exit"
  # Wine keeps an ended process's object for a moment after its last handle closes.
  sleep 1
}

owner_start() {  # name session generation windows-path arg [stale-core-json]
  again_on_wine_hiccup owner_start_hiccup owner_run "$1" owner-start "${@:2}"
}
# As v1_start_hiccup: a core start that Wine's CreateProcessW failed with ERROR_INTERNAL_ERROR
# (an empty slot, nothing recorded).
owner_start_hiccup() {
  [[ "$OWNER_ANSWER" == *'"failedSlotEmpty"'* && "$OWNER_ANSWER" == *"(os error 1359)"* ]] ||
    return 1
  printf 'owner-start answered %s' "$OWNER_ANSWER"
}
owner_stop() {  # name session generation [core-json]
  owner_run "$1" owner-stop "${@:2}"
}
# The owner-start that must start a core; a failure shows the whole answer.
owner_start_started() {  # as owner_start
  owner_start "$@"
  [[ "$(json_at "$OWNER_ANSWER" .status)" == '"started"' ]] ||
    fail "owner-start of generation $3 did not start: $OWNER_ANSWER"
}

# JSON is handled by Python: its integers keep all 64 bits (the epochs and start times need them).
# The value at `path` (".a.b") of the JSON text `json`, written compactly in its own order.
json_at() {  # json path
  "$PYTHON_BIN" -c '
import json, sys
value = json.loads(sys.argv[1])
for key in sys.argv[2].split(".")[1:]:
    value = value[key]
print(json.dumps(value, separators=(",", ":"), ensure_ascii=False))' "$1" "$2"
}

# A JSON object of `key=json-value` pairs, in the order given.
json_object() {  # key=value...
  "$PYTHON_BIN" -c '
import json, sys
print(json.dumps({k: json.loads(v) for k, v in (a.split("=", 1) for a in sys.argv[1:])},
                 separators=(",", ":")))' "$@"
}

# "sorted" when every object in the JSON text has its members in ascending byte order.
json_key_order() {  # json
  "$PYTHON_BIN" -c '
import json, sys
ok = True
def check(pairs):
    global ok
    keys = [k.encode() for k, _ in pairs]
    ok = ok and keys == sorted(keys) and len(set(keys)) == len(keys)
    return dict(pairs)
json.loads(sys.argv[1], object_pairs_hook=check)
print("sorted" if ok else "unsorted")' "$1"
}

# A JSON string of `text`.
json_string() { "$PYTHON_BIN" -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

boot_epoch() {
  http_get /ping
  http_header x-pelorin-helper-boot-epoch
}

# Compares the last answer with the JSON `expected` (member order as written: sorted).
assert_answer() {  # expected what
  assert_eq "$1" "$OWNER_ANSWER" "$2"
}

owner_case_setup() {
  core_case_setup
  EPOCH=$(boot_epoch)
  [[ -n "$EPOCH" ]] || fail "/ping gave no boot epoch"
}

# The canonical path the service reports for the test core in the prefix.
readonly CANONICAL_CORE='\\?\C:\tavrune\testcore.exe'

case_owner_start_starts_is_idempotent_rejects_stale_generations_and_takes_over() {
  owner_case_setup
  start_owner a
  two_free_ports
  owner_start a session-a 1 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "status of the first owner-start"
  assert_eq false "$(json_at "$OWNER_ANSWER" .idempotent)" "idempotent of the first owner-start"
  assert_eq "$(json_string "$CANONICAL_CORE")" "$(json_at "$OWNER_ANSWER" .core.canonicalPath)" \
    "canonicalPath"
  local first=$OWNER_ANSWER core
  core=$(json_at "$first" .core)
  wait_core_runs "$FIRST_PORT" "the first core"

  owner_start a session-a 1 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_answer "${first/\"idempotent\":false/\"idempotent\":true}" "the same owner-start again"

  owner_start a session-a 0 "$CORE_WIN_EXE" "listen:$SECOND_PORT"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"reason\":null,\"status\":\"staleRejected\"}" \
    "generation 0"
  owner_start a session-b 1 "$CORE_WIN_EXE" "listen:$SECOND_PORT"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"reason\":\"sameGenerationDifferentSession\",\"status\":\"staleRejected\"}" \
    "another session with the same generation"

  owner_start a session-a 2 "$CORE_WIN_EXE" "listen:$SECOND_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "status of generation 2"
  assert_ne "$core" "$(json_at "$OWNER_ANSWER" .core)" "the core of generation 2"
  wait_core_gone "$FIRST_PORT" "the replaced core"
  wait_core_runs "$SECOND_PORT" "the core of generation 2"
  owner_stop a session-a 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"stopped\"}" "owner-stop by the owner"
  wait_core_gone "$SECOND_PORT" "the stopped core"
}

case_owner_start_is_busy_for_another_owner_until_it_ends_and_replaces_a_v1_core() {
  owner_case_setup
  two_free_ports
  post_start "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_text_answer "" "POST /start"
  wait_core_runs "$FIRST_PORT" "the v1 core"
  start_owner a
  start_owner b
  owner_start a a 1 "$CORE_WIN_EXE" "listen:$SECOND_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "owner-start over a v1 core"
  wait_core_gone "$FIRST_PORT" "the v1 core"
  wait_core_runs "$SECOND_PORT" "the owner's core"

  owner_start b b 1 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"busy\"}" "another live owner"
  owner_stop b b 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"mismatch\"}" "owner-stop by another"
  core_runs "$SECOND_PORT" || fail "a stranger's owner-stop ended the core"

  end_owner a
  owner_start b b 2 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "takeover after the owner ended"
  wait_core_gone "$SECOND_PORT" "the ended owner's core"
  wait_core_runs "$FIRST_PORT" "the new owner's core"
  owner_stop b b 2
  wait_core_gone "$FIRST_PORT" "the stopped core"
}

case_owner_requests_refused_before_the_slot() {
  owner_case_setup
  local identity port body
  port=$(free_tcp_port)
  identity=$(timeout "$OWNER_LIMIT" wine "$(helperctl_exe)" identity | tr -d '\r')
  sleep 1  # Wine keeps an ended process's object for a moment
  body=$(json_object "path=$(json_string "$CORE_WIN_EXE")" "arg=$(json_string "listen:$port")" \
    'sessionId="s"' "ownerPid=$(json_at "$identity" .pid)" \
    "ownerStartTime=$(json_at "$identity" .startTime)" ownerGeneration=1 \
    "expectedHelperBootEpoch=$EPOCH")
  http_post_json /owner-start "$body"
  assert_eq 200 "$HTTP_STATUS" "status of owner-start for an ended requester"
  assert_eq "{\"helperBootEpoch\":$EPOCH,\"reason\":\"requesterNotAlive\",\"status\":\"failedSlotEmpty\"}" \
    "$HTTP_BODY" "owner-start for an ended requester"

  start_owner a
  local notepad='C:\windows\system32\notepad.exe' actual
  actual=$(sha256sum "$WINEPREFIX/drive_c/windows/system32/notepad.exe" | cut -d' ' -f1)
  owner_start a s 1 "$notepad" ""
  assert_answer "{\"actualSha256\":\"$actual\",\"helperBootEpoch\":$EPOCH,\"reason\":\"hashMismatch\",\"status\":\"failedSlotEmpty\"}" \
    "owner-start of another program"

  start_owner stale HELPERCTL_EPOCH=$((EPOCH + 1))
  owner_start stale s 1 "$CORE_WIN_EXE" "listen:$port"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"epochMismatch\"}" "a wrong epoch"
  owner_stop stale s 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"epochMismatch\"}" "owner-stop, wrong epoch"
  tcp_port_refuses "$port" || fail "a refused request started a core"

  # None of these recorded anything: generation 1 starts.
  owner_start a s 1 "$CORE_WIN_EXE" "listen:$port"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "owner-start after the refusals"
  wait_core_runs "$port" "the core"
  owner_stop a s 1
  wait_core_gone "$port" "the stopped core"
}

case_owner_stop_retires_the_generation() {
  owner_case_setup
  start_owner a
  local port
  port=$(free_tcp_port)
  owner_stop a s 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop of an empty slot"
  owner_start a s 2 "$CORE_WIN_EXE" "listen:$port"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "owner-start with generation 2"
  wait_core_runs "$port" "the core"
  owner_stop a s 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"stopped\"}" "owner-stop by the owner"
  wait_core_gone "$port" "the stopped core"
  owner_start a s 2 "$CORE_WIN_EXE" "listen:$port"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"reason\":null,\"status\":\"staleRejected\"}" \
    "owner-start with the stopped generation"
  owner_start a s 3 "$CORE_WIN_EXE" "listen:$port"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "owner-start with generation 3"
  wait_core_runs "$port" "the core of generation 3"
  owner_stop a s 3
  wait_core_gone "$port" "the core of generation 3"
}

case_owner_start_refuses_the_admitted_core_where_others_can_change_it() {
  owner_case_setup
  plant_core_in_an_open_folder
  start_owner a
  local port
  port=$(free_tcp_port)
  owner_start a s 1 "$OPEN_CORE_WIN_EXE" "listen:$port"
  assert_answer "{\"actualSha256\":\"\",\"helperBootEpoch\":$EPOCH,\"reason\":\"coreLocationUntrusted\",\"status\":\"failedSlotEmpty\"}" \
    "owner-start from a folder that everybody may write"
  tcp_port_refuses "$port" || fail "a core started from the open folder"
}

# Paths that are not the machine's own, and one through a Unix link (which Wine follows like a
# junction) in a folder that everybody may write: v1 /start answers the location text (naming the
# path as given, or the open folder) and owner-start "coreLocationUntrusted", and the service
# opens nothing of them. The service manager of a fresh prefix is started with trace+file on, so
# that the service's every NtCreateFile reaches the standard error of the `sc create` that started
# it (install_service keeps it in sc-create.out); the admitted core's folder shows that the trace
# sees the service's opens.
# Rows: path | the place the refusal names | a text of the target that no open of the service names
# (the trace doubles every backslash)
readonly FOREIGN_PATH_ROWS=(
  '\\192.0.2.7\share\core.exe|\\192.0.2.7\share\core.exe|192.0.2.7'
  '\\?\UNC\192.0.2.7\share\core.exe|\\?\UNC\192.0.2.7\share\core.exe|192.0.2.7'
  '\\.\PhysicalDrive0|\\.\PhysicalDrive0|PhysicalDrive0'
  'C:\open-link\core.exe|C:\open-link|open-link\\core.exe'
)

# The trace lines of the service's NtCreateFile calls since `from` (a byte offset) that name `text`.
traced_opens_of() {  # from text
  tail -c +"$(($1 + 1))" "$E2E_CASE_TMP/sc-create.out" | grep -a 'NtCreateFile' | grep -aF -- "$2" || true
}

case_start_of_a_path_not_of_the_machine_opens_nothing() {
  ensure_stopped  # the suite prefix's service gives the port to this case's own
  WINEDEBUG=trace+file use_fresh_prefix foreign-paths
  owner_case_setup
  mkdir -p "$WINEPREFIX/drive_c/link-target" "$WINEPREFIX/drive_c/open-link"
  cp "$WINEPREFIX/drive_c/tavrune/testcore.exe" "$WINEPREFIX/drive_c/link-target/testcore.exe"
  chmod 0777 "$WINEPREFIX/drive_c/open-link"
  ln -s "$WINEPREFIX/drive_c/link-target/testcore.exe" "$WINEPREFIX/drive_c/open-link/core.exe"
  start_owner a
  local port mark
  port=$(free_tcp_port)

  mark=$(stat -c %s "$E2E_CASE_TMP/sc-create.out")
  post_start 'C:\tavrune\no-such-core.exe' "listen:$port"
  assert_text_answer "$(mismatch_text "")" "POST /start of a missing core in a trusted folder"
  [[ -n "$(traced_opens_of "$mark" 'no-such-core.exe')" ]] ||
    fail "the trace shows no open of the service's; its end: $(tail -c 600 "$E2E_CASE_TMP/sc-create.out")"

  local row path place text generation=0
  for row in "${FOREIGN_PATH_ROWS[@]}"; do
    IFS='|' read -r path place text <<<"$row"
    mark=$(stat -c %s "$E2E_CASE_TMP/sc-create.out")
    post_start "$path" "listen:$port"
    assert_text_answer "The helper program only starts the admitted core from a location that only administrators can change; $place can be changed by others." \
      "POST /start of $path"
    owner_start a s $((++generation)) "$path" "listen:$port"
    assert_answer "{\"actualSha256\":\"\",\"helperBootEpoch\":$EPOCH,\"reason\":\"coreLocationUntrusted\",\"status\":\"failedSlotEmpty\"}" \
      "owner-start of $path"
    local opened
    opened=$(traced_opens_of "$mark" "$text")
    [[ -z "$opened" ]] || fail "the service opened $path: $(head -c 600 <<<"$opened")"
  done
  tcp_port_refuses "$port" || fail "a core started from a refused path"
  end_owner a
  ensure_stopped
}

# Restarts the service while the core runs; sets EPOCH to the new run's epoch.
restart_service_keeping_the_core() {  # port
  stop_service >"$E2E_CASE_TMP/net-stop.out" 2>&1 ||
    fail "net stop failed: $(tr -d '\r' <"$E2E_CASE_TMP/net-stop.out")"
  wait_for_state 1 "$STOP_LIMIT"
  core_runs "$1" || fail "the core (port $1) ended with the service"
  wait_for_port_free
  ensure_running
  EPOCH=$(boot_epoch)
}

case_owner_stop_reclaims_a_core_left_by_an_earlier_run() {
  owner_case_setup
  start_owner a
  two_free_ports
  owner_start_started a s 1 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  local first
  first=$(json_at "$OWNER_ANSWER" .core)
  wait_core_runs "$FIRST_PORT" "the first core"
  restart_service_keeping_the_core "$FIRST_PORT"
  owner_stop a s 1 "$first"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"reason\":\"reclaimed\",\"status\":\"reclaimed\"}" \
    "owner-stop naming the left core"
  wait_core_gone "$FIRST_PORT" "the reclaimed core"
  # Wine keeps an ended process's object (and its pid) for a moment after its last handle closes.
  sleep 1
  owner_stop a s 1 "$first"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"reason\":\"notFound\",\"status\":\"notRunning\"}" \
    "owner-stop naming the reclaimed core again"
}

# A restart may wait for the port's TIME-WAIT connections to go (about a minute where the suite
# cannot close them: wait_for_port_free), so each of these two cases restarts once.
case_owner_start_removes_a_stale_core_left_by_an_earlier_run_but_not_another_program() {
  owner_case_setup
  start_owner a
  two_free_ports
  owner_start_started a s 2 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  local second
  second=$(json_at "$OWNER_ANSWER" .core)
  wait_core_runs "$FIRST_PORT" "the second core"
  restart_service_keeping_the_core "$FIRST_PORT"
  owner_start a s 3 "$CORE_WIN_EXE" "listen:$SECOND_PORT" "$second"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "owner-start naming the stale core"
  wait_core_gone "$FIRST_PORT" "the stale core"
  wait_core_runs "$SECOND_PORT" "the new core"

  # A stale core that is another program (another owner process) is left running.
  start_owner other
  owner_run other identity
  local stale
  stale=$(json_object "canonicalPath=$(json_string "\\\\?\\$(windows_path_of "$(helperctl_exe)")")" \
    "pid=$(json_at "$OWNER_ANSWER" .pid)" "startTime=$(json_at "$OWNER_ANSWER" .startTime)")
  owner_stop a s 3
  wait_core_gone "$SECOND_PORT" "the stopped core"
  owner_start a s 4 "$CORE_WIN_EXE" "listen:$SECOND_PORT" "$stale"
  assert_answer "{\"error\":null,\"helperBootEpoch\":$EPOCH,\"reason\":\"notOurCore\",\"status\":\"failedSlotOccupied\"}" \
    "owner-start naming another program"
  owner_run other identity
  tcp_port_refuses "$SECOND_PORT" || fail "a core started although the stale core stayed"
}

# The decision line of a busy answer, in helper.log (through the mirror) and in /logs.
case_owner_decision_lines_are_sorted_json_with_the_request_values() {
  owner_case_setup
  start_owner a
  start_owner b
  local port
  port=$(free_tcp_port)
  owner_start_started a session-a 1 "$CORE_WIN_EXE" "listen:$port"
  wait_core_runs "$port" "the core"
  helper_log_mark
  owner_start b session-b-long 5 "$CORE_WIN_EXE" "listen:$port"
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"busy\"}" "another live owner"
  owner_run b identity
  local identity=$OWNER_ANSWER
  wait_until 10 eval 'helper_log_since_mark "$E2E_CASE_TMP/since" && grep -q "w4b-owner" "$E2E_CASE_TMP/since"' ||
    fail "no decision line in helper.log"
  fetch_logs
  local from_file from_ring
  from_file=$(grep -F '[ipc-out] [w4b-owner] ' "$E2E_CASE_TMP/since" | cut -f2- | sed 's/^\[ipc-out\] \[w4b-owner\] //')
  from_ring=$(grep -F '[ipc-out] [w4b-owner] ' "$LOGS_FILE" | tail -n 1 | sed 's/^\[ipc-out\] \[w4b-owner\] //')
  assert_eq "$from_file" "$from_ring" "the decision line in helper.log and in /logs"
  assert_eq sorted "$(json_key_order "$from_file")" "key order of the decision line $from_file"
  local field
  for field in '.decision="Busy"' '.route="owner-start"' '.status="busy"' \
    ".helperBootEpoch=$EPOCH" '.request.generation=5' \
    ".request.ownerPid=$(json_at "$identity" .pid)" \
    ".request.ownerStartTime=$(json_at "$identity" .startTime)" \
    '.request.sessionPrefix="session-"'; do
    assert_eq "${field#*=}" "$(json_at "$from_file" "${field%%=*}")" "${field%%=*} of the decision line"
  done
  owner_stop a session-a 1
  wait_core_gone "$port" "the stopped core"
}

# A session id is its owner's own text, and the v1 refusal line names it: a line feed, CR LF or CR
# in it cannot end that line in helper.log (or /logs) and forge another with a time stamp.
case_a_session_id_cannot_forge_a_helper_log_line() {
  owner_case_setup
  start_owner a
  owner_run a identity
  local identity=$OWNER_ANSWER port session body
  port=$(free_tcp_port)
  session=$'wine\n2020-01-01T00:00:00.000Z\t[helper] FORGED LF (pid 1)\r\n2020-01-01T00:00:00.000Z\t[helper] FORGED CRLF\rCR'
  # The owner-start comes from curl, not from the owner process: the test build accepts a peer it
  # cannot name, and the owner is the live helperctl.
  body=$(json_object "path=$(json_string "$CORE_WIN_EXE")" "arg=$(json_string "listen:$port")" \
    "sessionId=$(json_string "$session")" "ownerPid=$(json_at "$identity" .pid)" \
    "ownerStartTime=$(json_at "$identity" .startTime)" ownerGeneration=1 \
    "expectedHelperBootEpoch=$EPOCH")
  http_post_json /owner-start "$body"
  assert_eq '"started"' "$(json_at "$HTTP_BODY" .status)" "owner-start with the forging session id: $HTTP_BODY"
  wait_core_runs "$port" "the owner's core"

  helper_log_mark
  post_start "$CORE_WIN_EXE" "listen:$(free_tcp_port)"
  assert_text_answer 'helper: core slot is owned by another instance (W4-B owner protocol); refusing v1 request' \
    "POST /start while the owner's core runs"
  local since="$E2E_CASE_TMP/since"
  wait_until 10 eval 'helper_log_since_mark "$since" && grep -qF "v1 /start refused" "$since"' ||
    fail "no refusal line in helper.log"
  local expected
  expected='[ipc-out] [w4b] v1 /start refused: slot owned by session wine\n2020-01-01T00:00:00.000Z\t[helper] FORGED LF (pid 1)\r\n2020-01-01T00:00:00.000Z\t[helper] FORGED CRLF\rCR'
  expected+=" (pid $(json_at "$identity" .pid))"
  assert_eq 1 "$(grep -cF 'v1 /start refused' "$since")" "lines of helper.log naming the refusal"
  ! grep -q FORGED <(grep -vF 'v1 /start refused' "$since") || fail "a forged line in helper.log:
$(cat -A "$since")"
  ! grep -q $'\r' "$since" || fail "a carriage return in helper.log: $(cat -A "$since")"
  ! grep -Evq $'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\t' "$since" ||
    fail "a helper.log line without its time stamp: $(cat -A "$since")"
  assert_eq "$expected" "$(grep -F 'v1 /start refused' "$since" | cut -f2-)" "the refusal line in helper.log"
  fetch_logs
  grep -qxF -- "$expected" "$LOGS_FILE" || fail "/logs does not show the escaped refusal line:
$(tail -n 5 "$LOGS_FILE" | cat -A)"

  end_owner a
  post_stop
  wait_core_gone "$port" "the core of the ended owner"
}
