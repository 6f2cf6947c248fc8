cmake_policy(VERSION 3.25)
# quic/, platform/ and base/ sit below the engine: they may include nothing
# from engine/ except the headers listed here. Emptied once those headers
# move to base/.
set(TARVO_LOWER_LAYER_ENGINE_INCLUDES engine/common/error.h engine/common/netaddr.h)
set(TARVO_LOWER_LAYER_DIRS quic platform base)

# Sets out_var to one "file:line: include" entry per forbidden include
# found under root's lower-layer folders.
function(tarvo_find_layering_violations root dirs allowed out_var)
  set(found "")
  foreach(dir ${dirs})
    file(GLOB_RECURSE files ${root}/${dir}/*.h ${root}/${dir}/*.hpp ${root}/${dir}/*.cc ${root}/${dir}/*.cpp)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]engine/")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
        if(NOT header IN_LIST allowed)
          file(RELATIVE_PATH rel ${root} ${f})
          list(APPEND found "${rel}: ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Build time: cmake -DROOT=... -DDIRS=a,b -DALLOWED=x,y -DSTAMP=... -P Layering.cmake
  string(REPLACE "," ";" dirs "${DIRS}")
  string(REPLACE "," ";" allowed "${ALLOWED}")
  tarvo_find_layering_violations(${ROOT} "${dirs}" "${allowed}" bad)
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "engine/ included below the engine:\n  ${text}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

# Configure time, then again at build time whenever one of the files changes.
tarvo_find_layering_violations(${PROJECT_SOURCE_DIR} "${TARVO_LOWER_LAYER_DIRS}"
                               "${TARVO_LOWER_LAYER_ENGINE_INCLUDES}" _layering_bad)
if(_layering_bad)
  list(JOIN _layering_bad "\n  " _layering_text)
  message(FATAL_ERROR "engine/ included below the engine:\n  ${_layering_text}")
endif()
set(_layering_files "")
foreach(dir ${TARVO_LOWER_LAYER_DIRS})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.hpp
       ${PROJECT_SOURCE_DIR}/${dir}/*.cc ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND _layering_files ${_files})
endforeach()
string(REPLACE ";" "," _layering_dirs "${TARVO_LOWER_LAYER_DIRS}")
string(REPLACE ";" "," _layering_allowed "${TARVO_LOWER_LAYER_ENGINE_INCLUDES}")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/layering.stamp
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DDIRS=${_layering_dirs} -DALLOWED=${_layering_allowed}
          -DSTAMP=${CMAKE_BINARY_DIR}/layering.stamp -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_layering_files} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking that quic/, platform/ and base/ keep out of engine/"
  VERBATIM)
add_custom_target(tarvo_layering_check ALL DEPENDS ${CMAKE_BINARY_DIR}/layering.stamp)
