// libFuzzer entry for the XUDP frame readers: the input is a run of frames,
// read once as the replies a client's XUDP connection gets and once as the
// sessions a server serves (each UDP session echoed, each stream drained).
// The first byte's bit 0 makes the stream hand out one byte a read. Every
// datagram read must fit in what the input held, and both readers must end
// at the input's end or before.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/common/bufio/memory_stream.h"
#include "engine/transport/vless/mux_server.h"
#include "engine/transport/vless/protocol.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::vless;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "xudp: %s\n", what);
  std::abort();
}

std::shared_ptr<adapter::UpstreamHandlerAdapterEx> Echo() {
  return adapter::NewUpstreamContextHandlerEx(
      [](ContextPtr, adapter::StreamPtr conn, adapter::InboundContext, adapter::OnClose) {
        asio::co_spawn(
            conn->GetExecutor(),
            [conn]() -> asio::awaitable<void> {
              std::vector<uint8_t> buf(4096);
              while (co_await conn->Read(buf)) {
              }
              conn->Close();
            },
            asio::detached);
      },
      [](ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext, adapter::OnClose) {
        asio::co_spawn(
            conn->GetExecutor(),
            [conn]() -> asio::awaitable<void> {
              for (;;) {
                auto buf = adapter::PacketBuffer::New(2048, conn->FrontHeadroom());
                auto from = co_await conn->ReadPacket(buf);
                if (!from) break;
                if (co_await conn->WritePacket(std::move(buf), *from)) break;
              }
              conn->Close();
            },
            asio::detached);
      });
}

// Named coroutines: GCC 12 gives two lambda coroutines of one extern "C"
// function the same symbol.
asio::awaitable<void> ReadReplies(std::shared_ptr<XUDPConn> conn, size_t input) {
  size_t total = 0;
  for (;;) {
    auto buf = adapter::PacketBuffer::New(65535, 0);
    auto from = co_await conn->ReadPacket(buf);
    if (!from) break;
    total += buf.size();
    Require(total <= input, "datagrams larger than the input");
  }
}

asio::awaitable<void> Serve(std::shared_ptr<bufio::MemoryStream> stream) {
  Error end = co_await ServeMux(tarvo::Context::Background(), std::make_shared<bufio::BufferedStream>(stream),
                                Socksaddr(), Echo());
  Require(static_cast<bool>(end), "a connection that ended without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  const size_t chunk = (data[0] & 1) ? 1 : input.size();
  {
    asio::io_context io;
    auto stream = std::make_shared<bufio::MemoryStream>(io.get_executor(), input, chunk);
    auto conn = XUDPConn::Frames(stream);
    asio::co_spawn(io, ReadReplies(conn, input.size()), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  {
    asio::io_context io;
    auto stream = std::make_shared<bufio::MemoryStream>(io.get_executor(), input, chunk);
    asio::co_spawn(io, Serve(stream), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  return 0;
}
