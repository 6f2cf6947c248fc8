# Which of our folders may include which. Dependencies point one way:
#   base/  <-  platform/, tls13/  <-  quic/  <-  engine/  <-  agent/, desktop/
# The pipe's wire (agent/protocol/) sits on platform/ alone, as the desktop
# runner links it without the engine; the desktop's channel and UI code never
# include the runner.
# so base/ includes nothing of ours, and platform/ and quic/ include base/ but
# neither engine/ nor agent/. tls13/ is on base/ alone; quic/ takes its HKDF
# and AEADs from it. Some base/ sources must also stay clear of
# Boost.Asio, through every header of ours they pull in, so that code with no
# sockets does not carry it.
#
# Test support lives in a testing/ folder of its layer and follows the same
# map; the engine's serves every engine folder, so it includes none of the
# folders built on the others (protocols, the instance, the registry). Only
# tests and other test support include a testing/ folder.
#
# Run as a script (cmake -DTARVO_SOURCE_DIR=<root> -P ImportMap.cmake): it
# prints every include that breaks the map and fails. tarvo_import_map_check()
# runs it at configure time, again in the build whenever a file it reads
# changes, and as a ctest test.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(TARVO_IMPORT_RULES
  "base/:engine/|quic/|tls13/|wireguard/|platform/|agent/|desktop/|vantrell/"
  "tls13/:engine/|quic/|wireguard/|platform/|agent/|desktop/|vantrell/"
  "platform/:engine/|agent/|desktop/|vantrell/"
  "quic/:engine/|agent/|desktop/|vantrell/"
  "wireguard/:engine/|agent/|desktop/|vantrell/|quic/|tls13/"
  "vantrell/:agent/|desktop/"
  "agent/protocol/:engine/|agent/[a-z_]+\\.h|desktop/"
  "desktop/channel/:desktop/runner/|desktop/app/"
  "desktop/app/:desktop/runner/"
  "engine/testing/:agent/|engine/protocol/|engine/instance/|engine/include/")

# The folders whose sources are library code unless they are tests or test
# support, and what marks those.
set(TARVO_LIBRARY_FOLDERS base platform tls13 quic wireguard engine vantrell)
set(TARVO_TEST_SOURCE "_test\\.cpp$|(^|/)testing/")

set(TARVO_ASIO_FREE
  base/base64.cpp
  base/error.cpp
  base/netaddr.cpp
  base/strings.cpp
  base/sys_error.cpp
  base/url.cpp)

# The folders the rules look at, as globs for the build's dependencies.
set(TARVO_IMPORT_SUFFIXES h hpp cpp cc)
set(TARVO_IMPORT_GLOBS)
foreach(dir base platform tls13 quic wireguard engine)
  foreach(suffix IN LISTS TARVO_IMPORT_SUFFIXES)
    list(APPEND TARVO_IMPORT_GLOBS "${dir}/*.${suffix}")
  endforeach()
endforeach()

# _tarvo_includes(<file> <out>): what a file includes, without quotes or brackets.
function(_tarvo_includes file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(result)
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      list(APPEND result "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(tarvo_check_imports root)
  set(problems)
  foreach(rule IN LISTS TARVO_IMPORT_RULES)
    string(FIND "${rule}" ":" colon)
    string(SUBSTRING "${rule}" 0 ${colon} folder)
    math(EXPR after "${colon} + 1")
    string(SUBSTRING "${rule}" ${after} -1 forbidden)
    list(TRANSFORM TARVO_IMPORT_SUFFIXES PREPEND "${root}/${folder}*." OUTPUT_VARIABLE globs)
    file(GLOB_RECURSE files RELATIVE "${root}" ${globs})
    foreach(f IN LISTS files)
      _tarvo_includes("${root}/${f}" includes)
      foreach(inc IN LISTS includes)
        if(NOT inc MATCHES "^(${forbidden})")
          continue()
        endif()
        list(APPEND problems "${f} includes ${inc}")
      endforeach()
    endforeach()
  endforeach()

  # Test support is for tests only.
  foreach(folder IN LISTS TARVO_LIBRARY_FOLDERS)
    list(TRANSFORM TARVO_IMPORT_SUFFIXES PREPEND "${root}/${folder}/*." OUTPUT_VARIABLE globs)
    file(GLOB_RECURSE files RELATIVE "${root}" ${globs})
    foreach(f IN LISTS files)
      if(f MATCHES "${TARVO_TEST_SOURCE}")
        continue()
      endif()
      _tarvo_includes("${root}/${f}" includes)
      foreach(inc IN LISTS includes)
        if(inc MATCHES "(^|/)testing/")
          list(APPEND problems "${f} is not a test and includes ${inc}")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # Every header of ours reachable from an Asio-free source.
  foreach(src IN LISTS TARVO_ASIO_FREE)
    set(queue "${src}")
    set(seen)
    while(queue)
      list(POP_FRONT queue f)
      if(f IN_LIST seen OR NOT EXISTS "${root}/${f}")
        continue()
      endif()
      list(APPEND seen "${f}")
      _tarvo_includes("${root}/${f}" includes)
      foreach(inc IN LISTS includes)
        if(inc MATCHES "^boost/asio")
          list(APPEND problems "${src} reaches ${inc} through ${f}")
        else()
          list(APPEND queue "${inc}")
        endif()
      endforeach()
    endwhile()
  endforeach()

  if(problems)
    list(REMOVE_DUPLICATES problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "import map broken:\n  ${text}")
  endif()
endfunction()

# tarvo_import_map_check(): runs the check now, failing configure on a broken
# map; again whenever one of the files it reads changes, failing the build;
# and registers it with ctest.
function(tarvo_import_map_check)
  tarvo_check_imports("${PROJECT_SOURCE_DIR}")
  list(TRANSFORM TARVO_IMPORT_GLOBS PREPEND "${PROJECT_SOURCE_DIR}/" OUTPUT_VARIABLE globs)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${globs})
  set(stamp "${PROJECT_BINARY_DIR}/import_map.stamp")
  set(script "${PROJECT_SOURCE_DIR}/cmake/ImportMap.cmake")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DTARVO_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P "${script}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${inputs} "${script}"
    COMMENT "Checking the import map"
    VERBATIM)
  add_custom_target(tarvo_import_map ALL DEPENDS "${stamp}")
  if(TARVO_BUILD_TESTS)
    add_test(NAME ImportMap COMMAND "${CMAKE_COMMAND}" -DTARVO_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P "${script}")
    add_test(NAME ImportMapSelfTest
      COMMAND "${CMAKE_COMMAND}" -DWORK_DIR=${PROJECT_BINARY_DIR} -P "${PROJECT_SOURCE_DIR}/cmake/ImportMapSelfTest.cmake")
    set_tests_properties(ImportMap ImportMapSelfTest PROPERTIES LABELS unit)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  tarvo_check_imports("${TARVO_SOURCE_DIR}")
endif()
