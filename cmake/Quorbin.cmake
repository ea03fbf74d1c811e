# Shared build helpers: every module is a static library built from the sources of its
# folder; every test folder is one GoogleTest executable.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

# Where an install puts the host's helper programs (relative to the prefix); the host looks
# there when they are not beside it (platform::paths::helper_program).
set(QUORBIN_HELPER_DIR lib/quorbin-ai)

set(QUORBIN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(QUORBIN_WERROR)
  list(APPEND QUORBIN_WARNINGS -Werror)
endif()

# quorbin_module(NAME [DEPS targets...])  -> static library `NAME` from src/NAME/*.cpp
function(quorbin_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUORBIN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# quorbin_test(NAME [DEPS targets...] [LABELS labels...] [TIMEOUT s] [PROPERTIES key value...])
#   -> GoogleTest executable `NAME` from the *.cpp of the current folder; every test case
#      runs as its own CTest test, in its own HOME/TMPDIR/XDG folders (see tests/support).
#      PROPERTIES are further CTest properties of every case (RESOURCE_LOCK, FIXTURES_...).
#      With the label e2e, every case runs under quorbin-test-session.
function(quorbin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${QUORBIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quorbin_test_support)
  target_compile_definitions(${name} PRIVATE
    QUORBIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORBIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORBIN_VERSION="${PROJECT_VERSION}")
  # End-to-end tests start hosts and X servers: each runs in a session of its own that ends
  # its bus and fails the test when anything it started is left (tests/e2e/harness).
  if("e2e" IN_LIST T_LABELS)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:quorbin-test-session>)
    add_dependencies(${name} quorbin-test-session)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# quorbin_embed(TARGET NAME name [NAMESPACE ns] [HEADER header] FILES name=path ...)
#   -> adds to TARGET a generated source holding the files as constant byte arrays
#      (config/embed_files.cmake); it is written again when one of the files changes.
function(quorbin_embed target)
  cmake_parse_arguments(E "" "NAME;NAMESPACE;HEADER" "FILES" ${ARGN})
  set(files "")
  set(deps "")
  foreach(entry ${E_FILES})
    string(FIND "${entry}" "=" eq)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    list(APPEND deps ${path})
    if(files)
      string(APPEND files "|")
    endif()
    string(APPEND files "${entry}")
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/config/embed_files.cmake)
  set(out ${PROJECT_BINARY_DIR}/generated/${E_NAME}/embedded_files.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${files}" "-DNAMESPACE=${E_NAMESPACE}"
      "-DHEADER=${E_HEADER}" -P ${script}
    DEPENDS ${deps} ${script}
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
