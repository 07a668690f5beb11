# The executable started by hand, outside the service manager, on a machine where the service is
# installed. (Under Wine 8 the service entry matters: without one, StartServiceCtrlDispatcherW
# returns success after about 10 s without calling the service main.) The dispatcher gives up
# only after about 10 s, so this case runs beside the others in a prefix of its own.

BACKGROUND_CASES+=(case_started_outside_service_manager_prints_error_and_exits_1)

case_started_outside_service_manager_prints_error_and_exits_1() {
  use_fresh_prefix direct-run
  local rc=0
  wine_cmd "$HELPER_WIN_EXE" >"$E2E_CASE_TMP/stdout" 2>"$E2E_CASE_TMP/stderr" || rc=$?
  local err
  err=$(tr -d '\r' <"$E2E_CASE_TMP/stderr" | grep -v -e 'wine32 is missing' -e 'multiarch' \
    -e 'dpkg --add-architecture' -e 'apt-get install wine32' || true)
  log "stderr: $err"
  assert_eq 1 "$rc" "exit status"
  assert_match '^Error: .+' "$err" "standard error"
  assert_eq 1 "$(grep -c . <<<"$err")" "lines on standard error"
  # Nothing was logged, in either place ProgramData can be.
  [[ ! -e "$(helper_log_path)" ]] || fail "helper.log was written: $(cat "$(helper_log_path)")"
  [[ ! -e "$WINEPREFIX/drive_c/ProgramData/Tavrune/helper.log" ]] ||
    fail "helper.log was written under C:\\ProgramData"
}
