# Third-party libraries, all from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Protobuf REQUIRED)
# Debian's protobuf library is built without ThreadSanitizer, and its headers give a map field two
# more counters when they see ThreadSanitizer's macro: code compiled with them in a ThreadSanitizer
# tree read the library's map fields at the wrong offsets (reflection on a map field crashed). Code
# that uses the library sees the layout the library was built with; the instrumentation itself
# does not need the macro. The C++ library takes its ThreadSanitizer-friendly paths from that
# macro too (a shared pointer's last release otherwise writes its counters plainly, which the
# sanitizer reports as a race): it is told so directly.
if(CORVALT_SANITIZE MATCHES "thread")
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY
    INTERFACE_COMPILE_OPTIONS -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(CORVALT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CORVALT_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
