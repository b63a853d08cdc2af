# Build conventions shared by every folder of the tree.
#
#   tessaro_add_gtest(<name> SOURCES ... [LIBS ...] [THREADS] [SUITES ...])
#       A GoogleTest suite, one CTest entry per test. THREADS marks a suite
#       that starts threads: only those are built in the ThreadSanitizer tree.
#       SUITES: a program of several suites (see below).
#   tessaro_add_test_folder(<tests dir> [LIBS ...])
#       The suites, support and fuzz targets of a tests/ folder.
#   tessaro_suite_target(<suite> <out>)
#       The target that compiles a suite (its own, or its folder's program).
#   tessaro_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
#       A libFuzzer target, built only in the fuzz tree, run by CTest over
#       its seed corpus for TESSARO_FUZZ_SECONDS.
#   tessaro_add_benchmark(<name> SOURCES ... [LIBS ...])
#       A Google Benchmark program, built with the benchmarks, never a test.
#   tessaro_add_subdirectories(<dir> ...)
#       Adds the listed folders that already hold a CMakeLists.txt.
#
# Aggregate targets: tessaro_tests, tessaro_thread_tests, tessaro_fuzzers,
# tessaro_benchmarks.

include(CTest)
include(GoogleTest)

set(TESSARO_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs in the test command")
# Extra compile options for the suites' own files (not the code under test):
# the test command compiles them at -O0, which halves their build time; the
# time of the long suites is spent in the libraries, built as the tree says.
set(TESSARO_SUITE_OPTIONS "" CACHE STRING "Compile options added to the GoogleTest suites' and the benchmarks' own sources")
# Extra compile options for the tests' support folders (fakes, fixtures),
# which the long tests run as much as the code under test: not -O0. The fuzz
# targets' own sources, which run every input, take them too.
set(TESSARO_SUPPORT_OPTIONS "" CACHE STRING "Compile options added to the tests' support folders and the fuzz targets' own sources")

# lld links several times faster than the default linker; the default is kept
# where lld is missing.
option(TESSARO_LLD "Link with lld when the compiler can" ON)
if(TESSARO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TESSARO_HAVE_LLD)
  if(TESSARO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
    # The test command links on one thread each: its links run side by side,
    # and lld's threads cost a third more CPU time than they save there.
    set(TESSARO_LLD_THREADS "" CACHE STRING "Threads of each lld link (empty: lld's default)")
    if(TESSARO_LLD_THREADS)
      add_link_options(-Wl,--threads=${TESSARO_LLD_THREADS})
    endif()
  endif()
endif()

add_compile_options(-Wall -Wextra)
# g++ 12 at -O2 and above reads libstdc++'s own operator+(const char*,
# string&&), inlined, as a memcpy of overlapping ranges: every
# "text" + std::to_string(n) warns, in an optimised build only. The warning
# says nothing of our code there, so it is off for that compiler only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(TESSARO_WERROR)
  add_compile_options(-Werror)
endif()

# The fuzz targets run under ASan+UBSan, the default of a fuzz tree.
if(TESSARO_FUZZ AND TESSARO_SANITIZE STREQUAL "")
  set(TESSARO_SANITIZE address,undefined)
endif()

if(TESSARO_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSARO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSARO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TESSARO_SANITIZE value '${TESSARO_SANITIZE}'")
endif()

# The simulated device and its bus run every sample of hours of virtual time in
# the soak tests: in the sanitizer trees they are optimised further than the
# code under test, which keeps its checks at every level.
set(TESSARO_MACHINE_OPTIONS "")
if(TESSARO_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TESSARO_MACHINE_OPTIONS -O2)
endif()

# The framework (its foundation, application, control base with the skin
# loader, and controls), the panel, the device model and the Win32 and MFC
# stand-ins are many sources that the suites run briefly: the test command
# compiles them at -O0, half their compile time under the sanitizers, for a
# few seconds more of their suites (and fewer inputs in the seconds of the
# fuzz targets that read them). The streaming code, the kernel, USB and
# graphics stand-ins and the renderers keep the tree's level.
set(TESSARO_COLD_OPTIONS "" CACHE STRING "Compile options added to the targets of TESSARO_COLD_TARGETS")
set(TESSARO_COLD_TARGETS
  PXFoundation PXApplication PXApplicationTesting PXControlBase PXControls PanelApp DeviceControl Win32 Mfc)

# The fuzz targets are built in an ASan+UBSan tree of clang, beside the suites:
# the libraries are compiled once, with the coverage libFuzzer reads
# (fuzzer-no-link); only the targets link libFuzzer itself.
# TESSARO_NO_COVERAGE: compile options of code no target fuzzes (the tests'
# support folders, TESSARO_UNFUZZED_TARGETS below).
set(TESSARO_NO_COVERAGE "")
if(TESSARO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (CXX=clang++)")
  endif()
  if(NOT TESSARO_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "The fuzz targets need TESSARO_SANITIZE=address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The suites' own code needs no coverage, nor their support folders, nor the
  # simulated device and its bus, which no target fuzzes (the coverage hooks
  # on their comparisons were a tenth of the soak tests' time).
  set(TESSARO_NO_COVERAGE -fno-sanitize=fuzzer-no-link)
  list(APPEND TESSARO_SUITE_OPTIONS ${TESSARO_NO_COVERAGE})
  list(APPEND TESSARO_MACHINE_OPTIONS ${TESSARO_NO_COVERAGE})
endif()

# The fuzz targets read the coverage of the code they fuzz (the streaming
# code, the framework, the panel, the service's protocol, the parsers of the
# stand-ins). The platform's other stand-ins, the test programs and
# tessaro-sim carry no coverage hooks: the hooks on their comparisons cost
# compile time and the suites' time, and guide no fuzz target.
set(TESSARO_UNFUZZED_TARGETS
  WinTypes WinKernel WinKernelTestSupport Win32 Win32X11 Win32MessageBox Win32MutexProbe Win32WindowPeer
  Registry Clock Mfc Wgl avrt KsUser KsTestSupport KsTestMinidriver AsioTestClient SonvaraObjects
  Parlink ParlinkLibrary ParlinkDriverDevice ParlinkProbe PXApplicationTesting PXRendererTesting
  PanelFollower PanelResources ArtworkGenerator FontMetrics PluggedTessaro Tessaro tessaro-sim)

# tessaro_apply_target_options()
#   Gives the targets of TESSARO_COLD_TARGETS the cold options and those of
#   TESSARO_UNFUZZED_TARGETS no coverage hooks. Called once at the end of the
#   top CMakeLists, when every target is known.
function(tessaro_apply_target_options)
  foreach(t ${TESSARO_COLD_TARGETS})
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE ${TESSARO_COLD_OPTIONS})
    endif()
  endforeach()
  foreach(t ${TESSARO_UNFUZZED_TARGETS})
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE ${TESSARO_NO_COVERAGE})
    endif()
  endforeach()
endfunction()

add_custom_target(tessaro_tests)
add_custom_target(tessaro_thread_tests)
add_custom_target(tessaro_fuzzers)
add_custom_target(tessaro_benchmarks)

if(TESSARO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TESSARO_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The suites share one precompiled header of GoogleTest and the standard
# headers they use most, made once per tree by tessaro_suite_pch (a suite's
# compile options are those of every other, which a shared header needs).
# It saves a fifth of a cold build. Under a compiler launcher (ccache) it is
# off by default: ccache would no longer cache the suites' objects.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  option(TESSARO_SUITE_PCH "Compile the suites with a shared precompiled header" OFF)
else()
  option(TESSARO_SUITE_PCH "Compile the suites with a shared precompiled header" ON)
endif()

function(tessaro_suite_pch_target out)
  if(NOT TESSARO_SUITE_PCH)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET tessaro_suite_pch)
    set(src ${CMAKE_BINARY_DIR}/tessaro_suite_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// The owner of the suites' precompiled header.\n")
    endif()
    add_executable(tessaro_suite_pch EXCLUDE_FROM_ALL ${src})
    target_compile_options(tessaro_suite_pch PRIVATE ${TESSARO_SUITE_OPTIONS})
    target_link_libraries(tessaro_suite_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(tessaro_suite_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
      <deque> <functional> <map> <memory> <mutex> <string> <thread> <vector>)
  endif()
  set(${out} tessaro_suite_pch PARENT_SCOPE)
endfunction()

# clang spends about half of a library source's compile time reading the
# standard headers. Every library and program of several sources (the
# suites have theirs above) gets a precompiled header of the standard headers
# the code uses most, made once per target: a library source then compiles in
# about two thirds of the time. g++ gains nothing from it (reading its large
# precompiled header costs what parsing saves), so it is for clang only, and
# off under a compiler launcher, as the suites' is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  option(TESSARO_LIBRARY_PCH "Compile libraries and programs with a precompiled header of standard headers" ON)
else()
  option(TESSARO_LIBRARY_PCH "Compile libraries and programs with a precompiled header of standard headers" OFF)
endif()

# tessaro_targets_of_many_files(<dir> <type regex> <out>)
#   The targets of <dir> and its subfolders whose type matches and that
#   compile three or more C++ sources, with those sources:
#   <out> = the targets, <out>_<target> = the target's .cpp sources.
function(tessaro_targets_of_many_files dir types out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources n)
    if(type MATCHES "${types}" AND n GREATER_EQUAL 3)
      list(APPEND found ${t})
      set(${out}_${t} ${sources} PARENT_SCOPE)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessaro_targets_of_many_files(${sub} "${types}" below)
    list(APPEND found ${below})
    foreach(t ${below})
      set(${out}_${t} ${below_${t}} PARENT_SCOPE)
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(TESSARO_LIBRARY_TYPES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")

# tessaro_precompile_library_headers(<dir>)
#   Gives each library and program of <dir> and its subfolders that makes
#   three or more compiler runs (of its sources, or of its batches and the
#   files kept apart in the batched trees), and has no precompiled header
#   yet, the standard-header one: for fewer, making the header costs more
#   than it saves. Called once at the end of the top CMakeLists, before
#   tessaro_unity_builds.
function(tessaro_precompile_library_headers dir)
  if(NOT TESSARO_LIBRARY_PCH)
    return()
  endif()
  tessaro_targets_of_many_files(${dir} "${TESSARO_LIBRARY_TYPES}|^EXECUTABLE$" targets)
  set(headers)
  foreach(h algorithm atomic cmath cstdint cstring functional map memory mutex string vector)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${h}>>")
  endforeach()
  foreach(t ${targets})
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    list(LENGTH targets_${t} runs)
    get_target_property(type ${t} TYPE)
    if(TESSARO_UNITY AND type MATCHES "${TESSARO_LIBRARY_TYPES}" AND NOT t IN_LIST TESSARO_UNITY_WHOLE_FILES)
      tessaro_unity_apart(${t} "${targets_${t}}" apart)
      list(LENGTH apart kept)
      if(TESSARO_LIBRARY_BATCH GREATER 0)
        math(EXPR runs "(${runs} - ${kept} + ${TESSARO_LIBRARY_BATCH} - 1) / ${TESSARO_LIBRARY_BATCH} + ${kept}")
      else()
        math(EXPR runs "1 + ${kept}")
      endif()
    endif()
    if(runs GREATER_EQUAL 3)
      target_precompile_headers(${t} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()

# tessaro_unity_apart(<target> <sources> <out>)
#   <out> = the sources of <target> that UnityApart.cmake keeps out of the
#   batches, as full paths.
function(tessaro_unity_apart t sources out)
  set(found)
  get_target_property(source_dir ${t} SOURCE_DIR)
  foreach(s ${sources})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE full)
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST TESSARO_UNITY_APART)
      list(APPEND found ${full})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Libraries and programs compiled in batches of their files (the sanitizer
# trees of the test command): fewer compiler runs over the same headers.
# UnityApart.cmake names the files and libraries kept apart, and why; a new
# file whose private helper clashes with another's in a batch uses the one
# shared helper when the two are the same, or keeps its own in a namespace.
option(TESSARO_UNITY "Compile libraries and programs in batches of their files" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/UnityApart.cmake)
# The suite programs of several files are batched too (see
# tessaro_add_test_folder), by TESSARO_SUITE_BATCH files; 0, the default,
# compiles each in one batch: its files share GoogleTest's and the test
# support's templates, which a batch then compiles once (a third less than
# batches of eight).
set(TESSARO_SUITE_BATCH 0 CACHE STRING "Files per batch of a suite program in batched builds (0: one batch)")
# The libraries' batches: eight files where they read the standard headers
# from a precompiled header (clang), larger batches gaining little there;
# without one (g++), 0 compiles a library in one batch, a fifth less.
set(TESSARO_LIBRARY_BATCH 8 CACHE STRING "Files per batch of a library in batched builds (0: one batch)")
function(tessaro_unity_builds dir)
  if(NOT TESSARO_UNITY)
    return()
  endif()
  tessaro_targets_of_many_files(${dir} "${TESSARO_LIBRARY_TYPES}|^EXECUTABLE$" targets)
  get_property(suites GLOBAL PROPERTY TESSARO_SUITE_PROGRAMS)
  foreach(t ${targets})
    if(t IN_LIST TESSARO_UNITY_WHOLE_FILES)
      continue()
    elseif(t IN_LIST suites)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARO_SUITE_BATCH})
    else()
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARO_LIBRARY_BATCH})
    endif()
    tessaro_unity_apart(${t} "${targets_${t}}" apart)
    foreach(full ${apart})
      set_property(SOURCE ${full} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endforeach()
endfunction()

# tessaro_thread_sanitizer_suppressions(<dir>)
#   In a ThreadSanitizer tree, gives every program of <dir> and its subfolders
#   the suppressions of cmake/ThreadSanitizerSuppressions.cpp: the sanitizer
#   reads them from the program itself, so they hold however it is run.
function(tessaro_thread_sanitizer_suppressions dir)
  if(NOT TESSARO_SANITIZE STREQUAL "thread")
    return()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/cmake/ThreadSanitizerSuppressions.cpp)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${source})
      set_property(SOURCE ${source} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      set_property(SOURCE ${source} TARGET_DIRECTORY ${t} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tessaro_thread_sanitizer_suppressions(${sub})
  endforeach()
endfunction()

# The test command runs each suite in one process (cmake/run-suite), which
# names every failed test: starting a process per test cost the sanitizers'
# start-up and the suite's own set-up (fonts, skins) for every test, about as
# much as the tests themselves. Elsewhere each test is a CTest entry of its
# own (ctest -R <Suite.Test>).
option(TESSARO_WHOLE_SUITES "One CTest entry per suite, run in one process" OFF)

# The suites with tests that take many seconds under the sanitizers.
set(TESSARO_SERIAL_SUITES AsioRoadThreadTests)
set(TESSARO_LONG_SUITES
  StreamingEngineSoakTests UsbTransportIsoTests UsbAudioDeviceTests AudioPinTests)

# tessaro_add_gtest(<name> SOURCES ... [LIBS ...] [THREADS] [SUITES <suite> ...])
#   SUITES: the program holds those suites, one per source <suite>.cpp
#   (tessaro_add_test_folder): its main is cmake/SuiteMain.cpp's, and it has a
#   hard link per suite, and each suite is a CTest entry of its own that runs
#   the suite's tests alone, under the suite's name, as a program of its own
#   would.
function(tessaro_add_gtest name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS;SUITES" ${ARGN})
  if(NOT TESSARO_TESTS)
    return()
  endif()
  if(TESSARO_SANITIZE STREQUAL "thread" AND NOT ARG_THREADS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TESSARO_SUITE_PROGRAMS ${name})
  # The test support every suite may use (Soak.h: the seeds and length of a
  # seeded soak).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TestSupport)
  # Which program runs each suite file's tests, for scripts/soak: the
  # suite's hard link where the program has one per suite, else the program.
  foreach(src ${ARG_SOURCES})
    get_filename_component(file ${src} NAME_WE)
    if(file MATCHES "Tests$")
      if(ARG_SUITES)
        set(path "$<TARGET_FILE_DIR:${name}>/${file}")
      else()
        set(path "$<TARGET_FILE:${name}>")
      endif()
      set_property(GLOBAL APPEND PROPERTY TESSARO_SUITE_MAP "${file} ${name} ${path}")
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE ${TESSARO_SUITE_OPTIONS})
  if(ARG_SUITES)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock)
    tessaro_suite_program(${name} ${ARG_SUITES})
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  tessaro_suite_pch_target(pch)
  if(pch)
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  add_dependencies(tessaro_tests ${name})
  if(ARG_THREADS)
    add_dependencies(tessaro_thread_tests ${name})
  endif()
  if(ARG_SUITES)
    foreach(suite ${ARG_SUITES})
      set(threads)
      if(suite MATCHES "ThreadTests$")
        set(threads THREADS)
      endif()
      tessaro_add_suite_test(${suite} $<TARGET_FILE_DIR:${name}>/${suite} ${threads})
    endforeach()
  else()
    set(threads)
    if(ARG_THREADS)
      set(threads THREADS)
    endif()
    tessaro_add_suite_test(${name} $<TARGET_FILE:${name}> ${threads} DISCOVER ${name})
  endif()
endfunction()

# tessaro_suite_program(<program> <suite> ...)
#   Makes <program> the program of the listed suites, one per source
#   <suite>.cpp: its main is cmake/SuiteMain.cpp's, which is told the suites'
#   names by a source written for the program, and it gets a hard link per
#   suite, under which it runs that suite's tests alone.
function(tessaro_suite_program name)
  if(NOT TARGET tessaro_suite_main)
    add_library(tessaro_suite_main STATIC ${PROJECT_SOURCE_DIR}/cmake/SuiteMain.cpp)
    target_compile_options(tessaro_suite_main PRIVATE ${TESSARO_SUITE_OPTIONS})
    target_link_libraries(tessaro_suite_main PUBLIC GTest::gtest)
  endif()
  list(JOIN ARGN "\",\n    \"" quoted)
  list(LENGTH ARGN count)
  set(names ${CMAKE_CURRENT_BINARY_DIR}/${name}.suites.cpp)
  file(GENERATE OUTPUT ${names} CONTENT "// The suites of ${name}, written by the build.
#include <cstddef>
namespace tessaro_suite_main {
extern const char* const kSuites[] = {
    \"${quoted}\"};
extern const std::size_t kSuiteCount = ${count};
}  // namespace tessaro_suite_main
")
  target_sources(${name} PRIVATE ${names})
  target_link_libraries(${name} PRIVATE GTest::gtest tessaro_suite_main)
  foreach(suite ${ARGN})
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f ${suite}
      COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE_NAME:${name}> ${suite}
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}> VERBATIM)
  endforeach()
endfunction()

# tessaro_add_suite_test(<suite> <program path> [THREADS] [DISCOVER <target>])
#   The CTest entries of a suite: in the test command's trees one entry that
#   runs the whole suite (cmake/run-suite), elsewhere one per test, listed
#   from <target> when it is linked.
function(tessaro_add_suite_test name program)
  cmake_parse_arguments(ARG "THREADS" "DISCOVER" "" ${ARGN})
  # One label per suite: a list would not survive test discovery (its second
  # element is read as the name of another property). ctest -L matches by
  # regular expression, so "unit-threads" is selected by -L unit and -L threads.
  set(label unit)
  if(ARG_THREADS)
    set(label unit-threads)
  endif()
  # CTest starts the tests of higher cost first: the long ones then run beside
  # the short ones instead of after them, on a machine of few cores.
  # Their time limit is wider too: on a machine busy with other work they
  # have run past 300 s.
  set(cost 0)
  set(timeout 300)
  if(name IN_LIST TESSARO_LONG_SUITES)
    set(cost 1000)
    set(timeout 900)
  endif()
  # A folder whose tests share something of the machine (one X display's
  # pointer and focus) sets TESSARO_TEST_RESOURCE_LOCK: CTest then runs them
  # one at a time.
  set(lock)
  if(TESSARO_TEST_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${TESSARO_TEST_RESOURCE_LOCK})
  endif()
  # The suites that drive the whole machine (host, driver, device) on virtual
  # time from a pacing thread of their own, waiting for the host's threads at
  # every step, run alone: beside other tests on a loaded machine their
  # streams can still fall behind.
  if(name IN_LIST TESSARO_SERIAL_SUITES)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  # Top-level windows are found across processes through sockets in
  # PX_WINDOW_DIR: each suite has a folder of its own, so that suites running
  # side by side (also of other build trees) do not find each other's windows.
  set(windows ${CMAKE_BINARY_DIR}/windows/${name})
  file(MAKE_DIRECTORY ${windows})
  if(TESSARO_WHOLE_SUITES OR NOT ARG_DISCOVER)
    # One CTest entry runs the whole suite; cmake/run-suite names each
    # failed test. The time limit is the suite's.
    math(EXPR timeout "${timeout} * 3")
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-suite ${program})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout} COST ${cost} ${lock}
      ENVIRONMENT PX_WINDOW_DIR=${windows})
  else()
    # The tests are listed when the suite is linked, by the build's parallel
    # jobs, rather than one suite after the other when CTest starts.
    gtest_discover_tests(${ARG_DISCOVER} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT ${timeout} COST ${cost} ${lock} ENVIRONMENT PX_WINDOW_DIR=${windows})
  endif()
endfunction()

function(tessaro_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSARO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The target's own sources are compiled as the tests' support is.
  target_compile_options(${name} PRIVATE ${TESSARO_SUPPORT_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${work})
  # New inputs go to the scratch folder first; the committed seeds are only read.
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${TESSARO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${work} ${ARG_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  add_dependencies(tessaro_fuzzers ${name})
endfunction()

function(tessaro_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSARO_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The test command only checks that they build: their own sources are
  # compiled like the suites' (scripts/bench leaves them optimised).
  target_compile_options(${name} PRIVATE ${TESSARO_SUITE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  # What the benchmarks share (Benchmarks/Support).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Benchmarks/Support)
  add_dependencies(tessaro_benchmarks ${name})
endfunction()

function(tessaro_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# tessaro_add_test_folder(<tests dir> [LIBS ...])
#   The conventions of a tests/ folder, so that adding a suite needs no CMake:
#     <dir>/*Tests.cpp        one GoogleTest suite each (named after the file);
#                             a name ending in ThreadTests.cpp marks a suite
#                             that starts threads (also built under TSan);
#     <dir>/support/*.cpp     fixtures and fakes, linked into every suite;
#     <dir>/fuzz/*Fuzzer.cpp  one libFuzzer target each, seeded from
#                             <dir>/fuzz/corpus/<file name without .cpp>/.
function(tessaro_add_test_folder dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(dir ${dir} ABSOLUTE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(MAKE_C_IDENTIFIER "${rel}" prefix)
  set(libs ${ARG_LIBS})
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  if(support AND TESSARO_TESTS)
    add_library(${prefix}_support STATIC ${support})
    target_compile_options(${prefix}_support PRIVATE ${TESSARO_NO_COVERAGE} ${TESSARO_SUPPORT_OPTIONS})
    target_include_directories(${prefix}_support PUBLIC ${dir}/support ${PROJECT_SOURCE_DIR}/cmake/TestSupport)
    target_link_libraries(${prefix}_support PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
    list(APPEND libs ${prefix}_support)
  endif()
  file(GLOB suites CONFIGURE_DEPENDS ${dir}/*Tests.cpp)
  # In the test command's trees (TESSARO_WHOLE_SUITES) the folder's suites
  # are compiled and linked as one program, named after the folder
  # (<prefix>), in batches of files: a program per suite compiled and linked
  # the same headers, GoogleTest and libraries again for each. Each suite
  # still runs in a process of its own (tessaro_add_gtest's SUITES). The
  # suites that run alone keep their own program. tessaro_suite_target names
  # the program that holds a suite.
  set(together)
  set(together_threads)
  set(built)
  foreach(src ${suites})
    get_filename_component(name ${src} NAME_WE)
    set(threads)
    if(name MATCHES "ThreadTests$")
      set(threads THREADS)
    endif()
    if(TESSARO_WHOLE_SUITES AND NOT name IN_LIST TESSARO_SERIAL_SUITES)
      # The ThreadSanitizer tree builds only the suites that start threads.
      if(TESSARO_SANITIZE STREQUAL "thread" AND NOT threads)
        continue()
      endif()
      list(APPEND together ${src})
      list(APPEND built ${name})
      if(threads)
        set(together_threads THREADS)
      endif()
    else()
      tessaro_add_gtest(${name} SOURCES ${src} LIBS ${libs} ${threads})
    endif()
  endforeach()
  if(together)
    tessaro_add_gtest(${prefix} SOURCES ${together} LIBS ${libs} ${together_threads} SUITES ${built})
    foreach(name ${built})
      set_property(GLOBAL PROPERTY TESSARO_SUITE_PROGRAM_${name} ${prefix})
    endforeach()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*Fuzzer.cpp)
  foreach(src ${fuzzers})
    get_filename_component(name ${src} NAME_WE)
    tessaro_add_fuzzer(${name} SOURCES ${src} LIBS ${ARG_LIBS} CORPUS ${dir}/fuzz/corpus/${name})
  endforeach()
endfunction()

# tessaro_suite_target(<suite> <out>)
#   <out> = the target that compiles the suite <suite> (its own program, or
#   its folder's in the test command's trees), or "" where it is not built.
function(tessaro_suite_target suite out)
  get_property(program GLOBAL PROPERTY TESSARO_SUITE_PROGRAM_${suite})
  if(program)
    set(${out} ${program} PARENT_SCOPE)
  elseif(TARGET ${suite})
    set(${out} ${suite} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# tessaro_add_globbed_library(<name> <STATIC|SHARED> DIRS <dir> ... [INCLUDES <dir> ...] [LIBS ...])
#   A library of every .cpp in the listed folders (not their subfolders);
#   nothing is made while the folders hold no source yet.
function(tessaro_add_globbed_library name kind)
  cmake_parse_arguments(ARG "" "" "DIRS;INCLUDES;LIBS" ${ARGN})
  set(sources)
  foreach(d ${ARG_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND sources ${s})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} ${kind} ${sources})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
