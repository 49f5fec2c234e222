# Shared build settings and the helpers every module uses.

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
endif()

if(WIN32)
  # Version information and manifests (pm_windows_resources), string tables.
  enable_language(RC)
  # Windows 7 API level; also keeps <windows.h> small.
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  set(PM_PLATFORM_DIR win32)
else()
  set(PM_PLATFORM_DIR posix)
endif()

# --- Asio (standalone, header-only) -----------------------------------------
# The Windows build must see Asio's own headers only, never the build host's
# /usr/include, so the headers are linked into a folder of their own.
find_path(PM_ASIO_INCLUDE asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(PM_ASIO_ONLY_DIR ${CMAKE_BINARY_DIR}/asio-include)
if(NOT EXISTS ${PM_ASIO_ONLY_DIR}/asio.hpp)
  file(MAKE_DIRECTORY ${PM_ASIO_ONLY_DIR})
  file(CREATE_LINK ${PM_ASIO_INCLUDE}/asio.hpp ${PM_ASIO_ONLY_DIR}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${PM_ASIO_INCLUDE}/asio ${PM_ASIO_ONLY_DIR}/asio SYMBOLIC)
endif()
add_library(pm_asio INTERFACE)
target_include_directories(pm_asio SYSTEM INTERFACE ${PM_ASIO_ONLY_DIR})
target_compile_definitions(pm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(pm_asio INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(pm_asio INTERFACE Threads::Threads)
endif()

# --- OpenSSL ---------------------------------------------------------------------
# pm::openssl: libssl and libcrypto. Linux links Debian's libssl-dev; the
# Windows builds link the static library that scripts/openssl-mingw.sh
# cross-builds from Debian's source package into a cache outside the clone
# (built here at configure time when the cache lacks it).
add_library(pm_openssl INTERFACE)
add_library(pm::openssl ALIAS pm_openssl)
if(WIN32)
  if(NOT PM_MINGW_TRIPLE)
    get_filename_component(pm_cc_name "${CMAKE_C_COMPILER}" NAME)
    string(REGEX REPLACE "-gcc(-posix)?$" "" PM_MINGW_TRIPLE "${pm_cc_name}")
  endif()
  # The same folder as scripts/openssl-mingw.sh chooses.
  if(DEFINED ENV{PM_DEPS_CACHE})
    set(pm_deps_cache "$ENV{PM_DEPS_CACHE}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(pm_deps_cache "$ENV{HOME}/.cache/pelmora-deps")
  else()
    set(pm_deps_cache "/root/.cache/pelmora-deps")
  endif()
  set(PM_OPENSSL_ROOT "${pm_deps_cache}/openssl-${PM_MINGW_TRIPLE}" CACHE PATH
      "Static OpenSSL for this toolchain (made by scripts/openssl-mingw.sh)")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/openssl-mingw.sh ${PM_MINGW_TRIPLE}
                  RESULT_VARIABLE pm_openssl_built)
  if(NOT pm_openssl_built EQUAL 0 OR NOT EXISTS ${PM_OPENSSL_ROOT}/lib/libssl.a)
    message(FATAL_ERROR "No OpenSSL for ${PM_MINGW_TRIPLE} in ${PM_OPENSSL_ROOT}: run scripts/deps.sh")
  endif()
  target_include_directories(pm_openssl SYSTEM INTERFACE ${PM_OPENSSL_ROOT}/include)
  target_link_libraries(pm_openssl INTERFACE
    ${PM_OPENSSL_ROOT}/lib/libssl.a ${PM_OPENSSL_ROOT}/lib/libcrypto.a
    ws2_32 gdi32 crypt32 user32 advapi32)
else()
  find_package(OpenSSL 3.0 REQUIRED)
  target_link_libraries(pm_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()

# --- HTTPS and JSON (the OAuth 2.0 sign-in of mailpull) ----------------------
# pm::httplib: cpp-httplib over pm::openssl. Linux links Debian's
# libcpp-httplib (its -dev header declares, the shared library holds the
# code); the Windows builds compile the single header of the same Debian
# source package (scripts/httplib-source.sh) into the one file that uses it.
# pm::json: nlohmann-json, header-only, its headers alone in a folder of
# their own as for Asio.
add_library(pm_httplib INTERFACE)
add_library(pm::httplib ALIAS pm_httplib)
if(WIN32)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/httplib-source.sh RESULT_VARIABLE pm_httplib_got)
  set(PM_HTTPLIB_DIR "${pm_deps_cache}/cpp-httplib")
  if(NOT pm_httplib_got EQUAL 0 OR NOT EXISTS ${PM_HTTPLIB_DIR}/httplib.h)
    message(FATAL_ERROR "No cpp-httplib header in ${PM_HTTPLIB_DIR}: run scripts/deps.sh")
  endif()
  target_include_directories(pm_httplib SYSTEM INTERFACE ${PM_HTTPLIB_DIR})
  target_link_libraries(pm_httplib INTERFACE pm::openssl ws2_32 crypt32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PM_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(pm_httplib INTERFACE PkgConfig::PM_CPP_HTTPLIB pm::openssl)
endif()
target_compile_definitions(pm_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)

find_path(PM_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(PM_JSON_ONLY_DIR ${CMAKE_BINARY_DIR}/json-include)
if(NOT EXISTS ${PM_JSON_ONLY_DIR}/nlohmann)
  file(MAKE_DIRECTORY ${PM_JSON_ONLY_DIR})
  file(CREATE_LINK ${PM_JSON_INCLUDE}/nlohmann ${PM_JSON_ONLY_DIR}/nlohmann SYMBOLIC)
endif()
add_library(pm_json INTERFACE)
add_library(pm::json ALIAS pm_json)
target_include_directories(pm_json SYSTEM INTERFACE ${PM_JSON_ONLY_DIR})

# --- GoogleTest -----------------------------------------------------------------
if(PM_BUILD_TESTS)
  enable_testing()
  if(CMAKE_CROSSCOMPILING)
    # Debian ships the sources; build them with the cross compiler.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# Every module's sources sit beside its tests; includes are spelled from the
# repository root ("mailcodec/base64.h").
function(pm_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# pm_add_gtest_run(test_name target [ARGS...])
# Registers a run of the GoogleTest program `target` with ctest through
# cmake/gtest-run.sh, which runs Windows programs under Wine and counts a run
# as passed only when GoogleTest reached its end (its XML report).
function(pm_add_gtest_run test_name target)
  add_test(NAME ${test_name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/gtest-run.sh
      ${CMAKE_CURRENT_BINARY_DIR}/${test_name}-report.xml $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
endfunction()

# Test files compiled on their own, outside the unity units below: each
# defines a helper of the same name as another test file of its program does
# (in an unnamed namespace, which one unit shares). A new clash shows as a
# redefinition error: rename the helper, or name the file here.
set(PM_SEPARATE_TEST_SOURCES
  mailcodec/header_words_test.cpp
  mailcodec/quoted_printable_test.cpp
  paths/system_path_source_test.cpp
  platform/fs_test.cpp)

# pm_add_test(name SOURCES a_test.cpp ... LIBS lib ...)
# Builds one test executable and registers it with ctest.
function(pm_add_test name)
  if(NOT PM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The test files of one program share most of their headers (GoogleTest,
  # Asio): compiled a few at a time in one unit, they are parsed once, which
  # takes about a third off a build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(path IN_LIST PM_SEPARATE_TEST_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gtest)
  pm_add_gtest_run(${name} ${name} --gtest_brief=1)
endfunction()

# pm_windows_resources(target "description")
# Windows: gives an executable or library of ours its version information
# (the project's version) and the application manifest. Nothing elsewhere.
function(pm_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(stem ${target} OUTPUT_NAME)
  if(NOT stem)
    set(stem ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(PM_RC_FILE_NAME "${stem}.exe")
    set(PM_RC_FILE_TYPE VFT_APP)
    set(PM_RC_MANIFEST_ID 1)
  else()
    set(PM_RC_FILE_NAME "${stem}.dll")
    set(PM_RC_FILE_TYPE VFT_DLL)
    set(PM_RC_MANIFEST_ID 2)
  endif()
  set(PM_RC_DESCRIPTION "${description}")
  set(PM_RC_INTERNAL_NAME "${stem}")
  string(REPLACE "." "," PM_RC_VERSION_COMMAS "${PROJECT_VERSION}.0")
  set(PM_RC_MANIFEST "${PROJECT_SOURCE_DIR}/cmake/windows/app.manifest")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${PM_RC_MANIFEST})
endfunction()

# --- The release version ---------------------------------------------------------
# project(VERSION) is the one place the version is written; the programs'
# --version and the release archives take it from there.
configure_file(${PROJECT_SOURCE_DIR}/cmake/pm_version.h.in ${CMAKE_BINARY_DIR}/generated/pm_version.h @ONLY)
add_library(pm_version INTERFACE)
target_include_directories(pm_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
