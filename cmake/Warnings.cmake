# Warnings are errors on every compiler the project builds with; third-party headers come in as
# system includes so that their warnings stay theirs.
set(TAVRUNE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)

if(TAVRUNE_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRUNE_SANITIZE STREQUAL "tsan")
  # -Wno-tsan: GCC warns that TSan does not model the fences Boost.Asio uses.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(TAVRUNE_SANITIZE STREQUAL "fuzz")
  # libFuzzer's coverage instrumentation everywhere, AddressSanitizer and UBSan as for asan; only
  # the fuzz targets link libFuzzer's own main (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRUNE_SANITIZE=fuzz needs clang++ (the fuzz preset uses clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TAVRUNE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRUNE_SANITIZE must be asan, tsan, fuzz or empty, not '${TAVRUNE_SANITIZE}'")
endif()

# A unity build compiles several sources as one, so that a type of one source's anonymous
# namespace used in a class of another looks to GCC like a header's type with internal linkage.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVRUNE_WARNINGS -Wno-subobject-linkage)
endif()

function(tavrune_warnings target)
  target_compile_options(${target} PRIVATE ${TAVRUNE_WARNINGS})
endfunction()
