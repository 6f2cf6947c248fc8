// The UDP packet socket on loopback: datagrams sent in batches (segmented
// where the kernel can) come back whole, in order and with their sender,
// whether a reader takes coalesced runs or one datagram at a time.
#include "quic/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace tarvo::quic {
namespace {
namespace asio = boost::asio;
using asio::awaitable;

// Awaits a into *out (results of sockets are not default-constructible,
// which use_future needs).
template <class T>
awaitable<void> Into(awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

std::vector<uint8_t> Payload(size_t size, int index) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = uint8_t(index * 31 + i);
  return d;
}

class UdpPacketSocketTest : public ::testing::Test {
 protected:
  UdpPacketSocketTest() {
    auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    sender = *UdpPacketSocket::Bind(io.get_executor(), any);
    receiver = *UdpPacketSocket::Bind(io.get_executor(), any);
  }
  template <class T>
  T Sync(awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, Into(std::move(a), &out), asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }

  asio::io_context io;
  std::shared_ptr<UdpPacketSocket> sender, receiver;
};

TEST_F(UdpPacketSocketTest, BatchesComeBackWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"one small", {40}},
      {"equal run with a shorter tail", {1200, 1200, 1200, 1200, 300}},
      {"sizes that change", {1200, 1200, 700, 1400, 1400, 60}},
      {"large datagrams handed over in their receive slot", {9000, 9000, 9000}},
      {"more than one receive batch", std::vector<size_t>(80, 1000)},
  };
  for (const auto& c : cases) {
    for (bool one_by_one : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_by_one ? ", one by one" : ", as runs"));
      std::vector<std::vector<uint8_t>> sent;
      for (size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(Payload(c.sizes[i], int(i)));
      auto err = Sync(sender->SendBatch(sent, receiver->LocalEndpoint()));
      ASSERT_FALSE(err) << err.Text();

      std::vector<std::vector<uint8_t>> got;
      std::vector<Endpoint> from;
      while (got.size() < sent.size()) {
        if (one_by_one) {
          std::vector<uint8_t> buf(65536);
          Endpoint f;
          auto n = Sync(receiver->ReceiveFrom(buf, f));
          ASSERT_TRUE(n) << n.error().Text();
          buf.resize(*n);
          got.push_back(buf);
          from.push_back(f);
          continue;
        }
        auto d = Sync(receiver->Receive());
        ASSERT_TRUE(d) << d.error().Text();
        // What else arrived with it, without waiting.
        std::vector<Datagram> run;
        run.push_back(std::move(*d));
        while (auto more = receiver->TryReceive()) run.push_back(std::move(*more));
        for (auto& r : run) {
          size_t before = got.size();
          r.ForEach([&](std::span<uint8_t> one) {
            got.emplace_back(one.begin(), one.end());
            from.push_back(r.from);
          });
          EXPECT_EQ(got.size() - before, r.count());
        }
      }
      EXPECT_EQ(got, sent);
      for (const auto& f : from) EXPECT_EQ(f, sender->LocalEndpoint());
      EXPECT_FALSE(receiver->TryReceive().has_value()) << "nothing more was sent";
    }
  }
}

TEST_F(UdpPacketSocketTest, ClosingEndsAPendingReceive) {
  std::optional<Result<Datagram>> r;
  asio::co_spawn(io, Into(receiver->Receive(), &r), asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(r.has_value());
  receiver->Close();
  io.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

// Sockets bound per lane: the kernel hands each datagram to the socket that
// the first byte of its destination connection ID names, for long and short
// headers alike, and ids shaped for a lane name that lane.
TEST_F(UdpPacketSocketTest, LaneSocketsReceiveWhatTheirIdsName) {
  constexpr size_t kLanes = 3;
  std::vector<asio::any_io_executor> executors(kLanes, asio::any_io_executor(io.get_executor()));
  auto lanes = UdpPacketSocket::BindLanes(executors, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(lanes) << lanes.error().Text();
  ASSERT_EQ(lanes->size(), kLanes);
  for (const auto& s : *lanes) EXPECT_EQ(s->LocalEndpoint(), (*lanes)[0]->LocalEndpoint());

  auto short_header = [](const ConnectionId& id) {
    std::vector<uint8_t> d = {0x40};
    d.insert(d.end(), id.data(), id.data() + id.size());
    d.resize(40, 0xaa);
    return d;
  };
  auto long_header = [](const ConnectionId& id) {
    std::vector<uint8_t> d = {0xc0, 0, 0, 0, 1, uint8_t(id.size())};
    d.insert(d.end(), id.data(), id.data() + id.size());
    d.push_back(0);  // no source id
    d.resize(1200, 0);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    size_t lane;
  };
  std::vector<Case> cases;
  for (uint8_t lane = 0; lane < kLanes; ++lane) {
    for (int i = 0; i < 4; ++i) {
      auto id = IdLane{kLanes, lane}.Random(8);
      ASSERT_EQ(IdLane::Of(id, kLanes), lane);
      cases.push_back({"short header", short_header(id), lane});
      cases.push_back({"long header", long_header(id), lane});
    }
  }
  // The top byte's class is cut short: 255 % 3 is 0.
  cases.push_back({"short header, id from 0xff", short_header(ConnectionId(std::vector<uint8_t>{0xff, 1})), 0});
  cases.push_back({"long header, id from 0xfe", long_header(ConnectionId(std::vector<uint8_t>{0xfe, 1})), 2});

  // Each socket's reader notes where what it read arrived.
  std::vector<std::pair<size_t, size_t>> arrived;  // socket, size
  for (size_t k = 0; k < kLanes; ++k) {
    asio::co_spawn(
        io,
        [&arrived, sock = (*lanes)[k], k]() -> awaitable<void> {
          for (;;) {
            auto d = co_await sock->Receive();
            if (!d) co_return;
            arrived.emplace_back(k, d->bytes.size());
          }
        },
        asio::detached);
  }
  for (const auto& c : cases) {
    arrived.clear();
    // The readers never end, so the send is not run to the context's end.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto err = co_await sender->SendTo(c.datagram, (*lanes)[0]->LocalEndpoint());
          EXPECT_FALSE(err) << err.Text();
        },
        asio::detached);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.empty() && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(arrived.size(), 1u) << c.name;
    EXPECT_EQ(arrived[0].first, c.lane) << c.name << ", first id byte "
                                        << int(c.datagram[c.datagram[0] & 0x80 ? 6 : 1]);
    EXPECT_EQ(arrived[0].second, c.datagram.size()) << c.name;
  }
  for (auto& s : *lanes) s->Close();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tarvo::quic
