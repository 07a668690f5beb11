# What ships: the hardened, identifiable executable and the installer package that puts it on a
# machine as the service.

BACKGROUND_CASES+=(case_shipped_executable_is_stripped_hardened_and_carries_its_version)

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
