# Helpers for package folders.
#
#   corvalt_library(<target> SOURCES a.cpp ... [DEPS targets...] [PUBLIC_DEPS targets...])
#   corvalt_executable(<target> SOURCES main.cpp ... [DEPS targets...] [OUTPUT_NAME name])
#   corvalt_test(<target> SOURCES x_test.cpp ... [DEPS targets...] [LABELS ...] [RESOURCE_LOCK name]
#                [TIMEOUT s] [GROUP program])
#   corvalt_test_again(<test target> NAME <test> FILTER <gtest filter> LAUNCHER <command>...)
#   corvalt_benchmark(<target> SOURCES x_bench.cpp ... [DEPS targets...])
#
# Include paths are rooted at the repository (and the build tree for generated code), so headers
# are included as "foundation/base/error.h".

set(CORVALT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Warnings stop the build only when asked (scripts/test asks): a newer compiler with a new warning
# must not break a user's build of a release.
# Sanitizer instrumentation misleads GCC's flow analysis (-Wmaybe-uninitialized inside
# std::function, std::regex and Beast's parser), so those trees warn without stopping.
if(CORVALT_WERROR AND NOT CORVALT_SANITIZE)
  list(APPEND CORVALT_WARNINGS -Werror)
  # GCC 12 at -O3 reports -Wrestrict from inside libstdc++ wherever a short literal meets a
  # std::string (GCC bugs 105329 and 105651; gone in GCC 13): it stays a warning there, since it
  # says nothing about our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND CORVALT_WARNINGS -Wno-error=restrict)
  endif()
elseif(CORVALT_WERROR)
  message(STATUS "corvalt: CORVALT_WERROR has no effect with CORVALT_SANITIZE")
endif()

# Build cost. Most of a build's time goes to compiling test programs, and at -O2 -g a quarter of
# that is writing full debug information nobody reads in a passing run. The tests' own sources
# are compiled unoptimised (-O0 costs a quarter less than -O1 for GoogleTest-heavy code, and a
# test's time goes to the code under test, not its own) with line tables only (-g1): backtraces,
# sanitizer reports and gdb's `bt` still show file and line, and the code under test keeps the
# build type's flags. CORVALT_DEBUG_INFO=lines does the same for the debug information of
# everything else (scripts/test sets it for the test tree); users' builds keep full debug
# information.
set(CORVALT_DEBUG_INFO "full" CACHE STRING
  "Debug information of RelWithDebInfo and Debug builds: full (-g), or lines (-g1, line tables)")
set_property(CACHE CORVALT_DEBUG_INFO PROPERTY STRINGS full lines)
if(NOT CORVALT_DEBUG_INFO MATCHES "^(full|lines)$")
  message(FATAL_ERROR "CORVALT_DEBUG_INFO: '${CORVALT_DEBUG_INFO}' is neither full nor lines")
endif()
if(CORVALT_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g, so it wins; a target's own -g0 (the generated schema code) still
  # comes later.
  add_compile_options("$<$<CONFIG:RelWithDebInfo,Debug>:-g1>")
endif()
set(CORVALT_TEST_CODE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O0>" "$<$<CONFIG:RelWithDebInfo>:-g1>")
set(CORVALT_TEST_COMPILE_OPTIONS ${CORVALT_TEST_CODE_OPTIONS})
# CORVALT_OPTIMIZE overrides the build type's optimisation level for everything outside Debug
# builds (scripts/test sets g for the test tree, where most of the time goes to compiling, not to
# running: a quarter less compiler time than -O1, and the suite ran no slower; test sources stay
# at -O0); empty keeps the build type's, as users' builds do.
set(CORVALT_OPTIMIZE "" CACHE STRING "Optimisation level for non-Debug builds (0-3, s, g), or empty")
if(CORVALT_OPTIMIZE)
  if(NOT CORVALT_OPTIMIZE MATCHES "^[0-3sg]$")
    message(FATAL_ERROR "CORVALT_OPTIMIZE: '${CORVALT_OPTIMIZE}' is not one of 0, 1, 2, 3, s, g")
  endif()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-O${CORVALT_OPTIMIZE}>")
endif()

# GCC's garbage collector: by default it first collects at a heap of a few dozen MiB and again
# each time the heap has grown by a third or so, which in our largest sources (a batch of test
# files under GoogleTest, protobuf and nlohmann/json) is a tenth of the compiler's time. A
# threshold in MiB (scripts/test uses 1024) lets such a compiler run collect once or never, for
# about a fifth more memory at its peak (800 MiB -> 1 GiB).
set(CORVALT_GCC_GC_HEAP "" CACHE STRING
  "MiB of heap before GCC's first garbage collection, or empty for GCC's own choice")
if(CORVALT_GCC_GC_HEAP)
  if(NOT CORVALT_GCC_GC_HEAP MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "CORVALT_GCC_GC_HEAP: '${CORVALT_GCC_GC_HEAP}' is not a number of MiB")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    math(EXPR _corvalt_gc_kb "${CORVALT_GCC_GC_HEAP} * 1024")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=${_corvalt_gc_kb}>"
                        "$<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=400>")
  endif()
endif()

# The linker: lld links our test programs, whose objects carry debug information, in a fraction
# of the time of the default BFD linker. CORVALT_LINKER picks another (gold, mold, bfd) or
# "default" for the compiler's own choice; empty picks lld when the compiler can use it.
set(CORVALT_LINKER "" CACHE STRING
  "Linker for -fuse-ld= (lld, mold, gold, bfd), default, or empty for lld when installed")
if(NOT CORVALT_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CORVALT_HAVE_LLD)
  if(CORVALT_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT CORVALT_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${CORVALT_LINKER})
endif()

# The sources of each library are compiled together, a few per compiler run (CMake's unity
# build), so the headers they share (the C++ library, fmt, nlohmann/json, Beast) are read once
# per batch instead of once per source. Off by default, so that users' builds compile each file
# on its own; the test tree (scripts/test) turns it on. As in a test program, a helper in a
# source's anonymous namespace then needs a name of its own within its library, or the source is
# kept apart with the source property SKIP_UNITY_BUILD_INCLUSION.
option(CORVALT_UNITY "Compile the sources of each library in batches (unity build)" OFF)

function(_corvalt_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${CORVALT_WARNINGS})
endfunction()

function(corvalt_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    _corvalt_common(${target})
    if(CORVALT_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # A source's class whose member comes from its anonymous namespace: in a unity source the
      # source counts as an included file, so GCC warns as it would for a header.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  endif()
endfunction()

function(corvalt_executable target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  _corvalt_common(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# Precompiled header of the tests (cmake/test_pch.h): GoogleTest, fmt, tl::expected and the
# C++ library headers nearly every test reads are parsed once per tree instead of once per test
# source. It is built with the flags of a test source and every test program reuses it, so
# every test source must be compiled with those same flags and definitions: a test program
# links the libraries below (whose definitions, FMT_SHARED and GTEST_HAS_PTHREAD, the header
# was built with) and adds no code-generation flags of its own. OFF compiles each test source
# on its own, which also shows a test that forgot an include.
option(CORVALT_TEST_PCH "Precompile the headers shared by the test sources once per tree" ON)
# GCC (12 at least) does not keep a header's `#pragma GCC diagnostic` in a precompiled header:
# the libstdc++ code that silences its own -Warray-bounds and -Wstringop-* false positives
# (char_traits' memcpy into a std::string in a table of cases) reports them again in test
# sources. Test sources do without those warnings; the code under test keeps them.
if(CORVALT_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVALT_TEST_COMPILE_OPTIONS
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
set(CORVALT_TEST_LIBRARIES GTest::gmock GTest::gtest_main fmt::fmt tl::expected)

# A test program's sources are compiled together, as one source (CMake's unity build), so the
# headers they share are read once. Helpers in a test file's anonymous namespace must then have
# names of their own within the program; a file that cannot is kept apart with the source
# property SKIP_UNITY_BUILD_INCLUSION. Sources with options of their own (see
# corvalt_gcc12_false_positive) are compiled apart anyway. A batch holds 16 sources: each batch
# reads the precompiled header and the product headers again, and the test program with the most
# sources cost a fifth less processor time in batches of 16 than of 8.
option(CORVALT_TEST_UNITY "Compile the sources of each test program as one" ON)
# GCC warns when a test's fixture in an anonymous namespace is the base of a TEST_F outside it,
# but only where the fixture comes from an included file, as every test file is in a unity
# source: the test program's own file is not a header, so the warning does not apply.
if(CORVALT_TEST_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVALT_TEST_COMPILE_OPTIONS -Wno-subobject-linkage)
endif()

# ccache serves a source compiled with a precompiled header only when told to be sloppy about
# the macros and time macros the header hides from it; tests' sources use neither.
function(_corvalt_test_launcher target)
  if(CORVALT_TEST_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# Test programs that name the same GROUP are built as one program of that name: their sources are
# compiled together (in unity batches, when on) and linked once, which costs far less than a
# program each, since every program pays for the headers it reads and for one link of the
# libraries under test. The tests and their names are the same either way. Members of a group
# share its LABELS, RESOURCE_LOCK and TIMEOUT (a test that needs other ones belongs to another
# group, or to none); the member's name stays a target of its own, so add_dependencies on it
# still builds what its tests start. CORVALT_TEST_GROUPS=OFF builds a program per member.
option(CORVALT_TEST_GROUPS "Build the test programs of a GROUP as one program" ON)

function(corvalt_test target)
  if(NOT CORVALT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT;GROUP" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # What corvalt_test_again needs to run this member's tests once more.
  set(program ${target})
  if(ARG_GROUP AND CORVALT_TEST_GROUPS)
    set(program ${ARG_GROUP})
  endif()
  set_property(GLOBAL PROPERTY CORVALT_TEST_PROGRAM_${target} ${program})
  set_property(GLOBAL PROPERTY CORVALT_TEST_LABELS_${target} "${ARG_LABELS}")
  set_property(GLOBAL PROPERTY CORVALT_TEST_LOCK_${target} "${ARG_RESOURCE_LOCK}")
  set_property(GLOBAL PROPERTY CORVALT_TEST_TIMEOUT_${target} ${ARG_TIMEOUT})
  if(NOT ARG_GROUP OR NOT CORVALT_TEST_GROUPS)
    _corvalt_test_program(${target} "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_LABELS}"
      "${ARG_RESOURCE_LOCK}" ${ARG_TIMEOUT})
    return()
  endif()
  set(key CORVALT_TEST_GROUP_${ARG_GROUP})
  set(settings "labels=${ARG_LABELS} lock=${ARG_RESOURCE_LOCK} timeout=${ARG_TIMEOUT}")
  get_property(groups GLOBAL PROPERTY CORVALT_TEST_GROUPS)
  if(NOT groups)
    # The programs are made once every folder has named its members.
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _corvalt_test_groups)
  endif()
  if(NOT ARG_GROUP IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY CORVALT_TEST_GROUPS ${ARG_GROUP})
    set_property(GLOBAL PROPERTY ${key}_SETTINGS "${settings}")
    set_property(GLOBAL PROPERTY ${key}_LABELS "${ARG_LABELS}")
    set_property(GLOBAL PROPERTY ${key}_LOCK "${ARG_RESOURCE_LOCK}")
    set_property(GLOBAL PROPERTY ${key}_TIMEOUT ${ARG_TIMEOUT})
  else()
    get_property(first GLOBAL PROPERTY ${key}_SETTINGS)
    if(NOT first STREQUAL settings)
      message(FATAL_ERROR "corvalt_test(${target}): the group ${ARG_GROUP} has ${first}, "
        "this member ${settings}")
    endif()
  endif()
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ${key}_SOURCES ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${key}_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ${key}_MEMBERS ${target})
  add_custom_target(${target})
endfunction()

function(_corvalt_test_groups)
  get_property(groups GLOBAL PROPERTY CORVALT_TEST_GROUPS)
  foreach(group ${groups})
    set(key CORVALT_TEST_GROUP_${group})
    foreach(what SOURCES DEPS MEMBERS LABELS LOCK TIMEOUT)
      get_property(${what} GLOBAL PROPERTY ${key}_${what})
    endforeach()
    list(REMOVE_DUPLICATES DEPS)
    _corvalt_test_program(${group} "${SOURCES}" "${DEPS}" "${LABELS}" "${LOCK}" ${TIMEOUT})
    add_dependencies(${group} ${MEMBERS})
  endforeach()
endfunction()

# The command that goes before a test program in every test: the tree's launcher, then what
# sets the environment. Tests find the trees through the environment, which every test program
# fills in itself (test_trees.cpp). Other variables (a sanitizer's options) are set by running
# each test through env(1), since gtest_discover_tests splits a list-valued ENVIRONMENT
# property; a test with nothing to add runs without it, one process fewer per test.
function(_corvalt_test_prefix out)
  set(launcher ${CORVALT_TEST_LAUNCHER})
  if(CORVALT_TEST_ENV)
    list(APPEND launcher env CORVALT_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      CORVALT_BINARY_DIR=${PROJECT_BINARY_DIR} ${CORVALT_TEST_ENV})
  endif()
  set(${out} ${launcher} PARENT_SCOPE)
endfunction()

function(_corvalt_test_program target ARG_SOURCES ARG_DEPS ARG_LABELS ARG_RESOURCE_LOCK ARG_TIMEOUT)
  if(NOT TARGET corvalt_test_trees)
    # One object, built once, that tells every test program where the trees are when it runs
    # outside CTest. It also owns the tests' precompiled header, and so is compiled with exactly
    # the flags and definitions of a test source.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/test_trees.cpp.in
      ${PROJECT_BINARY_DIR}/generated/test_trees.cpp @ONLY)
    add_library(corvalt_test_trees OBJECT ${PROJECT_BINARY_DIR}/generated/test_trees.cpp)
    target_compile_options(corvalt_test_trees PRIVATE
      ${CORVALT_WARNINGS} ${CORVALT_TEST_COMPILE_OPTIONS})
    target_link_libraries(corvalt_test_trees PRIVATE ${CORVALT_TEST_LIBRARIES})
    _corvalt_test_launcher(corvalt_test_trees)
    if(CORVALT_TEST_PCH)
      target_precompile_headers(corvalt_test_trees PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
    endif()
  endif()
  add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:corvalt_test_trees>)
  _corvalt_common(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${CORVALT_TEST_LIBRARIES})
  target_compile_options(${target} PRIVATE ${CORVALT_TEST_COMPILE_OPTIONS})
  _corvalt_test_launcher(${target})
  if(CORVALT_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM corvalt_test_trees)
  endif()
  if(CORVALT_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  set(props TIMEOUT ${ARG_TIMEOUT})
  _corvalt_test_prefix(launcher)
  if(launcher)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Discovery at test time keeps the build from running every test binary.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR} PROPERTIES ${props})
endfunction()

# The tests of a corvalt_test program that `FILTER` selects, run once more as one test `NAME`
# under `LAUNCHER` (a command that runs the program it is given, put before the tree's own
# launcher): the same tests in another setting, such as a system that lacks something. The member
# of a GROUP runs as the group's program, with the member's labels, lock and time limit. A filter
# that selects no test fails, rather than passing on nothing once a test is renamed.
function(corvalt_test_again member)
  if(NOT CORVALT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;FILTER" "LAUNCHER" ${ARGN})
  get_property(program GLOBAL PROPERTY CORVALT_TEST_PROGRAM_${member})
  if(NOT program OR NOT ARG_NAME OR NOT ARG_FILTER OR NOT ARG_LAUNCHER)
    message(FATAL_ERROR "corvalt_test_again(${member}): a corvalt_test target, NAME, FILTER and "
      "LAUNCHER are needed")
  endif()
  _corvalt_test_prefix(prefix)
  add_test(NAME ${ARG_NAME}
    COMMAND ${ARG_LAUNCHER} ${prefix} $<TARGET_FILE:${program}> --gtest_filter=${ARG_FILTER}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  get_property(timeout GLOBAL PROPERTY CORVALT_TEST_TIMEOUT_${member})
  get_property(labels GLOBAL PROPERTY CORVALT_TEST_LABELS_${member})
  get_property(lock GLOBAL PROPERTY CORVALT_TEST_LOCK_${member})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${timeout}
    FAIL_REGULAR_EXPRESSION "Running 0 tests")
  if(labels)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${labels}")
  endif()
  if(lock)
    set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_LOCK ${lock})
  endif()
endfunction()

function(corvalt_benchmark target)
  if(NOT CORVALT_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  _corvalt_common(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

function(corvalt_add_package_dirs)
  set(found)
  foreach(root ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(FILTER found EXCLUDE REGEX "/node_modules/")
  list(SORT found)
  foreach(lists ${found})
    get_filename_component(dir ${lists} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# corvalt_embed_files(<target> HEADER <h> NAMESPACE <ns> FUNCTION <fn> FILES name=path ...)
# Adds a generated source to <target> whose function returns the files by name; the header
# must declare `using EmbeddedFiles = std::map<std::string, std::string_view>;` and the function.
function(corvalt_embed_files target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(deps)
  set(abs_files)
  foreach(entry ${ARG_FILES})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    get_filename_component(path ${path} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND deps ${path})
    list(APPEND abs_files "${name}=${path}")
  endforeach()
  string(REPLACE ";" "\\;" files_arg "${abs_files}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DHEADER=${ARG_HEADER} -DNAMESPACE=${ARG_NAMESPACE}
            -DFUNCTION=${ARG_FUNCTION} "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding files into ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# corvalt_gcc12_false_positive(<warning> <source>...)
# GCC 12 reports some warnings from inside libstdc++ or GoogleTest headers once their code is
# inlined at -O2/-O3 where that code is sound (-Wrestrict for short literals put into a
# std::string, GCC bugs 105329 and 105651; -Wmaybe-uninitialized for std::string members of
# aggregates built in a table). GCC 13 no longer does. The named files alone drop the warning,
# and only on GCC 12 and older; the caller says why for each file.
function(corvalt_gcc12_false_positive warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Also where a test GROUP's program is made (the top folder), which sees other folders'
    # source properties only when they are set there too.
    set(sources)
    foreach(source ${ARGN})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND sources ${source})
    endforeach()
    set_property(SOURCE ${sources} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}
      APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()
