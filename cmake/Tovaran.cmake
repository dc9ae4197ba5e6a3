# Project-wide compile settings and helper functions.

add_compile_options(-Wall -Wextra)
# Warnings are gated: the default build (tools/build.sh) and CI turn this on.
if(TOVARAN_WERROR)
  add_compile_options(-Werror)
endif()

# Debug information names files relative to the build folder: ccache (top
# CMakeLists.txt) hands the compiler paths relative to it ("../dir/file.cpp")
# and the build folder itself becomes ".", so that an object doesn't depend on
# the folder the tree was cloned in and one compiler cache serves every clone.
add_compile_options(-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)

# A precompiled header (the test programs', tests/CMakeLists.txt) carries no
# time stamp of its headers with clang, so that the compiler cache can keep it
# and the objects compiled against it (CCACHE_SLOPPINESS, top CMakeLists.txt).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()

# lld, when present, links the test programs faster than the default linker.
find_program(TOVARAN_LLD ld.lld)
if(TOVARAN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Every program and shared object carries a 16-byte build id (a GNU build-id
# note), which crash reports name as the binary's UUID.
add_link_options(-Wl,--build-id=md5)

if(TOVARAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Programs are not position-independent: a sanitized test program then starts
  # in half the time (no relocation of its large tables), and CTest starts one
  # per test case.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # Line tables are enough for the sanitizers' and the debugger's backtraces and
  # compile faster than full debug information; TOVARAN_FULL_DEBUG_INFO keeps -g.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TOVARAN_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:Debug>:-gline-tables-only>)
  endif()
endif()

# The time each test case gets, in seconds (the test programs' --case-timeout
# on every CTest entry, and the include check's TIMEOUT, so that a plain ctest
# run keeps it too): 60, and 180 in the ThreadSanitizer build, where programs
# run several times slower (the statistics crash test starts a dozen children).
if(TOVARAN_TSAN)
  set(TOVARAN_TEST_TIMEOUT 180)
else()
  set(TOVARAN_TEST_TIMEOUT 60)
endif()

# ThreadSanitizer: the threaded subsystems' tests (tools/test.sh --tsan) in a
# build of their own. Only our code is instrumented: the Debian libraries'
# own synchronisation is seen only where it goes through the C library's
# locks. TOVARAN_TSAN is defined for the few tests that cannot run under it
# (TOVARAN_SKIP_UNDER_TSAN in tests/support/TestSupport.h, each with its reason).
if(TOVARAN_TSAN)
  if(TOVARAN_SANITIZE OR TOVARAN_FUZZ)
    message(FATAL_ERROR "TOVARAN_TSAN excludes TOVARAN_SANITIZE and TOVARAN_FUZZ (-DTOVARAN_SANITIZE=OFF -DTOVARAN_FUZZ=OFF)")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVARAN_TSAN needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(TOVARAN_TSAN=1)
  # What the tests run with (tovaran_tests below): stop at the first report,
  # and show where both locks of a lock-order inversion were taken.
  set(TOVARAN_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1")
  if(NOT TOVARAN_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:Debug>:-gline-tables-only>)
  endif()
endif()

# One build serves the tests and the fuzz harnesses: with clang, the libraries
# that the harnesses fuzz (TOVARAN_FUZZED below) are also instrumented for
# libFuzzer's coverage (-fsanitize=fuzzer-no-link, whose hooks the sanitizer
# runtime provides to programs that don't fuzz), and only the harnesses link
# libFuzzer and its main (fuzz/CMakeLists.txt).
if(TOVARAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVARAN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(NOT TOVARAN_SANITIZE)
    message(FATAL_ERROR "TOVARAN_FUZZ needs TOVARAN_SANITIZE")
  endif()
endif()

# The platform stand-in's layers, lowest first (platform/<layer>/, target
# platform_<layer>), and the subsystems between it and the shell, in build
# order: each is a folder, a library target and a test label of the same name,
# and adding one is one line here. HeronOpenApi_IOS and OtterApi are the two
# folders of one subsystem (the Otter SDK and its sign-in half).
set(TOVARAN_PLATFORM_LAYERS
  platform_core platform_files platform_threads platform_net
  platform_device platform_graphics platform_ui platform_web)
set(TOVARAN_SUBSYSTEMS
  http
  pigeon
  HeronOpenApi_IOS
  OtterApi
  FinchSDK
  analytics)
# The libraries whose code the fuzz harnesses (fuzz/) feed: only these carry
# libFuzzer's coverage instrumentation, which costs a third of a file's compile
# time and would only blur the harnesses' guidance elsewhere. A harness of
# another library adds it here.
set(TOVARAN_FUZZED platform_core platform_graphics platform_web http pigeon app OtterApi HeronOpenApi_IOS FinchSDK analytics)

# Precompiled headers. Parsing the standard library's headers and the
# platform's core ones was about half of a source file's compile time; each is
# now parsed once per build into a precompiled header that every library
# source and fuzz harness is compiled against (the test programs have their
# own, TOVARAN_TEST_PCH below). Only headers that nearly every source reaches
# belong here, and nothing above platform/core/, so that no layer sees another.
# clang takes a precompiled header only into a compile with the same
# sanitizers: the libraries with libFuzzer's coverage (TOVARAN_FUZZED) reuse
# tovaran_pch_fuzzed, the others tovaran_pch (tovaran_use_pch).
set(TOVARAN_PCH
  <algorithm> <any> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <ostream> <set> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  [["platform/core/Data.h"]] [["platform/core/Date.h"]] [["platform/core/Value.h"]]
  [["platform/core/Error.h"]] [["platform/core/URL.h"]] [["platform/core/PropertyList.h"]]
  [["platform/core/Text.h"]])
#
# With clang a source takes its precompiled header by -include-pch alone, a
# path the compiler cache takes relative to the checkout (CMake's default also
# names the header's absolute path, which would make every compile miss the
# cache in a clone in another folder).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()

# tovaran_pch_owner(TARGET HEADER...): TARGET makes a precompiled header of the
# HEADERs, compiled through cmake/pch-launcher.sh when the compiler cache is
# used (it writes the checksum that the cache hashes in place of the header).
function(tovaran_pch_owner target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch-launcher.sh;${PROJECT_SOURCE_DIR};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

foreach(owner tovaran_pch tovaran_pch_fuzzed)
  if(owner STREQUAL "tovaran_pch_fuzzed" AND NOT TOVARAN_FUZZ)
    continue()
  endif()
  add_library(${owner} OBJECT ${CMAKE_CURRENT_LIST_DIR}/Precompiled.cpp)
  target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR})
  tovaran_pch_owner(${owner} ${TOVARAN_PCH})
  if(owner STREQUAL "tovaran_pch_fuzzed")
    target_compile_options(${owner} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endforeach()

# tovaran_use_pch(TARGET [FUZZED]): TARGET's sources are compiled against the
# libraries' precompiled header (FUZZED: the one with libFuzzer's coverage, for
# a target compiled with -fsanitize=fuzzer-no-link).
function(tovaran_use_pch target)
  if(TOVARAN_FUZZ AND "FUZZED" IN_LIST ARGN)
    target_precompile_headers(${target} REUSE_FROM tovaran_pch_fuzzed)
  else()
    target_precompile_headers(${target} REUSE_FROM tovaran_pch)
  endif()
endfunction()

# Unity builds. A library's sources (and the development tools') are compiled
# in batches of TOVARAN_UNITY_BATCH, each batch one file of the build folder
# that includes them: the headers the sources of a library share are parsed,
# and the inline functions they all use are generated, once per batch instead
# of once per source, which halves the libraries' compile time. So the
# file-local names of a library's sources (its anonymous namespaces, which a
# batch joins into one) are unique within the library, and a macro that a
# source defines is undefined after its last use. A batch includes its sources
# by their path in the checkout, so that the compiler cache serves every clone.
# TOVARAN_UNITY=OFF compiles every source on its own.
option(TOVARAN_UNITY "Compile the libraries' sources in batches" ON)
set(TOVARAN_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")

# tovaran_unity(TARGET SOURCE... [ALONE SOURCE...]): adds the SOURCEs to
# TARGET, in batches; the ALONE ones (those given compile settings of their
# own) are compiled on their own. Sources are given by absolute path.
function(tovaran_unity target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set(srcs ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_ALONE)
    list(REMOVE_ITEM srcs ${ARG_ALONE})
    target_sources(${target} PRIVATE ${ARG_ALONE})
  endif()
  list(LENGTH srcs count)
  if(NOT TOVARAN_UNITY OR count LESS 2)
    target_sources(${target} PRIVATE ${srcs})
    return()
  endif()
  list(SORT srcs)
  # The sources stay in the target (for editors and the file list) without
  # being compiled themselves.
  set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${srcs})
  set(batch "")
  set(in_batch 0)
  set(index 0)
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND batch "#include \"${path}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR count "${count} - 1")
    if(in_batch EQUAL TOVARAN_UNITY_BATCH OR count EQUAL 0)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cpp)
      # Written only when it changes, so that a new configuration rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "${batch}" @ONLY)
      target_sources(${target} PRIVATE ${file})
      set(batch "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
endfunction()

# tovaran_library(NAME DIR [LIBS ...] [PRIVATE ...] [EXCLUDE file ...]
# [ALONE file ...]): one library made of every source in DIR (and its
# sub-folders), with the repository root on the include path so headers are
# included as "subsystem/Header.h". LIBS are linked PUBLIC, PRIVATE ones only
# into the library itself. ALONE sources are kept out of the unity batches
# (tovaran_unity): those that get compile settings of their own.
function(tovaran_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE;EXCLUDE;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${excluded})
  endforeach()
  set(alone "")
  foreach(file ${ARG_ALONE})
    get_filename_component(file ${dir}/${file} ABSOLUTE)
    list(APPEND alone ${file})
  endforeach()
  add_library(${name} STATIC)
  tovaran_unity(${name} ${srcs} ALONE ${alone})
  if(TOVARAN_FUZZ AND name IN_LIST TOVARAN_FUZZED)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    tovaran_use_pch(${name} FUZZED)
  else()
    tovaran_use_pch(${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(ARG_PRIVATE)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()

# The test programs' precompiled header (made once per build by test_support,
# tests/CMakeLists.txt): what nearly every test source includes (GoogleTest,
# these standard headers) and the platform and support headers that most of
# them reach. A header named here is seen by every test source, so the list
# keeps to headers that are cheap to have and used widely.
set(TOVARAN_TEST_PCH
  ${TOVARAN_PCH} <condition_variable> <deque> <filesystem> <fstream> <iostream> <sstream> <thread>
  <gtest/gtest.h>
  [["platform/core/KeyedArchive.h"]] [["platform/core/Crypto.h"]] [["platform/core/Clock.h"]]
  [["tests/support/TestSupport.h"]])

# tovaran_tests(LABEL DIR LIBS...): the tests in DIR's source files, linked into
# one test program per label, tests/LABEL_tests (a program per source file would
# link the libraries once per file: link time and disk grow with the square of
# the code). The files are compiled in unity batches (tovaran_unity), an object
# library LABEL_<folder>_batches; a file named in TOVARAN_TESTS_ALONE (by its
# name without extension) is an object library LABEL_<file> of its own, which
# takes settings of its own (a program's path, say). CTest runs each test suite
# as an entry labelled LABEL.
function(tovaran_tests label dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(exe ${label}_tests)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE test_main test_support GTest::gtest GTest::gmock)
    # CTest's entries are read off the program when CTest runs
    # (cmake/TestEntries.cmake): one per test suite, with the cases'
    # environment and time limit (TOVARAN_TEST_TIMEOUT).
    set(environment "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1" "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                    "TOVARAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(TOVARAN_TSAN)
      list(APPEND environment "TSAN_OPTIONS=${TOVARAN_TSAN_OPTIONS}")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_entries.cmake)
    string(CONCAT content
         "set(program [==[$<TARGET_FILE:${exe}>]==])\n"
         "set(label ${label})\n"
         "set(environment [==[${environment}]==])\n"
         "set(case_timeout ${TOVARAN_TEST_TIMEOUT})\n"
         "set(directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
         "set(suites_file [==[${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake]==])\n"
         "include([==[${PROJECT_SOURCE_DIR}/cmake/TestEntries.cmake]==])\n")
    file(GENERATE OUTPUT ${script} CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARGN})
  set(objects "")
  set(batched "")
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST TOVARAN_TESTS_ALONE)
      add_library(${label}_${stem} OBJECT ${src})
      list(APPEND objects ${label}_${stem})
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  if(batched)
    get_filename_component(folder ${dir} NAME)
    set(batches ${label}_${folder}_batches)
    add_library(${batches} OBJECT)
    tovaran_unity(${batches} ${batched})
    list(APPEND objects ${batches})
  endif()
  foreach(object ${objects})
    target_link_libraries(${object} PRIVATE ${ARGN} test_support GTest::gtest GTest::gmock)
    target_precompile_headers(${object} REUSE_FROM test_support)
    target_link_libraries(${exe} PRIVATE ${object})
  endforeach()
endfunction()
