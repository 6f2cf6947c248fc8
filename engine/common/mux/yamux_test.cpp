/*
 * Plays the peer of a client yamux session by hand and checks what the session does when its
 * time-outs run out. The first three scenarios join the two over a TCP pair: RawPeer decodes what
 * the session sends and answers, or stays silent, frame by frame. The last one replaces the
 * connection with a stream whose writes never finish. Time-outs are cut to milliseconds, and the
 * tests wait several times as long before they look at the session.
 */
#include "engine/common/mux/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::mux::yamux {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

// In field order: open, close, write. The waits of 200 and 250 ms below depend on these staying
// well under them.
constexpr Timeouts kShort{std::chrono::milliseconds(60), std::chrono::milliseconds(60),
                          std::chrono::milliseconds(60)};

// Suspends only the calling coroutine, so the session's loops and timers on the same executor go
// on meanwhile.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The far end of the connection, speaking yamux by hand.
struct RawPeer {
  adapter::StreamPtr conn;
  // Bytes read but not yet returned as frames. One read may bring several frames or part of one,
  // so the rest is kept between calls to Next.
  Bytes in;

  // The header goes out as given: its length is not derived from the payload, so the caller must
  // make the two agree.
  asio::awaitable<void> Send(Header h, std::string payload = "") {
    Bytes out;
    AppendHeader(out, h);
    out.insert(out.end(), payload.begin(), payload.end());
    co_await conn->Write(out);
  }
  // The next frame, its payload skipped; nullopt once the connection ends.
  asio::awaitable<std::optional<Header>> Next() {
    // Decodes before it reads, so a frame already buffered is returned without waiting for the
    // connection.
    for (;;) {
      Header h;
      auto used = DecodeHeader(in, h);
      if (!used) co_return std::nullopt;
      // Only a data frame is followed by length bytes. In a window update the field is the window
      // granted: one that grants 5 takes up kHeaderSize bytes, and skipping 5 more would cut into
      // the next frame.
      const size_t length = h.type == kData ? h.length : 0;
      if (*used > 0 && in.size() >= kHeaderSize + length) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length));
        co_return h;
      }
      std::vector<uint8_t> buf(65536);
      auto n = co_await conn->Read(buf);
      if (!n) co_return std::nullopt;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
};

TEST(YamuxTimeouts, AnUnansweredOpenEndsTheSessionAnAnsweredOneDoesNot) {
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answered" : "unanswered");
    Loop loop;
    // The coroutine reads answer from the lambda object, a temporary that lasts until Run returns,
    // so it must be finished by then.
    loop.Run([answer]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      auto session = Session::New(pair.client, true, kShort);
      RawPeer peer{pair.server};
      auto s = co_await session->Open();
      CO_ASSERT_TRUE(s.ok());
      auto syn = co_await peer.Next();
      CO_ASSERT_TRUE(syn && syn->flags == kSYN);
      // A length of 0 acknowledges the stream without granting more window.
      if (answer) co_await peer.Send({kWindowUpdate, kACK, syn->stream, 0});
      co_await Sleep(250ms);
      EXPECT_EQ(session->IsClosed(), !answer);
      if (!answer) {
        EXPECT_EQ(session->Cause().Text(), "yamux: stream open timed out");
      }
      session->Close();
    }());
  }
}

// A stream we closed is reset when the peer does not end its side in time;
// one the peer ends is left alone.
TEST(YamuxTimeouts, AClosedStreamThePeerLeavesOpenIsReset) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto session = Session::New(pair.client, true, kShort);
    RawPeer peer{pair.server};
    auto left = co_await session->Open();
    auto ended = co_await session->Open();
    CO_ASSERT_TRUE(left.ok() && ended.ok());
    const uint32_t left_id = (*left)->id(), ended_id = (*ended)->id();
    // Both streams are acknowledged at once, so that the open time-out cannot end the session and
    // only the close time-out is left to act. The SYNs are still unread; the loop below collects
    // them with the later frames.
    co_await peer.Send({kWindowUpdate, kACK, left_id, 0});
    co_await peer.Send({kWindowUpdate, kACK, ended_id, 0});
    (*left)->Close();
    (*ended)->Close();
    std::vector<Header> seen;
    for (;;) {
      auto h = co_await peer.Next();
      CO_ASSERT_TRUE(h.has_value());
      seen.push_back(*h);
      // Only this stream's FIN gets an answer, so its wait ends while the other one's runs out.
      if (h->stream == ended_id && (h->flags & kFIN)) co_await peer.Send({kWindowUpdate, kFIN, ended_id, 0});
      if (h->flags & kRST) break;
    }
    EXPECT_EQ(seen.back().stream, left_id);
    // Well past the time-out of the other stream, then the session ends.
    co_await Sleep(200ms);
    // Next returns nullopt only when the connection ends, so closing first is what lets the loop
    // below finish. It then reads whatever was sent during the sleep.
    session->Close();
    for (;;) {
      auto h = co_await peer.Next();
      if (!h) break;
      seen.push_back(*h);
    }
    int resets_of_ended = 0;
    for (const auto& h : seen) resets_of_ended += (h.stream == ended_id && (h.flags & kRST)) ? 1 : 0;
    EXPECT_EQ(resets_of_ended, 0);
    // The session may have no cause or the ordinary closed one; any other would mean that a
    // stream's time-out took the whole session down.
    EXPECT_FALSE(session->Cause() && session->Cause() != adapter::ErrClosed());
  }());
}

// The write deadline bounds the wait for window; the stream stays usable once
// it is lifted. A connection that takes no frame ends the session.
TEST(YamuxTimeouts, WriteDeadlineAndAStalledConnection) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto session = Session::New(pair.client, true, kShort);
    RawPeer peer{pair.server};
    auto s = co_await session->Open();
    CO_ASSERT_TRUE(s.ok());
    co_await peer.Send({kWindowUpdate, kACK, (*s)->id(), 0});
    // The acknowledgement grants nothing, so the last 10 bytes exceed the window and must wait for
    // an update that does not come.
    const Bytes big(kInitialWindow + 10, 'w');
    (*s)->SetWriteDeadline(adapter::Clock::now() + 80ms);
    auto w = co_await (*s)->Write(big);
    CO_ASSERT_TRUE(!w.ok());
    EXPECT_EQ(w.error(), adapter::ErrDeadline());
    (*s)->SetWriteDeadline(std::nullopt);
    // The first write used up the window, so these 5 bytes are all that the 5-byte write below can
    // use.
    co_await peer.Send({kWindowUpdate, 0, (*s)->id(), 5});
    const Bytes small(5, 's');
    auto ok = co_await (*s)->Write(small);
    EXPECT_TRUE(ok.ok());
    EXPECT_FALSE(session->IsClosed());
    session->Close();
  }());

  // Writes that never finish: the connection is ended for them.
  class StalledStream final : public adapter::Stream {
   public:
    explicit StalledStream(asio::any_io_executor ex) : ex_(ex), never_(ex) {}
    asio::any_io_executor GetExecutor() override { return ex_; }
    Error Close() override {
      // Releases the Read and Write suspended on the event, which then return ErrClosed.
      never_.Close();
      return Error();
    }
    Socksaddr LocalAddr() const override { return {}; }
    Socksaddr RemoteAddr() const override { return {}; }
    void SetReadDeadline(adapter::Deadline) override {}
    // Deadlines are ignored, so only the session's own timer can end a stalled write.
    void SetWriteDeadline(adapter::Deadline) override {}
    Error CloseWrite() override { return Error(); }
    asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
      co_await never_.Wait();
      co_return adapter::ErrClosed();
    }
    asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
      co_await never_.Wait();
      co_return adapter::ErrClosed();
    }

   private:
    asio::any_io_executor ex_;
    tarvo::AsyncEvent never_;
  };
  Loop loop2;
  loop2.Run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Timeouts timeouts = kShort;
    timeouts.open = std::chrono::seconds(10);  // the write's time-out comes first
    auto session = Session::New(std::make_shared<StalledStream>(ex), true, timeouts);
    // Earlier, Open succeeded before the peer had answered. Here its SYN never gets out, so after
    // 60 ms Open itself fails along with the session.
    auto s = co_await session->Open();
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(session->Cause().Text(), "yamux: connection write timeout");
  }());
}

}  // namespace
}  // namespace corvane::mux::yamux
