#pragma once
// A WireGuard device as a state machine without I/O. Encrypted datagrams go
// in with ReceiveDatagram and plain IP packets with SendPacket; what the
// device wants sent comes out of PollDatagram (to the UDP side) and
// PollPacket (to the tunnel side), and timers fire through OnTimer at the
// time NextTimer names. The I/O layer drives it from one task or under one
// lock; tests drive it with a simulated clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace tarvo::wireguard {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where a peer's datagrams go and come from.
struct UdpAddr {
  IPAddr ip;
  uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<UdpAddr> Parse(std::string_view text);
  std::string String() const;
  friend bool operator==(const UdpAddr& a, const UdpAddr& b) = default;
};

// The protocol's time constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// One transport session's keys and counters.
struct Keypair {
  Keypair(const SessionKeys& keys, TimePoint now);
  PacketCipher send;
  PacketCipher receive;
  uint64_t send_counter = 0;
  ReplayFilter replay;
  bool initiator;
  TimePoint created;
  uint32_t local_index;
  uint32_t remote_index;
};

class Peer {
 public:
  const Key& public_key() const { return public_key_; }
  const std::optional<UdpAddr>& endpoint() const { return endpoint_; }
  uint16_t persistent_keepalive() const { return persistent_keepalive_; }
  uint64_t rx_bytes() const { return rx_bytes_; }
  uint64_t tx_bytes() const { return tx_bytes_; }
  // Wall time of the last completed handshake; none before the first.
  std::optional<std::chrono::system_clock::time_point> last_handshake() const { return last_handshake_; }
  bool has_session() const { return current_ != nullptr; }

 private:
  friend class Device;

  Key public_key_{};
  Key preshared_key_{};
  Key static_static_{};  // DH of our private key and this peer's public key
  bool static_static_ok_ = false;
  Handshake handshake_;
  Tai64n last_timestamp_{};
  std::optional<TimePoint> last_initiation_consumed_;
  std::optional<TimePoint> last_initiation_sent_;
  CookieGenerator cookies_;
  std::optional<UdpAddr> endpoint_;
  uint16_t persistent_keepalive_ = 0;

  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> next_;
  std::deque<std::vector<uint8_t>> staged_;

  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;
  std::optional<TimePoint> retransmit_at_;
  std::optional<TimePoint> keepalive_at_;
  std::optional<TimePoint> new_handshake_at_;
  std::optional<TimePoint> zero_keys_at_;
  std::optional<TimePoint> persistent_at_;

  uint64_t rx_bytes_ = 0;
  uint64_t tx_bytes_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_handshake_;
};

// Messages the device dropped, by reason.
struct DropCounters {
  uint64_t malformed = 0;      // unknown type, wrong size, non-zero reserved bytes
  uint64_t bad_mac = 0;        // mac1 (or mac2 under load) wrong
  uint64_t bad_handshake = 0;  // does not decrypt, unknown peer, replayed or flooding
  uint64_t unknown_index = 0;  // names no session or handshake of ours
  uint64_t bad_packet = 0;     // does not decrypt, replayed, expired session
  uint64_t bad_source = 0;     // inner source outside the peer's allowed IPs
  uint64_t no_route = 0;       // outgoing packet with no peer for its destination
  uint64_t cookie_replies = 0;
};

class Device {
 public:
  struct Options {
    // The wall clock for handshake time stamps; the system clock by default.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // The tunnel's MTU, for padding.
    uint32_t mtu = 1420;
  };

  struct Datagram {
    std::vector<uint8_t> data;
    UdpAddr to;
  };

  Device();
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text in the key=value protocol (one setting per
  // line: private_key, listen_port, fwmark, replace_peers, and per peer from
  // its public_key line on: remove, update_only, preshared_key, endpoint,
  // persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // protocol_version). Lines before a failure stay applied.
  Error IpcSet(std::string_view text, TimePoint now);
  // The configuration as the same protocol writes it, keys in hexadecimal.
  std::string IpcGet() const;

  void Up(TimePoint now);
  void Down();
  bool is_up() const { return up_; }
  // Under load, handshakes are answered only when they carry a cookie.
  void SetUnderLoad(bool under_load) { under_load_ = under_load; }

  // One datagram from `from`; may modify `msg` (decryption is in place).
  void ReceiveDatagram(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now);
  // One IP packet to send to the peer owning its destination.
  void SendPacket(std::span<const uint8_t> packet, TimePoint now);
  void OnTimer(TimePoint now);
  std::optional<TimePoint> NextTimer() const;

  bool PollDatagram(Datagram* out);
  bool PollPacket(std::vector<uint8_t>* out);

  std::optional<uint16_t> listen_port() const { return listen_port_; }
  const Key& public_key() const { return identity_.public_key; }
  const Peer* FindPeer(const Key& public_key) const;
  // The peer whose allowed IPs hold `ip` (longest prefix), or none.
  const Peer* Lookup(const IPAddr& ip) const { return allowed_ips_.Lookup(ip); }
  const DropCounters& drops() const { return drops_; }

 private:
  Peer* NewPeer(const Key& public_key, TimePoint now);
  void RemovePeer(Peer* peer);
  void StopPeer(Peer* peer);
  void SetPrivateKey(const Key& key);
  uint32_t NewIndex(Peer* peer);
  void FreeIndex(uint32_t index);
  void ZeroKeys(Peer* peer);

  void ReceiveInitiation(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now);
  void ReceiveResponse(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now);
  void ReceiveCookieReply(std::span<uint8_t> msg, TimePoint now);
  void ReceiveTransport(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now);
  bool CheckMacs(std::span<uint8_t> msg, const UdpAddr& from, uint32_t sender, TimePoint now);

  void SendInitiation(Peer* peer, bool retry, TimePoint now);
  void SendKeepalive(Peer* peer, TimePoint now);
  void SendStaged(Peer* peer, TimePoint now);
  void Emit(Peer* peer, std::vector<uint8_t> data);
  void BeginSession(Peer* peer, TimePoint now);

  // Timer events.
  void OnAuthenticatedTraversal(Peer* peer, TimePoint now);
  void OnAuthenticatedReceived(Peer* peer);
  void OnAuthenticatedSent(Peer* peer);
  void OnDataSent(Peer* peer, TimePoint now);
  void OnDataReceived(Peer* peer, TimePoint now);
  void OnHandshakeComplete(Peer* peer);
  void OnSessionDerived(Peer* peer, TimePoint now);
  Clock::duration Jitter();

  Options options_;
  Identity identity_;
  CookieChecker cookie_checker_;
  std::optional<uint16_t> listen_port_;
  uint32_t fwmark_ = 0;
  bool up_ = false;
  bool under_load_ = false;
  std::map<Key, std::unique_ptr<Peer>> peers_;
  AllowedIps allowed_ips_;
  std::unordered_map<uint32_t, Peer*> indices_;
  std::deque<Datagram> datagrams_;
  std::deque<std::vector<uint8_t>> packets_;
  DropCounters drops_;
};

}  // namespace tarvo::wireguard
