# The Windows platform layer on its own: tests/wine/platform_check.cpp, built here against the
# build directory's libtavrune_platform.a, run as an ordinary process in a prefix of its own.

BACKGROUND_CASES+=(case_platform_layer_checks case_exit_process_now_ends_at_once)

# Builds platform_check.exe into the case's scratch directory; prints its path.
build_platform_check() {
  local lib="$E2E_BUILD_DIR/src/libtavrune_platform.a" exe="$E2E_CASE_TMP/platform_check.exe"
  [[ -f "$lib" ]] || fail "no $lib: build the target tavrune_platform first"
  timeout 120 x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -Wall -Wextra -Wpedantic \
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Werror -D_WIN32_WINNT=0x0A00 \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I"$E2E_ROOT/src" \
    "$E2E_ROOT/tests/wine/platform_check.cpp" "$lib" -lbcrypt -ladvapi32 -o "$exe" ||
    fail "platform_check.cpp does not build"
  printf '%s\n' "$exe"
}

case_platform_layer_checks() {
  local exe
  exe=$(build_platform_check)
  use_fresh_prefix platform
  local rc=0
  wine_cmd "$exe" 'C:\platform-check' >"$E2E_CASE_TMP/out" 2>/dev/null || rc=$?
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
