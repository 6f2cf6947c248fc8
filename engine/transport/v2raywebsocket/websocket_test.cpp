// The WebSocket transport: our frames byte for byte, what the reader makes
// of a peer's frames, early data on the wire, the server's refusals, and our
// client through our server.
#include "engine/transport/v2raywebsocket/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"
#include "engine/transport/v2raywebsocket/internal.h"

namespace corvane::v2raywebsocket {
namespace {

using namespace std::chrono_literals;
namespace testing = corvane::testing;

// Runs body to its end; the servers' pending accepts stay behind on the loop.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  // Callers pass a coroutine made by a temporary lambda, whose captures live only until the
  // calling expression ends, so this function has to block until the coroutine is done.
  bool done = false;
  // The flag is set before the rethrow, so an exception leaves run_one_for and reaches the test
  // framework from the loop below.
  asio::co_spawn(loop.ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that ran out of work is stopped, and run_one_for would return at once without
    // running anything until it is restarted.
    if (loop.ioc.stopped()) loop.ioc.restart();
    // The short slice bounds each wait, so the flag and the 20 second limit are looked at even
    // when no handler is ready.
    loop.ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

// The span borrows the characters, so the string must outlive the operation. A temporary inside a
// co_await expression does, as it lives to the end of that expression. A plain literal stops at
// its first zero byte, so data with zeros has to come as a sized string.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stops at n bytes or at the first failed read and returns what came, so a short result is how a
// caller sees an early end. With n = 0 it returns without touching the stream.
asio::awaitable<std::string> ReadN(adapter::StreamPtr s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = co_await s->Read({reinterpret_cast<uint8_t*>(out.data()) + got, n - got});
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// One frame as a peer writes it; masked with a fixed key when asked.
std::string Frame(uint8_t first, std::string_view payload, bool mask) {
  // The first byte holds the FIN bit and the opcode: 0x81 is a whole text message, 0x82 a whole
  // binary one, 0x02 the start of a fragmented binary one and 0x80 the last fragment. 0x88, 0x89
  // and 0x8A are close, ping and pong.
  std::string f(1, static_cast<char>(first));
  const uint8_t m = mask ? 0x80 : 0;
  if (payload.size() <= 125) {
    f += static_cast<char>(m | payload.size());
  } else {
    // 126 announces a 16-bit big-endian length: an unmasked payload of 129 bytes gives 126, 0,
    // 129. There is no 64-bit form here, so payloads must stay below 65536 bytes.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {1, 2, 3, 4};
  if (mask) f.append(key, 4);
  // The key repeats every four bytes and starts over with each frame: 'a' at index 0 becomes 0x61
  // ^ 1 = 0x60.
  for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0));
  return f;
}

// Parses our frame off `raw`: header size, payload (unmasked) and whether it was masked.
struct Parsed {
  uint8_t first = 0;
  // Counts the mask key too: 6 for a short masked frame. The next frame starts at header +
  // payload.size().
  size_t header = 0;
  bool masked = false;
  std::string payload;
};
// Needs at least one whole header in the input. Bytes after the payload are ignored, and a payload
// that was cut comes back shorter than its announced length.
Parsed Parse(const std::string& raw) {
  Parsed p;
  const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
  p.first = b[0];
  p.masked = b[1] & 0x80;
  uint64_t len = b[1] & 0x7F;
  size_t at = 2;
  if (len == 126) {
    // Both long forms are big-endian: 126 means two length bytes follow, 127 means eight.
    len = (b[2] << 8) | b[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | b[2 + i];
    at = 10;
  }
  uint8_t key[4] = {};
  if (p.masked) {
    std::memcpy(key, b + at, 4);
    at += 4;
  }
  p.header = at;
  p.payload = raw.substr(at, len);
  for (size_t i = 0; i < p.payload.size(); i++) p.payload[i] ^= p.masked ? key[i & 3] : 0;
  return p;
}

// The lengths sit on the edges of the three length forms: 125 is the last to fit the 7-bit field,
// 126 needs two more bytes and 65536 is the first to need eight. A client adds four bytes of mask
// key to each, which turns 2, 4 and 10 into 6, 8 and 14.
TEST(WebsocketFrames, HeaderSizesAndMasks) {
  struct Case {
    bool server;
    size_t len;
    size_t header;
  };
  const Case cases[] = {{true, 125, 2}, {true, 126, 4},    {true, 65536, 10},
                        {false, 125, 6}, {false, 126, 8}, {false, 65536, 14}};
  testing::Loop loop;
  for (const auto& c : cases) {
    // Write and WriteBuffer have to put the same bytes on the wire, so each size goes through
    // both.
    for (bool buffer : {false, true}) {
      SCOPED_TRACE(std::to_string(c.len) + (c.server ? " server" : " client") + (buffer ? " buffer" : " write"));
      RunBody(loop, [&]() -> asio::awaitable<void> {
        auto pair = co_await testing::MakeTcpPair();
        auto ws = std::make_shared<WebsocketConn>(pair.client, c.server);
        std::string payload(c.len, '\0');
        // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a
        // shifted payload or a mask started at the wrong index does not compare equal.
        for (size_t i = 0; i < c.len; i++) payload[i] = static_cast<char>(i * 7);
        if (buffer) {
          // The buffer is given the headroom the connection asks for, which leaves space for the
          // frame header in front of the payload.
          auto b = adapter::PacketBuffer::New(c.len, ws->FrontHeadroom());
          b.Append(Bytes(payload));
          CO_ASSERT_TRUE(!co_await ws->WriteBuffer(std::move(b)));
        } else {
          CO_ASSERT_TRUE((co_await ws->Write(Bytes(payload))).ok());
        }
        std::string raw = co_await ReadN(pair.server, c.header + c.len);
        CO_ASSERT_EQ(raw.size(), c.header + c.len);
        Parsed p = Parse(raw);
        EXPECT_EQ(p.first, 0x82);
        EXPECT_EQ(p.header, c.header);
        // Masking depends on the role alone: a client masks its frames, a server does not.
        EXPECT_EQ(p.masked, !c.server);
        EXPECT_TRUE(p.payload == payload);
        pair.server->Close();
        pair.client->Close();
      }());
    }
  }
}

TEST(WebsocketFrames, ClientMaskKeysAreFreshPerFrame) {
  testing::Loop loop;
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto ws = std::make_shared<WebsocketConn>(pair.client, false);
    co_await ws->Write(Bytes("a"));
    co_await ws->Write(Bytes("a"));
    // Each frame is 2 header bytes, 4 key bytes and 1 payload byte, so two make 14 and the keys
    // start at offsets 2 and 9.
    std::string raw = co_await ReadN(pair.server, 14);
    EXPECT_NE(raw.substr(2, 4), raw.substr(9, 4));
  }());
}

// What the reader makes of a peer's frames, and what it answers.
TEST(WebsocketFrames, Reading) {
  struct Case {
    const char* name;
    // The peer's frames go out in one write, so the reader finds several of them waiting at once.
    std::string frames;
    std::string data;
    // Text of the error that ends reading. A close with code 1000 or with no code reads as a plain
    // EOF, other codes are reported with their reason.
    std::string end;
    std::string answer;  // frames we write back, unmasked (server side)
  };
  // These straddle the reader's limit for control frames: a ping of 128 bytes is still answered,
  // one of 129 ends reading.
  const std::string b128(128, 'p'), b129(129, 'p');
  // Close payloads start with a big-endian code: 03 e8 is 1000 and 03 e9 is 1001. The answer
  // repeats the code but not the reason, so "bye" does not come back. A pong carries the ping's
  // payload and may fall between two fragments without disturbing the message.
  const Case cases[] = {
      {"text skipped, close 1000",
       Frame(0x81, "text", true) + Frame(0x82, "ab", true) + Frame(0x88, "\x03\xe8", true), "ab", "EOF",
       Frame(0x88, "\x03\xe8", false)},
      {"fragmented binary around a ping, close without code",
       Frame(0x02, "ab", true) + Frame(0x89, "hi", true) + Frame(0x80, "cd", true) + Frame(0x88, "", true), "abcd",
       "EOF", Frame(0x8A, "hi", false) + Frame(0x88, "", false)},
      {"fragmented text skipped whole",
       Frame(0x01, "ab", false) + Frame(0x80, "cd", false) + Frame(0x82, "ef", false) + Frame(0x88, "\x03\xe8", false),
       "ef", "EOF", Frame(0x88, "\x03\xe8", false)},
      {"128-byte ping, close 1001", Frame(0x89, b128, true) + Frame(0x82, "z", true) + Frame(0x88, "\x03\xe9" "bye", true),
       "z", "websocket: close 1001 bye", Frame(0x8A, b128, false) + Frame(0x88, "\x03\xe9", false)},
      {"129-byte control", Frame(0x82, "y", true) + Frame(0x89, b129, true), "y", "frame too large", ""},
      {"empty binary frame", Frame(0x82, "", true) + Frame(0x82, "x", true), "x", "EOF", ""},
  };
  testing::Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      auto ws = std::make_shared<WebsocketConn>(pair.server, true);
      CO_ASSERT_TRUE((co_await pair.client->Write(Bytes(c.frames))).ok());
      // This case has no close frame and no bad frame to stop the loop, so the peer ends its
      // sending side to produce the EOF.
      if (c.name == std::string("empty binary frame")) pair.client->CloseWrite();
      std::string data;
      std::string end;
      uint8_t buf[1];  // a byte at a time: frames are cut across reads too
      for (;;) {
        auto r = co_await ws->Read(buf);
        if (!r) {
          end = r.error().Text();
          break;
        }
        data.append(reinterpret_cast<char*>(buf), *r);
      }
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(end, c.end);
      // Pongs and the close answer are compared as one string, which also fixes their order.
      std::string answer = co_await ReadN(pair.client, c.answer.size());
      EXPECT_EQ(answer, c.answer);
      pair.client->Close();
      pair.server->Close();
    }());
  }
}

TEST(WebsocketFrames, CloseSendsTheNormalCode) {
  testing::Loop loop;
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto ws = std::make_shared<WebsocketConn>(pair.client, false);
    ws->Close();
    Error end;
    std::string raw = co_await testing::ReadAll(pair.server, &end);
    // 2 header bytes, 4 mask key bytes and the 2-byte code; nothing else may precede or follow the
    // close frame.
    CO_ASSERT_EQ(raw.size(), 8u);
    Parsed p = Parse(raw);
    EXPECT_EQ(p.first, 0x88);
    EXPECT_TRUE(p.masked);
    EXPECT_EQ(p.payload, "\x03\xe8");
  }());
}

// Early data is base64url without padding. The bytes fb ff split into 62, 63 and 60, which are
// '-', '_' and '8'. Padding is refused, and so is a lone character, because its 6 bits do not make
// a byte.
TEST(WebsocketEarlyData, Encoding) {
  EXPECT_EQ(EncodeEarlyData(std::string("\x00\x01\x02", 3)), "AAEC");
  EXPECT_EQ(EncodeEarlyData("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeEarlyData("-_8"), "\xfb\xff");
  EXPECT_FALSE(DecodeEarlyData("-_8="));
  EXPECT_FALSE(DecodeEarlyData("a"));
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-PROTOCOL"), "Sec-Websocket-Protocol");
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, uint16_t> Listen() {
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // caller takes over the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // From here on the kernel queues connections, so a client may dial before anyone has called
  // accept.
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {fd, ntohs(sa.sin_port)};
}

// Echoes every stream it is handed, and remembers the sources.
class EchoHandler final : public adapter::V2RayServerTransportHandler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, Socksaddr source, Socksaddr, adapter::OnClose) override {
    // The list grows across all servers of a test, since the fixture hands the same handler to
    // each.
    sources.push_back(source);
    // The echo runs on its own, so this call returns to the server at once; the coroutine holds
    // its own reference to the stream.
    asio::co_spawn(conn->GetExecutor(), testing::EchoUntilEnd(conn), asio::detached);
  }
  std::vector<Socksaddr> sources;
};

// A nonzero limit turns early data on. With a header name it travels in that header, without one
// it is appended to the path.
option::V2RayWebsocketOptions WS(std::string path, uint32_t early = 0, std::string header = "") {
  option::V2RayWebsocketOptions o;
  o.path = std::move(path);
  o.max_early_data = early;
  o.early_data_header_name = std::move(header);
  return o;
}

struct TransportFixture : ::testing::Test {
  uint16_t StartServer(const option::V2RayWebsocketOptions& o) {
    auto server = NewServer(Context::Background(), logger, o, nullptr, handler);
    auto [fd, port] = Listen();
    // The lambda itself is passed, not the coroutine it returns, so co_spawn keeps it alive and
    // its captured server and descriptor stay valid while Serve runs.
    asio::co_spawn(loop.ioc, [server, fd = fd]() -> asio::awaitable<void> { co_await server->Serve(fd); },
                   asio::detached);
    // Kept so that TearDown can close it; the server goes on accepting after the test body is
    // done.
    servers.push_back(server);
    return port;
  }
  void TearDown() override {
    // Closing comes first, then one poll runs the handlers this made ready without waiting for
    // more. The log is printed last, so it holds what the shutdown wrote too.
    for (auto& s : servers) s->Close();
    loop.ioc.poll();
    if (HasFailure()) std::cerr << logger->All();
  }
  adapter::V2RayClientTransportPtr Client(uint16_t port, const option::V2RayWebsocketOptions& o) {
    // Creating a client does not connect, so the port need not have a listener yet. On failure the
    // expectation is recorded and null returned.
    auto c = NewClient(Context::Background(), std::make_shared<testing::CountingDialer>(), *Socksaddr::Parse("127.0.0.1:" + std::to_string(port)),
                       o, nullptr);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  // Members are destroyed in reverse order, so the loop is declared first to outlive the servers,
  // the handler and the logger.
  testing::Loop loop;
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::vector<adapter::V2RayServerTransportPtr> servers;
};

// Our client through our server, with and without early data, in writes
// that fit the early part and that do not.
TEST_F(TransportFixture, OurClientThroughOurServer) {
  struct Case {
    const char* name;
    option::V2RayWebsocketOptions options;
    // Length of the first write, which is what early data is taken from.
    size_t first;
  };
  // With a limit of 2048, a first write of 10 bytes fits whole into the request, while 3000 leaves
  // 952 to follow in a frame. The path "ws" has no leading slash and still has to match on both
  // sides.
  const Case cases[] = {
      {"plain", WS("ws"), 100000},
      {"early data in the path", WS("/ws", 2048), 10},
      {"early data in the path, and a frame", WS("/ws", 2048), 3000},
      {"early data in a header", WS("/ws", 2048, "Sec-WebSocket-Protocol"), 3000},
      {"zero-length first write", WS("/ws", 2048), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = StartServer(c.options);
    // Both ends get the same options, as they must agree on where early data is carried.
    auto client = Client(port, c.options);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto s = co_await client->DialContext(Context::Background());
      CO_ASSERT_TRUE(s.ok());
      std::string first(c.first, 'f');
      for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<char>('a' + i % 26);
      // In the zero-length case this write still has to succeed, and "tail" must then arrive as
      // the first data.
      CO_ASSERT_TRUE((co_await (*s)->Write(Bytes(first))).ok());
      CO_ASSERT_TRUE((co_await (*s)->Write(Bytes("tail"))).ok());
      // The extra 4 bytes are "tail". Comparing the joined bytes leaves open how the echo was cut
      // into frames.
      std::string back = co_await ReadN(*s, first.size() + 4);
      EXPECT_TRUE(back == first + "tail");
      (*s)->Close();
    }());
  }
  ASSERT_FALSE(handler->sources.empty());
  EXPECT_EQ(handler->sources[0].addr, IPAddr::Parse("127.0.0.1"));
}

// What an early-data client puts on the wire: the request, then frames.
TEST_F(TransportFixture, EarlyDataOnTheWire) {
  struct Case {
    const char* name;
    option::V2RayWebsocketOptions options;
    size_t first;
    std::string request_has;
    size_t frame;  // payload of the data frame after the handshake, 0: none
  };
  // The first ten bytes are "abcdefghij", in base64url YWJjZGVmZ2hpag. With a limit of 4 only
  // "abcd" is encoded, as YWJjZA, and the other 6 bytes need a frame; likewise 3000 - 2048 = 952.
  // The custom name x-early is sent as X-Early, while Sec-WebSocket-Protocol keeps its capital S.
  const Case cases[] = {
      {"path", WS("/ws", 2048), 10, "GET /wsYWJjZGVmZ2hpag HTTP/1.1\r\n", 0},
      {"path and a frame", WS("/ws", 2048), 3000, "GET /ws", 952},
      {"header", WS("/ws", 2048, "Sec-WebSocket-Protocol"), 10,
       "\r\nSec-WebSocket-Protocol: YWJjZGVmZ2hpag\r\n", 0},
      {"custom header", WS("/ws", 4, "x-early"), 10, "\r\nX-Early: YWJjZA\r\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fd, port] = Listen();
    auto client = Client(port, c.options);
    // Declared outside the coroutine because it is checked after RunBody has returned.
    std::string head;
    RunBody(loop, [&, fd = fd]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The acceptor takes over the descriptor from Listen and closes it when the coroutine ends.
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::v4(), fd);
      // The peer is started only further down, so this dial must succeed without any answer from
      // it: the handshake is put off until the first write brings the early data.
      auto s = co_await client->DialContext(Context::Background());
      CO_ASSERT_TRUE(s.ok());
      EXPECT_TRUE((*s)->NeedHandshake());
      std::string first(c.first, 'f');
      for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<char>('a' + i % 26);
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
            auto raw = adapter::NewTcpStream(std::move(sock));
            while (head.find("\r\n\r\n") == std::string::npos) {
              // Read one byte at a time so that nothing after the blank line is swallowed; frames
              // behind it are left for ReadAll.
              std::string b = co_await ReadN(raw, 1);
              if (b.empty()) co_return;
              head += b;
            }
            // 19 is the length of "Sec-WebSocket-Key: ". The accept value in the answer is derived
            // from this key, and a client checks it.
            auto at = head.find("Sec-WebSocket-Key: ") + 19;
            std::string key = head.substr(at, head.find("\r\n", at) - at);
            co_await raw->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                      "Upgrade\r\nSec-WebSocket-Accept: " +
                                      AcceptKey(key) + "\r\n\r\n"));
            Error end;
            std::string rest = co_await testing::ReadAll(raw, &end);
            if (c.frame > 0) {
              Parsed p = Parse(rest);
              EXPECT_EQ(p.first, 0x82);
              // The frame has to carry exactly the part that did not fit: for 3000 bytes it starts
              // at offset 2048, for the custom header at offset 4.
              EXPECT_EQ(p.payload, first.substr(first.size() - c.frame));
              rest = rest.substr(p.header + p.payload.size());
            }
            // Then only our close.
            EXPECT_EQ(Parse(rest).first, 0x88);
          },
          asio::detached);
      CO_ASSERT_TRUE((co_await (*s)->Write(Bytes(first))).ok());
      // The first write has carried the handshake, so none is outstanding any more.
      EXPECT_FALSE((*s)->NeedHandshake());
      (*s)->Close();
      co_await testing::WaitFor([&] { return head.find("\r\n\r\n") != std::string::npos; });
      // The peer refers to variables of this coroutine, so the pause gives it time to read up to
      // our close and check the frames before they go.
      co_await asio::steady_timer(ex, 100ms).async_wait(asio::use_awaitable);
    }());
    EXPECT_NE(head.find(c.request_has), std::string::npos) << head;
  }
}

// A read on an early connection waits for the first write; closed before
// any, it ends.
TEST_F(TransportFixture, EarlyReadWaitsAndEndsOnClose) {
  // Nothing has to listen on port 1 here, as the connection is only tried when the first write
  // comes.
  auto client = Client(1, WS("/ws", 16));
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto s = co_await client->DialContext(Context::Background());
    CO_ASSERT_TRUE(s.ok());
    auto ex = co_await asio::this_coro::executor;
    // An empty optional means the read is still waiting, which a default Error could not tell from
    // a read that ended.
    std::optional<Error> end;
    asio::co_spawn(
        ex,
        [&, conn = *s]() -> asio::awaitable<void> {
          uint8_t b[1];
          auto r = co_await conn->Read(b);
          end = r.error();
        },
        asio::detached);
    // Gives the spawned read time to start and to return wrongly before it is checked.
    co_await asio::steady_timer(ex, 50ms).async_wait(asio::use_awaitable);
    EXPECT_FALSE(end);
    (*s)->Close();
    co_await testing::WaitFor([&] { return end.has_value(); });
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->Is(adapter::ErrClosed()));
  }());
  // A failed first write is what every read then reports (port 1 refuses).
  RunBody(loop, [&]() -> asio::awaitable<void> {
    auto s = co_await client->DialContext(Context::Background());
    CO_ASSERT_TRUE(s.ok());
    // The dial above succeeded although the port refuses, so the failure shows up here, at the
    // write that connects.
    auto w = co_await (*s)->Write(Bytes("x"));
    CO_ASSERT_TRUE(!w.ok());
    uint8_t b[1];
    auto r = co_await (*s)->Read(b);
    EXPECT_EQ(r.error().Text(), w.error().Text());
  }());
}

TEST_F(TransportFixture, ServerRefusals) {
  struct Case {
    const char* name;
    option::V2RayWebsocketOptions options;
    std::string request;
    std::string status;
    std::string log;
  };
  // Ends with the blank line that closes the request, so a case has to put its own headers in
  // front of it.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // A path that does not match gives 404, and a matching one with undecodable early data gives
  // 400. With early data in the path, whatever follows "/path" is taken as encoded data, so "%%%"
  // fails to decode while "/other" is still just a bad path. A query is refused the same way when
  // early data is off.
  const Case cases[] = {
      {"other path", WS("/path"), "GET /other HTTP/1.1\r\n" + upgrade, "404 Not Found", "bad path: /other"},
      {"query without early data", WS("/path"), "GET /path?x=1 HTTP/1.1\r\n" + upgrade, "400 Bad Request",
       "decode early data"},
      {"early data path elsewhere", WS("/path", 10), "GET /other HTTP/1.1\r\n" + upgrade, "404 Not Found",
       "bad path: /other"},
      {"bad early data header", WS("/path", 10, "X-Early"), "GET /path HTTP/1.1\r\nX-Early: a=\r\n" + upgrade,
       "400 Bad Request", "decode early data"},
      {"not an upgrade", WS("/path"), "GET /path HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request",
       "upgrade websocket connection: handshake error"},
      {"early data undecodable in the path", WS("/path", 10), "GET /path%%% HTTP/1.1\r\n" + upgrade,
       "400 Bad Request", "decode early data"},
      {"accepted", WS("/path"), "GET /path HTTP/1.1\r\n" + upgrade, "101 Switching Protocols", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = StartServer(c.options);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::socket sock(asio::make_strand(ex));
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto raw = adapter::NewTcpStream(std::move(sock));
      co_await raw->Write(Bytes(c.request));
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::string b = co_await ReadN(raw, 1);
        // A server that closes early leaves a partial head, which then fails the status check and
        // is printed.
        if (b.empty()) break;
        head += b;
      }
      // 9 is the length of "HTTP/1.1 ".
      EXPECT_EQ(head.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << head;
      raw->Close();
    }());
    // The message names the client's address; its port differs from run to run, so the match stops
    // at the colon.
    if (!c.log.empty()) EXPECT_TRUE(logger->Has("process connection from 127.0.0.1:")) << logger->All();
    if (!c.log.empty()) EXPECT_TRUE(logger->Has(c.log)) << logger->All();
  }
}

TEST(WebsocketClient, PathChecks) {
  // "%zz" is not a valid escape. The path is parsed when the client is created, before anything is
  // dialed, so a null dialer will do.
  auto bad = NewClient(Context::Background(), nullptr, *Socksaddr::Parse("127.0.0.1:1"), WS("/a%zz"), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().substr(0, 12), "parse path: ");
}

}  // namespace
}  // namespace corvane::v2raywebsocket
