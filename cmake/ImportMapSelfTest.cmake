# Feeds ImportMap.cmake a small tree with one break of each kind next to
# includes that are allowed, and checks that it names the breaks and only them.
# Run: cmake -DWORK_DIR=<scratch folder> -P ImportMapSelfTest.cmake
cmake_minimum_required(VERSION 3.25)

set(root "${WORK_DIR}/import_map_tree")
file(REMOVE_RECURSE "${root}")
function(put path text)
  file(WRITE "${root}/${path}" "${text}\n")
endfunction()

put(base/error.h "#pragma once\n#include <fmt/format.h>")
put(base/error.cpp "#include \"base/error.h\"\n#include \"base/error.h\"")
put(base/clock.h "#include \"engine/common/error.h\"")
put(base/helper.h "#include \"base/error.h\"\n#include <boost/asio/ip/address.hpp>")
put(base/url.cpp "#include \"base/error.h\"\n#include \"base/helper.h\"")
put(base/async_event.cpp "#include <boost/asio/steady_timer.hpp>")
put(platform/net.h "#include \"base/netaddr.h\"")
put(platform/linux/run.cpp "  #  include \"agent/run.h\"")
put(quic/session.cpp "#include \"quic/session.h\"\n#include \"base/context.h\"")
put(quic/h3/glue.cpp "#include <engine/adapter/conn.h>")
put(quic/socket.h "#include \"quic/packet.h\"\n#include \"engine/common/netaddr.h\"\n#include \"engine/common/netaddr.h\"")
put(quic/h3/qpack.cc "#include \"engine/common/error.h\"")
put(engine/dns/client.cpp "#include \"agent/run.h\"")
put(quic/testing/sim.cpp "#include \"quic/testing/sim.h\"\n#include \"engine/testing/runtime.h\"")
put(quic/stream_test.cpp "#include \"quic/testing/frames.h\"\n#include \"base/testing/text.h\"")
put(quic/stream.cpp "#include \"quic/testing/frames.h\"")
put(engine/testing/routers.cpp "#include \"engine/adapter/router.h\"\n#include \"engine/protocol/mixed/inbound.h\"")
put(engine/protocol/mixed/testing/inbounds.h "#include \"engine/testing/runtime.h\"")
put(engine/protocol/mixed/inbound.h "#include \"engine/protocol/mixed/testing/inbounds.h\"")
put(engine/common/listener/listener_netns_test.cpp "#include \"platform/testing/netns_fixture.h\"")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DTARVO_SOURCE_DIR=${root} -P "${CMAKE_CURRENT_LIST_DIR}/ImportMap.cmake"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")

if(rc EQUAL 0)
  message(FATAL_ERROR "a broken import map passed:\n${text}")
endif()
set(expected
  "base/clock.h includes engine/common/error.h"
  "platform/linux/run.cpp includes agent/run.h"
  "quic/h3/glue.cpp includes engine/adapter/conn.h"
  "quic/socket.h includes engine/common/netaddr.h"
  "quic/h3/qpack.cc includes engine/common/error.h"
  "quic/testing/sim.cpp includes engine/testing/runtime.h"
  "quic/stream.cpp is not a test and includes quic/testing/frames.h"
  "engine/testing/routers.cpp includes engine/protocol/mixed/inbound.h"
  "engine/protocol/mixed/inbound.h is not a test and includes engine/protocol/mixed/testing/inbounds.h"
  "base/url.cpp reaches boost/asio/ip/address.hpp through base/helper.h")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not reported: ${line}\n${text}")
  endif()
endforeach()
string(REGEX MATCHALL "(includes|reaches) [^\n]*" reported "${text}")
list(LENGTH reported count)
list(LENGTH expected want)
if(NOT count EQUAL want)
  message(FATAL_ERROR "reported more than the breaks:\n${text}")
endif()
