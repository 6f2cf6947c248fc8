// The order frames go into a packet, and datagrams that do not fit.
#include "quic/scheduler.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/testing/frames.h"

namespace tarvo::quic {
namespace {

Endpoint Ep(uint16_t port) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// A server with something of every kind to send.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : cids({}), datagrams(3) {
    config.stream_receive_window = 1000;
    config.connection_receive_window = 1000;
    peer.initial_max_data = 100000;
    peer.initial_max_stream_data_bidi_local = 100000;
    peer.initial_max_stream_data_bidi_remote = 100000;
    peer.initial_max_streams_bidi = 10;
    peer.active_connection_id_limit = 4;
    streams.emplace(config, true, peer);
    streams->ApplyPeerLimits(false);
  }

  void QueueEverything() {
    handshake_done = true;
    // The peer's stream is read past half of both windows: MAX_DATA and
    // MAX_STREAM_DATA are due.
    std::string data(800, 'p');
    ASSERT_FALSE(streams->OnStream(
        {0, 0, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), false}));
    std::vector<uint8_t> buf(800);
    ASSERT_EQ(streams->Read(0, buf)->bytes, 800u);
    auto id = *streams->Open(true);
    ASSERT_EQ(*streams->Write(id, std::vector<uint8_t>(5000, 's'), false), 5000u);
    cids.AddFirstLocal(ConnectionId::Random(8), {});
    cids.Issue(2, 8, {}, nullptr);
    path.set_remote(Ep(1000));
    ASSERT_TRUE(path.OnPeerAddress(Ep(2000), 1, kSecond));
    path.OnChallenge({1, 2, 3, 4, 5, 6, 7, 8});
    datagrams.Push(std::vector<uint8_t>(100, 'd'));
  }

  std::vector<uint64_t> Types(bool one_rtt, size_t limit) {
    FrameSources s{&handshake_done, &*streams, &cids, &path, &datagrams};
    auto frames =
        testing::WrittenFrames(out, sent, limit, [&](PacketWriter& w) { ScheduleAppFrames(s, one_rtt, w); });
    std::vector<uint64_t> types;
    for (const Frame& f : frames) {
      uint64_t t = FrameType(f);
      // Every STREAM variant (offset, length, FIN bits) counts as one.
      types.push_back(t >= 0x08 && t <= 0x0f ? frame_type::kStream : t);
    }
    return types;
  }

  Config config;
  TransportParams peer;
  std::optional<Streams> streams;
  CidManager cids;
  PathManager path;
  DatagramQueue datagrams;
  bool handshake_done = false;
  std::vector<uint8_t> out;
  std::vector<SentFrame> sent;
};

TEST_F(SchedulerTest, ControlFramesGoFirstThenDatagramsThenStreamData) {
  QueueEverything();
  namespace ft = frame_type;
  std::vector<uint64_t> want = {ft::kHandshakeDone, ft::kMaxData,      ft::kNewConnectionId,
                                ft::kPathChallenge, ft::kPathResponse, ft::kMaxStreamData,
                                ft::kDatagramLen,   ft::kStream};
  EXPECT_EQ(Types(true, 1400), want);
  EXPECT_FALSE(handshake_done);
  // Everything but stream data went with the first packet.
  EXPECT_EQ(Types(true, 1400), std::vector<uint64_t>{ft::kStream});
}

TEST_F(SchedulerTest, EarlyDataCarriesNoHandshakeDoneIdsOrPathFrames) {
  QueueEverything();
  namespace ft = frame_type;
  std::vector<uint64_t> want = {ft::kMaxData, ft::kMaxStreamData, ft::kDatagramLen, ft::kStream};
  EXPECT_EQ(Types(false, 1400), want);
  EXPECT_TRUE(handshake_done);
  EXPECT_TRUE(path.frames_due());
}

TEST_F(SchedulerTest, DatagramsThatDoNotFit) {
  namespace ft = frame_type;
  // Too big for this packet, which carries something else: it waits.
  datagrams.Push(std::vector<uint8_t>(300, 'a'));
  handshake_done = true;
  EXPECT_EQ(Types(true, 200), std::vector<uint64_t>{ft::kHandshakeDone});
  EXPECT_EQ(datagrams.size(), 1u);
  // Too big for an empty packet: dropped, and the next one goes.
  datagrams.Push(std::vector<uint8_t>(50, 'b'));
  EXPECT_TRUE(Types(true, 200).empty());
  EXPECT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(Types(true, 200), std::vector<uint64_t>{ft::kDatagramLen});
  // A full queue loses its oldest.
  for (uint8_t i = 1; i <= 4; ++i) datagrams.Push(std::vector<uint8_t>(1, i));
  EXPECT_EQ(datagrams.size(), 3u);
  Types(true, 1200);
  Reader r(out);
  Frame f;
  ASSERT_FALSE(DecodeFrame(r, f));
  EXPECT_EQ(std::get<DatagramFrame>(f).data[0], 2);
}

}  // namespace
}  // namespace tarvo::quic
