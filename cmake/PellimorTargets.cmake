# Shared compile options and the helpers that every module, test, benchmark
# and fuzzer uses, so that the folders' own CMakeLists.txt stay a few lines.

add_library(pellimor_options INTERFACE)
target_include_directories(pellimor_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(pellimor_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(pellimor_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# Line tables are what profiles, sanitizer reports and crash backtraces read;
# full debug info for the coroutine-heavy code makes objects three times larger
# and the build a third slower. -DPELLIMOR_FULL_DEBUG_INFO=ON brings it back
# for a debugging session.
option(PELLIMOR_FULL_DEBUG_INFO "Emit full debug info (variables, types) instead of line tables" OFF)
if(NOT PELLIMOR_FULL_DEBUG_INFO)
  target_compile_options(pellimor_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# mold links the large test executables in a fraction of a second where GNU ld
# takes ten or more. (lld 14 was tried too: exceptions thrown from our static
# libraries then found no handler in programs built by g++ 12.)
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold PELLIMOR_HAVE_MOLD)
if(PELLIMOR_HAVE_MOLD)
  target_link_options(pellimor_options INTERFACE -fuse-ld=mold)
endif()

if(PELLIMOR_SANITIZE)
  target_compile_options(pellimor_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(pellimor_options INTERFACE -fsanitize=address,undefined)
endif()

if(PELLIMOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELLIMOR_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  target_compile_options(pellimor_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(pellimor_options INTERFACE -fsanitize=address,undefined)
endif()

# pellimor_add_module(NAME SOURCES a.cpp b.cpp ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module is a static library named after its folder.
function(pellimor_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC pellimor_options ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pellimor_options ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# pellimor_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [SERIAL])
# One GoogleTest executable; its cases are registered with ctest one by one.
# SERIAL keeps its cases from running beside any other test (for tests that
# drive real outside programs and a real X server, which are timing-sensitive
# on a loaded machine).
function(pellimor_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pellimor_options pellimor_test_support ${ARG_LIBS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "PELLIMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# pellimor_add_benchmark(NAME SOURCES ... LIBS ...)
function(pellimor_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pellimor_options ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY PELLIMOR_BENCHMARKS ${name})
endfunction()

# pellimor_add_fuzzer(TARGET SOURCES ... LIBS ...) builds TARGET_fuzz; its seeds
# live in fuzz/corpus/TARGET/.
function(pellimor_add_fuzzer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target}_fuzz ${ARG_SOURCES})
  target_link_libraries(${target}_fuzz PRIVATE pellimor_options ${ARG_LIBS})
  target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY PELLIMOR_FUZZERS ${target})
endfunction()

# Batched ("unity") compilation: each target's sources are compiled eight to a
# translation unit, so the heavy headers every file includes (Asio, GoogleTest,
# Qt) are parsed once a batch rather than once a file. A cold build of the whole
# tree, as the test command does on a fresh machine, takes about half the CPU
# time. Files that include headers defining macros the others would see (X11's
# None, Bool, Status) or that are heavy enough to be a batch of their own stay
# on their own. Incremental builds while developing are better without it.
option(PELLIMOR_UNITY_BUILD "Compile each target's sources in batches" OFF)

set(PELLIMOR_UNITY_ALONE_PATTERN
  "#[ \t]*include[ \t]*[<\"](.*/)?(X11/|boost/beast|xkbcommon/|X11[A-Za-z]*\\.hpp|Xvfb[A-Za-z]*\\.hpp|RendezvousHTTP\\.hpp)")

function(pellimor_batch_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(IS_ABSOLUTE "${source}")
      set(path "${source}")
    else()
      set(path "${dir}/${source}")
    endif()
    if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" alone REGEX "${PELLIMOR_UNITY_ALONE_PATTERN}")
    if(alone)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Batches every library and program defined under src/ and tests/ (not the
# benchmarks, tools or fuzzers, which are few and small).
function(pellimor_batch_targets_in dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if((type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
       AND (source_dir MATCHES "^${PROJECT_SOURCE_DIR}/(src|tests)(/|$)"))
      pellimor_batch_sources(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    pellimor_batch_targets_in("${subdir}")
  endforeach()
endfunction()
