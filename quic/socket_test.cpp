// The UDP packet socket on loopback: datagrams sent in batches (segmented
// where the kernel can) come back whole, in order and with their sender,
// whether a reader takes coalesced runs or one datagram at a time.
#include "quic/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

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

}  // namespace
}  // namespace tarvo::quic
