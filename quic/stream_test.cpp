// Streams on synthetic frames: reassembly, flow control at both levels, the
// limits on stream counts, resets, and what goes into packets.
#include "quic/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/connection.h"
#include "quic/testing/frames.h"

namespace tarvo::quic {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A server's streams; the client (the peer) opens 0, 4, 8... and 2, 6...
class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() {
    config.stream_receive_window = 1000;
    config.connection_receive_window = 1500;
    config.max_incoming_streams = 2;
    config.max_incoming_uni_streams = 1;
    config.stream_send_buffer = 4000;
    peer.initial_max_data = 2500;
    peer.initial_max_stream_data_bidi_local = 1000;
    peer.initial_max_stream_data_bidi_remote = 1000;
    peer.initial_max_stream_data_uni = 1000;
    peer.initial_max_streams_bidi = 4;
    peer.initial_max_streams_uni = 4;
    streams.emplace(config, true, peer);
    streams->ApplyPeerLimits(false);
  }

  std::optional<TransportError> Data(uint64_t id, uint64_t offset, const std::string& s, bool fin = false) {
    return streams->OnStream(StreamFrame{id, offset, Bytes(s), fin});
  }
  std::string ReadAll(uint64_t id, bool* fin = nullptr) {
    std::string got;
    uint8_t buf[7];  // small, so reads split chunks
    for (;;) {
      auto r = streams->Read(id, buf);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) break;
      got.append(reinterpret_cast<char*>(buf), r->bytes);
      if (fin && r->fin) *fin = true;
      if (r->bytes == 0 || r->fin) break;
    }
    return got;
  }
  // Frames of one packet of the given size from a writer callback.
  template <class F>
  std::vector<Frame> Packet(size_t limit, F&& fill) {
    return testing::WrittenFrames(out, sent, limit, std::forward<F>(fill));
  }

  Config config;
  TransportParams peer;
  std::optional<Streams> streams;
  std::vector<uint8_t> out;
  std::vector<SentFrame> sent;
};

// Reads [from, to) back through views, which stop at block ends.
std::string ViewAll(const SendBuffer& b, uint64_t from, uint64_t to) {
  std::string got;
  while (from < to) {
    auto v = b.View(from, size_t(to - from));
    if (v.empty()) break;
    got.append(reinterpret_cast<const char*>(v.data()), v.size());
    from += v.size();
  }
  return got;
}

TEST(SendBufferTest, KeepsBytesAcrossBlocksWhileTheFrontIsDropped) {
  SendBuffer b(4);
  b.Append(Bytes("abcdefghij"));
  EXPECT_EQ(b.View(1, 10).size(), 3u) << "a view ends at its block";
  EXPECT_EQ(ViewAll(b, 0, 10), "abcdefghij");
  b.DropBelow(5);
  EXPECT_EQ(b.base(), 5u);
  EXPECT_EQ(ViewAll(b, 5, 10), "fghij");
  b.Append(Bytes("klm"));  // fills the partly used tail block first
  EXPECT_EQ(ViewAll(b, 6, 13), "ghijklm");
  b.DropBelow(100);  // clamped to what is held
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.base(), 13u);
  // Emptied in the middle of a block: the next bytes keep their offsets.
  b.Append(Bytes("nopqrs"));
  EXPECT_EQ(b.end(), 19u);
  EXPECT_EQ(ViewAll(b, 13, 19), "nopqrs");
  EXPECT_TRUE(b.View(19, 0).empty());
}

TEST_F(StreamsTest, FramesCutAtBlockEndsCarryEveryByteOnce) {
  // More than a send block, so one packet holds the block's last bytes and
  // the next block's first in two frames.
  const size_t n = SendBuffer::kDefaultBlock + 3000;
  config.stream_send_buffer = n;
  auto id = *streams->Open(false);
  streams->OnMaxStreamData({id, n});
  streams->OnMaxData({n});
  std::string data;
  for (size_t i = 0; i < n; ++i) data.push_back(char(i % 251));  // a period no block size divides
  ASSERT_EQ(*streams->Write(id, Bytes(data), true), n);
  std::string got;
  bool fin = false, cut = false;
  while (!fin) {
    auto frames = Packet(1200, [&](PacketWriter& w) { streams->WriteData(w); });
    ASSERT_FALSE(frames.empty());
    cut = cut || frames.size() > 1;
    for (const auto& f : frames) {
      const auto& s = std::get<StreamFrame>(f);
      ASSERT_EQ(s.offset, got.size());
      got.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
      fin = fin || s.fin;
    }
  }
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(cut);
}

TEST_F(StreamsTest, ReassemblesOutOfOrderOverlappingAndRepeatedData) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> frames;  // offset, bytes
  };
  const Case cases[] = {
      {"in order", {{0, "hello "}, {6, "world"}}},
      {"reversed", {{6, "world"}, {0, "hello "}}},
      {"overlaps both sides", {{3, "lo w"}, {0, "hel"}, {2, "llo wor"}, {9, "ld"}}},
      {"repeated", {{0, "hello "}, {0, "hello "}, {6, "world"}, {6, "wo"}}},
      {"covering a hole and more", {{0, "he"}, {8, "rld"}, {1, "ello wor"}}},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.frames.size(); ++i) {
      bool fin = c.frames[i].first + c.frames[i].second.size() == 11;
      ASSERT_FALSE(Data(id, c.frames[i].first, c.frames[i].second, fin && i + 1 == c.frames.size()))
          << c.name;
    }
    if (c.frames.back().first + c.frames.back().second.size() != 11) {
      ASSERT_FALSE(Data(id, 11, "", true));
    }
    EXPECT_EQ(streams->Accept(true), id) << c.name;
    bool fin = false;
    EXPECT_EQ(ReadAll(id, &fin), "hello world") << c.name;
    EXPECT_TRUE(fin) << c.name;
    // The stream finished its receive side but not its send side.
    EXPECT_TRUE(streams->Exists(id)) << c.name;
    ASSERT_TRUE(streams->Write(id, {}, true));
    id += 4;
    // Only two peer streams at a time: finish each before the next.
    Packet(1200, [&](PacketWriter& w) { streams->WriteData(w); });
    for (const auto& r : sent) streams->OnAcked(r);
    EXPECT_FALSE(streams->Exists(id - 4)) << c.name;
  }
}

// Reads between frames, some frames a step out of order: what is read is
// every byte once, in order, across the reuse of the receive buffer's front.
TEST_F(StreamsTest, ReadsBetweenFramesKeepEveryByteInOrder) {
  std::string all;
  for (int i = 0; all.size() < 3000; ++i) all.push_back(char('a' + i % 23));
  constexpr size_t kFrame = 97;
  std::vector<uint64_t> order;
  for (uint64_t off = 0; off < all.size(); off += kFrame) order.push_back(off);
  for (size_t i = 3; i < order.size(); i += 4) std::swap(order[i - 1], order[i]);
  std::string got;
  uint8_t buf[50];
  for (uint64_t off : order) {
    size_t n = std::min(kFrame, all.size() - size_t(off));
    ASSERT_FALSE(Data(0, off, all.substr(size_t(off), n), off + n == all.size())) << off;
    for (int k = 0; k < 2; ++k) {
      auto r = streams->Read(0, buf);
      ASSERT_TRUE(r) << r.error().Text();
      got.append(reinterpret_cast<char*>(buf), r->bytes);
    }
  }
  bool fin = false;
  got += ReadAll(0, &fin);
  EXPECT_EQ(got, all);
  EXPECT_TRUE(fin);
}

TEST_F(StreamsTest, PeerViolationsAreTransportErrors) {
  struct Case {
    const char* name;
    std::function<std::optional<TransportError>(Streams&)> act;
    TransportCode code;
  };
  auto data = [](uint64_t id, uint64_t off, size_t n, bool fin = false) {
    static const std::string bytes(2000, 'x');
    return StreamFrame{id, off, Bytes(bytes).first(n), fin};
  };
  const Case cases[] = {
      {"stream window", [&](Streams& s) { return s.OnStream(data(0, 900, 101)); },
       TransportCode::kFlowControlError},
      {"connection window",
       [&](Streams& s) {
         (void)s.OnStream(data(0, 0, 1000));
         return s.OnStream(data(4, 0, 501));
       },
       TransportCode::kFlowControlError},
      {"data past the final size",
       [&](Streams& s) {
         (void)s.OnStream(data(0, 0, 10, true));
         return s.OnStream(data(0, 5, 6));
       },
       TransportCode::kFinalSizeError},
      {"final size below data",
       [&](Streams& s) {
         (void)s.OnStream(data(0, 0, 10));
         return s.OnStream(data(0, 0, 5, true));
       },
       TransportCode::kFinalSizeError},
      {"reset with another final size",
       [&](Streams& s) {
         (void)s.OnStream(data(0, 0, 10, true));
         return s.OnResetStream({0, 7, 12});
       },
       TransportCode::kFinalSizeError},
      {"reset past the window",
       [&](Streams& s) {
         return s.OnResetStream({0, 7, 1001});
       },
       TransportCode::kFlowControlError},
      {"third bidi stream", [&](Streams& s) { return s.OnStream(data(8, 0, 1)); },
       TransportCode::kStreamLimitError},
      {"second uni stream", [&](Streams& s) { return s.OnStream(data(6, 0, 1)); },
       TransportCode::kStreamLimitError},
      {"data on our uni stream", [&](Streams& s) { return s.OnStream(data(3, 0, 1)); },
       TransportCode::kStreamStateError},
      {"our stream never opened", [&](Streams& s) { return s.OnStream(data(1, 0, 1)); },
       TransportCode::kStreamStateError},
      {"MAX_STREAM_DATA for the peer's uni stream",
       [&](Streams& s) {
         return s.OnMaxStreamData({2, 10});
       },
       TransportCode::kStreamStateError},
      {"STOP_SENDING for the peer's uni stream",
       [&](Streams& s) {
         return s.OnStopSending({2, 1});
       },
       TransportCode::kStreamStateError},
      {"STREAM_DATA_BLOCKED for our uni stream",
       [&](Streams& s) {
         return s.OnStreamDataBlocked({3, 1});
       },
       TransportCode::kStreamStateError},
  };
  for (const auto& c : cases) {
    Streams s(config, true, peer);
    auto err = c.act(s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->code, uint64_t(c.code)) << c.name << ": " << err->reason;
  }
}

TEST_F(StreamsTest, ReadingOpensTheWindowsAndLostUpdatesGoAgain) {
  ASSERT_FALSE(Data(0, 0, std::string(800, 'a')));
  EXPECT_TRUE(Packet(1200, [&](PacketWriter& w) {
                streams->WriteLimits(w);
                streams->WriteStreamControl(w);
              }).empty());
  std::vector<uint8_t> buf(800);
  ASSERT_EQ(streams->Read(0, buf)->bytes, 800u);
  // More than half of both windows is consumed: both are raised.
  auto frames = Packet(1200, [&](PacketWriter& w) {
    streams->WriteLimits(w);
    streams->WriteStreamControl(w);
  });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<MaxDataFrame>(frames[0]).maximum, 800u + 1500);
  EXPECT_EQ(std::get<MaxStreamDataFrame>(frames[1]).maximum, 800u + 1000);
  ASSERT_EQ(sent.size(), 2u);
  auto lost = sent;
  EXPECT_TRUE(Packet(1200, [&](PacketWriter& w) { streams->WriteLimits(w); }).empty());
  // Lost: the same limits go again.
  for (const auto& r : lost) streams->Requeue(r);
  EXPECT_EQ(Packet(1200,
                   [&](PacketWriter& w) {
                     streams->WriteLimits(w);
                     streams->WriteStreamControl(w);
                   })
                .size(),
            2u);
  // The peer may now send up to the new stream limit.
  EXPECT_FALSE(Data(0, 800, std::string(1000, 'b')));
}

TEST_F(StreamsTest, SendingKeepsToBothCreditsAndRoundRobins) {
  auto a = *streams->Open(true);
  auto b = *streams->Open(true);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 5u);
  std::string big(3000, 'z');
  EXPECT_EQ(*streams->Write(a, Bytes(big), false), 3000u);
  EXPECT_EQ(*streams->Write(b, Bytes(big), true), 3000u);
  EXPECT_FALSE(streams->Write(b, Bytes("more"), false)) << "written after the FIN";
  // Each stream may send 1000 bytes, the connection 2500 in all.
  uint64_t per_stream[2] = {0, 0};
  std::vector<uint64_t> order;
  for (int i = 0; i < 10; ++i) {
    auto frames = Packet(400, [&](PacketWriter& w) { streams->WriteData(w); });
    for (const auto& f : frames) {
      const auto& s = std::get<StreamFrame>(f);
      per_stream[s.stream_id == b] += s.data.size();
      if (order.empty() || order.back() != s.stream_id) order.push_back(s.stream_id);
    }
  }
  EXPECT_EQ(per_stream[0], 1000u);
  EXPECT_EQ(per_stream[1], 1000u);
  EXPECT_GE(order.size(), 4u) << "streams take turns";
  streams->OnMaxStreamData({a, 5000});
  streams->OnMaxStreamData({b, 5000});
  uint64_t more = 0;
  for (int i = 0; i < 10; ++i) {
    for (const auto& f : Packet(400, [&](PacketWriter& w) { streams->WriteData(w); })) {
      more += std::get<StreamFrame>(f).data.size();
    }
  }
  EXPECT_EQ(more, 500u);  // what the connection credit leaves
  // Stream limit: four bidirectional streams, then StreamLimitError.
  ASSERT_TRUE(streams->Open(true));
  ASSERT_TRUE(streams->Open(true));
  auto none = streams->Open(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), StreamLimitError());
  streams->OnMaxStreams({true, 5});
  EXPECT_TRUE(streams->Open(true));
}

TEST_F(StreamsTest, LostDataGoesAgainBeforeNewData) {
  auto id = *streams->Open(false);
  ASSERT_EQ(*streams->Write(id, Bytes(std::string(600, 'q')), true), 600u);
  Packet(300, [&](PacketWriter& w) { streams->WriteData(w); });
  auto first = sent;
  ASSERT_EQ(first.size(), 1u);
  for (const auto& r : first) streams->Requeue(r);
  auto frames = Packet(1200, [&](PacketWriter& w) { streams->WriteData(w); });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<StreamFrame>(frames[0]).offset, 0u);
  EXPECT_EQ(std::get<StreamFrame>(frames[0]).data.size(), first[0].c);
  EXPECT_EQ(std::get<StreamFrame>(frames[1]).offset, first[0].c);
  EXPECT_TRUE(std::get<StreamFrame>(frames[1]).fin);
  // The FIN acknowledged before the bytes in front of it does not finish
  // the stream.
  streams->OnAcked(sent[1]);
  EXPECT_TRUE(streams->Exists(id));
  streams->OnAcked(sent[0]);
  EXPECT_FALSE(streams->Exists(id));
}

// The send buffer's limit is on unsent bytes: a lost packet's bytes, held
// until acknowledged, must not stop the writer, though everything held has
// a bound of its own.
TEST_F(StreamsTest, SentBytesLeaveRoomForTheWriterUpToTheHeldBound) {
  const size_t cap = config.stream_send_buffer;
  const size_t held_cap = 8 * cap;
  auto id = *streams->Open(false);
  streams->OnMaxStreamData({id, 1 << 20});
  streams->OnMaxData({1 << 20});
  const std::string chunk(cap, 'w');
  std::vector<SentFrame> unacked;
  auto send_all = [&] {
    for (;;) {
      auto frames = Packet(1200, [&](PacketWriter& w) { streams->WriteData(w); });
      if (frames.empty()) break;
      unacked.insert(unacked.end(), sent.begin(), sent.end());
    }
  };
  ASSERT_EQ(*streams->Write(id, Bytes(chunk), false), cap);
  EXPECT_FALSE(streams->Writable(id));
  EXPECT_EQ(*streams->Write(id, Bytes(chunk), false), 0u);
  uint64_t changes = streams->changes();
  send_all();
  EXPECT_GT(streams->changes(), changes) << "a waiting writer is told when sending frees room";
  EXPECT_TRUE(streams->Writable(id, cap));
  size_t held = cap;
  while (held < held_cap) {
    auto n = streams->Write(id, Bytes(chunk), false);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u) << "held " << held;
    held += *n;
    send_all();
  }
  EXPECT_EQ(held, held_cap);
  EXPECT_FALSE(streams->Writable(id));
  EXPECT_EQ(*streams->Write(id, Bytes(chunk), false), 0u);
  // The first packet acknowledged frees its bytes; one in the middle frees
  // nothing while the bytes before it are held.
  streams->OnAcked(unacked[unacked.size() / 2]);
  EXPECT_EQ(*streams->Write(id, Bytes(chunk), false), 0u);
  streams->OnAcked(unacked[0]);
  EXPECT_EQ(*streams->Write(id, Bytes(chunk), false), unacked[0].c);
}

TEST_F(StreamsTest, ResetsAndStopSending) {
  // The peer stops our stream: we answer with a reset; writes fail with
  // the peer's code.
  auto id = *streams->Open(true);
  ASSERT_TRUE(streams->Write(id, Bytes("abc"), false));
  ASSERT_FALSE(streams->OnStopSending({id, 42}));
  auto frames = Packet(1200, [&](PacketWriter& w) {
    streams->WriteStreamControl(w);
    streams->WriteData(w);
  });
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<ResetStreamFrame>(frames[0]).error_code, 42u);
  auto w = streams->Write(id, Bytes("x"), false);
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().As<StreamResetError>(), nullptr);
  EXPECT_TRUE(w.error().As<StreamResetError>()->remote());

  // The peer resets its stream: unread bytes count as read for the
  // connection window, and the read reports the reset once.
  ASSERT_FALSE(Data(0, 0, std::string(700, 'r')));
  ASSERT_FALSE(streams->OnResetStream({0, 9, 900}));
  std::vector<uint8_t> buf(10);
  auto r = streams->Read(0, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<StreamResetError>()->code(), 9u);
  auto limits = Packet(1200, [&](PacketWriter& w) { streams->WriteLimits(w); });
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(std::get<MaxDataFrame>(limits[0]).maximum, 900u + 1500);
}

TEST_F(StreamsTest, StreamLimitsStayWithinTheProtocolsCeiling) {
  // A limit at the ceiling already: closing a stream may not raise it.
  config.max_incoming_uni_streams = uint64_t{1} << 60;
  streams.emplace(config, true, peer);
  streams->ApplyPeerLimits(false);
  ASSERT_FALSE(Data(2, 0, "x", true));
  bool fin = false;
  EXPECT_EQ(ReadAll(2, &fin), "x");
  EXPECT_TRUE(fin);
  auto limits = Packet(1200, [&](PacketWriter& w) { streams->WriteLimits(w); });
  for (const auto& f : limits) {
    if (const auto* m = std::get_if<MaxStreamsFrame>(&f)) {
      EXPECT_LE(m->maximum, uint64_t{1} << 60);
    }
  }
}

}  // namespace
}  // namespace tarvo::quic
