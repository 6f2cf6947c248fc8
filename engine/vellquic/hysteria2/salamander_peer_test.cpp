// The first datagram of a QUIC dial through Salamander, captured on the
// wire and decoded by Python's own BLAKE2b: a QUIC version 1 Initial
// appears, which the raw datagram does not show.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria2/salamander.h"
#include "quic/session.h"

namespace corvane::vellquic::hysteria2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::RunUntilDone;
using tarvo::quic::Endpoint;

constexpr const char* kPython = "/usr/bin/python3";

// Prints what the datagram in argv[1] is, raw and decoded with argv[2].
constexpr const char* kDecoder = R"(
import hashlib, sys
d = open(sys.argv[1], 'rb').read()
key = hashlib.blake2b(sys.argv[2].encode() + d[:8], digest_size=32).digest()
p = bytes(b ^ key[i % 32] for i, b in enumerate(d[8:]))
initial = lambda b: len(b) >= 1200 and (b[0] & 0xf0) == 0xc0 and b[1:5] == b'\0\0\0\1'
print('raw-initial' if initial(d) else 'raw-hidden', 'decoded-initial' if initial(p) else 'decoded-other')
)";

TEST(SalamanderWire, PythonDecodesTheFirstDatagramToAnInitial) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  asio::io_context io;
  auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Nothing ever answers from this socket. The dial only has to send its first datagram.
  auto sniffer = *tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), any);
  auto client_raw = *tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), any);
  std::vector<uint8_t> password = {'c', 'a', 'p', 't', 'u', 'r', 'e', 'd'};
  auto client = NewSalamanderConn(client_raw, password);
  tarvo::quic::TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  auto tls = *tarvo::quic::TlsContext::Create(false, cc);
  tarvo::quic::Config config;
  // Bounds the unanswered dial at one second, which the final run_for relies on.
  config.handshake_idle_timeout = 1 * tarvo::quic::kSecond;
  auto target = sniffer->LocalEndpoint();
  // The coroutine refers to this function's locals, so it has to end before they go out of scope.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await tarvo::quic::Dial(client, target, tls, config); },
      asio::detached);
  std::vector<uint8_t> buf(2048);
  Endpoint from;
  auto n = RunUntilDone(io, sniffer->ReceiveFrom(buf, from));
  ASSERT_TRUE(n.ok());

  corvane::testing::TempDir dir;
  // Only the bytes received are written; the rest of the 2048-byte buffer is filler and would be
  // decoded as payload.
  auto datagram = dir.File("datagram", std::string(buf.begin(), buf.begin() + *n));
  auto decoder = dir.File("decode.py", kDecoder);
  // The last argument has to spell the same bytes as the password above, since the script derives
  // the key from it.
  auto [status, out] = corvane::testing::Run(std::string(kPython) + " " + decoder + " " + datagram + " captured");
  EXPECT_EQ(status, 0);
  // The raw datagram starts with a random salt. It would pass for an Initial by chance only if 4
  // bits of the first byte and the four version bytes all matched, about once in 2^36.
  EXPECT_EQ(out, "raw-hidden decoded-initial\n");

  client_raw->Close();
  sniffer->Close();
  // Runs longer than the one-second handshake limit, so the detached dial can give up while the
  // objects it refers to still exist.
  io.run_for(1500ms);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
