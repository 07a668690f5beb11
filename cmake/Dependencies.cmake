# Third-party libraries: Boost.Asio and Boost.Beast (header-only), nlohmann::json, and the
# platform's SHA-256 (OpenSSL libcrypto on Linux, BCrypt on Windows).
set(TAVRUNE_WINDOWS ${WIN32})

add_library(tavrune_thirdparty INTERFACE)
if(TAVRUNE_WINDOWS)
  # MinGW sees only a staging directory of links to the header-only libraries; /usr/include
  # itself would shadow MinGW's own C headers.
  set(TAVRUNE_STAGING_INCLUDE "${CMAKE_BINARY_DIR}/staging-include")
  file(MAKE_DIRECTORY "${TAVRUNE_STAGING_INCLUDE}")
  foreach(lib boost nlohmann)
    if(NOT EXISTS "/usr/include/${lib}")
      message(FATAL_ERROR "/usr/include/${lib} is missing: install the Debian package (scripts/deps)")
    endif()
    file(CREATE_LINK "/usr/include/${lib}" "${TAVRUNE_STAGING_INCLUDE}/${lib}" SYMBOLIC)
  endforeach()
  target_include_directories(tavrune_thirdparty SYSTEM INTERFACE "${TAVRUNE_STAGING_INCLUDE}")
  target_compile_definitions(tavrune_thirdparty INTERFACE
      _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
      BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(tavrune_thirdparty INTERFACE
      ws2_32 mswsock advapi32 wtsapi32 wininet bcrypt iphlpapi shell32 ole32 uuid)
  target_link_options(tavrune_thirdparty INTERFACE -static)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(Threads REQUIRED)
  target_link_libraries(tavrune_thirdparty INTERFACE
      Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(tavrune_thirdparty INTERFACE BOOST_ASIO_NO_DEPRECATED)
endif()
