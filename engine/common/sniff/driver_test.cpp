/*
 * Tests the loop that reads the start of a stream and shows it to sniffers, its counterpart for
 * single packets, and the lookup of sniffers by name. ScriptedStream plays back prepared reads and
 * records deadlines and read calls. The fixture's Peek spawns the loop on its io_context, runs
 * that until no work is left, and returns the error, metadata and buffer together. Tests mostly
 * judge the loop by its result and by how many reads it made. The cancellation test uses a pipe
 * instead, because a scripted read never has to wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <string>
#include <vector>

#include "engine/common/bufio/pipe.h"
#include "engine/common/sniff/sniff.h"
#include "engine/common/sniff/testing/bytes.h"

namespace corvane::sniff {
namespace {

using namespace testing;  // NOLINT

// A stream that hands out scripted reads, then fails with `end`, and keeps
// every read deadline it was given.
class ScriptedStream final : public adapter::Stream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::vector<Bytes> reads, Error end)
      : ex_(std::move(ex)), reads_(reads.begin(), reads.end()), end_(std::move(end)) {}

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline d) override { deadlines.push_back(d); }
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Counted before the end check, so a failing read counts as well: one scripted chunk followed
    // by the end makes two calls.
    ++read_calls;
    if (reads_.empty()) co_return end_;
    Bytes& next = reads_.front();
    // One call returns bytes of one scripted entry only. If buf is smaller, the remainder stays in
    // front for the next call, so the test controls where the reads are split.
    size_t n = std::min(buf.size(), next.size());
    std::copy(next.begin(), next.begin() + ptrdiff_t(n), buf.begin());
    next.erase(next.begin(), next.begin() + ptrdiff_t(n));
    if (next.empty()) reads_.pop_front();
    co_return n;
  }

  std::vector<adapter::Deadline> deadlines;
  int read_calls = 0;

 private:
  asio::any_io_executor ex_;
  std::deque<Bytes> reads_;
  Error end_;
};

struct Peeked {
  Error err;
  adapter::InboundContext md;
  Bytes buffer;
};

// The coroutine frame owns the arguments taken by value. What md, conn and buffer point to belongs
// to the caller and must live until the coroutine ends.
asio::awaitable<Error> DoPeek(ContextPtr ctx, adapter::InboundContext* md, adapter::Stream* conn,
                              std::vector<std::span<const uint8_t>> buffers, tarvo::PacketBuffer* buffer,
                              std::chrono::nanoseconds timeout, std::vector<StreamSniffer> sniffers) {
  co_return co_await PeekStream(std::move(ctx), *md, *conn, std::move(buffers), *buffer, timeout,
                                std::move(sniffers));
}

class PeekStreamTest : public ::testing::Test {
 protected:
  Peeked Peek(ScriptedStream& conn, std::vector<StreamSniffer> sniffers, std::vector<Bytes> earlier = {},
              size_t buffer_size = 16384, std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    Peeked out;
    // These views point into `earlier`, which is a parameter of this function and so outlives the
    // run below.
    std::vector<std::span<const uint8_t>> views(earlier.begin(), earlier.end());
    auto buffer = tarvo::PacketBuffer::New(buffer_size, 0);
    auto f = asio::co_spawn(
        io_, DoPeek(nullptr, &out.md, &conn, views, &buffer, timeout, std::move(sniffers)), asio::use_future);
    // run() returns once the coroutine has finished, so f.get() does not block. Without restart(),
    // a second Peek in the same test would find the context stopped and never run.
    io_.run();
    io_.restart();
    out.err = f.get();
    out.buffer.assign(buffer.Bytes().begin(), buffer.Bytes().end());
    return out;
  }

  ScriptedStream Script(std::vector<Bytes> reads, Error end = adapter::ErrDeadline()) {
    return ScriptedStream(io_.get_executor(), std::move(reads), std::move(end));
  }

  asio::io_context io_;
};

TEST_F(PeekStreamTest, HelloInTwoReadsUnderOneDeadline) {
  const Bytes hello = OpenSSLClientHello("sni.test");
  // 100 bytes are less than the whole hello, so the first pass has to ask for more and the second
  // sees everything.
  auto conn = Script({Bytes(hello.begin(), hello.begin() + 100), Bytes(hello.begin() + 100, hello.end())});
  // HTTPHost stands first on purpose: its failure on these bytes must not keep TLSClientHello from
  // being tried.
  auto r = Peek(conn, {&HTTPHost, &TLSClientHello});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.md.protocol, "tls");
  EXPECT_EQ(r.md.domain, "sni.test");
  // Sniffing does not consume: the buffer still holds every byte read, for whoever handles the
  // connection next.
  EXPECT_EQ(r.buffer, hello);
  EXPECT_EQ(conn.read_calls, 2);
  // Set before each read, cleared after: the same instant both times.
  ASSERT_EQ(conn.deadlines.size(), 4u);
  EXPECT_TRUE(conn.deadlines[0].has_value());
  EXPECT_EQ(conn.deadlines[0], conn.deadlines[2]);
  EXPECT_FALSE(conn.deadlines[1].has_value());
  EXPECT_FALSE(conn.deadlines[3].has_value());
}

TEST_F(PeekStreamTest, DefaultDeadlineIs300ms) {
  auto conn = Script({Text("SSH-2.0-x\n")});
  // A zero timeout selects the default. Reading the clock on both sides of the call bounds the
  // deadline between before + 300 ms and after + 300 ms, however slowly the test runs.
  auto before = adapter::Clock::now();
  auto r = Peek(conn, {&SSH}, {}, 16384, std::chrono::nanoseconds::zero());
  auto after = adapter::Clock::now();
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(conn.deadlines.at(0).has_value());
  EXPECT_GE(*conn.deadlines[0], before + std::chrono::milliseconds(300));
  EXPECT_LE(*conn.deadlines[0], after + std::chrono::milliseconds(300));
}

TEST_F(PeekStreamTest, EndsOfTheLoop) {
  const Bytes hello = OpenSSLClientHello("sni.test");
  {
    SCOPED_TRACE("no sniffers: one read, success");
    auto conn = Script({Text("abc"), Text("def")});
    auto r = Peek(conn, {});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.buffer, Text("abc"));
    EXPECT_EQ(r.md.protocol, "");
  }
  {
    SCOPED_TRACE("first read fails");
    auto conn = Script({}, adapter::ErrEOF());
    auto r = Peek(conn, {&TLSClientHello});
    // With no bytes to sniff there is no verdict to return, so the read's own error comes back
    // with a prefix.
    EXPECT_EQ(r.err.Text(), "read payload: EOF");
  }
  {
    SCOPED_TRACE("a later read fails: the last pass's result");
    auto conn = Script({Bytes(hello.begin(), hello.begin() + 100)});
    auto r = Peek(conn, {&TLSClientHello});
    // Once a pass has run, its verdict replaces the read error: the deadline that ended the script
    // is not even in the error chain.
    EXPECT_TRUE(r.err.Is(ErrNeedMoreData())) << r.err.Text();
    EXPECT_FALSE(r.err.Is(adapter::ErrDeadline()));
    EXPECT_EQ(conn.read_calls, 2);
  }
  {
    SCOPED_TRACE("every sniffer refuses: no second read");
    auto conn = Script({Text("hello world"), Text("more")});
    auto r = Peek(conn, {&BitTorrent, &RDP, &SSH});
    EXPECT_TRUE(r.err.Is(ErrRefused())) << r.err.Text();
    EXPECT_FALSE(r.err.Is(ErrNeedMoreData()));
    EXPECT_EQ(conn.read_calls, 1);
  }
  {
    SCOPED_TRACE("full buffer: the last pass's result, no read into nothing");
    // The request line and the cut X line both parse, then the lines run out, so HTTPHost asks for
    // more. With 512 of 600 bytes taken the buffer is full, and another read would get an empty
    // span and return 0 without progress.
    Bytes head = Text("GET / HTTP/1.1\r\nX: ");
    head.resize(600, 'a');
    auto conn = Script({head});
    auto r = Peek(conn, {&HTTPHost}, {}, 512);
    EXPECT_TRUE(r.err.Is(ErrNeedMoreData())) << r.err.Text();
    EXPECT_EQ(r.buffer.size(), 512u);
    EXPECT_EQ(conn.read_calls, 1);
  }
}

TEST_F(PeekStreamTest, EarlierBuffersComeFirstAndSingleReadsStopAtTheirEnd) {
  // The protocol name spans the earlier buffer and the sniff buffer: the
  // one read that takes it stops at the boundary, in every pass.
  auto conn = Script({Text(" protocol"), Bytes(48, 0)});
  // The literal is split in two because \x13B would be read as a single hex escape.
  auto r = Peek(conn, {&BitTorrent},
                {Text("\x13"
                      "BitTorrent")});
  EXPECT_TRUE(r.err.Is(ErrNeedMoreData())) << r.err.Text();
  // The reads return 9 bytes, 48 bytes and then the deadline error. Even with 11 + 9 + 48 = 68
  // bytes at hand, the length of a full BitTorrent handshake, the answer remains ErrNeedMoreData.
  EXPECT_EQ(conn.read_calls, 3);

  // A sniffer whose reads keep going across buffers sees them joined.
  auto ssh = Script({Text("2.0-OpenSSH_9.6\r\n")});
  r = Peek(ssh, {&SSH}, {Text("SS"), Text("H-")});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.md.client, "OpenSSH_9.6");
  // Only bytes read from the stream land in the buffer; the earlier "SS" and "H-" are not copied
  // into it.
  EXPECT_EQ(r.buffer, Text("2.0-OpenSSH_9.6\r\n"));
}

asio::awaitable<Error> PeekPipe(ContextPtr ctx, adapter::StreamPtr conn) {
  adapter::InboundContext md;
  auto buffer = tarvo::PacketBuffer::New(16384, 0);
  std::vector<std::span<const uint8_t>> earlier;
  std::vector<StreamSniffer> sniffers = {&TLSClientHello};
  // The 30 s timeout is far beyond the 20 ms after which the test cancels, so the deadline does
  // not decide the result.
  Error err =
      co_await PeekStream(std::move(ctx), md, *conn, earlier, buffer, std::chrono::seconds(30), sniffers);
  co_return err;
}

asio::awaitable<void> CancelSoon(asio::io_context& io, CancelFunc cancel) {
  asio::steady_timer t(io, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
  cancel(Error());
}

TEST(PeekStream, CancelledContextEndsTheRead) {
  asio::io_context io;
  // The test neither writes to nor closes `client`, which leaves the read on `server` with no data
  // and no end to return until the cancel arrives.
  auto [client, server] = bufio::NewPipe(io.get_executor(), {}, {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto f = asio::co_spawn(io, PeekPipe(ctx, server), asio::use_future);
  asio::co_spawn(io, CancelSoon(io, cancel), asio::detached);
  io.run();
  Error err = f.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(adapter::ErrOperationCanceled())) << err.Text();
}

// Counts its calls; refuses.
int refusing_calls = 0;
Error Refusing(const ContextPtr&, adapter::InboundContext&, std::span<const uint8_t>) {
  ++refusing_calls;
  return ErrRefused();
}

TEST(PeekPacket, FirstSuccessWinsAndFailuresAreJoined) {
  // Exactly 20 bytes, the least STUNMessage accepts: a zero length field at offset 2 and the magic
  // cookie at offset 4.
  const Bytes stun = Hex("0001 0000 2112a442 000102030405060708090a0b");
  adapter::InboundContext md;
  // The counter is a global, so it is reset here to keep the count right when the test is repeated
  // in one process.
  refusing_calls = 0;
  EXPECT_FALSE(PeekPacket(nullptr, md, stun, {&Refusing, &STUNMessage, &Refusing}));
  EXPECT_EQ(md.protocol, "stun");
  // Only the sniffer before STUNMessage ran; the one after it was not reached.
  EXPECT_EQ(refusing_calls, 1);

  adapter::InboundContext empty;
  EXPECT_FALSE(PeekPacket(nullptr, empty, stun, {}));
  EXPECT_EQ(empty.protocol, "");

  // Ten bytes are too short for UTP, which refuses, while the QUIC sniffer objects to the type
  // byte. The joined error must keep both: Is() finds the refusal and the text shows the other.
  Error err = PeekPacket(nullptr, md, Bytes(10, 0), {&UTP, &QUICClientHello});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrRefused()));
  EXPECT_NE(err.Text().find("bad type byte"), std::string::npos) << err.Text();
}

TEST(SnifferNames, EveryNameTheSniffActionUses) {
  for (auto name : {"TLSClientHello", "HTTPHost", "StreamDomainNameQuery", "BitTorrent", "SSH", "RDP"}) {
    EXPECT_TRUE(StreamSnifferByName(name)) << name;
    EXPECT_FALSE(PacketSnifferByName(name)) << name;
  }
  for (auto name :
       {"DomainNameQuery", "QUICClientHello", "STUNMessage", "UTP", "UDPTracker", "DTLSRecord", "NTP"}) {
    EXPECT_TRUE(PacketSnifferByName(name)) << name;
  }
  // "tls" is the protocol value written to the metadata, not a sniffer name.
  EXPECT_FALSE(StreamSnifferByName("tls"));
  // The first success wins, so the order of the default lists is part of the behaviour.
  EXPECT_EQ(DefaultStreamSniffers().front(), &TLSClientHello);
  EXPECT_EQ(DefaultPacketSniffers().back(), &NTP);
}

}  // namespace
}  // namespace corvane::sniff
