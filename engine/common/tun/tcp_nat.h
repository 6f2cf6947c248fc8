#pragma once
// Kernel TCP behind a NAT in the engine: a client's segments are rewritten
// to come from a NAT address of the adapter's prefix and go to a listener on
// the adapter's own address, and the kernel's answers are rewritten back, so
// the system's TCP terminates every connection and the engine accepts it as
// a plain socket. Runs on the stack's strand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/strand.h"
#include "engine/adapter/conn.h"
#include "engine/common/tun/packet.h"
#include "engine/common/tun/tun.h"

namespace corvane::tun {

class TCPNat : public std::enable_shared_from_this<TCPNat> {
 public:
  using Strand = tarvo::IoStrand;
  using Admit = std::function<asio::awaitable<Error>(Socksaddr source, Socksaddr destination)>;
  using Accept = std::function<void(adapter::StreamPtr conn, Socksaddr source, Socksaddr destination)>;

  // One family's addresses: the adapter's (the listener's) and the one the
  // rewritten segments come from.
  struct Family {
    IPAddr adapter;
    IPAddr nat;
  };
  // The NAT address of a prefix: the first host address that is not the
  // adapter's; none when the prefix holds no other.
  static IPAddr NatAddress(const Prefix& adapter);

  // Accepted connections get strands of their own on `pool`.
  TCPNat(Strand strand, asio::any_io_executor pool, std::shared_ptr<LinkEndpoint> link,
         std::vector<Family> families, Admit admit, Accept accept, StackCounters* counters);
  // Opens the listeners; the adapter's addresses must be in place.
  Error Start();
  void Close();
  // On the strand: one TCP packet from the adapter, parsed from `bytes`,
  // which it may change. The transport checksum is checked here, and only
  // for packets that no mapping carries: the rewrite keeps a wrong one
  // wrong, and the kernel checks what it receives.
  void Input(std::span<uint8_t> bytes, const IPPacket& packet);
  size_t Size() const { return by_client_.size(); }

 private:
  struct Client {
    IPAddr src, dst;
    uint16_t sport = 0, dport = 0;
    bool operator==(const Client&) const = default;
  };
  struct ClientHash {
    size_t operator()(const Client& c) const;
  };
  struct Mapping {
    Client client;
    size_t family = 0;
    uint16_t nat_port = 0;
    bool admitted = false;
    // The kernel's connection for it was accepted: its rewriting goes on, but
    // no later connection is taken for it.
    bool handed_over = false;
    bool closing = false;  // a FIN or reset went by
    int64_t last_ms = 0;
    std::vector<uint8_t> syn;  // the first SYN, sent on once admitted
  };

  void Rewrite(std::vector<uint8_t>& packet, const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport);
  void Forward(const Mapping& m, std::span<uint8_t> bytes, const IPPacket& packet);
  void SendReset(const IPPacket& p);
  void Admitted(std::shared_ptr<Mapping> m, Error err);
  void Erase(const Mapping& m);
  void AcceptLoop(size_t family);
  void Sweep();
  uint16_t AllocatePort(size_t family);

  Strand strand_;
  asio::any_io_executor pool_;
  std::shared_ptr<LinkEndpoint> link_;
  std::vector<Family> families_;
  Admit admit_;
  Accept accept_;
  StackCounters* counters_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<uint16_t> listen_ports_;
  std::unordered_map<Client, std::shared_ptr<Mapping>, ClientHash> by_client_;
  // By family and NAT port.
  std::vector<std::unordered_map<uint16_t, std::shared_ptr<Mapping>>> by_port_;
  std::vector<uint16_t> next_port_;
  // What was handed over: closing the stack ends these flows too.
  std::vector<std::weak_ptr<adapter::Stream>> accepted_;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace corvane::tun
