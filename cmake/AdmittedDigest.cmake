# The admitted digest is compiled into the service. Either it is given (product builds), or the
# build admits its own test core and computes that digest once the test core is built.
set(TAVRUNE_GENERATED "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${TAVRUNE_GENERATED}")

if(NOT TAVRUNE_PORT MATCHES "^[0-9]+$" OR TAVRUNE_PORT LESS 1 OR TAVRUNE_PORT GREATER 65535)
  message(FATAL_ERROR "TAVRUNE_PORT must be a TCP port number (1-65535), not '${TAVRUNE_PORT}'")
endif()
if(TAVRUNE_DATA_DIR_NAME STREQUAL "" OR TAVRUNE_DATA_DIR_NAME MATCHES "[\\\\/:*?\"<>|]")
  message(FATAL_ERROR "TAVRUNE_DATA_DIR_NAME must be one plain folder name, not '${TAVRUNE_DATA_DIR_NAME}'")
endif()
if(TAVRUNE_TEST_ACCEPT_UNKNOWN_PEER AND NOT TAVRUNE_ADMIT_TEST_CORE)
  message(FATAL_ERROR
      "TAVRUNE_TEST_ACCEPT_UNKNOWN_PEER lets owner requests through from a process that cannot be "
      "named; it is for test builds (TAVRUNE_ADMIT_TEST_CORE=ON) only, never for a product build.")
endif()
if(TAVRUNE_TEST_ACCEPT_UNKNOWN_PEER)
  set(TAVRUNE_ACCEPT_UNKNOWN_PEER_VALUE true)
else()
  set(TAVRUNE_ACCEPT_UNKNOWN_PEER_VALUE false)
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_config.h.in" "${TAVRUNE_GENERATED}/build_config.h" @ONLY)

set(TAVRUNE_DIGEST_SOURCE "${TAVRUNE_GENERATED}/admitted_digest.cpp")
if(TAVRUNE_ADMIT_TEST_CORE)
  set(TAVRUNE_DIGEST_FROM_TEST_CORE ON)
else()
  if(TAVRUNE_ADMITTED_SHA256 STREQUAL "")
    message(FATAL_ERROR
        "No admitted core digest: configure with -DTAVRUNE_ADMITTED_SHA256=<64 lower-case hex "
        "characters, the SHA-256 of the core executable>, or use a test preset that admits "
        "tools/testcore (-DTAVRUNE_ADMIT_TEST_CORE=ON).")
  endif()
  if(NOT TAVRUNE_ADMITTED_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "TAVRUNE_ADMITTED_SHA256 must be lower-case hexadecimal: '${TAVRUNE_ADMITTED_SHA256}'")
  endif()
  string(LENGTH "${TAVRUNE_ADMITTED_SHA256}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "TAVRUNE_ADMITTED_SHA256 must have 64 characters, not ${_len}")
  endif()
  set(DIGEST "${TAVRUNE_ADMITTED_SHA256}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/admitted_digest.cpp.in" "${TAVRUNE_DIGEST_SOURCE}" @ONLY)
endif()

# Called from src/ once the test core target exists.
function(tavrune_digest_of_test_core core_target)
  add_custom_command(
    OUTPUT "${TAVRUNE_DIGEST_SOURCE}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=$<TARGET_FILE:${core_target}>"
            "-DOUTPUT=${TAVRUNE_DIGEST_SOURCE}"
            "-DTEMPLATE=${CMAKE_SOURCE_DIR}/cmake/admitted_digest.cpp.in"
            -P "${CMAKE_SOURCE_DIR}/cmake/WriteDigest.cmake"
    DEPENDS ${core_target} "${CMAKE_SOURCE_DIR}/cmake/WriteDigest.cmake"
            "${CMAKE_SOURCE_DIR}/cmake/admitted_digest.cpp.in"
    COMMENT "Admitting the test core by its SHA-256")
endfunction()
