/*
 * Tests the receive buffer and both multiplexers, smux and yamux. The session tests run as
 * coroutines on a Loop of their own over a TCP pair, with a session at each end or with hand-built
 * frames written straight to the socket where exact bytes matter. Between them they check framing,
 * half-close, deadlines, and transfers larger than the flow control limits. Where a transfer
 * exceeds such a limit, the writer runs as a separate coroutine, because it can finish only while
 * the test reads.
 */
#include "engine/common/mux/smux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/mux/yamux.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::mux::smux {
namespace {

using testing::Loop;

// Frames of a length-prefixed toy format (u32 length, then the bytes) go
// through the receive buffer in reads of any size: each comes out whole and
// in order, past the capacity too, whatever moves or growth that takes.
TEST(MuxReceiveBuffer, EveryFrameComesOutWhole) {
  // 65536 fills the buffer's initial size by itself and passes it with the 4-byte header; 300000
  // is far beyond it. The empty frame checks that a header alone counts as whole.
  const std::vector<size_t> lengths = {0, 1, 40000, 65536, 5, 300000, 32768, 32768, 32768, 7};
  Bytes wire;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const auto n = static_cast<uint32_t>(lengths[i]);
    // Big-endian: 40000 is 0x9c40 and goes out as 00 00 9c 40.
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<uint8_t>(n >> shift));
    // Each frame is filled with its own number, so a lost, repeated or swapped frame shows in the
    // byte check.
    wire.insert(wire.end(), lengths[i], static_cast<uint8_t>(i + 1));
  }
  // From one byte a read, which splits every header, to 1048576, more than the whole wire of
  // 503893 bytes.
  for (size_t read_limit : {size_t{1}, size_t{3}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(read_limit);
    ReceiveBuffer in(65536, 32768);
    size_t sent = 0, next = 0;
    while (next < lengths.size()) {
      size_t frame_size = 4;
      for (;;) {
        auto data = in.Data();
        if (data.size() < 4) break;
        const size_t n = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
        // For the 40000-byte frame this is 40004, which Space receives if the frame is still
        // incomplete.
        frame_size = 4 + n;
        if (data.size() < frame_size) break;
        ASSERT_EQ(n, lengths[next]);
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(data[4 + k], static_cast<uint8_t>(next + 1));
        in.Consume(frame_size);
        frame_size = 4;
        ++next;
      }
      // Every wire byte is used up by now, so another read would copy nothing.
      if (next == lengths.size()) break;
      auto space = in.Space(frame_size);
      // Without room no read could make progress and the outer loop would never end.
      ASSERT_FALSE(space.empty());
      const size_t n = std::min({space.size(), read_limit, wire.size() - sent});
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(sent), n, space.begin());
      in.Commit(n);
      sent += n;
    }
    EXPECT_EQ(sent, wire.size());
  }
}

// Returns fewer than n bytes if a read fails or the stream ends first, so callers compare the
// result. Each read asks only for what is missing, which leaves later bytes for the next call:
// 40000 bytes take nine full reads of 4096 and one of 3136, or more reads if some come back short.
asio::awaitable<std::string> ReadExactly(std::shared_ptr<MuxStream> s, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    auto r = co_await s->Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return out;
}

TEST(Smux, StreamsCarryBytesBothWaysAndEndWithEOF) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false);
    // Sixteen streams at once, each with more than one frame's worth.
    constexpr int kStreams = 16;
    std::vector<std::shared_ptr<MuxStream>> opened;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client->Open();
      CO_ASSERT_TRUE(s.ok());
      // The client's IDs are odd: 1, 3, 5 and so on up to 31.
      CO_ASSERT_EQ((*s)->id(), static_cast<uint32_t>(1 + 2 * i));
      // Length and letter both differ per stream, so bytes that land in the wrong stream are
      // noticed.
      std::string payload(40000 + i, static_cast<char>('a' + i));
      auto w =
          co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      CO_ASSERT_TRUE(w.ok());
      CO_ASSERT_EQ((*s)->CloseWrite(), Error());
      opened.push_back(*s);
    }
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await server->Accept();
      CO_ASSERT_TRUE(s.ok());
      std::string got = co_await ReadExactly(*s, 40000 + i);
      // Halving the ID gives back the index: ID 5 gives 2, so the letter is 'c'. The length relies
      // on streams being accepted in the order they were opened.
      EXPECT_EQ(got, std::string(40000 + i, static_cast<char>('a' + (*s)->id() / 2)));
      std::vector<uint8_t> more(16);
      // The client's CloseWrite shows as EOF once the payload has been read.
      auto end = co_await (*s)->Read(more);
      EXPECT_EQ(end.error(), adapter::ErrEOF());
      const std::string reply = "ok " + std::to_string((*s)->id());
      // The client ended only its sending side, so the reply must still reach it.
      co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      (*s)->Close();
    }
    for (auto& s : opened) {
      std::string want = "ok " + std::to_string(s->id());
      EXPECT_EQ(co_await ReadExactly(s, want.size()), want);
      std::vector<uint8_t> more(16);
      auto end = co_await s->Read(more);
      EXPECT_FALSE(end.ok());
      s->Close();
    }
    client->Close();
    server->Close();
  }());
}

// A peer's frames may take the whole 16-bit length, and a window update
// (version 2's command, which version-1 peers send too) is read with its 8
// bytes, whatever its length field says, and the session goes on.
TEST(Smux, LongestFramesAndWindowUpdatesFromThePeer) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto server = Session::New(pair.server, false);
    Bytes raw;
    AppendHeader(raw, {kSYN, 0, 1});
    // The largest length the 16-bit field can hold.
    AppendHeader(raw, {kPSH, 65535, 1});
    raw.insert(raw.end(), 65535, 'a');
    // An update header for stream 1 with a length field of 0, although 8 bytes follow.
    raw.insert(raw.end(), {1, kUPD, 0, 0, 1, 0, 0, 0});
    // The 8 bytes: 65535 consumed and a window of 262144, both little-endian. If they were not
    // taken as payload, the next header would be read from here.
    raw.insert(raw.end(), {0xff, 0xff, 0, 0, 0, 0, 4, 0});
    // Two more bytes after the update show that the parser is still aligned, for 65535 + 2 = 65537
    // in all.
    AppendHeader(raw, {kPSH, 2, 1});
    raw.insert(raw.end(), {'b', 'c'});
    co_await pair.client->Write(raw);
    auto s = co_await server->Accept();
    CO_ASSERT_TRUE(s.ok());
    const std::string got = co_await ReadExactly(*s, 65537);
    EXPECT_EQ(got, std::string(65535, 'a') + "bc");
    EXPECT_FALSE(server->IsClosed()) << server->Cause().Text();
    // The stream still answers.
    const Bytes ok = {'o', 'k'};
    co_await (*s)->Write(ok);
    std::vector<uint8_t> buf(64);
    auto n = co_await pair.client->Read(buf);
    CO_ASSERT_TRUE(n.ok());
    // Version 1, the command, length 2 and stream 1 in little-endian, then the payload.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{1, kPSH, 2, 0, 1, 0, 0, 0, 'o', 'k'}));
    server->Close();
  }());
}

TEST(Smux, ReadDeadlineAndClose) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false);
    auto s = co_await client->Open();
    CO_ASSERT_TRUE(s.ok());
    (*s)->SetReadDeadline(adapter::Clock::now() + std::chrono::milliseconds(50));
    std::vector<uint8_t> buf(16);
    // Nobody writes to this stream, so only the deadline can end the read.
    auto r = co_await (*s)->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error(), adapter::ErrDeadline());
    (*s)->SetReadDeadline(std::nullopt);
    (*s)->Close();
    auto after = co_await (*s)->Read(buf);
    EXPECT_EQ(after.error(), adapter::ErrClosed());
    // Close leaves the removal from the map to the executor; this gives it a turn before the count
    // is checked.
    co_await asio::post(client->GetExecutor(), asio::use_awaitable);
    EXPECT_EQ(client->NumStreams(), 0u);
    auto accepted = co_await server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    // The accepted stream got a SYN and then the FIN from Close, with no data between them.
    auto fin = co_await (*accepted)->Read(buf);
    EXPECT_EQ(fin.error(), adapter::ErrEOF());
    server->Close();
    // No stream is waiting, so this returns only once the client notices that the connection has
    // gone.
    auto gone = co_await client->Accept();
    EXPECT_FALSE(gone.ok());
  }());
}

}  // namespace
}  // namespace corvane::mux::smux

namespace corvane::mux::yamux {
namespace {

using testing::Loop;

TEST(Yamux, BulkPastTheWindowAndDataBeyondItRefused) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto client = Session::New(pair.client, true);
    auto server = Session::New(pair.server, false);
    auto s = co_await client->Open();
    CO_ASSERT_TRUE(s.ok());
    // Four windows' worth: the writer waits for the reader's updates.
    const std::string payload(4 * kMaxStreamWindow + 17, 'y');
    // Awaiting the write here would hang, since the window reopens only as the loop below reads.
    // The payload is captured by reference, which holds because the test reads until the EOF that
    // follows the last write.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [s = *s, &payload]() -> asio::awaitable<void> {
          co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
          s->CloseWrite();
        },
        asio::detached);
    auto accepted = co_await server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    std::string got;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await (*accepted)->Read(buf);
      if (!n) {
        EXPECT_EQ(n.error(), adapter::ErrEOF());
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_EQ(got, payload);
    client->Close();
    server->Close();
  }());

  // A raw peer announcing more data than the window it was granted.
  Loop loop2;
  loop2.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto server = Session::New(pair.server, false);
    Bytes raw;
    AppendHeader(raw, {kWindowUpdate, kSYN, 1, 0});
    // Only the header is sent, announcing 262144 + 1 bytes: the server has to refuse it without
    // waiting for the payload.
    AppendHeader(raw, {kData, 0, 1, kInitialWindow + 1});
    co_await pair.client->Write(raw);
    auto s = co_await server->Accept();
    CO_ASSERT_TRUE(s.ok());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*s)->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().Text(), "yamux: data of 262145 bytes exceeds the receive window of 262144");
    EXPECT_TRUE(server->IsClosed());
  }());
}

}  // namespace
}  // namespace corvane::mux::yamux

namespace corvane::mux::smux {
namespace {

TEST(Smux, MoreThanTheReceiveBufferOnOneStream) {
  testing::Loop loop;
  loop.Run(
      []() -> asio::awaitable<void> {
        auto pair = co_await testing::MakeTcpPair();
        auto client = Session::New(pair.client, true);
        auto server = Session::New(pair.server, false);
        auto s = co_await client->Open();
        CO_ASSERT_TRUE(s.ok());
        // Three times the session's limit, so the receive loop has to pause and resume. It must be
        // a multiple of 32768, or the last whole write would overshoot and the counts would
        // differ.
        const size_t total = 3 * kMaxReceiveBuffer;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [s = *s, total]() -> asio::awaitable<void> {
              std::vector<uint8_t> buf(32768, 1);
              for (size_t sent = 0; sent < total; sent += buf.size()) co_await s->Write(buf);
              s->CloseWrite();
            },
            asio::detached);
        auto accepted = co_await server->Accept();
        CO_ASSERT_TRUE(accepted.ok());
        size_t got = 0;
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await (*accepted)->Read(buf);
          // Any error ends the loop, so it is the byte count that tells a full transfer from a
          // broken one.
          if (!n) break;
          got += *n;
        }
        EXPECT_EQ(got, total);
        client->Close();
        server->Close();
      }(),
      std::chrono::seconds(20));
}

}  // namespace
}  // namespace corvane::mux::smux
