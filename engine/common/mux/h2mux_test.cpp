#include "engine/common/mux/h2mux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::mux::h2mux {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

// Writes `size` bytes of a pattern in uneven pieces, then ends its side.
asio::awaitable<void> H2Pump(adapter::StreamPtr s, size_t size, uint8_t seed) {
  std::vector<uint8_t> chunk(70000);
  size_t sent = 0;
  while (sent < size) {
    const size_t n = std::min(size - sent, 1000 + (sent * 7) % chunk.size());
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(seed + (sent + i) * 31);
    auto w = co_await s->Write(std::span(chunk).first(n));
    if (!w) co_return;
    sent += n;
  }
  s->CloseWrite();
}

// Reads to the end, checking the pattern; the count read, or SIZE_MAX on a
// wrong byte or an end other than EOF.
asio::awaitable<size_t> H2Drain(adapter::StreamPtr s, uint8_t seed) {
  std::vector<uint8_t> buf(5000);
  size_t got = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return n.error() == adapter::ErrEOF() ? got : SIZE_MAX;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != static_cast<uint8_t>(seed + (got + i) * 31)) co_return SIZE_MAX;
    }
    got += *n;
  }
}

// Takes everything and answers nothing.
asio::awaitable<void> H2Sink(adapter::StreamPtr s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return;
  }
}

asio::awaitable<void> H2EchoAll(std::shared_ptr<Session> server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server->Accept();
    if (!s) co_return;
    asio::co_spawn(ex, testing::EchoUntilEnd(*s), asio::detached);
  }
}

// Several streams, each carrying many windows' worth both ways at once: the
// windows open only as the far reader takes the data.
TEST(H2mux, StreamsCarryManyWindowsBothWays) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false);
    auto ex = co_await asio::this_coro::executor;
    constexpr size_t kSize = 3 * kStreamWindow + 12345;
    constexpr int kStreams = 4;
    auto results = std::make_shared<std::vector<size_t>>();
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client->Open();
      CO_ASSERT_TRUE(s.ok());
      asio::co_spawn(ex, H2Pump(*s, kSize, static_cast<uint8_t>(i)), asio::detached);
      asio::co_spawn(ex, H2Drain(*s, static_cast<uint8_t>(100 + i)),
                     [results](std::exception_ptr, size_t n) { results->push_back(n); });
    }
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await server->Accept();
      CO_ASSERT_TRUE(s.ok());
      // The server answers with its own pattern while it takes the client's.
      asio::co_spawn(ex, H2Pump(*s, kSize, static_cast<uint8_t>(100 + i)), asio::detached);
      asio::co_spawn(ex, H2Drain(*s, static_cast<uint8_t>(i)),
                     [results](std::exception_ptr, size_t n) { results->push_back(n); });
    }
    EXPECT_TRUE(co_await testing::WaitFor([&] { return results->size() == 2 * kStreams; },
                                          std::chrono::seconds(15)));
    for (size_t n : *results) EXPECT_EQ(n, kSize);
    EXPECT_FALSE(client->IsClosed());
    client->Close();
    server->Close();
  }());
}

// Flows on strands of their own, over several threads, share one pooled
// connection made on another strand: the session is touched on its own strand
// alone, so bulk both ways on every stream arrives whole.
TEST(H2mux, PooledStreamsServeCallersOnOtherStrands) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto pair = testing::Await(asio::make_strand(io), testing::MakeTcpPair());
  auto server = Session::New(pair.server, false);
  asio::co_spawn(pair.server->GetExecutor(), H2EchoAll(server), asio::detached);
  auto dial = [client = pair.client](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> {
    co_return client;
  };
  ClientPool pool(dial, Timeouts{});
  // The one connection is made before the flows come, so they all share it.
  ASSERT_TRUE(testing::Await(pair.client->GetExecutor(), pool.Get(Context::Background())).ok());
  constexpr size_t kSize = 2 * kStreamWindow + 777;
  constexpr int kFlows = 4;
  auto flow = [&pool](uint8_t seed) -> asio::awaitable<size_t> {
    auto ex = co_await asio::this_coro::executor;
    RequestHead head;
    auto s = co_await pool.Open(Context::Background(), std::move(head));
    if (!s) co_return 0;
    if ((*s)->GetExecutor() != ex) co_return 1;
    asio::co_spawn(ex, H2Pump(*s, kSize, seed), asio::detached);
    co_return co_await H2Drain(*s, seed);
  };
  std::vector<std::future<size_t>> done;
  for (int i = 0; i < kFlows; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(io), flow(static_cast<uint8_t>(i)), asio::use_future));
  }
  for (auto& f : done) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a flow did not end";
      continue;
    }
    EXPECT_EQ(f.get(), kSize);
  }
  pool.Reset();
  server->Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// A peer that takes the connection and never answers: the stream's request
// is given up after the response wait, the connection after an unanswered ping.
TEST(H2mux, ASilentPeerTimesOut) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    Timeouts timeouts;
    timeouts.response = 100ms;
    timeouts.read_idle = 300ms;
    auto client = Session::New(pair.client, true, timeouts);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, H2Sink(pair.server), asio::detached);
    auto s = co_await client->Open();
    CO_ASSERT_TRUE(s.ok());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*s)->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().Text(), "timeout awaiting response headers");
    EXPECT_FALSE(client->IsClosed());
    EXPECT_TRUE(co_await testing::WaitFor([&] { return client->IsClosed(); }, std::chrono::seconds(5)));
    EXPECT_EQ(client->Cause().Text(), "h2mux: no answer to a ping");
    pair.server->Close();
  }());
}

// A server connection without streams ends after its idle time; one with a
// stream stays.
TEST(H2mux, AnIdleServerConnectionEnds) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    Timeouts timeouts;
    timeouts.idle = 150ms;
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false, timeouts);
    auto s = co_await client->Open();
    CO_ASSERT_TRUE(s.ok());
    const std::string hello = "hello";
    auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    CO_ASSERT_TRUE(w.ok());
    auto accepted = co_await server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(server->IsClosed());
    (*s)->Close();
    (*accepted)->Close();
    EXPECT_TRUE(co_await testing::WaitFor([&] { return server->IsClosed() && client->IsClosed(); },
                                          std::chrono::seconds(5)));
    EXPECT_FALSE(client->CanTakeStream());
  }());
}

// Streams opened and closed one after another, far more than may be open at
// once: each closed stream leaves the connection's books.
TEST(H2mux, ClosedStreamsLeaveRoomForNewOnes) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, H2EchoAll(server), asio::detached);
    for (int i = 0; i < 1300; ++i) {  // past a peer's allowance for resets
      auto s = co_await client->Open();
      if (!s) ADD_FAILURE() << i << ": " << s.error().Text();
      CO_ASSERT_TRUE(s.ok());
      uint8_t b[1] = {static_cast<uint8_t>(i)};
      auto w = co_await (*s)->Write(b);
      CO_ASSERT_TRUE(w.ok());
      auto r = co_await (*s)->Read(b);
      if (!r) ADD_FAILURE() << i << ": " << r.error().Text();
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(b[0], static_cast<uint8_t>(i));
      (*s)->Close();
    }
    EXPECT_TRUE(co_await testing::WaitFor([&] { return client->NumStreams() == 0 && server->NumStreams() == 0; }));
    client->Close();
    server->Close();
  }());
}

// A stream closed while the peer still sends ends with our END_STREAM; the
// reset that stops the peer comes only after the close time-out.
TEST(H2mux, AStreamClosedWhileThePeerSendsIsResetLater) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    Timeouts timeouts;
    timeouts.close = std::chrono::milliseconds(300);
    auto client = Session::New(pair.client, true, timeouts);
    auto server = Session::New(pair.server, false);
    auto s = co_await client->Open();
    CO_ASSERT_TRUE(s.ok());
    uint8_t b[1] = {1};
    auto w = co_await (*s)->Write(b);
    CO_ASSERT_TRUE(w.ok());
    auto accepted = co_await server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    auto r = co_await (*accepted)->Read(b);
    CO_ASSERT_TRUE(r.ok());
    const auto closed_at = adapter::Clock::now();
    (*s)->Close();
    // The client's end arrives as EOF; the stream leaves the server's books
    // only with the reset, after the close time-out.
    auto end = co_await (*accepted)->Read(b);
    CO_ASSERT_TRUE(!end.ok());
    EXPECT_EQ(end.error(), adapter::ErrEOF());
    EXPECT_TRUE(co_await testing::WaitFor([&] { return server->NumStreams() == 0; }, std::chrono::seconds(3)));
    EXPECT_GE(adapter::Clock::now() - closed_at, std::chrono::milliseconds(250));
    auto late = co_await (*accepted)->Write(b);
    EXPECT_FALSE(late.ok());
    EXPECT_FALSE(client->IsClosed());
    client->Close();
    server->Close();
  }());
}

}  // namespace
}  // namespace corvane::mux::h2mux
