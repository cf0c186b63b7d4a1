# Shared build helpers. Each subsystem folder is one static library made of every .cc in it
# (main.cc excepted, which belongs to the program of that folder).

# Precompiled headers: the third-party and standard headers that nearly every translation unit
# parses again (fmt through core/error.h; GoogleTest and GoogleMock in every test). A
# precompiled header is valid only for code compiled with the same options and the same
# definitions of the macros it looks at, so there is one per group of targets that share them,
# built by one target and reused by the others:
#   - the library header, built by tervak_core (macros: FMT_SHARED) and reused by every target
#     that links tervak_core: the libraries, the programs, the benchmarks and the fuzz targets.
#     Their other macros (spdlog's, the bundle identifier) are never looked at by these headers.
#   - the test header, built by tervak_testsupport (adds spdlog's and GoogleTest's macros) and
#     reused by every test program.
# The build type, sanitizer and fuzzer options apply to the whole tree, so each build directory
# gets its own consistent set. g++ checks a precompiled header against the command line and
# would quietly parse the headers instead; CMake adds -Winvalid-pch, which makes that a warning
# (an error under TERVAK_WERROR), so a mismatch cannot silently cost the time back. clang
# checks less, which is why the groups above must be right. Headers used by only a few
# files (nlohmann/json, spdlog, CLI11) are left out: loading a larger header costs every other
# file more than it saves those few, and CLI11's header defines validator objects that every
# file including it would construct. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns all of this off,
# which also shows a file that forgot an include the precompiled header supplied.
set(TERVAK_PCH_LIBRARY
    <fmt/format.h>
    <algorithm>
    <array>
    <chrono>
    <cstdint>
    <expected>
    <functional>
    <map>
    <memory>
    <mutex>
    <optional>
    <span>
    <string>
    <string_view>
    <variant>
    <vector>)
set(TERVAK_PCH_TEST <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>)

# Not for g++ with optimisation: g++ 12 inlines libstdc++'s std::string code read from a
# precompiled header differently from the same code parsed from text, and its -Warray-bounds
# and -Wstringop-overflow then report impossible overflows (inside char_traits' memcpy, reached
# from resize and operator+) in files that build cleanly without it; nine files of this tree
# did, even with a header of <string> alone. Rather than silence those warnings everywhere,
# optimised g++ builds parse the headers. Debug builds (the sanitizer builds) and clang keep the
# precompiled headers. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=OFF or ON overrides the choice.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tervak_build_type)
if(NOT DEFINED CMAKE_DISABLE_PRECOMPILE_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND tervak_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

# Makes `target` (which links tervak_core) use the library precompiled header.
function(tervak_library_pch target)
  if(target STREQUAL "tervak_core")
    target_precompile_headers(tervak_core PRIVATE ${TERVAK_PCH_LIBRARY})
  else()
    target_precompile_headers(${target} REUSE_FROM tervak_core)
  endif()
endfunction()

function(tervak_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tervak_library_pch(${name})
  else()
    # A subsystem whose sources are still to come: headers only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per folder, <folder>_tests, made of every *_test.cc and *_support.cc in it:
# the folder's tests share one link and one precompiled header instead of one of each per file.
# CTest still lists every test by its GoogleTest name (Suite.Test) and runs each in a process
# of its own, so a failure names the test and no test sees another's process state.
function(tervak_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cc)
  get_filename_component(group ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(target ${group}_tests)
  add_executable(${target} ${tests} ${support})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tervak_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TERVAK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TERVAK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(${target} REUSE_FROM tervak_testsupport)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()
