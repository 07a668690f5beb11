# The Windows process services with real children: platform_check.exe's process checks start the
# test core and platform_check.exe itself, in a prefix of their own.

BACKGROUND_CASES+=(case_platform_processes case_platform_starts_through_a_repointed_folder_link)
BACKGROUND_CASES+=(case_platform_core_location case_platform_core_starts_in_its_folder_with_a_limited_path)

# Sets `exe` and `testcore` (locals of the caller) to the built platform_check.exe and test core.
built_checks() {
  exe="$E2E_BUILD_DIR/tests/wine/platform_check.exe"
  testcore="$E2E_BUILD_DIR/tools/testcore/testcore.exe"
  [[ -f "$exe" ]] || fail "no $exe: build the windows preset first"
  [[ -f "$testcore" ]] || fail "no $testcore: build the windows preset first"
}

# The test core runs from a copy in a directory whose name has a space, so that the quoting of
# the path on the command line is exercised too. Standard input is a file, which the children
# must receive as theirs.
case_platform_processes() {
  local exe testcore
  built_checks
  # Both programs run from C: (the prefix's own drive), since the service holds a program only
  # where no folder above it lets others displace entries, which Z: (the Linux root) may not
  # promise: a checkout under /tmp has a folder everybody may write on the way.
  use_fresh_prefix processes
  mkdir -p "$WINEPREFIX/drive_c/core dir" "$WINEPREFIX/drive_c/checks"
  cp "$testcore" "$WINEPREFIX/drive_c/core dir/testcore.exe"
  cp "$exe" "$WINEPREFIX/drive_c/checks/platform_check.exe"
  printf 'standard input of the checks\n' >"$E2E_CASE_TMP/stdin"
  local rc=0
  wine_cmd 'C:\checks\platform_check.exe' processes 'C:\process-check' 'C:\core dir\testcore.exe' \
    <"$E2E_CASE_TMP/stdin" >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^process checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}

# A folder link in the core's path (a Linux symbolic link, which Wine resolves again at every open
# as Windows does a junction), re-pointed in a loop between the test core's folder and a folder
# with another program under the same name: platform_check.exe holds and starts the core through
# the link again and again, and every process that starts must be the admitted core.
case_platform_starts_through_a_repointed_folder_link() {
  local exe testcore
  built_checks
  # On C: (the prefix's own drive), where no folder above lets others displace entries.
  use_fresh_prefix linkstarts
  local base="$WINEPREFIX/drive_c/linkstarts"
  local admitted="$base/admitted" other="$base/other" link="$base/link"
  mkdir -p "$admitted" "$other"
  cp "$testcore" "$admitted/testcore.exe"
  cp "$exe" "$other/testcore.exe"
  ln -sfn "$admitted" "$link"
  # One process re-points the link (a new link renamed over the old one) every millisecond or
  # so, at most for 120 s.
  "$PYTHON_BIN" -c '
import os, sys, time
link, targets = sys.argv[1], sys.argv[2:]
end = time.monotonic() + 120
while time.monotonic() < end:
    for target in targets:
        os.symlink(target, link + ".next")
        os.replace(link + ".next", link)
        time.sleep(0.001)
' "$link" "$other" "$admitted" 2>"$E2E_CASE_TMP/flipper.err" &
  local flipper=$!
  printf '%s\n' "$flipper" >>"$E2E_CASE_TMP/pids"

  local rc=0
  wine_cmd "$exe" link-starts 'C:\linkstarts\link\testcore.exe' \
    'C:\linkstarts\admitted\testcore.exe' 50 >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  kill "$flipper" 2>/dev/null || true
  tr -d '\r' <"$E2E_CASE_TMP/out"
  cat "$E2E_CASE_TMP/flipper.err"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^link start checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}

# The rule for where a core may lie, over security descriptors built from SDDL, and what Wine says
# of a copy of the test core on C: and of one in a folder that everybody may write.
case_platform_core_location() {
  local exe testcore
  built_checks
  use_fresh_prefix location
  mkdir -p "$WINEPREFIX/drive_c/location" "$WINEPREFIX/drive_c/open"
  cp "$testcore" "$WINEPREFIX/drive_c/location/testcore.exe"
  chmod 0777 "$WINEPREFIX/drive_c/open"
  local rc=0
  wine_cmd "$exe" location 'C:\location\testcore.exe' 'C:\open' \
    </dev/null >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^location checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}

# What the test core starts with: its own folder as working folder and PATH limited to the Windows
# folders and its own, as Wine reports the version of Windows 7 (the image-load mitigation policy
# is not set there, the system predates it) and as it reports Windows 10 (the policy is set: Wine
# takes the attribute and ignores it, so the start must still succeed).
case_platform_core_starts_in_its_folder_with_a_limited_path() {
  local exe testcore
  built_checks
  use_fresh_prefix corestart
  mkdir -p "$WINEPREFIX/drive_c/core folder" "$WINEPREFIX/drive_c/elsewhere"
  cp "$testcore" "$WINEPREFIX/drive_c/core folder/testcore.exe"
  local version policy rc
  for version in default win10; do
    policy=unset
    if [[ "$version" == win10 ]]; then
      policy=set
      wine_cmd reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1 ||
        fail "the prefix's Windows version could not be set"
    fi
    rc=0
    wine_cmd "$exe" core-start 'C:\elsewhere' 'C:\core folder\testcore.exe' "$policy" \
      </dev/null >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
    log "Windows version $version:"
    tr -d '\r' <"$E2E_CASE_TMP/out"
    assert_eq 0 "$rc" "failed checks with the Windows version $version"
    grep -q '^core start checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
  done
}
