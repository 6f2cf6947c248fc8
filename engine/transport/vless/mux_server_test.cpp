/*
 * Plays the client by hand against the multiplex server over a TCP pair. A helper builds the
 * frames, and a handler echoes whatever stream or datagram it is given while recording the
 * destinations in a shared struct. One test checks the answers of two sessions on the same
 * connection, the other feeds damaged input and expects an error. The destinations are compared
 * after the loop has run.
 */
#include "engine/transport/vless/mux_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/coro.h"
#include "engine/testing/streams.h"
#include "engine/transport/vless/protocol.h"

namespace corvane::vless {
namespace {

using corvane::testing::Loop;

std::vector<uint8_t> FrameBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Held by shared_ptr because both handler callbacks and the test use it.
struct MuxSeen {
  std::vector<Socksaddr> streams, sessions;
};

// Streams and UDP sessions are echoed by the handler.
std::shared_ptr<adapter::UpstreamHandlerAdapterEx> Echo(std::shared_ptr<MuxSeen> seen) {
  return adapter::NewUpstreamContextHandlerEx(
      [seen](ContextPtr, adapter::StreamPtr conn, adapter::InboundContext m, adapter::OnClose) {
        seen->streams.push_back(m.destination);
        asio::co_spawn(conn->GetExecutor(), corvane::testing::EchoUntilEnd(conn), asio::detached);
      },
      [seen](ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext m, adapter::OnClose) {
        seen->sessions.push_back(m.destination);
        asio::co_spawn(
            conn->GetExecutor(),
            [conn]() -> asio::awaitable<void> {
              for (;;) {
                // WritePacket puts the frame header in front of the same buffer, so the headroom
                // must come from the connection.
                auto buf = adapter::PacketBuffer::New(2048, conn->FrontHeadroom());
                auto from = co_await conn->ReadPacket(buf);
                if (!from) break;
                // An Error converts to true when something failed, the opposite of the Result
                // tested above.
                if (co_await conn->WritePacket(std::move(buf), *from)) break;
              }
            },
            asio::detached);
      });
}

// A null address leaves it out of the frame, and empty data leaves the data flag off, so no length
// field follows. The 300 bytes of headroom are for the header that PutMuxFrame puts in front.
std::string Frame(uint16_t session, uint8_t status, uint8_t network, const Socksaddr* to, std::string data) {
  auto buf = adapter::PacketBuffer::New(data.size(), 300);
  buf.Append(FrameBytes(data));
  MuxFrame f;
  f.session = session;
  f.status = status;
  f.option = data.empty() ? 0 : kMuxData;
  f.network = network;
  if (to) f.address = *to;
  EXPECT_FALSE(PutMuxFrame(buf, f, to != nullptr));
  return std::string(buf.Bytes().begin(), buf.Bytes().end());
}

// A TCP session and a UDP session on one connection: the stream's data comes
// back in keep frames and its end in an end frame; each datagram comes back
// naming its source, the second session's keep frame naming a destination
// of its own (XUDP).
TEST(MuxServer, StreamAndUDPSessions) {
  const Socksaddr tcp = *Socksaddr::Parse("10.0.0.1:80");
  // A name, not an IP address, so the test also shows that it comes back unresolved.
  const Socksaddr udp = Socksaddr::FromFqdn("dns.test", 53);
  const Socksaddr other = *Socksaddr::Parse("10.0.0.9:53");
  auto seen = std::make_shared<MuxSeen>();
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto pair = co_await corvane::testing::MakeTcpPair();
    // All four frames go out in one write. The stream's end comes long before its echo can be
    // back, so "hello" returns only if an end closes one direction and not both.
    const std::string frames = Frame(1, kMuxNew, kMuxTCP, &tcp, "hello") +
                               Frame(2, kMuxNew, kMuxUDP, &udp, "q1") +
                               Frame(2, kMuxKeep, kMuxUDP, &other, "q2") + Frame(1, kMuxEnd, 0, nullptr, "");
    Error served;
    bool done = false;
    asio::co_spawn(
        pair.server->GetExecutor(),
        [&]() -> asio::awaitable<void> {
          served = co_await ServeMux(tarvo::Context::Background(),
                                     std::make_shared<bufio::BufferedStream>(pair.server), Socksaddr(),
                                     Echo(seen));
          done = true;
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await pair.client->Write(FrameBytes(frames)));
    bufio::BufferedStream in(pair.client);
    std::string stream_data;
    bool stream_ended = false;
    std::vector<std::pair<Socksaddr, std::string>> datagrams;
    // The two sessions answer independently and their frames may mix in any order, so the loop
    // waits for both results.
    while (!stream_ended || datagrams.size() < 2) {
      auto f = co_await ReadMuxFrame(in);
      CO_ASSERT_TRUE(f.ok());
      std::string data;
      if (f->option & kMuxData) {
        uint8_t length[2];
        CO_ASSERT_TRUE(!co_await in.ReadFull(length));
        // The length is big-endian, as in the server; "hello" arrives as 0, 5.
        data.resize(static_cast<size_t>(length[0] << 8 | length[1]));
        CO_ASSERT_TRUE(
            !co_await in.ReadFull(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size())));
      }
      if (f->session == 1) {
        stream_data += data;
        stream_ended = stream_ended || f->status == kMuxEnd;
      } else if (f->session == 2 && !data.empty()) {
        EXPECT_EQ(f->status, kMuxKeep);
        datagrams.emplace_back(f->address, data);
      }
    }
    EXPECT_EQ(stream_data, "hello");
    CO_ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], std::make_pair(udp, std::string("q1")));
    EXPECT_EQ(datagrams[1], std::make_pair(other, std::string("q2")));
    pair.client->Close();
    // The serving coroutine writes to variables of this one, so it must finish before they go out
    // of scope.
    while (!done) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // Even an ordinary close by the client is reported as an error, because it is what stops the
    // reading loop.
    EXPECT_TRUE(served);
  }());
  EXPECT_EQ(seen->streams, std::vector<Socksaddr>{tcp});
  // Only one entry: the second datagram's new destination travels with the datagram and does not
  // open another session.
  EXPECT_EQ(seen->sessions, std::vector<Socksaddr>{udp});
}

// Frames cut anywhere end the connection with an error and hand nothing on
// for the cut frame.
TEST(MuxServer, CutFrames) {
  const Socksaddr to = *Socksaddr::Parse("10.0.0.1:53");
  const std::string whole = Frame(7, kMuxNew, kMuxUDP, &to, "payload");
  // The first two bytes give the length of the metadata, 9 here, and nine bytes follow, so this
  // input is complete and fails on its content. The explicit sizes are needed because the strings
  // contain zero bytes.
  const std::string odd_address = std::string("\x00\x09\x00\x07\x01\x01\x02\x00\x35\x09\x01", 11);
  const std::string short_meta = std::string("\x00\x02\x00\x07", 4);
  // The cuts range from inside the leading length to one byte short of the whole payload.
  for (const std::string& input : {whole.substr(0, 1), whole.substr(0, 5), whole.substr(0, 15),
                                   whole.substr(0, whole.size() - 1), odd_address, short_meta}) {
    SCOPED_TRACE(input.size());
    auto seen = std::make_shared<MuxSeen>();
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await corvane::testing::MakeTcpPair();
      CO_ASSERT_TRUE(co_await pair.client->Write(FrameBytes(input)));
      // Ends the input, so the server meets the cut instead of waiting for the missing bytes.
      pair.client->CloseWrite();
      Error err =
          co_await ServeMux(tarvo::Context::Background(),
                            std::make_shared<bufio::BufferedStream>(pair.server), Socksaddr(), Echo(seen));
      EXPECT_TRUE(err);
    }());
    EXPECT_TRUE(seen->streams.empty());
  }
}

}  // namespace
}  // namespace corvane::vless
