# Build helpers shared by every module. Each folder under src/, tests/ and bench/ that has a
# CMakeLists.txt is picked up on its own, so adding a module touches no shared file.

set(QUARN_WARNINGS -Wall -Wextra)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s string code, and a false
# -Wstringop-overread bound in its memcmp of std::vector<unsigned char> comparisons, once it inlines
# at -O3 (Release); neither diagnostic can be fixed from our side. In sources built on precompiled
# headers (QUARN_PCH_WARNINGS) it also reports a literal added to a temporary string ("x" + s,
# inlined as basic_string::insert) as a memcpy out of the string's bounds (-Warray-bounds) or of a
# size past the largest object (-Wstringop-overflow), both false.
set(QUARN_PCH_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUARN_WARNINGS -Wno-restrict -Wno-stringop-overread)
  list(APPEND QUARN_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow)
endif()
if(QUARN_WERROR)
  list(APPEND QUARN_WARNINGS -Werror)
endif()

function(quarn_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# The libraries' compile time went mostly into parsing the same headers and generating the same
# template code (nlohmann/json above all) in every source. So each library builds as a unity
# build: its sources in batches of QUARN_LIB_UNITY_BATCH, one translation unit per batch. A source
# of a library must therefore not define a name at namespace scope that another source of the
# same library defines too (an anonymous namespace does not separate them in a batch); a source
# that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION with a comment saying why.
# QUARN_LIB_UNITY=OFF builds the libraries source by source.
option(QUARN_LIB_UNITY "Build each library's sources in unity batches" ON)
set(QUARN_LIB_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a library")

# quarn_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of quarn's own code; headers are included as "<module>/<file>.h" from src/.
function(quarn_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${QUARN_ROOT}/src)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QUARN_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(QUARN_LIB_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_LIB_UNITY_BATCH})
    # g++ reads a source included into a batch as a header, and so warns of a class that holds a
    # type of the source's anonymous namespace (a pimpl's helpers); in a source that is sound.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# The test executables' compile time went mostly into parsing the same headers in every source.
# So each test executable builds as a unity build (its sources in batches of
# QUARN_TEST_UNITY_BATCH, one translation unit per batch), and all of them share one set of
# precompiled headers, made once by quarn_test_pch: GoogleTest, nlohmann/json and the standard
# headers the suites use. A suite declared with quarn_test gets both; so a source of a suite
# must not define a name at namespace scope that another source of the same suite defines too
# (an anonymous namespace does not separate them in a batch). QUARN_TEST_UNITY=OFF and
# QUARN_TEST_PCH=OFF build the suites source by source.
option(QUARN_TEST_UNITY "Build each test executable's sources in unity batches" ON)
option(QUARN_TEST_PCH "Build the test executables on one set of precompiled headers" ON)
set(QUARN_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a test executable")
set(QUARN_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <future> <map> <memory> <mutex> <optional> <regex> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>)

# quarn_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with ctest as a single test.
function(quarn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quarn_test_compile_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn_test_support GTest::gtest GTest::gmock quarn_gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # A binary whose tests passed except some skipped (tests/support/gtest_main.cpp) shows as skipped.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QUARN_SOURCE_DIR=${QUARN_ROOT}"
                                         SKIP_RETURN_CODE 77)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# The compile settings of a test executable, shared by the target that makes the precompiled
# headers: a precompiled header is only used with the options it was made with.
function(quarn_test_compile_settings target)
  target_include_directories(${target} PRIVATE ${QUARN_ROOT}/src ${QUARN_ROOT}/tests)
  # -pthread (it defines _REENTRANT) for every suite, as the precompiled headers need one choice
  # and many suites get it from their libraries anyway
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS} -pthread)
  target_compile_definitions(${target} PRIVATE QUARN_SOURCE_DIR="${QUARN_ROOT}" QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CCACHE_PROGRAM)
    # ccache caches a compilation that uses a precompiled header only with this option
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
  if(target STREQUAL "quarn_test_pch")
    return()
  endif()
  if(QUARN_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_TEST_UNITY_BATCH})
  endif()
  if(QUARN_TEST_PCH)
    target_compile_options(${target} PRIVATE ${QUARN_PCH_WARNINGS})
    target_precompile_headers(${target} REUSE_FROM quarn_test_pch)
  endif()
endfunction()

# The precompiled headers of every test executable (see QUARN_TEST_PCH_HEADERS).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quarn_test_pch.cpp
     CONTENT "// The test executables' precompiled headers are made with this empty source.\n")
add_library(quarn_test_pch OBJECT ${CMAKE_BINARY_DIR}/quarn_test_pch.cpp)
quarn_test_compile_settings(quarn_test_pch)
target_link_libraries(quarn_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
if(QUARN_TEST_PCH)
  target_precompile_headers(quarn_test_pch PRIVATE ${QUARN_TEST_PCH_HEADERS})
endif()

# quarn_bench_tool(<name> SOURCES ... [LIBS ...]): a benchmark's executable (a load server, a load
# driver, a Google Benchmark program). Built with everything else, so a build that no longer
# builds a benchmark fails (CI's `make test` included); `make bench` builds the benchmarks alone.
function(quarn_bench_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUARN_ROOT}/src ${QUARN_ROOT}/bench)
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_compile_definitions(${name} PRIVATE QUARN_SOURCE_DIR="${QUARN_ROOT}" QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_dependencies(bench ${name})
endfunction()

# quarn_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark executable (not run by ctest).
function(quarn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  quarn_bench_tool(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# quarn_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only with QUARN_BUILD_FUZZ=ON and clang
# (configure with CC=clang CXX=clang++; the whole tree is then instrumented for coverage).
function(quarn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUARN_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUARN_ROOT}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# quarn_tree_sitter_grammar(<target> <npm package name>): compiles a grammar unpacked by
# scripts/bootstrap under .local/grammars/<name> (parser.c and scanner.c, as C) into a static
# library. Its language function is declared extern "C" by the user.
function(quarn_tree_sitter_grammar target package)
  set(dir ${QUARN_GRAMMARS_DIR}/${package}/src)
  if(NOT EXISTS ${dir}/parser.c)
    message(FATAL_ERROR "tree-sitter grammar ${package} is missing: run scripts/bootstrap")
  endif()
  set(srcs ${dir}/parser.c)
  if(EXISTS ${dir}/scanner.c)
    list(APPEND srcs ${dir}/scanner.c)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PRIVATE ${dir})
  # generated code: not ours to warn about
  target_compile_options(${target} PRIVATE -w -O2)
  target_link_libraries(${target} PUBLIC PkgConfig::TREESITTER)
endfunction()

# quarn_bpf_object(<target> SOURCE <file.bpf.c> [OUTPUT <name>] [DEFINES ...] [INCLUDES ...] [DEPENDS ...])
# Compiles one BPF C source with clang -target bpf into <current binary dir>/<name>.o (name
# defaults to the target). bpf/ is on the include path, so sources share its headers; header
# changes are tracked through clang's dependency file. INCLUDES adds directories (generated
# headers). The object's path is the target's property QUARN_BPF_OBJECT.
find_program(QUARN_BPF_CLANG NAMES clang clang-14)
function(quarn_bpf_object target)
  cmake_parse_arguments(ARG "" "SOURCE;OUTPUT" "DEFINES;INCLUDES;DEPENDS" ${ARGN})
  if(NOT QUARN_BPF_CLANG)
    message(FATAL_ERROR "clang is missing: run scripts/bootstrap")
  endif()
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${target})
  endif()
  get_filename_component(src ${ARG_SOURCE} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}.o)
  set(defines)
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND defines -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${QUARN_BPF_CLANG} -O2 -g -target bpf
            -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -I${QUARN_ROOT}/bpf ${defines}
            -Wall -Wextra -Werror -MD -MF ${out}.d -c ${src} -o ${out}
    DEPFILE ${out}.d
    DEPENDS ${src} ${ARG_DEPENDS}
    COMMENT "Compiling BPF object ${ARG_OUTPUT}.o"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  set_target_properties(${target} PROPERTIES QUARN_BPF_OBJECT ${out})
endfunction()
