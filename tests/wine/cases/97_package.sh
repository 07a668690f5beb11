# What ships: the hardened, identifiable executable and the installer package that puts it on a
# machine as the service.

BACKGROUND_CASES+=(case_shipped_executable_is_stripped_hardened_and_carries_its_version)

readonly PROGRAM_DIR_NAME="Tavrune Helper"
readonly MSIEXEC_LIMIT=120

# The value of NAME in the build's product.env (what the build was told to call the product).
product_value() {  # name
  sed -n "s/^$1=//p" "$E2E_BUILD_DIR/product.env"
}

# The version the project declares, read from its top CMakeLists.txt.
project_version() {
  sed -n 's/^project(tavrune_helper VERSION \([0-9.]*\) .*/\1/p' "$E2E_ROOT/CMakeLists.txt"
}

case_shipped_executable_is_stripped_hardened_and_carries_its_version() {
  local exe="$E2E_BUILD_DIR/src/tavrune-helper.exe" version
  version=$(project_version)
  assert_match '^[0-9]+\.[0-9]+\.[0-9]+$' "$version" "the project's version"
  "$PYTHON_BIN" "$E2E_ROOT/tests/wine/pe_check.py" "$exe" --version "$version" \
    --string "ProductName=$(product_value PRODUCT_NAME)" \
    --string "CompanyName=$(product_value COMPANY_NAME)" \
    --string "FileDescription=Tavrune helper service" \
    --string "OriginalFilename=tavrune-helper.exe" >"$E2E_CASE_TMP/pe_check.out" 2>&1 ||
    fail "pe_check found faults:
$(cat "$E2E_CASE_TMP/pe_check.out")"
  log "$(grep -c '^ok' "$E2E_CASE_TMP/pe_check.out") header and resource checks held"

  # The same flags as binutils reads them, and only system DLLs imported (the stack protector's
  # and the C++ runtime's libraries linked in statically, none to ship beside the exe).
  local headers="$E2E_CASE_TMP/objdump.out"
  x86_64-w64-mingw32-objdump -p "$exe" >"$headers"
  local flag
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    assert_file_has_line "$headers" "^[[:space:]]+$flag\$" "objdump -p of $exe"
  done
  local imports
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$headers" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  log "imports: $imports"
  local dll
  for dll in $imports; do
    case "$dll" in
      kernel32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | wtsapi32.dll | \
        wininet.dll | bcrypt.dll | iphlpapi.dll | shell32.dll | ole32.dll | user32.dll) ;;
      *) fail "the executable imports $dll, which Windows does not bring" ;;
    esac
  done

  # The protector's and the fortified calls' runtime is in the image: its symbols are in the
  # split-off debug file.
  local symbols="$E2E_CASE_TMP/nm.out"
  x86_64-w64-mingw32-nm "$exe.debug" >"$symbols"
  assert_file_has_line "$symbols" ' T __stack_chk_fail$' "symbols of $exe.debug"
  assert_file_has_line "$symbols" ' T __memcpy_chk$' "symbols of $exe.debug"
}

# ---------------------------------------------------------------------------------------------
# The installer package, built from this test build (scripts/package --test-build), installed and
# removed with Wine's msiexec in a prefix of the case's own that has no service yet.

# Makes the test package of version `version` (default: the build's) at `file`.
make_test_package() {  # file [version]
  local args=(--test-build -o "$1")
  [[ -z "${2:-}" ]] || args+=(--version "$2")
  "$E2E_ROOT/scripts/package" "${args[@]}" "$E2E_BUILD_DIR" >"$E2E_CASE_TMP/package.out" 2>&1 ||
    fail "scripts/package ${args[*]} failed: $(tail -n 5 "$E2E_CASE_TMP/package.out")"
}

# Leaves the suite prefix's service stopped (the port is needed) and switches the case to a new
# prefix without the service, with a persistent server.
use_prefix_without_service() {  # name
  ensure_stopped
  WINEPREFIX=$(new_prefix "$1")
  export WINEPREFIX
  # shellcheck disable=SC2034  # destroyed by the harness when the case ends
  E2E_CASE_PREFIX=$WINEPREFIX
  wineserver_cmd -p || fail "the prefix's persistent wineserver did not start (status $?)"
  ! query_state || fail "a new prefix already has the service"
}

# msiexec ACTION PACKAGE: runs `msiexec ACTION PACKAGE /qn` with a verbose log
# (E2E_CASE_TMP/msiexec-N.log); sets MSI_STATUS and MSI_LOG.
MSI_RUNS=0
run_msiexec() {  # /i|/x package
  again_on_wine_hiccup msiexec_hiccup msiexec_once "$@"
}
msiexec_once() {  # /i|/x package
  MSI_RUNS=$((MSI_RUNS + 1))
  MSI_LOG="$E2E_CASE_TMP/msiexec-$MSI_RUNS.log"
  MSI_STATUS=0
  timeout --kill-after=5 "$MSIEXEC_LIMIT" wine msiexec "$1" "$(windows_path_of "$2")" /qn \
    /l*v "$(windows_path_of "$MSI_LOG")" >"$E2E_CASE_TMP/msiexec.out" 2>&1 || MSI_STATUS=$?
  log "msiexec $1 $(basename "$2"): status $MSI_STATUS"
}
# An msiexec that failed before it wrote a line of its log never got to the package (seen once,
# other prefixes busy: /x with status 1 and no log).
msiexec_hiccup() {
  [[ "$MSI_STATUS" != 0 && ! -s "$MSI_LOG" ]] || return 1
  printf 'msiexec wrote no log: %s' "$(tr -d '\r' <"$E2E_CASE_TMP/msiexec.out" | tail -n 3)"
}

# The actions msiexec's log shows as done (return value 1), each once, in order, on one line.
msi_actions_run() {
  [[ -f "$MSI_LOG" ]] || return 0
  tr -d '\0\r' <"$MSI_LOG" |
    sed -n 's/.*Action ended [0-9:]*: *\([A-Za-z]*\)\. Return value 1\..*/\1/p' |
    awk '!seen[$0]++' | tr '\n' ' '
}

installed_exe() { printf '%s\n' "$WINEPREFIX/drive_c/Program Files/$PROGRAM_DIR_NAME/tavrune-helper.exe"; }

# The value of `name` under `key` (wine reg query; the data after the type), or nothing.
reg_value() {  # key name
  again_on_wine_hiccup reg_query_hiccup reg_query_once "$1" "$2"
  printf '%s\n' "$REG_VALUE"
}
reg_query_once() {  # key name
  REG_QUERY="$1 /v $2" REG_STATUS=0
  local out
  out=$(wine_cmd reg query "$1" /v "$2" 2>"$E2E_CASE_TMP/reg-query.err") || REG_STATUS=$?
  REG_VALUE=$(printf '%s\n' "$out" | tr -d '\r' |
    sed -n "s/^[[:space:]]*$2[[:space:]]\{1,\}REG_[A-Z_]*[[:space:]]\{1,\}//p")
}
# Every value read so is one the package writes, so a query that shows none is a hiccup of Wine
# (seen once, other prefixes busy: the third of six queries after an install gave nothing).
reg_query_hiccup() {
  [[ -z "$REG_VALUE" ]] || return 1
  printf 'reg query %s showed no value (status %s): %s' "$REG_QUERY" "$REG_STATUS" \
    "$(tr -d '\r' <"$E2E_CASE_TMP/reg-query.err" | tail -n 3)"
}

readonly SERVICE_KEY="HKLM\\System\\CurrentControlSet\\Services\\$SERVICE_NAME"
readonly UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The versions of the product that the installer has registered, one a line.
registered_versions() {
  wine_cmd reg query "$UNINSTALL_KEY" /s 2>/dev/null | tr -d '\r' | awk -v product="$(product_value PRODUCT_NAME)" '
    /^HKEY_/ { if (name == product) print version; name = ""; version = "" }
    $1 == "DisplayName" { sub(/^[ \t]*DisplayName[ \t]+REG_SZ[ \t]+/, ""); name = $0 }
    $1 == "DisplayVersion" { sub(/^[ \t]*DisplayVersion[ \t]+REG_SZ[ \t]+/, ""); version = $0 }
    END { if (name == product) print version }'
}

# The package's service is installed, RUNNING and answers /ping, from the installed executable.
assert_package_service_running() {
  wait_for_state 4 "$START_LIMIT"
  wait_for_port "$START_LIMIT"
  http_get /ping
  assert_eq 200 "$HTTP_STATUS" "GET /ping status"
  cmp -s "$E2E_BUILD_DIR/src/tavrune-helper.exe" "$(installed_exe)" ||
    fail "$(installed_exe) is not the packaged executable"
}

# Stops the service through the service manager and waits until its process has ended. Wine's
# msiexec may delete files a few milliseconds after a service it stopped has reported STOPPED,
# while the process still has its executable mapped, and then leaves the executable behind; the
# cases that check what removal leaves therefore remove a service that has already ended.
stop_and_wait_for_exit() {
  ensure_stopped
  wait_until "$STOP_LIMIT" eval "! pgrep -f '$PROGRAM_DIR_NAME.tavrune-helper.exe' >/dev/null" ||
    fail "the service's process still runs after the stop: $(pgrep -af tavrune-helper)"
}

# After removal: no service, nothing on the port, no program folder, no registered product; the
# data folder and its helper.log are still there.
assert_package_removed_keeping_data() {
  ! query_state || fail "the service is still registered after removal ($(state_summary))"
  wait_until "$STOP_LIMIT" port_refuses || fail "port $HELPER_PORT still answers after removal"
  [[ ! -e "$WINEPREFIX/drive_c/Program Files/$PROGRAM_DIR_NAME" ]] ||
    fail "the program folder is still there: $(ls -la "$WINEPREFIX/drive_c/Program Files/$PROGRAM_DIR_NAME")"
  assert_eq "" "$(registered_versions)" "product versions still registered"
  [[ -s "$(helper_log_path)" ]] || fail "the data folder's helper.log is gone after removal"
}

case_package_install_runs_the_service_and_removal_keeps_the_data_folder() {
  local msi="$E2E_CASE_TMP/helper.msi" version
  version=$(project_version)
  make_test_package "$msi"
  use_prefix_without_service package-install

  run_msiexec /i "$msi"
  assert_eq 0 "$MSI_STATUS" "msiexec /i status; actions run: $(msi_actions_run)"
  log "actions run by the install: $(msi_actions_run)"
  assert_package_service_running
  # The service's registration as the package wrote it.
  assert_contains "$(reg_value "$SERVICE_KEY" ImagePath)" \
    "C:\\Program Files\\$PROGRAM_DIR_NAME\\tavrune-helper.exe" "ImagePath"
  assert_eq 0x2 "$(reg_value "$SERVICE_KEY" Start)" "Start (automatic)"
  assert_eq 0x10 "$(reg_value "$SERVICE_KEY" Type)" "Type (own process)"
  assert_eq LocalSystem "$(reg_value "$SERVICE_KEY" ObjectName)" "ObjectName"
  assert_eq "$(product_value SERVICE_DISPLAY_NAME)" "$(reg_value "$SERVICE_KEY" DisplayName)" "DisplayName"
  assert_eq "$(product_value SERVICE_DESCRIPTION)" "$(reg_value "$SERVICE_KEY" Description)" "Description"
  assert_eq "$version" "$(registered_versions)" "registered product versions"
  [[ -s "$(helper_log_path)" ]] || fail "the running service wrote no $(helper_log_path)"

  stop_and_wait_for_exit
  run_msiexec /x "$msi"
  assert_eq 0 "$MSI_STATUS" "msiexec /x status; actions run: $(msi_actions_run)"
  log "actions run by the removal: $(msi_actions_run)"
  assert_package_removed_keeping_data
}

# An older package of the same executable, then the build's: the newer one replaces it in place
# (one product left, the service stopped and started again from the installed file); the older
# one cannot then go back over it; removing the newer removes everything but the data folder.
case_package_upgrade_from_an_older_version_keeps_the_service_running() {
  local old="$E2E_CASE_TMP/helper-old.msi" new="$E2E_CASE_TMP/helper-new.msi" version
  version=$(project_version)
  local major minor patch older
  IFS=. read -r major minor patch <<<"$version"
  if ((major > 0)); then
    older="$((major - 1)).99.0"
  elif ((minor > 0)); then
    older="0.$((minor - 1)).99"
  else
    older="0.0.$((patch - 1))"
  fi
  make_test_package "$old" "$older"
  make_test_package "$new"
  use_prefix_without_service package-upgrade

  run_msiexec /i "$old"
  assert_eq 0 "$MSI_STATUS" "msiexec /i (version $older) status"
  assert_package_service_running
  assert_eq "$older" "$(registered_versions)" "registered versions before the upgrade"
  helper_log_mark

  run_msiexec /i "$new"
  assert_eq 0 "$MSI_STATUS" "msiexec /i (version $version) status; actions run: $(msi_actions_run)"
  log "actions run by the upgrade: $(msi_actions_run)"
  assert_package_service_running
  assert_eq "$version" "$(registered_versions)" "registered versions after the upgrade"
  # The older product's removal stopped the running service (the newer one's start would
  # otherwise have failed), and the newer one started it again.
  helper_log_since_mark "$E2E_CASE_TMP/upgrade.log"
  assert_file_has_line "$E2E_CASE_TMP/upgrade.log" $'\t\\[startup-pipe-probe\\] begin$' \
    "helper.log since the upgrade began (the service's start)"

  # 1603 (a fatal error: the launch condition against a downgrade), as Linux sees it (8 bits).
  run_msiexec /i "$old"
  assert_eq $((1603 % 256)) "$MSI_STATUS" "msiexec /i of the older package over the newer"
  assert_eq "$version" "$(registered_versions)" "registered versions after the refused downgrade"
  assert_package_service_running

  stop_and_wait_for_exit
  run_msiexec /x "$new"
  assert_eq 0 "$MSI_STATUS" "msiexec /x status"
  assert_package_removed_keeping_data
}
