# CORVALT_SANITIZE: a comma- or semicolon-separated list of address, undefined, thread.
# Applied to everything compiled in this tree (our code, tests and tools alike), so that objects
# linked together agree. Use a separate build folder per sanitizer (build-asan, build-tsan).
#
# Sets CORVALT_TEST_LAUNCHER and CORVALT_TEST_ENV, which corvalt_test puts before every test.
set(CORVALT_TEST_LAUNCHER)
set(CORVALT_TEST_ENV)
if(NOT CORVALT_SANITIZE)
  return()
endif()

string(REPLACE "," ";" _corvalt_sanitizers "${CORVALT_SANITIZE}")
foreach(s ${_corvalt_sanitizers})
  if(NOT s MATCHES "^(address|undefined|thread)$")
    message(FATAL_ERROR "CORVALT_SANITIZE: unknown sanitizer '${s}' (address, undefined, thread)")
  endif()
endforeach()
if("thread" IN_LIST _corvalt_sanitizers AND "address" IN_LIST _corvalt_sanitizers)
  message(FATAL_ERROR "CORVALT_SANITIZE: thread cannot be combined with address")
endif()
string(REPLACE ";" "," _corvalt_sanitize_flag "${_corvalt_sanitizers}")

set(_corvalt_sanitize_opts -fsanitize=${_corvalt_sanitize_flag} -fno-omit-frame-pointer)
if("undefined" IN_LIST _corvalt_sanitizers)
  # A finding fails the test instead of scrolling past in its output.
  list(APPEND _corvalt_sanitize_opts -fno-sanitize-recover=undefined)
endif()
# Clang 14's -fsanitize=function (part of undefined) places prologue data before each function
# that its assembler cannot express for a coroutine split into parts ("Cannot represent a
# difference across sections" in every source with an Asio coroutine); later clangs fixed it.
if("undefined" IN_LIST _corvalt_sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND
   CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  list(APPEND _corvalt_sanitize_opts -fno-sanitize=function)
endif()
add_compile_options(${_corvalt_sanitize_opts})
add_link_options(-fsanitize=${_corvalt_sanitize_flag})
if("thread" IN_LIST _corvalt_sanitizers)
  # GCC 12 warns that TSan does not instrument std::atomic_thread_fence; we use none.
  add_compile_options(-Wno-tsan)
endif()

# Findings with their stack. UBSan's end the program (see above) so the test fails; a test
# with a ThreadSanitizer report fails at its exit, after showing every race it ran into.
list(APPEND CORVALT_TEST_ENV "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
if("thread" IN_LIST _corvalt_sanitizers)
  list(APPEND CORVALT_TEST_ENV "TSAN_OPTIONS=second_deadlock_stack=1")
endif()

# Instrumented frames are several times larger (AddressSanitizer's red zones: the JSON
# compactor's recursion takes about 1 KB a level instead of 150 bytes), so code that stays well
# within the usual 8 MB stack at its nesting limits overflows it here. Tests run with a 64 MB
# stack limit, which also sizes new threads' stacks.
find_program(CORVALT_PRLIMIT prlimit)
if(CORVALT_PRLIMIT)
  set(CORVALT_TEST_LAUNCHER ${CORVALT_PRLIMIT} --stack=67108864 --)
endif()
message(STATUS "corvalt: sanitizers ${_corvalt_sanitize_flag}")
