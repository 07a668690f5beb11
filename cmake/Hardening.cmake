# The Windows build's hardening, for every target of the tree (the tests run what ships): stack
# protector (its runtime, libssp, linked statically with everything else), fortified string and
# stdio calls, debug information to be split off, the PE flags for ASLR with a 64-bit address space
# and a non-executable stack and heap, and a link without a time stamp (the same sources give the
# same executable).
if(NOT TAVRUNE_WINDOWS)
  return()
endif()

add_compile_options(-g -fstack-protector-strong)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Fortification needs the optimiser; mingw-w64's checked calls live in libssp.
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
add_link_options(-fstack-protector-strong -Wl,--dynamicbase,--high-entropy-va,--nxcompat
                 -Wl,--no-insert-timestamp)

find_program(TAVRUNE_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)

# tavrune_ship_executable(target RC_SOURCE): compiles the version resource and manifest into the
# executable, then splits its debug information off into <exe>.debug beside it and strips the
# executable, which names that file in its .gnu_debuglink section.
function(tavrune_ship_executable target rc_template)
  set(TAVRUNE_MANIFEST "${CMAKE_CURRENT_SOURCE_DIR}/app/tavrune-helper.manifest")
  set(_rc "${TAVRUNE_GENERATED}/${target}.rc")
  configure_file("${rc_template}" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
  set_property(SOURCE "${_rc}" APPEND PROPERTY OBJECT_DEPENDS "${TAVRUNE_MANIFEST}")
  set(_exe "$<TARGET_FILE:${target}>")
  # objcopy writes the current time into the PE header unless SOURCE_DATE_EPOCH says otherwise;
  # 0 keeps the linker's (--no-insert-timestamp).
  set(_objcopy "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${TAVRUNE_OBJCOPY}")
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${_objcopy} --only-keep-debug "${_exe}" "${_exe}.debug"
      COMMAND ${_objcopy} --strip-all "${_exe}"
      COMMAND ${_objcopy} "--add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug" "${_exe}"
      WORKING_DIRECTORY "$<TARGET_FILE_DIR:${target}>"
      COMMENT "Splitting the debug information of ${target} off and stripping it"
      VERBATIM)
endfunction()
