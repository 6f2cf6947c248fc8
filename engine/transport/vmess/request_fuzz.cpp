// libFuzzer entry for the VMess server: the input is what a client sent on
// one connection. The first byte chooses how the rest reaches the server:
//   bit 0: the rest begins with a plaintext request header, which the entry
//          seals for the AEAD user with the current time (else the rest
//          goes as it is, and only the refusals are reached);
//   bit 1: the header's checksum is filled in first;
//   bit 2: the header is sealed the legacy way for the user with an alter
//          ID instead;
//   bit 3: the stream hands out 7 bytes a read (else all at once);
//   bit 4: header protection is off.
// Whatever is handed on is read to its end. Every input must end in a
// refusal or in flows that end, without reading past the input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/common/bufio/memory_stream.h"
#include "engine/transport/vmess/service.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::vmess;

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

void FillChecksum(std::vector<uint8_t>& header) {
  if (header.size() < 4) return;
  const uint32_t fnv = Fnv1a(std::span(header).first(header.size() - 4));
  for (int i = 0; i < 4; ++i) header[header.size() - 4 + i] = static_cast<uint8_t>(fnv >> (24 - 8 * i));
}

// A named coroutine: GCC 12 gives two lambda coroutines of one extern "C"
// function the same symbol.
asio::awaitable<void> Serve(Service& service, std::shared_ptr<bufio::MemoryStream> stream) {
  Error err = co_await service.NewConnection(tarvo::Context::Background(), stream, Socksaddr(), {});
  if (err) stream->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> input(data + 1, data + size);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (mode & 1) {
    const size_t length = std::min(RequestHeaderLength(input).value_or(input.size()), input.size());
    std::vector<uint8_t> header(input.begin(), input.begin() + static_cast<ptrdiff_t>(length));
    const std::vector<uint8_t> body(input.begin() + static_cast<ptrdiff_t>(length), input.end());
    if (mode & 2) FillChecksum(header);
    const uint8_t fixed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (mode & 4) {
      const auto legacy = tarvo::UuidFromText("legacy");
      const Bytes16 auth = LegacyAuth(AlterIDs(legacy, 1).front(), now);
      input.assign(auth.begin(), auth.end());
      input.resize(16 + header.size());
      CfbStream(CmdKey(legacy), LegacyHeaderIV(now), true).Apply(header, input.data() + 16);
    } else {
      input = SealHeader(CmdKey(tarvo::UuidFromText("fuzz")), header, now, std::span(fixed).first<4>(),
                         std::span(fixed).first<8>());
    }
    input.insert(input.end(), body.begin(), body.end());
  }
  asio::io_context io;
  ServiceOptions options;
  options.header_protection = !(mode & 16);
  Service service(Drain(), options);
  if (service.UpdateUsers({{0, "fuzz", 0}, {1, "legacy", 1}})) std::abort();
  auto stream =
      std::make_shared<bufio::MemoryStream>(io.get_executor(), input, (mode & 8) ? 7 : input.size());
  asio::co_spawn(io, Serve(service, stream), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
