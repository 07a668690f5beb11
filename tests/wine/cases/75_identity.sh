# Process identity and verified termination with real processes: platform_check.exe's identity
# checks start test cores (copied into a work directory on C:) and platform_check.exe itself as
# a program that is not a core, in a prefix of their own.

BACKGROUND_CASES+=(case_identity_checks)

case_identity_checks() {
  local exe="$E2E_BUILD_DIR/tests/wine/platform_check.exe"
  local testcore="$E2E_BUILD_DIR/tools/testcore/testcore.exe"
  [[ -f "$exe" ]] || fail "no $exe: build the windows preset first"
  [[ -f "$testcore" ]] || fail "no $testcore: build the windows preset first"
  # Both programs run from C: (the prefix's own drive), where no folder above lets others
  # displace entries (a checkout under /tmp has a folder everybody may write on the way).
  use_fresh_prefix identity
  mkdir -p "$WINEPREFIX/drive_c/identity-programs"
  cp "$testcore" "$WINEPREFIX/drive_c/identity-programs/testcore.exe"
  cp "$exe" "$WINEPREFIX/drive_c/identity-programs/platform_check.exe"
  local rc=0
  wine_cmd 'C:\identity-programs\platform_check.exe' identity 'C:\identity-check' \
    'C:\identity-programs\testcore.exe' \
    </dev/null >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
  tr -d '\r' <"$E2E_CASE_TMP/out"
  assert_eq 0 "$rc" "failed checks"
  grep -q '^identity checks: 0 failed' "$E2E_CASE_TMP/out" || fail "the checks did not finish"
}
