# Helpers shared by every package, test and tool.

set(BRISVANE_WARNINGS -Wall -Wextra)

# Platform code lives in per-OS source files: name_windows.cpp is built for Windows only,
# name_posix.cpp everywhere else.
function(brisvane_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# brisvane_package(<name> [DEPS pkg...] [LIBS target...])
# Builds src/<name>/*.cpp (all but main.cpp) into the static library brisvane_<name>.
# Libraries are built only when something that is built links them.
function(brisvane_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  brisvane_platform_sources(_srcs)
  add_library(brisvane_${name} STATIC EXCLUDE_FROM_ALL ${_srcs} ${P_SOURCES})
  target_include_directories(brisvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(brisvane_${name} PRIVATE ${BRISVANE_WARNINGS})
  set(_deps "")
  foreach(d IN LISTS P_DEPS)
    list(APPEND _deps brisvane_${d})
  endforeach()
  target_link_libraries(brisvane_${name} PUBLIC ${_deps} ${P_LIBS} Threads::Threads)
endfunction()

# brisvane_test(<pkg> [DEPS pkg...] [LIBS target...] [SHARDS n])
# Builds tests/<pkg>/*.cpp into brisvane_<pkg>_tests and registers it with CTest. SHARDS
# splits a long program into n CTest entries (<pkg>-1of<n>, ...), each running every n-th
# test (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), so `ctest -j` spreads it
# over the cores instead of waiting for it at the end.
function(brisvane_test pkg)
  cmake_parse_arguments(T "" "SHARDS" "DEPS;LIBS" ${ARGN})
  if(BRISVANE_TEST_ONLY AND NOT pkg IN_LIST BRISVANE_TEST_ONLY)
    return()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${pkg}/*.cpp)
  brisvane_platform_sources(_srcs)
  add_executable(brisvane_${pkg}_tests ${_srcs})
  target_compile_options(brisvane_${pkg}_tests PRIVATE ${BRISVANE_WARNINGS})
  set(_deps brisvane_${pkg})
  foreach(d IN LISTS T_DEPS)
    list(APPEND _deps brisvane_${d})
  endforeach()
  target_link_libraries(brisvane_${pkg}_tests PRIVATE ${_deps} ${T_LIBS} GTest::gmock GTest::gtest_main)
  # The headers that every test program includes (GoogleTest, nlohmann-json, the standard
  # library) are compiled once, by the first test program, and reused by the others: parsing
  # them took seconds in each unity source. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns it off.
  get_property(_pch GLOBAL PROPERTY BRISVANE_TESTS_PCH)
  if(NOT _pch)
    target_precompile_headers(brisvane_${pkg}_tests PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <cmath> <filesystem>
      <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
      <thread> <vector>)
    set_property(GLOBAL PROPERTY BRISVANE_TESTS_PCH brisvane_${pkg}_tests)
  else()
    target_precompile_headers(brisvane_${pkg}_tests REUSE_FROM ${_pch})
  endif()
  target_compile_definitions(brisvane_${pkg}_tests PRIVATE
    BRISVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRISVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${pkg} COMMAND brisvane_${pkg}_tests)
    set_tests_properties(${pkg} PROPERTIES LABELS ${pkg} TIMEOUT 900)
    return()
  endif()
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(i RANGE ${_last})
    math(EXPR _n "${i} + 1")
    set(_name ${pkg}-${_n}of${T_SHARDS})
    add_test(NAME ${_name} COMMAND brisvane_${pkg}_tests)
    set_tests_properties(${_name} PROPERTIES LABELS ${pkg} TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# brisvane_embed(<target> <namespace> <file>...)
# Compiles the files into <target> as byte arrays reachable through
# std::string_view <namespace>::embedded(std::string_view name) (name: path relative to
# the source folder, e.g. "locales/en.json"); an unknown name gives an empty view.
function(brisvane_embed target ns)
  set(_out ${CMAKE_BINARY_DIR}/generated/embed_${target}.cpp)
  set(_files "")
  foreach(f IN LISTS ARGN)
    list(APPEND _files ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNS=${ns} -DROOT=${CMAKE_SOURCE_DIR} "-DFILES=${ARGN}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# brisvane_fuzzer(<name> <source> [DEPS pkg...])
# A libFuzzer target build/fuzz-<name> (only with -DBRISVANE_FUZZ=ON and clang).
# scripts/ci.d/fuzz.sh runs every fuzz-* program briefly, seeded from fuzz/<name>.seeds
# (a text file listing seed files or folders, relative to the project root) if present.
function(brisvane_fuzzer name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz-${name} ${source})
  set(_deps "")
  foreach(d IN LISTS F_DEPS)
    list(APPEND _deps brisvane_${d})
  endforeach()
  target_link_libraries(fuzz-${name} PRIVATE ${_deps})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
