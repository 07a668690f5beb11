# ccache in front of every compiler, when it is installed (scripts/deps installs it). The cache is
# ccache's own, outside the checkout (~/.cache/ccache unless CCACHE_DIR says otherwise); paths are
# hashed relative to the checkout and without the build directory, so that another clone of the
# same sources, in any folder, is served from it.
option(TAVRUNE_CCACHE "Compile through ccache when it is installed" ON)
if(TAVRUNE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TAVRUNE_CCACHE_PROGRAM ccache)
  if(TAVRUNE_CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        "${TAVRUNE_CCACHE_PROGRAM}")
    # __FILE__ (GoogleTest's messages, the assertions of the Debug build) relative to the checkout
    # too: a unity build's sources include theirs by absolute path, and a path of this checkout
    # in a compilation's output would keep another checkout from sharing it.
    add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
  endif()
endif()
