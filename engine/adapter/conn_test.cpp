#include "engine/adapter/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/buffer.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::adapter {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;
using namespace testing;

// Small on purpose: many reads.
constexpr size_t kSmallReads = 7;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TcpStream, CarriesDataBothWaysWithHalfClose) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await MakeTcpPair();
    EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
    EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
    EXPECT_EQ(client->RemoteAddr().addr.String(), "127.0.0.1");
    EXPECT_GE(client->NativeHandle(), 0);

    const std::string request(100000, 'q');
    auto w = co_await client->Write(Bytes(request));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(*w, request.size());
    EXPECT_FALSE(client->CloseWrite());

    Error end;
    EXPECT_EQ(co_await ReadAll(server, &end, kSmallReads), request);
    EXPECT_TRUE(end.Is(ErrEOF())) << end.Text();

    // The half-closed side still reads what the peer answers after the EOF.
    auto answer = PacketBuffer::New(16);
    answer.Append(Bytes("world"));
    std::memcpy(answer.ExtendHeader(6).data(), "hello ", 6);
    EXPECT_FALSE(co_await server->WriteBuffer(std::move(answer)));
    EXPECT_FALSE(server->Close());
    EXPECT_EQ(co_await ReadAll(client, &end, kSmallReads), "hello world");
    EXPECT_TRUE(end.Is(ErrEOF())) << end.Text();
  }());
}

TEST(TcpStream, AWriteLargerThanTheSocketBuffersGoesWholeAndInOrder) {
  // Far more than the socket and its peer buffer: the first send takes
  // part of it at once, the rest waits for the reader. Writes that fit go
  // at once too, several in a row, past the run after which one waits its
  // turn through the scheduler.
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await MakeTcpPair();
    std::string data(24 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4093);
    std::string got;
    bool done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](StreamPtr s, std::string* got, bool* done) -> asio::awaitable<void> {
          Error end;
          *got = co_await ReadAll(s, &end, 65536);
          *done = true;
        }(server, &got, &done),
        asio::detached);
    auto w = co_await client->Write(Bytes(data));
    EXPECT_TRUE(w.ok() && *w == data.size());
    const std::string small(1000, 's');
    for (int i = 0; i < 40; i++) {
      auto n = co_await client->Write(Bytes(small));
      EXPECT_TRUE(n.ok() && *n == small.size());
    }
    EXPECT_FALSE(client->CloseWrite());
    while (!done) co_await Sleep(5ms);
    EXPECT_EQ(got.size(), data.size() + 40 * small.size());
    if (got.size() != data.size() + 40 * small.size()) co_return;
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(got.substr(data.size()), std::string(40 * small.size(), 's'));
  }());
}

TEST(TcpStream, ReadDeadlines) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await MakeTcpPair();
    std::vector<uint8_t> buf(16);

    // A deadline already past fails at once; one in the future fails when it passes.
    client->SetReadDeadline(Clock::now() - 1ms);
    auto r = co_await client->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrDeadline()));

    auto start = Clock::now();
    client->SetReadDeadline(start + 60ms);
    r = co_await client->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrDeadline())) << r.error().Text();
    EXPECT_GE(Clock::now() - start, 60ms);

    // A deadline moved closer while a read waits applies to that read.
    client->SetReadDeadline(Clock::now() + 1h);
    asio::co_spawn(
        client->GetExecutor(),
        [&, c = client]() -> asio::awaitable<void> {
          co_await Sleep(30ms);
          c->SetReadDeadline(Clock::now());
        },
        asio::detached);
    start = Clock::now();
    r = co_await client->Read(buf);
    EXPECT_TRUE(r.error().Is(ErrDeadline()));
    EXPECT_LT(Clock::now() - start, 5s);

    // After the deadline is lifted the stream works and no stale timer fires.
    client->SetReadDeadline(std::nullopt);
    co_await server->Write(Bytes("late"));
    r = co_await client->Read(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4u);
  }());
}

// The readiness wait moves no data, honours the read deadline and ends with
// ErrClosed when the stream closes under it; other streams are refused.
TEST(TcpStream, WaitReadyForSplice) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await MakeTcpPair();
    EXPECT_FALSE(co_await WaitReady(*client, false));

    client->SetReadDeadline(Clock::now() + 30ms);
    Error err = co_await WaitReady(*client, true);
    EXPECT_TRUE(err.Is(ErrDeadline())) << err.Text();
    client->SetReadDeadline(std::nullopt);

    co_await server->Write(Bytes("abc"));
    EXPECT_FALSE(co_await WaitReady(*client, true));
    EXPECT_FALSE(co_await WaitReady(*client, true)) << "the wait consumed data";
    std::vector<uint8_t> buf(8);
    auto r = co_await client->Read(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);

    asio::co_spawn(
        server->GetExecutor(),
        [s = server]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          s->Close();
        },
        asio::detached);
    err = co_await WaitReady(*server, true);
    EXPECT_TRUE(err.Is(ErrClosed())) << err.Text();

    struct NotSocket : Stream {
      asio::any_io_executor GetExecutor() override { return {}; }
      Error Close() override { return Error(); }
      Socksaddr LocalAddr() const override { return {}; }
      Socksaddr RemoteAddr() const override { return {}; }
      void SetReadDeadline(Deadline) override {}
      void SetWriteDeadline(Deadline) override {}
      asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return size_t{0}; }
      asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return size_t{0}; }
      Error CloseWrite() override { return Error(); }
    } other;
    EXPECT_TRUE(co_await WaitReady(other, true));
  }());
}

TEST(TcpStream, CloseEndsPendingReadFromAnyThread) {
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "close from another thread" : "close on the strand");
    Loop loop;
    std::thread closer;
    loop.Run([&]() -> asio::awaitable<void> {
      auto [client, server] = co_await MakeTcpPair();
      if (other_thread) {
        closer = std::thread([c = client] {
          std::this_thread::sleep_for(30ms);
          c->Close();
        });
      } else {
        asio::co_spawn(
            client->GetExecutor(),
            [c = client]() -> asio::awaitable<void> {
              co_await Sleep(30ms);
              EXPECT_FALSE(c->Close());
            },
            asio::detached);
      }
      std::vector<uint8_t> buf(16);
      auto r = co_await client->Read(buf);
      EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Text();
      // Later operations fail the same way, and a second close is harmless.
      r = co_await client->Read(buf);
      EXPECT_TRUE(r.error().Is(ErrClosed()));
      EXPECT_TRUE((co_await client->Write(Bytes("x"))).error().Is(ErrClosed()));
      EXPECT_FALSE(client->Close());
      // The peer sees the end.
      Error end;
      co_await ReadAll(server, &end, kSmallReads);
      EXPECT_TRUE(end);
    }());
    if (closer.joinable()) closer.join();
  }
}

TEST(TcpStream, ContextCancelsPendingRead) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await MakeTcpPair();
    std::vector<uint8_t> buf(16);

    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel(Error::New("user stop"));
    });
    auto r = co_await RunWithContext(ctx, client->Read(buf));
    canceller.join();
    EXPECT_TRUE(r.error().Is(ErrOperationCanceled())) << r.error().Text();
    EXPECT_EQ(ctx->Cause().Text(), "user stop");

    // A context already done cancels before anything is read.
    co_await server->Write(Bytes("data"));
    r = co_await RunWithContext(ctx, client->Read(buf));
    EXPECT_TRUE(r.error().Is(ErrOperationCanceled()));

    // The stream itself survives a cancelled read.
    r = co_await RunWithContext(Context::Background(), client->Read(buf));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4u);
  }());
}

// Closes the connection from its own executor after a while, ending the
// read that waits on it then.
asio::awaitable<void> CloseLater(std::shared_ptr<UdpConn> conn, std::chrono::milliseconds after) {
  co_await Sleep(after);
  conn->Close();
}

TEST(UdpConn, PacketsCarryAddressesAndHeadroom) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto lo = ip::udp::endpoint(ip::make_address("127.0.0.1"), 0);
    auto a = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    auto b = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    CO_ASSERT_NE(a->LocalAddr().port, 0);

    // A writer frames in place: header into the head room, no copy of the payload.
    auto out = PacketBuffer::New(1500);
    out.Append(Bytes("payload"));
    auto header = out.ExtendHeader(3);
    CO_ASSERT_EQ(header.size(), 3u);
    std::memcpy(header.data(), "HDR", 3);
    EXPECT_FALSE(co_await a->WritePacket(std::move(out), b->LocalAddr()));

    auto in = PacketBuffer::New(1500);
    auto from = co_await b->ReadPacket(in);
    CO_ASSERT_TRUE(from.ok());
    EXPECT_EQ(*from, a->LocalAddr());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), in.size()), "HDRpayload");
    EXPECT_EQ(in.Headroom(), PacketBuffer::kDefaultHeadroom);

    // The datagram-socket shape over the same connection, and an empty datagram.
    auto n = co_await b->WriteTo({}, a->LocalAddr());
    EXPECT_TRUE(n.ok());
    std::vector<uint8_t> buf(64);
    auto got = co_await a->ReadFrom(buf);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->n, 0u);
    EXPECT_EQ(got->from, b->LocalAddr());

    // Domain destinations need resolving first.
    auto err = co_await a->WritePacket(PacketBuffer::New(8), Socksaddr::FromFqdn("example.com", 53));
    EXPECT_TRUE(err);

    // Deadline, then close, end pending reads.
    b->SetReadDeadline(Clock::now() + 30ms);
    from = co_await b->ReadPacket(in);
    EXPECT_TRUE(from.error().Is(ErrDeadline()));
    b->SetReadDeadline(std::nullopt);
    asio::co_spawn(b->GetExecutor(), CloseLater(b, 20ms), asio::detached);
    from = co_await b->ReadPacket(in);
    EXPECT_TRUE(from.error().Is(ErrClosed())) << from.error().Text();
  }());
}

// Datagrams already waiting are read without a trip through the scheduler,
// yet a socket that never runs dry must not keep the rest of its thread's
// work waiting: a handler posted before a run of reads runs within a few.
TEST(UdpConn, ReadsInPlaceStillLetOtherWorkRun) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto lo = ip::udp::endpoint(ip::make_address("127.0.0.1"), 0);
    auto a = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    auto b = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    // Few and small enough for the default receive buffer to hold them all.
    constexpr int kWaiting = 200;
    for (int i = 0; i < kWaiting; ++i) {
      auto out = PacketBuffer::New(8);
      out.Append(Bytes("x"));
      Error sent = co_await a->WritePacket(std::move(out), b->LocalAddr());
      CO_ASSERT_TRUE(!sent);
    }
    int reads = 0;
    int ran_after = -1;
    asio::post(b->GetExecutor(), [&] { ran_after = reads; });
    for (; reads < kWaiting; ++reads) {
      auto in = PacketBuffer::New(64);
      auto from = co_await b->ReadPacket(in);
      CO_ASSERT_TRUE(from.ok());
      EXPECT_EQ(*from, a->LocalAddr());
    }
    EXPECT_GE(ran_after, 0) << "the posted handler never ran while datagrams were waiting";
    EXPECT_LE(ran_after, 20);
  }());
}

// Reads `expected` datagrams from `sender` in batches of 4 whose last slot is
// too small for a whole one.
asio::awaitable<std::vector<std::string>> ReadBatches(UdpConn& r, Socksaddr sender, int expected) {
  std::vector<std::string> got;
  std::vector<PacketBuffer> in(4);
  std::vector<Socksaddr> from(4);
  r.SetReadDeadline(Clock::now() + 5s);  // a lost datagram fails the read, not the whole run
  int ran_after = -1, batches = 0;
  asio::post(r.GetExecutor(), [&] { ran_after = batches; });
  while (static_cast<int>(got.size()) < expected) {
    for (auto& b : in) b = PacketBuffer::New(64, 0);
    in[3].Reset(in[3].capacity() - 8);
    auto n = co_await r.ReadPackets(in, from);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().Text();
      co_return got;
    }
    ++batches;
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, 4u);
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(from[i], sender);
      got.emplace_back(reinterpret_cast<char*>(in[i].data()), in[i].size());
    }
  }
  if (batches > 20) {
    EXPECT_GE(ran_after, 0) << "the posted handler never ran while batches were waiting";
    EXPECT_LE(ran_after, 20);
  }
  r.SetReadDeadline(std::nullopt);
  co_return got;
}

// Batches: each datagram keeps its own destination, source, order and
// bounds; a batch larger than one system call's is split; reads end on a
// deadline or close like single reads, and a run of full batches still lets
// other work on the thread go on.
TEST(UdpConn, BatchesKeepEachDatagramsAddressOrderAndBounds) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto lo = ip::udp::endpoint(ip::make_address("127.0.0.1"), 0);
    auto a = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    auto b = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    auto c = NewUdpConn(ip::udp::socket(asio::make_strand(loop.ioc), lo));
    constexpr int kSent = 150;  // more than one sendmmsg takes (64)
    std::vector<PacketBuffer> out;
    std::vector<Socksaddr> to;
    for (int i = 0; i < kSent; ++i) {
      out.push_back(PacketBuffer::New(64));
      out.back().Append(Bytes("datagram " + std::to_string(i)));
      to.push_back(i % 3 == 2 ? c->LocalAddr() : b->LocalAddr());
    }
    Error sent = co_await a->WritePackets(out, to);
    CO_ASSERT_TRUE(!sent);
    for (auto& o : out) EXPECT_EQ(o.capacity(), 0u) << "a sent buffer is consumed";

    auto at_b = co_await ReadBatches(*b, a->LocalAddr(), kSent - kSent / 3);
    auto at_c = co_await ReadBatches(*c, a->LocalAddr(), kSent / 3);
    int ib = 0, ic = 0, cut = 0;
    for (int i = 0; i < kSent; ++i) {
      std::string want = "datagram " + std::to_string(i);
      auto& got = i % 3 == 2 ? at_c : at_b;
      int& k = i % 3 == 2 ? ic : ib;
      CO_ASSERT_TRUE(k < static_cast<int>(got.size()));
      // A slot with 8 bytes of room holds the datagram's first 8.
      EXPECT_TRUE(got[k] == want || (got[k].size() == 8 && want.starts_with(got[k]))) << got[k];
      cut += got[k] != want;
      ++k;
    }
    EXPECT_GT(cut, 0) << "no batch was full, so the short slot went untried";

    // A destination that is not an address fails the batch; what came
    // before it is sent.
    out.clear();
    to.clear();
    for (const char* text : {"first", "second"}) {
      out.push_back(PacketBuffer::New(16));
      out.back().Append(Bytes(text));
    }
    to = {b->LocalAddr(), Socksaddr::FromFqdn("example.com", 53)};
    EXPECT_TRUE(co_await a->WritePackets(out, to));
    std::vector<PacketBuffer> in(4);
    std::vector<Socksaddr> from(4);
    for (auto& i : in) i = PacketBuffer::New(64);
    auto n = co_await b->ReadPackets(in, from);
    CO_ASSERT_TRUE(n.ok());
    CO_ASSERT_EQ(*n, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in[0].data()), in[0].size()), "first");
    EXPECT_EQ(in[0].Headroom(), PacketBuffer::kDefaultHeadroom);

    // Nothing waits: a deadline, then a close, end the read.
    b->SetReadDeadline(Clock::now() + 30ms);
    n = co_await b->ReadPackets(in, from);
    EXPECT_TRUE(n.error().Is(ErrDeadline())) << n.error().Text();
    b->SetReadDeadline(std::nullopt);
    asio::co_spawn(b->GetExecutor(), CloseLater(b, 20ms), asio::detached);
    n = co_await b->ReadPackets(in, from);
    EXPECT_TRUE(n.error().Is(ErrClosed())) << n.error().Text();
  }());
}

TEST(OnClose, RunsExactlyOnce) {
  struct Case {
    const char* name;
    int calls;            // direct calls, with copies
    bool threads;         // calls race from several threads
    bool expect_dropped;  // never called: reported when the last copy dies
  };
  const Case cases[] = {
      {"one call", 1, false, false},
      {"repeated calls through copies", 5, false, false},
      {"racing calls", 8, true, false},
      {"never called", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    Error seen;
    {
      OnClose on_close([&](Error e) {
        ++runs;
        seen = e;
      });
      std::vector<OnClose> copies(c.calls, on_close);
      std::vector<std::thread> threads;
      for (auto& copy : copies) {
        if (c.threads) {
          threads.emplace_back([copy] { copy(Error()); });
        } else {
          copy(Error::New("end"));
        }
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(on_close.Called(), c.calls > 0);
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen.Is(ErrFlowDropped()), c.expect_dropped);
  }
}

TEST(PacketBuffer, RoomAtBothEnds) {
  auto b = PacketBuffer::New(100, 8);
  EXPECT_EQ(b.Headroom(), 8u);
  EXPECT_GE(b.Tailroom(), 100u);
  EXPECT_TRUE(b.Append(Bytes("abcdef")));
  EXPECT_TRUE(b.ExtendHeader(9).empty());  // more than the head room: refused, unchanged
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b.ExtendHeader(8).size(), 8u);
  EXPECT_EQ(b.Headroom(), 0u);
  b.Advance(8);
  b.Advance(2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "cdef");
  b.Truncate(2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "cd");
  b.Advance(100);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.Extend(b.Tailroom() + 1).empty());
  EXPECT_FALSE(b.Append(std::vector<uint8_t>(b.Tailroom() + 1)));

  // A moved-from buffer is empty and safe to destroy; storage goes back to the pool.
  PacketBuffer moved = std::move(b);
  EXPECT_EQ(b.capacity(), 0u);
  const uint8_t* block = moved.data() - moved.Headroom();
  moved = PacketBuffer();
  auto again = PacketBuffer::New(100, 8);
  EXPECT_EQ(again.data() - again.Headroom(), block);
}

TEST(ServiceMap, RegisterLookupReplace) {
  struct Clock1 {
    int v;
  };
  auto ctx = ContextWithServiceMap(Context::Background());
  EXPECT_EQ(ContextWithServiceMap(ctx), ctx);
  EXPECT_EQ(LookupService<Clock1>(ctx), nullptr);
  RegisterService(ctx, std::make_shared<Clock1>(Clock1{1}));
  RegisterService(ctx, std::make_shared<Clock1>(Clock1{2}));
  auto child = WithValue(ctx, ContextKey<int>{"x"}, 3);
  ASSERT_NE(LookupService<Clock1>(child), nullptr);
  EXPECT_EQ(LookupService<Clock1>(child)->v, 2);
  EXPECT_EQ(LookupService<Clock1>(Context::Background()), nullptr);
}

}  // namespace
}  // namespace corvane::adapter
