// libFuzzer entry for what a peer's bytes reach first on this transport:
// the WebSocket frame reader (either side) and the HTTP/1.1 response head
// reader. The first byte picks the reader and how many bytes each read
// hands over; any input must end in data and an error, never a crash, a
// hang or an allocation the input sized.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/common/bufio/memory_stream.h"
#include "engine/common/httpserver/server.h"
#include "engine/transport/v2raywebsocket/websocket.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> ReadFrames(std::shared_ptr<corvane::v2raywebsocket::WebsocketConn> ws) {
  uint8_t buf[512];
  for (;;) {
    auto r = co_await ws->Read(buf);
    if (!r) co_return;
  }
}

asio::awaitable<void> ReadHead(std::shared_ptr<corvane::bufio::MemoryStream> s) {
  std::string leftover;
  co_await corvane::httpserver::ReadResponseHead(*s, leftover);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> input(data + 1, size - 1);
  asio::io_context io;
  auto stream = std::make_shared<corvane::bufio::MemoryStream>(io.get_executor(), input, 1 + (mode >> 2) * 37);
  switch (mode & 3) {
    case 0:
    case 1: {
      auto ws = std::make_shared<corvane::v2raywebsocket::WebsocketConn>(stream, (mode & 1) != 0);
      asio::co_spawn(io, ReadFrames(ws), asio::detached);
      break;
    }
    default:
      asio::co_spawn(io, ReadHead(stream), asio::detached);
      break;
  }
  io.run();
  return 0;
}
