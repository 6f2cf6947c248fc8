// libFuzzer entry for the Trojan server: the input is what a client sent on
// one connection, after a first byte whose bit 0 makes the stream hand out
// one byte a read (else all at once). The user's password is "fuzz"; a
// stream without its key goes to a fallback. Whatever is handed on,
// streams, UDP flows, multiplexed streams and the fallback, is read to its
// end. Every input must end in a refusal or in flows that end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/common/bufio/memory_stream.h"
#include "engine/transport/trojan/service.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::trojan;

std::shared_ptr<adapter::UpstreamHandlerAdapterEx> Drain() {
  return adapter::NewUpstreamContextHandlerEx(
      [](ContextPtr, adapter::StreamPtr conn, adapter::InboundContext, adapter::OnClose) {
        asio::co_spawn(
            conn->GetExecutor(),
            [conn]() -> asio::awaitable<void> {
              std::vector<uint8_t> buf(4096);
              while (co_await conn->Read(buf)) {
              }
              (void)co_await conn->Write(buf);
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

// Nothing is written anywhere: the multiplexed streams' failures are logged.
class Silent final : public log::ContextLogger {
 public:
  bool Enabled(uint8_t) const override { return false; }
  void Log(const ContextPtr&, uint8_t, std::string_view) override {}
};

// A named coroutine: GCC 12 gives two lambda coroutines of one extern "C"
// function the same symbol.
asio::awaitable<void> Serve(Service& service, std::shared_ptr<bufio::MemoryStream> stream) {
  Error err = co_await service.NewConnection(tarvo::Context::Background(), stream, Socksaddr(), {});
  if (err) stream->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  asio::io_context io;
  Service service(Drain(), Drain(), std::make_shared<Silent>());
  service.UpdateUsers({0}, {"fuzz"});
  auto stream =
      std::make_shared<bufio::MemoryStream>(io.get_executor(), input, (data[0] & 1) ? 1 : input.size());
  asio::co_spawn(io, Serve(service, stream), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
