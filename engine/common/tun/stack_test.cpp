// The user-space stack behind a link that hands it prepared packets: which
// checksums it checks, by what the link's offloads say of each packet.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "engine/common/tun/packet.h"
#include "engine/common/tun/tun.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

// Hands the stack its packets in one wake-up, then reports itself closed.
class FeedLink final : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  asio::awaitable<Error> ReadPackets(std::span<uint8_t> buf, size_t, const Deliver& deliver) override {
    for (auto& [packet, offload] : feed) {
      std::copy(packet.begin(), packet.end(), buf.begin());
      deliver(buf.first(packet.size()), offload);
    }
    co_return adapter::ErrClosed();
  }
  Error WritePacket(std::span<const uint8_t>) override { return {}; }
  void CloseEndpoint() override {}
  std::vector<std::pair<std::vector<uint8_t>, Offload>> feed;
};

// Records what the stack asks about and refuses it quietly.
class AskedHandler final : public Handler {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr, Socksaddr, Socksaddr, adapter::OnClose) override {}
  void NewPacketConnectionEx(ContextPtr, adapter::PacketConnPtr, Socksaddr, Socksaddr,
                             adapter::OnClose) override {}
  asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PrepareConnection(
      std::string network, Socksaddr, Socksaddr destination, adapter::DirectRouteContextPtr,
      std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    asked.push_back(network + " " + std::to_string(destination.port));
    co_return ErrDrop();
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// The user-space stack behind the link, started; null when it cannot be.
std::shared_ptr<Stack> StartStack(asio::io_context& io, std::shared_ptr<FeedLink> link,
                                  std::shared_ptr<AskedHandler> handler) {
  StackOptions options;
  options.tun = std::move(link);
  options.handler = std::move(handler);
  options.executor = io.get_executor();
  options.tun_options.inet4_address = {*Prefix::Parse("198.18.42.1/30")};
  auto stack = NewStack("gvisor", options);
  if (!stack.ok()) {
    ADD_FAILURE() << stack.error().Text();
    return nullptr;
  }
  if (Error err = (*stack)->Start()) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  return *stack;
}

// A UDP datagram or TCP SYN to port 53 or 80 whose checksum field holds the
// pseudo-header sum alone, as a sender leaves it for the offload to fill.
std::vector<uint8_t> Unfilled(uint8_t protocol) {
  auto src = *IPAddr::Parse("198.18.42.2"), dst = *IPAddr::Parse("192.0.2.1");
  std::vector<uint8_t> t(protocol == kProtoTCP ? 20 : 8 + 16, 0x5A);
  StoreU16(&t[0], 40000);
  if (protocol == kProtoTCP) {
    StoreU16(&t[2], 80);
    t[12] = 5 << 4;
    t[13] = 0x02;  // SYN
    StoreU16(&t[16], static_cast<uint16_t>(~ChecksumFold(PseudoHeaderSum(src, dst, protocol, 20))));
  } else {
    StoreU16(&t[2], 53);
    StoreU16(&t[4], static_cast<uint16_t>(t.size()));
    StoreU16(&t[6],
             static_cast<uint16_t>(~ChecksumFold(PseudoHeaderSum(src, dst, protocol, uint32_t(t.size())))));
  }
  return BuildIP(src, dst, protocol, t, 1);
}

TEST(UserStackOffloads, AChecksumLeftToTheOffloadIsNotCheckedAndOneNotLeftIs) {
  struct Case {
    const char* name;
    uint8_t protocol;
    bool offloaded;
    std::vector<std::string> asked;
    uint64_t bad_checksum;
  };
  const Case cases[] = {
      {"UDP left to the offload", kProtoUDP, true, {"udp 53"}, 0},
      {"TCP left to the offload", kProtoTCP, true, {"tcp 80"}, 0},
      {"UDP with the same field, said to be whole", kProtoUDP, false, {}, 1},
      {"TCP with the same field, said to be whole", kProtoTCP, false, {}, 1},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto link = std::make_shared<FeedLink>();
    Offload offload;
    offload.checksum = c.offloaded;
    link->feed.emplace_back(Unfilled(c.protocol), offload);
    auto handler = std::make_shared<AskedHandler>();
    auto stack = StartStack(io, link, handler);
    ASSERT_TRUE(stack);
    for (int i = 0; i < 100 && io.poll() > 0; i++) {
    }
    EXPECT_EQ(handler->asked, c.asked) << c.name;
    EXPECT_EQ(stack->Counters().bad_checksum.load(), c.bad_checksum) << c.name;
    stack->Close();
    io.run_for(50ms);
  }
}

// An echo request from the stack's client with the given identifier.
std::vector<uint8_t> Echo(uint16_t id) {
  auto src = *IPAddr::Parse("198.18.42.2"), dst = *IPAddr::Parse("192.0.2.1");
  std::vector<uint8_t> icmp{8, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
  StoreU16(&icmp[4], id);
  StoreU16(&icmp[2], ChecksumFold(ChecksumAdd(icmp, 0)));
  return BuildIP(src, dst, kProtoICMP, icmp, 1);
}

TEST(UserStackEchoes, PastTheCapTheLeastRecentlyUsedEchoFlowGoes) {
  asio::io_context io;
  auto link = std::make_shared<FeedLink>();
  // Each new identifier is a flow the handler is asked about; a refused one
  // stays in the table, and its repeats are not asked again while it does.
  for (uint32_t id = 0; id <= kMaxICMPEchoFlows; ++id) link->feed.emplace_back(Echo(uint16_t(id)), Offload{});
  link->feed.emplace_back(Echo(kMaxICMPEchoFlows), Offload{});  // still there: not asked
  link->feed.emplace_back(Echo(0), Offload{});                  // the oldest, gone: asked again
  auto handler = std::make_shared<AskedHandler>();
  auto stack = StartStack(io, link, handler);
  ASSERT_TRUE(stack);
  while (io.poll() > 0) {
  }
  EXPECT_EQ(handler->asked.size(), kMaxICMPEchoFlows + 2);
  EXPECT_EQ(stack->Counters().bad_checksum.load(), 0u);
  stack->Close();
  io.run_for(50ms);
}

// The kernel-TCP stacks rewrite packets where they lie and send them back:
// a packet longer than the MTU or with its checksum unfilled would come out
// broken, so they take no link with offloads.
TEST(UserStackOffloads, KernelTCPStacksRefuseALinkWithOffloads) {
  class OffloadingLink final : public LinkEndpoint {
   public:
    uint32_t MTU() const override { return 1500; }
    asio::awaitable<Error> ReadPackets(std::span<uint8_t>, size_t, const Deliver&) override {
      co_return adapter::ErrClosed();
    }
    Error WritePacket(std::span<const uint8_t>) override { return {}; }
    bool Offloads() const override { return true; }
    void CloseEndpoint() override {}
  };
  asio::io_context io;
  for (const char* name : {"system", "mixed", "gvisor"}) {
    StackOptions options;
    options.tun = std::make_shared<OffloadingLink>();
    options.executor = io.get_executor();
    auto stack = NewStack(name, options);
    EXPECT_EQ(stack.ok(), std::string(name) == "gvisor") << name;
  }
}

}  // namespace
}  // namespace corvane::tun
