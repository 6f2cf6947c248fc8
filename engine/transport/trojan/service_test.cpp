/*
 * Drives Service over TCP pairs with hand-built requests and checks what comes out at the other
 * end. Capture stands in for both the handler and the fallback and keeps the flows, which the
 * tests then read from and write to. Request and kEchoAddress build the bytes on the wire, and
 * ReadN collects what a flow delivers. The tests go from the user table through single requests
 * and a UDP flow to an smux session, which has to run beside the test because it returns when the
 * connection ends.
 */
#include "engine/transport/trojan/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/common/mux/frames.h"
#include "engine/common/mux/smux.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::trojan {
// Named, not anonymous: the folder's tests are compiled as one unit.
namespace service_test {

using testing::Loop;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Keeps every flow it is handed, with its destination and user.
class Capture final : public adapter::UpstreamHandlerAdapterEx {
 public:
  // One of stream and packets is set and the other is null, which tells a TCP flow from a UDP one.
  struct Flow {
    adapter::StreamPtr stream;
    adapter::PacketConnPtr packets;
    Socksaddr destination;
    std::optional<int> user;
    bool has_on_close = false;
  };
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr, Socksaddr destination,
                       adapter::OnClose on_close) override {
    // Storing conn keeps the flow open after NewConnection has returned, so the test can still
    // read from it. Of on_close it records whether one was given, and does not call it.
    flows.push_back({conn, nullptr, destination, UserFromContext(ctx), bool(on_close)});
  }
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr, Socksaddr destination,
                             adapter::OnClose on_close) override {
    flows.push_back({nullptr, conn, destination, UserFromContext(ctx), bool(on_close)});
  }
  std::vector<Flow> flows;
};

// Lays out key, CRLF, command byte, address, CRLF. With an empty address that is 56 + 2 + 1 + 2 =
// 61 bytes.
std::string Request(const std::string& password, uint8_t command, const std::string& address) {
  return Text(Key(password)) + "\r\n" + std::string(1, static_cast<char>(command)) + address + "\r\n";
}
// Type 3, a length of 9, the name and port 7 make 1 + 1 + 9 + 2 = 13 bytes. The length is passed
// because the port holds a zero byte, where a plain C string would end. The literal is split after
// \x09 because the e and c of "echo" are hex digits and would be taken into the escape.
const std::string kEchoAddress = std::string(
    "\x03\x09"
    "echo.test\x00\x07",
    13);

// Never asks for more than is still missing, so bytes behind the first n stay in the stream for
// the next call. If a read fails it returns what it has, and the comparison in the test then shows
// the shortfall.
asio::awaitable<std::string> ReadN(adapter::StreamPtr s, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = co_await s->Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return out;
}

TEST(TrojanService, UsersAndTheirKeys) {
  Service service(std::make_shared<Capture>(), nullptr, std::make_shared<testing::CaptureLogger>());
  EXPECT_FALSE(service.UpdateUsers({0, 1}, {"alpha", "beta"}));
  // The third password has the same key as the first, so the remark names user 0, who held it
  // first.
  EXPECT_EQ(service.UpdateUsers({0, 1, 2}, {"alpha", "beta", "alpha"}).Text(),
            "user already exists: password used by 0");
  // The repeated user number is found before its password is looked at, so no remark is added.
  EXPECT_EQ(service.UpdateUsers({0, 0}, {"alpha", "gamma"}).Text(), "user already exists");
  // Is has to see through the remark to the shared error behind it.
  EXPECT_TRUE(service.UpdateUsers({0, 1}, {"alpha", "alpha"}).Is(ErrUserExists()));
}

// What the service does with the start of a stream.
TEST(TrojanService, Requests) {
  // An empty error means the flow was handed on; destination then tells where, with an empty one
  // standing for the fallback.
  struct Case {
    const char* name;
    std::string wire;
    bool with_fallback;
    std::string error;        // of NewConnection
    std::string destination;  // of the flow handed on, empty for none
    int user = -1;            // of the flow handed on; -1: the fallback's
    std::string first_bytes;  // what the flow's stream reads first
  };
  const Case cases[] = {
      {"connect", Request("beta", 1, kEchoAddress) + "hello", false, "", "echo.test:7", 1, "hello"},
      {"connect, IPv4", Request("alpha", 1, std::string("\x01\x7f\x00\x00\x01\x00\x50", 7)) + "x", false, "",
       "127.0.0.1:80", 0, "x"},
      // The command is refused before a destination is read.
      {"unknown command", Text(Key("alpha")) + "\r\n\x02", false, "unknown command 2", "", -1, ""},
      {"cut in the destination",
       Request("alpha", 1, "").substr(0, 59) + "\x03\x09"
                                               "echo",
       false, "read destination: EOF", "", -1, ""},
      {"short first read", std::string(40, 'G'), true, "", "", -1, std::string(40, 'G')},
      {"unknown key", "GET / HTTP/1.1\r\nHost: fallback.test\r\nUser-Agent: curl/7.88\r\nAccept: */*\r\n\r\n",
       true, "", "", -1,
       "GET / HTTP/1.1\r\nHost: fallback.test\r\nUser-Agent: curl/7.88\r\nAccept: */*\r\n\r\n"},
      {"short, no fallback", std::string(40, 'G'), false, "bad request size: fallback disabled", "", -1, ""},
      {"unknown key, no fallback", std::string(80, 'G'), false, "bad request: fallback disabled", "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // The coroutine reads c through the closure, a temporary that lives until the end of this
    // statement, so the coroutine must be finished by the time Run returns.
    loop.Run([&c]() -> asio::awaitable<void> {
      auto handler = std::make_shared<Capture>();
      auto fallback = std::make_shared<Capture>();
      Service service(handler, c.with_fallback ? fallback : nullptr,
                      std::make_shared<testing::CaptureLogger>());
      CO_ASSERT_TRUE(!service.UpdateUsers({0, 1}, {"alpha", "beta"}));
      auto pair = co_await testing::MakeTcpPair();
      co_await pair.client->Write(ToBytes(c.wire));
      if (c.wire.size() < 56) {
        // What follows a short first read reaches the fallback too.
      } else {
        // Closing the write side gives the cut request an EOF to fail on; without it the server
        // would wait for the other 5 bytes of the name. Streams shorter than a key stay open
        // because more is sent on one of them below.
        pair.client->CloseWrite();
      }
      Error err =
          co_await service.NewConnection(Context::Background(), pair.server,
                                         *Socksaddr::Parse("127.0.0.1:5000"), adapter::OnClose([](Error) {}));
      EXPECT_EQ(err.Text(), c.error);
      // A refused request hands on no flow, so there is nothing further to look at.
      if (!c.error.empty()) co_return;
      auto& flows = c.destination.empty() ? fallback->flows : handler->flows;
      CO_ASSERT_EQ(flows.size(), 1u);
      EXPECT_TRUE(flows[0].has_on_close);
      if (c.destination.empty()) {
        EXPECT_FALSE(flows[0].destination.IsValid());
      } else {
        EXPECT_EQ(flows[0].destination.String(), c.destination);
        EXPECT_EQ(flows[0].user, c.user);
      }
      // For the fallback these bytes include the ones the key check had already consumed; for the
      // handler they begin right behind the request.
      EXPECT_EQ(co_await ReadN(flows[0].stream, c.first_bytes.size()), c.first_bytes);
      if (c.wire.size() < 56) {
        // Sent after the 40 replayed bytes have been read, this shows that the stream goes on to
        // the live connection once its stored head is used up.
        co_await pair.client->Write(ToBytes("rest"));
        EXPECT_EQ(co_await ReadN(flows[0].stream, 4), "rest");
      }
    }());
  }
}

TEST(TrojanService, UDPFlowReadsAndWritesFrames) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto handler = std::make_shared<Capture>();
    Service service(handler, nullptr, std::make_shared<testing::CaptureLogger>());
    CO_ASSERT_TRUE(!service.UpdateUsers({0}, {"alpha"}));
    auto pair = co_await testing::MakeTcpPair();
    const std::string dns = std::string("\x01\x0a\x00\x00\x02\x00\x35", 7);
    // The address appears twice, once to end the request and once to open the first packet. The
    // packet goes on with its length of 3, a CRLF and the payload.
    co_await pair.client->Write(
        ToBytes(Request("alpha", 3, dns) + dns + std::string("\x00\x03\r\n", 4) + "abc"));
    CO_ASSERT_TRUE(!(co_await service.NewConnection(Context::Background(), pair.server, Socksaddr(), {})));
    CO_ASSERT_EQ(handler->flows.size(), 1u);
    auto conn = handler->flows[0].packets;
    CO_ASSERT_TRUE(conn != nullptr);
    EXPECT_EQ(handler->flows[0].destination.String(), "10.0.0.2:53");
    auto buf = adapter::PacketBuffer::New();
    auto to = co_await conn->ReadPacket(buf);
    CO_ASSERT_TRUE(to.ok());
    EXPECT_EQ(to->String(), "10.0.0.2:53");
    EXPECT_EQ(Text(buf.Bytes()), "abc");
    // The front space is what the connection asks for through FrontHeadroom, kept free ahead of
    // the payload.
    auto answer = adapter::PacketBuffer::New(16, conn->FrontHeadroom());
    answer.Append(ToBytes("def"));
    CO_ASSERT_TRUE(!(co_await conn->WritePacket(std::move(answer), *to)));
    // The answer is framed like the packet that came in: 7 bytes of address, 2 of length, 2 of
    // CRLF and 3 of payload make 14.
    EXPECT_EQ(co_await ReadN(pair.client, 14), dns + std::string("\x00\x03\r\n", 4) + "def");
  }());
}

// Command 127: an smux session whose streams each begin with a command and a
// destination; bytes behind the destination in the same frame reach the
// handler's stream. A window update from the client is read and the session
// goes on.
TEST(TrojanService, MultiplexedConnection) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto handler = std::make_shared<Capture>();
    auto logger = std::make_shared<testing::CaptureLogger>();
    Service service(handler, nullptr, logger);
    CO_ASSERT_TRUE(!service.UpdateUsers({0, 1}, {"alpha", "beta"}));
    auto pair = co_await testing::MakeTcpPair();
    Bytes wire = ToBytes(Request("beta", 127, kEchoAddress));
    // Appends to wire, so the frames go out in the order of the calls and behind the request. The
    // header's length is taken from data and has 16 bits, which these short payloads fit.
    auto frame = [&wire](mux::smux::Command cmd, uint32_t id, const std::string& data) {
      mux::smux::AppendHeader(wire, {cmd, static_cast<uint16_t>(data.size()), id});
      wire.insert(wire.end(), data.begin(), data.end());
    };
    frame(mux::smux::kSYN, 3, "");
    // One frame carries the command, the 13 bytes of address and "ping", so the payload reaches
    // the server together with the destination.
    frame(mux::smux::kPSH, 3, std::string("\x01", 1) + kEchoAddress + "ping");
    frame(mux::smux::kUPD, 3, std::string("\x00\x00\x00\x00\x00\x00\x01\x00", 8));
    frame(mux::smux::kSYN, 5, "");
    // Inside a session the destination is read before the command is judged. It has to be complete
    // here, or the log would tell of a failed destination and not of command 2.
    frame(mux::smux::kPSH, 5, std::string("\x02", 1) + kEchoAddress);
    co_await pair.client->Write(wire);
    bool closed = false;
    Error end;
    bool done = false;
    // NewConnection does not return until the session ends, so it runs in a coroutine of its own
    // while the test goes on. That coroutine writes to closed, end and done by reference, and done
    // is set last so that end is filled in when the wait below sees it.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          end = co_await service.NewConnection(
              Context::Background(), pair.server, Socksaddr(),
              adapter::OnClose([&closed](Error err) { closed = err.Is(adapter::ErrClosed()); }));
          done = true;
        },
        asio::detached);
    // The two streams are served by separate coroutines, so the test waits for both results and
    // relies on no order between them.
    CO_ASSERT_TRUE(co_await testing::WaitFor(
        [&] { return handler->flows.size() == 1 && logger->Has("unknown command 2"); }));
    EXPECT_EQ(handler->flows[0].destination.String(), "echo.test:7");
    EXPECT_EQ(handler->flows[0].user, 1);
    // The on_close given to NewConnection belongs to the session and is not passed to its streams.
    EXPECT_FALSE(handler->flows[0].has_on_close);
    EXPECT_EQ(co_await ReadN(handler->flows[0].stream, 4), "ping");
    EXPECT_TRUE(logger->Has("process multiplexed stream: unknown command 2"));
    // The client ends the connection: the session ends with its read error.
    EXPECT_FALSE(done);
    pair.client->CloseWrite();
    CO_ASSERT_TRUE(co_await testing::WaitFor([&] { return done; }));
    // True only if on_close ran and was given the closed-connection error, whereas NewConnection
    // itself returns the EOF that ended the session.
    EXPECT_TRUE(closed);
    EXPECT_EQ(end.Text(), "EOF");
  }());
}

}  // namespace service_test
}  // namespace corvane::trojan
