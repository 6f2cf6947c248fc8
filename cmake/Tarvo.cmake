# Shared build settings and helpers for every target of the project.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
if(TARVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

set(TARVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Asio keeps freed coroutine frames and handler blocks per thread for reuse,
# by default two per kind. A datagram's way through a relay takes four or
# five frames of different sizes on one thread, so with two most of them went
# back to malloc on every datagram. The count sizes a per-thread array, so it
# must be the same in every unit: set for the whole tree, not per target.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

add_library(tarvo_build_flags INTERFACE)
target_compile_options(tarvo_build_flags INTERFACE ${TARVO_WARNINGS})
target_compile_definitions(tarvo_build_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_include_directories(tarvo_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(tarvo_build_flags INTERFACE Threads::Threads)
# Some pkg-config packages (RE2) bring -pthread, which defines _REENTRANT; GCC
# refuses a precompiled header made without it, so every unit gets it.
target_compile_options(tarvo_build_flags INTERFACE -pthread)
# GCC collects its heap from 4 MiB on, with our Asio and coroutine units many
# times over; letting it grow to 512 MiB first takes about a tenth off each
# compile for about 150 MiB more per compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarvo_build_flags INTERFACE --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()
if(TARVO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # UBSan's pointer checks (null, alignment, object size, pointer overflow, the
  # dynamic type) instrument every access and cost a third of the compile time;
  # AddressSanitizer already stops at a bad access. The value checks (overflow,
  # shifts, bounds, bool and enum loads, division, unreachable) stay.
  set(_ubsan_skipped null,alignment,vptr,object-size,pointer-overflow,nonnull-attribute,returns-nonnull-attribute)
  # Clang before 17 copies a function's -fsanitize=function prologue into the
  # resume and destroy parts it splits from a coroutine; they then refer to the
  # ramp in another section and the assembler stops with "Cannot represent a
  # difference across sections". GCC has no such check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    string(APPEND _ubsan_skipped ",function")
  endif()
  # A program's own units (tests, mains) skip UBSan, which about doubles the
  # compile time of coroutine-heavy code; the libraries under test keep it. This
  # has to be decided here: a target's own -fno-sanitize would come before these
  # inherited options on the command line and lose.
  set(_is_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
  target_compile_options(tarvo_build_flags INTERFACE
    "$<IF:${_is_exe},-fsanitize=address,-fsanitize=address$<COMMA>undefined>"
    "$<$<NOT:${_is_exe}>:-fno-sanitize=${_ubsan_skipped}>"
    -fno-omit-frame-pointer "$<$<NOT:${_is_exe}>:-fno-sanitize-recover=undefined>")
  target_link_options(tarvo_build_flags INTERFACE ${_san})
endif()

# Fuzz targets (clang only): every unit gets coverage instrumentation, each
# target links libFuzzer's main.
option(TARVO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(TARVO_FUZZ)
  target_compile_options(tarvo_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# tarvo_fuzz(name SOURCES ... DEPS ...): a libFuzzer program, built only with TARVO_FUZZ.
function(tarvo_fuzz name)
  if(NOT TARVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvo_build_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Our libraries are static for what users run. Shared objects make the ci build's
# many sanitized test programs link in a fraction of the time.
option(TARVO_SHARED_LIBS "Build our libraries as shared objects" OFF)
set(TARVO_LIBRARY_TYPE STATIC)
if(TARVO_SHARED_LIBS)
  set(TARVO_LIBRARY_TYPE SHARED)
endif()

# Test programs' own units are built unoptimised for a quick build (their UBSan is
# dropped with the sanitizer flags above). GCC uses a precompiled header only with
# the options it was made with, so the executables' one is made with these too.
set(TARVO_TEST_UNIT_OPTIONS "")
if(TARVO_SANITIZE)
  set(TARVO_TEST_UNIT_OPTIONS -O0)
endif()

# Boost.Asio and Beast are compiled once, here, instead of in every translation unit.
# Targets that include them link tarvo_asio and reuse its precompiled header.
# With shared libraries it must be one shared object too: Asio keeps process-wide
# state (service ids) that must not exist once per library.
add_library(tarvo_asio ${TARVO_LIBRARY_TYPE} ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
# A shared library gets a <name>_EXPORTS macro of its own, which would make the
# precompiled header unusable for every other library; we export nothing by macro.
set_target_properties(tarvo_asio PROPERTIES DEFINE_SYMBOL "")
target_link_libraries(tarvo_asio PUBLIC tarvo_build_flags Boost::headers OpenSSL::SSL OpenSSL::Crypto)
target_precompile_headers(tarvo_asio PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asio_pch.h)

# Executables compile as PIE and libraries as PIC; a precompiled header only serves
# code built the same way, so executables reuse one made by an executable.
add_executable(tarvo_asio_exe_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_main.cpp)
target_link_libraries(tarvo_asio_exe_pch PRIVATE tarvo_asio)
target_compile_options(tarvo_asio_exe_pch PRIVATE ${TARVO_TEST_UNIT_OPTIONS})
target_precompile_headers(tarvo_asio_exe_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asio_pch.h)

# Test programs parse GoogleTest, JSON and fmt as well, so theirs is a larger
# header, with what it was made with linked into every test so that the macros
# match. Folders whose tests build otherwise (Qt's -fPIC) set TARVO_TEST_PCH OFF.
if(TARVO_BUILD_TESTS)
  add_executable(tarvo_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_main.cpp)
  target_link_libraries(tarvo_test_pch PRIVATE tarvo_build_flags tarvo_asio GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(tarvo_test_pch PRIVATE ${TARVO_TEST_UNIT_OPTIONS})
  target_precompile_headers(tarvo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endif()

# tarvo_use_asio(target): link the compiled Asio/Beast and reuse its precompiled header.
function(tarvo_use_asio target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE tarvo_asio)
    target_compile_options(${target} PRIVATE ${TARVO_TEST_UNIT_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM tarvo_asio_exe_pch)
  else()
    target_link_libraries(${target} PUBLIC tarvo_asio)
    target_precompile_headers(${target} REUSE_FROM tarvo_asio)
  endif()
endfunction()

# tarvo_library(name [SOURCES ...] [DEPS ...] [ASIO])
# A static library from the listed sources (or, when none are listed, every .cpp in the
# calling folder that is not a test).
function(tarvo_library name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(NOT srcs)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$|_bench\\.cpp$|_fuzz\\.cpp$")
  endif()
  add_library(${name} ${TARVO_LIBRARY_TYPE} ${srcs})
  set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  target_link_libraries(${name} PUBLIC tarvo_build_flags ${ARG_DEPS})
  if(ARG_ASIO)
    tarvo_use_asio(${name})
  endif()
endfunction()

# tarvo_test(name [SOURCES ...] [DEPS ...] [LABELS ...] [ASIO])
# One GoogleTest binary; its cases register with CTest under the given labels
# (unit, netns, peer, ui). Without SOURCES it takes every *_test.cpp of the folder.
function(tarvo_test name)
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(NOT srcs)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE tarvo_build_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TARVO_TEST_UNIT_OPTIONS})
  if(NOT DEFINED TARVO_TEST_PCH OR TARVO_TEST_PCH)
    target_link_libraries(${name} PRIVATE tarvo_asio nlohmann_json::nlohmann_json fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM tarvo_test_pch)
  elseif(ARG_ASIO)
    tarvo_use_asio(${name})
  endif()
  # Cases are listed when ctest runs, not after each link: a build on a busy
  # machine then never fails because a freshly linked binary was slow to list
  # its cases, and the build runs no test binaries at all.
  # A resource the cases hold machine-wide (RESOURCE_LOCK): ctest runs no two
  # tests that name it side by side.
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${lock}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()

# tarvo_add_subdirs(): add every immediate subfolder that has a CMakeLists.txt.
function(tarvo_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# corvane_module(name ...): a tarvo_library that is also part of the engine library `corvane`.
function(corvane_module name)
  tarvo_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULES ${name})
endfunction()
