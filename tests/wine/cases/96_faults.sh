# Faults around the service under the service manager: the core killed from outside, the log
# directory removed while the service runs, clients that go away in the middle of a request or
# hold a half-sent head while the service stops, requests that hash for hours, a thousand idle
# connections, more silent connections than the service keeps open, as many stalled requests, a
# body over the size limit, a Transfer-Encoding other than chunked, and requests with a browser's
# marks. Uses
# the core and owner helpers of 80_core_control.sh and 85_owner_routes.sh.
#
# Covered elsewhere: the port taken at start (40_port_busy.sh), Origin (20_api.sh).

# Runs a Python snippet with the service's port as its first argument. In the background, the
# snippet is started directly (not through this function), so that "$!" is its own pid, which
# the harness ends with the case.
py_helper() {  # code [args...]
  local code=$1
  shift
  "$PYTHON_BIN" -c "$code" "$HELPER_PORT" "$@"
}

# What a case planted in the suite prefix's data folder, taken away again (`at_case_end`).
remove_if_link() { [[ ! -L "$1" ]] || rm -f "$1"; }
remove_if_fifo() { [[ ! -p "$1" ]] || rm -f "$1"; }
directory_in_place_of_link() {  # path
  remove_if_link "$1"
  mkdir -p "$1"
}

# The core killed from outside: the slot sees that it ended, so another live owner's owner-start
# starts a new core instead of answering busy.
case_core_killed_from_outside_is_seen_to_have_ended() {
  owner_case_setup
  two_free_ports
  start_owner a
  start_owner b
  owner_start a a 1 "$CORE_WIN_EXE" "listen:$FIRST_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" "status of the first owner-start"
  wait_core_runs "$FIRST_PORT" "the first core"
  local pids
  pids=$(core_pids "$FIRST_PORT")
  # shellcheck disable=SC2086  # one or more pids
  kill -KILL $pids
  wait_core_gone "$FIRST_PORT" "the killed core"

  owner_start b b 1 "$CORE_WIN_EXE" "listen:$SECOND_PORT"
  assert_eq '"started"' "$(json_at "$OWNER_ANSWER" .status)" \
    "owner-start of another live owner after the kill"
  assert_eq false "$(json_at "$OWNER_ANSWER" .idempotent)" "idempotent"
  wait_core_runs "$SECOND_PORT" "the new core"
  owner_stop b b 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"stopped\"}" "owner-stop of the new owner"
  wait_core_gone "$SECOND_PORT" "the stopped core"
}

# The log directory removed while the service runs: nothing else fails, and the lines written
# afterwards reach a new helper.log.
case_log_directory_removed_while_running_resumes_writing() {
  owner_case_setup
  start_owner a
  local log dir
  log=$(helper_log_path)
  dir=$(dirname "$log")
  owner_stop a before-1 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop on an empty slot"
  wait_until 10 grep -q '"sessionPrefix":"before-1"' "$log" || fail "no decision line in helper.log"

  rm -rf "$dir"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping without the log directory"
  owner_stop a after-1 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" \
    "owner-stop without the log directory"
  wait_until 10 grep -q '"sessionPrefix":"after-1"' "$log" ||
    fail "writing did not resume: $(ls -la "$dir" 2>&1)"
  assert_file_has_line "$log" $'^[0-9T:.-]+Z\t\\[ipc-out\\] \\[w4b-owner\\] .*"after-1"' "helper.log"
}

# A client that sends a whole owner-start and closes the connection at once, before any answer:
# the decision runs to its end and its core runs; the same request again is answered as
# idempotent. The close is an orderly one: after a reset, the socket layer may drop a request the
# service has not read yet (under Wine about every other time), and then there is no decision to
# leave standing. The native suite resets right after the request.
case_client_going_away_mid_request_leaves_the_decision_standing() {
  owner_case_setup
  start_owner a
  local identity port body
  port=$(free_tcp_port)
  owner_run a identity
  identity=$OWNER_ANSWER
  body=$(json_object "path=$(json_string "$CORE_WIN_EXE")" "arg=$(json_string "listen:$port")" \
    'sessionId="gone"' "ownerPid=$(json_at "$identity" .pid)" \
    "ownerStartTime=$(json_at "$identity" .startTime)" ownerGeneration=1 \
    "expectedHelperBootEpoch=$EPOCH")
  py_helper '
import socket, sys
body = sys.argv[2].encode()
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /owner-start HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\n"
          b"Content-Length: %d\r\n\r\n" % (sys.argv[1].encode(), len(body)) + body)
s.close()
' "$body"
  wait_core_runs "$port" "the core of the abandoned request"
  owner_start a gone 1 "$CORE_WIN_EXE" "listen:$port"
  assert_eq true "$(json_at "$OWNER_ANSWER" .idempotent)" "the same request again"
  owner_stop a gone 1
  wait_core_gone "$port" "the stopped core"
}

# Half a request head on an open connection, then STOP: the service closes it and stops cleanly.
case_half_sent_head_does_not_hold_up_the_stop() {
  ensure_running
  local ready="$E2E_CASE_TMP/half.ready" closed="$E2E_CASE_TMP/half.closed"
  "$PYTHON_BIN" -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.")
open(sys.argv[2], "w").close()
s.settimeout(60)
if s.recv(1) == b"":
    open(sys.argv[3], "w").close()
' "$HELPER_PORT" "$ready" "$closed" &
  printf '%s\n' "$!" >>"$E2E_CASE_TMP/pids"
  wait_until 10 test -e "$ready" || fail "the half-sent head was not sent"
  stop_service >/dev/null || log "net stop returned $?"
  wait_for_state 1 "$STOP_LIMIT"
  assert_eq 0 "$SVC_WIN32_EXIT_CODE" "WIN32_EXIT_CODE"
  wait_until 10 test -e "$closed" || fail "the half-sent connection was not closed"
}

# Requests that hash a huge file for as long as they may (their digest's budget) block nothing else,
# and neither they nor a body that stalls keep the stop from ending within its drain bound, with
# exit code 0; each of them is answered as a file that could not be read.
case_slow_v1_starts_block_nothing_else_and_do_not_hold_up_the_stop() {
  core_case_setup
  local huge="$WINEPREFIX/drive_c/tavrune/huge.exe" ready="$E2E_CASE_TMP/slow.ready"
  local answered="$E2E_CASE_TMP/slow.answered"
  local unreadable="The SHA256 hash of the program requesting execution is: . The helper program only allows execution of applications with the SHA256 hash: $E2E_DIGEST."
  truncate -s 1T "$huge"
  "$PYTHON_BIN" -c '
import json, socket, sys, time
port = int(sys.argv[1])
body = json.dumps({"path": "C:\\tavrune\\huge.exe", "arg": "slow"}).encode()
head = b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n" % port
held = []
for _ in range(64):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    held.append(s)
stalled = socket.create_connection(("127.0.0.1", port))
stalled.sendall(head + b"Content-Length: 100\r\n\r\n{\"pa")
open(sys.argv[2], "w").close()
expected = sys.argv[4].encode()
count = 0
for s in held:
    s.settimeout(60)
    raw = b""
    try:
        while not raw.endswith(expected):
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    except OSError:
        pass
    count += raw.endswith(expected)
with open(sys.argv[3], "w") as f:
    f.write(str(count))
time.sleep(60)
' "$HELPER_PORT" "$ready" "$answered" "$unreadable" &
  printf '%s\n' "$!" >>"$E2E_CASE_TMP/pids"
  wait_until 30 test -e "$ready" || fail "the slow requests were not sent"
  sleep 1
  sleep 1
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping beside 64 hashing requests"
  local began=$SECONDS
  stop_service >/dev/null || log "net stop returned $?"
  wait_for_state 1 "$STOP_LIMIT"
  log "stopped $((SECONDS - began)) s after net stop"
  assert_eq 0 "$SVC_WIN32_EXIT_CODE" "WIN32_EXIT_CODE"
  # Each slow request ended with its digest's budget, as a file that could not be read.
  wait_until 60 test -e "$answered" || fail "the slow requests' answers were not read"
  assert_eq 64 "$(cat "$answered")" "slow /start requests answered as unreadable"
  kill -TERM "$(tail -n 1 "$E2E_CASE_TMP/pids")"
  rm -f "$huge"
}

# Runs `opener` (Python lines that leave open sockets in `held`, with `port` the service's port)
# in the background until the case ends, then asks for /ping on a new connection: answered 200
# with the digest. `what` names the connections in the assertions.
ping_beside_held_connections() {  # what opener
  local what=$1 opener=$2 ready="$E2E_CASE_TMP/held.ready"
  "$PYTHON_BIN" -c "import socket, sys, time
port = int(sys.argv[1])
$opener
time.sleep(1)
open(sys.argv[2], 'w').close()
time.sleep(60)
" "$HELPER_PORT" "$ready" &
  printf '%s\n' "$!" >>"$E2E_CASE_TMP/pids"
  wait_until 60 test -e "$ready" || fail "the $what were not opened"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping beside $what"
  assert_eq "$E2E_DIGEST" "$HTTP_BODY" "body of /ping"
  # The client side closes first, so that no socket of the port is left waiting for it.
  kill -TERM "$(tail -n 1 "$E2E_CASE_TMP/pids")"
}

# A thousand connections held open without a request: a new client is still answered.
case_thousand_idle_connections_do_not_keep_a_new_client_waiting() {
  ensure_running
  ping_beside_held_connections "1000 idle connections" '
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
for s in held[::2]:
    s.sendall(b"GET /ping HT")'
}

# As many connections as the service keeps open (512), each stalled after a complete head whose
# body never comes: none holds its place against a new client, whose /ping is answered.
case_stalled_requests_at_the_bound_lock_no_new_client_out() {
  ensure_running
  ping_beside_held_connections "512 stalled requests" '
head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
        b"Content-Length: 100\r\n\r\n" % port)
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(512)]
for s in held:
    s.sendall(head)'
}

# Six hundred silent connections, more than the 512 the service keeps open: a new client is
# answered, and the connection idle the longest (the first one) has been closed to make room.
case_silent_connections_beyond_the_bound_close_the_oldest_one() {
  ensure_running
  local ready="$E2E_CASE_TMP/silent.ready" closed="$E2E_CASE_TMP/silent.closed"
  "$PYTHON_BIN" -c '
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(600)]
open(sys.argv[2], "w").close()
held[0].settimeout(60)
try:
    gone = held[0].recv(1) == b""
except TimeoutError:
    gone = False
except OSError:
    gone = True
if gone:
    open(sys.argv[3], "w").close()
time.sleep(60)
' "$HELPER_PORT" "$ready" "$closed" &
  printf '%s\n' "$!" >>"$E2E_CASE_TMP/pids"
  wait_until 60 test -e "$ready" || fail "the silent connections were not opened"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping beside 600 silent connections"
  assert_eq "$E2E_DIGEST" "$HTTP_BODY" "body of /ping"
  wait_until 60 test -e "$closed" || fail "the first silent connection was not closed"
  kill -TERM "$(tail -n 1 "$E2E_CASE_TMP/pids")"
}

# A body one byte over 1 MiB, declared or sent in chunks, is refused with 413.
case_body_one_byte_over_the_limit_is_refused_with_413() {
  ensure_running
  local answers
  answers=$(py_helper '
import socket, sys, threading
port = int(sys.argv[1])
limit = 1024 * 1024
head = b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n" % port
def exchange(extra, body_chunks):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    def send():
        try:
            s.sendall(head + extra)
            for chunk in body_chunks():
                s.sendall(chunk)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    answer = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    except OSError:
        pass
    sender.join()
    return answer.split(b"\r\n", 1)[0].decode()
def chunks():
    block = b" " * (64 * 1024)
    left = limit + 1
    while left:
        n = min(left, len(block))
        yield b"%x\r\n" % n + block[:n] + b"\r\n"
        left -= n
    yield b"0\r\n\r\n"
print(exchange(b"Content-Length: %d\r\n\r\n" % (limit + 1), lambda: iter(())))
print(exchange(b"Transfer-Encoding: chunked\r\n\r\n", chunks))
')
  assert_eq $'HTTP/1.1 413 Payload Too Large\nHTTP/1.1 413 Payload Too Large' "$answers" \
    "status lines for a declared and a chunked body over the limit"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping afterwards"
}

# A Transfer-Encoding other than exactly "chunked" gives the body no trustworthy length: the head
# is answered 400 and the connection closed, so that a request hidden in the body is never served.
case_transfer_encoding_other_than_chunked_is_refused_and_closes() {
  ensure_running
  local answers
  answers=$(py_helper '
import socket, sys
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
for coding in (b"xchunked", b"chunked, identity"):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    s.sendall(b"POST /stop HTTP/1.1\r\n" + host + b"Transfer-Encoding: " + coding + b"\r\n\r\n"
              b"GET /logs HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
    answer = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    except OSError:
        pass
    lines = [l.decode() for l in answer.split(b"\r\n") if l.startswith(b"HTTP/1.1 ")]
    print(coding.decode() + ": " + " | ".join(lines))
')
  assert_eq $'xchunked: HTTP/1.1 400 Bad Request\nchunked, identity: HTTP/1.1 400 Bad Request' \
    "$answers" "status lines of the smuggling attempts"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping afterwards"
}

# Besides Origin, a Host other than the loopback address and Sec-Fetch-Site other than "none"
# mark a browser's request; both are refused.
case_foreign_host_and_cross_site_requests_refused() {
  ensure_running
  http_get /ping -H 'Host: attacker.example:47991'
  assert_eq 403 "$HTTP_STATUS" "status with a foreign Host"
  http_get /logs -H 'Sec-Fetch-Site: cross-site'
  assert_eq 403 "$HTTP_STATUS" "status with Sec-Fetch-Site: cross-site"
  assert_not_contains "$HTTP_BODY" "startup marker" "the refusal"
  http_get /ping -H 'Sec-Fetch-Site: none' -H 'Host: localhost:47991'
  assert_eq 200 "$HTTP_STATUS" "status with Sec-Fetch-Site: none and Host localhost"
}

# helper.log removed and replaced by a symbolic link while the service runs: the service opens
# helper.log afresh and refuses the link; the file it points to stays untouched.
case_helper_log_replaced_by_a_symbolic_link_is_not_written_through() {
  owner_case_setup
  start_owner a
  local log target
  log=$(helper_log_path)
  target="$E2E_CASE_TMP/target.txt"
  printf 'untouched\n' >"$target"
  owner_stop a before-1 1
  wait_until 10 grep -q '"sessionPrefix":"before-1"' "$log" || fail "no decision line in helper.log"
  rm -f "$log"
  ln -s "$target" "$log"
  at_case_end remove_if_link "$log"
  owner_stop a linked-1 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop beside the link"
  sleep 1  # time for the mirror to write what it would write
  assert_eq "untouched" "$(cat "$target")" "the link's target"
  [[ -L "$log" ]] || fail "the link itself was replaced"
  rm -f "$log"
}

# The log directory itself replaced by a link to another directory before the service starts:
# nothing is written behind the link and the service runs as usual; once the link is gone, lines
# reach helper.log again.
case_log_directory_that_is_a_link_is_not_written_through() {
  ensure_stopped
  local log dir elsewhere="$E2E_CASE_TMP/elsewhere"
  log=$(helper_log_path)
  dir=$(dirname "$log")
  mkdir -p "$elsewhere"
  rm -rf "$dir"
  ln -s "$elsewhere" "$dir"
  at_case_end directory_in_place_of_link "$dir"
  ensure_running
  EPOCH=$(boot_epoch)
  http_post /stop ''
  assert_eq 200 "$HTTP_STATUS" "status of /stop"
  start_owner a
  owner_stop a linked-1 1
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop beside the link"
  sleep 1  # time for the mirror to write what it would write
  assert_eq "" "$(ls -A "$elsewhere")" "what the service wrote behind the link"

  rm -f "$dir"
  mkdir -p "$dir"
  owner_stop a after-1 2
  wait_until 10 grep -q '"sessionPrefix":"after-1"' "$log" || fail "writing did not resume"
}

# helper.log.1 and helper.log.2 replaced by symbolic links to files elsewhere, then helper.log
# grown past the rotation threshold: the rotation deletes, renames and replaces nothing through
# the links and the line still reaches helper.log; once the links are gone, the next line rotates.
# (Windows removes such links as themselves and rotates at once; Wine opens a Unix link only as
# what it points to, which the service refuses, so here the links stay until the case removes
# them. The native suite shows the removal.)
case_rotation_beside_linked_older_logs_changes_nothing_elsewhere() {
  owner_case_setup
  start_owner a
  local log dir one="$E2E_CASE_TMP/one.txt" two="$E2E_CASE_TMP/two.txt"
  log=$(helper_log_path)
  dir=$(dirname "$log")
  printf 'one\n' >"$one"
  printf 'two\n' >"$two"
  owner_stop a before-1 1
  wait_until 10 grep -q '"sessionPrefix":"before-1"' "$log" || fail "no decision line in helper.log"
  rm -f "$dir/helper.log.1" "$dir/helper.log.2"
  ln -s "$one" "$dir/helper.log.1"
  ln -s "$two" "$dir/helper.log.2"
  at_case_end remove_if_link "$dir/helper.log.1"
  at_case_end remove_if_link "$dir/helper.log.2"
  head -c 1048576 /dev/zero | tr '\0' 'x' >>"$log"

  owner_stop a beside-1 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop beside the links"
  wait_until 10 grep -q '"sessionPrefix":"beside-1"' "$log" ||
    fail "the line did not reach helper.log: $(ls -la "$dir" 2>&1)"
  assert_eq one "$(cat "$one")" "the target of helper.log.1"
  assert_eq two "$(cat "$two")" "the target of helper.log.2"
  [[ -L "$dir/helper.log.1" && -L "$dir/helper.log.2" ]] || fail "a link was replaced"

  rm -f "$dir/helper.log.1" "$dir/helper.log.2"
  owner_stop a after-1 3
  wait_until 10 grep -q '"sessionPrefix":"after-1"' "$log" || fail "writing did not go on"
  grep -q '"sessionPrefix":"beside-1"' "$dir/helper.log.1" || fail "helper.log was not rotated"
  assert_eq one "$(cat "$one")" "the target of helper.log.1 afterwards"
}

# helper.log replaced by a FIFO that no one reads: nothing waits on it, and once it is gone, lines
# reach a new helper.log.
case_helper_log_replaced_by_a_fifo_holds_nothing_up() {
  owner_case_setup
  start_owner a
  local log
  log=$(helper_log_path)
  owner_stop a before-1 1
  wait_until 10 grep -q '"sessionPrefix":"before-1"' "$log" || fail "no decision line in helper.log"
  rm -f "$log"
  mkfifo "$log"
  at_case_end remove_if_fifo "$log"
  owner_stop a fifo-1 2
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop beside the FIFO"
  owner_stop a fifo-2 3
  assert_answer "{\"helperBootEpoch\":$EPOCH,\"status\":\"notRunning\"}" "owner-stop once more"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "status of /ping beside the FIFO"
  [[ -p "$log" ]] || fail "the FIFO was replaced"
  rm -f "$log"
  owner_stop a after-1 4
  wait_until 10 grep -q '"sessionPrefix":"after-1"' "$log" || fail "writing did not resume"
}
