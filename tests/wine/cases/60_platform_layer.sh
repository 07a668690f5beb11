# The Windows platform layer on its own: tests/wine/platform_check.cpp, built by the windows
# preset, run as an ordinary process in a prefix of its own.

BACKGROUND_CASES+=(case_platform_layer_checks case_exit_process_now_ends_at_once)

# platform_check.exe is built with the windows preset (tests/wine/CMakeLists.txt).
build_platform_check() {
  local exe="$E2E_BUILD_DIR/tests/wine/platform_check.exe"
  [[ -f "$exe" ]] || fail "no $exe: build the windows preset first"
  printf '%s\n' "$exe"
}

case_platform_layer_checks() {
  local exe
  exe=$(build_platform_check)
  use_fresh_prefix platform
  # A folder reached through a Unix symbolic link on the way, as a junction would lead there.
  mkdir -p "$WINEPREFIX/drive_c/platform-link-target/inside"
  ln -s "$WINEPREFIX/drive_c/platform-link-target" "$WINEPREFIX/drive_c/platform-link"
  local rc=0
  wine_cmd "$exe" 'C:\platform-check' 'C:\platform-link' >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^platform checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}

# Another thread sleeps for an hour; the process must end with code 7 all the same.
case_exit_process_now_ends_at_once() {
  local exe
  exe=$(build_platform_check)
  use_fresh_prefix exit-now
  local rc=0
  wine_cmd "$exe" exit-now >/dev/null 2>&1 || rc=$?
  assert_eq 7 "$rc" "exit status"
}
