# Every dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# jemalloc is the daemon's allocator (faster for the many small strings of
# trace decoding, and it reports its statistics). Sanitizer builds keep the
# sanitizer's allocator.
if(GL_SANITIZE STREQUAL "")
  pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
endif()

# Standalone Asio is header-only.
add_library(gl_asio INTERFACE)
target_compile_definitions(gl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(gl_asio INTERFACE Threads::Threads)

# cpp-httplib serves the daemon's live-profiling endpoints, and the fake
# backend of the tests and tools.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(GL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(GL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# One library target per src/ directory; this helper keeps their setup alike.
# A directory without .cpp files yet (headers only) gets an INTERFACE
# library, so its dependents link it the same way either way.
function(gl_library name)
  if(ARGN)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()

# Links a library made by gl_library, whichever kind it is.
function(gl_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# A unit test binary registered with CTest.
function(gl_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# Adds every immediate subdirectory of the current source directory that has
# a CMakeLists.txt, so each area owns its own build file.
macro(gl_add_subdirectories)
  file(GLOB _gl_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _gl_children)
  foreach(_gl_child ${_gl_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_gl_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_gl_child}/CMakeLists.txt)
      add_subdirectory(${_gl_child})
    endif()
  endforeach()
endmacro()

# A libFuzzer target (clang only). Its seed corpus lives in
# tests/fuzz/<area>/corpus/<name>/.
function(gl_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# A Google Benchmark binary.
function(gl_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# libbacktrace (shipped with GCC's runtime support files) names the file and
# line of every frame in fault reports, reading the debug information with
# mmap only, so it also works inside a signal handler. Its header sits in the
# compiler's private include directory, which must not be put on the include
# path (it holds the compiler's own stddef.h and friends): the one header is
# copied aside. Without it, fault reports carry raw addresses.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE _gl_backtrace_lib OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include/backtrace.h
                OUTPUT_VARIABLE _gl_backtrace_h OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(IS_ABSOLUTE "${_gl_backtrace_lib}" AND EXISTS "${_gl_backtrace_lib}"
   AND IS_ABSOLUTE "${_gl_backtrace_h}" AND EXISTS "${_gl_backtrace_h}")
  file(COPY ${_gl_backtrace_h} DESTINATION ${CMAKE_BINARY_DIR}/gl_backtrace)
  add_library(gl_backtrace INTERFACE)
  target_include_directories(gl_backtrace SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/gl_backtrace)
  target_link_libraries(gl_backtrace INTERFACE ${_gl_backtrace_lib})
  target_compile_definitions(gl_backtrace INTERFACE GL_HAVE_LIBBACKTRACE)
else()
  message(STATUS "libbacktrace not found: fault reports name no source lines")
  add_library(gl_backtrace INTERFACE)
endif()
